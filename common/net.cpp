#include "common/net.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace common {

namespace {
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// The context with the guard that keeps run() from returning while no I/O is pending. One object,
// reached through the pointer below, so the leak checker sees it as live.
struct NetRuntime {
  boost::asio::io_context context{kNetThreads};
  WorkGuard guard{context.get_executor()};
};
}  // namespace

boost::asio::io_context& NetContext() {
  // Never destroyed: its threads run until the process ends.
  static NetRuntime* runtime = [] {
    auto* r = new NetRuntime();
    for (int i = 0; i < kNetThreads; ++i) std::thread([r] { r->context.run(); }).detach();
    return r;
  }();
  return runtime->context;
}

}  // namespace common
