#include "controller/logic/pinball_protocol.h"

#include <array>

namespace pinball {

std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

Bytes BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
  // L counts the command, the data and the checksum.
  Bytes frame;
  frame.reserve(data.size() + 2 + kFrameOverhead);
  frame.push_back(kFrameHead);
  frame.push_back(static_cast<std::uint8_t>(data.size() + 2));
  frame.push_back(command);
  for (std::uint8_t b : data) frame.push_back(b);
  frame.push_back(Checksum(std::span(frame).subspan(1)));
  frame.push_back(kFrameTail);
  return frame;
}

Bytes FeedFrame(std::uint8_t tag, std::uint8_t balls) {
  const std::array<std::uint8_t, 4> data{0x01, tag, balls, 0x00};
  return BuildFrame(kFeed, data);
}

Bytes LaunchFrame(std::uint8_t strength) {
  const std::array<std::uint8_t, 2> data{0x01, strength};
  return BuildFrame(kLaunch, data);
}

Bytes VibrateFrame() {
  const std::array<std::uint8_t, 1> data{0x01};
  return BuildFrame(kVibrate, data);
}

Bytes MultiplierAckFrame() {
  const std::array<std::uint8_t, 1> data{0x04};
  return BuildFrame(kMultiplierReport, data);
}

Bytes ResultAckFrame() {
  const std::array<std::uint8_t, 1> data{0x04};
  return BuildFrame(kResultReport, data);
}

Bytes MachineAckFrame(std::uint8_t command) {
  const std::array<std::uint8_t, 1> data{0x01};
  return BuildFrame(command, data);
}

Bytes MultiplierReportFrame(std::uint8_t round, std::uint8_t multiplier) {
  const std::array<std::uint8_t, 4> data{round, 0x00, 0x00, multiplier};
  return BuildFrame(kMultiplierReport, data);
}

Bytes ResultReportFrame(std::uint8_t round, bool won) {
  const std::array<std::uint8_t, 4> data{round, 0x00, static_cast<std::uint8_t>(won ? 1 : 0), 0x00};
  return BuildFrame(kResultReport, data);
}

// The value must be a data byte: before the checksum and the tail.
bool ReadMultiplier(std::span<const std::uint8_t> frame, std::uint8_t& multiplier) {
  if (frame.size() < kMultiplierByte + 3) return false;
  multiplier = frame[kMultiplierByte];
  return true;
}

bool ReadResult(std::span<const std::uint8_t> frame, bool& won) {
  if (frame.size() < kResultByte + 3) return false;
  won = frame[kResultByte] != 0;
  return true;
}

std::string SpacedHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// ---- FrameSplitter ----

void FrameSplitter::Push(std::span<const std::uint8_t> bytes, std::vector<FramePiece>& out) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  Scan(false, out);
}

void FrameSplitter::Flush(std::vector<FramePiece>& out) { Scan(true, out); }

// Walks the held bytes once. A candidate head that cannot start a good frame costs only its own
// byte, so the search resumes right after it. `final`: nothing more will come, so an unfinished
// frame is as bad as a broken one.
void FrameSplitter::Scan(bool final, std::vector<FramePiece>& out) {
  Bytes junk;
  auto take_junk = [&] {
    if (!junk.empty()) out.push_back({false, std::move(junk)});
    junk.clear();
  };
  std::size_t pos = 0;
  while (pos < held_.size()) {
    const std::size_t left = held_.size() - pos;
    if (held_[pos] != kFrameHead) {
      junk.push_back(held_[pos++]);
      continue;
    }
    const std::size_t length = left >= 2 ? held_[pos + 1] : 0;
    const std::size_t total = length + kFrameOverhead;
    const bool complete = left >= 2 && left >= total;
    if (!complete && !final && (left < 2 || length >= 2)) break;  // wait for the rest
    const bool good = complete && length >= 2 && held_[pos + total - 1] == kFrameTail &&
                      Checksum(std::span(held_).subspan(pos + 1, length)) == held_[pos + total - 2];
    if (!good) {
      junk.push_back(held_[pos++]);
      continue;
    }
    take_junk();
    out.push_back({true, Bytes(held_.begin() + static_cast<std::ptrdiff_t>(pos),
                               held_.begin() + static_cast<std::ptrdiff_t>(pos + total))});
    pos += total;
  }
  take_junk();
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// ---- JsonSplitter ----

namespace {

bool Blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; }

}  // namespace

void JsonSplitter::Push(std::string_view bytes, std::vector<JsonPiece>& out) {
  for (char c : bytes) {
    if (depth_ > 0) {
      Inside(c, out);
    } else if (c == '{') {
      EndJunk(out);
      depth_ = 1;
      current_.clear();
      current_.push_back('{');
    } else if (!Blank(c)) {
      if (junk_.size() < kMaxJunkShown) junk_.push_back(c);
      ++junk_count_;
    }
  }
  EndJunk(out);
}

void JsonSplitter::Inside(char c, std::vector<JsonPiece>& out) {
  if (dropped_ > 0) {
    ++dropped_;
  } else if (current_.size() >= kMaxJsonMessageBytes) {
    // Too long for a machine message: keep counting braces to find its end, but hold nothing.
    dropped_ = current_.size() + 1;
    current_.resize(kMaxJunkShown);
    current_.shrink_to_fit();
  } else {
    current_.push_back(c);
  }
  if (in_string_) {
    if (escaped_) escaped_ = false;
    else if (c == '\\') escaped_ = true;
    else if (c == '"') in_string_ = false;
    return;
  }
  if (c == '"') in_string_ = true;
  else if (c == '{') ++depth_;
  else if (c == '}' && --depth_ == 0) {
    if (dropped_ > 0) out.push_back({JsonPiece::kOversize, std::move(current_), dropped_});
    else out.push_back({JsonPiece::kMessage, std::move(current_), 0});
    current_.clear();
    dropped_ = 0;
  }
}

void JsonSplitter::EndJunk(std::vector<JsonPiece>& out) {
  if (junk_count_ == 0) return;
  out.push_back({JsonPiece::kJunk, std::move(junk_), junk_count_});
  junk_.clear();
  junk_count_ = 0;
}

void JsonSplitter::Flush(std::vector<JsonPiece>& out) {
  if (depth_ > 0) {
    const std::size_t length = dropped_ > 0 ? dropped_ : current_.size();
    out.push_back({JsonPiece::kTruncated, std::move(current_), length});
  }
  current_.clear();
  dropped_ = 0;
  depth_ = 0;
  in_string_ = escaped_ = false;
  EndJunk(out);
}

// ---- RepeatedResultFilter ----

bool RepeatedResultFilter::Accept(const std::string& hex) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hex == lastWinHex_) return false;
  lastWinHex_ = hex;
  return true;
}

std::string RepeatedResultFilter::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastWinHex_;
}

// ---- Type 1 commands ----

PinBallDownModel FeedMessage(std::uint8_t tag) { return {tag, 1, 0, 0}; }
PinBallDownModel StartMessage(std::uint8_t tag) { return {tag, 1, 1, 1}; }
PinBallDownModel LaunchMessage(std::uint8_t tag, std::uint8_t strength) { return {tag, 1, strength, 2}; }
PinBallDownModel VibrateMessage(std::uint8_t tag) { return {tag, 6, 1, 0}; }
PinBallDownModel RecoverMessage(std::uint8_t tag) { return {tag, 0, 0, 3}; }

}  // namespace pinball
