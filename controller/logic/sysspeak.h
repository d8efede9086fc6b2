// Speech of the controller's texts: congratulations, rankings, the looped announcement, KO lines.
// Any task may call; each call blocks until its text has been spoken. One utterance at a time: a
// request made while one is spoken is dropped, not queued. A synthesiser that fails is reported in
// the log, one line per run of the same failure (repeats counted), never by the callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace logic {

// True while an utterance is being spoken (atomic; taken with one test-and-set).
inline std::atomic<bool> isSpeak{false};

// Called on a temporary instance: TTS{}.Speak(text). Every operation returns OK: a failure of the
// synthesiser is the log's business, not the caller's.
struct TTS {
  // Mandarin voice when one is installed, full volume.
  common::Status Speak(const std::string& text);
  // As Speak, at `Volume` (0 to 100).
  common::Status SpeakVolume(const std::string& text, int64_t Volume);
  // The default voice, full volume.
  common::Status Speak_EN(const std::string& text);
};

// Speaks with SpeakVolume at SpeakSetting.Volume of the configuration, or at 30 when that is 0.
void KOSpeak(const std::string& text);

}  // namespace logic
