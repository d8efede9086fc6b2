// Lets a blocking task run one asynchronous operation on a strand and wait for its result, for
// code that is written as tasks but talks to an Asio object that belongs to a strand (a
// WebSocket stream: its reads, writes, pings and timers must all run on that strand).
// Called from pool tasks only, never from a network thread: the wait would hold the very thread
// the operation needs to complete.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/system/error_code.hpp>
#include <future>
#include <memory>

namespace common {

// Runs `initiate(handler)` on `strand` and waits until the operation calls handler(ec, ...);
// returns that error code (further completion values are dropped: operations that produce data
// write it into buffers the caller owns). `initiate` is only used before this call returns.
template <class Executor, class Initiate>
boost::system::error_code AwaitOnStrand(const Executor& strand, Initiate&& initiate) {
  // Shared with the handler, so a set_value racing with our return never touches a dead promise.
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = done->get_future();
  boost::asio::dispatch(strand, [&initiate, done] {
    initiate([done](boost::system::error_code ec, auto&&...) { done->set_value(ec); });
  });
  return result.get();
}

}  // namespace common
