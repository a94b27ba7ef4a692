#pragma once
// A batching queue of Operations: one background thread runs the operations
// of each batch one after the other, in the order they were added (see
// CacheQueue for when batches run). Operations of one series (see
// Operation::Series) that follow one another in a batch run as one call of
// their series. A failing operation is logged and dropped; the queue goes
// on. The queue owns every operation added to it.
//
// Any thread may add; the operations' own functions lock whatever they share
// with other threads.

#include <memory>

#include "thread/CacheQueue.hpp"
#include "thread/Operation.hpp"

namespace yurn {

class OperationQueue {
 public:
  // Batches after timeout seconds or at length operations; 0 turns either
  // trigger off. Raises AssertException for a negative timeout or
  // length and when both are 0.
  OperationQueue(int timeout, int length);
  // Runs every operation still queued before it returns. Stop adding first.
  ~OperationQueue() = default;
  OperationQueue(const OperationQueue &) = delete;
  OperationQueue &operator=(const OperationQueue &) = delete;

  // Queues o. Raises AssertException without o, and those of
  // CacheQueue::add.
  void add(std::unique_ptr<Operation> o);
  // Runs the queued operations without waiting for the time-out; returns at
  // once.
  void invoke() { queue_.flush(); }
  // Operations queued or in the batch in progress and not yet started.
  int size() const { return queue_.size(); }

 private:
  CacheQueue<Operation> queue_;
};

}  // namespace yurn
