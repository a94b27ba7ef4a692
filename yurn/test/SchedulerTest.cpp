/*
 * Drives the scheduler with real threads and short real delays, and checks how its tasks are
 * armed, run, cancelled and reused. A test takes a Task from the scheduler, gives it one kind of
 * schedule (once, at or periodic) and a worker, and start() arms it; restart() arms it again and
 * cancel() gives the record back. Jobs run on the scheduler's own threads, so they report to the
 * test through atomics, which the test waits on with eventually(). To prove that no further run
 * comes, a test destroys the scheduler first, which lets queued and running jobs end, and then
 * reads the counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "TestSupport.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "thread/Scheduler.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Each test gets its own fixture object, so tasks never carry over from one test to the next.
// Members go in reverse order: the scheduler ends its jobs before the directory is removed.
class SchedulerTest : public testing::Test {
 protected:
  void TearDown() override { Error::destroy(); }

  // A task that runs job, counting its runs in runs.
  Task *counted(const char *name, std::atomic<int> &runs, Task::Worker job = nullptr) {
    // The name goes in as an argument because task() takes a printf-style format.
    Task *task = scheduler->task("%s", name);
    // The count rises before job is called, so a job that reads runs sees the number of its own
    // run, 1 in the first. The counter is held by reference and must outlive the runs; job is
    // copied.
    task->setWorker([&runs, job](Task *self) {
      runs++;
      if (job) job(self);
    });
    return task;
  }

  // Sends the error log to a fresh file and returns its name.
  std::string captureErrorLog() {
    std::string file = dir_.path("error.log");
    Error::init(file.c_str());
    return file;
  }

  // A file that cannot be opened gives an empty string, so a search in it simply finds nothing.
  static std::string contentOf(const std::string &file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Goes after TearDown has closed the log in it.
  ScratchDir dir_;
  std::unique_ptr<Scheduler> scheduler = std::make_unique<Scheduler>(4);
};

// In each case the calls before the last are valid and only the last should raise. The expected
// text tells the refusals apart, so an earlier call that raised by mistake would not pass for the
// right one.
TEST_F(SchedulerTest, MisuseRaisesAndSaysWhatIsWrong) {
  auto noop = [](Task *) {};
  struct Case {
    const char *what;
    std::function<void(Task *)> misuse;
    const char *expected;
  } cases[] = {
      {"once on a periodic task", [](Task *t) { t->periodic(0, 5), t->once(1); },
       "already scheduled another way"},
      {"at on a once task", [](Task *t) { t->once(1), t->at(0); }, "already scheduled another way"},
      {"periodic on an at task", [](Task *t) { t->at(0), t->periodic(0, 5); },
       "already scheduled another way"},
      {"periodic without interval", [](Task *t) { t->periodic(5, 0); }, "interval"},
      {"empty worker", [](Task *t) { t->setWorker(nullptr); }, "worker is missing"},
      {"start without worker", [](Task *t) { t->once(100), t->start(); }, "has no worker"},
      {"start without type", [&](Task *t) { t->setWorker(noop), t->start(); }, "has no schedule"},
      {"start twice", [&](Task *t) { t->once(100), t->setWorker(noop), t->start(), t->start(); },
       "already started"},
      {"restart before start", [&](Task *t) { t->once(100), t->setWorker(noop), t->restart(); },
       "is not started"},
      {"restart without worker", [](Task *t) { t->once(100), t->restart(); }, "has no worker"},
      {"cancel twice", [](Task *t) { t->cancel(), t->cancel(); }, "already cancelled"},
      {"start after cancel",
       [&](Task *t) { t->once(100), t->setWorker(noop), t->cancel(), t->start(); },
       "has been cancelled"},
      {"restart after cancel",
       [&](Task *t) { t->once(100), t->setWorker(noop), t->start(), t->cancel(), t->restart(); },
       "has been cancelled"},
  };
  for (const Case &c : cases) {
    Task *task = scheduler->task("%s", c.what);
    EXPECT_THAT(messageOf([&] { c.misuse(task); }), HasSubstr(c.expected)) << c.what;
  }
  const char *noName = nullptr;
  EXPECT_THAT(messageOf([&] { scheduler->task(noName); }), HasSubstr("name"));
  EXPECT_THAT(messageOf([] { Scheduler none(0); }), HasSubstr("at least one thread"));
}

// The grid counts from the epoch, not from start(): with offset 5 and interval 60, a next run at
// 1000000025 fits, as 1000000025 % 60 is 5. Offset 30 with interval 86400 means 30 seconds past
// midnight UTC.
TEST_F(SchedulerTest, PeriodicTaskIsArmedOnTheWallClockGrid) {
  struct Case {
    double offset;
    double interval;
  } cases[] = {{0, 5}, {5, 60}, {0, 3600}, {30, 86400}};
  for (const Case &c : cases) {
    Task *task = scheduler->task("grid %g/%g", c.offset, c.interval);
    task->periodic(c.offset, c.interval);
    task->setWorker([](Task *) {});
    EXPECT_EQ(task->nextRun(), 0);
    task->start();
    // Read once, so that both checks below see the same grid point even if the task fires in
    // between.
    time_t next = task->nextRun();
    auto interval = static_cast<time_t>(c.interval);
    EXPECT_EQ(next % interval, static_cast<time_t>(c.offset)) << c.offset << "/" << c.interval;
    EXPECT_LE(next, time(nullptr) + interval);
    EXPECT_EQ(task->getOffset(), c.offset);
    EXPECT_EQ(task->getInterval(), c.interval);
    task->cancel();
  }
}

TEST_F(SchedulerTest, OnceTaskRunsOnceThenIsDisarmed) {
  std::atomic<int> runs = 0;
  Task *task = counted("once", runs);
  task->once(0.05);
  EXPECT_EQ(task->lastRun(), 0);
  EXPECT_FALSE(task->isStarted());
  time_t before = time(nullptr);
  task->start();
  EXPECT_TRUE(task->isStarted());
  // The count rises inside the job, after the firing has stopped the timer, so nextRun() can be
  // checked at once while lastRun() may still need waiting for.
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_EQ(task->nextRun(), 0);
  EXPECT_TRUE(eventually([&] { return task->lastRun() != 0; }));
  EXPECT_GE(task->lastRun(), before - 1);
  // time() reads a coarse clock that may lag the loop's by a tick.
  EXPECT_LE(task->lastRun(), time(nullptr) + 1);
  // Having run does not end a once task: it counts as started until it is cancelled, which is what
  // lets restart() arm it again.
  EXPECT_TRUE(task->isStarted());
  // Destroying the scheduler lets any queued run end first.
  scheduler.reset();
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, RestartUsesTheDelayLastGiven) {
  std::atomic<int> runs = 0;
  Task *task = counted("delay", runs);
  task->once(100);
  task->start();
  time_t now = time(nullptr);
  EXPECT_GE(task->nextRun(), now + 99);
  EXPECT_LE(task->nextRun(), now + 101);
  // A new delay on a started task is only stored. The armed timer keeps its 100 seconds, hence the
  // unchanged upper bound, until restart() arms it with 200.
  task->once(200);
  EXPECT_LE(task->nextRun(), now + 101);
  task->restart();
  now = time(nullptr);
  EXPECT_GE(task->nextRun(), now + 199);
  EXPECT_LE(task->nextRun(), now + 201);
  task->once(0);
  task->restart();
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
}

TEST_F(SchedulerTest, AtTaskWithPastTimeFiresAtOnceAndAgainOnRestart) {
  // One worker runs jobs one after another, so a later task's run tells that
  // the first run has ended: a restart before that would be dropped.
  scheduler = std::make_unique<Scheduler>(1);
  std::atomic<int> runs = 0;
  Task *task = counted("at", runs);
  task->at(time(nullptr) - 10);
  task->start();
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_EQ(task->nextRun(), 0);
  std::atomic<int> fenceRuns = 0;
  // Its run can begin only when the single worker is free, that is, after the first job has
  // returned.
  Task *fence = counted("fence", fenceRuns);
  fence->once(0);
  fence->start();
  ASSERT_TRUE(eventually([&] { return fenceRuns == 1; }));
  task->restart();
  EXPECT_TRUE(eventually([&] { return runs == 2; }));
  EXPECT_EQ(task->nextRun(), 0);
}

TEST_F(SchedulerTest, RestartFromInsideTheJobRunsItAgain) {
  std::atomic<int> runs = 0;
  Task *task = counted("again", runs, [&](Task *self) {
    // Only the first run restarts, or the task would go on for ever. The delay of 0.05 seconds
    // gives this run time to end before the new firing, which would otherwise be dropped.
    if (runs == 1) self->restart();
  });
  task->once(0.05);
  task->start();
  EXPECT_TRUE(eventually([&] { return runs == 2; }));
}

TEST_F(SchedulerTest, FiringWhileTheJobRunsIsDroppedAndLeavesOnceTaskUnarmed) {
  std::atomic<int> runs = 0;
  std::atomic<bool> dropped = false;
  Task *task = counted("dropped", runs, [&](Task *self) {
    // Arms the timer while this run still holds the task; the job then stays until that firing has
    // come, so the firing must meet a running job.
    self->restart();
    // The firing stops the timer whether or not it runs the job.
    dropped = eventually([&] { return self->nextRun() == 0; });
  });
  task->once(0.05);
  task->start();
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  EXPECT_EQ(task->nextRun(), 0);
  // A firing queued rather than dropped would run before this returns.
  scheduler.reset();
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, JobLongerThanItsIntervalSkipsFiringsAndNeverOverlaps) {
  std::atomic<int> active = 0;
  std::atomic<int> maxActive = 0;
  std::atomic<int> startedWhileFirstRan = 0;
  std::atomic<int> runs = 0;
  Task *task = counted("slow", runs, [&](Task *self) {
    // Counts the runs inside the job at this moment; any overlap would lift maxActive to 2.
    int now = ++active;
    if (now > maxActive) maxActive = now;
    if (runs == 1) {
      // Let about ten grid points pass while this run holds the task.
      time_t next = self->nextRun();
      // nextRun() gives whole seconds, so single steps of 0.1 seconds do not show in it; waiting
      // for a later second lets several firings go by.
      eventually([&] { return self->nextRun() >= next + 1; });
      // Takes off this run itself: 1 - 1 = 0 when no other run began meanwhile.
      startedWhileFirstRan = runs - 1;
    }
    active--;
  });
  task->periodic(0, 0.1);
  task->start();
  ASSERT_TRUE(eventually([&] { return runs >= 3; }));
  scheduler.reset();
  EXPECT_EQ(startedWhileFirstRan, 0);
  EXPECT_EQ(maxActive, 1);
}

// Covers both kinds of failure: the library's own exception is logged under its class name, a
// standard one as std::exception with its what() text. Neither may stop the worker or the task's
// later firings.
TEST_F(SchedulerTest, FailingJobIsLoggedAndFiresAgain) {
  std::string log = captureErrorLog();
  std::atomic<int> yurnRuns = 0;
  std::atomic<int> stdRuns = 0;
  Task *yurnFailure = scheduler->task("failing %d", 3);
  yurnFailure->setWorker([&](Task *) {
    yurnRuns++;
    THROW(AssertException, "job failed %d", 7);
  });
  Task *stdFailure = scheduler->task("std failing");
  stdFailure->setWorker([&](Task *) {
    stdRuns++;
    throw std::runtime_error("out of range");
  });
  for (Task *task : {yurnFailure, stdFailure}) {
    task->periodic(0, 0.1);
    task->start();
  }
  ASSERT_TRUE(eventually([&] { return yurnRuns >= 2 && stdRuns >= 2; }));
  // Cancelling waits for a run in progress, so its log line is written before the file is read.
  yurnFailure->cancel();
  stdFailure->cancel();
  std::string text = contentOf(log);
  EXPECT_NE(text.find("Scheduler: task failing 3: AssertException: job failed 7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Scheduler: task std failing: std::exception: out of range\n"),
            std::string::npos)
      << text;
}

TEST_F(SchedulerTest, CancelWaitsForTheRunInProgress) {
  std::atomic<bool> jobStarted = false;
  std::atomic<bool> jobDone = false;
  std::atomic<int> runs = 0;
  Task *task = counted("waited", runs, [&](Task *self) {
    jobStarted = true;
    // Ends only once cancel() has begun.
    eventually([&] { return !self->isStarted(); });
    jobDone = true;
  });
  task->once(0);
  task->start();
  // The job must be running before cancel() is called; a run still queued would be skipped, not
  // waited for.
  ASSERT_TRUE(eventually([&] { return jobStarted.load(); }));
  task->cancel();
  EXPECT_TRUE(jobDone);
}

TEST_F(SchedulerTest, CancelSkipsARunStillQueuedInsteadOfWaiting) {
  // One worker: the queued run can only start after the job that cancels it.
  scheduler = std::make_unique<Scheduler>(1);
  std::atomic<int> queuedRuns = 0;
  std::atomic<int> runs = 0;
  std::atomic<Task *> queued = nullptr;
  std::atomic<bool> cancelled = false;
  Task *first = counted("first", runs, [&](Task *) {
    eventually([&] { return queued.load() != nullptr; });
    Task *other = queued;
    // Fired (its timer is stopped) and waiting for this worker.
    eventually([&] { return other->nextRun() == 0; });
    // If cancel() waited for the queued run here, it would never return, since that run needs the
    // thread this job occupies.
    other->cancel();
    cancelled = true;
  });
  first->once(0);
  first->start();
  // The first job must hold the only worker before the second task is armed, or the second could
  // run first.
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  Task *second = counted("second", queuedRuns);
  second->once(0.05);
  second->start();
  // Published only after start(): nextRun() is 0 for an unstarted task too, and the first job
  // would take that for a firing.
  queued = second;
  ASSERT_TRUE(eventually([&] { return cancelled.load(); }));
  scheduler.reset();
  EXPECT_EQ(queuedRuns, 0);
}

TEST_F(SchedulerTest, CancelledTaskIsHandedOutAgainWithFieldsCleared) {
  int data = 0;
  Task *task = scheduler->task("first %s", "task");
  EXPECT_STREQ(task->getName(), "first task");
  task->setData(&data);
  task->once(100);
  task->setWorker([](Task *) {});
  task->start();
  task->cancel();
  Task *again = scheduler->task("second");
  // The same record comes back, so a pointer kept after cancel() may later refer to a different
  // task.
  ASSERT_EQ(again, task);
  EXPECT_STREQ(again->getName(), "second");
  EXPECT_EQ(again->getData(), nullptr);
  EXPECT_EQ(again->getOffset(), 0);
  EXPECT_FALSE(again->isStarted());
  EXPECT_EQ(again->nextRun(), 0);
  // The type is cleared too.
  again->periodic(0, 5);
  // The record is in use again, even though it has not been started, so the next request must get
  // another one.
  EXPECT_NE(scheduler->task("third"), task);
}

TEST_F(SchedulerTest, TaskCancelledByItsOwnJobKeepsNameAndRecordUntilTheRunEnds) {
  std::string log = captureErrorLog();
  std::atomic<Task *> handedOutDuringRun = nullptr;
  std::atomic<bool> ran = false;
  Task *self = scheduler->task("self %d", 1);
  self->setWorker([&](Task *task) {
    task->cancel();
    // Asks for a task while the cancelled one is still running; getting the same record would
    // overwrite the name the error log needs afterwards.
    Task *probe = scheduler->task("probe");
    handedOutDuringRun = probe;
    probe->cancel();
    ran = true;
    THROW(AssertException, "after cancel");
  });
  self->once(0);
  self->start();
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_NE(handedOutDuringRun.load(), self);
  EXPECT_TRUE(eventually([&] {
    return contentOf(log).find("Scheduler: task self 1: AssertException: after cancel\n") !=
           std::string::npos;
  }));
  // Records are handed out in list order, so the first comes back once its
  // run has ended.
  EXPECT_TRUE(eventually([&] {
    Task *task = scheduler->task("reused");
    if (task == self) return true;
    // Gives the record back so that repeated polling does not use up new ones.
    task->cancel();
    return false;
  }));
}

TEST_F(SchedulerTest, DestroyingWaitsForTheRunningJobWhichCanNoLongerCreateOrArm) {
  std::atomic<bool> jobStarted = false;
  std::atomic<bool> sawNoTask = false;
  std::atomic<time_t> nextAfterRestart = -1;
  std::atomic<bool> jobDone = false;
  // The job needs the plain pointer, because reset() empties the unique_ptr before it destroys the
  // scheduler.
  Scheduler *raw = scheduler.get();
  Task *task = raw->task("last");
  task->setWorker([&](Task *self) {
    jobStarted = true;
    // A null task is the sign that destruction has begun. Until then each probe is cancelled and
    // the request repeated.
    sawNoTask = eventually([&] {
      Task *probe = raw->task("probe");
      if (probe == nullptr) return true;
      probe->cancel();
      return false;
    });
    // Must neither raise nor arm: an exception would leave jobDone false, and an armed timer would
    // give a nextRun() other than 0. The starting value of -1 shows that the job really stored its
    // result.
    self->restart();
    nextAfterRestart = self->nextRun();
    jobDone = true;
  });
  task->once(0);
  task->start();
  ASSERT_TRUE(eventually([&] { return jobStarted.load(); }));
  scheduler.reset();
  EXPECT_TRUE(jobDone);
  EXPECT_TRUE(sawNoTask);
  EXPECT_EQ(nextAfterRestart, 0);
}

TEST_F(SchedulerTest, StartAndStopAreReportedAtDebugLevel) {
  scheduler.reset();
  int savedDebug = Runtime::Debug;
  // The level is shared by the whole program, so it is put back before the test ends.
  Runtime::Debug = 1;
  testing::internal::CaptureStdout();
  { Scheduler quiet(1); }
  std::string output = testing::internal::GetCapturedStdout();
  Runtime::Debug = savedDebug;
  EXPECT_EQ(output, "Starting Scheduler\nScheduler stopped\n");
}

}  // namespace
