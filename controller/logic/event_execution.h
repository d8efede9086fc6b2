// The key execution engine's entry point: a key named by a game, the keyboard, a timer, a serial
// input or the engine itself is looked up in the linkages of every serial port and network
// endpoint, and each matching piece of work is posted to the queue that executes it.
// Any task may call it, any number at once; it returns once everything is posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/model/setting_model.h"

namespace logic {

// Executes `code`; `executionCount` is 0 for an ordinary execution, or the repetition number when
// the slot machine repeats a key. Waits only while a queue it posts to is full, for the train
// music of a repetition, and inside the linkage interpreter.
//
// In order: on a laser rig only the laser queues ("1" fire, "2" level). Otherwise the train music
// of a repetition; the press-down reset; then per serial port, in port order: the linkages'
// overlay tags, the cancellation of DelKey batches, the lottery light, the port's SerialType work,
// the down data; then the UDP peers and TCP services that take key data. So for one execution a
// port's overlay tags are queued before any of its relays.
void EventExecution(const std::string& code, std::int64_t executionCount);

// The train music of repetition `executionCount` (counting from 1): that entry while a later one
// exists, else the last. None for 0 (an ordinary execution) or an empty list.
const model::SlotMachineTrainMusicModel* TrainMusicFor(std::int64_t executionCount,
                                                       const std::vector<model::SlotMachineTrainMusicModel>& musics);

// How long the caller waits after starting a train music: MusicPlayTime seconds, within
// [0, kMaxTrainMusicPause].
inline constexpr std::chrono::hours kMaxTrainMusicPause{24};
std::chrono::seconds TrainMusicPause(const model::SlotMachineTrainMusicModel& music);

}  // namespace logic
