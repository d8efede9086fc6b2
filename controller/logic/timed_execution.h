// Timed executions: each entry of TimedExecutions whose TimeInterval is above 0 executes its Key
// every TimeInterval seconds, the first time one interval after start-up. One scheduler task keeps
// the times of all entries and hands each due execution to a pool task of its own, so a slow
// execution holds back neither the other entries nor the scheduler; an entry's next execution is
// due one interval after its previous one returned, so an entry never overlaps itself.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "controller/logic/key_executor.h"
#include "controller/model/setting_model.h"

namespace logic {

class TimedExecutionSchedule;

// Starts the timed executions of the configuration with EventExecution and returns at once.
// Called once, on the main task, at the end of start-up.
void TimeExecution();

// Starts a schedule of `entries`, executed with `execute`; entries whose TimeInterval is 0 or
// less are left out. Null, and no task started, when none is left. Any task may call it.
std::shared_ptr<TimedExecutionSchedule> StartTimedExecutions(const std::vector<model::TimedExecutionModel>& entries,
                                                             KeyExecutor execute);

class TimedExecutionSchedule {
 public:
  // Ends the scheduler (for tests: the controller's schedule runs for the whole process). An
  // execution under way still finishes; no new one starts.
  virtual void Stop() = 0;
  // Executions under way, each counted until the scheduler has taken in its next due time;
  // with the manual clock, tests wait for 0 before moving time on.
  virtual std::size_t Executing() = 0;

 protected:
  ~TimedExecutionSchedule() = default;
};

}  // namespace logic
