// Speech of the controller's texts. Stand-in until the speech layer lands: it logs the text.
#pragma once

#include <string>

#include "common/status.h"

struct TTS {
  common::Status Speak(const std::string& text);
};
