#include "controller/logic/live_sources.h"

#include <array>
#include <exception>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"

namespace logic {
namespace {

constexpr std::size_t kHandlerKinds = 7;

// The installed handlers, replaced whole under the lock and copied out to be called.
struct HandlerTable {
  std::mutex mu;
  std::array<LiveHandler, kHandlerKinds> handlers;  // guarded by mu
  std::array<bool, kHandlerKinds> quick{};          // guarded by mu: run on the read task
};
HandlerTable& Handlers() {
  static auto* table = new HandlerTable();  // never destroyed: handler tasks may outlive main
  return *table;
}

// The handler of `kind` and whether it runs on the read task.
std::pair<LiveHandler, bool> FindHandler(LiveHandlerKind kind) {
  std::lock_guard<std::mutex> lock(Handlers().mu);
  const auto i = static_cast<std::size_t>(kind);
  return {Handlers().handlers[i], Handlers().quick[i]};
}

struct LiveSource {
  int index;
  std::string address;
  std::shared_ptr<LiveDispatcher> dispatcher;
  std::shared_ptr<ReconnectingClient> client;  // written once before the source is listed
};

struct SourceList {
  std::mutex mu;
  std::vector<std::shared_ptr<LiveSource>> sources;  // guarded by mu
};
SourceList& Sources() {
  static auto* list = new SourceList();  // never destroyed, like the sources themselves
  return *list;
}

struct PinBallHookSlot {
  std::mutex mu;
  PinBallHooks hooks;  // guarded by mu
};
PinBallHookSlot& PinBall() {
  static auto* slot = new PinBallHookSlot();
  return *slot;
}

// Dials the source once and lists it; a first dial that fails ends the process.
void StartSource(int index, const std::string& address, LiveDispatcher::Route route) {
  auto source = std::make_shared<LiveSource>();
  source->index = index;
  source->address = address;
  source->dispatcher = LiveDispatcher::Create(index, std::move(route));
  ReconnectingClientOptions options;
  options.maxReconnectAttempts = kSourceReconnectAttempts;
  options.reconnectDelay = kSourceReconnectDelay;
  options.onConnected = [address] { common::LogLine("回调：连接已建立 " + address); };
  options.onDisconnected = [] { common::LogLine("回调：连接已断开"); };
  options.onError = [](const common::Status& e) { common::LogLine("回调：发生错误 - " + e.message()); };
  options.onMessage = [dispatcher = source->dispatcher](std::string bytes) { dispatcher->Deliver(std::move(bytes)); };
  source->client = ReconnectingClient::Create(address, std::move(options));
  {
    std::lock_guard<std::mutex> lock(Sources().mu);
    Sources().sources.push_back(source);
  }
  common::Status dialed = source->client->Connect();
  if (!dialed.ok()) app::FatalExit("初始连接失败: " + dialed.message());
  common::LogLine("客户端已启动，等待接收消息...");
}

void StartListedSources() {
  const auto& entries = app::SettingModel.WebSoketLiveDatas;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Path.empty()) continue;
    common::Clock::sleep_for(kSourceStartGap);
    int index = static_cast<int>(i);
    auto route = [index] {
      const auto& entry = app::SettingModel.WebSoketLiveDatas[static_cast<std::size_t>(index)];
      return RouteListEntry(entry.MsgType, entry.DataSource);
    };
    // The dial may take up to the handshake time-out; the next source does not wait for it.
    auto task = [index, path = entries[i].Path, route] { StartSource(index, path, route); };
    if (!common::spawn(task)) task();
  }
}

}  // namespace

const char* LiveHandlerName(LiveHandlerKind kind) {
  static constexpr std::array<const char*, kHandlerKinds> kNames{
      "PinBallLiveMsg", "PinBallChaoRenLiveMsg", "WaWaLiveMsg", "KOLiveMsg",
      "KOLiveMsgs",     "PrintLiveMsgs",         "AIPrintLiveMsgs"};
  return kNames[static_cast<std::size_t>(kind)];
}

void RegisterLiveHandler(LiveHandlerKind kind, LiveHandler handler) {
  std::lock_guard<std::mutex> lock(Handlers().mu);
  Handlers().handlers[static_cast<std::size_t>(kind)] = std::move(handler);
  Handlers().quick[static_cast<std::size_t>(kind)] = false;
}

void RegisterQuickLiveHandler(LiveHandlerKind kind, LiveHandler handler) {
  std::lock_guard<std::mutex> lock(Handlers().mu);
  Handlers().handlers[static_cast<std::size_t>(kind)] = std::move(handler);
  Handlers().quick[static_cast<std::size_t>(kind)] = true;
}

LiveHandler FindLiveHandler(LiveHandlerKind kind) {
  std::lock_guard<std::mutex> lock(Handlers().mu);
  return Handlers().handlers[static_cast<std::size_t>(kind)];
}

std::optional<LiveHandlerKind> RouteListEntry(std::int64_t msgType, std::int64_t dataSource) {
  if (msgType == 4 && dataSource == 1) return LiveHandlerKind::PinBallChaoRenLiveMsg;
  if (msgType == 4 && dataSource == 0) return LiveHandlerKind::PinBallLiveMsg;
  if (msgType == 5 && dataSource == 0) return LiveHandlerKind::WaWaLiveMsg;
  if (msgType == 7 && dataSource == 0) return LiveHandlerKind::KOLiveMsg;
  return std::nullopt;
}

std::optional<LiveHandlerKind> RouteSingleSource(std::int64_t deviceType) {
  switch (deviceType) {
    case 2:  // KO ranking
    case 4:  // laser
      return LiveHandlerKind::KOLiveMsgs;
    case 3:  // thermal printer
      return LiveHandlerKind::PrintLiveMsgs;
    case 5:  // printer word game
      return LiveHandlerKind::AIPrintLiveMsgs;
    default:
      return std::nullopt;
  }
}

std::shared_ptr<LiveDispatcher> LiveDispatcher::Create(int sourceIndex, Route route, std::size_t maxRunning,
                                                       std::size_t backlogCapacity, Spawn spawn) {
  if (!spawn) spawn = [](std::function<void()> fn) { return common::spawn(std::move(fn)); };
  return std::shared_ptr<LiveDispatcher>(new LiveDispatcher(sourceIndex, std::move(route), maxRunning == 0 ? 1 : maxRunning,
                                                            backlogCapacity, std::move(spawn)));
}

LiveDispatcher::LiveDispatcher(int sourceIndex, Route route, std::size_t maxRunning, std::size_t backlogCapacity,
                               Spawn spawn)
    : sourceIndex_(sourceIndex), route_(std::move(route)), maxRunning_(maxRunning),
      backlogCapacity_(backlogCapacity), spawn_(std::move(spawn)) {}

void LiveDispatcher::Deliver(std::string bytes) {
  std::optional<LiveHandlerKind> kind = route_ ? route_() : std::nullopt;
  auto [handler, quick] = kind ? FindHandler(*kind) : std::pair<LiveHandler, bool>();
  std::unique_lock<std::mutex> lock(mu_);
  ++stats_.received;
  if (!handler) {
    ++stats_.dropped;
    return;
  }
  ++stats_.routed;
  Job job{std::move(handler), std::move(bytes)};
  if (quick) {
    lock.unlock();
    return RunHere(job);
  }
  if (stats_.running < maxRunning_) {
    ++stats_.running;
    if (stats_.running > stats_.peakRunning) stats_.peakRunning = stats_.running;
    lock.unlock();
    Start(std::move(job));
    return;
  }
  // Every handler task is busy: wait in arrival order, and hold the reader while the backlog is full.
  backlogRoom_.wait(lock, [&] { return backlog_.size() < backlogCapacity_ || stats_.running < maxRunning_; });
  if (backlog_.empty() && stats_.running < maxRunning_) {
    ++stats_.running;
    if (stats_.running > stats_.peakRunning) stats_.peakRunning = stats_.running;
    lock.unlock();
    Start(std::move(job));
    return;
  }
  backlog_.push_back(std::move(job));
}

void LiveDispatcher::Start(Job job) {
  auto self = shared_from_this();
  auto shared = std::make_shared<Job>(std::move(job));
  if (spawn_([self, shared] { self->RunJobs(std::move(*shared)); })) return;
  // The pool refused (and logged it): the reader runs the handler itself, which also slows the source.
  RunJobs(std::move(*shared));
}

void LiveDispatcher::RunHere(const Job& job) {
  try {
    job.handler(job.bytes, sourceIndex_);
  } catch (const std::exception& e) {
    common::LogLine(std::string("live message handler ended by exception: ") + e.what());
  }
}

void LiveDispatcher::RunJobs(Job job) {
  for (;;) {
    RunHere(job);
    std::unique_lock<std::mutex> lock(mu_);
    if (backlog_.empty()) {
      --stats_.running;
      lock.unlock();
      backlogRoom_.notify_one();
      return;
    }
    job = std::move(backlog_.front());
    backlog_.pop_front();
    lock.unlock();
    backlogRoom_.notify_one();
  }
}

LiveDispatchStats LiveDispatcher::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  LiveDispatchStats stats = stats_;
  stats.backlog = backlog_.size();
  return stats;
}

std::vector<LiveSourceSnapshot> LiveSourceSnapshots() {
  std::vector<std::shared_ptr<LiveSource>> sources;
  {
    std::lock_guard<std::mutex> lock(Sources().mu);
    sources = Sources().sources;
  }
  std::vector<LiveSourceSnapshot> snapshots;
  for (const auto& s : sources) snapshots.push_back({s->index, s->address, s->client->State(), s->dispatcher->Stats()});
  return snapshots;
}

void SetPinBallHooks(PinBallHooks hooks) {
  std::lock_guard<std::mutex> lock(PinBall().mu);
  PinBall().hooks = std::move(hooks);
}

void LoadPinBall() {
  PinBallHooks hooks;
  {
    std::lock_guard<std::mutex> lock(PinBall().mu);
    hooks = PinBall().hooks;
  }
  if (hooks.startBallFeeder) hooks.startBallFeeder();
  const auto& setting = app::SettingModel;
  if (!setting.PinBallSetting.PinBallPort.empty() && hooks.openPinBall) hooks.openPinBall(setting.PinBallSetting.PinBallPort);
  if (setting.WebSoketType == 1) {
    StartListedSources();
  } else if (setting.WebSoketType == 0 && !setting.WebSoketPath.empty()) {
    StartSource(-1, setting.WebSoketPath, [] { return RouteSingleSource(app::SettingModel.DeviceType); });
  }
}

}  // namespace logic
