/*
 * Checks how threads are started, joined, detached and waited for, and what becomes of their
 * thread values, stray exceptions and refused starts. The tests steer the workers with promises or
 * a Gate, so that a state such as "still running" can be looked at without a race. The thread
 * functions use the test's locals by reference, so a test has to see its thread finish before
 * those go out of scope. The last test changes its user and process limit for good and therefore
 * does its work in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "Container.hpp"
#include "TestSupport.hpp"
#include "thread/AtomicThread.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// A gate the thread functions wait at until the test opens it.
class Gate {
 public:
  void open() {
    // The flag changes under the mutex, so a thread between its check of open_ and its sleep
    // cannot miss the wake-up.
    std::lock_guard guard(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The condition covers spurious wake-ups and a gate opened before the thread got here.
    condition_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  // Never goes back to false: a thread that arrives later, such as the second run of a record,
  // passes at once.
  bool open_ = false;
};

}  // namespace

TEST(Thread, CreateDetachedRunsTheFunction) {
  std::promise<std::thread::id> ran;
  // A detached thread cannot be joined, so the promise carries its id and also tells that it ran.
  Thread::createDetached([&] { ran.set_value(std::this_thread::get_id()); });
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(Thread, ThreadValuesBelongToEachThread) {
  Arena arena;
  Thread::RequestArena = &arena;
  // The arena's address serves only as a pointer that is not NULL; nothing here uses it as a
  // configuration.
  Thread::SSLClientConfig = reinterpret_cast<SSLClientConfig *>(&arena);
  std::promise<bool> fresh;
  Thread::createDetached([&] {
    fresh.set_value(Thread::RequestArena == nullptr && Thread::SSLClientConfig == nullptr);
  });
  EXPECT_TRUE(fresh.get_future().get());
  EXPECT_EQ(Thread::RequestArena, &arena);
  // The arena dies with this test while the main thread goes on to others, so the pointers must
  // not stay behind.
  Thread::RequestArena = nullptr;
  Thread::SSLClientConfig = nullptr;
}

TEST(Thread, TimeWaitTimesOutAtTheDeadline) {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);
  auto start = std::chrono::steady_clock::now();
  // The time is in microseconds, here 1.5 seconds, and the result is an error number. Nobody
  // signals this condition.
  EXPECT_EQ(Thread::timeWait(condition, lock, 1500000), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(lock.owns_lock());
  // A deadline now or in the past times out at once; INT64_MIN must not wrap round to one in the
  // far future.
  EXPECT_EQ(Thread::timeWait(condition, lock, 0), ETIMEDOUT);
  EXPECT_EQ(Thread::timeWait(condition, lock, -1), ETIMEDOUT);
  EXPECT_EQ(Thread::timeWait(condition, lock, INT64_MIN), ETIMEDOUT);
}

TEST(Thread, TimeWaitReturnsZeroWhenSignalled) {
  // One minute, and a time so long that adding it to the clock must not overflow into a deadline
  // already past.
  for (int64_t microseconds : {int64_t{60000000}, INT64_MAX}) {
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
    std::thread signaller([&] {
      // If this thread gets the mutex first, signalled is already true when the test looks, and
      // the test never waits for a notification that is gone.
      std::lock_guard guard(mutex);
      signalled = true;
      condition.notify_one();
    });
    std::unique_lock lock(mutex);
    while (!signalled) EXPECT_EQ(Thread::timeWait(condition, lock, microseconds), 0);
    lock.unlock();
    signaller.join();
  }
}

TEST(Thread, ExceptionLeavingAThreadGoesToTheAbortHandler) {
  // Declared before the thread, so the recording handler is in place when the exception escapes
  // and goes only after the thread record.
  AbortCapture capture;
  AtomicThread thread;
  thread.start([] { THROW(IOException, "%s", "lost"); });
  thread.join();
  EXPECT_EQ(capture.text(), "IOException: lost\n");
  EXPECT_FALSE(thread.isActive());
}

TEST(AtomicThread, ActiveFromStartUntilTheFunctionReturns) {
  for (bool detached : {false, true}) {
    AtomicThread thread;
    EXPECT_FALSE(thread.isActive());
    // Holds the function back, which makes the first isActive after the start certain to find it
    // running.
    Gate gate;
    std::atomic<int> runs = 0;
    auto work = [&] {
      gate.pass();
      runs++;
    };
    detached ? thread.startDetached(work) : thread.start(work);
    EXPECT_TRUE(thread.isActive());
    gate.open();
    // Polls instead of joining, to show that the record turns inactive by itself.
    ASSERT_TRUE(eventually([&] { return !thread.isActive(); }));
    EXPECT_EQ(runs, 1);
    // A finished record takes a new thread.
    detached ? thread.startDetached(work) : thread.start(work);
    // Also called on the detached record, which it need not wait for; hence the poll that follows.
    thread.join();
    ASSERT_TRUE(eventually([&] { return !thread.isActive(); }));
    EXPECT_EQ(runs, 2) << "detached " << detached;
  }
}

TEST(AtomicThread, StartPreconditions) {
  AtomicThread thread;
  Gate gate;
  thread.start([&] { gate.pass(); });
  // A null function is reported as such even on the record that is already running, so that check
  // comes first.
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { thread.start([] {}); }, "already running"},
      {[&] { thread.startDetached([] {}); }, "already running"},
      {[&] { thread.start(nullptr); }, "thread function"},
      {[&] { thread.startDetached(nullptr); }, "thread function"},
      {[] { Thread::createDetached(nullptr); }, "thread function"},
  };
  for (auto &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
  // The refused starts left the running thread's record as it was.
  EXPECT_TRUE(thread.isActive());
  // The thread waits at the gate, so a join before this would never return.
  gate.open();
  thread.join();
  EXPECT_FALSE(thread.isActive());
}

TEST(AtomicThreadDeathTest, FailedStartRaisesAndLeavesTheRecordInactive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user without a thread budget";
  // Runs the child from a fresh start of the test program rather than from a bare fork, which
  // would be risky with threads about.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child drops to an unprivileged user allowed no more processes, so
  // that creating a thread fails.
  auto child = [] {
    rlimit none{0, 0};
    // The group goes first, since it can no longer be changed once root is given up. The limit
    // does not bind root, so the change of user is what makes it bite. Exit status 2 means that
    // this preparation failed, 1 a wrong outcome.
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    AtomicThread thread;
    // Each says that a thread could not start, and why.
    auto refused = [](const std::string &message) {
      // The ending is the system's text for EAGAIN, which pthread_create returns at the process
      // limit.
      return message.starts_with("Cannot start") &&
             message.ends_with(" -- Resource temporarily unavailable");
    };
    for (auto start : {&AtomicThread::start, &AtomicThread::startDetached}) {
      std::string message = messageOf([&] { (thread.*start)([] {}); });
      fprintf(stderr, "%s|%d\n", message.c_str(), thread.isActive());
      if (!refused(message) || thread.isActive()) _exit(1);
    }
    std::string message = messageOf([] { Thread::createDetached([] {}); });
    fprintf(stderr, "%s\n", message.c_str());
    _exit(refused(message) ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}
