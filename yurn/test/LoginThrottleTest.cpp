// The counts of failed logins behind the held answers: holds by address and
// by name, their growth and cap, forgetting by success, by time and by room,
// and counting from many workers at once. Times are given, not waited for.

#include <gtest/gtest.h>

#include <chrono>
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

TEST(LoginThrottleTest, ASuccessForgetsItsAddressAndItsName) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  for (const char *user : {"ann", "bob"}) throttle.failed("10.0.0.1", user, start);
  throttle.failed("10.0.0.2", "ann", start);
  throttle.succeeded("10.0.0.1", "ann");
  EXPECT_EQ(throttle.failed("10.0.0.1", "ann", start), 0ms);
  // The name's failures from elsewhere went with it; another name's stay.
  EXPECT_EQ(throttle.failed("10.0.0.3", "bob", start), 100ms);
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
// never held as one: a stranger's failures hold the name it tries.
TEST(LoginThrottleTest, ClientsNotToldApartAreCountedByNameOnly) {
  LoginThrottle throttle;
  throttle.configure(1, 100ms, 1000ms);
  struct Case {
    const char *user;
    std::chrono::milliseconds hold;
  } cases[] = {{"nobody", 0ms},   {"nobody", 100ms}, {"ann", 0ms},
               {"nobody", 200ms}, {"bob", 0ms},      {"ann", 100ms}};
  for (const Case &c : cases) {
    EXPECT_EQ(throttle.failed("", c.user, start), c.hold) << c.user;
    EXPECT_FALSE(throttle.isHolding("", start)) << c.user;
  }
  EXPECT_EQ(throttle.tracked(), 3u);
  // A told-apart client still meets the names' counts, and its own.
  EXPECT_EQ(throttle.failed("10.0.0.1", "nobody", start), 400ms);
  EXPECT_TRUE(throttle.isHolding("10.0.0.1", start));
  throttle.succeeded("", "nobody");
  EXPECT_EQ(throttle.failed("10.0.0.2", "nobody", start), 0ms);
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

}  // namespace
}  // namespace yurn
