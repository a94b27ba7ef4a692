/*
 * Exercises Observable, a hub where observers register a callback under a text key and a
 * notification runs the callbacks under that key. The fixture gives each test a fresh hub and two
 * observers that write to one shared log. The usual callback appends "name:data", so a test
 * registers, notifies and compares the log with the calls it expects. The result of a notification
 * is a separate matter: it tells whether a callback failed, not whether one ran. The last test
 * holds callbacks open on two threads to show what may overlap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "util/Observable.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

constexpr const char *kHostChange = "host change";
constexpr const char *kUserChange = "user change";

// Records, in one shared log, which observer was called with what.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Empties the log as it returns it, under the lock, so a second check in the same test sees just
  // the calls made since the first.
  std::vector<std::string> taken() {
    std::lock_guard guard(mutex);
    return std::exchange(calls, {});
  }
};

struct Observer {
  std::string name;
  Log *log;
};

// The hub hands back the pointer given at registration, so this callback may only be registered
// with an Observer, and data must be a non-null C string. The lock is needed because notifications
// can run on several threads.
void record(void *observer, void *data) {
  auto *self = static_cast<Observer *>(observer);
  std::lock_guard guard(self->log->mutex);
  self->log->calls.push_back(self->name + ":" + static_cast<const char *>(data));
}

class ObservableTest : public testing::Test {
 protected:
  bool notify(const char *key, const char *data = "x") {
    // The hub takes data as a mutable pointer; the cast is harmless for string literals as long as
    // the callbacks only read it, as record does.
    return hub_.notifyObservers(key, const_cast<char *>(data));
  }

  Observable hub_;
  Log log_;
  Observer a_{"a", &log_}, b_{"b", &log_};
};

TEST_F(ObservableTest, NotifyingAnUnobservedKeyCallsNothing) {
  hub_.addObserver(&a_, kHostChange, record);
  // A notification that finds no observer still counts as a success.
  EXPECT_TRUE(notify(kUserChange));
  EXPECT_TRUE(log_.taken().empty());
}

TEST_F(ObservableTest, ObserversAreCalledInRegistrationOrderWithTheData) {
  // b goes first so that the expected order cannot come from sorting by name.
  hub_.addObserver(&b_, kHostChange, record);
  hub_.addObserver(&a_, kHostChange, record);
  hub_.addObserver(&a_, kUserChange, record);
  EXPECT_TRUE(notify(kHostChange, "h1"));
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"b:h1", "a:h1"}));
}

TEST_F(ObservableTest, KeysMatchByTextAndCase) {
  hub_.addObserver(&a_, kHostChange, record);
  // The copy has its own buffer, so a hub that compared key pointers instead of text would miss
  // it. "Host Change" matches nothing, which leaves one entry from two notifications.
  std::string sameText = kHostChange;
  EXPECT_TRUE(notify(sameText.c_str()));
  EXPECT_TRUE(notify("Host Change"));
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"a:x"}));
}

TEST_F(ObservableTest, FailingObserverStopsTheNotificationAndIsLogged) {
  struct Case {
    const char *what;
    Observable::Update failing;
    std::string logged;
  };
  // The third case throws a standard exception, not one of the library's own, and still expects it
  // to be logged under the name MemoryException.
  const Case cases[] = {
      {"system exception", [](void *, void *) { THROW(IOException, "disk %s", "gone"); },
       "Observable: notification for key 'host change' failed -- IOException: disk gone\n"},
      {"precondition", [](void *, void *) { ASSERT(1 == 2); },
       "Observable: notification for key 'host change' failed -- AssertException: 1 == 2\n"},
      {"out of memory", [](void *, void *) { throw std::bad_alloc(); },
       "Observable: notification for key 'host change' failed -- MemoryException: Cannot "
       "allocate memory\n"},
  };
  for (const Case &c : cases) {
    // With the fixture's hub, a_ would be registered once more per case and the second case would
    // log "a:y" twice.
    Observable hub;
    Observer failing{"f", &log_};
    hub.addObserver(&failing, kHostChange, c.failing);
    // Registered after the failing observer, so an empty log proves that the notification stopped
    // there.
    hub.addObserver(&a_, kHostChange, record);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hub.notifyObservers(kHostChange, const_cast<char *>("x"))) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.what;
    EXPECT_TRUE(log_.taken().empty()) << c.what;
    // The hub goes on: the next notification runs again from the first.
    hub.removeObserver(&failing);
    EXPECT_TRUE(hub.notifyObservers(kHostChange, const_cast<char *>("y"))) << c.what;
    EXPECT_EQ(log_.taken(), (std::vector<std::string>{"a:y"})) << c.what;
  }
}

TEST_F(ObservableTest, ForeignExceptionIsCaughtToo) {
  hub_.addObserver(&a_, kHostChange, [](void *, void *) { throw std::runtime_error("broken"); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(notify(kHostChange));
  std::string logged = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text between the prefix and ": broken" is left unchecked.
  EXPECT_EQ(logged.rfind("Observable: notification for key 'host change' failed -- ", 0), 0u);
  EXPECT_NE(logged.find(": broken\n"), std::string::npos);
}

TEST_F(ObservableTest, RemoveObserverRemovesItUnderEveryKey) {
  hub_.addObserver(&a_, kHostChange, record);
  hub_.addObserver(&a_, kUserChange, record);
  hub_.addObserver(&b_, kUserChange, record);
  hub_.removeObserver(&a_);
  notify(kHostChange);
  notify(kUserChange);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"b:x"}));
}

TEST_F(ObservableTest, RemoveObserverForKeyLeavesItsOtherKeys) {
  hub_.addObserver(&a_, kHostChange, record);
  hub_.addObserver(&a_, kUserChange, record);
  hub_.removeObserverForKey(&a_, kHostChange);
  notify(kHostChange);
  notify(kUserChange);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"a:x"}));
}

TEST_F(ObservableTest, EachRegistrationIsCalledAndRemovedTogether) {
  hub_.addObserver(&a_, kHostChange, record);
  // Registering the same pair again is not merged: one notification gives two entries, and a
  // single removal drops both.
  hub_.addObserver(&a_, kHostChange, record);
  notify(kHostChange);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"a:x", "a:x"}));
  hub_.removeObserverForKey(&a_, kHostChange);
  notify(kHostChange);
  EXPECT_TRUE(log_.taken().empty());
  // The key's list stays and takes new registrations.
  hub_.addObserver(&b_, kHostChange, record);
  notify(kHostChange);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"b:x"}));
}

TEST_F(ObservableTest, ClearRemovesEverythingAndTheHubStaysUsable) {
  hub_.addObserver(&a_, kHostChange, record);
  hub_.addObserver(&b_, kUserChange, record);
  hub_.clear();
  EXPECT_TRUE(notify(kHostChange));
  EXPECT_TRUE(notify(kUserChange));
  EXPECT_TRUE(log_.taken().empty());
  hub_.addObserver(&b_, kHostChange, record);
  notify(kHostChange);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"b:x"}));
}

TEST_F(ObservableTest, RaisesOnBrokenPreconditions) {
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *expected;
  };
  // Each expected word names the argument at fault. The last case passes null data as well, yet
  // the message must be about the key.
  const Case cases[] = {
      {"add null observer", [&] { hub_.addObserver(nullptr, kHostChange, record); }, "observer"},
      {"add null key", [&] { hub_.addObserver(&a_, nullptr, record); }, "key"},
      {"add null update", [&] { hub_.addObserver(&a_, kHostChange, nullptr); }, "update"},
      {"remove null observer", [&] { hub_.removeObserver(nullptr); }, "observer"},
      {"remove for key null observer", [&] { hub_.removeObserverForKey(nullptr, kHostChange); },
       "observer"},
      {"remove for null key", [&] { hub_.removeObserverForKey(&a_, nullptr); }, "key"},
      {"notify null key", [&] { hub_.notifyObservers(nullptr, nullptr); }, "key"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.expected)) << c.what;
}

// Notifications share the hub; a registration waits until none runs.
TEST_F(ObservableTest, NotificationsRunTogetherAndRegistrationWaitsForThem) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  hub_.addObserver(&a_, kHostChange, [&](void *, void *) {
    inside++;
    // Keeps the callback, and with it the notification, running until the test sets release.
    ASSERT_TRUE(eventually([&] { return release.load(); }));
  });
  std::thread first([&] { EXPECT_TRUE(notify(kHostChange)); });
  std::thread second([&] { EXPECT_TRUE(notify(kHostChange)); });
  // Reaching 2 while release is still false proves that both callbacks are inside at once; if
  // notifications excluded each other, the count would stay at 1.
  ASSERT_TRUE(eventually([&] { return inside.load() == 2; }));

  std::atomic<bool> added{false};
  std::thread adder([&] {
    hub_.addObserver(&b_, kUserChange, record);
    added = true;
  });
  // Gives the adder time to finish if nothing holds it back; without the pause, added could be
  // false merely because the thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(added);
  // Must come before the joins, since both notifying threads wait for it and the adder waits for
  // them.
  release = true;
  first.join();
  second.join();
  adder.join();
  // Shows that the delayed registration did take effect. The callback under the other key writes
  // nothing to the log, so "b:x" is the sole entry.
  EXPECT_TRUE(notify(kUserChange));
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"b:x"}));
}

}  // namespace
