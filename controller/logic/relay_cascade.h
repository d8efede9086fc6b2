// Cascades of relays (each relay starts when the one before has been on for its Duration, and
// goes off on its own later), the rotating cursor over the global RelayModels, and the progress
// relay task that works the global list up to ExecutionCount. Called from tasks of the linkage
// interpreter; the progress task is started once at initialisation. The cursor ExecutionIndex is
// shared with the interpreter's methods 5 and 6 (atomic, see controller/app/state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "controller/model/linkage_model.h"

namespace logic {

// The progress task's timing: a relay is on this long before the next one starts...
inline constexpr std::chrono::milliseconds kProgressOnTime{500};
// ...and goes off this long after that, in a task of its own...
inline constexpr std::chrono::seconds kProgressOffDelay{1};
// ...and the task looks for new work this often.
inline constexpr std::chrono::milliseconds kProgressPoll{100};

// The cascade step for every element of `list`, in order. Returns when the last one is on.
void OpenSubRelays(std::int64_t index, const std::vector<model::RelayModel>& list);

// The cascade step for `count` positions from `start`, wrapping to position 0 after the last.
// `start` is taken modulo the list length; at most one full turn of the list runs; a count of 0
// or less, or an empty list, runs nothing.
void OpenSubRelaysByStartAndCount(std::int64_t index, std::int64_t start, std::int64_t count,
                                  const std::vector<model::RelayModel>& list);

// The cascade step for element `k` of `list` (taken modulo its length).
void OpenSignlRelay(std::int64_t index, const std::vector<model::RelayModel>& list, std::int64_t k);

// Runs `count` relays of `list` (the global RelayModels) one after the other from the cursor
// ExecutionIndex, wrapping at the end, and moves the cursor on by `count`. Cursor positions are
// taken modulo the list length; a count of 0 or less runs nothing.
void OpenOverallSituationRelays(std::int64_t index, std::int64_t count, const std::vector<model::RelayModel>& list);

// The progress relay task: for ever, switches the global RelayModels from ExecutionIndex up to
// ExecutionCount on port 0, one every kProgressOnTime. Never returns.
void ProgressRelayTask();

}  // namespace logic
