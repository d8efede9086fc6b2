#include "controller/logic/serial_input_port.h"

#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/serial_ports.h"

namespace logic {

namespace {

std::string PortLabel(std::int64_t index) { return "[串口 " + std::to_string(index) + " 监听] "; }

// Opens port `index` by its configured name; null when it has none or the open fails.
std::shared_ptr<platform::SerialPort> Reopen(std::int64_t index) {
  const auto& settings = app::SettingModel.SerialSettings;
  if (index < 0 || static_cast<std::size_t>(index) >= settings.size()) return nullptr;
  const auto& entry = settings[static_cast<std::size_t>(index)];
  if (entry.SerialPortNumber.empty()) return nullptr;
  std::shared_ptr<platform::SerialPort> opened;
  if (!OpenConfiguredPort(entry, opened).ok()) return nullptr;
  return opened;
}

}  // namespace

InputPort::InputPort(std::int64_t index, std::shared_ptr<platform::SerialPort> port, const std::atomic<bool>* stop)
    : index_(index), port_(std::move(port)), stop_(stop) {}

common::Status InputPort::Collect(std::size_t want, std::size_t max, std::chrono::milliseconds first_wait,
                                  std::vector<std::uint8_t>& out) {
  out.clear();
  if (!port_) return common::Status::Error("port not open");
  std::vector<std::uint8_t> chunk;
  auto wait = first_wait;
  while (out.size() < want && out.size() < max) {
    common::Status read = port_->Read(max - out.size(), wait, chunk);
    if (!read.ok()) return read;
    if (chunk.empty()) break;
    out.insert(out.end(), chunk.begin(), chunk.end());
    wait = kReplyQuiet;
  }
  Resumed();
  return common::Status::OK();
}

bool InputPort::Flush() {
  if (!port_) return false;
  std::vector<std::uint8_t> chunk;
  do {
    if (!port_->Read(4096, std::chrono::milliseconds(0), chunk).ok()) return false;
  } while (!chunk.empty());
  return true;
}

bool InputPort::Recover(const common::Status& failure) {
  if (!down_) {
    common::LogLine(PortLabel(index_) + "读取失败: " + failure.message() + "，等待串口恢复");
    down_ = true;
  }
  if (stopped()) return false;
  common::Clock::sleep_for(kRelistenPause);
  if (stopped()) return false;
  std::optional<std::shared_ptr<platform::SerialPort>> current = SerialsMaps.get(index_);
  if (current && *current && *current != port_) {
    port_ = *current;  // a writer reconnected the port meanwhile
    return true;
  }
  std::shared_ptr<platform::SerialPort> opened = Reopen(index_);
  if (!opened) return true;
  // Installed only over the failed handle: a writer that reconnected first keeps its own.
  SerialsMaps.update(index_, [&](std::optional<std::shared_ptr<platform::SerialPort>>& slot) {
    if (!slot || !*slot || *slot == port_) slot = opened;
    else opened = *slot;
  });
  port_ = opened;
  return true;
}

void InputPort::Resumed() {
  if (!down_) return;
  down_ = false;
  common::LogLine(PortLabel(index_) + "串口已恢复，继续监听");
}

}  // namespace logic
