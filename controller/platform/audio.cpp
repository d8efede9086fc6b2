// Audio(): the platform's output unless a test installed a stand-in.
#include "controller/platform/audio.h"

namespace platform {
namespace {
std::atomic<AudioOutput*> stand_in{nullptr};  // set and cleared only by ScopedAudioOverride
}  // namespace

AudioOutput& Audio() {
  AudioOutput* output = stand_in.load(std::memory_order_acquire);
  return output ? *output : PlatformAudio();
}

ScopedAudioOverride::ScopedAudioOverride(AudioOutput& output)
    : previous_(stand_in.exchange(&output, std::memory_order_acq_rel)) {}

ScopedAudioOverride::~ScopedAudioOverride() { stand_in.store(previous_, std::memory_order_release); }

}  // namespace platform
