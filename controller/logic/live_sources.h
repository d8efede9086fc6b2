// Live-data sources: LoadPinBall brings up the sources of liveData.json (one ReconnectingClient
// each) and routes every message to the game handler the configuration names. The games install
// their handlers with RegisterLiveHandler; a message whose handler is not installed is counted
// and dropped. Each handler call is a task of its own, but a source runs at most
// kMaxHandlerTasksPerSource at once; further messages wait in a bounded backlog in arrival order,
// and a full backlog makes the source's read task wait (back-pressure on the live tool).
// Any task may register handlers and read the snapshots; LoadPinBall runs once, as a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/logic/LiveWebSoket.h"

namespace logic {

// Handler tasks one source may run at once.
inline constexpr std::size_t kMaxHandlerTasksPerSource = 256;
// Messages of one source waiting for a handler task; when full the source's reader waits.
inline constexpr std::size_t kSourceBacklogCapacity = 4096;
// Client settings of every source.
inline constexpr int kSourceReconnectAttempts = 10;
inline constexpr std::chrono::seconds kSourceReconnectDelay{2};
// Sources of a list come up this far apart.
inline constexpr std::chrono::seconds kSourceStartGap{2};

// The game handlers a message can be routed to.
enum class LiveHandlerKind {
  PinBallLiveMsg,
  PinBallChaoRenLiveMsg,
  WaWaLiveMsg,
  KOLiveMsg,
  KOLiveMsgs,
  PrintLiveMsgs,
  AIPrintLiveMsgs,
};
const char* LiveHandlerName(LiveHandlerKind kind);

// Called with the raw message and the source index (handlers of the single source ignore it).
using LiveHandler = std::function<void(const std::string& bytes, int sourceIndex)>;

// Installs (or replaces) the handler of `kind`; an empty function removes it. Any task.
void RegisterLiveHandler(LiveHandlerKind kind, LiveHandler handler);
// Installs a handler that never waits for long (what it waits for runs in tasks it starts): the
// source's read task calls it itself, in arrival order, sparing a task hand-off per message. A
// busy room's largest cost is those hand-offs. Any task.
void RegisterQuickLiveHandler(LiveHandlerKind kind, LiveHandler handler);
// The installed handler, or an empty function.
LiveHandler FindLiveHandler(LiveHandlerKind kind);

// Routing of a source of the list, by its MsgType and DataSource; none drops the message.
std::optional<LiveHandlerKind> RouteListEntry(std::int64_t msgType, std::int64_t dataSource);
// Routing of the single source, by DeviceType; none drops the message.
std::optional<LiveHandlerKind> RouteSingleSource(std::int64_t deviceType);

struct LiveDispatchStats {
  std::uint64_t received = 0;  // messages handed over by the reader
  std::uint64_t routed = 0;    // given to an installed handler
  std::uint64_t dropped = 0;   // no route, or no handler installed for it
  std::size_t running = 0;     // handler tasks running now
  std::size_t peakRunning = 0;
  std::size_t backlog = 0;     // routed messages waiting for a handler task
};

// The routing and the bounded handler tasks of one source. Deliver is called by the source's
// read task only; the handler tasks run on the process pool (or `spawn` for tests).
class LiveDispatcher : public std::enable_shared_from_this<LiveDispatcher> {
 public:
  using Route = std::function<std::optional<LiveHandlerKind>()>;
  using Spawn = std::function<bool(std::function<void()>)>;

  static std::shared_ptr<LiveDispatcher> Create(int sourceIndex, Route route,
                                                std::size_t maxRunning = kMaxHandlerTasksPerSource,
                                                std::size_t backlogCapacity = kSourceBacklogCapacity,
                                                Spawn spawn = {});

  // Routes one message; waits while the backlog is full.
  void Deliver(std::string bytes);
  LiveDispatchStats Stats() const;

 private:
  struct Job {
    LiveHandler handler;
    std::string bytes;
  };
  void RunHere(const Job& job);
  LiveDispatcher(int sourceIndex, Route route, std::size_t maxRunning, std::size_t backlogCapacity, Spawn spawn);
  void Start(Job job);
  // Runs `job`, then the backlog's oldest jobs while there are any, in the same task.
  void RunJobs(Job job);

  const int sourceIndex_;
  const Route route_;
  const std::size_t maxRunning_;
  const std::size_t backlogCapacity_;
  const Spawn spawn_;

  mutable std::mutex mu_;
  std::condition_variable backlogRoom_;  // a backlog entry was taken
  std::deque<Job> backlog_;              // guarded by mu_
  LiveDispatchStats stats_;              // guarded by mu_ (backlog is filled in by Stats)
};

// What the diagnostics page shows of one source.
struct LiveSourceSnapshot {
  int index = -1;  // position in WebSoketLiveDatas; -1 for the single source
  std::string address;
  ReconnectingClientState client;
  LiveDispatchStats dispatch;
};
std::vector<LiveSourceSnapshot> LiveSourceSnapshots();

// Steps of the pinball machine link that LoadPinBall runs before the sources; empty until the
// pinball link installs them (before start-up).
struct PinBallHooks {
  std::function<void()> startBallFeeder;
  std::function<void(const std::string& port)> openPinBall;  // opens the machine and starts its reader
};
void SetPinBallHooks(PinBallHooks hooks);

// Starts the pinball link and the sources configured in app::SettingModel. The first dial of a
// source that fails ends the process (status 1). Run once as a task at start-up; returns once
// every source is up (the clients' own tasks then do the work).
void LoadPinBall();

}  // namespace logic
