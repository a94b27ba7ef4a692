#pragma once
// A deferred unit of work: execute, then, when it returned normally,
// completed. Records come from a process-wide pool that keeps up to 65 of them
// for reuse, so the frequent small operations of a busy queue do not allocate
// (a closure that captures a pointer or two is stored in the record itself).
// The closures, and what they captured, go with the operation.
//
// The pool has its own lock; any thread may create and destroy operations.

#include <cstddef>
#include <functional>
#include <memory>

namespace yurn {

class Operation final {
 public:
  using Function = std::function<void()>;

  // What operations of one kind do together, such as writes that one
  // transaction takes: an operation of a series carries no work of its own,
  // and operations of the same series that follow one another in a queue
  // run as one call of run(count), in their place. The series keeps their
  // data, in the order it queued them, and must outlive them.
  class Series {
   public:
    virtual ~Series() = default;
    // Does the work of the count oldest operations of the series not yet
    // run.
    virtual void run(int count) = 0;
  };

  // An operation that runs execute. Raises AssertException without execute.
  explicit Operation(Function execute);
  // An operation of series.
  explicit Operation(Series &series) : series_(&series) {}
  Operation(const Operation &) = delete;
  Operation &operator=(const Operation &) = delete;

  // Sets what runs after execute has returned normally. Raises
  // AssertException without completed.
  void setCompleted(Function completed);

  // Runs execute and then completed, and frees O. An exception raised by
  // either is logged as "Operation: execute failed -- %s: %s\n" (completed
  // does not run after a failed execute) and goes no further. Raises
  // AssertException when O is null.
  static void execute(std::unique_ptr<Operation> O);
  // Runs count operations of series together, logging a failure as
  // execute() does.
  static void execute(Series &series, int count) noexcept;
  // The series of the operation; nullptr for one with work of its own.
  Series *series() const noexcept { return series_; }

  // Records are taken from and given back to the pool; a record given back
  // when the pool already holds more than 64 is freed.
  static void *operator new(std::size_t size);
  static void operator delete(void *record, std::size_t size) noexcept;
  // Records the pool holds for reuse.
  static int pooled();

 private:
  Function execute_;
  Function completed_;
  Series *series_ = nullptr;
};

}  // namespace yurn
