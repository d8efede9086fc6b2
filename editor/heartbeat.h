// The two times the page's heartbeat is judged by: when this server started and when the last
// "/api/ping" arrived. Connection tasks record pings; the browser-opening task reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace editor {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // Called once by main when the server is listening.
  void MarkStarted() { started_.store(Now(), std::memory_order_release); }
  // Called by every ping; any task.
  void RecordPing() { last_ping_.store(Now(), std::memory_order_release); }
  // True when a page pinged since the server started.
  bool PingedSinceStart() const {
    auto ping = last_ping_.load(std::memory_order_acquire);
    return ping != kNever && ping >= started_.load(std::memory_order_acquire);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  static std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

  std::atomic<std::int64_t> started_{0};         // atomic; written by MarkStarted
  std::atomic<std::int64_t> last_ping_{kNever};  // atomic; written by RecordPing
};

}  // namespace editor
