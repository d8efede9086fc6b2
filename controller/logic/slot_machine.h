// The slot machine ("盲盒模式"): a draw over a row of prizes on a relay board, each with a lamp
// and a control relay. One draw is a lamp animation of about 6 seconds, the weighted draws of how
// many prizes win and which, the winners' lamps and control relays, music and follow-up keys.
// Queued draws run one at a time in the slot-machine job task; direct draws run in tasks of the
// linkage interpreter. The idle marquee animates the global relay list in a task of its own while
// no draw has run for 30 seconds. Frames go to the port's frame queue; every wait is on the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/chan.h"
#include "controller/model/slot_machine_model.h"

namespace logic {

// Draws running now (atomic): each draw counts itself in when its animation starts and out when
// it has ended. A direct draw may run while a queued one does; the first to end must not declare
// the machine idle while the other still runs.
inline std::atomic<int> SlotMachineDrawsRunning{0};

// A draw is running (IsExcSlotMachineRelays): the interpreter keeps key music quiet meanwhile,
// and a draw that starts then skips its own opening music.
inline bool IsExcSlotMachineRelays() { return SlotMachineDrawsRunning.load(std::memory_order_acquire) > 0; }

// Animation frames go out only while the port's frame queue holds fewer than this many frames, so
// the animation never floods a slow port; the "on" frames of the last phase need fewer than
// kSlotMachineLastPhaseBacklog.
inline constexpr std::size_t kSlotMachineFrameBacklog = 50;
inline constexpr std::size_t kSlotMachineLastPhaseBacklog = 5;

// Runs one draw of `job` in the caller's task; returns when the draw's own steps are done (the
// winners' lamps, control relays, sounds and keys it started may still run). A job without prizes
// skips the animation and has no winners; its number, music and final key are drawn as usual.
// Consumes one override key from app::chanPerSlotMachineKey when one waits.
void OpenSlotMachineRelays(const model::SlotMachineModel& job);

// Pause after each queued draw before the next one starts.
inline constexpr std::chrono::seconds kSlotMachineJobGap{2};

// The slot-machine job task: takes the jobs of `jobs` one after another, runs each, then pauses
// kSlotMachineJobGap, so queued draws never overlap. Returns when `jobs` is closed and drained.
void SlotMachineJobTask(common::Chan<model::SlotMachineModel>& jobs);
// The same over app::chanOpenSlotMachine; started once at process initialisation.
void SlotMachineJobTask();

// The marquee starts this long after the process (the configuration is loaded by then) and rests
// this long after the end of the last draw (or until a pause mark set ahead has passed).
inline constexpr std::chrono::seconds kMarqueeStartDelay{5};
inline constexpr std::chrono::seconds kMarqueeIdleAfterDraw{30};
inline constexpr std::chrono::milliseconds kMarqueePassPause{200};

// The idle marquee: after kMarqueeStartDelay (and once the configuration is loaded), ends unless
// the configuration's SlotMachineType is 1; otherwise, pass after pass while `keep_going()` says
// so, runs each global relay on port 0 once the machine has been idle for kMarqueeIdleAfterDraw.
void RunSlotMachineMarquee(const std::function<bool()>& keep_going);
// For ever; started once at process initialisation.
void SlotMachineMarqueeTask();

// How a draw executes its follow-up keys (each in a task of its own): EventExecution, unless a
// test installs its own runner. Install while no draw runs; an empty runner restores
// EventExecution.
using SlotMachineKeyRunner = std::function<void(const std::string& key, std::int64_t executionCount)>;
void SetSlotMachineKeyRunner(SlotMachineKeyRunner runner);

}  // namespace logic
