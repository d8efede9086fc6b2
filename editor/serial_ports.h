// Serial ports for the page: the ports this machine has, and whether each port the configuration
// names is free for the controller to open. Connection tasks call these; they keep no state.
// On Linux a port is named by its device path (/dev/ttyUSB0, or a link to one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace editor {

inline constexpr std::string_view kPortFree = "free";
inline constexpr std::string_view kPortBusy = "busy";        // another process holds it, or it will not open
inline constexpr std::string_view kPortMissing = "missing";  // no such device (adapter unplugged)
inline constexpr std::string_view kPortUnknown = "unknown";  // not a device name at all

struct PortStatusItem {
  std::string name;
  std::string status;
};

// The machine's serial ports, without duplicates, ordered by name and then by the number at its
// end (so ttyUSB2 comes before ttyUSB10).
std::vector<std::string> ListComPorts();

// Orders port names as ListComPorts does and removes duplicates.
void SortPortNames(std::vector<std::string>& names);

// The distinct trimmed, non-empty port names of the configuration's SerialSettings, in order of
// first appearance. Text that does not decode gives an empty list.
std::vector<std::string> ConfiguredPortNames(std::string_view config_text);

// The status of each name, in the given order.
std::vector<PortStatusItem> PortStatuses(const std::vector<std::string>& names);

}  // namespace editor
