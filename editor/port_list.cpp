#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include <boost/describe.hpp>

#include "common/json_codec.h"
#include "editor/serial_ports.h"
#include "editor/text_util.h"

namespace editor {
namespace {

// Only the port names of the configuration are read here.
struct PortEntry {
  std::string SerialPortNumber;
};
BOOST_DESCRIBE_STRUCT(PortEntry, (), (SerialPortNumber))

struct PortsOnly {
  std::vector<PortEntry> SerialSettings;
};
BOOST_DESCRIBE_STRUCT(PortsOnly, (), (SerialSettings))

// "COM10" -> ("COM", 10, "COM10"): names with the same stem sort by their number.
std::tuple<std::string, unsigned long long, std::string> SortKey(const std::string& name) {
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  std::string number = name.substr(digits).substr(0, 18);
  return {name.substr(0, digits), number.empty() ? 0 : std::stoull(number), name};
}

}  // namespace

void SortPortNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return SortKey(a) < SortKey(b); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::vector<std::string> ListComPorts() {
  std::vector<std::string> names;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return names;
  for (sp_port** port = ports; *port; ++port) names.emplace_back(sp_get_port_name(*port));
  sp_free_port_list(ports);
  SortPortNames(names);
  return names;
}

std::vector<std::string> ConfiguredPortNames(std::string_view config_text) {
  PortsOnly config;
  if (!common::DecodeJson(config_text, config).ok()) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& entry : config.SerialSettings) {
    std::string name(TrimSpace(entry.SerialPortNumber));
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace editor
