// Figures of the task kit: queue throughput with one and eight producers, and the cost of a
// task on the cached pool against a fresh std::thread.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/signal.h"
#include "common/task.h"

namespace {

// Items per second through a queue of capacity 100 with N producers and one consumer.
void BM_ChanThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kItems = 200000;
  for (auto _ : state) {
    common::Chan<int> chan(100);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int i = 0; i < kItems / producers; ++i) chan.put(i);
      });
    long long sum = 0;
    for (int i = 0; i < kItems / producers * producers; ++i) sum += *chan.take();
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChanThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A task that only signals back: start to finish on a warm pool.
void BM_SpawnOnPool(benchmark::State& state) {
  for (auto _ : state) {
    common::Signal done;
    common::spawn([&] { done.fire(); });
    done.wait();
  }
}
BENCHMARK(BM_SpawnOnPool)->UseRealTime();

void BM_FreshThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_FreshThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
