/*
 * Queues small operations and checks what they record: their order, what a failure does to the
 * ones behind it, and which events make a queue run its batch (length reached, invoke() or
 * destruction). Operations report to a Journal that the test thread and the thread running them
 * share under a mutex. Operations keep a pointer or reference to their journal, so a test declares
 * the journal ahead of the queue, whose destructor still runs what is pending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// A time-out that does not pass during a test, so a batch starts only through the length, invoke()
// or the destructor.
constexpr int kForever = 86400;

// What the operations did, in order, from whichever thread ran them.
class Journal {
 public:
  void write(std::string entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread goes on
  // writing.
  std::vector<std::string> entries() {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  // Counts entries, not operations: one that completes leaves two, one that fails leaves one.
  bool waitFor(size_t n) {
    return eventually([&] { return entries().size() >= n; });
  }
  // An operation that records "<name>" and then, if it completes, "<name> done".
  std::unique_ptr<Operation> operation(std::string name, bool fails = false) {
    // Captures this, so the journal must outlive the operation; name is copied.
    auto o = std::make_unique<Operation>([this, name, fails] {
      write(name);
      // Thrown after the name is written: a failed operation leaves its name but no "done".
      if (fails) THROW(IOException, "%s failed", name.c_str());
    });
    o->setCompleted([this, name] { write(name + " done"); });
    return o;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(OperationQueueTest, PreconditionsNameWhatIsWrong) {
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *expected;
  } cases[] = {
      {"no execute", [] { Operation o(nullptr); }, "function to execute"},
      {"no completed", [] { Operation([] {}).setCompleted(nullptr); }, "completion function"},
      {"execute null", [] { Operation::execute(nullptr); }, "operation"},
      {"no trigger", [] { OperationQueue queue(0, 0); }, "needs a time-out or a length"},
      {"negative timeout", [] { OperationQueue queue(-1, 1); }, "time-out -1"},
      {"add null", [] { OperationQueue(1, 1).add(nullptr); }, "operation"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.expected)) << c.what;
}

TEST(OperationQueueTest, ExecuteRunsCompletedAfterwardsButNotAfterAFailure) {
  Journal journal;
  testing::internal::CaptureStderr();
  Operation::execute(journal.operation("a"));
  Operation::execute(journal.operation("b", /*fails=*/true));
  // The whole captured text is compared, so the operation that succeeded must have logged nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Operation: execute failed -- IOException: b failed\n");
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "a done", "b"}));
}

TEST(OperationQueueTest, FailingOperationDoesNotStopTheBatch) {
  Journal journal;
  testing::internal::CaptureStderr();
  // The third add() reaches the length of 3 and starts the batch.
  OperationQueue queue(kForever, 3);
  queue.add(journal.operation("a"));
  queue.add(journal.operation("b", /*fails=*/true));
  queue.add(journal.operation("c"));
  // Two entries each for a and c, one for the failing b.
  ASSERT_TRUE(journal.waitFor(5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Operation: execute failed -- IOException: b failed\n");
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "a done", "b", "c", "c done"}));
}

TEST(OperationQueueTest, OperationsRunInOrderAcrossBatches) {
  Journal journal;
  std::vector<std::string> expected;
  {
    // With a time-out of 0 the length of 5 is the only trigger before the destructor.
    OperationQueue queue(0, 5);
    for (int i = 0; i < 23; i++) {
      std::string name = std::to_string(i);
      expected.push_back(name);
      expected.push_back(name + " done");
      queue.add(journal.operation(name));
    }
    // At most 4 stay queued, below the length, for the destructor.
    ASSERT_TRUE(journal.waitFor(38));
  }
  // Read after the queue's scope, when the destructor has run the rest: 23 operations, 46 entries.
  EXPECT_EQ(journal.entries(), expected);
}

TEST(OperationQueueTest, InvokeRunsQueuedOperationsAtOnce) {
  Journal journal;
  OperationQueue queue(kForever, 0);
  queue.add(journal.operation("a"));
  queue.add(journal.operation("b"));
  // Neither trigger can have fired, so both operations must still be waiting.
  EXPECT_EQ(queue.size(), 2);
  queue.invoke();
  ASSERT_TRUE(journal.waitFor(4));
  EXPECT_TRUE(eventually([&] { return queue.size() == 0; }));
}

TEST(OperationQueueTest, DestructorRunsPendingOperations) {
  Journal journal;
  {
    // A length of 0 sets no length trigger, so leaving the scope is what runs the three. No wait
    // is needed after it.
    OperationQueue queue(kForever, 0);
    for (const char *name : {"a", "b", "c"}) queue.add(journal.operation(name));
  }
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"a", "a done", "b", "b done", "c", "c done"}));
}

// A series that records how many of its operations each call ran.
class Counting : public Operation::Series {
 public:
  // Keeps a reference to the journal, which must outlive the series.
  Counting(Journal &journal, std::string name, bool fails = false)
      : journal_(journal), name_(std::move(name)), fails_(fails) {}
  void run(int count) override {
    // Written ahead of the throw, so a failing run still shows its count.
    journal_.write(name_ + " x" + std::to_string(count));
    if (fails_) THROW(IOException, "%s failed", name_.c_str());
  }

 private:
  Journal &journal_;
  std::string name_;
  bool fails_;
};

// Operations of a series that follow one another run as one call; an
// operation of another kind or of another series between them splits the
// run, so nothing runs before what was queued ahead of it.
TEST(OperationQueueTest, ConsecutiveOperationsOfASeriesRunTogether) {
  Journal journal;
  // Declared outside the queue's scope, because the queue's destructor calls run() on both.
  Counting s(journal, "s"), t(journal, "t", /*fails=*/true);
  testing::internal::CaptureStderr();
  {
    // Everything waits for the destructor and is seen as one sequence: s s s a s t t s gives s x3,
    // a, s x1, t x2, s x1.
    OperationQueue queue(kForever, 0);
    for (int i = 0; i < 3; i++) queue.add(std::make_unique<Operation>(s));
    queue.add(journal.operation("a"));
    queue.add(std::make_unique<Operation>(s));
    queue.add(std::make_unique<Operation>(t));
    queue.add(std::make_unique<Operation>(t));
    queue.add(std::make_unique<Operation>(s));
  }
  // One line for two operations of t: the joined call fails once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Operation: execute failed -- IOException: t failed\n");
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"s x3", "a", "a done", "s x1", "t x2", "s x1"}));
  // One run alone, outside a queue.
  Operation::execute(std::make_unique<Operation>(s));
  EXPECT_EQ(journal.entries().back(), "s x1");
}

TEST(OperationQueueTest, PoolKeepsAtMost65Records) {
  std::vector<std::unique_ptr<Operation>> operations;
  int ran = 0;
  // All 100 exist at the same time, so none can take over the record of another.
  for (int i = 0; i < 100; i++) operations.push_back(std::make_unique<Operation>([&] { ran++; }));
  for (auto &o : operations) Operation::execute(std::move(o));
  EXPECT_EQ(ran, 100);
  // Of the 100 records given back, 35 exceed the limit and are not kept.
  EXPECT_EQ(Operation::pooled(), 65);
  // A new operation reuses a pooled record.
  auto reused = std::make_unique<Operation>([] {});
  EXPECT_EQ(Operation::pooled(), 64);
}

}  // namespace
