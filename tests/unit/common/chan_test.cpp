#include "common/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "common/signal.h"

using common::Chan;
using namespace std::chrono_literals;

// Many producers and consumers through a tiny queue: every value arrives exactly once and the
// queue never holds more than its capacity.
TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 8, kConsumers = 8, kPerProducer = 5000;
  Chan<int> chan(3);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<std::size_t> max_depth{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(chan.put(p * kPerProducer + i));
        std::size_t d = chan.size(), m = max_depth.load();
        while (d > m && !max_depth.compare_exchange_weak(m, d)) {}
      }
    });
  std::atomic<int> taken{0};
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      while (auto v = chan.take()) {
        seen[*v].fetch_add(1);
        if (taken.fetch_add(1) + 1 == kProducers * kPerProducer) chan.close();
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
  EXPECT_LE(max_depth.load(), 3u);
}

TEST(Chan, FullQueueBlocksTheProducerUntilATake) {
  Chan<int> chan(2);
  ASSERT_TRUE(chan.put(1));
  ASSERT_TRUE(chan.put(2));
  EXPECT_FALSE(chan.try_put(3));
  common::Signal third_in;
  std::thread producer([&] {
    chan.put(3);
    third_in.fire();
  });
  EXPECT_FALSE(third_in.wait_for(100ms)) << "put must wait while the queue is full";
  EXPECT_EQ(chan.take(), 1);
  EXPECT_TRUE(third_in.wait_for(2s));
  producer.join();
  EXPECT_EQ(chan.take(), 2);
  EXPECT_EQ(chan.take(), 3);
}

TEST(Chan, CloseWakesWaitersAndDrainsWhatIsLeft) {
  Chan<int> chan(1);
  std::thread consumer_on_empty([&] {
    Chan<int> empty(1);
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      empty.close();
    });
    EXPECT_EQ(empty.take(), std::nullopt);
    closer.join();
  });
  ASSERT_TRUE(chan.put(7));
  std::thread blocked_producer([&] { EXPECT_FALSE(chan.put(8)); });
  std::this_thread::sleep_for(50ms);
  chan.close();
  blocked_producer.join();
  consumer_on_empty.join();
  EXPECT_EQ(chan.take(), 7);  // what was queued before the close is still delivered
  EXPECT_EQ(chan.take(), std::nullopt);
  EXPECT_FALSE(chan.put(9));
  EXPECT_EQ(chan.take_for(10ms), std::nullopt);
}
