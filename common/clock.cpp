#include "common/clock.h"

#include <atomic>
#include <thread>
#include <unordered_set>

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

// Manual mode: the time, in ticks of Clock::duration since the epoch.
std::atomic<bool> manual_mode{false};
std::atomic<Clock::duration::rep> manual_ticks{0};

Clock::time_point now_locked(const Anchor& a) {
  auto elapsed = std::chrono::steady_clock::now() - a.steady;
  auto scaled = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::nano>(std::chrono::duration<double, std::nano>(elapsed).count() * a.speed));
  return a.wall + scaled;
}

}  // namespace

// The timed waits of manual mode. Lock order: a waiter's own mutex, then registry_mu. Advance
// holds registry_mu and only try-locks a waiter's mutex, backing off when it is taken, so the
// order is never inverted; and because a wait is unlisted under registry_mu, a listed wait's
// mutex and condition variable stay alive while Advance uses them.
class ClockRegistry {
 public:
  static ClockRegistry& Get() {
    static auto* registry = new ClockRegistry();  // never destroyed: waiters may outlive statics
    return *registry;
  }

  void List(const Clock::ManualWait* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.insert(w);
    listed_.notify_all();
  }

  void Unlist(const Clock::ManualWait* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.erase(w);
  }

  // Notifies every listed wait due at `now` under its own mutex; retries those whose mutex is busy.
  void WakeDue(Clock::time_point now) {
    std::unordered_set<const Clock::ManualWait*> woken;
    for (;;) {
      bool busy = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Clock::ManualWait* w : waits_) {
          if (w->deadline > now || woken.count(w)) continue;
          if (!w->mu->try_lock()) {
            busy = true;
            continue;
          }
          w->cv->notify_all();
          w->mu->unlock();
          woken.insert(w);
        }
      }
      if (!busy) return;
      std::this_thread::yield();
    }
  }

  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return PendingLocked();
  }

  bool AwaitPending(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return listed_.wait_for(lock, limit, [&] { return PendingLocked() >= n; });
  }

 private:
  // Requires mu_ held. Counted waits whose deadline is still ahead: a wait that Advance has made
  // due no longer counts, even before its task has woken and unlisted it.
  std::size_t PendingLocked() const {
    auto now = Clock::now();
    std::size_t n = 0;
    for (const Clock::ManualWait* w : waits_) n += w->counted && w->deadline > now;
    return n;
  }

  std::mutex mu_;
  std::condition_variable listed_;                      // notified when a wait is listed
  std::unordered_set<const Clock::ManualWait*> waits_;  // guarded by mu_
};

Clock::ManualWait::ManualWait(std::mutex* m, std::condition_variable* c, time_point d, bool count)
    : mu(m), cv(c), deadline(d), counted(count) {
  ClockRegistry::Get().List(this);
}

Clock::ManualWait::~ManualWait() { ClockRegistry::Get().Unlist(this); }

Clock::time_point Clock::now() {
  if (manual_mode.load(std::memory_order_acquire)) return time_point(duration(manual_ticks.load()));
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
  if (!manual()) {
    std::this_thread::sleep_for(to_real(d));
    return;
  }
  sleep_until(now() + std::chrono::duration_cast<duration>(d));
}

void Clock::sleep_until(time_point deadline) {
  if (!manual()) {
    auto left = deadline - now();
    if (left > duration::zero()) std::this_thread::sleep_for(to_real(left));
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  wait_until(lock, cv, deadline, [] { return false; });
}

void Clock::set_speed(double factor) {
  if (!(factor > 0)) return;
  std::lock_guard<std::mutex> lock(anchor_mu);
  Clock::time_point wall_now = manual()                ? time_point(duration(manual_ticks.load()))
                               : ever_scaled.load()    ? now_locked(anchor)
                                                       : std::chrono::system_clock::now();
  anchor = Anchor{wall_now, std::chrono::steady_clock::now(), factor};
  current_speed.store(factor);
  ever_scaled.store(true, std::memory_order_release);
  manual_mode.store(false, std::memory_order_release);
}

double Clock::speed() { return current_speed.load(std::memory_order_relaxed); }

void Clock::SetManual() { SetManual(now()); }

void Clock::SetManual(time_point start) {
  manual_ticks.store(start.time_since_epoch().count());
  current_speed.store(1.0);
  manual_mode.store(true, std::memory_order_release);
}

bool Clock::manual() { return manual_mode.load(std::memory_order_acquire); }

void Clock::Advance(duration d) {
  if (!manual() || d < duration::zero()) return;
  auto ticks = manual_ticks.fetch_add(d.count()) + d.count();
  ClockRegistry::Get().WakeDue(time_point(duration(ticks)));
}

std::size_t Clock::Waiters() { return ClockRegistry::Get().Pending(); }

bool Clock::AwaitWaiters(std::size_t n, std::chrono::milliseconds limit) {
  return ClockRegistry::Get().AwaitPending(n, limit);
}

}  // namespace common
