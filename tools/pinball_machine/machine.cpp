#include "tools/pinball_machine/machine.h"

#include <cctype>
#include <sstream>

#include "common/json_codec.h"
#include "controller/PubCode/ModbusCRC.h"

namespace pinball_machine {

namespace {

const char* CommandName(std::uint8_t command) {
  switch (command) {
    case pinball::kFeed: return "feed";
    case pinball::kLaunch: return "launch";
    case pinball::kVibrate: return "vibrate";
    case pinball::kMultiplierReport: return "multiplier";
    case pinball::kResultReport: return "result";
    default: return "unknown";
  }
}

// Hex digits with or without spaces; nothing for anything else.
std::optional<pinball::Bytes> ParseHex(std::string text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    else if (c != ' ') return std::nullopt;
  }
  if (digits.empty() || digits.size() % 2) return std::nullopt;
  return pubcode::HexToBytes(digits);
}

}  // namespace

Machine::Machine(Options options, Write write, Log log)
    : options_(options), write_(std::move(write)), log_(std::move(log)) {}

const char* Machine::Help() {
  return "commands: win | loss | multiplier N | ping | raw HEX | text TEXT | status | help | quit";
}

void Machine::Send(const pinball::Bytes& bytes) { write_(bytes); }
void Machine::SendText(const std::string& text) { write_(pinball::Bytes(text.begin(), text.end())); }

// ---- what the controller sends ----

void Machine::Receive(const std::vector<std::uint8_t>& bytes, SteadyTime now) {
  if (options_.protocol == 0) {
    std::vector<pinball::FramePiece> pieces;
    frames_.Push(bytes, pieces);
    for (const auto& piece : pieces) {
      if (piece.frame) OnFrame(piece.bytes, now);
      else log_("← noise " + pinball::SpacedHex(piece.bytes));
    }
    return;
  }
  std::vector<pinball::JsonPiece> pieces;
  texts_.Push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), pieces);
  for (const auto& piece : pieces) {
    if (piece.kind == pinball::JsonPiece::kMessage) OnJson(piece.text, now);
    else log_("← noise " + piece.text);
  }
}

void Machine::Quiet() {
  std::vector<pinball::FramePiece> frames;
  frames_.Flush(frames);
  for (const auto& piece : frames) log_("← cut off " + pinball::SpacedHex(piece.bytes));
  std::vector<pinball::JsonPiece> texts;
  texts_.Flush(texts);
  for (const auto& piece : texts) log_("← cut off " + piece.text);
}

void Machine::OnFrame(const pinball::Bytes& frame, SteadyTime now) {
  const std::uint8_t command = frame[pinball::kCommandByte];
  const std::string hex = " [" + pinball::SpacedHex(frame) + "]";
  switch (command) {
    case pinball::kFeed: {
      const std::uint8_t tag = frame.size() > 4 ? frame[4] : 0, balls = frame.size() > 5 ? frame[5] : 0;
      const bool repeated = last_feed_tag_ == tag;
      if (!repeated) balls_fed_ += balls;
      last_feed_tag_ = tag;
      log_("← feed tag " + std::to_string(tag) + ", " + std::to_string(balls) + " ball(s)" +
           (repeated ? " (repeated tag, ignored)" : "") + hex);
      break;
    }
    case pinball::kLaunch:
      log_("← launch, strength " + std::to_string(frame.size() > 4 ? frame[4] : 0) + hex);
      OnLaunch(now);
      break;
    case pinball::kVibrate: log_("← vibrate" + hex); break;
    case pinball::kMultiplierReport: log_("← ack multiplier" + hex); return;
    case pinball::kResultReport:
      log_("← ack result" + hex);
      unacked_result_.clear();
      return;
    default: log_("← unknown command " + std::to_string(command) + hex); return;
  }
  if (options_.acks) {
    Send(pinball::MachineAckFrame(command));
    log_(std::string("→ ack ") + CommandName(command));
  }
}

void Machine::OnJson(const std::string& text, SteadyTime now) {
  pinball::PinBallDownModel down;
  if (!common::DecodeJson(text, down).ok()) {
    log_("← not understood: " + text);
    return;
  }
  const std::string tag = " F=" + std::to_string(down.F) + "  " + text;
  if (down.T == 6) {
    log_("← 震动 vibrate" + tag);
  } else if (down.K == 0 && down.T == 1) {
    ++balls_fed_;
    log_("← 投珠 feed" + tag);
  } else if (down.K == 1) {
    log_("← 开始 start" + tag);
  } else if (down.K == 2) {
    log_("← 拉杆 launch, strength " + std::to_string(down.D) + tag);
    OnLaunch(now);
  } else if (down.K == 3) {
    log_("← 恢复 recover" + tag);
  } else {
    log_("← unknown command" + tag);
  }
}

void Machine::OnLaunch(SteadyTime now) {
  ++launches_;
  if (options_.auto_result != AutoResult::kOff) auto_result_at_ = now + options_.result_delay;
}

// ---- what the machine reports ----

void Machine::ReportMultiplier(std::int64_t value) {
  multiplier_ = value;
  if (options_.protocol == 0) {
    Send(pinball::MultiplierReportFrame(round_, static_cast<std::uint8_t>(value)));
  } else {
    SendText(common::EncodeJson(pinball::PinBallUpModel{round_, 0, 0, value, false, false, 0}));
  }
  log_("→ multiplier " + std::to_string(value));
}

void Machine::ReportResult(bool won, SteadyTime now) {
  const std::string what = std::string(won ? "win" : "loss") + " (round " + std::to_string(round_) + ")";
  if (options_.protocol == 0) {
    unacked_result_ = pinball::ResultReportFrame(round_, won);
    Send(unacked_result_);
    resends_left_ = options_.resends;
    resend_at_ = now + options_.resend_after;
  } else {
    SendText(common::EncodeJson(pinball::PinBallUpModel{round_, 0, 0, multiplier_, won, true, 0}));
  }
  log_("→ result " + what);
  ++results_;
  round_ = static_cast<std::uint8_t>(round_ + 1);
}

void Machine::Tick(SteadyTime now) {
  if (auto_result_at_ && now >= *auto_result_at_) {
    auto_result_at_.reset();
    bool won = options_.auto_result == AutoResult::kWin ||
               (options_.auto_result == AutoResult::kAlternate && next_auto_win_);
    next_auto_win_ = !next_auto_win_;
    ReportResult(won, now);
  }
  if (!unacked_result_.empty() && now >= resend_at_) {
    if (resends_left_ <= 0 || !options_.acks) {
      log_("   result never acknowledged, given up");
      unacked_result_.clear();
      return;
    }
    --resends_left_;
    Send(unacked_result_);
    resend_at_ = now + options_.resend_after;
    log_("→ result sent again, not acknowledged [" + pinball::SpacedHex(unacked_result_) + "]");
  }
}

std::optional<SteadyTime> Machine::NextDue() const {
  std::optional<SteadyTime> due = auto_result_at_;
  if (!unacked_result_.empty() && (!due || resend_at_ < *due)) due = resend_at_;
  return due;
}

// ---- console and script ----

bool Machine::Command(const std::string& line, SteadyTime now) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (verb.empty()) return true;
  if (verb == "quit" || verb == "exit") return false;
  if (verb == "win") ReportResult(true, now);
  else if (verb == "loss" || verb == "lose") ReportResult(false, now);
  else if ((verb == "multiplier" || verb == "x") && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
    ReportMultiplier(std::min<std::int64_t>(std::stoll(rest.substr(0, 9)), options_.protocol == 0 ? 255 : 1000000000));
  } else if (verb == "ping") {
    if (options_.protocol == 1) {
      SendText(R"({"Ping":1})");
      log_("→ ping");
    } else {
      log_("protocol 0 has no ping");
    }
  } else if (verb == "raw" && ParseHex(rest)) {
    Send(*ParseHex(rest));
    log_("→ raw " + pinball::SpacedHex(*ParseHex(rest)));
  } else if (verb == "text" && !rest.empty()) {
    SendText(rest);
    log_("→ text " + rest);
  } else if (verb == "status") {
    Status();
  } else {
    log_(Help());
  }
  return true;
}

void Machine::Status() {
  log_("round " + std::to_string(round_) + ", multiplier " + std::to_string(multiplier_) + ", balls fed " +
       std::to_string(balls_fed_) + ", launches " + std::to_string(launches_) + ", results " +
       std::to_string(results_) + (unacked_result_.empty() ? "" : ", a result waits for its acknowledgement"));
}

}  // namespace pinball_machine
