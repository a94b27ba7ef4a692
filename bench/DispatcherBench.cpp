// Handing items from one producer thread to a worker pool, as a connector's
// event loop hands requests to its workers: the producer queues batches
// through addAll while at most a window of items is in flight, and the
// handler does next to nothing, so the figure is the cost of the hand-off and
// of waking workers. Arguments: items per batch, workers in the pool. The CPU
// time is the producer's own, its waits for room in the window included.
//
//   dispatcher-bench [benchmark options]

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "thread/Dispatcher.hpp"

namespace {

using namespace yurn;

struct Item {
  int64_t value = 0;
};

// Items queued or running at most; a loop with many connections keeps about
// this many requests with the workers.
constexpr int64_t kWindow = 256;

void HandOff(benchmark::State &state) {
  const auto batch = static_cast<int64_t>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  std::atomic<int64_t> handled = 0;
  Dispatcher<Item> pool(workers, 60, [&handled](Item *item) {
    benchmark::DoNotOptimize(item->value);
    handled.fetch_add(1, std::memory_order_release);
  });
  std::vector<Item> storage(kWindow);
  std::vector<Item *> items;
  for (int64_t i = 0; i < batch; i++) items.push_back(&storage[i % kWindow]);
  int64_t added = 0;
  auto drain = [&] {
    while (handled.load(std::memory_order_acquire) < added) std::this_thread::yield();
  };
  // Starts the workers before measuring.
  for (int64_t i = 0; i < kWindow; i += batch, added += batch) pool.addAll(items);
  drain();
  for (auto _ : state) {
    while (added + batch - handled.load(std::memory_order_acquire) > kWindow)
      std::this_thread::yield();
    if (!pool.addAll(items)) {
      state.SkipWithError("the pool's lock could not be taken");
      break;
    }
    added += batch;
  }
  drain();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(HandOff)
    ->ArgNames({"batch", "workers"})
    ->ArgsProduct({{1, 16}, {4, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
