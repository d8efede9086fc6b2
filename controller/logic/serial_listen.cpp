#include "controller/logic/serial_listen.h"

#include <functional>
#include <string>

#include "common/console.h"
#include "common/task.h"
#include "controller/logic/serial_input_states.h"
#include "controller/logic/serial_listeners.h"

namespace logic {

namespace {

void Start(std::int64_t index, const char* kind, std::function<void()> loop) {
  const std::string port = "serial " + std::to_string(index);
  common::spawn_long_lived(port + " " + kind, "reads port " + std::to_string(index) + "'s input signals as they arrive",
                           std::move(loop));
}

}  // namespace

void StartSerialListener(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                         const model::SerialSettingModel& entry) {
  const std::int64_t kind = entry.ListeningType;
  if (kind == 4 || kind == 6) {
    ResetInputStates(index, entry.SlotMachineSignals.size());
    if (entry.SlotMachineSignals.empty()) {
      common::LogLine("[串口 " + std::to_string(index) + "] 没有输入模块，不监听");
      return;
    }
  }
  switch (kind) {
    case 1:
      Start(index, "feedback counter", [index, port, feedback = entry.FeedbackSignalCount] { ReadSerialData(index, port, feedback); });
      break;
    case 2:
      Start(index, "level poller",
            [index, port, signals = entry.CumulativeCountFeedbackSignals] { ActiveReadSerialData(index, port, signals); });
      break;
    case 3: Start(index, "input bits", [index, port] { ReadSerialData2(index, port); }); break;
    case 4: Start(index, "input state poller", [index, port] { ActiveReadSerialData2(index, port); }); break;
    case 6: Start(index, "input state reports", [index, port] { ActiveReadSerialData3(index, port); }); break;
    default: break;
  }
}

}  // namespace logic
