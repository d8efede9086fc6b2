#include "controller/app/state.h"

#include <mutex>

namespace app {

namespace {
template <class T>
QueueGauge Gauge(const char* name, const common::Chan<T>& chan) {
  return QueueGauge{name, chan.size(), chan.capacity()};
}
std::mutex sources_mu;
std::vector<std::function<std::vector<QueueGauge>()>> sources;  // guarded by sources_mu
}  // namespace

void AddGaugeSource(std::function<std::vector<QueueGauge>()> source) {
  std::lock_guard<std::mutex> lock(sources_mu);
  sources.push_back(std::move(source));
}

std::vector<QueueGauge> QueueGauges() {
  std::vector<QueueGauge> gauges{Gauge("Chanwebsokemsg", Chanwebsokemsg), Gauge("ChanExcKey", ChanExcKey),
          Gauge("messageChan", messageChan),       Gauge("chanJGFSKey", chanJGFSKey),
          Gauge("chanJGDJKey", chanJGDJKey),       Gauge("chanPrintMsgs", chanPrintMsgs),
          Gauge("chanOpenSlotMachine", chanOpenSlotMachine),
          Gauge("chanPerSlotMachineKey", chanPerSlotMachineKey),
          Gauge("chanAddBalls", chanAddBalls),     Gauge("ChanYinXiao", ChanYinXiao)};
  std::vector<std::function<std::vector<QueueGauge>()>> copy;
  {
    std::lock_guard<std::mutex> lock(sources_mu);
    copy = sources;
  }
  for (auto& source : copy) {
    auto more = source();
    gauges.insert(gauges.end(), more.begin(), more.end());
  }
  return gauges;
}

}  // namespace app
