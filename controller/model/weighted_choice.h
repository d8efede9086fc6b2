// Picks one entry of a list by the entries' Probability weights: key music,
// key speech, blind boxes and slot-machine draws. Any task may call it; the
// random source is re-seeded for every draw and shared by nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace model {

// A uniform number in [0, 1) from a source seeded afresh from the current
// time in nanoseconds. A process-wide sequence number is mixed into the seed
// so that draws made by two tasks in the same clock tick still differ.
double DrawUnitInterval();

// Adds up the weights, draws target = DrawUnitInterval() * sum, and returns
// the first entry whose running sum reaches the target; the first entry when
// none does (all weights 0, for instance). Returns nullptr for an empty list.
// The pointer is into `items`.
template <class Record>
const Record* WeightedChoice(const std::vector<Record>& items);

// WeightedChoice with the uniform number `unit` (in [0, 1)) given, for callers
// that draw it themselves.
template <class Record>
const Record* WeightedChoiceAt(const std::vector<Record>& items, double unit) {
  if (items.empty()) return nullptr;
  double total = 0;
  for (const Record& item : items) total += item.Probability;
  const double target = unit * total;
  double running = 0;
  for (const Record& item : items) {
    running += item.Probability;
    if (running >= target) return &item;
  }
  return &items.front();
}

template <class Record>
const Record* WeightedChoice(const std::vector<Record>& items) {
  if (items.empty()) return nullptr;
  return WeightedChoiceAt(items, DrawUnitInterval());
}

// The draw among the entries that `admit(position)` accepts and whose weight
// is above 0: target = unit * (sum of their weights), and the first of them
// whose running sum reaches the target wins. Entries of weight 0 (or below)
// are never chosen. Returns the winner's position, or nullopt when no admitted
// entry has a weight (an empty list included). `unit` is in [0, 1).
template <class Record, class Admit>
std::optional<std::size_t> PositiveWeightedIndex(const std::vector<Record>& items, double unit, Admit admit) {
  auto counts = [&](std::size_t i) { return items[i].Probability > 0 && admit(i); };
  double total = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (counts(i)) total += items[i].Probability;
  if (!(total > 0)) return std::nullopt;
  const double target = unit * total;
  double running = 0;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!counts(i)) continue;
    running += items[i].Probability;
    last = i;
    if (running >= target) return i;
  }
  return last;  // rounding left the sum a hair below the target: the last admitted entry
}

template <class Record>
std::optional<std::size_t> PositiveWeightedIndex(const std::vector<Record>& items, double unit) {
  return PositiveWeightedIndex(items, unit, [](std::size_t) { return true; });
}

}  // namespace model
