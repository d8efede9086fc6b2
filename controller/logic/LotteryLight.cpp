#include "controller/logic/LotteryLight.h"

#include <string>

#include "common/clock.h"
#include "common/console.h"

namespace logic {

namespace {

constexpr std::uint8_t kHeader[] = {0xDD, 0x55, 0xEE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x99, 0x01, 0x00, 0x00};
constexpr std::uint8_t kTrailer[] = {0xAA, 0xBB};

void AppendLight(SerialFrame& frame, bool lit) {
  const std::uint8_t level = lit ? 0xFF : 0x00;
  frame.insert(frame.end(), {level, level, level});
}

}  // namespace

SerialFrame LotteryFlashFrame(bool on) {
  SerialFrame frame(std::begin(kHeader), std::end(kHeader));
  frame.insert(frame.end(), {0x00, 0x03, 0x00, 0xFF});
  AppendLight(frame, on);
  frame.insert(frame.end(), std::begin(kTrailer), std::end(kTrailer));
  return frame;
}

std::optional<SerialFrame> LotteryRunFrame(std::int64_t step, std::int64_t count) {
  if (count < 1 || count > kMaxLotteryLights || step < 0 || step >= count) return std::nullopt;
  const auto length = static_cast<std::uint16_t>(3 * count);
  SerialFrame frame(std::begin(kHeader), std::end(kHeader));
  frame.reserve(sizeof kHeader + 4 + length + sizeof kTrailer);
  frame.insert(frame.end(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 0x00, 0x01});
  for (std::int64_t light = 0; light < count; ++light) AppendLight(frame, light == step);
  frame.insert(frame.end(), std::begin(kTrailer), std::end(kTrailer));
  return frame;
}

void StartLottery(std::int64_t index, std::int64_t LightCount) {
  if (LightCount < 1 || LightCount > kMaxLotteryLights) {
    // The frame could not say how long it is: the strip would read the lights out of step.
    common::LogLine("[抽奖灯] 串口 " + std::to_string(index) + " LotteryLightLinkage.LightCount " +
                    std::to_string(LightCount) + " 超出 1.." + std::to_string(kMaxLotteryLights) + "，已跳过");
    return;
  }
  const SerialFrame on = LotteryFlashFrame(true), off = LotteryFlashFrame(false);
  for (int flash = 0; flash < kLotteryFlashes; ++flash) {
    Serial_WriteData(index, on);
    common::Clock::sleep_for(kLotteryFlashPause);
    Serial_WriteData(index, off);
    common::Clock::sleep_for(kLotteryFlashPause);
  }
  for (std::int64_t step = 0; step < LightCount; ++step) {
    Serial_WriteData(index, *LotteryRunFrame(step, LightCount));
    common::Clock::sleep_for(kLotteryStepPause);
  }
}

}  // namespace logic
