#pragma once
// Waiting for the operation queue in tests of the model's deferred writes.

#include <atomic>
#include <memory>

#include "TestSupport.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane::test {

// Runs what queue holds and waits until it has run; false when it did not
// within the deadline.
inline bool drained(yurn::OperationQueue &queue) {
  std::atomic<bool> ran = false;
  queue.add(std::make_unique<yurn::Operation>([&] { ran = true; }));
  queue.invoke();
  return yurn::test::eventually([&] { return ran.load(); });
}

}  // namespace ostrane::test
