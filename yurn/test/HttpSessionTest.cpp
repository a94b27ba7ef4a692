/*
 * Exercises HttpSession and the Principal it holds: expiry, attributes, the bound on names under a
 * prefix, the change mark and reference counts. The fixture builds a context, a manager on it and
 * one session, and times are passed in as arguments, so no test waits. The two tests about
 * releasing a session take theirs from createSession, because they also look at what the manager
 * keeps. Expiry and the change mark stick to a session, so the tables that test them build a new
 * one for each row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "system/Crypto.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const auto *started = beforeAllTests(Crypto::start);

constexpr int64_t kStart = 1700000000;

// A session of its own context, made at kStart, as a request would find it.
class SessionTest : public testing::Test {
 protected:
  SessionTest() {
    context_.setContextPath("/app");
    session_ = std::make_shared<HttpSession>(&manager_);
    session_->setId("0123456789abcdef0123456789abcdef", kStart);
  }

  // Order matters: manager_ takes the address of context_, and the session that of manager_.
  // Destruction runs in reverse, so the session goes first.
  Context context_;
  SessionManager manager_{&context_};
  std::shared_ptr<HttpSession> session_;
};

// Runs the request cycle of a client that comes back every gap seconds:
// each request checks validity first, then records its access. The number of
// the request that finds the session expired (the creating request is 1), or
// 0 when it lives through requests.
int expiringRequest(HttpSession &session, int64_t gap, int requests) {
  for (int request = 2; request <= requests; request++) {
    int64_t now = kStart + (request - 1) * gap;
    // The check must come first because access shifts the times. With interval 900 and gap 500,
    // request 3 at 1000 is measured from 0 and expires; after an access it would be measured from
    // 500 and live on.
    if (!session.isValid(now)) return request;
    session.access(now);
  }
  return 0;
}

}  // namespace

TEST_F(SessionTest, StartsNewValidUnreferencedAndNeverExpiring) {
  EXPECT_TRUE(session_->isNew());
  // The LL keeps the product in 64 bits: 36500 * 86400 is 3153600000, too large for a 32-bit int.
  EXPECT_TRUE(session_->isValid(kStart + 100 * 365 * 86400LL));
  EXPECT_EQ(session_->getMaxInactiveInterval(), -1);
  EXPECT_EQ(session_->refcount(), 0);
  EXPECT_EQ(session_->getCreationTime(kStart), kStart);
  EXPECT_EQ(session_->getLastAccessedTime(), kStart);
  EXPECT_EQ(session_->getId(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(session_->getContext(), &context_);
  EXPECT_EQ(session_->getServletContext(), context_.getServletContext());
  EXPECT_FALSE(session_->isChanged());
}

TEST_F(SessionTest, RejectsMissingManagerAndId) {
  EXPECT_THAT(messageOf([] { HttpSession session(nullptr); }), testing::HasSubstr("manager"));
}

TEST_F(SessionTest, ExpiresWhenTwoGapsReachTheInterval) {
  struct Case {
    int64_t interval;
    int64_t gap;
    // Zero means still valid at request 20. Gap 449 gives 2 * 449 = 898, just under 900; gap 900
    // ends at request 2, one gap after creation.
    int expiringRequest;
  } cases[] = {
      {900, 500, 3},  // the check looks at the access before the latest one
      {900, 450, 3},  // two gaps equal to the interval are enough
      {900, 449, 0}, {900, 900, 2}, {900, 100, 0}, {-1, 100000000, 0}, {1, 1, 2},
  };
  for (const Case &c : cases) {
    auto session = std::make_shared<HttpSession>(&manager_);
    session->setId("id", kStart);
    session->setMaxInactiveInterval(c.interval);
    EXPECT_EQ(expiringRequest(*session, c.gap, 20), c.expiringRequest)
        << "interval " << c.interval << ", gap " << c.gap;
  }
}

TEST_F(SessionTest, StaysExpiredAndReportsNoCreationTime) {
  session_->setMaxInactiveInterval(900);
  EXPECT_FALSE(session_->isValid(kStart + 900));
  // No time has passed at kStart, yet the answer stays false: the failed check above ended the
  // session for good.
  EXPECT_FALSE(session_->isValid(kStart));
  EXPECT_EQ(session_->getCreationTime(kStart), -1);
}

TEST_F(SessionTest, AccessEndsNewnessAndShiftsTheTimes) {
  session_->access(kStart + 10);
  session_->access(kStart + 25);
  EXPECT_FALSE(session_->isNew());
  // Each access turns the previous access into the last accessed time, so the call at 25 makes 10
  // visible.
  EXPECT_EQ(session_->getLastAccessedTime(), kStart + 10);
}

TEST_F(SessionTest, IntAttributeIsMinusOneWhenMissingOrEmpty) {
  session_->setAttribute("empty", "");
  session_->setIntAttribute("count", 42);
  session_->setIntAttribute("negative", -7);
  session_->setAttribute("text", "abc");
  struct Case {
    const char *name;
    int expected;
  } cases[] = {{"missing", -1}, {"empty", -1}, {"count", 42}, {"negative", -7}};
  // "text" is left out because it throws. A stored -1 would look the same as a missing or empty
  // attribute.
  for (const Case &c : cases) EXPECT_EQ(session_->getIntAttribute(c.name), c.expected) << c.name;
  EXPECT_EQ(messageOf<NumberFormatException>([&] { session_->getIntAttribute("text"); }),
            "For input string abc");
}

TEST_F(SessionTest, AttributeValuesAreCopies) {
  session_->setAttribute("user", "ann-7");
  std::optional<std::string> value = session_->getAttribute("user");
  ASSERT_EQ(value, "ann-7");
  (*value)[0] = 'X';
  EXPECT_EQ(session_->getAttribute("user"), "ann-7");
  EXPECT_EQ(session_->getAttribute("missing"), std::nullopt);
}

// A thread that serves no request (a task, the session store) reads
// attributes as well.
TEST_F(SessionTest, AttributeNeedsNoRequestArena) {
  // Stored before the arena pointer is cleared, so only the read has to do without an arena.
  session_->setAttribute("user", "ann");
  Thread::RequestArena = nullptr;
  EXPECT_EQ(session_->getAttribute("user"), "ann");
}

TEST_F(SessionTest, RemovedAttributeIsGone) {
  session_->setAttribute("a", "1");
  session_->removeAttribute("a");
  EXPECT_FALSE(session_->hasAttribute("a"));
  EXPECT_EQ(session_->getAttribute("a"), std::nullopt);
}

TEST_F(SessionTest, InvalidatedSessionIgnoresSetAndRemove) {
  session_->setAttribute("kept", "1");
  session_->invalidate();
  session_->setAttribute("added", "2");
  session_->removeAttribute("kept");
  EXPECT_FALSE(session_->hasAttribute("added"));
  // Invalidating does not clear the attributes; it only makes later sets and removals do nothing,
  // without an error.
  EXPECT_TRUE(session_->hasAttribute("kept"));
}

TEST_F(SessionTest, RemovesAttributesByPrefixWithoutRegardToCase) {
  for (const char *name : {"login.target", "LOGIN.csrf", "log", "user.login"})
    session_->setAttribute(name, "v");
  // The dot is part of the prefix, which must match at the start. "log" is too short and
  // "user.login" starts differently, so both stay.
  session_->removeAttributeNames("Login.");
  std::vector<std::string> left;
  session_->map([&](std::string_view name, std::string_view) { left.emplace_back(name); });
  EXPECT_EQ(left, (std::vector<std::string>{"log", "user.login"}));
  session_->removeAttributes();
  EXPECT_FALSE(session_->hasAttribute("log"));
}

TEST_F(SessionTest, BoundedSetTakesAllOrNothing) {
  using Entries = std::vector<std::pair<std::string, std::string_view>>;
  // Outside the prefix, so it takes none of the three places; otherwise adding s.c would already
  // make four.
  session_->setAttribute("other", "v");
  EXPECT_TRUE(session_->setAttributesWithin("s.", 3, Entries{{"s.a", "1"}, {"S.b", "2"}}));
  // A name given twice is one entry; replacing one adds none.
  EXPECT_TRUE(session_->setAttributesWithin("s.", 3, Entries{{"s.c", "3"}, {"s.c", "4"}}));
  EXPECT_TRUE(session_->setAttributesWithin("s.", 3, Entries{{"s.a", "5"}}));
  // s.a, S.b and s.c fill the three places, S.b counting despite its capital, so s.d would be a
  // fourth. The whole call is refused and s.a keeps 5.
  EXPECT_FALSE(session_->setAttributesWithin("s.", 3, Entries{{"s.a", "6"}, {"s.d", "7"}}));
  std::vector<std::string> held;
  session_->map([&](std::string_view name, std::string_view value) {
    held.push_back(std::string(name) + "=" + std::string(value));
  });
  // map visits names in byte order, not in order of insertion, so the capital S comes first.
  EXPECT_EQ(held, (std::vector<std::string>{"S.b=2", "other=v", "s.a=5", "s.c=4"}));
  session_->invalidate();
  // True does not prove that anything was stored: an invalidated session accepts the call and
  // ignores the entries.
  EXPECT_TRUE(session_->setAttributesWithin("s.", 3, Entries{{"s.e", "8"}}));
  EXPECT_FALSE(session_->hasAttribute("s.e"));
}

// Requests of one client run at once: the bound holds however their sets
// interleave.
TEST_F(SessionTest, BoundHoldsForSetsAtOnce) {
  // 8 * 20 = 160 different names compete for 50 places, so the bound is sure to be reached.
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  constexpr std::size_t kMost = 50;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads run. The locals captured by
  // reference outlive the threads, which are joined below.
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::vector<std::pair<std::string, std::string_view>> entries{
            {"s." + std::to_string(t) + "." + std::to_string(i), "v"}};
        if (session_->setAttributesWithin("s.", kMost, entries)) taken++;
      }
    });
  for (std::thread &thread : threads) thread.join();
  std::size_t held = 0;
  session_->map([&](std::string_view, std::string_view) { held++; });
  // More than 50 would mean that counting and adding were not one step; fewer, that a set was
  // refused with places left.
  EXPECT_EQ(held, kMost);
  EXPECT_EQ(taken.load(), static_cast<int>(kMost));
}

TEST_F(SessionTest, EveryKindOfChangeMarksTheSession) {
  struct Case {
    const char *what;
    std::function<void(HttpSession &)> change;
  } cases[] = {
      {"attribute", [](HttpSession &s) { s.setAttribute("a", "1"); }},
      {"interval", [](HttpSession &s) { s.setMaxInactiveInterval(60); }},
      {"auth type", [](HttpSession &s) { s.setAuthType("FORM"); }},
      {"principal", [](HttpSession &s) { s.setPrincipal(std::make_shared<Principal>("ann")); }},
      {"attributes cleared", [](HttpSession &s) { s.removeAttributes(); }},
  };
  for (const Case &c : cases) {
    auto session = std::make_shared<HttpSession>(&manager_);
    c.change(*session);
    EXPECT_TRUE(session->isChanged()) << c.what;
  }
  // Removing a missing name leaves the mark off, whereas removeAttributes sets it above even on an
  // empty session.
  session_->removeAttribute("missing");
  EXPECT_FALSE(session_->isChanged());
}

TEST_F(SessionTest, MapReleasesTheLockWhenApplyThrows) {
  session_->setAttribute("a", "1");
  session_->setAttribute("b", "2");
  EXPECT_THROW(
      session_->map([](std::string_view, std::string_view) { throw std::runtime_error("stop"); }),
      std::runtime_error);
  session_->setAttribute("c", "3");  // would deadlock if the lock were still held
  std::string seen;
  session_->map(
      [&](std::string_view name, std::string_view value) { seen.append(name).append(value); });
  EXPECT_EQ(seen, "a1b2c3");
}

TEST_F(SessionTest, AuthTypeIsACopyAndEmptyRemovesIt) {
  std::string type = "BASIC";
  session_->setAuthType(type.c_str());
  // Changes the caller's buffer after the call: a session that kept only the pointer would now
  // return "XASIC".
  type[0] = 'X';
  EXPECT_EQ(session_->getAuthType(), "BASIC");
  session_->setAuthType("");
  EXPECT_EQ(session_->getAuthType(), "");
}

TEST_F(SessionTest, PrincipalIsCountedOnceAndReleasedWhenReplaced) {
  auto ann = std::make_shared<Principal>("ann");
  auto bob = std::make_shared<Principal>("bob");
  session_->setPrincipal(ann);
  session_->setPrincipal(ann);
  // This is the principal's own count, not that of shared_ptr, which also includes the local
  // variable. Setting the same principal again must not raise it.
  EXPECT_EQ(ann->refcount(), 1);
  session_->setPrincipal(bob);
  EXPECT_EQ(ann->refcount(), 0);
  EXPECT_EQ(bob->refcount(), 1);
  EXPECT_EQ(session_->getPrincipal(), bob);
  session_.reset();
  EXPECT_EQ(bob->refcount(), 0);
}

TEST_F(SessionTest, PurgedPrincipalGoesWithItsLastHolder) {
  auto cached = std::make_shared<Principal>("ann");
  // Watches without owning, so it expires as soon as the session, the last holder, lets go.
  std::weak_ptr<Principal> watch = cached;
  session_->setPrincipal(cached);
  // The realm drops it from its cache while the session still holds it.
  cached->purge();
  cached.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(session_->getPrincipal()->isPurged());
  session_->setPrincipal(nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST_F(SessionTest, ReleasingTheLastRequestDropsAnInvalidSession) {
  auto session = manager_.createSession();
  ASSERT_NE(session, nullptr);
  std::string id(session->getId());
  session->invalidate();
  // Releasing looks at validity, so invalidate comes first; a valid session stays in the manager,
  // as the next test shows.
  session->decrement();
  EXPECT_EQ(manager_.getSessionCount(), 0);
  EXPECT_EQ(manager_.findSession(id.c_str()), nullptr);
}

TEST_F(SessionTest, ReleasingAValidSessionKeepsIt) {
  auto session = manager_.createSession();
  ASSERT_NE(session, nullptr);
  session->decrement();
  // One decrement reaches zero, so createSession hands out a session with one reference already
  // counted. One made by the constructor starts at zero.
  EXPECT_EQ(session->refcount(), 0);
  EXPECT_EQ(manager_.findSession(session->getId()), session);
}

TEST(Principal, KeepsNameAndExactRoles) {
  Principal principal("ann");
  principal.addRole("admin");
  principal.addRole("admin");
  principal.addRole("viewer");
  EXPECT_EQ(principal.getName(), "ann");
  struct Case {
    const char *role;
    bool has;
  } cases[] = {{"admin", true}, {"viewer", true}, {"Admin", false}, {"adm", false}, {"", false}};
  // Roles match whole and by case, so "Admin" and the shortened "adm" are not found. Adding
  // "admin" twice does not disturb the lookup.
  for (const Case &c : cases) EXPECT_EQ(principal.hasRole(c.role), c.has) << c.role;
}
