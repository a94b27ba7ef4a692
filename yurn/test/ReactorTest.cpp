/*
 * Exercises the process-wide Reactor end to end: descriptor handlers, timers, periodics, child
 * watches, readers and signal handlers, plus starting, stopping and freeing the loop. The fixture
 * takes a reactor for each test and runs its loop on a second thread when the test asks for it.
 * Callbacks on that thread put what they saw into a Recorder, and the test thread waits for it
 * with a bounded poll. To show that something does not happen, a test lets the loop go round a few
 * more times with settle() and then checks that the record has not grown. Callbacks hold plain
 * pointers to a test's locals, so the watches must be cancelled, spent or stopped before those
 * locals go away.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "ReactorLoop.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "runtime/Runtime.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// The handler table's size in these tests: descriptors 0 to 255 have a slot, 256 is the first one
// refused.
constexpr int kSlots = 256;

// What callbacks on the loop thread report to the test thread.
class Recorder {
 public:
  // Value and thread id change under one lock, so a test that has seen the value reads the id of
  // that call or of a later one.
  void add(int value) {
    std::lock_guard guard(mutex_);
    values_.push_back(value);
    thread_ = std::this_thread::get_id();
  }
  // Returns a copy, so a test can compare it without the lock while the loop thread goes on
  // adding.
  std::vector<int> values() const {
    std::lock_guard guard(mutex_);
    return values_;
  }
  // Locks inside values(). The mutex is not recursive, so this must not be called with mutex_
  // held.
  size_t size() const { return values().size(); }
  std::thread::id thread() const {
    std::lock_guard guard(mutex_);
    return thread_;
  }
  // Asks for at least n, since more values may arrive between two looks; a test that needs an
  // exact count checks it separately. False when the bound runs out.
  bool waitFor(size_t n) const {
    return eventually([&] { return size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
  std::thread::id thread_;
};

// The cast is unchecked: the record's data must have been set to a Recorder before its callback
// can run.
Recorder *recorderOf(void *data) { return static_cast<Recorder *>(data); }

// Leaves the input unread, so the descriptor stays ready and a handler that is still armed shows
// up as a second value. Timeout and Cleanup calls are recorded the same way.
void recordEvent(EventHandler *handler, int events) { recorderOf(handler->getData())->add(events); }

// Consumes one byte, so that a level-triggered descriptor quiets down.
void readOneAndRecord(EventHandler *handler, int events) {
  char byte;
  // Reads only on a Read event. The pair is blocking, so a read on a Timeout or Cleanup call with
  // no input waiting would hang the calling thread.
  if (events & EventHandler::Read) (void)!read(handler->getHandle(), &byte, 1);
  recorderOf(handler->getData())->add(events);
}

void recordTimer(Timer *timer) { recorderOf(timer->getData())->add(1); }
void recordPeriodic(Periodic *periodic) { recorderOf(periodic->getData())->add(1); }
// Keeps the raw wait status, not the exit code; tests decode it with WIFEXITED and WEXITSTATUS.
void recordChild(Child *child, int status) { recorderOf(child->getData())->add(status); }
// A reader's descriptor and what its handler read from it, one byte a call.
struct Reading {
  // A plain number that owns nothing. It stays usable as a number after the descriptor has been
  // handed on or closed, which the closeReader test relies on.
  int fd = -1;
  Recorder bytes;
};
void readOneByte(Reader *reader) {
  auto *reading = static_cast<Reading *>(reader->getData());
  char byte = 0;
  // End of input (0) and errors (-1) record nothing. Since one byte is taken a call, "abc" needs
  // three calls.
  if (read(reading->fd, &byte, 1) == 1) reading->bytes.add(byte);
}
void recordSignal(SignalHandler *handler, int signum) {
  recorderOf(handler->getData())->add(signum);
}

// A blocking pair: the reactor watches a, the test writes into b.
Pair watchedPair() { return socketPair(SOCK_STREAM, false); }

// Makes pair.a readable.
void poke(const Pair &pair) { ASSERT_EQ(write(pair.b.get(), "x", 1), 1); }

// A child process that ends with code, once a byte arrives on its gate when
// it has one.
pid_t spawn(int code, int gate = -1) {
  // A failed fork returns -1 to the caller, which is why callers assert that the pid is above 0
  // before they watch it.
  pid_t pid = fork();
  if (pid == 0) {
    char byte;
    // Other threads may hold locks at the fork, so the child keeps to async-signal-safe calls. It
    // inherits both ends of the gate's pair, so closing them in the test does not end this read; a
    // byte has to be written.
    if (gate >= 0) (void)!read(gate, &byte, 1);
    // _exit and not exit: the child is a copy of the test process and must not run its exit
    // handlers or flush its copies of the stdio buffers.
    _exit(code);
  }
  return pid;
}

// Signal 0 only asks whether the pid exists. An ended child that nobody has waited for still does,
// so ESRCH means that it has been reaped as well.
bool reaped(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// No loop runs until a test calls startLoop(), so records can be prepared before the first
// iteration. A test's locals are destroyed before TearDown stops the loop; a callback that could
// still reach a Recorder or a descriptor must be cancelled, or the loop stopped, within the test
// body.
class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before getInstance(), so that the reactor created there has kSlots slots.
    Runtime::Concurrency = kSlots;
    reactor_ = Reactor::getInstance();
  }
  void TearDown() override {
    // The loop thread is joined before the reactor goes away, and before loop_ is destroyed:
    // destroying a joinable std::thread ends the process.
    stopLoop();
    // Some tests have freed the reactor by now, so this call may find none.
    Reactor::free();
    Runtime::Concurrency = savedConcurrency_;
  }

  // A reader that takes one byte a call, into reading when given.
  Reader *byteReader(Reading *reading = nullptr) {
    Reader *reader = reactor_->createReader();
    // With no Reading the data stays unset and readOneByte would dereference null; such a reader
    // is only for tests in which it is never called.
    if (reading != nullptr) reader->setData(reading);
    reader->setHandler(readOneByte);
    return reader;
  }

  // Runs the loop on a thread of its own; returns once it runs.
  void startLoop() {
    // returned_ is set on the loop thread once start() has returned, so a test can see the loop
    // end without joining. It is not reset by a second start. A failed assertion here leaves only
    // this helper, not the test.
    ASSERT_TRUE(startReactor(reactor_, loop_, [this] { returned_ = true; }));
  }
  void stopLoop() {
    // Makes repeated calls harmless, and covers tests that have joined loop_ themselves.
    if (!loop_.joinable()) return;
    reactor_->stop();
    // No callback runs on the loop thread after the join. It also leaves loop_ free to take a new
    // thread; assigning to a joinable one would end the process.
    loop_.join();
  }
  // Stops and destroys the reactor now, so that a test can see the Cleanup
  // calls.
  void freeReactor() {
    stopLoop();
    // reactor_ dangles from here on. A test that continues must fetch a new one with
    // getInstance().
    Reactor::free();
  }
  // Returns after a few more loop iterations: whatever was ready when it was
  // called has been delivered, and a handler wrongly left armed has fired
  // again.
  void settle() {
    Hops hops;
    Timer *timer = reactor_->createTimer();
    timer->setData(&hops);
    timer->setHandler(hop);
    // The loop must be running, or the timer never fires and the wait fails.
    reactor_->scheduleTimer(timer, 0, 0);
    ASSERT_TRUE(eventually([&] { return hops.done.load(); }));
  }
  struct Hops {
    // Three callbacks in all: the first two take it to 2 and 1 and schedule another timer, the
    // third reaches 0 and reports. Only the loop thread changes it, so it need not be atomic as
    // done is.
    int left = 3;
    std::atomic<bool> done{false};
  };
  static void hop(Timer *timer) {
    auto *hops = static_cast<Hops *>(timer->getData());
    if (--hops->left == 0) {
      // The last access to hops: once done is true, settle() may return and its stack frame is
      // gone.
      hops->done = true;
      return;
    }
    // The one-shot record is free already and is taken again here.
    Reactor *reactor = Reactor::getInstance();
    Timer *next = reactor->createTimer();
    next->setData(hops);
    next->setHandler(hop);
    reactor->scheduleTimer(next, 0, 0);
  }

  Reactor *reactor_ = nullptr;
  std::thread loop_;
  std::atomic<bool> returned_{false};
  int savedConcurrency_ = Runtime::Concurrency;
};

TEST_F(ReactorTest, CreateHandlerRefusesDescriptorsOutsideTheTable) {
  struct Case {
    int fd;
    int error;
    const char *message;
  } cases[] = {
      {kSlots, EMFILE, "Error: Reached max concurrent connection\n"},
      {kSlots + 100, EMFILE, "Error: Reached max concurrent connection\n"},
      {-1, EINVAL, "Error: Invalid value for handle - -1\n"},
  };
  ASSERT_EQ(reactor_->size(), kSlots);
  for (const Case &c : cases) {
    // Cleared so that an error left from an earlier call cannot pass for the expected one.
    errno = 0;
    testing::internal::CaptureStderr();
    EventHandler *handler = reactor_->createHandler(c.fd);
    // Saved at once, because fetching the captured output does file work that may change errno.
    int error = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.fd;
    EXPECT_EQ(handler, nullptr) << c.fd;
    EXPECT_EQ(error, c.error) << c.fd;
  }
  // The last slot is accepted although no such descriptor was opened: creating a handler checks
  // only the number's range.
  EventHandler *last = reactor_->createHandler(kSlots - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->getHandle(), kSlots - 1);
}

TEST_F(ReactorTest, CreateHandlerResetsTheSlot) {
  EventHandler *handler = reactor_->createHandler(7);
  int owner = 0;
  handler->setState(3);
  handler->setData(&owner);
  handler->setPersistent(true);
  handler->setTimeout(5000);
  handler->setPriority(1);
  handler->setHandler(recordEvent);
  // The same descriptor gives the same record, with each setting changed above back at its
  // default.
  EXPECT_EQ(reactor_->createHandler(7), handler);
  EXPECT_EQ(handler->getState(), 0);
  EXPECT_EQ(handler->getData(), nullptr);
  EXPECT_FALSE(handler->getPersistent());
  EXPECT_EQ(handler->getTimeout(), -1);
  EXPECT_EQ(handler->getPriority(), 0);
  // The callback is checked through its effect: registering raises because the reset has cleared
  // recordEvent too.
  EXPECT_THAT(messageOf([&] { reactor_->registerHandler(handler, EventHandler::Read); }),
              HasSubstr("no event function"));
}

// The remainder is dropped: 1999 is kept as 1 second and reads back as 1000. Anything that leaves
// no whole second, such as 999, 0 or -5, means no timeout and reads back as -1.
TEST_F(ReactorTest, TimeoutIsKeptInWholeSeconds) {
  struct Case {
    int64_t milliseconds;
    int64_t readBack;
  } cases[] = {
      {-5, -1},     {0, -1},      {1, -1},      {999, -1},
      {1000, 1000}, {1999, 1000}, {2500, 2000}, {60000, 60000},
  };
  EventHandler *handler = reactor_->createHandler(3);
  for (const Case &c : cases) {
    handler->setTimeout(c.milliseconds);
    EXPECT_EQ(handler->getTimeout(), c.readBack) << c.milliseconds;
  }
}

// Values outside -2 to 2 move to the nearer end, so -7 becomes -2 and 9 becomes 2, for descriptor
// and signal handlers alike.
TEST_F(ReactorTest, PrioritiesAreClampedToTheLibraryRange) {
  struct Case {
    int priority;
    int kept;
  } cases[] = {{-7, -2}, {-2, -2}, {0, 0}, {2, 2}, {9, 2}};
  EventHandler *handler = reactor_->createHandler(3);
  SignalHandler *signal = reactor_->createSignalHandler();
  for (const Case &c : cases) {
    handler->setPriority(c.priority);
    signal->setPriority(c.priority);
    EXPECT_EQ(handler->getPriority(), c.kept) << c.priority;
    EXPECT_EQ(signal->getPriority(), c.kept) << c.priority;
  }
}

TEST_F(ReactorTest, NullRecordsAndBadArgumentsRaise) {
  Child *child = reactor_->createChild();
  // Child and reader get a handler so that the bad pid or descriptor is the only fault; without
  // one the call would return NoKey and raise nothing.
  child->setHandler(recordChild);
  Reader *reader = byteReader();
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { reactor_->registerHandler(nullptr, EventHandler::Read); }, "handler"},
      {[&] { reactor_->removeHandler(nullptr); }, "handler"},
      {[&] { reactor_->scheduleTimer(nullptr, 1, 0); }, "timer"},
      {[&] { reactor_->schedulePeriodic(nullptr, 1, 0); }, "periodic"},
      {[&] { reactor_->watchChild(nullptr, 1); }, "child"},
      {[&] { reactor_->watchChild(child, -1); }, "process id -1"},
      {[&] { reactor_->watchReader(nullptr, 0); }, "reader"},
      {[&] { reactor_->watchReader(reader, -1); }, "descriptor -1"},
      {[&] { reactor_->registerSignalHandler(nullptr, SIGUSR1); }, "handler"},
      {[&] { reactor_->removeSignalHandler(nullptr); }, "handler"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
}

// Unlike a null record, one without a handler does not raise: the call returns NoKey or false. The
// other arguments are usable, so the missing handler is the only reason for the refusal.
TEST_F(ReactorTest, RecordsWithoutHandlerStartNothing) {
  Timer *timer = reactor_->createTimer();
  Periodic *periodic = reactor_->createPeriodic();
  Child *child = reactor_->createChild();
  SignalHandler *signal = reactor_->createSignalHandler();
  Reader *reader = reactor_->createReader();
  EXPECT_EQ(reactor_->scheduleTimer(timer, 0, 0), Reactor::NoKey);
  EXPECT_EQ(reactor_->watchReader(reader, 0), Reactor::NoKey);
  EXPECT_EQ(reactor_->schedulePeriodic(periodic, 0, 1000), Reactor::NoKey);
  EXPECT_EQ(reactor_->watchChild(child, getpid()), Reactor::NoKey);
  EXPECT_FALSE(reactor_->registerSignalHandler(signal, SIGUSR1));
}

TEST_F(ReactorTest, CancelWithUnknownKeyFindsNothing) {
  // No record has been made in this test, so every key is unknown. The large ones lie far beyond
  // any record and must be turned down, not used to reach one.
  for (Reactor::Key key : {Reactor::NoKey, Reactor::Key{0}, Reactor::Key{12345},
                           Reactor::Key{1} << 40, Reactor::Key{INT64_MAX}}) {
    EXPECT_FALSE(reactor_->cancelTimer(key)) << key;
    EXPECT_FALSE(reactor_->cancelPeriodic(key)) << key;
    EXPECT_FALSE(reactor_->cancelChild(key)) << key;
    EXPECT_FALSE(reactor_->cancelReader(key)) << key;
  }
}

TEST_F(ReactorTest, OneShotHandlerIsDisarmedBeforeItsCallback) {
  Pair pair = watchedPair();
  Recorder recorder;
  EventHandler *handler = reactor_->createHandler(pair.a.get());
  ASSERT_NE(handler, nullptr);
  handler->setData(&recorder);
  handler->setHandler(recordEvent);  // reads nothing: an armed handler would fire again
  reactor_->registerHandler(handler, EventHandler::Read);
  startLoop();
  poke(pair);
  ASSERT_TRUE(recorder.waitFor(1));
  settle();
  // Freed before the values are compared, since a handler still armed would get its Cleanup call
  // only here.
  freeReactor();
  // One event, and no Cleanup call: the event disarmed it.
  EXPECT_EQ(recorder.values(), std::vector<int>{EventHandler::Read});
}

TEST_F(ReactorTest, OneShotHandlerMayRegisterAgainForOtherEvents) {
  Pair pair = watchedPair();
  Recorder recorder;
  EventHandler *handler = reactor_->createHandler(pair.a.get());
  handler->setData(&recorder);
  handler->setHandler([](EventHandler *h, int events) {
    recorderOf(h->getData())->add(events);
    // Registers again only after Read. A socket with room to send is writable at once, so
    // registering after Write as well would repeat without end.
    if (events == EventHandler::Read)
      Reactor::getInstance()->registerHandler(h, EventHandler::Write);
  });
  reactor_->registerHandler(handler, EventHandler::Read);
  startLoop();
  poke(pair);
  ASSERT_TRUE(recorder.waitFor(2));
  settle();
  EXPECT_EQ(recorder.values(), (std::vector<int>{EventHandler::Read, EventHandler::Write}));
  stopLoop();  // before the descriptors close
}

TEST_F(ReactorTest, PersistentHandlerSeesEveryEventUntilRemoved) {
  Pair pair = watchedPair();
  Recorder recorder;
  EventHandler *handler = reactor_->createHandler(pair.a.get());
  handler->setData(&recorder);
  handler->setPersistent(true);
  handler->setTimeout(60000);
  handler->setHandler([](EventHandler *h, int events) {
    readOneAndRecord(h, events);
    // Removes the handler from inside its own third call. The fourth byte, written afterwards,
    // must not be delivered, and the free must bring no Cleanup.
    if (recorderOf(h->getData())->size() == 3) Reactor::getInstance()->removeHandler(h);
  });
  reactor_->registerHandler(handler, EventHandler::Read);
  startLoop();
  for (size_t n = 1; n <= 3; n++) {
    poke(pair);
    ASSERT_TRUE(recorder.waitFor(n));
  }
  poke(pair);
  settle();
  freeReactor();
  EXPECT_EQ(recorder.values(), std::vector<int>(3, EventHandler::Read));
}

TEST_F(ReactorTest, HigherPriorityEventsComeFirst) {
  Pair low = watchedPair(), high = watchedPair();
  Recorder recorder;
  EventHandler *lowHandler = reactor_->createHandler(low.a.get());
  EventHandler *highHandler = reactor_->createHandler(high.a.get());
  for (auto [handler, priority] : {std::pair{lowHandler, -2}, std::pair{highHandler, 2}}) {
    handler->setData(&recorder);
    handler->setPriority(priority);
    // The state carries the priority into the callback, so the recorded values tell which handler
    // ran.
    handler->setState(priority);
    handler->setHandler([](EventHandler *h, int) { recorderOf(h->getData())->add(h->getState()); });
    reactor_->registerHandler(handler, EventHandler::Read);
  }
  // Both are ready in the loop's first iteration.
  poke(low);
  poke(high);
  startLoop();
  ASSERT_TRUE(recorder.waitFor(2));
  // The low handler was registered and poked first, so this order can come only from the
  // priorities.
  EXPECT_EQ(recorder.values(), (std::vector<int>{2, -2}));
  stopLoop();  // before the descriptors close
}

// The parameter is the persistent flag. A timeout must disarm both kinds, although a persistent
// handler stays armed after ordinary events.
class ReactorTimeoutTest : public ReactorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReactorTimeoutTest, InactivityTimeoutCallsOnceAndDisarms) {
  Pair pair = watchedPair();
  Recorder recorder;
  EventHandler *handler = reactor_->createHandler(pair.a.get());
  handler->setData(&recorder);
  handler->setPersistent(GetParam());
  handler->setTimeout(1000);
  handler->setHandler(readOneAndRecord);
  reactor_->registerHandler(handler, EventHandler::Read);
  startLoop();
  ASSERT_TRUE(recorder.waitFor(1));
  // Disarmed: input after the timeout is not delivered, and no Cleanup comes.
  poke(pair);
  settle();
  freeReactor();
  EXPECT_EQ(recorder.values(), std::vector<int>{EventHandler::Timeout});
}

INSTANTIATE_TEST_SUITE_P(OneShotAndPersistent, ReactorTimeoutTest, ::testing::Bool());

TEST_F(ReactorTest, ArmedHandlersGetOneCleanupWhenTheReactorIsFreed) {
  struct Case {
    bool runLoop;
  } cases[] = {{false}, {true}};
  for (const Case &c : cases) {
    // The previous round freed its reactor, so each round starts with a new one.
    reactor_ = Reactor::getInstance();
    Pair armed = watchedPair(), removed = watchedPair();
    Recorder armedRecorder, removedRecorder;
    EventHandler *handlers[2];
    Recorder *recorders[2] = {&armedRecorder, &removedRecorder};
    int fds[2] = {armed.a.get(), removed.a.get()};
    for (int i = 0; i < 2; i++) {
      handlers[i] = reactor_->createHandler(fds[i]);
      handlers[i]->setData(recorders[i]);
      handlers[i]->setPersistent(true);
      handlers[i]->setTimeout(60000);
      handlers[i]->setHandler(recordEvent);
      reactor_->registerHandler(handlers[i], EventHandler::Read);
    }
    // Removed while the reactor lives, so the later free owes this handler no Cleanup; the other
    // is still armed and gets exactly one.
    reactor_->removeHandler(handlers[1]);
    if (c.runLoop) startLoop();
    freeReactor();
    EXPECT_EQ(armedRecorder.values(), std::vector<int>{EventHandler::Cleanup}) << c.runLoop;
    EXPECT_TRUE(removedRecorder.values().empty()) << c.runLoop;
  }
}

TEST_F(ReactorTest, OneShotTimerFiresOnceAndItsRecordIsReused) {
  startLoop();
  Recorder fired, later;
  Timer *timer = reactor_->createTimer();
  timer->setData(&fired);
  timer->setHandler(recordTimer);
  Reactor::Key key = reactor_->scheduleTimer(timer, 1, 0);
  ASSERT_NE(key, Reactor::NoKey);
  ASSERT_TRUE(fired.waitFor(1));

  // A one-shot record is free before its callback runs, so once the call has been recorded the
  // next createTimer() hands the same record out again.
  Timer *reused = reactor_->createTimer();
  EXPECT_EQ(reused, timer);
  reused->setData(&later);
  reused->setHandler(recordTimer);
  Reactor::Key reusedKey = reactor_->scheduleTimer(reused, 1, 1);
  // A late cancel by the old key must not stop the record's new use.
  EXPECT_FALSE(reactor_->cancelTimer(key));
  // Counted after the refused cancel, so two further calls prove that the repeating timer survived
  // it.
  size_t seen = later.size();
  ASSERT_TRUE(later.waitFor(seen + 2));
  EXPECT_TRUE(reactor_->cancelTimer(reusedKey));
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(ReactorTest, RepeatingTimerRunsUntilCancelledAndItsRecordIsReused) {
  startLoop();
  Recorder recorder;
  Timer *timer = reactor_->createTimer();
  timer->setData(&recorder);
  timer->setHandler(recordTimer);
  Reactor::Key key = reactor_->scheduleTimer(timer, 0, 1);
  ASSERT_TRUE(recorder.waitFor(3));
  EXPECT_TRUE(reactor_->cancelTimer(key));
  // Taken after cancelTimer() has returned; from then on no further call may be added.
  size_t count = recorder.size();
  settle();
  EXPECT_EQ(recorder.size(), count);
  EXPECT_EQ(reactor_->createTimer(), timer);
}

TEST_F(ReactorTest, RunningTimerCanBeRescheduled) {
  struct Probe {
    Recorder rescheduled, marker;
    // Plain fields written on the loop thread. The test reads them only after marker has been
    // recorded, and the Recorder's mutex makes the earlier writes visible.
    Reactor::Key first = 0, second = 0;
  } probe;
  // Both schedules happen inside one callback, so the first can never fire;
  // had it stayed in the loop it would fire before the marker.
  Timer *setup = reactor_->createTimer();
  setup->setData(&probe);
  setup->setHandler([](Timer *t) {
    auto *p = static_cast<Probe *>(t->getData());
    Reactor *reactor = Reactor::getInstance();
    Timer *timer = reactor->createTimer();
    timer->setData(&p->rescheduled);
    timer->setHandler(recordTimer);
    p->first = reactor->scheduleTimer(timer, 200, 200);
    // Replaces the schedule at 200 by one at 1 and keeps the key. Had the first stayed, it would
    // have fired before the marker at 400 and the count would exceed 1.
    p->second = reactor->scheduleTimer(timer, 1, 0);
    Timer *marker = reactor->createTimer();
    marker->setData(&p->marker);
    marker->setHandler(recordTimer);
    reactor->scheduleTimer(marker, 400, 0);
  });
  reactor_->scheduleTimer(setup, 0, 0);
  startLoop();
  ASSERT_TRUE(probe.marker.waitFor(1));
  EXPECT_EQ(probe.rescheduled.size(), 1u);
  EXPECT_EQ(probe.second, probe.first);
}

TEST_F(ReactorTest, TimersFromOtherThreadsTakeEffectAtOnce) {
  startLoop();
  // The loop now waits with nothing due for about a minute; without a
  // wake-up none of these would fire within the bound.
  constexpr int kThreads = 4, kTimers = 25;
  Recorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTimers; i++) {
        Timer *timer = reactor_->createTimer();
        timer->setData(&recorder);
        timer->setHandler(recordTimer);
        EXPECT_NE(reactor_->scheduleTimer(timer, 1, 0), Reactor::NoKey);
      }
    });
  }
  // Joined before the assertion below: a failed one returns, and destroying threads that are still
  // joinable would end the process.
  for (std::thread &thread : threads) thread.join();
  ASSERT_TRUE(recorder.waitFor(kThreads * kTimers));
  // The timers were scheduled on four other threads, yet their callbacks run on the loop thread.
  EXPECT_EQ(recorder.thread(), loop_.get_id());
}

TEST_F(ReactorTest, PeriodicRepeatsOnItsIntervalUntilCancelled) {
  startLoop();
  Recorder recorder;
  Periodic *periodic = reactor_->createPeriodic();
  periodic->setData(&recorder);
  periodic->setHandler(recordPeriodic);
  Reactor::Key key = reactor_->schedulePeriodic(periodic, 0, 50);
  ASSERT_TRUE(recorder.waitFor(2));
  time_t now = time(nullptr);
  // nextRun() is in whole seconds and the clock may pass into the next second between the two
  // readings, hence one second of slack on either side.
  EXPECT_GE(periodic->nextRun(), now - 1);
  EXPECT_LE(periodic->nextRun(), now + 1);
  EXPECT_TRUE(reactor_->cancelPeriodic(key));
  size_t count = recorder.size();
  settle();
  EXPECT_EQ(recorder.size(), count);
  EXPECT_EQ(reactor_->createPeriodic(), periodic);
}

TEST_F(ReactorTest, OneTimePeriodicFiresAtItsTimeAndFreesItsRecord) {
  Recorder recorder;
  Periodic *periodic = reactor_->createPeriodic();
  periodic->setData(&recorder);
  periodic->setHandler(recordPeriodic);
  // One second ago: due at once.
  auto at = static_cast<uint64_t>(time(nullptr) - 1) * 1000;
  // An interval of 0 makes it fire once. The time goes in as milliseconds and reads back as
  // seconds, and nextRun() is checked before the loop starts, while the record is still in use.
  reactor_->schedulePeriodic(periodic, at, 0);
  EXPECT_EQ(periodic->nextRun(), static_cast<time_t>(at / 1000));
  startLoop();
  ASSERT_TRUE(recorder.waitFor(1));
  settle();
  EXPECT_EQ(recorder.size(), 1u);
  EXPECT_EQ(reactor_->createPeriodic(), periodic);
}

TEST_F(ReactorTest, ChildExitIsReportedOnTheLoopThread) {
  startLoop();
  Pair gate = watchedPair();
  Recorder recorder;
  // The gate keeps the child alive until its watch is in place, so the exit is seen by a watch
  // that already exists.
  pid_t pid = spawn(3, gate.a.get());
  ASSERT_GT(pid, 0);
  Child *child = reactor_->createChild();
  child->setData(&recorder);
  child->setHandler(recordChild);
  Reactor::Key key = reactor_->watchChild(child, pid);
  ASSERT_NE(key, Reactor::NoKey);
  poke(gate);
  ASSERT_TRUE(recorder.waitFor(1));
  int status = recorder.values()[0];
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(recorder.thread(), loop_.get_id());
  // The watch outlives its report: unlike a one-shot timer, it still has a valid key and is given
  // back by the cancel.
  EXPECT_TRUE(reactor_->cancelChild(key));
}

TEST_F(ReactorTest, ChildThatEndedBeforeItsWatchIsStillReported) {
  // Ended but not yet reaped, before the loop runs.
  Recorder zombieRecorder;
  pid_t zombie = spawn(5);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so the reactor can still collect its
  // status.
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  Child *child = reactor_->createChild();
  child->setData(&zombieRecorder);
  child->setHandler(recordChild);
  reactor_->watchChild(child, zombie);

  // Reaped by the running loop before anybody watched it.
  startLoop();
  Recorder reapedRecorder;
  pid_t early = spawn(4);
  ASSERT_GT(early, 0);
  ASSERT_TRUE(eventually([&] { return reaped(early); }));
  child = reactor_->createChild();
  child->setData(&reapedRecorder);
  child->setHandler(recordChild);
  // The pid no longer exists here, so the 4 can come only from a status the reactor kept when it
  // reaped a child nobody watched.
  reactor_->watchChild(child, early);

  ASSERT_TRUE(zombieRecorder.waitFor(1));
  ASSERT_TRUE(reapedRecorder.waitFor(1));
  EXPECT_EQ(WEXITSTATUS(zombieRecorder.values()[0]), 5);
  EXPECT_EQ(WEXITSTATUS(reapedRecorder.values()[0]), 4);
}

// The stop lets go of the child watches it finds. One made after it, before
// a new start, would never be served either: it is let go at once, its
// release told whether the child has ended (reaped then, its pid free), and
// it gets no key. It used to wait in the stopped loop for good. A new start
// serves watches again.
TEST_F(ReactorTest, AChildWatchMadeAfterAStopIsLetGoAtOnceUntilTheNextStart) {
  startLoop();
  // The refusal needs a loop that has run and been stopped; before a first start, watches are
  // accepted and wait for the loop.
  stopLoop();
  EXPECT_TRUE(reactor_->hasStopped());
  struct Seen {
    int releases = 0;
    bool exited = false;
  };
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "running");
    Pair gate = watchedPair();
    pid_t pid = spawn(7, gate.a.get());
    ASSERT_GT(pid, 0);
    if (ended) {
      poke(gate);
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    Seen seen;
    Child *child = reactor_->createChild();
    child->setData(&seen);
    child->setHandler(recordChild);
    // Writes to plain fields: no loop runs here, and the release is called within watchChild() on
    // the test thread.
    child->setRelease([](Child *c) {
      auto *s = static_cast<Seen *>(c->getData());
      s->releases++;
      s->exited = c->hasExited();
    });
    EXPECT_EQ(reactor_->watchChild(child, pid), Reactor::NoKey);
    EXPECT_EQ(seen.releases, 1);
    EXPECT_EQ(seen.exited, ended);
    EXPECT_EQ(reaped(pid), ended);
    // The reactor let the running child go without reaping it, so the test opens its gate and
    // collects it before the loop starts again.
    if (!ended) {
      poke(gate);
      waitpid(pid, nullptr, 0);
    }
  }
  startLoop();
  EXPECT_FALSE(reactor_->hasStopped());
  Recorder recorder;
  pid_t pid = spawn(8);
  ASSERT_GT(pid, 0);
  Child *child = reactor_->createChild();
  child->setData(&recorder);
  child->setHandler(recordChild);
  EXPECT_NE(reactor_->watchChild(child, pid), Reactor::NoKey);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(WEXITSTATUS(recorder.values()[0]), 8);
}

TEST_F(ReactorTest, CancelledChildWatchReportsNothing) {
  startLoop();
  Pair gate = watchedPair();
  Recorder recorder;
  pid_t pid = spawn(6, gate.a.get());
  ASSERT_GT(pid, 0);
  Child *child = reactor_->createChild();
  child->setData(&recorder);
  child->setHandler(recordChild);
  Reactor::Key key = reactor_->watchChild(child, pid);
  EXPECT_TRUE(reactor_->cancelChild(key));
  poke(gate);
  // The cancel drops only the report: the running loop still reaps the child.
  ASSERT_TRUE(eventually([&] { return reaped(pid); }));
  settle();
  EXPECT_TRUE(recorder.values().empty());
  EXPECT_EQ(reactor_->createChild(), child);
}

// A reader started from another thread is called on the loop thread for as
// long as bytes wait, and not at all once cancelled.
TEST_F(ReactorTest, ReaderIsCalledWhileBytesWaitUntilCancelled) {
  startLoop();
  Pair pair = watchedPair();
  Reading reading;
  reading.fd = pair.a.get();
  Reader *reader = byteReader(&reading);
  Reactor::Key key = reactor_->watchReader(reader, pair.a.get());
  ASSERT_NE(key, Reactor::NoKey);
  // One write, three calls: the reader is called again as long as bytes are left.
  ASSERT_EQ(write(pair.b.get(), "abc", 3), 3);
  ASSERT_TRUE(reading.bytes.waitFor(3));
  EXPECT_EQ(reading.bytes.values(), (std::vector<int>{'a', 'b', 'c'}));
  EXPECT_EQ(reading.bytes.thread(), loop_.get_id());
  EXPECT_TRUE(reactor_->cancelReader(key));
  poke(pair);
  settle();
  EXPECT_EQ(reading.bytes.size(), 3u);
  EXPECT_EQ(reactor_->createReader(), reader);
}

// Answers for the number, so another descriptor opened since under the same number would count as
// open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// closeReader stops the reader and closes its descriptor: at once when the
// loop does not run; while it runs, the loop closes it after waiting once
// more (the library may still hold it in its wait), and a stop closes what
// is left. No byte written meanwhile reaches the stopped reader.
TEST_F(ReactorTest, CloseReaderStopsTheReaderAndClosesItsDescriptor) {
  enum class Loop { Never, Running, StoppedAfter };
  struct Case {
    const char *name;
    Loop loop;
    bool cancelFirst;
    bool found;
  } cases[] = {
      {"loop never started", Loop::Never, false, true},
      {"watching", Loop::Running, false, true},
      {"cancelled before, without its key", Loop::Running, true, false},
      {"loop stopped right after", Loop::StoppedAfter, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loop != Loop::Never) startLoop();
    Pair pair = watchedPair();
    Reading reading;
    reading.fd = pair.a.get();
    Reader *reader = byteReader(&reading);
    Reactor::Key key = reactor_->watchReader(reader, reading.fd);
    ASSERT_NE(key, Reactor::NoKey);
    if (c.loop != Loop::Never) {
      poke(pair);
      // Shows that the loop is really serving the reader before it is closed, and accounts for the
      // one byte expected at the end.
      ASSERT_TRUE(reading.bytes.waitFor(1));
    }
    if (c.cancelFirst) {
      EXPECT_TRUE(reactor_->cancelReader(key));
      // With no key closeReader finds no reader and returns false, but it must close the
      // descriptor all the same.
      key = Reactor::NoKey;
    }
    // release() hands the descriptor over. If the pair kept it, its destructor would close the
    // same number a second time.
    EXPECT_EQ(reactor_->closeReader(key, pair.a.release()), c.found);
    if (c.loop == Loop::Never) {
      EXPECT_FALSE(isOpen(reading.fd));
    }
    (void)!send(pair.b.get(), "y", 1, MSG_NOSIGNAL);
    if (c.loop == Loop::Running) {
      settle();
      EXPECT_TRUE(eventually([&] { return !isOpen(reading.fd); }));
    }
    stopLoop();
    EXPECT_FALSE(isOpen(reading.fd));
    // The loop cases have the one byte poked before the close; the "y" sent after it must not be
    // counted.
    EXPECT_EQ(reading.bytes.size(), c.loop == Loop::Never ? 0u : 1u);
  }
}

TEST_F(ReactorTest, SignalIsDeliveredOnTheLoopThread) {
  Recorder recorder;
  SignalHandler *handler = reactor_->createSignalHandler();
  handler->setData(&recorder);
  handler->setHandler(recordSignal);
  // Registered before the raise below, because the default action of SIGUSR1 ends the process.
  ASSERT_TRUE(reactor_->registerSignalHandler(handler, SIGUSR1));
  startLoop();
  // raise() signals the calling thread, here the test thread; the handler must still run on the
  // loop thread.
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.values(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(recorder.thread(), loop_.get_id());
  EXPECT_EQ(handler->getData(), &recorder);
  // Delivery does not free a signal handler's record, so a new request gets a different one.
  EXPECT_NE(reactor_->createSignalHandler(), handler);
}

TEST_F(ReactorTest, StopFromACallbackEndsStartAndFreesEveryRecord) {
  Recorder repeating;
  Timer *timer = reactor_->createTimer();
  timer->setData(&repeating);
  timer->setHandler(recordTimer);
  Reactor::Key timerKey = reactor_->scheduleTimer(timer, 3600000, 3600000);
  Periodic *periodic = reactor_->createPeriodic();
  periodic->setHandler(recordPeriodic);
  Reactor::Key periodicKey = reactor_->schedulePeriodic(periodic, 0, 3600000);
  Child *child = reactor_->createChild();
  child->setHandler(recordChild);
  // The test's own process does not end during the test, so this watch is still pending when the
  // stop comes, like the hour-long timer and the silent reader.
  Reactor::Key childKey = reactor_->watchChild(child, getpid());
  Pair pair = watchedPair();
  Reader *reader = byteReader();
  Reactor::Key readerKey = reactor_->watchReader(reader, pair.a.get());
  startLoop();

  Timer *stopper = reactor_->createTimer();
  stopper->setHandler([](Timer *) { Reactor::getInstance()->stop(); });
  reactor_->scheduleTimer(stopper, 0, 0);
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  // Joined without another stop: the callback's stop() has already made start() return. TearDown
  // then finds nothing to join.
  loop_.join();

  // The stop has freed these records, so their keys no longer match anything.
  EXPECT_FALSE(reactor_->cancelTimer(timerKey));
  EXPECT_FALSE(reactor_->cancelPeriodic(periodicKey));
  EXPECT_FALSE(reactor_->cancelChild(childKey));
  EXPECT_FALSE(reactor_->cancelReader(readerKey));
  // Positions start again at the first record.
  EXPECT_EQ(reactor_->createTimer(), timer);
  EXPECT_EQ(reactor_->createPeriodic(), periodic);
  EXPECT_EQ(reactor_->createChild(), child);
  EXPECT_EQ(reactor_->createReader(), reader);
}

TEST_F(ReactorTest, StartWhileRunningReturnsAtOnce) {
  startLoop();
  std::atomic<bool> nestedReturned{false};
  Timer *timer = reactor_->createTimer();
  timer->setData(&nestedReturned);
  timer->setHandler([](Timer *t) {
    // Runs on the loop thread itself; a start() that waited for the loop would block it for good.
    Reactor::getInstance()->start();
    static_cast<std::atomic<bool> *>(t->getData())->store(true);
  });
  reactor_->scheduleTimer(timer, 0, 0);
  ASSERT_TRUE(eventually([&] { return nestedReturned.load(); }));
  reactor_->start();  // from another thread as well
  // The outer start() is still running, so the extra calls did not end it either.
  EXPECT_FALSE(returned_.load());
}

TEST_F(ReactorTest, StopBeforeStartDoesNothing) {
  Recorder recorder;
  Timer *timer = reactor_->createTimer();
  timer->setData(&recorder);
  timer->setHandler(recordTimer);
  Reactor::Key key = reactor_->scheduleTimer(timer, 1, 0);
  // With no loop running this must neither make the next start() return at once nor drop the timer
  // scheduled above.
  reactor_->stop();
  startLoop();
  EXPECT_TRUE(recorder.waitFor(1));
  EXPECT_NE(key, Reactor::NoKey);
}

TEST_F(ReactorTest, FailingHandlerIsLoggedAndTheLoopGoesOn) {
  startLoop();
  Recorder recorder;
  testing::internal::CaptureStderr();
  Timer *failing = reactor_->createTimer();
  failing->setHandler([](Timer *) { THROW(AssertException, "%s", "boom"); });
  reactor_->scheduleTimer(failing, 0, 0);
  // The failing timer was scheduled first, so its message has been written when this returns, and
  // the return itself shows that the loop survived.
  settle();
  Timer *after = reactor_->createTimer();
  after->setData(&recorder);
  after->setHandler(recordTimer);
  reactor_->scheduleTimer(after, 0, 0);
  // Kept and checked later, so that the capture of stderr is ended even when the wait fails.
  bool ranAfter = recorder.waitFor(1);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ranAfter);
  EXPECT_EQ(logged, "Reactor: timer handler failed -- AssertException: boom\n");
}

TEST_F(ReactorTest, FreeWaitsForALoopRunningOnAnotherThread) {
  startLoop();
  // Called with the loop still running and no stop() before it: free() has to end the loop itself,
  // or the join below would not return.
  Reactor::free();
  loop_.join();
  // A new reactor comes up on the next use.
  reactor_ = Reactor::getInstance();
  Recorder recorder;
  Timer *timer = reactor_->createTimer();
  timer->setData(&recorder);
  timer->setHandler(recordTimer);
  reactor_->scheduleTimer(timer, 0, 0);
  startLoop();
  EXPECT_TRUE(recorder.waitFor(1));
}

}  // namespace
