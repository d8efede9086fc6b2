#include "tools/virtual_rig/rig.h"

#include <boost/json.hpp>
#include <cstdio>
#include <sstream>

#include "common/json_codec.h"
#include "controller/PubCode/ModbusCRC.h"

namespace virtual_rig {

namespace json = boost::json;

namespace {

constexpr int kA0Board = -1;  // the A0 board has no address

struct Lamp {
  bool on = false;
  std::int64_t since_ms = -1;    // last switch; -1 never switched
  std::int64_t last_on_ms = -1;  // how long it was on the last time
  std::int64_t switches = 0;
};

struct Reading {
  std::optional<std::int64_t> value;
  std::int64_t since_ms = -1;
  std::int64_t frames = 0;
};

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return text;
}

// "→ registers of module 1 [01 04 ...]" -> "registers of module 1".
std::string Plain(std::string line) {
  for (const char* arrow : {"← ", "→ "}) {
    if (line.rfind(arrow, 0) == 0) line.erase(0, std::string(arrow).size());
  }
  if (auto at = line.rfind(" ["); at != std::string::npos && !line.empty() && line.back() == ']') line.erase(at);
  return line;
}

// Text for the view: what the controller or the overlays sent may hold any bytes, and a browser
// drops a WebSocket whose text is not UTF-8. At most `limit` bytes, cut between characters.
std::string Shown(std::string_view text, std::size_t limit = std::string::npos) {
  std::string out;
  common::json_detail::AssignRepairedUtf8(out, text.substr(0, limit == std::string::npos ? text.size() : limit + 4));
  if (out.size() <= limit) return out;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "…";
}

std::optional<long> Number(const std::string& text, long low, long high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || v < low || v > high) return std::nullopt;
  return v;
}

json::object RelaysJson(json::value address, const std::map<int, Lamp>* lamps) {
  json::array channels;
  for (const auto& [ch, lamp] : lamps ? *lamps : std::map<int, Lamp>{}) {
    channels.push_back(json::object{{"ch", ch}, {"on", lamp.on}, {"since_ms", lamp.since_ms},
                                    {"last_on_ms", lamp.last_on_ms}, {"switches", lamp.switches}});
  }
  return json::object{{"kind", "relays"}, {"address", std::move(address)}, {"channels", std::move(channels)}};
}

json::object ReadingJson(const std::string& kind, int address, const Reading& r) {
  return json::object{{"kind", kind}, {"address", address}, {"value", r.value ? json::value(*r.value) : json::value(nullptr)},
                      {"since_ms", r.since_ms}, {"frames", r.frames}};
}

json::object InputsJson(const PortPlan& plan, int address, const std::array<std::int64_t, 8>& states) {
  json::array values, buttons;
  for (std::int64_t s : states) values.push_back(s);
  for (const InputButton& b : plan.inputs) {
    if (b.address == address) buttons.push_back(json::object{{"input", b.input}, {"level", b.level}, {"key", b.key}});
  }
  return json::object{{"kind", "inputs"}, {"address", address}, {"listener", plan.listening_type},
                      {"states", std::move(values)}, {"buttons", std::move(buttons)}};
}

json::object PinballJson(const pinball_machine::Machine& m, int protocol, const std::string& last) {
  return json::object{{"kind", "pinball"}, {"protocol", protocol}, {"round", m.round()}, {"multiplier", m.multiplier()},
                      {"balls", m.balls_fed()}, {"launches", m.launches()}, {"results", m.results()}, {"last", last}};
}

}  // namespace

struct Rig::Port {
  const PortPlan* plan = nullptr;
  std::string link, device;
  std::int64_t frames = 0;
  ModbusSplitter splitter;
  pinball::FrameSplitter pinball_frames;
  pinball::JsonSplitter pinball_texts;
  std::optional<SteadyTime> quiet_at;  // held bytes are taken as they are then
  std::map<int, std::map<int, Lamp>> boards;  // address (kA0Board) -> channel -> lamp
  std::map<std::uint8_t, Reading> displays, regulators;
  std::map<std::uint8_t, std::array<std::int64_t, 8>> inputs;  // as the buttons set them
  std::unique_ptr<pinball_machine::Machine> machine;
  std::unique_ptr<input_module::Module> module;
  std::string pinball_last;
  // What the machine or module said and sent during the call in progress.
  std::vector<std::string> said;
  std::vector<Bytes> sent;
};

Rig::Rig(RigPlan plan, RigOptions options, SteadyTime start)
    : plan_(std::move(plan)), options_(options), start_(start) {
  for (const PortPlan& p : plan_.ports) {
    auto port = std::make_unique<Port>();
    Port* self = port.get();
    port->plan = &p;
    auto write = [self](const Bytes& b) { self->sent.push_back(b); };
    auto log = [self](const std::string& line) { self->said.push_back(line); };
    for (const auto& [address, channels] : p.relay_boards) {
      for (int ch : channels) port->boards[address][ch];
    }
    if (p.a0_board) {
      auto& board = port->boards[kA0Board];
      for (int ch : p.a0_channels) board[ch];
    }
    for (std::uint8_t a : p.displays) port->displays[a];
    for (std::uint8_t a : p.regulators) port->regulators[a];
    if (p.listening_type != 0) {
      std::vector<std::uint8_t> addresses(p.input_modules.begin(), p.input_modules.end());
      if (addresses.empty()) addresses.push_back(1);
      for (std::uint8_t a : addresses) port->inputs[a] = {};
      port->module = std::make_unique<input_module::Module>(addresses, write, nullptr, log);
    }
    if (p.pinball && (p.pinball_protocol == 0 || p.pinball_protocol == 1)) {
      pinball_machine::Options o;
      o.protocol = p.pinball_protocol;
      o.auto_result = options_.pinball_auto;
      o.result_delay = options_.pinball_result_delay;
      port->machine = std::make_unique<pinball_machine::Machine>(o, write, log);
    }
    ports_.push_back(std::move(port));
  }
}

Rig::~Rig() = default;

const char* Rig::Help() {
  return "commands: monitor HEX | input PORT ADDR INPUT on|off | press PORT ADDR INPUT | prize |\n"
         "          pinball win|loss|multiplier N|... | module PORT COMMAND | raw PORT HEX | help";
}

void Rig::SetPaths(int n, const std::string& link, const std::string& device) {
  if (n < 0 || n >= static_cast<int>(ports_.size())) return;
  ports_[n]->link = link;
  ports_[n]->device = device;
}

std::int64_t Rig::Ms(SteadyTime t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
}

void Rig::Event(json::object event, Effects* fx) {
  event["seq"] = ++seq_;
  fx->events.push_back(json::serialize(event));
}

void Rig::LogFrame(Port& port, const Bytes& bytes, const std::string& meaning, bool received, SteadyTime now,
                   Effects* fx) {
  const std::int64_t ms = Ms(now);
  const std::string hex = pubcode::BytesToHex(bytes), shown = Shown(meaning, kMeaningShown);
  json::object entry{{"port", port.plan->n}, {"ms", ms}, {"dir", received ? "in" : "out"}, {"hex", hex},
                     {"meaning", shown}};
  log_.push_back(entry);
  if (log_.size() > kLogKept) log_.pop_front();
  entry["kind"] = "frame";
  Event(std::move(entry), fx);
  const std::string where = "port " + std::to_string(port.plan->n) + " " + Seconds(ms) + " ";
  fx->console.push_back(where + (received ? "" : "→ ") + hex + " " + shown);
  if (received) {
    ++port.frames;
    fx->frame_log.push_back(std::to_string(port.plan->n) + "\t" + std::to_string(ms) + "\t" + hex);
  }
}

// ---- what the controller writes ----

void Rig::Receive(int n, const Bytes& bytes, SteadyTime now, Effects* fx) {
  if (n < 0 || n >= static_cast<int>(ports_.size()) || bytes.empty()) return;
  Port& port = *ports_[n];
  if (port.machine) {
    OnPinballBytes(port, bytes, now, fx);
    return;
  }
  std::vector<Bytes> frames;
  port.splitter.Push(bytes, frames);
  for (const Bytes& frame : frames) OnFrame(port, frame, now, fx);
  port.quiet_at.reset();
  if (port.splitter.unfinished()) port.quiet_at = now + kQuietGap;
}

void Rig::OnFrame(Port& port, const Bytes& frame, SteadyTime now, Effects* fx) {
  if (port.plan->monitor && !port.module && port.boards.empty()) {
    LogFrame(port, frame, "on the monitor port (ignored)", true, now, fx);
    return;
  }
  const Decoded d = DecodeFrame(frame, *port.plan);
  if (d.kind == Decoded::kPoll && port.module) {
    port.module->Receive(frame, now);
    LogFrame(port, frame, d.meaning, true, now, fx);
    CarryOut(port, "", now, fx);
    return;
  }
  LogFrame(port, frame, d.meaning, true, now, fx);
  Apply(port, d, now, fx);
}

void Rig::Apply(Port& port, const Decoded& d, SteadyTime now, Effects* fx) {
  const std::string board_id = "relay:" + std::to_string(d.address);
  switch (d.kind) {
    case Decoded::kRelay:
      SwitchLamp(port, d.address, d.channel, d.on, now);
      return DeviceChanged(port, board_id, fx);
    case Decoded::kA0Relay:
      SwitchLamp(port, kA0Board, d.channel, d.on, now);
      return DeviceChanged(port, "a0", fx);
    case Decoded::kAllChannels:
      for (std::size_t k = 0; k < d.channels.size(); ++k) SwitchLamp(port, d.address, static_cast<int>(k), d.channels[k], now);
      return DeviceChanged(port, board_id, fx);
    case Decoded::kAllOff:
      for (auto& [ch, lamp] : port.boards[d.address]) SwitchLamp(port, d.address, ch, false, now);
      return DeviceChanged(port, board_id, fx);
    case Decoded::kRegulator:
    case Decoded::kDisplay: {
      Reading& r = (d.kind == Decoded::kDisplay ? port.displays : port.regulators)[d.address];
      if (r.value != d.value) r.since_ms = Ms(now);
      r.value = d.value;
      ++r.frames;
      return DeviceChanged(port, (d.kind == Decoded::kDisplay ? "display:" : "regulator:") + std::to_string(d.address), fx);
    }
    default:
      return;
  }
}

void Rig::SwitchLamp(Port& port, int board, int channel, bool on, SteadyTime now) {
  Lamp& lamp = port.boards[board][channel];
  const std::int64_t ms = Ms(now);
  if (lamp.on == on) {
    if (lamp.since_ms < 0) lamp.since_ms = ms;
    return;
  }
  if (lamp.on) lamp.last_on_ms = ms - lamp.since_ms;
  lamp.on = on;
  lamp.since_ms = ms;
  ++lamp.switches;
}

void Rig::OnPinballBytes(Port& port, const Bytes& bytes, SteadyTime now, Effects* fx) {
  std::vector<Bytes> messages;
  std::vector<Bytes> noise;
  if (port.plan->pinball_protocol == 0) {
    std::vector<pinball::FramePiece> pieces;
    port.pinball_frames.Push(bytes, pieces);
    for (auto& p : pieces) (p.frame ? messages : noise).push_back(std::move(p.bytes));
    port.quiet_at.reset();
    if (port.pinball_frames.unfinished()) port.quiet_at = now + kQuietGap;
  } else {
    std::vector<pinball::JsonPiece> pieces;
    port.pinball_texts.Push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), pieces);
    for (auto& p : pieces) (p.kind == pinball::JsonPiece::kMessage ? messages : noise).emplace_back(p.text.begin(), p.text.end());
    port.quiet_at.reset();
    if (port.pinball_texts.unfinished()) port.quiet_at = now + kQuietGap;
  }
  for (const Bytes& b : noise) LogFrame(port, b, "pinball: noise", true, now, fx);
  for (const Bytes& message : messages) {
    port.machine->Receive(message, now);
    std::string meaning;
    for (const std::string& line : port.said) {
      if (line.rfind("←", 0) == 0 && meaning.empty()) meaning = Plain(line);
    }
    port.pinball_last = meaning;
    LogFrame(port, message, "pinball: " + (meaning.empty() ? "?" : meaning), true, now, fx);
    CarryOut(port, "pinball: ", now, fx);
    DeviceChanged(port, "pinball", fx);
  }
}

// ---- the view's state ----

void Rig::DeviceChanged(Port& port, const std::string& id, Effects* fx) {
  Event(json::object{{"kind", "device"}, {"port", port.plan->n}, {"device", DeviceJson(port, id)}}, fx);
}

std::vector<std::string> Rig::DeviceIds(const Port& port) const {
  std::vector<std::string> ids;
  if (port.machine) ids.push_back("pinball");
  for (const auto& [address, board] : port.boards) ids.push_back(address == kA0Board ? "a0" : "relay:" + std::to_string(address));
  for (const auto& [address, r] : port.displays) ids.push_back("display:" + std::to_string(address));
  for (const auto& [address, r] : port.regulators) ids.push_back("regulator:" + std::to_string(address));
  for (const auto& [address, s] : port.inputs) ids.push_back("inputs:" + std::to_string(address));
  if (port.plan->monitor) ids.push_back("monitor");
  return ids;
}

json::object Rig::DeviceJson(const Port& port, const std::string& id) const {
  const auto colon = id.find(':');
  const std::string kind = id.substr(0, colon);
  const int address = colon == std::string::npos ? -1 : std::stoi(id.substr(colon + 1));
  json::object d;
  if (kind == "relay" || kind == "a0") {
    auto it = port.boards.find(kind == "a0" ? kA0Board : address);
    d = RelaysJson(kind == "a0" ? json::value(nullptr) : json::value(address), it == port.boards.end() ? nullptr : &it->second);
  } else if (kind == "display" || kind == "regulator") {
    const auto& table = kind == "display" ? port.displays : port.regulators;
    auto it = table.find(static_cast<std::uint8_t>(address));
    d = ReadingJson(kind, address, it == table.end() ? Reading{} : it->second);
  } else if (kind == "inputs") {
    d = InputsJson(*port.plan, address, port.inputs.at(static_cast<std::uint8_t>(address)));
  } else if (kind == "pinball" && port.machine) {
    d = PinballJson(*port.machine, port.plan->pinball_protocol, port.pinball_last);
  } else {
    d["kind"] = "monitor";
  }
  d["id"] = id;
  return d;
}

json::object Rig::State(SteadyTime now) const {
  json::array ports;
  for (const auto& p : ports_) {
    json::array devices, descs;
    for (const std::string& id : DeviceIds(*p)) devices.push_back(DeviceJson(*p, id));
    for (const std::string& desc : p->plan->descs) descs.push_back(json::string(desc));
    ports.push_back(json::object{{"n", p->plan->n}, {"name", p->plan->name}, {"link", p->link}, {"device", p->device},
                                 {"descs", std::move(descs)}, {"serial_type", p->plan->serial_type},
                                 {"listening_type", p->plan->listening_type}, {"frames", p->frames},
                                 {"devices", std::move(devices)}});
  }
  json::array monitor, log, overlay;
  for (const auto& b : plan_.monitor_codes) monitor.push_back(json::object{{"code", b.code}, {"key", b.key}});
  for (const auto& e : log_) log.push_back(e);
  for (const auto& e : overlay_) overlay.push_back(e);
  json::value prize = nullptr;
  if (plan_.prize_port >= 0) {
    prize = json::object{{"port", plan_.prize_port}, {"address", plan_.prize_address}, {"input", plan_.prize_input},
                         {"claw", plan_.device_type == 1}};
  }
  return json::object{{"seq", seq_}, {"now_ms", Ms(now)}, {"ports", std::move(ports)}, {"monitor_codes", std::move(monitor)},
                      {"prize", std::move(prize)}, {"log", std::move(log)},
                      {"overlay", json::object{{"url", overlay_url_}, {"up", overlay_up_}, {"count", overlay_count_},
                                               {"messages", std::move(overlay)}}}};
}

// ---- the overlays ----

void Rig::Overlay(const std::string& text, SteadyTime now, Effects* fx) {
  ++overlay_count_;
  json::object entry{{"ms", Ms(now)}, {"text", Shown(text, kOverlayShown)}};
  overlay_.push_back(entry);
  if (overlay_.size() > kOverlayKept) overlay_.pop_front();
  entry["kind"] = "overlay";
  Event(std::move(entry), fx);
}

void Rig::OverlayLink(bool up, const std::string& url, SteadyTime now, Effects* fx) {
  overlay_url_ = url;
  if (up == overlay_up_) return;
  overlay_up_ = up;
  fx->console.push_back(std::string("overlay ") + (up ? "connected: " : "lost: ") + url);
  Event(json::object{{"kind", "link"}, {"up", up}, {"url", url}, {"ms", Ms(now)}}, fx);
}

// ---- buttons and the console ----

std::string Rig::Command(const std::string& line, SteadyTime now, Effects* fx) {
  std::istringstream in(line);
  std::string verb, a, b, c, d;
  in >> verb >> a >> b >> c >> d;
  std::string rest;
  if (auto at = line.find(verb); !verb.empty() && at != std::string::npos) {
    rest = line.substr(at + verb.size());
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
  }
  auto port = Number(a, 0, static_cast<long>(ports_.size()) - 1);
  if (verb.empty() || verb == "help") return Help();
  if (verb == "monitor") {
    const Bytes code = pubcode::HexToBytes(a);
    if (code.size() != 1 || a.size() != 2) return "monitor: one byte in two hex digits, e.g. monitor 1a";
    for (auto& p : ports_) {
      if (!p->plan->monitor) continue;
      fx->writes.push_back({p->plan->n, code});
      LogFrame(*p, code, "monitor code " + a, false, now, fx);
      return "sent monitor code " + a;
    }
    return "no monitor port in the configuration";
  }
  if (verb == "input" || verb == "press") {
    auto address = Number(b, 0, 255), input = Number(c, 0, 7);
    if (!port || !address || !input) return verb + ": PORT ADDR INPUT" + (verb == "input" ? " on|off" : "");
    if (verb == "press") return Press(static_cast<int>(*port), static_cast<std::uint8_t>(*address), static_cast<int>(*input), now, fx);
    const bool on = d == "on" || d == "1";
    if (!on && d != "off" && d != "0") return "input: on or off";
    return SetInput(static_cast<int>(*port), static_cast<std::uint8_t>(*address), static_cast<int>(*input), on, now, fx);
  }
  if (verb == "prize") {
    if (plan_.prize_port < 0) return "no prize input in the configuration (a FeedbackSignalCounts record with FeedbackLevelType 1 on a listener-6 module)";
    return Press(plan_.prize_port, plan_.prize_address, plan_.prize_input, now, fx);
  }
  if (verb == "pinball") return ToMachine(rest, now, fx);
  if (verb == "win" || verb == "loss") return ToMachine(verb, now, fx);
  if (verb == "module" && port && ports_[*port]->module) {
    return ToModule(*ports_[*port], rest.substr(std::min(rest.size(), a.size() + 1)), now, fx);
  }
  if (verb == "raw" && port) {
    std::string digits;
    for (char ch : rest.substr(a.size())) {
      if (ch != ' ') digits.push_back(ch);
    }
    const Bytes bytes = pubcode::HexToBytes(digits);
    if (bytes.empty()) return "raw: PORT HEX";
    fx->writes.push_back({static_cast<int>(*port), bytes});
    LogFrame(*ports_[*port], bytes, "raw", false, now, fx);
    return "sent " + std::to_string(bytes.size()) + " byte(s)";
  }
  return "? " + line + "\n" + Help();
}

std::string Rig::SetInput(int n, std::uint8_t address, int input, bool on, SteadyTime now, Effects* fx) {
  Port& port = *ports_[n];
  auto states = port.inputs.find(address);
  if (!port.module || states == port.inputs.end()) return "port " + std::to_string(n) + " has no input module " + std::to_string(address);
  std::int64_t level = 1;
  for (const InputButton& b : port.plan->inputs) {
    if (b.address == address && b.input == input) level = b.level;
  }
  states->second[static_cast<std::size_t>(input)] = on ? level : 0;
  int mask = 0;
  for (int k = 0; k < 8; ++k) mask |= states->second[static_cast<std::size_t>(k)] != 0 ? 1 << k : 0;
  const std::string addr = std::to_string(address);
  std::string command;
  switch (port.plan->listening_type) {
    case 1: command = std::string("feedback ") + (on ? "1" : "0"); break;
    case 2: command = "set " + std::to_string(input) + " " + std::to_string(on ? level : 0) + " " + addr; break;
    case 3: command = "bits " + std::to_string(on ? 1 << input : 0) + " " + addr; break;
    case 4: command = "set " + std::to_string(input) + (on ? " 1 " : " 0 ") + addr; break;
    case 6: command = "report " + std::to_string(mask) + " " + addr; break;
    default: return "port " + std::to_string(n) + " has no listener";
  }
  std::string said = ToModule(port, command, now, fx);
  DeviceChanged(port, "inputs:" + addr, fx);
  return said.empty() ? command : said;
}

std::string Rig::Press(int n, std::uint8_t address, int input, SteadyTime now, Effects* fx) {
  std::string said = SetInput(n, address, input, true, now, fx);
  releases_.push_back({now + kPressTime, n, address, input});
  return said;
}

std::string Rig::ToModule(Port& port, const std::string& line, SteadyTime now, Effects* fx) {
  port.module->Command(line, now);
  return CarryOut(port, "", now, fx);
}

std::string Rig::ToMachine(const std::string& line, SteadyTime now, Effects* fx) {
  for (auto& p : ports_) {
    if (!p->machine) continue;
    p->machine->Command(line, now);
    std::string last;
    const std::string notes = CarryOut(*p, "pinball: ", now, fx, &last);
    if (!last.empty()) p->pinball_last = last;
    DeviceChanged(*p, "pinball", fx);
    return notes.empty() ? "pinball: " + last : notes;
  }
  return "no pinball machine in the configuration";
}

// What the port's machine or module said and sent during the call just made: each message sent
// is written and logged under the "→" line that announced it; lines without an arrow come back
// as notes; "←" lines (the frame received) are the caller's.
std::string Rig::CarryOut(Port& port, const std::string& prefix, SteadyTime now, Effects* fx, std::string* last) {
  std::vector<std::string> replies;
  std::string notes;
  for (const std::string& line : port.said) {
    if (line.rfind("→", 0) == 0) replies.push_back(Plain(line));
    else if (line.rfind("←", 0) != 0) notes += (notes.empty() ? "" : "\n") + line;
  }
  for (std::size_t k = 0; k < port.sent.size(); ++k) {
    fx->writes.push_back({port.plan->n, port.sent[k]});
    LogFrame(port, port.sent[k], prefix + (k < replies.size() ? replies[k] : "reply"), false, now, fx);
  }
  if (last && !replies.empty()) *last = replies.back();
  port.sent.clear();
  port.said.clear();
  return notes;
}

// ---- timers ----

void Rig::Tick(SteadyTime now, Effects* fx) {
  std::vector<Release> due;
  for (auto it = releases_.begin(); it != releases_.end();) {
    if (it->at <= now) {
      due.push_back(*it);
      it = releases_.erase(it);
    } else {
      ++it;
    }
  }
  for (const Release& r : due) SetInput(r.port, r.address, r.input, false, now, fx);
  for (auto& p : ports_) {
    Port& port = *p;
    if (port.quiet_at && *port.quiet_at <= now) {
      port.quiet_at.reset();
      std::vector<Bytes> pieces;
      port.splitter.Flush(pieces);
      std::vector<pinball::FramePiece> frames;
      port.pinball_frames.Flush(frames);
      for (auto& f : frames) pieces.push_back(std::move(f.bytes));
      std::vector<pinball::JsonPiece> texts;
      port.pinball_texts.Flush(texts);
      for (auto& t : texts) pieces.emplace_back(t.text.begin(), t.text.end());
      for (const Bytes& piece : pieces) LogFrame(port, piece, "cut off: " + DecodeFrame(piece, *port.plan).meaning, true, now, fx);
    }
    if (port.machine) {
      port.machine->Tick(now);
      if (port.sent.empty() && port.said.empty()) continue;
      std::string last;
      const std::string notes = CarryOut(port, "pinball: ", now, fx, &last);
      port.pinball_last = last.empty() ? notes.substr(std::min(notes.size(), notes.find_first_not_of(' '))) : last;
      if (!notes.empty()) fx->console.push_back("pinball: " + notes);
      DeviceChanged(port, "pinball", fx);
    }
  }
}

std::optional<SteadyTime> Rig::NextDue() const {
  std::optional<SteadyTime> due;
  auto consider = [&](std::optional<SteadyTime> t) {
    if (t && (!due || *t < *due)) due = t;
  };
  for (const Release& r : releases_) consider(r.at);
  for (const auto& p : ports_) {
    consider(p->quiet_at);
    if (p->machine) consider(p->machine->NextDue());
  }
  return due;
}

}  // namespace virtual_rig
