// Speech on Linux: one espeak-ng process per utterance, found on PATH, with the text written to
// its standard input. The text never appears among the arguments, so nothing a viewer writes can
// be read as an option, and no shell is involved. Used through platform::Speech().
#pragma once

#include <string>
#include <vector>

#include "controller/platform/speech.h"

namespace platform {

// The argument vector for one utterance, program name first.
std::vector<std::string> EspeakArguments(const SpeechRequest& request);

class EspeakSpeechEngine final : public SpeechEngine {
 public:
  common::Status Say(const SpeechRequest& request) override;
};

}  // namespace platform
