// The port table and the one write path of the serial ports: the open handle of each configured
// port, its frame queue whose writer paces it, and the write with reconnect-and-retry.
// LoadSerial fills the tables on the main task at start-up; device actions, LED displays and
// listeners then post frames or write directly from their own tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/serial_queue.h"
#include "common/concurrent_map.h"
#include "common/status.h"
#include "controller/model/setting_model.h"
#include "controller/platform/serial_port.h"

namespace logic {

// The process-wide tables outlive every task that uses them: made once, never destroyed, so a
// task still running while the process exits never meets a destroyed table.
template <class T>
T& NeverDestroyed() {
  return *new T;
}

// A finished Modbus RTU frame (or any raw byte string for a port), CRC included.
using SerialFrame = std::vector<std::uint8_t>;
using FrameQueue = common::SerialQueue<SerialFrame>;

// Frames waiting for a port's writer. When the queue is full (a slow or retrying port) the poster
// waits for a free place: frames are held back, never dropped. The writer borrows a pool thread
// only while frames wait, pacing them with the clock.
inline constexpr std::size_t kFrameQueueCapacity = 100;
// Least gap between two frames of a writer when the port's SerialIntervalTime is 0.
inline constexpr std::chrono::milliseconds kDefaultSerialInterval{30};
inline constexpr std::chrono::milliseconds kMaxSerialInterval{24 * 60 * 60 * 1000};
// A failed write is tried again this often, each time on a freshly opened port, this far apart.
inline constexpr int kWriteRetries = 4;
inline constexpr std::chrono::seconds kWriteRetryPause{5};

// Open handle per port index; absent while the port is not open. Replaced whole by a reconnect.
inline auto& SerialsMaps = NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<platform::SerialPort>>>();
// Frame queue per port index. Every configured entry has one, open or not.
inline auto& mapRelaySingelCodeBySerialIndex = NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<FrameQueue>>>();
// End of the last write of each port's writer, in clock time. Each entry is read and written only
// by its port's writer (one item at a time).
inline auto& mapSerialIntervalTime = NeverDestroyed<common::ConcurrentMap<std::int64_t, common::Clock::time_point>>();

// Opens the port an entry names, with its BaudRate and DataBit; parity and stop bits are always
// none and one, whatever CheckBit and StopBits say.
common::Status OpenConfiguredPort(const model::SerialSettingModel& entry, std::shared_ptr<platform::SerialPort>& out);

// Writes one frame to port `i` now, reconnecting when the port is missing or the write fails
// (up to kWriteRetries times, kWriteRetryPause of clock time apart; then the frame is lost).
// Blocks the caller meanwhile. Not paced: any task may call it.
void Serial_WriteData(std::int64_t i, const SerialFrame& data);

// Opens port `i` afresh, writes the frame and installs the new handle. True when the write went
// through; false for an index without an entry, an empty port name, or a failed open or write.
bool Re_link_Serial_WriteData(std::int64_t i, const SerialFrame& data);

// Hands a frame to port `i`'s writer, waiting while its queue is full. A port without a
// frame queue drops the frame silently.
void PostSerialFrame(std::int64_t i, SerialFrame frame);

// The gap the writer of `entry` keeps between frames.
std::chrono::milliseconds SerialInterval(const model::SerialSettingModel& entry);

// Creates port `i`'s frame queue with its paced writer and publishes it.
void StartSerialWriter(std::int64_t i, std::chrono::milliseconds interval);

}  // namespace logic
