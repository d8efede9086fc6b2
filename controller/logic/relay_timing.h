// The waits of the relay and device actions: a record's amount in the unit its TimeType names,
// clamped to a sane range, slept on the clock. Any task may call these; they block only the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace logic {

// The longest single wait of a relay or device action. A configured on-time of days (or a
// negative one) is a typing error, not a show: it is clamped to this, so a dispatch queue is
// never held for longer.
inline constexpr std::chrono::milliseconds kMaxRelayWait = std::chrono::hours(1);

inline std::chrono::milliseconds ClampedRelayWait(std::chrono::milliseconds::rep ms) {
  return std::chrono::milliseconds(std::clamp<std::chrono::milliseconds::rep>(ms, 0, kMaxRelayWait.count()));
}

// `amount` seconds for TimeType 0, milliseconds for 1, no time for any other TimeType.
inline std::chrono::milliseconds RelayWaitTime(std::int64_t timeType, std::int64_t amount) {
  const std::int64_t capped = std::clamp<std::int64_t>(amount, 0, kMaxRelayWait.count());
  if (timeType == 0) return ClampedRelayWait(capped * 1000);
  if (timeType == 1) return ClampedRelayWait(capped);
  return std::chrono::milliseconds(0);
}

// WaitDuration's own unit: seconds for TimeType 0, milliseconds for every other TimeType.
inline std::chrono::milliseconds WaitDurationTime(std::int64_t timeType, std::int64_t amount) {
  return RelayWaitTime(timeType == 0 ? 0 : 1, amount);
}

inline void SleepRelayWait(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds(0)) common::Clock::sleep_for(d);
}

// Waits `amount` in the unit of `timeType`.
inline void RelayWait(std::int64_t timeType, std::int64_t amount) { SleepRelayWait(RelayWaitTime(timeType, amount)); }

}  // namespace logic
