#include "controller/logic/select_color.h"

#include <cstdio>
#include <mutex>

#include "common/console.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"

namespace logic {

using common::Clock;

namespace {

// Held for a whole selection, across its reads, key executions and pauses: the selector moves
// relative to CurSelectColorIndex, so a second selection stepping at the same time would leave
// the device somewhere the index does not say. Later selections wait their turn.
std::mutex& SelectionMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

// How long one read of the port may wait in real time before the clock is looked at again; short
// so that a manual or sped-up clock ends the wait promptly.
constexpr std::chrono::milliseconds kReadSlice{10};
// Stale input is drained in at most this many reads before the request goes out.
constexpr int kDrainReads = 8;

// Bytes still waiting from earlier (a late reply to a request that timed out) would be taken for
// the answer to this request.
void DrainInput(platform::SerialPort& port) {
  std::vector<std::uint8_t> stale;
  for (int i = 0; i < kDrainReads; ++i) {
    if (!port.Read(kSensorReadMax, std::chrono::milliseconds(0), stale).ok() || stale.empty()) return;
  }
}

std::size_t CodePoints(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Left-aligned in a field of `width` characters (not bytes), as names are mostly Chinese.
std::string PadRight(const std::string& text, std::size_t width) {
  const std::size_t n = CodePoints(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string Percent(double similarity) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", similarity * 100.0);
  return buf;
}

// Sends the request and reads the reply; an empty reply when the sensor stays silent.
SerialFrame QuerySensor(std::int64_t index, platform::SerialPort& port) {
  DrainInput(port);
  const Clock::time_point sent = Clock::now();
  common::Status written = port.Write(kColorSensorRequest);
  if (!written.ok()) common::LogLine("[颜色选择] 串口 " + std::to_string(index) + " 请求发送失败: " + written.message());
  Clock::sleep_until(sent + kSensorSettle);
  return ReadSensorReply(port, sent + kSensorSettle + kSensorReplyWait);
}

// Matches the measured colour, prints the result and returns the selector position to go to.
std::int64_t MatchColor(Rgb measured) {
  const auto& colors = app::SettingModel.SeletColorModels;
  const std::vector<NamedColor> candidates = ColorCandidates(colors);
  const ColorMatch match = NearestColor(measured, candidates);
  const NamedColor chosen = match.position < 0 ? NamedColor{"颜色" + std::to_string(0), Rgb{}}
                                               : candidates[static_cast<std::size_t>(match.position)];
  common::PrintRaw("结果: " + ColorHexLower(measured) + " → 最相似: " + PadRight(chosen.name, 8) + " " +
                   ColorHexUpper(chosen.color) + " (相似度: " + Percent(match.similarity) + ")\n\n");
  return SelectorTarget(colors, chosen.name);
}

// One key per position, a pause after each, and one more pause once the device got there.
void StepSelector(std::int64_t from, std::int64_t to, const KeyExecutor& execute) {
  if (from == to) return;
  for (std::int64_t steps = to > from ? to - from : from - to; steps > 0; --steps) {
    if (to > from) {
      execute("2", 0);
    } else {
      execute("1", 1);
    }
    Clock::sleep_for(kSelectorStepPause);
  }
  Clock::sleep_for(kSelectorStepPause);
}

}  // namespace

SerialFrame ReadSensorReply(platform::SerialPort& port, Clock::time_point deadline) {
  SerialFrame reply;
  std::vector<std::uint8_t> chunk;
  for (;;) {
    common::Status read = port.Read(kSensorReadMax - reply.size(), kReadSlice, chunk);
    if (!read.ok()) {
      common::LogLine("[颜色选择] 读取颜色传感器失败: " + read.message());
      break;
    }
    reply.insert(reply.end(), chunk.begin(), chunk.end());
    const std::size_t whole = SensorReplyLength(reply);
    if ((whole != 0 && reply.size() >= whole) || reply.size() >= kSensorReadMax) break;
    if (Clock::now() >= deadline) break;
  }
  return reply;
}

std::vector<NamedColor> ColorCandidates(const std::vector<model::ColorModel>& colors) {
  std::vector<NamedColor> candidates;
  for (const auto& entry : colors) {
    Rgb color;
    common::Status parsed = ParseColorHex(entry.ColorHex, color);
    if (!parsed.ok()) {
      common::PrintRaw("错误: 无法解析颜色 " + entry.ColorHex + ": " + parsed.message() + "\n");
      continue;
    }
    candidates.push_back({entry.ColorDesc, color});
  }
  return candidates;
}

std::int64_t SelectorTarget(const std::vector<model::ColorModel>& colors, const std::string& name) {
  for (std::size_t i = colors.size(); i > 0; --i) {
    if (colors[i - 1].ColorDesc == name) return static_cast<std::int64_t>(i - 1);
  }
  return 0;
}

void SelectColorWith(std::int64_t index, const KeyExecutor& execute) {
  std::lock_guard<std::mutex> selection(SelectionMutex());
  const auto port = SerialsMaps.get(index);
  if (!port || !*port) return;
  const SerialFrame reply = QuerySensor(index, **port);
  common::Print("上行" + pubcode::BytesToHex(reply));
  Rgb measured;
  common::Status reading = SensorColor(reply, measured);
  if (!reading.ok()) {
    // A corrupt reading is no reading: carry on as with a silent sensor.
    common::LogLine("[颜色选择] 颜色传感器应答无效: " + reading.message());
    measured = Rgb{};
  }
  common::Print(ColorHexLower(measured));
  const std::int64_t target = MatchColor(measured);
  StepSelector(CurSelectColorIndex.load(), target, execute);
  execute("B", 0);
  CurSelectColorIndex.store(target);
  Clock::sleep_for(kSelectorStepPause);
  execute("A", 0);
}

void SelectColor(std::int64_t index, const std::string& /*Key*/) { SelectColorWith(index, EventExecution); }

}  // namespace logic
