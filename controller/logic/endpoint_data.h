// What the TCP services and UDP peers send for a key: the bytes of one down-data item, the pause
// after it, and the queue that carries a key's list to an endpoint's sender. The key execution
// engine posts to the queues from any task; each queue's sender sends its lists in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/concurrent_map.h"
#include "common/serial_queue.h"
#include "controller/model/linkage_model.h"

namespace logic {

// Lists waiting for an endpoint's sender. When the queue is full the poster waits until the sender
// takes the next list: bursts are held back, never dropped. The sender borrows a pool thread only
// while lists wait.
inline constexpr std::size_t kEndpointQueueCapacity = 3000;
using EndpointQueue = common::SerialQueue<std::vector<model::DownDataModel>>;

// A pause longer than this is a typing slip in the configuration; it is cut to this length.
inline constexpr std::chrono::hours kMaxDownDataPause{24};

using EndpointBytes = std::vector<std::uint8_t>;
using EndpointQueueTable = common::ConcurrentMap<std::int64_t, std::shared_ptr<EndpointQueue>>;

// Shows the depth of each queue of `table` on the diagnostics page as "<kind> <index>"; once per
// table, from the start-up task.
void AddEndpointGauges(const char* kind, const EndpointQueueTable& table);

// MsgType 0: the bytes the hexadecimal Data encodes (up to its first non-hex character);
// any other MsgType: Data's own bytes.
EndpointBytes DownDataPayload(const model::DownDataModel& item);

// The pause after an item: Duration in seconds (TimeType 0) or milliseconds (TimeType 1), at
// most kMaxDownDataPause; none for another TimeType or a Duration of 0 or less.
common::Clock::duration DownDataPause(const model::DownDataModel& item);

// Sends the items of `list` in order through `send`, sleeping each item's pause on the clock
// after it. Runs in the sender's task; returns when the last pause is over.
void SendDownDataList(const std::vector<model::DownDataModel>& list,
                      const std::function<void(const EndpointBytes&)>& send);

}  // namespace logic
