// The key runs of KO events that came through the live routing. The read task that handled an
// event does not wait for its commit, so nothing else would bound the tasks that later run its
// keys (which may pace runs 50 ms apart for seconds): the reader takes a slot per event with keys
// (Admit, waiting while kMaxKOEventsPending hold one), the committing task hands the run over
// (Run, never waits), and at most kMaxKOKeyTasks tasks run them, the rest waiting in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace logic {

// Tasks running routed events' keys at once, like a source's handler tasks.
inline constexpr std::size_t kMaxKOKeyTasks = 256;
// Events admitted whose keys have not finished starting; a reader beyond it waits (holding its
// live source back), so the backlog of key runs is bounded by it.
inline constexpr std::size_t kMaxKOEventsPending = 4096;

class KOKeyRunner {
 public:
  using Spawn = std::function<bool(std::function<void()>)>;
  // `spawn` starts a task (the process pool when empty).
  explicit KOKeyRunner(Spawn spawn = {}, std::size_t maxTasks = kMaxKOKeyTasks, std::size_t maxPending = kMaxKOEventsPending);

  // Read task: takes a slot for an event with keys, waiting while all are taken.
  void Admit();
  // Committing task: runs the admitted event's keys in a task (now, or when one frees up) and
  // frees its slot once they have run. Never waits; a refused task runs `job` here.
  void Run(std::function<void()> job);

  std::size_t pending() const;
  std::size_t running() const;

 private:
  void Drain(std::function<void()> job);

  const Spawn spawn_;
  const std::size_t maxTasks_, maxPending_;
  mutable std::mutex mu_;
  std::condition_variable room_;                // a slot was freed
  std::size_t admitted_ = 0;                     // guarded by mu_
  std::size_t running_ = 0;                      // guarded by mu_
  std::deque<std::function<void()>> backlog_;    // guarded by mu_; at most maxPending_ entries
};

// The runner of the live routing's KO events.
KOKeyRunner& KOKeys();

}  // namespace logic
