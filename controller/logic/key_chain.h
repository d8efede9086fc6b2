// Follow-up key chains: a key's linkages may execute further keys (key sequences, execution
// counts, blind boxes, crowdfunding, condition keys, slot-machine and colour keys), and those keys
// may name the first one again. Every task started for a follow-up carries its chain, so a chain
// that keeps executing keys without a pause is refused before it can exhaust the task pool.
// Any task may call these functions; a chain is shared by the tasks it started (atomics only).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace logic {

// Hops without a pause that one chain may make, and executions it may start in all without a
// pause. Both are far beyond any show a streamer builds by hand; a loop reaches them in moments.
inline constexpr std::int64_t kMaxChainHops = 32;
inline constexpr std::int64_t kMaxChainExecutions = 4096;

struct KeyChain {
  std::int64_t hops = 0;  // hops without a pause from the chain's root; fixed per task
  std::shared_ptr<std::atomic<std::int64_t>> executions;  // started in this chain without a pause
  std::shared_ptr<std::atomic<bool>> refused;              // set when the chain was refused once
};

// The chain of the execution running in this task; a fresh root when none.
KeyChain CurrentKeyChain();

// Runs `fn` in this task as part of `chain` (restores the task's own chain afterwards).
void RunInKeyChain(const KeyChain& chain, const std::function<void()>& fn);

// The chain a follow-up started now continues: one hop further when `afterPause` is false; the
// same depth, with a fresh execution budget, when a pause separates it from its cause.
KeyChain NextKeyChain(bool afterPause);

// Starts a task that runs `fn` in the chain of a follow-up (see NextKeyChain). False when the
// pool refused the task (it logged why).
bool SpawnFollowUp(std::function<void()> fn, bool afterPause = false);

// The running chain as a token that queued work carries (RelayModel::followUpChain); empty when
// the running execution is a root, so roots cost nothing.
std::shared_ptr<const void> KeyChainToken();

// The running chain's token, or a new root's when none runs: the follow-ups of one action share it.
std::shared_ptr<const void> KeyChainTokenOrRoot();

// SpawnFollowUp continuing the chain that `token` names; an empty token starts from the running
// chain of this task.
bool SpawnFollowUpFrom(const std::shared_ptr<const void>& token, std::function<void()> fn, bool afterPause = false);

// Called when an execution of `key` starts: false when the running chain went too far, in which
// case the first refusal of the chain prints one line naming the key.
bool KeyChainAllows(const std::string& key);

// Executes a follow-up key in this task: EventExecution, or what a test installed.
void ExecuteFollowUpKey(const std::string& key, std::int64_t executionCount);
// Tests only, while no follow-up runs: an empty executor restores EventExecution.
void SetFollowUpExecutor(std::function<void(const std::string& key, std::int64_t executionCount)> executor);

}  // namespace logic
