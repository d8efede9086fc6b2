// The machine's speech synthesiser: speaks one text and returns when it has been spoken. Called by
// the controller's speech operations on their callers' tasks, one utterance at a time. On Linux it
// runs espeak-ng; on Windows it runs PowerShell with System.Speech (speech_powershell.h). Tests
// install a stand-in with ScopedSpeechOverride.
#pragma once

#include <string>

#include "common/status.h"
#include "controller/platform/stand_in.h"

namespace platform {

enum class SpeechVoice {
  kChinese,  // the first installed Mandarin voice, else the default voice
  kDefault,  // the system's default voice
};

struct SpeechRequest {
  std::string text;
  SpeechVoice voice = SpeechVoice::kChinese;
  int volume = 100;  // 0 (silent) to 100 (full); values outside are clamped
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Blocks until the synthesiser has finished. A synthesiser that is missing or fails speaks
  // nothing and says why in the result (what it wrote about it included), for the log; its
  // diagnostics never reach the controller's console directly.
  virtual common::Status Say(const SpeechRequest& request) = 0;
};

// The platform's own synthesiser (defined beside its engine). Never destroyed.
SpeechEngine& PlatformSpeech();

// For tests: `engine` is Speech() until this object is destroyed, then the previous one is back.
using ScopedSpeechOverride = ScopedStandIn<SpeechEngine>;

// The process-wide synthesiser: a test's stand-in while one is installed, else the platform's.
inline SpeechEngine& Speech() { return ScopedSpeechOverride::CurrentOr(PlatformSpeech()); }

// Called on the speaking task right after a synthesiser process has been started; for measuring
// latency. nullptr (the default) turns it off.
using SynthesizerStartHook = void (*)();
void SetSynthesizerStartHook(SynthesizerStartHook hook);

inline int ClampVolume(int volume) { return volume < 0 ? 0 : volume > 100 ? 100 : volume; }

}  // namespace platform
