// Sound playback: the three ways to play an MP3 file, each with its own rule for a sound already
// playing, and the effect-sound queue of the games. Any task may call them; they block their
// caller for the playback. All of them share the one audio output (platform::Audio()). An output
// that cannot be opened is reported by each call's own short message; what the audio library said
// about it goes to the log once per run of the same failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/status.h"

namespace logic {

// The player behind PlaySound. One process-wide instance, `player`.
struct AudioPlayer {
  std::mutex mu;
  bool isPlaying = false;  // guarded by mu: a PlaySound call is playing
  bool isInit = false;     // guarded by initMu: the output was opened at 44100 Hz
  std::mutex initMu;
  std::int32_t playCount = 0;  // unused

  // Opens the output at 44100 Hz with a 100 ms buffer the first time it succeeds.
  common::Status InitAudioPlayer();
};

inline AudioPlayer player;

// Plays `file` unless another PlaySound is playing (then it prints a notice and returns).
// Returns when the sound has ended, or after 30 seconds of clock time, which stops it.
void PlaySound(const std::string& file);

// A Sound call is under way (atomic). Calls made meanwhile return at once; calls that got past
// this check together run one after another under SoundMu, held for the whole call.
inline std::atomic<bool> SoundIsEx{false};
inline std::mutex SoundMu;

// playTime > 0: plays for exactly that many seconds of clock time (cut short, or silence after a
// short file); 0: until the sound ends or a later opening of the output discards it; < 0: nothing.
void Sound(const std::string& file, int64_t playTime);

// Plays `file` to its end with no busy rule; reopening the output cuts off whatever was playing.
void PalySoud(const std::string& file);

// Producers' side of app::ChanYinXiao: puts `file` only when the queue is empty, so at most one
// effect waits and effects arriving meanwhile are dropped. Returns whether it was put.
bool PutEffectSound(const std::string& file);

// Plays the effect sounds put on app::ChanYinXiao, each with Sound(name, 10), until the queue is
// closed. Started once at process initialisation.
void EffectSoundTask();

}  // namespace logic
