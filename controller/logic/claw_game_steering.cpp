#include "controller/logic/claw_game_steering.h"

#include <mutex>

#include "common/clock.h"
#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/claw_game_queue.h"
#include "controller/logic/claw_game_turns.h"
#include "controller/logic/relay_frames.h"

namespace logic {

namespace {

// The claw's relay board answers at Modbus address 1.
constexpr std::int64_t kClawBoard = 1;

void WriteRelay(std::int64_t n, bool on) {
  const BuiltFrame frame = ModbusRelayFrame(kClawBoard, n - 1, on);
  if (frame.ok()) ClawActions()->writeClaw(frame.bytes);
  common::Clock::sleep_for(kClawRelayPause);
}

// Clears isHand when the command that set it ends, however it ends.
struct HandRelease {
  ~HandRelease() { isHand.store(false); }
};

// Uses one grab of the head entry when it is `id`'s with grabs left. Returns the entry's serial,
// or 0 when the command must not run. Takes updateMutex.
std::uint64_t UseGrab(const ClawGameActions& actions, const std::string& id) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(updateMutex);
    auto& queue = WaWaJiQueuingGameplayList;
    // The head may have changed since the event was checked (turn timer, watchdog, a win).
    if (queue.empty() || queue.front().player.Oid != id || queue.front().player.AvailableCount <= 0) return 0;
    --queue.front().player.AvailableCount;
    StageWaWaJiGameWebData();
    serial = queue.front().serial;
  }
  SendStagedWaWaJiGameWebData(actions);
  return serial;
}

// After the grab cycle: the entry leaves when it is still at the head with no grabs left.
void LeaveWhenUsedUp(const ClawGameActions& actions, std::uint64_t serial) {
  {
    std::lock_guard lock(updateMutex);
    auto& queue = WaWaJiQueuingGameplayList;
    if (queue.empty() || queue.front().serial != serial || queue.front().player.AvailableCount > 0) return;
    ResetHeadWatchdog();
    queue.pop_front();
    StageWaWaJiGameWebData();
  }
  SendStagedWaWaJiGameWebData(actions);
}

void Steer(std::string_view digits) {
  if (digits.size() > kClawMaxSteeringDigits) {
    common::LogLine("claw machine: steering cut to " + std::to_string(kClawMaxSteeringDigits) + " of " +
                    std::to_string(digits.size()) + " digits");
    digits = digits.substr(0, kClawMaxSteeringDigits);
  }
  for (char c : digits) OPWaWajiRelay(c - '0');
  OPWaWajiRelay(kClawGrabRelay);
  CloseWaWajRelay(kClawGrabRelay);
  LastRelayNumber.store(0);
}

}  // namespace

void OpenWaWajRelay(std::int64_t n) { WriteRelay(n, true); }

void CloseWaWajRelay(std::int64_t n) { WriteRelay(n, false); }

void OPWaWajiRelay(std::int64_t n) {
  const std::int64_t last = LastRelayNumber.load();
  if (last != 0 && last != n) CloseWaWajRelay(last);
  OpenWaWajRelay(n);
  LastRelayNumber.store(n);
}

void HandChanOPMsg(const std::string& command, const std::string& id) {
  if (isHand.exchange(true)) return;  // another command drives the claw
  HandRelease release;
  if (!IsSteeringCommand(command)) return;
  auto actions = ClawActions();
  const std::uint64_t serial = UseGrab(*actions, id);
  if (serial == 0) return;
  LeaderboardDB* db = actions->store ? actions->store() : nullptr;
  if (db != nullptr) db->IncrementUserCount(id, 1);  // a viewer without a record is left out
  Steer(command);
  common::Clock::sleep_for(kClawGrabCycle);
  LeaveWhenUsedUp(*actions, serial);
  common::Clock::sleep_for(kClawTurnPause);
  Start();
}

}  // namespace logic
