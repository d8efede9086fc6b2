// A blocking task awaiting operations that must run on a strand.
#include "common/strand_await.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <thread>

#include "common/net.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AwaitOnStrand, RunsTheOperationOnTheStrandAndReturnsItsError) {
  auto strand = asio::make_strand(common::NetContext());
  asio::steady_timer timer(strand);

  bool initiated_on_strand = false;
  auto ec = common::AwaitOnStrand(strand, [&](auto handler) {
    initiated_on_strand = strand.running_in_this_thread();
    timer.expires_after(1ms);
    timer.async_wait(std::move(handler));
  });
  EXPECT_FALSE(ec);
  EXPECT_TRUE(initiated_on_strand);

  // Cancelled by another thread through the strand while this task waits: the error comes back.
  std::atomic<bool> waiting{false};
  std::thread canceller([&] {
    while (!waiting) std::this_thread::yield();
    asio::post(strand, [&] { timer.cancel(); });
  });
  ec = common::AwaitOnStrand(strand, [&](auto handler) {
    timer.expires_after(1h);
    timer.async_wait(std::move(handler));
    waiting = true;
  });
  canceller.join();
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

}  // namespace
