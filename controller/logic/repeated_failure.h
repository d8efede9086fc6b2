// One log line for a run of the same failure instead of one per failure. Sound and speech fail on
// every call on a machine without a sound card; the first failure is logged with its reason,
// repeats of the same reason are counted, and a line sums them up every kSummaryEvery repeats,
// when the reason changes and when the operation works again. Any task may call Record.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/status.h"

namespace logic {

class RepeatedFailureLog {
 public:
  static constexpr std::int64_t kSummaryEvery = 100;

  using Sink = std::function<void(std::string_view line)>;

  // `subject` starts every line ("speech", "sound output"). The sink defaults to the process log.
  explicit RepeatedFailureLog(std::string subject, Sink sink = {});

  // The outcome of one call: ok for a success, else the failure with its reason. Failures with the
  // same reason are one run; `detail` (what a library said about it, which may word the same
  // failure differently each time) is added to the lines but does not break the run.
  void Record(const common::Status& outcome, const std::string& detail = {});

 private:
  // Requires mu_; empty: nothing to log.
  std::string NextLine(const common::Status& outcome, const std::string& detail);

  const std::string subject_;  // written once at construction
  const Sink sink_;            // written once at construction; called without mu_ held

  std::mutex mu_;
  std::string reason_;           // guarded by mu_: the failure of the current run, empty while all works
  std::int64_t in_a_row_ = 0;    // guarded by mu_: failures since the last success
  std::int64_t unreported_ = 0;  // guarded by mu_: repeats of reason_ not yet in a line
};

}  // namespace logic
