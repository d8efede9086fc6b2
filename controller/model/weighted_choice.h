// Picks one entry of a list by the entries' Probability weights: key music,
// key speech, blind boxes and slot-machine draws. Any task may call it; the
// random source is re-seeded for every draw and shared by nothing.
#pragma once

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
const Record* WeightedChoice(const std::vector<Record>& items) {
  if (items.empty()) return nullptr;
  double total = 0;
  for (const Record& item : items) total += item.Probability;
  const double target = DrawUnitInterval() * total;
  double running = 0;
  for (const Record& item : items) {
    running += item.Probability;
    if (running >= target) return &item;
  }
  return &items.front();
}

}  // namespace model
