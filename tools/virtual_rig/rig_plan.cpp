#include "tools/virtual_rig/rig_plan.h"

#include <boost/json.hpp>
#include <cctype>
#include <functional>

namespace virtual_rig {

namespace json = boost::json;

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// The value under `key` (letter case ignored; the last match wins, as the controller reads it).
const json::value* Field(const json::value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const json::value* found = nullptr;
  for (const auto& item : record.as_object()) {
    if (SameKey(item.key(), key)) found = &item.value();
  }
  return found;
}
json::value* Field(json::value& record, std::string_view key) {
  return const_cast<json::value*>(Field(static_cast<const json::value&>(record), key));
}

// An integer field; 0 when missing or of another type, as the controller decodes it.
std::int64_t Int(const json::value& record, std::string_view key) {
  const json::value* v = Field(record, key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= INT64_MAX) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::string Text(const json::value& record, std::string_view key) {
  const json::value* v = Field(record, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

const json::array* List(const json::value& record, std::string_view key) {
  const json::value* v = Field(record, key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

std::uint8_t Address(std::int64_t configured) { return static_cast<std::uint8_t>(configured == 0 ? 1 : configured); }

// Calls `visit` on every object inside `value` (itself included), depth first.
void EachObject(const json::value& value, const std::function<void(const json::value&)>& visit) {
  if (value.is_object()) {
    visit(value);
    for (const auto& item : value.as_object()) EachObject(item.value(), visit);
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) EachObject(item, visit);
  }
}

json::value Parse(const std::string& text, common::Status* status) {
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  if (ec) *status = common::Status::Error("liveData.json is not well-formed JSON: " + ec.message());
  else if (!root.is_object()) *status = common::Status::Error("liveData.json does not hold a JSON object");
  return root;
}

// The port of `name`, added at the end when it is new.
PortPlan* PortNamed(RigPlan* plan, const std::string& name) {
  if (name.empty()) return nullptr;
  for (auto& port : plan->ports) {
    if (port.name == name) return &port;
  }
  PortPlan port;
  port.n = static_cast<int>(plan->ports.size());
  port.name = name;
  plan->ports.push_back(port);
  return &plan->ports.back();
}

// Relays, regulators and register devices inside one SerialSettings entry (or the global list).
void CollectOutputs(const json::value& tree, PortPlan* port) {
  EachObject(tree, [&](const json::value& record) {
    if (Field(record, "RelayType")) {
      const std::int64_t type = Int(record, "RelayType"), number = Int(record, "RelayNumber");
      if (type == 0) {
        port->a0_board = true;
        if (number >= 0 && number < 255) port->a0_channels.insert(static_cast<int>(number));
      } else if (type == 1) {
        auto& channels = port->relay_boards[Address(Int(record, "ModbusSubNo"))];
        const json::array* flags = List(record, "RelayNumbers");
        if (flags && !flags->empty()) {
          for (std::size_t k = 0; k < 8; ++k) channels.insert(static_cast<int>(k));
        } else if (number >= 0 && number < 256) {
          channels.insert(static_cast<int>(number));
        }
      }
    }
    if (const json::array* list = List(record, "VoltageRegulations")) {
      for (const auto& v : *list) port->regulators.insert(static_cast<std::uint8_t>(Int(v, "DeviceNo")));
    }
    if (const json::array* list = List(record, "ModbusDataDownControls")) {
      for (const auto& v : *list) port->register_devices.insert(static_cast<std::uint8_t>(Int(v, "DeviceNo")));
    }
  });
}

void CollectInputs(const json::value& entry, const json::value& root, PortPlan* port) {
  const std::int64_t listener = Int(entry, "ListeningType");
  if (listener == 0 || port->listening_type != 0) return;
  port->listening_type = listener;
  const json::array* signals = List(entry, "SlotMachineSignals");
  const json::array* counts = List(root, "FeedbackSignalCounts");
  if (listener == 1) {
    port->input_modules.insert(1);
    const json::value* feedback = Field(entry, "FeedbackSignalCount");
    port->inputs.push_back({1, 0, 1, feedback ? Text(*feedback, "Key") : ""});
  } else if (listener == 2) {
    port->input_modules.insert(1);
    if (const json::array* levels = List(entry, "CumulativeCountFeedbackSignals")) {
      for (const auto& s : *levels) {
        const std::int64_t r = Int(s, "SignalNumber");
        if (r >= 0 && r < 8) port->inputs.push_back({1, static_cast<int>(r), Int(s, "TriggerLevel"), Text(s, "Key")});
      }
    }
  } else if (listener == 3 && counts) {
    for (const auto& c : *counts) {
      const std::int64_t input = Int(c, "InputNumber");  // 1..8 here
      const auto address = static_cast<std::uint8_t>(Int(c, "ModbusSubNo"));
      port->input_modules.insert(address);
      if (input >= 1 && input <= 8) port->inputs.push_back({address, static_cast<int>(input - 1), 1, Text(c, "Key")});
    }
  } else if ((listener == 4 || listener == 6) && signals) {
    for (const auto& s : *signals) {
      const auto address = static_cast<std::uint8_t>(Int(s, "ModbusSubNo"));
      port->input_modules.insert(address);
      for (int input = 0; input < 8; ++input) {
        std::string key;
        for (std::size_t k = 0; listener == 6 && counts && k < counts->size(); ++k) {
          const auto& c = (*counts)[k];
          if (Int(c, "ModbusSubNo") == address && Int(c, "InputNumber") == input && Int(c, "FeedbackLevelType") == 1) key = Text(c, "Key");
        }
        port->inputs.push_back({address, input, 1, key});
      }
    }
  }
}

void CollectDisplays(const json::value& root, const std::vector<PortPlan*>& by_index) {
  EachObject(root, [&](const json::value& record) {
    const json::value* led = Field(record, "LEDDisplay");
    if (!led || !led->is_object() || Int(*led, "LEDDisplayType") == 0) return;
    const std::int64_t index = Int(*led, "SerialIndex");
    if (index < 0 || index >= static_cast<std::int64_t>(by_index.size()) || !by_index[index]) return;
    by_index[index]->displays.insert(Address(Int(*led, "ModbusNo")));
  });
}

void CollectPrize(const json::value& root, RigPlan* plan) {
  const json::array* counts = List(root, "FeedbackSignalCounts");
  for (std::size_t k = 0; counts && k < counts->size() && plan->prize_port < 0; ++k) {
    const auto& c = (*counts)[k];
    if (Int(c, "FeedbackLevelType") != 1) continue;
    for (const auto& port : plan->ports) {
      if (port.listening_type == 6 && port.input_modules.count(static_cast<std::uint8_t>(Int(c, "ModbusSubNo")))) {
        plan->prize_port = port.n;
        plan->prize_address = static_cast<std::uint8_t>(Int(c, "ModbusSubNo"));
        plan->prize_input = static_cast<int>(Int(c, "InputNumber") & 7);
        break;
      }
    }
  }
}

void CollectMonitorCodes(const json::value& root, RigPlan* plan) {
  EachObject(root, [&](const json::value& record) {
    const std::string code = Text(record, "MonitorCode");
    if (code.empty() || !Field(record, "Key")) return;
    for (const auto& known : plan->monitor_codes) {
      if (known.code == code) return;
    }
    plan->monitor_codes.push_back({code, Text(record, "Key")});
  });
}

}  // namespace

common::Status LoadPlan(const std::string& text, RigPlan* plan) {
  common::Status status;
  const json::value root = Parse(text, &status);
  if (!status.ok()) return status;
  *plan = RigPlan{};
  plan->device_type = Int(root, "DeviceType");
  const json::array* entries = List(root, "SerialSettings");
  const std::size_t count = entries ? entries->size() : 0;
  // Ports first, in file order, so a port's n is its entry's index when every entry has a port.
  std::vector<std::string> names(count);
  for (std::size_t i = 0; i < count; ++i) {
    names[i] = Text((*entries)[i], "SerialPortNumber");
    PortNamed(plan, names[i]);
  }
  const json::value* pinball = Field(root, "PinBallSetting");
  const std::string pinball_port = pinball ? Text(*pinball, "PinBallPort") : "";
  PortNamed(plan, pinball_port);
  const std::string monitor_port = Text(root, "MonitorSerialPortNumber");
  PortNamed(plan, monitor_port);
  // Pointers only now that the list no longer grows.
  std::vector<PortPlan*> by_index(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    PortPlan* port = PortNamed(plan, names[i]);
    if (!port) continue;
    by_index[i] = port;
    const json::value& entry = (*entries)[i];
    port->serial_indexes.push_back(static_cast<int>(i));
    port->descs.push_back(Text(entry, "SerialDesc"));
    if (port->serial_type < 0) port->serial_type = Int(entry, "SerialType");
    CollectOutputs(entry, port);
    CollectInputs(entry, root, port);
    if (Int(entry, "SerialType") == 4) {
      for (std::uint8_t a = 1; a <= 7; ++a) port->displays.insert(a);
    }
  }
  // The global relay list and the claw machine's steering relays switch on port 0.
  if (count > 0 && by_index[0]) {
    if (const json::value* relays = Field(root, "RelayModels")) CollectOutputs(*relays, by_index[0]);
    if (plan->device_type == 1) {
      auto& claw = by_index[0]->relay_boards[1];
      for (int ch : {1, 3, 4, 5, 7}) claw.insert(ch);
    }
  }
  CollectDisplays(root, by_index);
  if (PortPlan* port = PortNamed(plan, pinball_port)) {
    port->pinball = true;
    port->pinball_protocol = static_cast<int>(Int(*pinball, "ManufacturerType"));
  }
  if (PortPlan* port = PortNamed(plan, monitor_port)) port->monitor = true;
  CollectPrize(root, plan);
  CollectMonitorCodes(root, plan);
  return common::Status::OK();
}

common::Status NameUnnamedPorts(const std::string& text, std::string* out) {
  common::Status status;
  json::value root = Parse(text, &status);
  if (!status.ok()) return status;
  if (json::value* entries = Field(root, "SerialSettings"); entries && entries->is_array()) {
    std::size_t index = 0;
    for (auto& entry : entries->as_array()) {
      const std::string name = "unnamed port " + std::to_string(index++);
      if (!entry.is_object() || !Text(entry, "SerialPortNumber").empty()) continue;
      bool named = false;
      for (auto& item : entry.as_object()) {
        if (!SameKey(item.key(), "SerialPortNumber")) continue;
        item.value() = json::string(name);
        named = true;
      }
      if (!named) entry.as_object()["SerialPortNumber"] = name;
    }
  }
  *out = json::serialize(root);
  return common::Status::OK();
}

common::Status RewriteConfig(const std::string& text, const RigPlan& plan, const std::vector<std::string>& paths,
                             std::string* out) {
  common::Status status;
  json::value root = Parse(text, &status);
  if (!status.ok()) return status;
  auto replace = [&](json::value* v) {
    if (!v || !v->is_string() || v->as_string().empty()) return;
    for (const auto& port : plan.ports) {
      if (port.name == v->as_string() && port.n < static_cast<int>(paths.size())) {
        *v = json::string(paths[port.n]);
        return;
      }
    }
  };
  // Every key of the same name is replaced, not only the last: the file must not keep a real
  // device under a duplicate key.
  auto replace_all = [&](json::value* record, std::string_view key) {
    if (!record || !record->is_object()) return;
    for (auto& item : record->as_object()) {
      if (SameKey(item.key(), key)) replace(&item.value());
    }
  };
  if (json::value* entries = Field(root, "SerialSettings"); entries && entries->is_array()) {
    for (auto& entry : entries->as_array()) replace_all(&entry, "SerialPortNumber");
  }
  replace_all(Field(root, "PinBallSetting"), "PinBallPort");
  replace_all(&root, "MonitorSerialPortNumber");
  *out = json::serialize(root);
  return common::Status::OK();
}

}  // namespace virtual_rig
