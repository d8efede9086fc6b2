#include "controller/logic/ko_key_runner.h"

#include <exception>
#include <utility>

#include "common/console.h"
#include "common/task.h"

namespace logic {

KOKeyRunner::KOKeyRunner(Spawn spawn, std::size_t maxTasks, std::size_t maxPending)
    : spawn_(spawn ? std::move(spawn) : Spawn([](std::function<void()> fn) { return common::spawn(std::move(fn)); })),
      maxTasks_(maxTasks == 0 ? 1 : maxTasks),
      maxPending_(maxPending == 0 ? 1 : maxPending) {}

void KOKeyRunner::Admit() {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return admitted_ < maxPending_; });
  ++admitted_;
}

void KOKeyRunner::Run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ >= maxTasks_) return backlog_.push_back(std::move(job));  // admitted: room is certain
    ++running_;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (!spawn_([this, shared] { Drain(std::move(*shared)); })) Drain(std::move(*shared));
}

// Runs `job`, then the backlog's oldest while there are any; each frees its event's slot.
void KOKeyRunner::Drain(std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (const std::exception& e) {
      common::LogLine(std::string("KO keys ended by exception: ") + e.what());
    }
    std::unique_lock<std::mutex> lock(mu_);
    --admitted_;
    room_.notify_one();
    if (backlog_.empty()) {
      --running_;
      return;
    }
    job = std::move(backlog_.front());
    backlog_.pop_front();
  }
}

std::size_t KOKeyRunner::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return admitted_;
}

std::size_t KOKeyRunner::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

KOKeyRunner& KOKeys() {
  static auto* runner = new KOKeyRunner();  // never destroyed: its tasks may outlive main
  return *runner;
}

}  // namespace logic
