#include "controller/logic/LotteryLight.h"

#include <string>

#include "common/console.h"

namespace logic {

void StartLottery(std::int64_t index, std::int64_t LightCount) {
  common::LogLine("[StartLottery] " + std::to_string(index) + " " + std::to_string(LightCount));
}

}  // namespace logic
