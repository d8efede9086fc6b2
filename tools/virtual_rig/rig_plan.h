// What the virtual rig must play, read from a liveData.json: every serial port the file names (the
// SerialSettings entries, the pinball machine's port, the monitor port), in order of first
// appearance, and per port the devices behind its addresses, so a frame is decoded by what the
// configuration puts at its address rather than guessed from its bytes. Also the rewritten copy
// of the file with every port name replaced. Pure functions; main calls them once at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/status.h"

namespace virtual_rig {

// One input of a module that a button can drive, with what the listener does with it.
struct InputButton {
  std::uint8_t address = 0;  // module address
  int input = 0;             // 0..7
  std::int64_t level = 1;    // register value while active (listener 2: the trigger level)
  std::string key;           // the key the controller runs for it, for the label
};

struct PortPlan {
  int n = 0;
  std::string name;                 // as configured (COM3, /dev/ttyUSB0, ...)
  std::vector<int> serial_indexes;  // SerialSettings entries on this port
  std::vector<std::string> descs;   // their SerialDesc
  std::int64_t serial_type = -1;    // of the first entry
  std::int64_t listening_type = 0;  // of the first entry with a listener
  bool pinball = false;
  int pinball_protocol = 0;         // ManufacturerType
  bool monitor = false;

  bool a0_board = false;                                 // RelayType 0 relays (no address)
  std::map<std::uint8_t, std::set<int>> relay_boards;    // address -> configured channels
  std::set<int> a0_channels;                             // RelayNumber of A0 relays
  std::set<std::uint8_t> regulators;                     // voltage regulators (DeviceNo)
  std::set<std::uint8_t> register_devices;               // Modbus register writes (DeviceNo)
  std::set<std::uint8_t> displays;                       // LED displays (ModbusNo, 0 -> 1)
  std::set<std::uint8_t> input_modules;                  // modules the listener reads
  std::vector<InputButton> inputs;                       // buttons for the listener
};

struct MonitorButton {
  std::string code;  // two lowercase hex digits
  std::string key;
};

struct RigPlan {
  std::vector<PortPlan> ports;
  std::vector<MonitorButton> monitor_codes;  // distinct MonitorCode values with their first key
  std::int64_t device_type = 0;              // 1: claw machine
  // The claw machine's (or points game's) prize: a reported input (listener 6) with
  // FeedbackLevelType 1. port < 0 when the file configures none.
  int prize_port = -1;
  std::uint8_t prize_address = 0;
  int prize_input = 0;

  const PortPlan* Port(int n) const { return n >= 0 && n < static_cast<int>(ports.size()) ? &ports[n] : nullptr; }
};

// Reads the file's text. Fails only on text that is not well-formed JSON or not an object.
common::Status LoadPlan(const std::string& text, RigPlan* plan);

// The file with every SerialSettings entry that names no port given a name of its own
// ("unnamed port <index>"), so the rig plays a device for it too; nothing else changed. The
// bundled demo names no ports, so that it runs without hardware.
common::Status NameUnnamedPorts(const std::string& text, std::string* out);

// The file with every port name replaced by paths[n] of its port; nothing else changed.
common::Status RewriteConfig(const std::string& text, const RigPlan& plan, const std::vector<std::string>& paths,
                             std::string* out);

}  // namespace virtual_rig
