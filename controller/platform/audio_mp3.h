// Streaming MP3 decoding (libmpg123) into the audio output's frame format. Called by the sound
// operations on their own tasks; the source it returns is then read by the audio thread. Each
// source owns its open file and its decoder and releases both when destroyed.
#pragma once

#include <memory>
#include <string>

#include "controller/platform/audio.h"

namespace platform {

enum class Mp3Failure {
  kNone,
  kOpen,    // the file could not be opened
  kDecode,  // the file is not MP3 audio, or no decoder is available
};

struct Mp3Result {
  std::unique_ptr<PcmSource> source;  // set when failure is kNone
  Mp3Failure failure = Mp3Failure::kNone;
  std::string error;  // the cause, for the console
};

// Opens `path` (relative to the working directory) and reads up to its first audio frame, so the
// source already knows its sample rate. Decodes lazily from there on.
Mp3Result OpenMp3(const std::string& path);

}  // namespace platform
