#include "common/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace common {
namespace {

struct Anchor {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  double speed;
};

std::mutex anchor_mu;
Anchor anchor{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), 1.0};  // guarded by anchor_mu
std::atomic<double> current_speed{1.0};
std::atomic<bool> ever_scaled{false};  // once set, now() follows the anchor even at speed 1

Clock::time_point now_locked(const Anchor& a) {
  auto elapsed = std::chrono::steady_clock::now() - a.steady;
  auto scaled = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::nano>(std::chrono::duration<double, std::nano>(elapsed).count() * a.speed));
  return a.wall + scaled;
}

}  // namespace

Clock::time_point Clock::now() {
  if (!ever_scaled.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(anchor_mu);
  return now_locked(anchor);
}

std::chrono::nanoseconds Clock::to_real(std::chrono::nanoseconds d) {
  double s = current_speed.load(std::memory_order_relaxed);
  if (s == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(d.count()) / s));
}

void Clock::sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  std::this_thread::sleep_for(to_real(d));
}

void Clock::set_speed(double factor) {
  if (!(factor > 0)) return;
  std::lock_guard<std::mutex> lock(anchor_mu);
  auto wall_now = ever_scaled.load() ? now_locked(anchor) : std::chrono::system_clock::now();
  anchor = Anchor{wall_now, std::chrono::steady_clock::now(), factor};
  current_speed.store(factor);
  ever_scaled.store(true, std::memory_order_release);
}

double Clock::speed() { return current_speed.load(std::memory_order_relaxed); }

}  // namespace common
