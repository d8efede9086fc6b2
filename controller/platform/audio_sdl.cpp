// The audio output over SDL2_mixer. SDL_mixer owns the device and its audio thread; our voices
// are mixed into each device buffer through its music hook.
//
// Threads: Open runs on the caller's task under device_mu_. Play and Stop run on callers' tasks
// and touch only voices_ under mix_mu_. MixInto runs on SDL's audio thread: it copies the voice
// list under mix_mu_, then decodes and mixes without any lock, so a caller never waits for a
// decode and the audio thread never waits for a caller's I/O. A voice taken out of the mix while
// the audio thread still holds it stays alive through its shared_ptr until that pass ends.
#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "controller/platform/audio.h"
#include "controller/platform/audio_library_messages.h"

namespace platform {

class SdlAudioOutput final : public AudioOutput {
 public:
  common::Status Open(int rate, int buffer_frames) override;
  bool is_open() const override { return rate_.load() != 0; }
  int rate() const override { return rate_.load(); }
  int buffer_frames() const override { return buffer_frames_.load(); }
  std::shared_ptr<Voice> Play(std::unique_ptr<PcmSource> source) override;
  void Stop(const std::shared_ptr<Voice>& voice) override;
  std::string diagnostics() const override;

  void SetHook(FirstBufferHook hook) { hook_.store(hook); }

 private:
  static void MixCallback(void* self, Uint8* stream, int len);
  // SDL's own notices go with the audio library's other messages, never straight to stderr.
  static void OnSdlLog(void*, int, SDL_LogPriority, const char* message) {
    KeepAudioLibraryMessage(std::string("SDL: ") + (message ? message : ""));
  }
  void MixInto(std::int16_t* out, std::size_t frames);
  common::Status OpenLocked(int rate, int frames);
  void CloseLocked();
  void DiscardVoices();
  common::Status OpenFailed(std::string error);  // requires device_mu_

  // Opening and closing are serialised. Held across the driver calls on purpose: a second opening
  // must not start before the first has finished, or SDL_mixer's open count goes astray.
  std::mutex device_mu_;
  bool sdl_ready_ = false;  // guarded by device_mu_

  mutable std::mutex diagnostics_mu_;
  std::string diagnostics_;  // guarded by diagnostics_mu_: the library's messages at the last failed open

  std::mutex mix_mu_;
  std::vector<std::shared_ptr<Voice>> voices_;  // guarded by mix_mu_
  bool accepting_ = false;                      // guarded by mix_mu_: the device is open

  std::atomic<int> rate_{0};           // written under device_mu_
  std::atomic<int> buffer_frames_{0};  // written under device_mu_
  std::atomic<FirstBufferHook> hook_{nullptr};

  // Working buffers of the audio thread; no other thread touches them.
  std::vector<std::shared_ptr<Voice>> mixing_;
  std::vector<std::int32_t> sum_;
  std::vector<std::int16_t> chunk_;
};

void SdlAudioOutput::CloseLocked() {
  if (rate_.load() == 0) return;
  Mix_HookMusic(nullptr, nullptr);
  Mix_CloseAudio();  // returns once the audio thread has stopped calling us
  rate_.store(0);
  buffer_frames_.store(0);
  {
    std::lock_guard<std::mutex> lock(mix_mu_);
    accepting_ = false;
  }
  DiscardVoices();
}

void SdlAudioOutput::DiscardVoices() {
  std::vector<std::shared_ptr<Voice>> discarded;
  {
    std::lock_guard<std::mutex> lock(mix_mu_);
    discarded.swap(voices_);
  }
  for (auto& v : discarded) v->Finish();
}

common::Status SdlAudioOutput::Open(int rate, int buffer_frames) {
  int frames = std::clamp(buffer_frames, 1, int{std::numeric_limits<Uint16>::max()});
  std::lock_guard<std::mutex> lock(device_mu_);
  common::Status s = OpenLocked(rate, frames);
  // SDL keeps per-thread data (its error text) that it never frees for threads it did not start;
  // our callers are pool threads that come and go.
  SDL_TLSCleanup();
  return s;
}

common::Status SdlAudioOutput::OpenLocked(int rate, int frames) {
  if (rate_.load() == rate && buffer_frames_.load() == frames) {
    // Same format: emptying the mix is all a reopening would change, and closing the device
    // would first let it drain for two buffers, delaying the next sound by a quarter second.
    DiscardVoices();
    return common::Status::OK();
  }
  CloseLocked();
  CatchAudioLibraryMessages();
  TakeAudioLibraryMessages();  // only what this attempt brings matters
  if (!sdl_ready_) {
    // The controller handles its own signals; SDL must not install handlers for them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_LogSetOutputFunction(&SdlAudioOutput::OnSdlLog, nullptr);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return OpenFailed(SDL_GetError());
    sdl_ready_ = true;
  }
  // No changes allowed: SDL converts to whatever the device really runs at, so our voices keep
  // the rate they were decoded at.
  if (Mix_OpenAudioDevice(rate, AUDIO_S16SYS, 2, frames, nullptr, 0) != 0) {
    std::string error = Mix_GetError();
    // SDL picks its driver when the subsystem starts; starting it afresh next time lets a sound
    // server or card that appears later be found.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    sdl_ready_ = false;
    return OpenFailed(std::move(error));
  }
  {
    std::lock_guard<std::mutex> diagnostics_lock(diagnostics_mu_);
    diagnostics_.clear();
  }
  {
    std::lock_guard<std::mutex> mix_lock(mix_mu_);
    accepting_ = true;
  }
  rate_.store(rate);
  buffer_frames_.store(frames);
  Mix_HookMusic(&SdlAudioOutput::MixCallback, this);
  return common::Status::OK();
}

common::Status SdlAudioOutput::OpenFailed(std::string error) {
  std::lock_guard<std::mutex> lock(diagnostics_mu_);
  diagnostics_ = TakeAudioLibraryMessages();
  return common::Status::Error(std::move(error));
}

std::string SdlAudioOutput::diagnostics() const {
  std::lock_guard<std::mutex> lock(diagnostics_mu_);
  return diagnostics_;
}

std::shared_ptr<Voice> SdlAudioOutput::Play(std::unique_ptr<PcmSource> source) {
  auto voice = std::make_shared<Voice>(std::move(source));
  {
    std::lock_guard<std::mutex> lock(mix_mu_);
    if (accepting_) {
      voices_.push_back(voice);
      return voice;
    }
  }
  voice->Finish();
  return voice;
}

void SdlAudioOutput::Stop(const std::shared_ptr<Voice>& voice) {
  {
    std::lock_guard<std::mutex> lock(mix_mu_);
    std::erase(voices_, voice);
  }
  voice->Finish();
}

void SdlAudioOutput::MixCallback(void* self, Uint8* stream, int len) {
  auto* out = reinterpret_cast<std::int16_t*>(stream);
  static_cast<SdlAudioOutput*>(self)->MixInto(out, static_cast<std::size_t>(len) / (2 * sizeof(std::int16_t)));
}

void SdlAudioOutput::MixInto(std::int16_t* out, std::size_t frames) {
  {
    std::lock_guard<std::mutex> lock(mix_mu_);
    mixing_.assign(voices_.begin(), voices_.end());
  }
  sum_.assign(frames * 2, 0);
  chunk_.resize(frames * 2);
  bool any_ended = false;
  FirstBufferHook hook = hook_.load();
  for (auto& voice : mixing_) {
    if (!voice->playing()) continue;  // stopped while we were copying the list
    std::size_t got = voice->source().Read(chunk_.data(), frames);
    for (std::size_t i = 0; i < got * 2; ++i) sum_[i] += chunk_[i];
    if (got > 0 && !voice->first_buffer_.exchange(true) && hook) hook();
    if (got < frames) {
      voice->Finish();  // the end marker: its last frames are in this buffer
      any_ended = true;
    }
  }
  for (std::size_t i = 0; i < frames * 2; ++i) {
    out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum_[i], INT16_MIN, INT16_MAX));
  }
  if (any_ended) {
    std::lock_guard<std::mutex> lock(mix_mu_);
    std::erase_if(voices_, [](const std::shared_ptr<Voice>& v) { return !v->playing(); });
  }
  mixing_.clear();  // a voice nobody else holds is released here, closing its file
}

namespace {
// Never destroyed: voices may still be in the mix while the process exits.
SdlAudioOutput& Output() {
  static SdlAudioOutput* output = new SdlAudioOutput;
  return *output;
}
}  // namespace

AudioOutput& PlatformAudio() { return Output(); }

void SetFirstBufferHook(FirstBufferHook hook) { Output().SetHook(hook); }

}  // namespace platform
