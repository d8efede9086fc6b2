// Loading of liveData.json into app::SettingModel, once, on the main task at start-up, and the
// looped announcement task it starts.
#pragma once

#include <cstddef>
#include <string>

#include "common/config_limits.h"
#include "common/status.h"

namespace logic {

inline constexpr std::size_t kSettingReadLimit = common::kConfigReadLimit;  // one read; a longer file is cut here

// Reads and decodes the file, prints the load messages, then starts the looped announcement.
void SettingLoad();

// The reading half of SettingLoad, for a given path: fills app::SettingModel and prints the
// messages. Returns what went wrong (ok when the file was read and decoded cleanly or was empty).
common::Status LoadSettingFile(const std::string& path);

}  // namespace logic
