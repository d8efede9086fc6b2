#include "controller/model/weighted_choice.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace model {
namespace {

std::atomic<uint64_t> draw_sequence{0};

// splitmix64: one well-mixed 64-bit output per seed, so nearby seeds
// (consecutive nanoseconds) give unrelated draws.
uint64_t Mix(uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

double DrawUnitInterval() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         common::Clock::now().time_since_epoch())
                         .count();
  const uint64_t sequence = draw_sequence.fetch_add(1, std::memory_order_relaxed);
  const uint64_t bits = Mix(uint64_t(nanos) ^ Mix(sequence));
  return double(bits >> 11) * 0x1p-53;  // 53 random bits: exactly representable, < 1
}

}  // namespace model
