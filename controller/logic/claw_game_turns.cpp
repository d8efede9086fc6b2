#include "controller/logic/claw_game_turns.h"

#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/claw_game_queue.h"

namespace logic {

namespace {

void AnnounceTurnLater(std::shared_ptr<const ClawGameActions> actions) {
  auto later = [actions] {
    common::Clock::sleep_for(kClawNextTurnPause);
    SendClawMessage(*actions, kClawTurnStarts, nullptr);
  };
  if (!common::spawn(later)) common::LogLine("claw machine: no task to announce the next turn");
}

}  // namespace

void Start() {
  auto actions = ClawActions();
  if (ClawQueueSize() == 0) return;
  SendClawMessage(*actions, kClawTurnStarts, nullptr);
  if (!common::spawn(CheckCurUserIsOP)) common::LogLine("claw machine: no task for the turn timer");
}

void CheckCurUserIsOP() {
  std::string oid;
  {
    std::lock_guard lock(updateMutex);
    if (WaWaJiQueuingGameplayList.empty()) return;
    const auto& head = WaWaJiQueuingGameplayList.front().player;
    oid = head.Oid;
    common::Print("30秒前 " + head.Nickname);
  }
  common::Clock::sleep_for(kClawTurnTime);
  auto actions = ClawActions();
  {
    std::lock_guard lock(updateMutex);
    auto& queue = WaWaJiQueuingGameplayList;
    if (queue.empty()) return;
    common::Print("30秒后 " + queue.front().player.Nickname);
    if (queue.front().player.Oid != oid) return;
    // The check and the removal share one hold of the lock: the entry removed is the one checked.
    ResetHeadWatchdog();
    common::Print("直接删除");
    queue.pop_front();
    StageWaWaJiGameWebData();
  }
  SendStagedWaWaJiGameWebData(*actions);
  AnnounceTurnLater(actions);
}

void ResetHeadWatchdog() {
  ChekLast.clear();
  ChekNub = 0;
}

void HeadWatchdogTick() {
  std::lock_guard lock(updateMutex);
  auto& queue = WaWaJiQueuingGameplayList;
  if (queue.empty()) {
    ResetHeadWatchdog();
    return;
  }
  if (queue.front().player.Oid == ChekLast) {
    if (++ChekNub >= kClawWatchdogLimit) {
      common::Print("直接删除");
      queue.pop_front();
      ChekNub = 0;  // the next head, even another entry of the same viewer, gets its full minute
      ChekLast = queue.empty() ? std::string() : queue.front().player.Oid;
      return;
    }
  } else {
    ChekNub = 0;
  }
  ChekLast = queue.front().player.Oid;
}

void HeadWatchdogTask() {
  for (;;) {
    common::Clock::sleep_for(kClawWatchdogTick);
    HeadWatchdogTick();
  }
}

}  // namespace logic
