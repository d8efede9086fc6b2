#include "controller/logic/serial_listeners.h"

#include <string>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/claw_game.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/serial_input_port.h"
#include "controller/logic/serial_input_states.h"
#include "controller/logic/serial_led.h"
#include "controller/logic/serial_prize.h"

namespace logic {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNoLimit{-1};
// Claw-machine rigs send a prize to the claw game instead of the points game.
constexpr std::int64_t kClawDeviceType = 1;

std::string Label(std::int64_t index) { return "[串口 " + std::to_string(index) + "] "; }

const model::SerialSettingModel* Entry(std::int64_t index) {
  const auto& settings = app::SettingModel.SerialSettings;
  if (index < 0 || static_cast<std::size_t>(index) >= settings.size()) return nullptr;
  return &settings[static_cast<std::size_t>(index)];
}

void ExecuteInTask(const std::string& key) {
  common::spawn([key] { EventExecution(key, 0); });  // a refused task is logged by the pool
}

// How long a poll's reply may take to begin: the writer may hold the poll one frame gap.
milliseconds ReplyWait(std::int64_t index) {
  const model::SerialSettingModel* entry = Entry(index);
  return kReplyTimeout + (entry ? SerialInterval(*entry) : kDefaultSerialInterval);
}

// A new poll goes on the frame queue after a reply (the last poll was written) or when no frame
// waits there (the last poll has at least left the queue). So behind a port that is retrying a
// write, at most one poll waits, and a lost reply never stops the polling.
bool MayPoll(std::int64_t index, bool replied) {
  if (replied) return true;
  auto queue = mapRelaySingelCodeBySerialIndex.get(index);
  return !queue || (*queue)->size() == 0;
}

// Sends a poll and collects its reply into `reply` (empty when none came). False when the port
// failed and the listener was stopped while it waited for the port.
bool Poll(InputPort& in, const InputBytes& poll, std::size_t max, bool& replied, InputBytes& reply) {
  reply.clear();
  if (!in.Flush()) {
    replied = false;
    return in.Recover(common::Status::Error("flush failed"));
  }
  if (MayPoll(in.index(), replied)) PostSerialFrame(in.index(), poll);
  common::Clock::sleep_for(kPollReplyPause);
  common::Status read = in.Collect(kRegisterReplySize, max, ReplyWait(in.index()), reply);
  if (!read.ok()) {
    replied = false;
    return in.Recover(read);
  }
  replied = reply.size() >= kRegisterReplySize;
  return true;
}

std::string StatesText(const ModuleInputStates& row) {
  std::string text = "[";
  for (std::size_t n = 0; n < row.inputs.size(); ++n) {
    if (n > 0) text.push_back(' ');
    text.append(std::to_string(row.inputs[n].load()));
  }
  return text + "]";
}

// "[{1 [0 0 1 0 0 0 0 0]} {2 [...]}]": the port's input modules with their states.
std::string ModulesText(const std::vector<model::SlotMachineSignalModel>& modules, const PortInputStates& rows) {
  std::string text = "[";
  for (std::size_t m = 0; m < modules.size() && m < rows.size(); ++m) {
    if (m > 0) text.push_back(' ');
    text += '{';
    text += std::to_string(modules[m].ModbusSubNo);
    text += ' ';
    text += StatesText(rows[m]);
    text += '}';
  }
  return text + "]";
}

void FirePrizes(std::uint8_t address, std::uint8_t bits) {
  const auto& setting = app::SettingModel;
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(kPolledRegisters); ++n) {
    if ((bits >> n & 1) == 0) continue;
    for (const auto& record : setting.FeedbackSignalCounts) {
      if (record.ModbusSubNo != address || record.InputNumber != n || record.FeedbackLevelType != 1) continue;
      if (setting.DeviceType == kClawDeviceType) {
        common::spawn(WinWaWaJiScore);
        continue;
      }
      ExecuteInTask(record.Key);
      common::spawn(PointsGamePrize);
    }
  }
}

}  // namespace

// ---- type 1: feedback pulses ----

void CountFeedback(bool active, const model::FeedbackSignalCountModel& feedback, bool& last) {
  const auto& led = feedback.LEDDisplay;
  if (app::FeedbackCount.load() <= 0) {
    common::LogLine("计数完成");
    Serial_LEDDisplayData(led.SerialIndex, 0, led.ModbusNo, led.IsWebSoket);
    EventExecution(feedback.Key, 0);
    return;
  }
  if (!active) {
    if (feedback.FeedbackLevelType == 0 && last) {
      common::LogLine("计数" + std::to_string(app::FeedbackCount.fetch_sub(1) - 1));
    }
    last = false;
    return;
  }
  if (feedback.FeedbackLevelType == 1 && !last) {
    const std::int64_t left = app::FeedbackCount.fetch_sub(1) - 1;
    if (led.LEDDisplayType == 1) Serial_LEDDisplayData(led.SerialIndex, left, led.ModbusNo, led.IsWebSoket);
    common::LogLine("计数" + std::to_string(left));
  }
  last = true;
}

void ReadSerialData(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                    model::FeedbackSignalCountModel feedback, const std::atomic<bool>* stop) {
  InputPort in(index, std::move(port), stop);
  bool last = false;
  InputBytes frame;
  while (!in.stopped()) {
    common::Clock::sleep_for(kFeedbackReadPause);
    common::Status read = in.Collect(kShortReplySize, kFeedbackReadBytes, kNoLimit, frame);
    if (!read.ok()) {
      if (!in.Recover(read)) return;
      continue;
    }
    if (frame.size() != kShortReplySize) continue;
    common::LogLine(Label(index) + "反馈 " + pubcode::BytesToHex(frame));
    if (std::optional<bool> active = FeedbackActive(frame)) CountFeedback(*active, feedback, last);
  }
}

// ---- type 2: polled register levels ----

void TriggerLevels(const std::array<std::uint16_t, kPolledRegisters>& levels,
                   std::vector<model::CumulativeCountFeedbackSignalsModel>& signals) {
  for (std::size_t r = 0; r < kPolledRegisters; ++r) {
    for (auto& signal : signals) {
      if (signal.SignalNumber != static_cast<std::int64_t>(r)) continue;
      const std::int64_t level = levels[r];
      if (level == signal.TriggerLevel && level != signal.CurrentLevel) {
        ExecuteInTask(signal.Key);
        common::Print("触发了按键" + signal.Key + " 0");
      }
      signal.CurrentLevel = level;
    }
  }
}

void ActiveReadSerialData(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                          std::vector<model::CumulativeCountFeedbackSignalsModel> signals,
                          const std::atomic<bool>* stop) {
  InputPort in(index, std::move(port), stop);
  const InputBytes poll = RegisterPollFrame(1);
  bool replied = false;
  InputBytes reply;
  while (!in.stopped()) {
    if (!Poll(in, poll, kLevelReadBytes, replied, reply)) return;
    if (auto levels = RegisterLevels(reply)) TriggerLevels(*levels, signals);
    common::Clock::sleep_for(kLevelPollGap);
  }
}

// ---- type 3: input bits ----

void FireInputBits(const InputBits& report) {
  for (const auto& record : app::SettingModel.FeedbackSignalCounts) {
    if (record.ModbusSubNo != report.address) continue;
    for (std::int64_t b = 0; b < 8; ++b) {
      if ((report.bits >> b & 1) == 0) continue;
      if (b == 3) common::Print("第四路");
      if (record.InputNumber == b + 1) EventExecution(record.Key, 0);
    }
  }
}

void ReadSerialData2(std::int64_t index, std::shared_ptr<platform::SerialPort> port, const std::atomic<bool>* stop) {
  InputPort in(index, std::move(port), stop);
  InputBytes frame;
  while (!in.stopped()) {
    common::Status read = in.Collect(kInputBitsFrameSize, kInputBitsReadBytes, kNoLimit, frame);
    if (!read.ok()) app::FatalExit(Label(index) + "读取失败: " + read.message());
    if (frame.empty()) continue;
    common::LogLine(Label(index) + pubcode::BytesToHex(frame));
    if (auto report = ReportedInputBits(frame)) FireInputBits(*report);
  }
}

// ---- type 4: polled input states ----

void ActiveReadSerialData2(std::int64_t index, std::shared_ptr<platform::SerialPort> port, const std::atomic<bool>* stop) {
  const model::SerialSettingModel* entry = Entry(index);
  auto rows = SerialInputStates.get(index);
  if (entry == nullptr || !rows || entry->SlotMachineSignals.empty()) return;
  InputPort in(index, std::move(port), stop);
  bool replied = false;
  InputBytes reply;
  while (!in.stopped()) {
    for (std::size_t m = 0; m < entry->SlotMachineSignals.size() && m < (*rows)->size(); ++m) {
      const auto address = static_cast<std::uint8_t>(entry->SlotMachineSignals[m].ModbusSubNo);
      if (!Poll(in, RegisterPollFrame(address), kStateReadBytes, replied, reply)) return;
      if (auto states = PolledInputStates(reply)) {
        for (std::size_t n = 0; n < kPolledRegisters; ++n) (**rows)[m].inputs[n].store((*states)[n]);
      }
      common::Clock::sleep_for(kStatePollGap);
      if (in.stopped()) return;
    }
  }
}

// ---- type 6: reported input states ----

void MonitorSerialPortFeedbackData(std::int64_t index, std::span<const std::uint8_t> bytes) {
  const model::SerialSettingModel* entry = Entry(index);
  auto rows = SerialInputStates.get(index);
  if (entry == nullptr || !rows) return;
  const auto& modules = entry->SlotMachineSignals;
  auto known = [&](std::uint8_t address) {
    for (const auto& module : modules) {
      if (module.ModbusSubNo == address) return true;
    }
    return false;
  };
  for (const StateReport& report : SplitStateReports(bytes, known)) {
    // Every module configured at the reported address takes the states: several modules may share a port.
    for (std::size_t m = 0; m < modules.size() && m < (*rows)->size(); ++m) {
      if (modules[m].ModbusSubNo != report.address) continue;
      for (std::size_t n = 0; n < kPolledRegisters; ++n) (**rows)[m].inputs[n].store(report.bits >> n & 1);
    }
    FirePrizes(report.address, report.bits);
    common::Print("输入状态 " + ModulesText(modules, **rows));
  }
}

void ActiveReadSerialData3(std::int64_t index, std::shared_ptr<platform::SerialPort> port, const std::atomic<bool>* stop) {
  const model::SerialSettingModel* entry = Entry(index);
  if (entry == nullptr || entry->SlotMachineSignals.empty()) return;
  InputPort in(index, std::move(port), stop);
  InputBytes data;
  while (!in.stopped()) {
    common::Status read = in.Collect(kShortReplySize, kReportReadBytes, kNoLimit, data);
    if (!read.ok()) {
      if (!in.Recover(read)) return;
      continue;
    }
    if (data.size() >= kShortReplySize) MonitorSerialPortFeedbackData(index, data);
  }
}

}  // namespace logic
