#include "common/net.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace common {

boost::asio::io_context& NetContext() {
  // Never destroyed: its threads run until the process ends.
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  static boost::asio::io_context* ctx = new boost::asio::io_context(kNetThreads);
  // Keeps run() from returning while no I/O is pending; reachable, so not a leak to the sanitizer.
  static WorkGuard* guard = [] {
    auto* g = new WorkGuard(ctx->get_executor());
    for (int i = 0; i < kNetThreads; ++i) std::thread([] { ctx->run(); }).detach();
    return g;
  }();
  (void)guard;
  return *ctx;
}

}  // namespace common
