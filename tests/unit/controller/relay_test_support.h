// What the relay action tests share: pseudo-terminal ports built by LoadSerial with a 1 ms
// writer gap, the overlay messages and executed keys the actions produce, and helpers to drive
// the manual clock while an action runs in a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "controller/app/state.h"
#include "controller/logic/burstBalloon.h"
#include "controller/logic/serial.h"
#include "tests/unit/controller/serial_test_pty.h"

namespace relay_test {

using namespace std::chrono_literals;
using serial_test::Bytes;
using serial_test::FakeSerialDevice;

// The ports' SerialIntervalTime. Frames posted at the same clock instant are 1 ms apart.
constexpr auto kFrameGap = 1ms;
// Ends the overlay collector; never a real overlay message.
constexpr const char* kStopCollecting = "stop collecting";

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  return out;
}

inline Bytes Concat(const std::vector<std::string>& hexFrames) {
  Bytes all;
  for (const auto& h : hexFrames) {
    Bytes b = FromHex(h);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// A relay of RelayType 1 with millisecond timing.
inline model::RelayModel ModbusRelay(std::int64_t number, std::int64_t sub, std::int64_t duration, std::int64_t closeDuration) {
  model::RelayModel r;
  r.RelayDesc = "relay " + std::to_string(number);
  r.RelayType = 1;
  r.RelayNumber = number;
  r.ModbusSubNo = sub;
  r.TimeType = 1;
  r.Duration = duration;
  r.CloseDuration = closeDuration;
  return r;
}

// Builds `types.size()` ports (port index = position) on fresh pseudo-terminals with LoadSerial.
class Ports {
 public:
  void Build(const std::vector<std::int64_t>& serialTypes, const std::function<void(std::size_t, model::SerialSettingModel&)>& adjust = {}) {
    const std::string dir = serial_test::TempDir();
    auto& settings = app::MutableSettingModel().SerialSettings;
    for (std::size_t p = 0; p < serialTypes.size(); ++p) {
      devices_.push_back(std::make_unique<FakeSerialDevice>(dir + "/relay" + std::to_string(p)));
      model::SerialSettingModel e;
      e.SerialDesc = "relay" + std::to_string(p);
      e.SerialPortNumber = devices_.back()->link();
      e.BaudRate = 115200;
      e.DataBit = 8;
      e.SerialIntervalTime = kFrameGap.count();
      e.SerialType = serialTypes[p];
      if (adjust) adjust(p, e);
      settings.push_back(e);
    }
    logic::LoadSerial();
  }
  FakeSerialDevice& operator[](std::size_t p) { return *devices_[p]; }

 private:
  std::vector<std::unique_ptr<FakeSerialDevice>> devices_;
};

// Waits until every port's writer is idle. A writer notes the clock time after each write, and
// the next frame keeps its gap from that time: moving the clock before the note is taken would
// hold the next frame back until the clock moves again.
inline void AwaitWritersIdle() {
  std::vector<std::shared_ptr<logic::FrameQueue>> queues;
  logic::mapRelaySingelCodeBySerialIndex.for_each([&](std::int64_t, const auto& q) { queues.push_back(q); });
  for (const auto& q : queues) {
    for (int k = 0; k < 2000 && (q->busy() || q->size() > 0); ++k) std::this_thread::sleep_for(1ms);
  }
}

// Moves the clock on by `d` once the writers are idle.
inline void Step(common::Clock::duration d) {
  AwaitWritersIdle();
  common::Clock::Advance(d);
}

// Waits until `waiters` timed waits are pending (the action under test sleeps), then Step(d).
inline void AdvanceWhenWaiting(common::Clock::duration d, std::size_t waiters = 1) {
  ASSERT_TRUE(common::Clock::AwaitWaiters(waiters));
  Step(d);
}

// The first `count` bytes that reach `device`, moving the clock on by `step` whenever they are
// not there yet (for frames posted at one instant, which the writer sends a gap apart).
inline Bytes Pump(FakeSerialDevice& device, std::size_t count, std::chrono::milliseconds step = kFrameGap) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Bytes got = device.WaitBytes(count, 5ms);
    if (got.size() >= count) return got;
    common::Clock::Advance(step);  // the writer may be waiting out its gap: no Step here
  }
  return device.WaitBytes(count, 0ms);
}

// True when nothing beyond the `count` bytes already there arrives within a short while.
inline bool NothingMore(FakeSerialDevice& device, std::size_t count) {
  return device.WaitBytes(count + 1, 50ms).size() == count;
}

// Runs `fn` in a thread of the test; Done() tells whether it has returned.
class Running {
 public:
  explicit Running(std::function<void()> fn) : thread_([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to `timeout` (real time) for the function to return.
  bool Done(std::chrono::milliseconds timeout = 2s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

// Everything put on the overlay queue while the collector runs.
class OverlayCollector {
 public:
  void Start() {
    thread_ = std::thread([this] {
      while (auto msg = app::Chanwebsokemsg.take()) {
        if (*msg == kStopCollecting) return;
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(*msg);
        cv_.notify_all();
      }
    });
  }
  void Stop() {
    app::Chanwebsokemsg.put(kStopCollecting);
    thread_.join();
  }
  // Messages holding `part`, once there are `n` of them or `timeout` has passed.
  std::vector<std::string> Wait(const std::string& part, std::size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      found.clear();
      for (const auto& m : messages_) {
        if (m.find(part) != std::string::npos) found.push_back(m);
      }
      return found.size() >= n;
    });
    return found;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// The keys the relay actions execute, in the order they ran.
class KeyRecorder {
 public:
  void Install() {
    logic::SetRelayKeyRunner([this](const std::string& key, std::int64_t count) {
      std::lock_guard<std::mutex> lock(mu_);
      keys_.push_back(key + "/" + std::to_string(count));
      cv_.notify_all();
    });
  }
  // The keys so far, once there are `n` or `timeout` has passed.
  std::vector<std::string> Wait(std::size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return keys_.size() >= n; });
    return keys_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    keys_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;  // guarded by mu_
};

}  // namespace relay_test
