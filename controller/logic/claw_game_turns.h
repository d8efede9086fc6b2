// The claw machine's turns: the start of the head player's turn with its 30-second timer, and the
// head watchdog that removes a head that has stayed for 60 seconds. Start runs in the steering
// and registration tasks; the timer in a task per turn; the watchdog in one task for the whole run.
#pragma once

#include <chrono>
#include <cstdint>

namespace logic {

// How long a player may hold the head from the start of a turn.
inline constexpr std::chrono::seconds kClawTurnTime{30};
// Pause between the removal of a player who let the turn run out and the next player's turn.
inline constexpr std::chrono::seconds kClawNextTurnPause{1};
// The watchdog looks at the head this often, and removes it after this many looks in a row.
inline constexpr std::chrono::seconds kClawWatchdogTick{1};
inline constexpr std::int64_t kClawWatchdogLimit = 60;

// Starts the head player's turn: tells the overlays (type 2) and starts CheckCurUserIsOP in a
// task. Nothing when the queue is empty. Any task.
void Start();

// The turn timer: when the viewer at the head now is still at the head 30 s later, their entry is
// removed, whatever grabs it has left, and the next player's turn is announced 1 s later (without
// a timer of its own). Blocks its task for the 30 s.
void CheckCurUserIsOP();

// Clears the watchdog's memory. Requires updateMutex.
void ResetHeadWatchdog();
// One look of the watchdog. Takes updateMutex.
void HeadWatchdogTick();
// The watchdog task: a look every second, for ever. Started once at process start.
void HeadWatchdogTask();

}  // namespace logic
