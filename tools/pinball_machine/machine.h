// The virtual pinball machine's behaviour, without the pseudo-terminal: it decodes what the
// controller sends (protocol 0 frames or protocol 1 JSON) and logs it, acknowledges commands as a
// real machine does, reports multipliers and round results on command (or by itself after each
// launch), and in protocol 0 sends an unacknowledged result again. main owns one and calls it from
// its single loop: bytes from the port, console or script commands, and timer ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/logic/pinball_protocol.h"

namespace pinball_machine {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class AutoResult { kOff, kWin, kLoss, kAlternate };

struct Options {
  int protocol = 0;                                        // 0 binary frames, 1 JSON
  AutoResult auto_result = AutoResult::kOff;               // report by itself after each launch
  std::chrono::milliseconds result_delay{3000};            // launch to automatic result
  std::chrono::milliseconds resend_after{1000};            // protocol 0: unacknowledged result sent again
  int resends = 3;                                         // ... this many times at most
  bool acks = true;                                        // protocol 0: acknowledge commands
};

class Machine {
 public:
  using Write = std::function<void(const pinball::Bytes&)>;
  using Log = std::function<void(const std::string&)>;

  Machine(Options options, Write write, Log log);

  // Bytes the controller wrote.
  void Receive(const std::vector<std::uint8_t>& bytes, SteadyTime now);
  // The port stayed quiet: an unfinished message is dropped.
  void Quiet();
  // One console or script command; false for "quit". Unknown commands log the help.
  bool Command(const std::string& line, SteadyTime now);
  // Runs what is due (automatic results, resends).
  void Tick(SteadyTime now);
  // When Tick has something to do next.
  std::optional<SteadyTime> NextDue() const;

  static const char* Help();

  // What the machine has counted so far, for a view of it (the virtual rig).
  std::uint8_t round() const { return round_; }
  std::int64_t multiplier() const { return multiplier_; }
  std::int64_t balls_fed() const { return balls_fed_; }
  std::int64_t launches() const { return launches_; }
  std::int64_t results() const { return results_; }

 private:
  void OnFrame(const pinball::Bytes& frame, SteadyTime now);
  void OnJson(const std::string& text, SteadyTime now);
  void OnLaunch(SteadyTime now);
  void ReportMultiplier(std::int64_t value);
  void ReportResult(bool won, SteadyTime now);
  void Send(const pinball::Bytes& bytes);
  void SendText(const std::string& text);
  void Status();

  const Options options_;
  const Write write_;
  const Log log_;
  pinball::FrameSplitter frames_;
  pinball::JsonSplitter texts_;

  std::uint8_t round_ = 1;          // goes into every report, so each round's result differs
  std::int64_t multiplier_ = 2;
  std::int64_t balls_fed_ = 0;
  std::int64_t launches_ = 0;
  std::int64_t results_ = 0;
  std::optional<std::uint8_t> last_feed_tag_;
  bool next_auto_win_ = true;       // alternate mode
  std::optional<SteadyTime> auto_result_at_;
  // Protocol 0: the last result report while it waits for its acknowledgement.
  pinball::Bytes unacked_result_;
  int resends_left_ = 0;
  SteadyTime resend_at_{};
};

}  // namespace pinball_machine
