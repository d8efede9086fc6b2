#include "controller/logic/relay_cascade.h"

#include <algorithm>
#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/relay_timing.h"
#include "controller/logic/serial_ports.h"

namespace logic {

namespace {

// The port the progress relays are on.
constexpr std::int64_t kProgressPort = 0;

std::string RelayName(const model::RelayModel& relay) {
  return std::to_string(relay.ModbusSubNo) + "-" + std::to_string(relay.RelayNumber);
}

// `position` modulo `n` (n > 0), never negative.
std::int64_t Wrap(std::int64_t position, std::int64_t n) {
  const std::int64_t r = position % n;
  return r < 0 ? r + n : r;
}

// The Modbus relay frame of `relay`, or nothing (logged with the field at fault).
std::optional<SerialFrame> RelayFrame(const model::RelayModel& relay, bool on) {
  BuiltFrame frame = ModbusRelayFrame(relay.ModbusSubNo, relay.RelayNumber, on);
  if (frame.ok()) return std::move(frame.bytes);
  common::LogLine("[继电器执行] " + RelayName(relay) + " frame not sent: " + frame.fault);
  return std::nullopt;
}

// Switches `relay` off after CloseDuration, in a task of its own.
void StartCascadeOff(std::int64_t index, const model::RelayModel& relay, SerialFrame off) {
  if (relay.CloseDuration <= 0) return;
  common::spawn([index, relay, off = std::move(off)] {
    RelayWait(relay.TimeType, relay.CloseDuration);
    PostSerialFrame(index, off);
    common::LogLine("[继电器执行 关] " + RelayName(relay));
  });
}

// One cascade step: the relay goes on, stays on for its Duration, then its sub-cascades and its
// off task start and the step returns while the relay is still on.
void CascadeStep(std::int64_t index, const model::RelayModel& relay, const char* logTag) {
  common::LogLine(std::string(logTag) + " " + RelayName(relay));
  if (relay.RelayType != 1) return;
  std::optional<SerialFrame> on = RelayFrame(relay, true);
  std::optional<SerialFrame> off = RelayFrame(relay, false);
  if (!on || !off) return;
  PostSerialFrame(index, std::move(*on));
  RelayWait(relay.TimeType, relay.Duration);
  for (const auto* sub : {&relay.SubRelayModels_01, &relay.SubRelayModels_02, &relay.SubRelayModels_03}) {
    if (!sub->empty()) common::spawn([index, list = *sub] { OpenSubRelays(index, list); });
  }
  StartCascadeOff(index, relay, std::move(*off));
}

// The relays from ExecutionIndex up to ExecutionCount, one every kProgressOnTime.
void RunProgressRelays() {
  const auto& relays = app::SettingModel.RelayModels;
  for (;;) {
    const std::int64_t at = app::ExecutionIndex.load();
    if (at < 0 || at >= app::ExecutionCount.load() || at >= static_cast<std::int64_t>(relays.size())) return;
    const model::RelayModel& relay = relays[static_cast<std::size_t>(at)];
    common::LogLine("[继电器执行] " + RelayName(relay));
    if (relay.RelayType == 1) {
      std::optional<SerialFrame> on = RelayFrame(relay, true);
      std::optional<SerialFrame> off = RelayFrame(relay, false);
      if (on && off) {
        PostSerialFrame(kProgressPort, std::move(*on));
        common::Clock::sleep_for(kProgressOnTime);
        common::spawn([off = std::move(*off)] {
          common::Clock::sleep_for(kProgressOffDelay);
          PostSerialFrame(kProgressPort, off);
        });
      }
    }
    app::ExecutionIndex.fetch_add(1);
  }
}

}  // namespace

void OpenSubRelays(std::int64_t index, const std::vector<model::RelayModel>& list) {
  for (const model::RelayModel& relay : list) CascadeStep(index, relay, "[继电器执行 开]");
}

void OpenSubRelaysByStartAndCount(std::int64_t index, std::int64_t start, std::int64_t count,
                                  const std::vector<model::RelayModel>& list) {
  const auto n = static_cast<std::int64_t>(list.size());
  if (n == 0 || count <= 0) return;
  // A window over the list covers each relay once at most: a second turn would switch a relay
  // on again while its first off task is still pending.
  const std::int64_t steps = std::min(count, n);
  for (std::int64_t k = 0, p = Wrap(start, n); k < steps; ++k, p = (p + 1) % n) {
    CascadeStep(index, list[static_cast<std::size_t>(p)], "[继电器执行 开]");
  }
}

void OpenSignlRelay(std::int64_t index, const std::vector<model::RelayModel>& list, std::int64_t k) {
  if (list.empty()) return;
  CascadeStep(index, list[static_cast<std::size_t>(Wrap(k, static_cast<std::int64_t>(list.size())))], "[继电器执行]");
}

void OpenOverallSituationRelays(std::int64_t index, std::int64_t count, const std::vector<model::RelayModel>& list) {
  const auto n = static_cast<std::int64_t>(list.size());
  const std::int64_t cursor = app::ExecutionIndex.load();
  common::LogLine("[执行次数] " + std::to_string(cursor) + "-" + std::to_string(count) + " 总的继电数量 " + std::to_string(n));
  if (n == 0 || count <= 0) return;
  const std::int64_t from = Wrap(cursor, n);
  for (std::int64_t k = 0, p = from; k < count; ++k, p = (p + 1) % n) OpenSignlRelay(index, list, p);
  app::ExecutionIndex.store((from + count % n) % n);
}

void ProgressRelayTask() {
  for (;;) {
    // The configuration is complete only once SettingLoad has run; the task starts before it.
    if (app::SettingLoaded.load(std::memory_order_acquire)) RunProgressRelays();
    common::Clock::sleep_for(kProgressPoll);
  }
}

}  // namespace logic
