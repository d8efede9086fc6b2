#include "controller/logic/pinball_link.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/live_sources.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

// Overlay messages of the link.
constexpr std::int64_t kMultiplierMsgType = 4;
constexpr std::int64_t kRoundLostMsgType = 7;
// Of rejected bytes, the console shows at most this many.
constexpr std::size_t kRejectedShown = 64;

struct RoundHookSlot {
  std::mutex mu;
  PinBallRoundHooks hooks;  // guarded by mu
};
RoundHookSlot& RoundHooks() {
  static auto* slot = new RoundHookSlot();
  return *slot;
}

PinBallRoundHooks CurrentRoundHooks() {
  std::lock_guard<std::mutex> lock(RoundHooks().mu);
  return RoundHooks().hooks;
}

void SendOverlay(std::int64_t msgType, boost::json::value datas) {
  app::Chanwebsokemsg.put(common::EncodeJson(model::PointsGameWebData{msgType, std::move(datas)}));
}

std::string Shown(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kRejectedShown) return pinball::SpacedHex(bytes);
  return pinball::SpacedHex(bytes.first(kRejectedShown)) + " … (" + std::to_string(bytes.size()) + " bytes)";
}

std::uint8_t Byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

}  // namespace

void SetPinBallRoundHooks(PinBallRoundHooks hooks) {
  std::lock_guard<std::mutex> lock(RoundHooks().mu);
  RoundHooks().hooks = std::move(hooks);
}

common::Status random0to255(std::uint8_t& out) {
  for (;;) {
    ssize_t n = ::getrandom(&out, 1, 0);
    if (n == 1) return common::Status::OK();
    if (n < 0 && errno == EINTR) continue;
    return common::Status::Error(std::string("getrandom: ") + std::strerror(errno));
  }
}

PinBallLink::PinBallLink(std::int64_t manufacturerType)
    : manufacturerType_(manufacturerType),
      reports_(kReportQueueCapacity, [this](std::string& report) {
        if (manufacturerType_ == 0) HandPingMsg(pinball::Bytes(report.begin(), report.end()));
        else HandPingJson(report);
      }) {}

PinBallLink::~PinBallLink() { reports_.close(); }

common::Status PinBallLink::Open(const std::string& port, std::int64_t baud) {
  std::uint8_t first = 0;
  if (auto drawn = random0to255(first); !drawn.ok()) common::LogLine("[弹珠机] 随机标签失败: " + drawn.message());
  SetAddTag(pinball::FirstTag(first));
  const std::int64_t rate = baud == 0 ? kDefaultPinBallBaud : baud;
  std::shared_ptr<platform::SerialPort> opened;
  common::Status status = platform::OpenSerialPort(port, rate, 8, opened);
  {
    std::lock_guard<std::mutex> lock(portMu_);
    portName_ = port;
    baud_ = rate;
    PinBallSerial = opened;
    openedOnce_ = openedOnce_ || status.ok();
  }
  if (status.ok()) common::Print("弹珠机串口【" + port + "】配置成功");
  else common::Print("弹珠机串口【" + port + "】配置失败: " + status.message());
  return status;
}

bool PinBallLink::IsOpen() const { return Port() != nullptr; }

std::shared_ptr<platform::SerialPort> PinBallLink::Port() const {
  std::lock_guard<std::mutex> lock(portMu_);
  return PinBallSerial;
}

void PinBallLink::Send(const pinball::Bytes& bytes) {
  // One write call per command; a failed write is not retried: the next command tries anew.
  if (auto port = Port()) (void)port->Write(bytes);
}

void PinBallLink::SendJson(const char* label, const pinball::PinBallDownModel& message) {
  const std::string json = common::EncodeJson(message);
  common::Print(std::string(label) + " " + json);
  Send(pinball::Bytes(json.begin(), json.end()));
}

std::uint8_t PinBallLink::AddTag() const {
  std::lock_guard<std::mutex> lock(PinBallupdateMutex);
  return AddTag_;
}

void PinBallLink::SetAddTag(std::uint8_t tag) {
  std::lock_guard<std::mutex> lock(PinBallupdateMutex);
  AddTag_ = pinball::FirstTag(tag);
}

std::uint8_t PinBallLink::TakeTag() {
  std::lock_guard<std::mutex> lock(PinBallupdateMutex);
  const std::uint8_t tag = AddTag_;
  AddTag_ = pinball::NextTag(AddTag_);
  return tag;
}

std::uint8_t PinBallLink::AdvanceTag() {
  std::lock_guard<std::mutex> lock(PinBallupdateMutex);
  AddTag_ = pinball::NextTag(AddTag_);
  return AddTag_;
}

// ---- commands ----

common::Clock::time_point PinBallLink::AddPinBalls(std::int64_t n) {
  const auto fed = common::Clock::now();
  if (manufacturerType_ == 0) {
    Send(pinball::FeedFrame(TakeTag(), Byte(n)));
  } else if (manufacturerType_ == 1) {
    SendJson("投珠", pinball::FeedMessage(AdvanceTag()));
    const std::uint8_t startTag = AdvanceTag();
    // Counted from the feed message, so its console line and write do not delay the start.
    common::Clock::sleep_until(fed + kStartAfterFeed);
    const auto started = common::Clock::now();
    SendJson("开始", pinball::StartMessage(startTag));
    AdvanceTag();
    return started;
  }
  return fed;
}

void PinBallLink::LaunchBall(std::int64_t strength) {
  if (manufacturerType_ == 0) Send(pinball::LaunchFrame(Byte(strength)));
  else if (manufacturerType_ == 1) SendJson("拉杆", pinball::LaunchMessage(AddTag(), Byte(strength)));
}

void PinBallLink::PinBallVibrate() {
  if (manufacturerType_ == 0) Send(pinball::VibrateFrame());
  else if (manufacturerType_ == 1) SendJson("拉杆", pinball::VibrateMessage(AddTag()));
}

// ---- reader ----

void PinBallLink::PinBallMoniter() {
  for (;;) {
    if (!IsOpen()) {
      common::Clock::sleep_for(kReaderIdle);
      TryReopen();
      continue;
    }
    const bool unfinished = manufacturerType_ == 0 ? frames_.unfinished() : texts_.unfinished();
    ReadOnce(unfinished ? kLineQuiet : std::chrono::milliseconds(-1));
  }
}

bool PinBallLink::ReadOnce(std::chrono::milliseconds wait) {
  auto port = Port();
  if (!port) return false;
  std::vector<std::uint8_t> chunk;
  common::Status read = port->Read(kMachineReadBytes, wait, chunk);
  if (!read.ok()) {
    {
      std::lock_guard<std::mutex> lock(portMu_);
      if (PinBallSerial == port) PinBallSerial.reset();
    }
    common::LogLine("[弹珠机] 串口断开: " + read.message());
    LineQuiet();
    return false;
  }
  if (chunk.empty()) LineQuiet();
  else TakeIn(chunk);
  return true;
}

void PinBallLink::TryReopen() {
  std::string name;
  std::int64_t rate;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    if (!openedOnce_ || PinBallSerial) return;  // a port missing at start-up stays closed
    name = portName_;
    rate = baud_;
  }
  std::shared_ptr<platform::SerialPort> opened;
  if (!platform::OpenSerialPort(name, rate, 8, opened).ok()) return;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    PinBallSerial = opened;
  }
  common::LogLine("[弹珠机] 串口已重新连接: " + name);
}

void PinBallLink::TakeIn(const std::vector<std::uint8_t>& bytes) {
  if (manufacturerType_ == 0) {
    std::vector<pinball::FramePiece> pieces;
    frames_.Push(bytes, pieces);
    for (auto& piece : pieces) {
      if (piece.frame) reports_.put(std::string(piece.bytes.begin(), piece.bytes.end()));
      else common::Print("错误数据 " + Shown(piece.bytes));
    }
  } else if (manufacturerType_ == 1) {
    std::vector<pinball::JsonPiece> pieces;
    texts_.Push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), pieces);
    for (auto& piece : pieces) {
      switch (piece.kind) {
        case pinball::JsonPiece::kMessage: reports_.put(std::move(piece.text)); break;
        case pinball::JsonPiece::kOversize:
          common::Print("丢弃过长数据 (" + std::to_string(piece.dropped) + " 字节)");
          break;
        default: common::Print("错误数据 " + piece.text); break;
      }
    }
  }
  // Any other machine type accepts nothing: what it sends is read and dropped.
}

// The line went quiet: a message begun and not ended is dropped.
void PinBallLink::LineQuiet() {
  if (manufacturerType_ == 0) {
    std::vector<pinball::FramePiece> pieces;
    frames_.Flush(pieces);
    for (auto& piece : pieces) {
      if (piece.frame) reports_.put(std::string(piece.bytes.begin(), piece.bytes.end()));
      else common::Print("错误数据 " + Shown(piece.bytes));
    }
  } else if (manufacturerType_ == 1) {
    std::vector<pinball::JsonPiece> pieces;
    texts_.Flush(pieces);
    for (auto& piece : pieces) common::Print("错误数据 " + piece.text);
  }
}

// ---- report handler ----

void PinBallLink::HandPingMsg(const pinball::Bytes& frame) {
  if (frame.size() < 3 || frame[0] != pinball::kFrameHead) {
    common::Print("错误数据 " + Shown(frame));
    return;
  }
  const std::uint8_t command = frame[pinball::kCommandByte];
  if (command == pinball::kMultiplierReport) {
    std::uint8_t multiplier = 0;
    if (!pinball::ReadMultiplier(frame, multiplier)) {
      common::Print("错误数据 " + Shown(frame));
      return;
    }
    UpdateMultiplier(multiplier, false);
    Send(pinball::MultiplierAckFrame());
    AdvanceTag();
  } else if (command == pinball::kResultReport) {
    bool won = false;
    if (!pinball::ReadResult(frame, won)) {
      common::Print("错误数据 " + Shown(frame));
      return;
    }
    const std::string hex = pubcode::BytesToHex(frame);
    if (!results_.Accept(hex)) {
      common::Print("重复上报数据 " + hex);
      return;
    }
    RoundEnded(won);
    Send(pinball::ResultAckFrame());
    AdvanceTag();
  }
  // Acknowledgements of feed, launch and vibrate (2, 3, 9) and unknown commands need nothing.
}

void PinBallLink::HandPingJson(const std::string& text) {
  common::Print("上行数据 " + text);
  pinball::PinBallUpModel up;
  if (!common::DecodeJson(text, up).ok()) return;
  if (up.Ping > 0) {
    common::Print("丢弃数据 " + text);
    return;
  }
  if (!up.G) {
    UpdateMultiplier(up.P, true);
    return;
  }
  RoundEnded(up.B);
  if (up.B) common::Print("成功");
  SendJson("恢复", pinball::RecoverMessage(AddTag()));
  AdvanceTag();
}

// Without a group critical hit the machine's multiplier holds; after one, it may only raise it.
void PinBallLink::UpdateMultiplier(std::int64_t value, bool print) {
  // A report without a multiplier (JSON without P) or a negative one would zero or wreck the
  // next win: only a multiplier of at least 1 counts.
  if (value < 1) return;
  std::int64_t current = Multiplier.load();
  for (;;) {
    if (IsCritical.load() != 0 && value <= current) return;
    if (Multiplier.compare_exchange_weak(current, value)) break;
  }
  if (print) common::Print("当前倍数 " + std::to_string(value));
  SendOverlay(kMultiplierMsgType, value);
}

void PinBallLink::RoundEnded(bool won) {
  PinBallRoundHooks hooks = CurrentRoundHooks();
  if (won) {
    PutEffectSound(kWinSound);
    if (hooks.Settlement) hooks.Settlement();
    else common::LogLine("[弹珠机] 本轮赢了: 结算尚未接入");
    return;
  }
  PutEffectSound(kLossSound);
  SendOverlay(kRoundLostMsgType, nullptr);
  if (!hooks.GuardSettlement) {
    common::LogLine("[弹珠机] 本轮输了: 守护结算尚未接入");
  } else if (!common::spawn(hooks.GuardSettlement)) {
    hooks.GuardSettlement();  // no task to be had: settle here rather than not at all
  }
}

// ---- the process's machine ----

PinBallLink& PinBallMachine() {
  static auto* link = new PinBallLink(app::SettingModel.PinBallSetting.ManufacturerType);
  return *link;
}

void InitPinBall() {
  const auto& setting = app::SettingModel.PinBallSetting;
  (void)PinBallMachine().Open(setting.PinBallPort, setting.BaudRate);
}

void AddPinBalls(std::int64_t n) { PinBallMachine().AddPinBalls(n); }
void LaunchBall(std::int64_t strength) { PinBallMachine().LaunchBall(strength); }
void PinBallVibrate() { PinBallMachine().PinBallVibrate(); }
void PinBallMoniter() { PinBallMachine().PinBallMoniter(); }

void FeedBalls(PinBallLink& link, common::Chan<std::int64_t>& balls) {
  auto due = common::Clock::now() + kBallFeedInterval;
  for (;;) {
    common::Clock::sleep_until(due);
    if (!balls.take()) return;
    due = link.AddPinBalls(1) + kBallFeedInterval;
  }
}

void InstallPinBallLink() {
  PinBallHooks hooks;
  hooks.startBallFeeder = [] {
    common::spawn_long_lived("pinball feeder", "waits on chanAddBalls and paces the balls 500 ms apart",
                             [] { FeedBalls(PinBallMachine(), app::chanAddBalls); });
  };
  hooks.openPinBall = [](const std::string&) {
    InitPinBall();
    common::spawn_long_lived("pinball reader", "waits on the pinball machine's serial port", PinBallMoniter);
  };
  SetPinBallHooks(std::move(hooks));
}

}  // namespace logic
