#include "thread/OperationQueue.hpp"

#include <utility>

namespace yurn {

OperationQueue::OperationQueue(int timeout, int length)
    : queue_(timeout, length, [](CacheQueue<Operation>::Batch &batch) {
        while (Operation *operation = batch.pop())
          Operation::execute(std::unique_ptr<Operation>(operation));
      }) {}

void OperationQueue::add(std::unique_ptr<Operation> o) {
  ASSERT_MSG(o, "The operation is missing");
  // The queue holds raw pointers; from here on its processor owns the record.
  queue_.add(o.release());
}

}  // namespace yurn
