// A stand-in audio output for the sound tests: records what it is asked, and its voices play
// until they are stopped, discarded by a reopening, or ended by the test, so the manual clock
// alone decides when playback ends. Installed with platform::ScopedAudioOverride.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "controller/platform/audio.h"

namespace sound_test {

class StandInOutput final : public platform::AudioOutput {
 public:
  common::Status Open(int rate, int buffer_frames) override {
    std::lock_guard<std::mutex> lock(mu_);
    rate_ = rate;
    frames_ = buffer_frames;
    for (auto& v : voices_) v->Finish();
    voices_.clear();
    return common::Status::OK();
  }
  bool is_open() const override { return rate() != 0; }
  int rate() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return rate_;
  }
  int buffer_frames() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::shared_ptr<platform::Voice> Play(std::unique_ptr<platform::PcmSource> source) override {
    auto voice = std::make_shared<platform::Voice>(std::move(source));
    std::lock_guard<std::mutex> lock(mu_);
    voices_.push_back(voice);
    ++played_;
    return voice;
  }
  void Stop(const std::shared_ptr<platform::Voice>& voice) override {
    voice->Finish();
    std::lock_guard<std::mutex> lock(mu_);
    ++stopped_;
  }

  void EndAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& v : voices_) v->Finish();
  }
  int played() const {
    std::lock_guard<std::mutex> lock(mu_);
    return played_;
  }
  int stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  int rate_ = 0, frames_ = 0, played_ = 0, stopped_ = 0;   // guarded by mu_
  std::vector<std::shared_ptr<platform::Voice>> voices_;  // guarded by mu_
};

}  // namespace sound_test
