#include "controller/logic/sysspeak.h"

#include <algorithm>

#include "controller/app/state.h"
#include "controller/logic/repeated_failure.h"
#include "controller/platform/speech.h"

namespace logic {

namespace {

constexpr int64_t kKOSpeakDefaultVolume = 30;

// Without a sound card every utterance fails the same way; the log gets one line for the run.
RepeatedFailureLog& SpeechFailures() {
  static RepeatedFailureLog* failures = new RepeatedFailureLog("speech");  // used by tasks until exit
  return *failures;
}

common::Status SpeakOnce(const std::string& text, platform::SpeechVoice voice, int64_t volume) {
  // Dropped, not queued: announcements must not pile up behind each other during bursts.
  if (isSpeak.exchange(true)) return common::Status::OK();
  struct Release {
    ~Release() { isSpeak.store(false); }
  } release;
  platform::SpeechRequest request;
  request.text = text;
  request.voice = voice;
  request.volume = static_cast<int>(std::clamp<int64_t>(volume, 0, 100));
  SpeechFailures().Record(platform::Speech().Say(request));
  return common::Status::OK();  // callers carry on whatever happened; the log has it
}

}  // namespace

common::Status TTS::Speak(const std::string& text) {
  return SpeakOnce(text, platform::SpeechVoice::kChinese, 100);
}

common::Status TTS::SpeakVolume(const std::string& text, int64_t Volume) {
  return SpeakOnce(text, platform::SpeechVoice::kChinese, Volume);
}

common::Status TTS::Speak_EN(const std::string& text) {
  return SpeakOnce(text, platform::SpeechVoice::kDefault, 100);
}

void KOSpeak(const std::string& text) {
  int64_t volume = app::SettingModel.SpeakSetting.Volume;
  TTS{}.SpeakVolume(text, volume == 0 ? kKOSpeakDefaultVolume : volume);
}

}  // namespace logic
