#include "controller/logic/endpoint_data.h"

#include <algorithm>
#include <string>
#include <utility>

#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"

namespace logic {

EndpointBytes DownDataPayload(const model::DownDataModel& item) {
  if (item.MsgType == 0) return pubcode::HexToBytes(item.Data);
  return EndpointBytes(item.Data.begin(), item.Data.end());
}

common::Clock::duration DownDataPause(const model::DownDataModel& item) {
  using std::chrono::duration_cast;
  if (item.Duration <= 0) return common::Clock::duration::zero();
  constexpr auto kMaxMillis = duration_cast<std::chrono::milliseconds>(kMaxDownDataPause).count();
  std::int64_t millis;
  switch (item.TimeType) {
    case 0: millis = item.Duration > kMaxMillis / 1000 ? kMaxMillis : item.Duration * 1000; break;
    case 1: millis = std::min<std::int64_t>(item.Duration, kMaxMillis); break;
    default: return common::Clock::duration::zero();
  }
  return duration_cast<common::Clock::duration>(std::chrono::milliseconds(millis));
}

void SendDownDataList(const std::vector<model::DownDataModel>& list,
                      const std::function<void(const EndpointBytes&)>& send) {
  for (const auto& item : list) {
    send(DownDataPayload(item));
    auto pause = DownDataPause(item);
    if (pause > common::Clock::duration::zero()) common::Clock::sleep_for(pause);
  }
}

void AddEndpointGauges(const char* kind, const EndpointQueueTable& table) {
  app::AddGaugeSource([kind, &table] {
    std::vector<std::pair<std::int64_t, std::shared_ptr<EndpointQueue>>> queues;
    table.for_each([&](std::int64_t i, const auto& q) { queues.emplace_back(i, q); });
    std::sort(queues.begin(), queues.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<app::QueueGauge> gauges;
    for (const auto& [i, q] : queues) gauges.push_back({std::string(kind) + " " + std::to_string(i), q->size(), q->capacity()});
    return gauges;
  });
}

}  // namespace logic
