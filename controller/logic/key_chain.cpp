#include "controller/logic/key_chain.h"

#include <utility>

#include "common/console.h"
#include "common/task.h"
#include "controller/logic/event_execution.h"

namespace logic {
namespace {

// The chain of the execution this pool thread runs now; empty pointers mean "no chain": the
// execution is a root (a live event, the keyboard, a timer).
thread_local KeyChain current_chain;

// Written by tests while no follow-up runs; read by follow-up tasks.
std::function<void(const std::string&, std::int64_t)> follow_up_executor;

KeyChain FreshRoot() {
  return KeyChain{0, std::make_shared<std::atomic<std::int64_t>>(0), std::make_shared<std::atomic<bool>>(false)};
}

// The chain a follow-up of `chain` continues.
KeyChain NextFrom(KeyChain chain, bool afterPause) {
  if (afterPause) {
    chain.executions = std::make_shared<std::atomic<std::int64_t>>(0);
  } else {
    ++chain.hops;
  }
  return chain;
}

}  // namespace

KeyChain CurrentKeyChain() { return current_chain.executions ? current_chain : FreshRoot(); }

void RunInKeyChain(const KeyChain& chain, const std::function<void()>& fn) {
  KeyChain saved = std::exchange(current_chain, chain);
  struct Restore {
    KeyChain& slot;
    KeyChain saved;
    ~Restore() { slot = std::move(saved); }
  } restore{current_chain, std::move(saved)};
  fn();
}

KeyChain NextKeyChain(bool afterPause) { return NextFrom(CurrentKeyChain(), afterPause); }

bool SpawnFollowUp(std::function<void()> fn, bool afterPause) {
  return common::spawn([chain = NextKeyChain(afterPause), fn = std::move(fn)] { RunInKeyChain(chain, fn); });
}

std::shared_ptr<const void> KeyChainToken() {
  if (!current_chain.executions) return nullptr;
  return std::make_shared<const KeyChain>(current_chain);
}

std::shared_ptr<const void> KeyChainTokenOrRoot() { return std::make_shared<const KeyChain>(CurrentKeyChain()); }

bool SpawnFollowUpFrom(const std::shared_ptr<const void>& token, std::function<void()> fn, bool afterPause) {
  if (!token) return SpawnFollowUp(std::move(fn), afterPause);
  const KeyChain chain = NextFrom(*static_cast<const KeyChain*>(token.get()), afterPause);
  return common::spawn([chain, fn = std::move(fn)] { RunInKeyChain(chain, fn); });
}

bool KeyChainAllows(const std::string& key) {
  if (!current_chain.executions) return true;  // a root execution
  const std::int64_t started = current_chain.executions->fetch_add(1, std::memory_order_relaxed) + 1;
  if (current_chain.hops <= kMaxChainHops && started <= kMaxChainExecutions) return true;
  if (!current_chain.refused->exchange(true))
    common::LogLine("key chain: \"" + key + "\" not executed: " + std::to_string(current_chain.hops) +
                    " follow-up hops and " + std::to_string(started) +
                    " executions without a pause; a follow-up key leads back to itself");
  return false;
}

void ExecuteFollowUpKey(const std::string& key, std::int64_t executionCount) {
  if (follow_up_executor) return follow_up_executor(key, executionCount);
  EventExecution(key, executionCount);
}

void SetFollowUpExecutor(std::function<void(const std::string&, std::int64_t)> executor) { follow_up_executor = std::move(executor); }

}  // namespace logic
