// The virtual rig's devices and their state, without pseudo-terminals or sockets: relay boards
// (lamps with their on and off times), LED displays, voltage regulators, input modules (the
// virtual input module answers polls and sends reports), the pinball machine (the virtual pinball
// machine, acknowledging and reporting) and the monitor port. It decodes what the controller
// writes, runs the buttons' commands, and says what follows as Effects (bytes to write, events for
// the view, console and log lines) that the caller carries out once it has let go of the rig.
// Not thread-safe: its owner (main) calls it under one lock, from the port loop and the view's
// request tasks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "controller/logic/pinball_protocol.h"
#include "tools/input_module/module.h"
#include "tools/pinball_machine/machine.h"
#include "tools/virtual_rig/frames.h"
#include "tools/virtual_rig/rig_plan.h"

namespace virtual_rig {

using SteadyTime = std::chrono::steady_clock::time_point;

// A port that received part of a frame and then nothing for this long: the part is taken as it is.
inline constexpr std::chrono::milliseconds kQuietGap{40};
// A pressed input (a pulse, the prize sensor) stays active this long; the listeners read every
// 100 ms or faster, so each sees it.
inline constexpr std::chrono::milliseconds kPressTime{300};
// Decoded frames and overlay messages the view is given on loading; older ones scroll away.
inline constexpr std::size_t kLogKept = 300;
inline constexpr std::size_t kOverlayKept = 100;
// Longest overlay message the view shows; the rest is cut (a top-100 list is many kilobytes).
inline constexpr std::size_t kOverlayShown = 2048;
// Longest meaning of a frame the view shows (a pinball JSON message may be 4 KiB of anything).
inline constexpr std::size_t kMeaningShown = 512;

struct RigOptions {
  pinball_machine::AutoResult pinball_auto = pinball_machine::AutoResult::kOff;
  std::chrono::milliseconds pinball_result_delay{3000};
};

// What the caller does after a call, in order, without holding the rig's lock.
struct Effects {
  struct Write {
    int port = 0;
    Bytes bytes;
  };
  std::vector<Write> writes;            // to the ports' devices
  std::vector<std::string> events;      // JSON, one per change, for the view
  std::vector<std::string> console;     // lines for standard output
  std::vector<std::string> frame_log;   // "<port>\t<ms>\t<hex>" lines for --log
};

class Rig {
 public:
  Rig(RigPlan plan, RigOptions options, SteadyTime start);
  ~Rig();

  // Where port n's device is: the link the configuration names now and the pty behind it.
  void SetPaths(int n, const std::string& link, const std::string& device);

  // Bytes the controller wrote to port n.
  void Receive(int n, const Bytes& bytes, SteadyTime now, Effects* fx);
  // One command line (a button, the console): see Help. Returns what it did or why not.
  std::string Command(const std::string& line, SteadyTime now, Effects* fx);
  // A message the controller sent its overlays; whether the overlay link is up.
  void Overlay(const std::string& text, SteadyTime now, Effects* fx);
  void OverlayLink(bool up, const std::string& url, SteadyTime now, Effects* fx);
  // Runs what is due: released inputs, cut-off frames, the machines' timers.
  void Tick(SteadyTime now, Effects* fx);
  std::optional<SteadyTime> NextDue() const;

  // Everything the view shows.
  boost::json::object State(SteadyTime now) const;
  const RigPlan& plan() const { return plan_; }

  static const char* Help();

 private:
  struct Port;

  std::int64_t Ms(SteadyTime t) const;
  void Event(boost::json::object event, Effects* fx);
  void LogFrame(Port& port, const Bytes& bytes, const std::string& meaning, bool received, SteadyTime now, Effects* fx);
  void OnFrame(Port& port, const Bytes& frame, SteadyTime now, Effects* fx);
  void OnPinballBytes(Port& port, const Bytes& bytes, SteadyTime now, Effects* fx);
  void Apply(Port& port, const Decoded& d, SteadyTime now, Effects* fx);
  void SwitchLamp(Port& port, int board, int channel, bool on, SteadyTime now);
  void DeviceChanged(Port& port, const std::string& id, Effects* fx);
  std::string SetInput(int n, std::uint8_t address, int input, bool on, SteadyTime now, Effects* fx);
  std::string Press(int n, std::uint8_t address, int input, SteadyTime now, Effects* fx);
  std::string ToMachine(const std::string& line, SteadyTime now, Effects* fx);
  std::string ToModule(Port& port, const std::string& line, SteadyTime now, Effects* fx);
  std::string CarryOut(Port& port, const std::string& prefix, SteadyTime now, Effects* fx, std::string* last = nullptr);
  boost::json::object DeviceJson(const Port& port, const std::string& id) const;
  std::vector<std::string> DeviceIds(const Port& port) const;

  const RigPlan plan_;
  const RigOptions options_;
  const SteadyTime start_;
  std::vector<std::unique_ptr<Port>> ports_;
  Effects* fx_ = nullptr;  // the call in progress, for the machines' write and log callbacks
  Port* current_ = nullptr;
  std::uint64_t seq_ = 0;
  std::deque<boost::json::object> log_;
  std::deque<boost::json::object> overlay_;
  bool overlay_up_ = false;
  std::string overlay_url_;
  std::int64_t overlay_count_ = 0;
  // Inputs to let go of: (when, port, address, input).
  struct Release {
    SteadyTime at;
    int port;
    std::uint8_t address;
    int input;
  };
  std::vector<Release> releases_;
};

}  // namespace virtual_rig
