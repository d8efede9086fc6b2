#include "controller/app/state.h"

#include <mutex>

namespace app {

namespace {
// Function-local and never destroyed: queues register from static initialisers in any order.
struct GaugeSources {
  std::mutex mu;
  std::vector<std::function<std::vector<QueueGauge>()>> sources;  // guarded by mu
};
GaugeSources& Sources() {
  static auto* sources = new GaugeSources();
  return *sources;
}
}  // namespace

model::SettingModel& MutableSettingModel() {
  static auto* setting = new model::SettingModel();  // never destroyed: tasks read it at exit
  return *setting;
}

void AddGaugeSource(std::function<std::vector<QueueGauge>()> source) {
  std::lock_guard<std::mutex> lock(Sources().mu);
  Sources().sources.push_back(std::move(source));
}

std::vector<QueueGauge> QueueGauges() {
  std::vector<std::function<std::vector<QueueGauge>()>> copy;
  {
    std::lock_guard<std::mutex> lock(Sources().mu);
    copy = Sources().sources;
  }
  std::vector<QueueGauge> gauges;
  for (auto& source : copy) {
    auto more = source();
    gauges.insert(gauges.end(), more.begin(), more.end());
  }
  return gauges;
}

}  // namespace app
