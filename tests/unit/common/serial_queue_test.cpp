#include "common/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/signal.h"
#include "common/task.h"

using namespace std::chrono_literals;

// Many producers, one queue: the handler sees each producer's items in the order they were put,
// and never runs twice at once.
TEST(SerialQueue, RunsItemsInOrderOneAtATime) {
  constexpr int kProducers = 4, kItems = 2000;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<int> last(kProducers, -1);
  int out_of_order = 0;
  common::Chan<int> done(1);
  int handled = 0;
  {
    common::SerialQueue<std::pair<int, int>> queue(16, [&](std::pair<int, int>& item) {
      if (inside.fetch_add(1) != 0) overlaps++;
      if (item.second != last[item.first] + 1) ++out_of_order;
      last[item.first] = item.second;
      if (++handled == kProducers * kItems) done.put(1);
      inside.fetch_sub(1);
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(queue.put({p, i}));
      });
    for (auto& t : producers) t.join();
    done.take();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order, 0);
}

// A full queue makes put wait for the handler; try_put refuses instead.
TEST(SerialQueue, FullQueueHoldsBackTheProducer) {
  common::Signal release;
  common::Chan<int> handled(10);
  common::SerialQueue<int> queue(2, [&](int& v) {
    release.wait();
    handled.put(v);
  });
  ASSERT_TRUE(queue.put(1));  // taken by the handler, which blocks
  while (queue.size() != 0) std::this_thread::yield();
  ASSERT_TRUE(queue.put(2));
  ASSERT_TRUE(queue.put(3));
  EXPECT_FALSE(queue.try_put(4));
  std::atomic<bool> put_returned{false};
  std::thread producer([&] {
    queue.put(5);
    put_returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(put_returned.load()) << "put must wait while the queue is full";
  release.fire();
  producer.join();
  for (int expected : {1, 2, 3, 5}) EXPECT_EQ(handled.take(), expected);
}

// Idle queues hold no threads: thousands of them, each used once, leave the pool as it was.
TEST(SerialQueue, IdleQueuesParkNoThreads) {
  constexpr int kQueues = 2000;
  auto done = std::make_shared<common::Chan<int>>(kQueues);
  std::vector<std::unique_ptr<common::SerialQueue<int>>> queues;
  for (int i = 0; i < kQueues; ++i)
    queues.push_back(std::make_unique<common::SerialQueue<int>>(3000, [done](int& v) { done->put(v); }));
  for (auto& q : queues) q->put(1);
  for (int i = 0; i < kQueues; ++i) done->take();
  for (auto& q : queues) {
    while (q->busy()) std::this_thread::yield();
  }
  // A drain task that has just let go of its queue still needs a moment to park its thread.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (common::pool_stats().running() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto stats = common::pool_stats();
  EXPECT_EQ(stats.running(), 0u) << "no pool thread stays with an idle queue";
  EXPECT_LT(stats.threads, 200u);
}

// Destroying a queue waits for the item in hand, so a handler never outlives what it points at.
TEST(SerialQueue, DestructionWaitsForTheItemInHand) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  common::Signal started;
  {
    common::SerialQueue<int> queue(4, [&, finished](int&) {
      started.fire();
      std::this_thread::sleep_for(30ms);
      *finished = true;
    });
    queue.put(1);
    started.wait();
  }
  EXPECT_TRUE(finished->load());
}

// try_take removes the oldest waiting item, never the one in hand, and frees a place for a
// producer that waits on the full queue; wakeups counts the puts that found the handler idle.
TEST(SerialQueue, TryTakeDropsTheOldestWaitingItem) {
  common::Signal release, in_hand;
  std::vector<int> handled;
  common::Chan<int> done(1);
  {
    common::SerialQueue<int> queue(2, [&](int& item) {
      handled.push_back(item);
      if (item == 1) {
        in_hand.fire();
        release.wait();
      }
      if (item == 4) done.put(1);
    });
    EXPECT_FALSE(queue.try_take());
    queue.put(1);
    in_hand.wait();
    EXPECT_EQ(queue.wakeups(), 1u);
    queue.put(2);
    queue.put(3);
    std::thread producer([&] { queue.put(4); });  // waits: the queue is full
    EXPECT_EQ(queue.try_take(), std::optional<int>(2));
    producer.join();
    EXPECT_EQ(queue.size(), 2u);
    release.fire();
    done.take();
  }
  EXPECT_EQ(handled, (std::vector<int>{1, 3, 4}));
}
