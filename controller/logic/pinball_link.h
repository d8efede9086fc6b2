// The pinball machine link: the machine's serial port, its commands (feed, launch, vibrate) in the
// protocol PinBallSetting.ManufacturerType names (0 binary frames, 1 JSON; any other value sends
// and accepts nothing), the ball feeder that takes app::chanAddBalls one ball per 500 ms, and the
// reader that takes the machine's multiplier and result reports and hands round ends to the
// pinball game's hooks. LoadPinBall starts the feeder and the reader through InstallPinBallLink;
// game tasks, the feeder and the report handler send commands, each one write call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/chan.h"
#include "common/clock.h"
#include "common/serial_queue.h"
#include "common/status.h"
#include "controller/logic/pinball_protocol.h"
#include "controller/platform/serial_port.h"

namespace logic {

// The pinball round's multiplier (starts at 2) and group critical-hit flag (atomic). The machine's
// reports set Multiplier; the pinball game doubles it, and sets and clears IsCritical.
inline std::atomic<std::int64_t> Multiplier{2};
inline std::atomic<std::int64_t> IsCritical{0};

// Line speed when PinBallSetting.BaudRate is 0.
inline constexpr std::int64_t kDefaultPinBallBaud = 38400;
// The feeder waits this long before each ball.
inline constexpr std::chrono::milliseconds kBallFeedInterval{500};
// A type 1 machine gets its start message this long after the feed message.
inline constexpr std::chrono::milliseconds kStartAfterFeed{200};
// Most bytes taken from the port by one read.
inline constexpr std::size_t kMachineReadBytes = 500;
// A message the line stays quiet in the middle of for this long will not be finished. Real time:
// it measures a physical line, which a test's manual clock must not stretch.
inline constexpr std::chrono::milliseconds kLineQuiet{100};
// A reader without a port looks again this often.
inline constexpr std::chrono::seconds kReaderIdle{1};
// Reports waiting for their handler (a winning round's settlement can take a while). When full
// the reader waits, and the machine's bytes wait in the port.
inline constexpr std::size_t kReportQueueCapacity = 64;

// Effect sounds of a round's end.
inline constexpr const char* kWinSound = "mp3/赢了.mp3";
inline constexpr const char* kLossSound = "mp3/失败.mp3";

// What a round's end does to the viewers; installed by the pinball game. Settlement runs in the
// report handler before the machine is acknowledged; GuardSettlement runs in a task of its own.
// Missing hooks log the result instead.
struct PinBallRoundHooks {
  std::function<void()> Settlement;
  std::function<void()> GuardSettlement;
};
void SetPinBallRoundHooks(PinBallRoundHooks hooks);

// One pinball machine. The process has one (PinBallMachine()); tests make their own.
class PinBallLink {
 public:
  explicit PinBallLink(std::int64_t manufacturerType);
  ~PinBallLink();
  PinBallLink(const PinBallLink&) = delete;
  PinBallLink& operator=(const PinBallLink&) = delete;

  // Opens `port` at `baud` (0: 38400), 8 data bits, no parity, one stop bit, and draws the first
  // frame tag. Prints what became of the port. Any task, normally once at start-up.
  common::Status Open(const std::string& port, std::int64_t baud);
  bool IsOpen() const;

  // Commands; dropped while the port is closed, write errors ignored. Any task.
  // Type 1 feeds one ball whatever n is, and takes 200 ms. Returns the Clock time the feed's last
  // message went out (taken as its write began), from which the feeder counts the next interval.
  common::Clock::time_point AddPinBalls(std::int64_t n);
  void LaunchBall(std::int64_t strength);
  void PinBallVibrate();

  // The reader, forever: reads what arrives, cuts it into messages and queues them for the report
  // handler. After the port fails it tries to open it again every kReaderIdle; a port that never
  // opened leaves it idle. Runs in one long-lived task.
  void PinBallMoniter();
  // One read, waiting at most `wait` (negative: without limit) for bytes. False when the port is
  // closed or failed (it is closed then). The reader task only.
  bool ReadOnce(std::chrono::milliseconds wait);

  // The report handler: one whole frame (type 0) or JSON text (type 1) from the machine.
  // Reports of one machine are handled one at a time, in order.
  void HandPingMsg(const pinball::Bytes& frame);
  void HandPingJson(const std::string& text);

  std::uint8_t AddTag() const;
  void SetAddTag(std::uint8_t tag);
  std::string lastWinHex() const { return results_.last(); }
  // Reports read but not yet handled (for tests and the diagnostics page).
  bool ReportsWaiting() const { return reports_.size() > 0 || reports_.busy(); }

 private:
  std::shared_ptr<platform::SerialPort> Port() const;
  void Send(const pinball::Bytes& bytes);
  void SendJson(const char* label, const pinball::PinBallDownModel& message);
  std::uint8_t TakeTag();     // the current tag, which then advances
  std::uint8_t AdvanceTag();  // the tag after advancing
  void TryReopen();
  void TakeIn(const std::vector<std::uint8_t>& bytes);
  void LineQuiet();
  void UpdateMultiplier(std::int64_t value, bool print);
  void RoundEnded(bool won);

  const std::int64_t manufacturerType_;  // written once at construction
  mutable std::mutex portMu_;
  std::shared_ptr<platform::SerialPort> PinBallSerial;  // guarded by portMu_; null while closed
  std::string portName_;                                // guarded by portMu_; empty until Open
  std::int64_t baud_ = kDefaultPinBallBaud;             // guarded by portMu_
  bool openedOnce_ = false;                             // guarded by portMu_

  mutable std::mutex PinBallupdateMutex;
  std::uint8_t AddTag_ = 0;  // guarded by PinBallupdateMutex

  pinball::FrameSplitter frames_;  // the reader task only
  pinball::JsonSplitter texts_;    // the reader task only
  pinball::RepeatedResultFilter results_;
  common::SerialQueue<std::string> reports_;  // last member: its handler uses the others
};

// The process's machine, on app::SettingModel.PinBallSetting (made on first use, never destroyed).
PinBallLink& PinBallMachine();

// One byte from the system's cryptographic random source.
common::Status random0to255(std::uint8_t& out);

// The process's link, as the games call it.
void InitPinBall();  // opens PinBallSetting.PinBallPort
void AddPinBalls(std::int64_t n);
void LaunchBall(std::int64_t strength);
void PinBallVibrate();
void PinBallMoniter();

// The feeder: forever wait until the next ball is due, take one ball request from `balls`, feed
// one ball. The first ball is due kBallFeedInterval after the start, each later one
// kBallFeedInterval after the previous feed's last message went out: the time a write or a
// console line takes does not push the schedule back, and no ball ever follows the previous one
// sooner (after a pause the next request goes out at once, the one after it an interval later).
// Ends when `balls` is closed.
void FeedBalls(PinBallLink& link, common::Chan<std::int64_t>& balls);

// Fills LoadPinBall's pinball steps: the feeder on app::chanAddBalls, and opening the machine with
// its reader. Called once before start-up.
void InstallPinBallLink();

}  // namespace logic
