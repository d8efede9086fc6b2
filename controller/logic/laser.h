// The laser rig (DeviceType 4): the fire key "1" and the level key "2" run two fixed relay
// programs on port 0 instead of linkages. EXCJGFS and EXCJGDJ are the long-lived tasks that take
// those keys off app::chanJGFSKey and app::chanJGDJKey; app::JGDJStatus tells the fire task that
// a level runs. Their frames go straight to port 0 with Serial_WriteData, unpaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/chan.h"
#include "controller/app/state.h"
#include "controller/logic/serial_ports.h"

namespace logic {

// Relay numbers on board 1 of port 0: the shot, the beam held during a level, the level itself.
inline constexpr std::int64_t kLaserShotRelay = 52;
inline constexpr std::int64_t kLaserBeamRelay = 1;
inline constexpr std::int64_t kLaserLevelRelay = 2;
inline constexpr std::chrono::seconds kLaserPulse{1};
inline constexpr std::chrono::milliseconds kLaserShotGap{500};
inline constexpr std::chrono::seconds kLaserLevelTime{5};
inline constexpr const char* kLaserSound = "mp3/biu.mp3";

// The write-single-register frame that switches relay `n` of board 1: register n - 1 (relay 52
// is register 51), value 1 for on, 0 for off, CRC appended.
SerialFrame JGRelayFrame(std::int64_t n, bool on);
void OpenJGRelay(std::int64_t n);
void CloseJGRelay(std::int64_t n);

// The fire task, for each key: the shot sound, a 1-second pulse of the shot relay when no level
// runs, and during a level the beam relay for 1 second, held on while more fire keys wait.
// The beam is switched off whenever this task will not switch it on again, so a level that ends
// while fire keys are queued never leaves it on. Runs until `fire` is closed.
void LaserFireTask(common::Chan<std::string>& fire);
inline void EXCJGFS() { LaserFireTask(app::chanJGFSKey); }

// The level task, for each key: JGDJStatus 1 and the level relay on for 5 seconds; keys already
// waiting extend the level by 5 seconds each, then the relay goes off and JGDJStatus back to 0.
// Runs until `level` is closed.
void LaserLevelTask(common::Chan<std::string>& level);
inline void EXCJGDJ() { LaserLevelTask(app::chanJGDJKey); }

}  // namespace logic
