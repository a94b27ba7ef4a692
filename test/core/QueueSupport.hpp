#pragma once
// Waiting for the operation queue in tests of the model's deferred writes.

#include <atomic>
#include <future>
#include <memory>

#include "TestSupport.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane::test {

// Runs what queue holds and waits until it has run; false when it did not
// within the deadline. The mark outlives a wait that gave up, as the
// operation may still run.
inline bool drained(yurn::OperationQueue &queue) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue.add(std::make_unique<yurn::Operation>([ran] { *ran = true; }));
  queue.invoke();
  return yurn::test::eventually([&] { return ran->load(); });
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
