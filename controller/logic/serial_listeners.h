// The input listeners of the serial ports, one loop per ListeningType: 1 counts feedback pulses,
// 2 polls register levels, 3 reads input bits, 4 polls input states, 6 reads reported input
// states. Each loop runs in one long-lived task of its own, started by StartSerialListener; it
// owns its port's read side, posts its polls through the port's frame queue and turns what it
// reads into keys (EventExecution), LED counts, the input-state table and the games' prizes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "controller/logic/serial_input_frames.h"
#include "controller/model/setting_model.h"
#include "controller/platform/serial_port.h"

namespace logic {

// Feedback counter: the pause before each read, and the most bytes one read takes.
inline constexpr std::chrono::milliseconds kFeedbackReadPause{100};
inline constexpr std::size_t kFeedbackReadBytes = 22;
// Polls: from posting the poll to reading the reply, and from the reply to the next poll.
inline constexpr std::chrono::milliseconds kPollReplyPause{10};
inline constexpr std::chrono::milliseconds kLevelPollGap{100};
inline constexpr std::chrono::milliseconds kStatePollGap{500};
// A reply that has not begun this long after the poll's pause, on top of the port's frame gap
// (the poll may wait one gap in the writer), is lost. Real time, as it bounds a physical device.
inline constexpr std::chrono::milliseconds kReplyTimeout{200};
inline constexpr std::size_t kLevelReadBytes = 50;
inline constexpr std::size_t kStateReadBytes = 5000;
inline constexpr std::size_t kInputBitsReadBytes = 256;
inline constexpr std::size_t kReportReadBytes = 500;

// The loops. Each runs until `stop` (null: never) is set and the loop next pauses or fails a read;
// a read error on a type 3 port ends the process instead.
void ReadSerialData(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                    model::FeedbackSignalCountModel feedback, const std::atomic<bool>* stop = nullptr);
void ActiveReadSerialData(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                          std::vector<model::CumulativeCountFeedbackSignalsModel> signals,
                          const std::atomic<bool>* stop = nullptr);
void ReadSerialData2(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                     const std::atomic<bool>* stop = nullptr);
void ActiveReadSerialData2(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                           const std::atomic<bool>* stop = nullptr);
void ActiveReadSerialData3(std::int64_t index, std::shared_ptr<platform::SerialPort> port,
                           const std::atomic<bool>* stop = nullptr);

// One step of a loop each; the loop's task only.
// Type 1: one feedback reply; `last` is the active level seen the time before.
void CountFeedback(bool active, const model::FeedbackSignalCountModel& feedback, bool& last);
// Type 2: one reply's levels against the port's cumulative signals (their CurrentLevel changes).
void TriggerLevels(const std::array<std::uint16_t, kPolledRegisters>& levels,
                   std::vector<model::CumulativeCountFeedbackSignalsModel>& signals);
// Type 3: the keys of the records of FeedbackSignalCounts that one input-bit report names.
void FireInputBits(const InputBits& report);
// Type 6: the reports in one buffer, matched against every input module of port `index`.
void MonitorSerialPortFeedbackData(std::int64_t index, std::span<const std::uint8_t> bytes);

}  // namespace logic
