#pragma once
// Waiting for the operation queue in tests of the model's deferred writes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "TestSupport.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane::test {

// Runs what queue holds and waits until it has run; false when it did not
// within the deadline. With more, asked on the queue's thread once what was
// queued before has run, the queue runs again while it answers true: work
// an operation put back behind the mark. The mark outlives a wait that gave
// up, as the operation may still run.
inline bool drained(yurn::OperationQueue &queue, std::function<bool()> more = {}) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    enum Seen { kNotYet, kMore, kDone };
    auto seen = std::make_shared<std::atomic<Seen>>(kNotYet);
    queue.add(std::make_unique<yurn::Operation>(
        [seen, more] { *seen = more && more() ? kMore : kDone; }));
    queue.invoke();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!yurn::test::eventually([&] { return seen->load() != kNotYet; },
                                std::max(left, std::chrono::milliseconds(0))))
      return false;
    if (seen->load() == kDone) return true;
  }
}

// Holds queue with an operation that waits until released is ready, so that
// what is queued after it stays pending; false when the holder did not start
// within the deadline.
inline bool held(yurn::OperationQueue &queue, std::shared_future<void> released) {
  auto holding = std::make_shared<std::atomic<bool>>(false);
  queue.add(std::make_unique<yurn::Operation>([released, holding] {
    *holding = true;
    released.wait();
  }));
  queue.invoke();
  return yurn::test::eventually([&] { return holding->load(); });
}

}  // namespace ostrane::test
