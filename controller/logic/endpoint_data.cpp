#include "controller/logic/endpoint_data.h"

#include <algorithm>

#include "controller/PubCode/ModbusCRC.h"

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

}  // namespace logic
