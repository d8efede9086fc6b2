#include "controller/logic/slot_machine_draws.h"

#include <algorithm>

namespace logic {

WinningNumber DrawWinningNumber(const std::vector<model::SlotMachineWinningNumberModel>& numbers,
                                const UnitDraw& unit) {
  if (numbers.empty()) return {};
  const std::size_t at = model::PositiveWeightedIndex(numbers, unit()).value_or(0);
  return {numbers[at].Number, &numbers[at]};
}

std::int64_t DrawWinningTime(const std::vector<model::SlotMachineWinningTimeModel>& times, const UnitDraw& unit) {
  if (times.empty()) return 0;
  return model::WeightedChoiceAt(times, unit())->Time;
}

std::vector<std::size_t> DrawWinners(const std::vector<model::SlotMachineRelayModel>& prizes, std::int64_t number,
                                     const UnitDraw& unit) {
  std::vector<std::size_t> winners;
  std::vector<bool> drawn(prizes.size(), false);
  auto not_drawn = [&](std::size_t i) { return !drawn[i]; };
  // Rounds after the last prize with a weight add nothing, so a huge number ends early.
  for (std::int64_t round = 0; round < number; ++round) {
    std::optional<std::size_t> at = model::PositiveWeightedIndex(prizes, unit(), not_drawn);
    if (!at) break;
    drawn[*at] = true;
    winners.push_back(*at);
  }
  return winners;
}

std::optional<std::string> DrawFinalKey(const std::vector<model::SlotMachineWinningKeyModel>& keys,
                                        const UnitDraw& unit) {
  std::optional<std::size_t> at = model::PositiveWeightedIndex(keys, unit());
  if (!at || keys[*at].Key.empty()) return std::nullopt;
  return keys[*at].Key;
}

std::size_t DrawPosition(std::size_t n, const UnitDraw& unit) {
  return std::min(n - 1, static_cast<std::size_t>(unit() * static_cast<double>(n)));
}

}  // namespace logic
