#include "controller/logic/serial_monitor.h"

#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/serial_input_frames.h"
#include "controller/logic/serial_input_port.h"

namespace logic {

namespace {

constexpr char kLabel[] = "[监管串口] ";

std::shared_ptr<platform::SerialPort> OpenMonitor(const std::string& name) {
  std::shared_ptr<platform::SerialPort> port;
  if (!platform::OpenSerialPort(name, kMonitorBaud, 8, port).ok()) return nullptr;
  return port;
}

// Waits out a failure: pauses, then opens the port again by name (null while it is still gone).
std::shared_ptr<platform::SerialPort> AwaitMonitor(const std::string& name, const std::atomic<bool>* stop) {
  common::Clock::sleep_for(kRelistenPause);
  if (stop != nullptr && stop->load()) return nullptr;
  auto port = OpenMonitor(name);
  if (port) common::LogLine(std::string(kLabel) + name + " 已重新连接");
  return port;
}

}  // namespace

void RunMonitorCode(std::uint8_t code) {
  const std::string text = MonitorCodeText(code);
  common::Print("执行命令" + text);
  for (const auto& entry : app::SettingModel.SerialSettings) {
    for (const auto& linkage : entry.KeyBoardLinkages) {
      if (linkage.MonitorCode == text) EventExecution(linkage.Key, 0);
    }
  }
}

void MonitorPortReader(const std::string& name, std::shared_ptr<platform::SerialPort> port,
                       const std::atomic<bool>* stop) {
  std::vector<std::uint8_t> byte;
  bool down = false;
  while (stop == nullptr || !stop->load()) {
    if (!port) {
      port = AwaitMonitor(name, stop);
      if (port) down = false;
      continue;
    }
    common::Status read = port->Read(1, std::chrono::milliseconds(-1), byte);
    if (!read.ok()) {
      if (!down) common::LogLine(std::string(kLabel) + "读取失败: " + read.message() + "，等待串口恢复");
      down = true;
      port = nullptr;
      continue;
    }
    down = false;
    if (!byte.empty()) RunMonitorCode(byte[0]);
  }
}

void MoniterReadSerialData() {
  const std::string name = app::SettingModel.MonitorSerialPortNumber;
  if (name.empty()) return;
  auto port = OpenMonitor(name);
  if (!port) return;
  common::Print("监管串口 配置成功");
  common::spawn_long_lived("monitor port", "waits for the one-byte commands of the monitor port",
                           [name, port] { MonitorPortReader(name, port); });
}

}  // namespace logic
