#include "tools/input_module/module.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "controller/PubCode/ModbusCRC.h"

namespace input_module {

namespace {

std::string Spaced(const Bytes& bytes) {
  std::string hex = pubcode::BytesToHex(bytes), out;
  for (std::size_t k = 0; k < hex.size(); k += 2) out += (k ? " " : "") + hex.substr(k, 2);
  return out;
}

// A number in decimal, 0x hexadecimal or 0b binary, within [0, high].
std::optional<long> Number(const std::string& text, long high) {
  if (text.empty()) return std::nullopt;
  const bool binary = text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
  char* end = nullptr;
  long v = std::strtol(text.c_str() + (binary ? 2 : 0), &end, binary ? 2 : 0);
  if (*end != '\0' || v < 0 || v > high) return std::nullopt;
  return v;
}

// Hex digits with or without spaces.
std::optional<Bytes> Hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    else if (c != ' ') return std::nullopt;
  }
  if (digits.empty() || digits.size() % 2) return std::nullopt;
  return pubcode::HexToBytes(digits);
}

}  // namespace

Module::Module(std::vector<std::uint8_t> addresses, Write write, Write monitor, Log log)
    : addresses_(std::move(addresses)), write_(std::move(write)), monitor_(std::move(monitor)), log_(std::move(log)) {
  for (std::uint8_t a : addresses_) registers_[a] = {};
}

const char* Module::Help() {
  return "commands: set R V [ADDR] | feedback LEVEL | bits B [ADDR] | report B [ADDR] | echo V [ADDR] |\n"
         "          monitor HEX | raw HEX | drop N | split | status | help | quit\n"
         "  numbers: decimal, 0x.. or 0b..; ADDR defaults to the first module";
}

bool Module::Known(std::uint8_t address) const {
  for (std::uint8_t a : addresses_) {
    if (a == address) return true;
  }
  return false;
}

void Module::Send(const std::string& what, const Bytes& bytes) {
  log_("→ " + what + " [" + Spaced(bytes) + "]");
  write_(bytes);
}

// ---- what the controller sends ----

void Module::Receive(const Bytes& bytes, SteadyTime now) {
  // The controller writes each frame whole; several may arrive in one read.
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const Bytes head(bytes.begin() + at, bytes.begin() + at + 8);
    if (head == logic::RegisterPollFrame(head[0])) {
      ++polls_;
      if (Known(head[0])) Answer(head[0], now);
      else log_("← poll of module " + std::to_string(head[0]) + ", not here");
      at += 8;
      continue;
    }
    break;
  }
  if (at < bytes.size()) log_("← " + Spaced(Bytes(bytes.begin() + at, bytes.end())));
}

void Module::Answer(std::uint8_t address, SteadyTime now) {
  if (drop_ > 0) {
    --drop_;
    log_("← poll of module " + std::to_string(address) + ", reply dropped");
    return;
  }
  const Bytes reply = logic::RegisterReplyFrame(address, registers_[address]);
  ++replies_;
  if (!split_) {
    Send("registers of module " + std::to_string(address), reply);
    return;
  }
  split_ = false;
  const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
  Send("registers of module " + std::to_string(address) + ", first half", Bytes(reply.begin(), reply.begin() + half));
  later_.emplace_back(now + kSplitGap, Bytes(reply.begin() + half, reply.end()));
}

void Module::Tick(SteadyTime now) {
  while (!later_.empty() && later_.front().first <= now) {
    Send("second half", later_.front().second);
    later_.pop_front();
  }
}

std::optional<SteadyTime> Module::NextDue() const {
  if (later_.empty()) return std::nullopt;
  return later_.front().first;
}

// ---- commands ----

bool Module::Command(const std::string& line, SteadyTime now) {
  std::istringstream in(line);
  std::string verb, a, b, c;
  in >> verb >> a >> b >> c;
  auto address = [&](const std::string& text) -> std::optional<std::uint8_t> {
    if (text.empty()) return addresses_.front();
    auto n = Number(text, 255);
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
  };
  auto rest = [&] { return line.size() > verb.size() ? line.substr(line.find(verb) + verb.size()) : std::string(); };
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "status") return Status(), true;
  if (verb == "help") return log_(Help()), true;
  if (verb == "set") {
    auto r = Number(a, logic::kPolledRegisters - 1), v = Number(b, 0xffff);
    auto m = address(c);
    if (r && v && m && Known(*m)) {
      registers_[*m][static_cast<std::size_t>(*r)] = static_cast<std::uint16_t>(*v);
      log_("module " + std::to_string(*m) + " register " + a + " = " + b);
      return true;
    }
  } else if (verb == "feedback") {
    if (auto v = Number(a, 0xffff)) return Send("feedback " + a, logic::ShortReplyFrame(1, static_cast<std::uint16_t>(*v))), true;
  } else if (verb == "bits" || verb == "report" || verb == "echo") {
    auto v = Number(a, verb == "echo" ? 0xffff : 0xff);
    auto m = address(b);
    if (v && m) {
      if (verb == "bits") Send("input bits " + a, logic::InputBitsFrame(*m, static_cast<std::uint8_t>(*v)));
      else if (verb == "report") Send("input states " + a, logic::ShortReplyFrame(*m, static_cast<std::uint16_t>(*v)));
      else Send("write echo " + a, logic::WriteEchoFrame(*m, static_cast<std::uint16_t>(*v)));
      return true;
    }
  } else if (verb == "monitor") {
    auto code = Hex(a);
    if (code && code->size() == 1 && monitor_) {
      log_("→ monitor " + a);
      monitor_(*code);
      return true;
    }
    if (!monitor_) return log_("no monitor port (start with --monitor-link)"), true;
  } else if (verb == "raw") {
    if (auto bytes = Hex(rest())) return Send("raw", *bytes), true;
  } else if (verb == "drop") {
    if (auto n = Number(a, 1000000)) return drop_ = static_cast<int>(*n), log_("the next " + a + " poll(s) go unanswered"), true;
  } else if (verb == "split") {
    split_ = true;
    log_("the next reply goes out in two pieces");
    return true;
  }
  log_("? " + line + "\n" + Help());
  return true;
}

void Module::Status() {
  std::string text = "polls " + std::to_string(polls_) + ", replies " + std::to_string(replies_);
  for (const auto& [address, regs] : registers_) {
    text += "\nmodule " + std::to_string(address) + " registers";
    for (std::uint16_t v : regs) text += " " + std::to_string(v);
  }
  log_(text);
}

}  // namespace input_module
