// The machine's audio output: opened at a sample rate and buffer size, it mixes every voice handed
// to it. Reopening discards what is playing. Any task may open, play and stop; the mixing runs on
// the output's own audio thread. Owns the device and the sources of the voices it plays. Tests
// install a stand-in with ScopedAudioOverride.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/signal.h"
#include "common/status.h"
#include "controller/platform/stand_in.h"

namespace platform {

// Decoded sound: interleaved signed 16-bit stereo frames at the source's own rate.
class PcmSource {
 public:
  virtual ~PcmSource() = default;
  virtual int rate() const = 0;
  // Writes up to `frames` frames to `out`; fewer than asked means the source has ended.
  // Called from one thread at a time (the audio thread while the source plays).
  virtual std::size_t Read(std::int16_t* out, std::size_t frames) = 0;
};

// One source in the mix. `ended` fires once: when the source ran out (its last frames were handed
// to the output), when it was stopped, or when a reopening of the output discarded it.
class Voice {
 public:
  explicit Voice(std::unique_ptr<PcmSource> source) : source_(std::move(source)) {}

  common::Signal ended;

  bool playing() const { return !finished_.load(std::memory_order_acquire); }

  // For outputs: the voice is out of the mix; the first call fires `ended`, later ones do nothing.
  void Finish() {
    if (!finished_.exchange(true, std::memory_order_acq_rel)) ended.fire();
  }

  // For outputs: the source, read by one thread at a time while the voice plays.
  PcmSource& source() { return *source_; }

 private:
  friend class SdlAudioOutput;
  std::unique_ptr<PcmSource> source_;    // read only by the audio thread while in the mix
  std::atomic<bool> finished_{false};    // set once by whoever takes the voice out of the mix
  std::atomic<bool> first_buffer_{false};  // set by the audio thread when its first frames go out
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // Opens the output at `rate` Hz with a buffer of `buffer_frames` frames, or reopens it at those
  // values; every voice of the previous opening is discarded. On failure the output is closed.
  virtual common::Status Open(int rate, int buffer_frames) = 0;
  virtual bool is_open() const = 0;
  virtual int rate() const = 0;           // 0 while closed
  virtual int buffer_frames() const = 0;  // 0 while closed

  // Adds `source` to the mix. Its rate should be the output's; a voice handed to a closed output
  // ends at once.
  virtual std::shared_ptr<Voice> Play(std::unique_ptr<PcmSource> source) = 0;

  // Takes the voice out of the mix (if still there) and releases its source once the audio thread
  // no longer reads it. Safe to call for a voice that already ended.
  virtual void Stop(const std::shared_ptr<Voice>& voice) = 0;

  // What the audio library itself said while the last Open failed (empty when nothing), for the
  // log. The library's messages never reach the console directly.
  virtual std::string diagnostics() const { return {}; }
};

// The platform's own output (SDL2_mixer). Never destroyed.
AudioOutput& PlatformAudio();

// For tests: `output` is Audio() until this object is destroyed, then the previous one is back.
using ScopedAudioOverride = ScopedStandIn<AudioOutput>;

// The process-wide output: a test's stand-in while one is installed, else the platform's.
inline AudioOutput& Audio() { return ScopedAudioOverride::CurrentOr(PlatformAudio()); }

// Called on the audio thread when a voice's first frames are handed to the output; for measuring
// latency. nullptr (the default) turns it off.
using FirstBufferHook = void (*)();
void SetFirstBufferHook(FirstBufferHook hook);

}  // namespace platform
