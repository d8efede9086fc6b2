// What the serial input tests share: configured ports on pseudo-terminals with their writers, a
// listener run in a thread of the test that stops when asked, the overlay messages the keys and
// LED displays produce, and console taps. The clock is in manual mode throughout.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "controller/app/state.h"
#include "controller/logic/key_index.h"
#include "controller/logic/serial_input_states.h"
#include "controller/logic/serial_ports.h"
#include "tests/unit/controller/serial_test_pty.h"

namespace serial_input_test {

using namespace std::chrono_literals;
using serial_test::Bytes;
using serial_test::FakeSerialDevice;

// A linkage that shows it ran by putting its tag on the overlays.
inline model::KeyBoardLinkageModel TaggedKey(const std::string& key, const std::string& tag, const std::string& monitorCode = "") {
  model::KeyBoardLinkageModel l;
  l.Key = key;
  l.MonitorCode = monitorCode;
  l.WebSoketData.DataTag = tag;
  return l;
}

// The overlay message of a tagged key.
inline std::string TagMessage(const std::string& tag) {
  return R"({"DataTag":")" + tag + R"(","DataType":0,"DataValue":0})";
}

// Takes overlay messages as they come (real time; the clock may stand still).
inline std::vector<std::string> TakeOverlay(std::size_t count, std::chrono::milliseconds limit = 5s) {
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto msg = app::Chanwebsokemsg.try_take()) got.push_back(*msg);
    else std::this_thread::sleep_for(1ms);
  }
  return got;
}

inline void DrainOverlay() {
  while (app::Chanwebsokemsg.try_take()) {
  }
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Keeps the manual clock moving, a second per millisecond, while it lives: a port writer that is
// retrying an unplugged port pauses on the clock between attempts and opens the port in between,
// so no count of waiters at one moment says it is done.
class ClockPump {
 public:
  ClockPump()
      : thread_([this] {
          while (!stop_) {
            common::Clock::Advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ports on pseudo-terminals, opened into the port table with a 1 ms writer gap, and one listener.
class InputFixture : public testing::Test {
 protected:
  void SetUp() override {
    common::Clock::SetManual();
    app::MutableSettingModel() = {};
    app::FeedbackCount = 0;
    DrainOverlay();
    dir_ = serial_test::TempDir();
  }
  void TearDown() override {
    StopListener();
    {
      ClockPump pump;  // a destroyed queue waits for its writer, which may be pausing on the clock
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        logic::SerialsMaps.erase(static_cast<std::int64_t>(i));
        logic::mapRelaySingelCodeBySerialIndex.erase(static_cast<std::int64_t>(i));
        logic::SerialInputStates.erase(static_cast<std::int64_t>(i));
      }
    }
    devices_.clear();
    DrainOverlay();
    app::MutableSettingModel() = {};
    logic::ResetKeyIndex();
    common::Clock::set_speed(1);
  }

  // Adds a port on a fresh pseudo-terminal; its index is its position.
  model::SerialSettingModel& AddPort(std::int64_t listeningType = 0) {
    devices_.push_back(std::make_unique<FakeSerialDevice>(dir_ + "/port" + std::to_string(devices_.size())));
    model::SerialSettingModel e;
    e.SerialDesc = "port" + std::to_string(devices_.size() - 1);
    e.SerialPortNumber = devices_.back()->link();
    e.BaudRate = 115200;
    e.DataBit = 8;
    e.SerialIntervalTime = 1;
    e.ListeningType = listeningType;
    auto& settings = app::MutableSettingModel().SerialSettings;
    settings.push_back(e);
    return settings.back();
  }

  // Opens every port with its writer, as LoadSerial would, and rebuilds the key index.
  void OpenPorts() {
    logic::ResetKeyIndex();
    const auto& settings = app::SettingModel.SerialSettings;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      std::shared_ptr<platform::SerialPort> port;
      ASSERT_TRUE(logic::OpenConfiguredPort(settings[i], port).ok());
      logic::SerialsMaps.set(static_cast<std::int64_t>(i), port);
      logic::StartSerialWriter(static_cast<std::int64_t>(i), std::chrono::milliseconds(settings[i].SerialIntervalTime));
      if (settings[i].ListeningType == 4 || settings[i].ListeningType == 6)
        logic::ResetInputStates(static_cast<std::int64_t>(i), settings[i].SlotMachineSignals.size());
    }
  }

  // Waits until port `i`'s writer has finished with what it wrote: it notes the clock time after
  // each write, and a note taken after the test moved the clock on would hold the next frame back.
  static void WaitWriterIdle(std::int64_t i) {
    EXPECT_TRUE(WaitUntil([i] {
      auto queue = logic::mapRelaySingelCodeBySerialIndex.get(i);
      return !queue || !(*queue)->busy();
    })) << "the writer of port " << i << " stayed busy";
  }

  std::shared_ptr<platform::SerialPort> Handle(std::int64_t i) { return logic::SerialsMaps.get(i).value_or(nullptr); }
  FakeSerialDevice& Device(std::size_t i) { return *devices_[i]; }

  // Runs `loop(stop)` in a thread of the test until StopListener.
  void RunListener(std::function<void(const std::atomic<bool>*)> loop) {
    done_ = false;
    listener_ = std::thread([this, loop] {
      loop(&stop_);
      done_ = true;
    });
  }

  // Stops the listener: its port goes away and the clock moves on until the loop has ended.
  // `wake` lets a listener whose loop never pauses (input bits) see the stop before its port
  // goes, since a failed read there ends the process.
  void StopListener(const std::function<void()>& wake = {}) {
    if (!listener_.joinable()) return;
    stop_ = true;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    if (wake) {
      wake();
      while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    for (auto& d : devices_) d->Unplug();
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      common::Clock::Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done_.load()) << "the listener did not stop";
    listener_.join();
    stop_ = false;
  }

  std::string dir_;
  std::vector<std::unique_ptr<FakeSerialDevice>> devices_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread listener_;
};

}  // namespace serial_input_test
