#include "controller/logic/PS.h"

#include <chrono>
#include <exception>
#include <memory>

#include "common/clock.h"
#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/repeated_failure.h"
#include "controller/platform/audio.h"
#include "controller/platform/audio_mp3.h"

namespace logic {

namespace {

constexpr int kPlayerRate = 44100;
constexpr int kPlayerBufferFrames = 4410;           // 100 ms at 44100 Hz
constexpr std::chrono::seconds kPlaySoundLimit{30};
constexpr int64_t kEffectPlaySeconds = 10;

// Runs `fn` when the scope is left by any way.
template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

// Without a sound card every call fails the same way; the log gets one line for the run, with
// what the audio library said (the console gets only the short message of each operation).
RepeatedFailureLog& OutputFailures() {
  static RepeatedFailureLog* failures = new RepeatedFailureLog("sound output");  // used by tasks until exit
  return *failures;
}

common::Status OpenOutput(int rate, int buffer_frames) {
  platform::AudioOutput& out = platform::Audio();
  common::Status s = out.Open(rate, buffer_frames);
  std::string said = s.ok() ? "" : out.diagnostics();
  OutputFailures().Record(s, said.empty() ? "" : "the audio library said: " + said);
  return s;
}

// A buffer of a tenth of a second at the file's own rate.
common::Status OpenAtRateOf(const platform::PcmSource& source) { return OpenOutput(source.rate(), source.rate() / 10); }

void ReportOutputFailure(const common::Status& s) { common::Print("音频系统初始化失败: " + s.message()); }

// Opens and decodes `file` for Sound and PalySoud, with their messages. nullptr on failure.
std::unique_ptr<platform::PcmSource> OpenForSound(const std::string& file) {
  platform::Mp3Result r = platform::OpenMp3(file);
  if (r.failure == platform::Mp3Failure::kOpen) common::Print("音频文件不存在\n" + r.error);
  if (r.failure == platform::Mp3Failure::kDecode) common::Print("音频文件解码失败\n" + r.error);
  return std::move(r.source);
}

// Sound and PalySoud always reopen the output at the file's rate, then play it.
std::shared_ptr<platform::Voice> ReopenAndPlay(std::unique_ptr<platform::PcmSource> source) {
  common::Status opened = OpenAtRateOf(*source);
  if (!opened.ok()) {
    ReportOutputFailure(opened);
    return nullptr;
  }
  return platform::Audio().Play(std::move(source));
}

// Plays to the end, or until a later opening of the output discards the sound.
void PlayToEnd(std::unique_ptr<platform::PcmSource> source) {
  auto voice = ReopenAndPlay(std::move(source));
  if (!voice) return;
  voice->ended.wait();
  platform::Audio().Stop(voice);
}

void PlayFor(std::unique_ptr<platform::PcmSource> source, int64_t seconds) {
  auto voice = ReopenAndPlay(std::move(source));
  if (!voice) return;
  common::Clock::sleep_for(std::chrono::seconds(seconds));
  platform::Audio().Stop(voice);
}

// Everything of PlaySound after the busy check; isPlaying is cleared by the caller.
void PlayOnce(const std::string& file) {
  platform::Mp3Result r = platform::OpenMp3(file);
  if (r.failure == platform::Mp3Failure::kOpen) return common::Print("音频文件不存在: " + r.error);
  if (r.failure == platform::Mp3Failure::kDecode) return common::Print("音频文件解码失败: " + r.error);
  platform::AudioOutput& out = platform::Audio();
  if (r.source->rate() != out.rate()) {
    common::Status opened = OpenAtRateOf(*r.source);
    if (!opened.ok()) return ReportOutputFailure(opened);
  }
  auto voice = out.Play(std::move(r.source));
  bool ended = voice->ended.wait_for(kPlaySoundLimit);
  common::Print(ended ? "音频播放完成" : "音频播放超时");
  out.Stop(voice);
}

}  // namespace

common::Status AudioPlayer::InitAudioPlayer() {
  std::lock_guard<std::mutex> lock(initMu);
  if (isInit) return common::Status::OK();
  common::Status s = OpenOutput(kPlayerRate, kPlayerBufferFrames);
  if (!s.ok()) return common::Status::Error("初始化音频系统失败: " + s.message());
  isInit = true;
  return s;
}

void PlaySound(const std::string& file) {
  common::Status s = player.InitAudioPlayer();
  if (!s.ok()) return ReportOutputFailure(s);
  {
    std::lock_guard<std::mutex> lock(player.mu);
    if (player.isPlaying) {
      common::Print("音频正在播放，忽略新请求");
      return;
    }
    player.isPlaying = true;
  }
  OnExit clear([] {
    std::lock_guard<std::mutex> lock(player.mu);
    player.isPlaying = false;
  });
  try {
    PlayOnce(file);
  } catch (const std::exception& e) {
    common::Print(std::string("播放音频时发生panic: ") + e.what());
  }
}

void Sound(const std::string& file, int64_t playTime) {
  if (SoundIsEx.load()) return;
  std::lock_guard<std::mutex> lock(SoundMu);
  SoundIsEx.store(true);
  OnExit clear([] { SoundIsEx.store(false); });
  if (playTime < 0) return;
  auto source = OpenForSound(file);
  if (!source) return;
  if (playTime > 0) return PlayFor(std::move(source), playTime);
  PlayToEnd(std::move(source));
}

void PalySoud(const std::string& file) {
  auto source = OpenForSound(file);
  if (source) PlayToEnd(std::move(source));
}

namespace {
// Makes the emptiness check and the put one step among producers; the consumer may take at any
// time, which only leaves the queue emptier.
std::mutex effect_put_mu;
}  // namespace

bool PutEffectSound(const std::string& file) {
  std::lock_guard<std::mutex> lock(effect_put_mu);
  if (app::ChanYinXiao.size() != 0) return false;
  return app::ChanYinXiao.try_put(file);
}

void EffectSoundTask() {
  while (auto name = app::ChanYinXiao.take()) Sound(*name, kEffectPlaySeconds);
}

}  // namespace logic
