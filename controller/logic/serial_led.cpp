#include "controller/logic/serial_led.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"

namespace logic {

using pubcode::HexToBytes;
using pubcode::ModbusCRC;

namespace {

std::int64_t DisplayAddress(std::int64_t modbusno) { return modbusno == 0 ? 1 : modbusno; }

// LED ports whose displays count down. Added to by LoadSerial on the main task; read by the
// countdown task.
std::mutex countdown_mu;
std::vector<std::int64_t>& countdown_ports = *new std::vector<std::int64_t>();  // guarded by countdown_mu

std::vector<std::int64_t> CountdownPorts() {
  std::lock_guard<std::mutex> lock(countdown_mu);
  return countdown_ports;
}

// One step of display `k` of port `index`. The counter key is the raw Modbus number, so display
// 1's counter is counted down by step 1 only, never twice.
void CountdownStep(std::int64_t index, std::int64_t k) {
  const std::string key = std::to_string(index) + "_" + std::to_string(k);
  if (std::optional<std::int64_t> value = mapLEDModbuMaxCount.get(key)) {
    Serial_LEDDisplayData(index, *value, k, 1);
    mapLEDModbuMaxCount.update(key, [](std::optional<std::int64_t>& v) {
      if (v && *v > 0) --*v;
    });
  }
}

// The one countdown task of the process: it runs until the process ends and steps every display
// of every LED port once per step, so a configuration with many LED ports parks one thread.
void CountdownLoop() {
  for (;;) {
    for (std::int64_t index : CountdownPorts()) {
      for (std::int64_t k = 0; k < kCountdownDisplays; ++k) CountdownStep(index, k);
    }
    common::Clock::sleep_for(kCountdownStep);
  }
}

}  // namespace

std::string LEDCounterKey(std::int64_t index, std::int64_t modbusno) {
  return std::to_string(index) + "_" + std::to_string(DisplayAddress(modbusno));
}

std::int64_t AddLEDCounter(const std::string& key, std::int64_t delta) {
  std::int64_t total = 0;
  mapLEDModbuMaxCount.update(key, [&](std::optional<std::int64_t>& v) {
    // Counts come from the configuration; absurd ones stop at the ends instead of wrapping.
    if (__builtin_add_overflow(v.value_or(0), delta, &total)) {
      total = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    v = total;
  });
  return total;
}

SerialFrame LEDDisplayFrame(std::int64_t modbusno, std::int64_t value) {
  const std::int64_t address = DisplayAddress(modbusno);
  if (address < 0 || address > 0xff) return {};
  const std::int64_t shown = std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
  char hex[32];
  std::snprintf(hex, sizeof hex, "%02x100006000204%08x", static_cast<unsigned>(address), static_cast<unsigned>(shown));
  std::string text(hex);
  return HexToBytes(text + ModbusCRC(text));
}

std::string LEDMirrorMessage(std::int64_t index, std::int64_t modbusno, std::int64_t value) {
  return common::EncodeJson(model::WebSoketDataModel{std::to_string(DisplayAddress(modbusno)), index, value});
}

void Serial_LEDDisplayData(std::int64_t i, std::int64_t c, std::int64_t modbusno, std::int64_t issendWebData) {
  if (issendWebData == 1) app::Chanwebsokemsg.put(LEDMirrorMessage(i, modbusno, c));
  SerialFrame frame = LEDDisplayFrame(modbusno, c);
  if (!frame.empty()) PostSerialFrame(i, std::move(frame));
}

void Serial_LEDCumulativeNumber(std::int64_t index, std::int64_t c, std::int64_t modbusno, std::int64_t isWebsoket) {
  std::int64_t total = AddLEDCounter(LEDCounterKey(index, modbusno), c);
  Serial_LEDDisplayData(index, total, modbusno, isWebsoket);
}

void Serial_LEDCountdownInSeconds(std::int64_t index, std::int64_t c, std::int64_t modbusno) {
  AddLEDCounter(LEDCounterKey(index, modbusno), c);
}

void StartLEDCountdownTasks(std::int64_t index) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(countdown_mu);
    if (std::find(countdown_ports.begin(), countdown_ports.end(), index) != countdown_ports.end()) return;
    first = countdown_ports.empty();
    countdown_ports.push_back(index);
  }
  if (first) common::spawn_long_lived("LED countdown", "steps every LED display once per second", CountdownLoop);
}

}  // namespace logic
