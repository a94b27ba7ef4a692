// The counts of failed logins behind the held answers: holds by address and
// by name, their growth and cap, forgetting by success, by time and by room,
// the attempts refused unchecked while an address is held and the names
// still checked there, and counting from many workers at once. Times are
// given, not waited for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "authenticate/LoginThrottle.hpp"

namespace yurn {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point start = Clock::now();

// The name agent signs in at 10.0.0.1, then eve fails there twice at heldAt,
// past the one free failure: the address is held for 100 ms.
void agentSignedInThenHeld(LoginThrottle &throttle, Clock::time_point heldAt) {
  throttle.succeeded("10.0.0.1", "agent", {}, start);
  throttle.failed("10.0.0.1", "eve", heldAt);
  ASSERT_EQ(throttle.failed("10.0.0.1", "eve", heldAt), 100ms);
}

TEST(LoginThrottleTest, HoldsDoubleAfterTheFreeAttemptsUpToTheLongest) {
  LoginThrottle throttle;
  throttle.configure(2, 100ms, 500ms);
  const std::chrono::milliseconds expected[] = {0ms, 0ms, 100ms, 200ms, 400ms, 500ms, 500ms};
  for (size_t i = 0; i < std::size(expected); i++)
    EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start + i * 1ms), expected[i]) << i + 1;
}

TEST(LoginThrottleTest, AddressAndNameCountApartAndTheLongerHoldCounts) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  struct Case {
    const char *address;
    const char *user;
    std::chrono::milliseconds hold;
  } cases[] = {
      {"10.0.0.1", "ann", 0ms},
      // The name's second failure, then the address's second.
      {"10.0.0.2", "ann", 100ms},
      {"10.0.0.2", "bob", 100ms},
      // The name's third, then the address's second.
      {"10.0.0.3", "ann", 200ms},
      {"10.0.0.3", "eve", 100ms},
      {"10.0.0.4", "zed", 0ms},
  };
  for (const Case &c : cases)
    EXPECT_EQ(throttle.failed(c.address, c.user, start), c.hold) << c.address << " " << c.user;
}

// A success forgets its address's failures, and its name's when all of them
// came from its own client: failures from elsewhere may be a guesser's.
TEST(LoginThrottleTest, ASuccessForgetsItsAddressAndItsName) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  for (const char *user : {"ann", "bob"}) throttle.failed("10.0.0.1", user, start);
  throttle.succeeded("10.0.0.1", "ann");
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start), 0ms);
  // Another name's stay.
  EXPECT_EQ(throttle.failed("10.0.0.3", "bob", start), 100ms);
}

// The failures of a name stay after a success when any came from another
// client or from clients not told apart, whoever signs in and from where;
// they end with time.
TEST(LoginThrottleTest, ASuccessForgetsNoFailuresOfItsNameFromElsewhere) {
  struct Case {
    const char *name;
    std::vector<const char *> failedFrom;
    const char *succeededFrom;
    std::chrono::milliseconds next;  // the hold of the name's next failure
  } cases[] = {
      {"all from the client", {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", 0ms},
      {"all from the client's network", {"2001:db8::1", "2001:db8::2"}, "2001:db8::3", 0ms},
      {"one from another client", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1", 200ms},
      {"all from another client", {"10.0.0.2", "10.0.0.2"}, "10.0.0.1", 200ms},
      {"from clients not told apart", {"", ""}, "", 200ms},
      {"from clients not told apart, then told apart", {"", ""}, "10.0.0.1", 200ms},
      {"from a client, then one not told apart", {"10.0.0.1", ""}, "10.0.0.1", 200ms},
      {"from a client not told apart, then the client", {"", "10.0.0.1"}, "10.0.0.1", 200ms},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle;
    throttle.configure(1, 100ms, 1000ms);
    Clock::time_point at = start;
    for (const char *address : c.failedFrom) {
      throttle.failed(address, "ann", at);
      at += 10ms;
    }
    throttle.succeeded(c.succeededFrom, "ann", {}, at);
    // From a client that failed with no other name.
    EXPECT_EQ(throttle.failed("10.0.0.9", "ann", at), c.next);
  }
  // Kept counts end the longest delay after their last hold, as others do.
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.failed("", "ann", start);
  throttle.failed("", "ann", start + 1ms);
  throttle.succeeded("", "ann", {}, start + 2ms);
  EXPECT_EQ(throttle.failed("", "ann", start + 1101ms), 0ms);
}

TEST(LoginThrottleTest, AnAddressIsHoldingUntilItsLatestAnswerLeaves) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.failed("10.0.0.1", "ann", start);
  EXPECT_FALSE(throttle.isHolding("10.0.0.1", start));
  EXPECT_EQ(throttle.failed("10.0.0.1", "bob", start), 100ms);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start + 99ms));
  EXPECT_FALSE(throttle.isHolding("10.0.0.1", start + 100ms));
  // A name held elsewhere holds no other address.
  EXPECT_EQ(throttle.failed("10.0.0.2", "bob", start), 100ms);
  EXPECT_TRUE(throttle.isHolding("10.0.0.2", start));
  EXPECT_FALSE(throttle.isHolding("10.0.0.3", start));
  throttle.succeeded("10.0.0.2", "carl");
  EXPECT_FALSE(throttle.isHolding("10.0.0.2", start));
}

// Clients not told apart (behind a proxy) are counted by name only and
// never held as one: a stranger's failures hold the name it tries. Its
// third failure comes while the second's answer is still held, and is
// answered its own hold after that one.
TEST(LoginThrottleTest, ClientsNotToldApartAreCountedByNameOnly) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  struct Case {
    const char *user;
    std::chrono::milliseconds hold;
  } cases[] = {{"nobody", 0ms},   {"nobody", 100ms}, {"ann", 0ms},
               {"nobody", 300ms}, {"bob", 0ms},      {"ann", 100ms}};
  for (const Case &c : cases) {
    EXPECT_EQ(throttle.failed("", c.user, start), c.hold) << c.user;
    EXPECT_FALSE(throttle.isHolding("", start)) << c.user;
  }
  EXPECT_EQ(throttle.tracked(), 3u);
  // A told-apart client still meets the names' counts, and its own.
  EXPECT_EQ(throttle.failed("10.0.0.1", "nobody", start), 400ms);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start));
  // A success forgets none of the stranger's failures.
  throttle.succeeded("", "nobody");
  EXPECT_EQ(throttle.failed("10.0.0.2", "nobody", start), 800ms);
}

// Where clients are not told apart, guesses at one name side by side are
// answered one hold apart, as one after another would be, up to the
// stacked limit; other names, and clients told apart, are not held by it.
TEST(LoginThrottleTest, GuessesAtOnceAtANameNotToldApartAreAnsweredOneHoldApart) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  struct Case {
    const char *address;
    const char *user;
    std::chrono::milliseconds at;
    std::chrono::milliseconds hold;
  } cases[] = {
      {"", "ann", 0ms, 0ms},
      {"", "ann", 0ms, 100ms},
      {"", "ann", 0ms, 300ms},
      {"", "ann", 0ms, 700ms},
      {"", "ann", 0ms, 1500ms},
      // Another name starts on its own; a told-apart client has its own
      // holds.
      {"", "bob", 0ms, 0ms},
      {"10.0.0.1", "bob", 0ms, 100ms},
      // After the latest answer has left, the name's hold alone.
      {"", "ann", 1500ms, 1000ms},
      {"", "ann", 3000ms, 1000ms},
  };
  for (const Case &c : cases)
    EXPECT_EQ(throttle.failed(c.address, c.user, start + c.at), c.hold)
        << c.user << " at " << c.at.count();
  // Answers are stacked no further than kStackedHolds longest delays ahead.
  for (int i = 0; i < 2 * LoginThrottle::kStackedHolds; i++)
    EXPECT_LE(throttle.failed("", "ann", start + 3000ms), 1000ms * LoginThrottle::kStackedHolds);
  EXPECT_EQ(throttle.failed("", "ann", start + 3000ms), 1000ms * LoginThrottle::kStackedHolds);
}

// Each held answer keeps a connection: no more than kHeldPerName answers to
// one name not told apart are held at once. The one beyond them is answered
// at once, still counted, and stacks nothing for those after it; a place
// given back makes room for the next.
TEST(LoginThrottleTest, AnswersToANameNotToldApartAreHeldSoManyAtOnceAtMost) {
  using Place = LoginThrottle::Place;
  constexpr int kBound = LoginThrottle::kHeldPerName;
  LoginThrottle throttle;
  throttle.configure(0, 100ms, 100ms);
  std::vector<Place> places(kBound);
  // Every 50 ms, answered one hold after another, below the stacked limit.
  for (int i = 0; i < kBound; i++) {
    EXPECT_EQ(throttle.failed("", "ann", start + i * 50ms, &places[i]), (i + 1) * 100ms - i * 50ms)
        << i;
    EXPECT_TRUE(places[i]) << i;
  }
  EXPECT_EQ(throttle.held("ann"), kBound);
  Place beyond;
  EXPECT_EQ(throttle.failed("", "ann", start + 800ms, &beyond), 0ms);
  EXPECT_FALSE(beyond);
  EXPECT_EQ(throttle.held("ann"), kBound);
  // Other names and clients told apart have room of their own, or need none.
  struct Case {
    const char *address;
    const char *user;
    int held;
  } cases[] = {{"", "bob", 1}, {"10.0.0.1", "eve", 0}, {"10.0.0.2", "ann", kBound}};
  for (const Case &c : cases) {
    Place place;
    EXPECT_GT(throttle.failed(c.address, c.user, start + 800ms, &place), 0ms) << c.user;
    EXPECT_EQ(throttle.held(c.user), c.held) << c.address << " " << c.user;
    EXPECT_EQ(static_cast<bool>(place), c.held > 0 && *c.address == '\0') << c.user;
  }
  EXPECT_EQ(throttle.held("bob"), 0) << "a place outlived its answer";
  // One given back: the next is held after the latest held, at 1600 ms.
  places.pop_back();
  EXPECT_EQ(throttle.held("ann"), kBound - 1);
  Place next;
  EXPECT_EQ(throttle.failed("", "ann", start + 850ms, &next), 850ms);
  EXPECT_TRUE(next);
  places.clear();
  next.reset();
  EXPECT_EQ(throttle.held("ann"), 0);

  // The failure answered at once was counted: the doubling holds go on.
  LoginThrottle doubling;
  doubling.configure(0, 1ms, 24h);
  std::vector<Place> held(kBound + 1);
  for (Place &place : held) doubling.failed("", "ann", start, &place);
  EXPECT_FALSE(held.back());
  // The name's 18th failure, from a client told apart: 2^17 ms.
  EXPECT_EQ(doubling.failed("10.0.0.1", "ann", start), 131072ms);
}

// Places go on the threads of their connections, also after the throttle.
TEST(LoginThrottleTest, PlacesGoBackOnAnyThreadAndOutliveTheThrottle) {
  constexpr int kWorkers = 4;
  constexpr int kEach = 200;
  auto throttle = std::make_unique<LoginThrottle>();
  throttle->configure(0, 1ms, 1ms);
  std::atomic<int> over{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back([&, w] {
      const std::string user = w % 2 ? "ann" : "bob";
      std::vector<LoginThrottle::Place> mine;
      for (int i = 0; i < kEach; i++) {
        LoginThrottle::Place place;
        throttle->failed("", user, Clock::now(), &place);
        if (throttle->held(user) > LoginThrottle::kHeldPerName) over++;
        mine.push_back(std::move(place));
        if (mine.size() > 4) mine.erase(mine.begin());
      }
    });
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(over, 0);
  EXPECT_EQ(throttle->held("ann"), 0);
  EXPECT_EQ(throttle->held("bob"), 0);
  LoginThrottle::Place kept;
  throttle->failed("", "ann", Clock::now(), &kept);
  ASSERT_TRUE(kept);
  throttle.reset();
  kept.reset();
}

TEST(LoginThrottleTest, CountsEndTheLongestDelayAfterTheirLastHold) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.failed("10.0.0.1", "ann", start);
  // Held 100 ms: remembered until 1100 ms.
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start), 100ms);
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start + 1099ms), 200ms);
  // Held 200 ms from 1099 ms: remembered until 2299 ms.
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start + 2299ms), 0ms);
  EXPECT_EQ(throttle.tracked(), 2u);
}

TEST(LoginThrottleTest, TablesStayBoundedForgettingTheOldestFirst) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.failed("10.0.0.1", "first", start);
  throttle.failed("10.0.0.2", "second", start);
  for (size_t i = 0; i < LoginThrottle::kMaxTracked - 1; i++)
    throttle.failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                    "user" + std::to_string(i), start);
  EXPECT_EQ(throttle.tracked(), 2 * LoginThrottle::kMaxTracked);
  // The oldest of each table made room; the next oldest is still counted.
  EXPECT_EQ(throttle.failed("10.0.0.2", "second", start), 100ms);
  EXPECT_EQ(throttle.failed("10.0.0.1", "first", start), 0ms);
  EXPECT_EQ(throttle.tracked(), 2 * LoginThrottle::kMaxTracked);
  // A name is told apart by its first bytes only.
  std::string name(LoginThrottle::kMaxNameKey, 'n');
  throttle.failed("10.0.0.3", name + "a", start);
  EXPECT_EQ(throttle.failed("10.0.0.4", name + "b", start), 100ms);
}

TEST(LoginThrottleTest, IPv6ClientsCountByTheirNetwork) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  struct Case {
    const char *address;
    std::chrono::milliseconds hold;
  } cases[] = {
      // The same /64, then the next one.
      {"2001:db8::1", 0ms},
      {"2001:db8::ffff:2", 100ms},
      {"2001:db8:0:1::1", 0ms},
      // IPv4 clients stay apart.
      {"::ffff:192.0.2.1", 0ms},
      {"::ffff:192.0.2.2", 0ms},
  };
  int n = 0;
  for (const Case &c : cases)
    EXPECT_EQ(throttle.failed(c.address, "user" + std::to_string(n++), start), c.hold) << c.address;
}

TEST(LoginThrottleTest, RefusesSettingsThatMakeNoSense) {
  struct Case {
    int free;
    std::chrono::milliseconds delay, maxDelay;
    const char *message;
  } cases[] = {
      {-1, 1s, 2s, "Negative free login attempts"},
      {1, 0s, 2s, "The login delay must be above 0"},
      {1, 3s, 2s, "The longest login delay is shorter than the login delay"},
      {1, 1s, 25h, "The longest login delay is longer than a day"},
  };
  LoginThrottle throttle;
  for (const Case &c : cases)
    EXPECT_EQ(test::messageOf([&] { throttle.configure(c.free, c.delay, c.maxDelay); }), c.message);
  EXPECT_EQ(throttle.getFreeAttempts(), LoginThrottle::kDefaultFreeAttempts);
  EXPECT_EQ(throttle.getDelay(), LoginThrottle::kDefaultDelay);
  EXPECT_EQ(throttle.getMaxDelay(), LoginThrottle::kDefaultMaxDelay);
}

TEST(LoginThrottleTest, WorkersAtOnceLoseNoFailure) {
  constexpr int kWorkers = 4;
  constexpr int kEach = 500;
  LoginThrottle throttle;
  throttle.configure(kWorkers * kEach, 100ms, 10s);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++)
        throttle.failed("10.0.0." + std::to_string(w), "ann", Clock::now());
    });
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(throttle.failed("10.0.0.9", "ann"), 100ms);
}

TEST(LoginThrottleTest, ARefusalUncheckedWaitsForItsAddressAndCountsNothing) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.failed("10.0.0.1", "eve", start);
  ASSERT_EQ(throttle.failed("10.0.0.1", "eve", start), 100ms);
  // Any name, for the rest of the hold, however often.
  struct Case {
    Clock::duration at;
    const char *user;
    std::chrono::milliseconds hold;
  } cases[] = {{0ms, "ann", 100ms},
               {10ms, "ann", 90ms},
               {10500us, "bob", 90ms},
               {50ms, "eve", 50ms},
               {99ms, "ann", 1ms}};
  for (const Case &c : cases) {
    LoginThrottle::Admission admission = throttle.admit("10.0.0.1", c.user, start + c.at);
    EXPECT_FALSE(admission.check) << c.user;
    EXPECT_EQ(admission.hold, c.hold) << c.user;
  }
  EXPECT_FALSE(throttle.isHolding("10.0.0.1", start + 100ms));
  // Nor were the names counted.
  EXPECT_EQ(throttle.tracked(), 2u);
  EXPECT_EQ(throttle.failed("10.0.0.2", "ann", start + 100ms), 0ms);
}

TEST(LoginThrottleTest, AnAttemptAfterAHoldHoldsItsAddressUntilItsOutcome) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  // Within the free attempts, attempts side by side are all checked.
  EXPECT_TRUE(throttle.admit("10.0.0.1", "ann", start).check);
  EXPECT_TRUE(throttle.admit("10.0.0.1", "bob", start).check);
  throttle.failed("10.0.0.1", "ann", start);
  ASSERT_EQ(throttle.failed("10.0.0.1", "ann", start), 100ms);
  // Past them, the first after the hold holds the address for as long as
  // its failure would: 200 ms.
  LoginThrottle::Admission first = throttle.admit("10.0.0.1", "ann", start + 100ms);
  EXPECT_TRUE(first.check);
  LoginThrottle::Admission beside = throttle.admit("10.0.0.1", "bob", start + 110ms);
  EXPECT_FALSE(beside.check);
  EXPECT_EQ(beside.hold, 190ms);
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start + 150ms), 200ms);
  EXPECT_EQ(throttle.admit("10.0.0.1", "bob", start + 200ms).hold, 150ms);

  // One that could check nothing gives its hold back, unless a failure has
  // held the address since.
  LoginThrottle::Admission unread = throttle.admit("10.0.0.1", "ann", start + 350ms);
  ASSERT_TRUE(unread.check);
  throttle.abandon("10.0.0.1", "ann", unread);
  EXPECT_FALSE(throttle.isHolding("10.0.0.1", start + 350ms));
  unread = throttle.admit("10.0.0.1", "ann", start + 350ms);
  ASSERT_TRUE(unread.check);
  // The fourth failure holds 400 ms, from 360 ms.
  EXPECT_EQ(throttle.failed("10.0.0.1", "bob", start + 360ms), 400ms);
  throttle.abandon("10.0.0.1", "ann", unread);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start + 759ms));

  // A right password ends the hold and forgets the address's failures.
  LoginThrottle::Admission right = throttle.admit("10.0.0.1", "carl", start + 760ms);
  ASSERT_TRUE(right.check);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start + 770ms));
  throttle.succeeded("10.0.0.1", "carl", right, start + 770ms);
  EXPECT_FALSE(throttle.isHolding("10.0.0.1", start + 770ms));
  EXPECT_EQ(throttle.failed("10.0.0.1", "dan", start + 770ms), 0ms);
}

TEST(LoginThrottleTest, ANameRightFromAnAddressIsCheckedThereWhileItIsHeld) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  throttle.succeeded("10.0.0.1", "agent", {}, start);
  throttle.succeeded("10.0.0.2", "other", {}, start);
  throttle.failed("10.0.0.1", "eve", start);
  ASSERT_EQ(throttle.failed("10.0.0.1", "eve", start), 100ms);
  struct Case {
    const char *address;
    const char *user;
    bool check;
    bool signedInBefore;
  } cases[] = {
      {"10.0.0.1", "agent", true, true},
      // Right elsewhere only, or never.
      {"10.0.0.1", "other", false, false},
      {"10.0.0.1", "eve", false, false},
      {"10.0.0.2", "agent", true, false},
      {"10.0.0.2", "other", true, true},
  };
  for (const Case &c : cases) {
    LoginThrottle::Admission admission = throttle.admit(c.address, c.user, start + 10ms);
    EXPECT_EQ(admission.check, c.check) << c.address << " " << c.user;
    EXPECT_EQ(admission.signedInBefore, c.signedInBefore) << c.address << " " << c.user;
    EXPECT_FALSE(admission.started) << c.address << " " << c.user;
  }

  // Its success there leaves the address held and its failures counted.
  LoginThrottle::Admission agent = throttle.admit("10.0.0.1", "agent", start + 20ms);
  throttle.succeeded("10.0.0.1", "agent", agent, start + 20ms);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start + 20ms));
  EXPECT_EQ(throttle.failed("10.0.0.1", "eve", start + 100ms), 200ms);
  // A right password elsewhere makes no name signed in there.
  throttle.succeeded("10.0.0.2", "eve", throttle.admit("10.0.0.2", "eve", start), start);
  EXPECT_FALSE(throttle.admit("10.0.0.1", "eve", start + 120ms).check);
  // A right password there after the hold does.
  LoginThrottle::Admission after = throttle.admit("10.0.0.1", "eve", start + 2s);
  ASSERT_TRUE(after.check);
  EXPECT_FALSE(after.signedInBefore);
  throttle.succeeded("10.0.0.1", "eve", after, start + 2s);
  throttle.failed("10.0.0.1", "zed", start + 2s);
  ASSERT_EQ(throttle.failed("10.0.0.1", "zed", start + 2s), 100ms);
  EXPECT_TRUE(throttle.admit("10.0.0.1", "eve", start + 2s).signedInBefore);
}

// Behind one address with a user who signed in there, somebody else fails
// in his name: the name stays signed in there, checked once a hold. Of the
// attempts in a hold the first is checked at once, the next one too but
// answered, right or wrong, when the hold ends (the check of the hold
// after), the others are refused unchecked until then. A right password
// gives its hold back.
TEST(LoginThrottleTest, ANameSignedInBeforeIsCheckedOnceAHoldThereWhoeverFailsInIt) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  // The address past its free failure, held until 100 ms.
  ASSERT_NO_FATAL_FAILURE(agentSignedInThenHeld(throttle, start));
  enum Password { kWrong, kRight, kUnread };
  struct Step {
    const char *what;
    std::chrono::milliseconds at;
    const char *user;
    Password password;
    bool check;
    // When the answer leaves, as the realm holds it.
    std::chrono::milliseconds answered;
  } steps[] = {
      {"a guess, the hold's check", 0ms, "agent", kWrong, true, 200ms},
      {"the user, checked ahead of the next hold", 10ms, "agent", kRight, true, 200ms},
      {"a guess while that hold's answer waits", 20ms, "agent", kWrong, false, 200ms},
      {"another name meanwhile", 30ms, "bob", kWrong, false, 200ms},
      {"a guess once the hold is over, its check", 200ms, "agent", kWrong, true, 600ms},
      {"a guess ahead of the next hold", 210ms, "agent", kWrong, true, 1010ms},
      {"the user, two guesses ahead of him", 220ms, "agent", kRight, false, 600ms},
      {"a check that reads no users, ahead", 600ms, "agent", kUnread, true, 600ms},
      {"the user, ahead of the next hold", 610ms, "agent", kRight, true, 1400ms},
      {"a guess, the next hold's check given back", 1400ms, "agent", kWrong, true, 2400ms},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    const Clock::time_point now = start + step.at;
    LoginThrottle::Admission admission = throttle.admit("10.0.0.1", step.user, now);
    EXPECT_EQ(admission.check, step.check);
    std::chrono::milliseconds hold = admission.hold;
    if (!admission.check) {
    } else if (step.password == kUnread) {
      throttle.abandon("10.0.0.1", step.user, admission);
      hold = 0ms;
    } else if (step.password == kRight) {
      throttle.succeeded("10.0.0.1", step.user, admission, now);
    } else {
      hold = std::max(throttle.failed("10.0.0.1", step.user, now), hold);
    }
    EXPECT_EQ(step.at + hold, step.answered);
  }
  // A guess checked ahead while the user's check at once runs has taken
  // the next hold's check: the user's right password gives back nothing,
  // and his next attempt waits for that guess's answer, a hold at most.
  LoginThrottle::Admission user = throttle.admit("10.0.0.1", "agent", start + 2400ms);
  ASSERT_TRUE(user.check);
  ASSERT_EQ(user.hold, 0ms);
  LoginThrottle::Admission guess = throttle.admit("10.0.0.1", "agent", start + 2401ms);
  ASSERT_TRUE(guess.check);
  EXPECT_EQ(guess.hold, 999ms);
  throttle.succeeded("10.0.0.1", "agent", user, start + 2402ms);
  EXPECT_EQ(throttle.failed("10.0.0.1", "agent", start + 2402ms), 1000ms);
  LoginThrottle::Admission again = throttle.admit("10.0.0.1", "agent", start + 2500ms);
  EXPECT_FALSE(again.check);
  EXPECT_EQ(again.hold, 900ms);
  again = throttle.admit("10.0.0.1", "agent", start + 3400ms);
  EXPECT_TRUE(again.check);
  EXPECT_EQ(again.hold, 1000ms);
  EXPECT_FALSE(throttle.admit("10.0.0.1", "agent", start + 3500ms).check);
  // Failures end nothing, the day after his latest right password there
  // does.
  const Clock::time_point late = start + 2402ms + LoginThrottle::kExemptFor;
  EXPECT_TRUE(throttle.admit("10.0.0.1", "agent", late - 1ms).signedInBefore);
  EXPECT_FALSE(throttle.admit("10.0.0.1", "agent", late).signedInBefore);
}

TEST(LoginThrottleTest, SignInsAreRememberedForADayAndWithinBoundedRoom) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  const Clock::time_point late = start + LoginThrottle::kExemptFor - 10ms;
  ASSERT_NO_FATAL_FAILURE(agentSignedInThenHeld(throttle, late));
  EXPECT_TRUE(throttle.admit("10.0.0.1", "agent", late + 9ms).check);
  EXPECT_FALSE(throttle.admit("10.0.0.1", "agent", late + 10ms).check);

  // The sign-in used least recently makes room for a new one.
  throttle.succeeded("10.0.0.2", "first", {}, start);
  throttle.succeeded("10.0.0.2", "second", {}, start);
  // Agents each signing in from its own address, more of them than the
  // tables of counts keep, leave the sign-ins before theirs alone.
  auto agents = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      throttle.succeeded("10." + std::to_string(1 + i / 62500) + "." +
                             std::to_string(i / 250 % 250) + "." + std::to_string(i % 250),
                         "agent", {}, start);
  };
  agents(0, 2 * LoginThrottle::kMaxTracked);
  throttle.failed("10.0.0.2", "zed", start);
  ASSERT_EQ(throttle.failed("10.0.0.2", "zed", start), 100ms);
  EXPECT_TRUE(throttle.admit("10.0.0.2", "first", start).signedInBefore);
  agents(2 * LoginThrottle::kMaxTracked, LoginThrottle::kMaxSignIns - 1);
  EXPECT_FALSE(throttle.admit("10.0.0.2", "first", start).check);
  EXPECT_TRUE(throttle.admit("10.0.0.2", "second", start).signedInBefore);
  // The sign-ins, the addresses and the names counted.
  EXPECT_EQ(throttle.tracked(), LoginThrottle::kMaxSignIns + 4);
}

// Clients not told apart are never refused unchecked, so their sign-ins
// need no remembering.
TEST(LoginThrottleTest, ClientsNotToldApartAreAlwaysCheckedAndNotRemembered) {
  LoginThrottle throttle;
  throttle.configure(0, 100ms, 1000ms);
  throttle.succeeded("", "agent", {}, start);
  EXPECT_EQ(throttle.tracked(), 0u);
  ASSERT_EQ(throttle.failed("", "ann", start), 100ms);
  for (const char *user : {"ann", "agent", "bob"}) {
    LoginThrottle::Admission admission = throttle.admit("", user, start);
    EXPECT_TRUE(admission.check) << user;
    EXPECT_FALSE(admission.signedInBefore) << user;
    EXPECT_FALSE(admission.started) << user;
  }
}

// Attempts from a held address that arrive side by side after its hold
// ended: the one admitted first is checked, the others wait for it.
TEST(LoginThrottleTest, AttemptsAtOnceAfterAHoldGetOneCheck) {
  constexpr int kWorkers = 8;
  LoginThrottle throttle;
  throttle.configure(2, 60s, 60s);
  throttle.succeeded("10.0.0.1", "agent");
  throttle.failed("10.0.0.1", "eve");
  throttle.failed("10.0.0.1", "agent");
  std::atomic<int> checked{0}, ahead{0};
  std::latch ready(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back([&, w] {
      std::string user = "user" + std::to_string(w);
      ready.arrive_and_wait();
      if (throttle.admit("10.0.0.1", user).check) checked++;
      // The name signed in there, once a hold too: one checked at once,
      // one ahead of the next hold, the others refused until then.
      LoginThrottle::Admission agent = throttle.admit("10.0.0.1", "agent");
      if (!agent.check) return;
      (agent.hold > 0ms ? ahead : checked)++;
      throttle.failed("10.0.0.1", "agent");
    });
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(ahead, 1);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1"));
}

// A name signed in at an address waits its turn there only after a failure
// in it since the address's count began: others' failures leave it checked
// at once, and the turns end with that count.
TEST(LoginThrottleTest, ANameSignedInThereWaitsItsTurnOnlyAfterAFailureInIt) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  ASSERT_NO_FATAL_FAILURE(agentSignedInThenHeld(throttle, start));
  auto attempts = [&](std::chrono::milliseconds at) {
    std::vector<LoginThrottle::Admission> admitted;
    for (int i = 0; i < 3; i++) admitted.push_back(throttle.admit("10.0.0.1", "agent", start + at));
    return admitted;
  };
  for (const LoginThrottle::Admission &admission : attempts(10ms)) {
    EXPECT_TRUE(admission.check);
    EXPECT_EQ(admission.hold, 0ms);
    EXPECT_FALSE(admission.turn);
  }
  ASSERT_EQ(throttle.failed("10.0.0.1", "agent", start + 10ms), 200ms);
  std::vector<LoginThrottle::Admission> turns = attempts(20ms);
  EXPECT_TRUE(turns[0].check);
  EXPECT_EQ(turns[0].hold, 190ms);
  EXPECT_FALSE(turns[1].check);
  EXPECT_FALSE(turns[2].check);
  // The address's count ends; the others' failures of a new one leave the
  // name checked at once again.
  ASSERT_FALSE(throttle.isHolding("10.0.0.1", start + 2s));
  throttle.failed("10.0.0.1", "eve", start + 2s);
  ASSERT_EQ(throttle.failed("10.0.0.1", "eve", start + 2s), 100ms);
  for (const LoginThrottle::Admission &admission : attempts(2010ms)) {
    EXPECT_TRUE(admission.check);
    EXPECT_EQ(admission.hold, 0ms);
  }
}

// Right passwords of one name signed in at an address, overlapping one
// another, while a stranger there fails in other names and, in some cases,
// in that name: whom nobody failed in is checked at once whatever the
// address's failures; once somebody did, the clients sharing the name get a
// check a hold together, and no answer is held much longer than two holds
// however long they go on.
TEST(LoginThrottleTest, OverlappingRightPasswordsOfANameSignedInThereNeverWaitLonger) {
  struct Case {
    const char *what;
    // Whether the stranger also failed in the name before.
    bool inTheName;
    // A check begins every interval and takes checking.
    std::chrono::milliseconds interval, checking;
  } cases[] = {
      {"one after another, others' failures", false, 30ms, 5ms},
      {"two at a time, others' failures", false, 4ms, 5ms},
      {"many at a time, others' failures", false, 1ms, 20ms},
      {"one after another, failures in the name", true, 30ms, 5ms},
      {"two at a time, failures in the name", true, 4ms, 5ms},
      {"many at a time, failures in the name", true, 1ms, 20ms},
  };
  constexpr std::chrono::milliseconds kMaxDelay = 30s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LoginThrottle throttle;
    throttle.configure(5, 1s, kMaxDelay);
    throttle.succeeded("10.0.0.1", "tavro", {}, start);
    for (int i = 0; i < 5; i++) throttle.failed("10.0.0.1", "eve", start);
    if (c.inTheName) throttle.failed("10.0.0.1", "tavro", start);
    ASSERT_GT(throttle.failed("10.0.0.1", "eve", start), 0ms);
    struct Pending {
      Clock::time_point done;
      LoginThrottle::Admission admission;
    };
    std::vector<Pending> pending;
    int checked = 0, refused = 0;
    std::chrono::milliseconds longest{0};
    const std::chrono::milliseconds span = 2min;
    for (std::chrono::milliseconds at{0}; at < span; at += 1ms) {
      const Clock::time_point now = start + at;
      std::erase_if(pending, [&](const Pending &p) {
        if (p.done > now) return false;
        throttle.succeeded("10.0.0.1", "tavro", p.admission, now);
        return true;
      });
      // The stranger goes on, keeping the address held.
      if (at.count() % 1000 == 0) throttle.failed("10.0.0.1", "eve", now);
      if (at.count() % c.interval.count() != 0) continue;
      LoginThrottle::Admission admission = throttle.admit("10.0.0.1", "tavro", now);
      longest = std::max(longest, admission.hold);
      if (!admission.check) {
        refused++;
        continue;
      }
      checked++;
      // Its success counts when checked, its answer waits for the hold.
      pending.push_back({now + c.checking, admission});
    }
    ASSERT_TRUE(throttle.isHolding("10.0.0.1", start + span));
    if (!c.inTheName) {
      EXPECT_EQ(refused, 0);
      EXPECT_EQ(longest, 0ms);
    } else {
      // A check each hold at least: a right password gives its hold back.
      EXPECT_GE(checked, span / kMaxDelay);
      EXPECT_LE(longest, 2 * kMaxDelay);
    }
    for (Pending &p : pending) throttle.succeeded("10.0.0.1", "tavro", p.admission, start + span);
    LoginThrottle::Admission after = throttle.admit("10.0.0.1", "tavro", start + span);
    EXPECT_LE(after.hold, 2 * kMaxDelay);
    // Once the stranger stops, the count ends and holds nothing.
    after = throttle.admit("10.0.0.1", "tavro", start + span + 10min);
    EXPECT_TRUE(after.check);
    EXPECT_EQ(after.hold, 0ms);
  }
}

}  // namespace
}  // namespace yurn
