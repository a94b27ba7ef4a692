#include "thread/OperationQueue.hpp"

#include <utility>

namespace yurn {

OperationQueue::OperationQueue(int timeout, int length)
    : queue_(timeout, length, [](CacheQueue<Operation>::Batch &batch) {
        while (Operation *operation = batch.pop()) {
          Operation::Series *series = operation->series();
          if (!series) {
            Operation::execute(std::unique_ptr<Operation>(operation));
            continue;
          }
          // The run of its series that follows it goes with it; an operation
          // of another kind ends the run, so nothing passes it.
          int count = 1;
          delete operation;
          for (Operation *next; (next = batch.peek()) && next->series() == series; count++)
            delete batch.pop();
          Operation::execute(*series, count);
        }
      }) {}

void OperationQueue::add(std::unique_ptr<Operation> o) {
  ASSERT_MSG(o, "The operation is missing");
  // The queue holds raw pointers; from here on its processor owns the record.
  queue_.add(o.release());
}

}  // namespace yurn
