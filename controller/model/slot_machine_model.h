// A slot-machine draw job, built by the linkage interpreter from a linkage and
// handed over the slot-machine job queue (or run at once) to the draw.
// Plain data, owned by whoever holds the job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "controller/model/linkage_model.h"

namespace model {

struct SlotMachineModel {
  int64_t SlotMachineType = 0;
  int64_t SerialIndex = 0;  // port index the lamps and controls are on
  std::vector<SlotMachineRelayModel> Relays;  // the prizes
  std::vector<SlotMachineWinningNumberModel> SlotMachineWinningNumbers;
  std::vector<RelayModel> SlotMachinePerRelays;
  std::vector<SlotMachineWinningTimeModel> SlotMachineWinningTime;
  std::vector<SlotMachineWinningMusicModel> SlotMachineWinningMusics;
  std::vector<SlotMachineWinningKeyModel> SlotMachineKeys;  // the linkage's SlotMachineWinningKeys
  std::string KeyMusic;
  int64_t KeyPayMusicTime = 0;  // seconds
  std::string SlotMachiNemarqueeMusic;
  int64_t ExecutionCount = 0;  // executionCount of the triggering execution
};
BOOST_DESCRIBE_STRUCT(SlotMachineModel, (),
                      (SlotMachineType, SerialIndex, Relays, SlotMachineWinningNumbers,
                       SlotMachinePerRelays, SlotMachineWinningTime, SlotMachineWinningMusics,
                       SlotMachineKeys, KeyMusic, KeyPayMusicTime, SlotMachiNemarqueeMusic,
                       ExecutionCount))

}  // namespace model
