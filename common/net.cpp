#include "common/net.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace common {

boost::asio::io_context& NetContext() {
  // Never destroyed: its threads run until the process ends.
  static boost::asio::io_context* ctx = [] {
    auto* c = new boost::asio::io_context(kNetThreads);
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    for (int i = 0; i < kNetThreads; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace common
