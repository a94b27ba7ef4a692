#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "system/Crypto.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

const auto *started = beforeAllTests(Crypto::start);

constexpr const char *kLimitMessage =
    "Reached maximum allowed active Sessions (2) for Context '/app'\n";

bool isSessionId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class ManagerTest : public testing::Test {
 protected:
  ManagerTest() { context_.setContextPath("/app"); }

  // A session made by a request that has ended, for a client of its own
  // unless address is given.
  std::shared_ptr<HttpSession> released(std::string address = "") {
    if (address.empty()) {
      clients_++;
      address = "10.0." + std::to_string(clients_ / 256) + "." + std::to_string(clients_ % 256);
    }
    auto session = manager_.createSession(address);
    EXPECT_NE(session, nullptr);
    if (session) session->decrement();
    return session;
  }
  // The same after its client came back, signed in when user is given.
  std::shared_ptr<HttpSession> returned(const std::shared_ptr<Principal> &user = nullptr,
                                        const std::string &address = "") {
    auto session = released(address);
    if (user) session->setPrincipal(user);
    session->access();
    return session;
  }
  // A user of an account of its own.
  std::shared_ptr<Principal> account() {
    return std::make_shared<Principal>("user" + std::to_string(++accounts_));
  }
  // Whether the manager still knows the session; the lookup's count is
  // given back at once.
  bool knows(const std::shared_ptr<HttpSession> &session) {
    auto found = manager_.findSession(session->getId());
    if (found) found->decrement();
    return found != nullptr;
  }

  Context context_;
  SessionManager manager_{&context_};
  std::shared_ptr<Principal> ann_ = std::make_shared<Principal>("ann");
  int clients_ = 0;
  int accounts_ = 0;
};

}  // namespace

TEST_F(ManagerTest, StartsWithTheDefaultSettings) {
  EXPECT_EQ(manager_.getContext(), &context_);
  EXPECT_EQ(manager_.getMaxActiveSessions(), 4096);
  EXPECT_EQ(manager_.getMaxInactiveInterval(), 900);
  EXPECT_FALSE(manager_.getSaveSessions());
  for (int seconds : {0, -1})
    EXPECT_EQ(messageOf([&] { manager_.setMaxInactiveInterval(seconds); }), "interval>0");
  EXPECT_EQ(messageOf([] { SessionManager manager(nullptr); }),
            "The session manager is given no context");
}

TEST_F(ManagerTest, CreatesSessionsWithRandomIdsAndTheRequestsReference) {
  manager_.setMaxInactiveInterval(60);
  manager_.saveSessions(true);
  std::set<std::string> ids;
  for (int i = 0; i < 100; i++) {
    auto session = manager_.createSession();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(isSessionId(session->getId())) << session->getId();
    EXPECT_EQ(session->refcount(), 1);
    EXPECT_TRUE(session->isNew());
    EXPECT_EQ(session->getMaxInactiveInterval(), 60);
    EXPECT_TRUE(session->isPersistent());
    ids.emplace(session->getId());
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(manager_.getSessionCount(), 100);
}

TEST_F(ManagerTest, FindsOnlyTheExactIdAndCountsTheRequest) {
  auto session = manager_.createSession();
  ASSERT_NE(session, nullptr);
  std::string id(session->getId());
  auto found = manager_.findSession(id.c_str());
  EXPECT_EQ(found, session);
  EXPECT_EQ(session->refcount(), 2);

  std::string other = id;
  other[31] = other[31] == '0' ? '1' : '0';
  for (const std::string &miss : {other, id.substr(0, 31), id + "0", std::string()})
    EXPECT_EQ(manager_.findSession(miss.c_str()), nullptr) << miss;
  EXPECT_EQ(session->refcount(), 2);
}

// An invalid session is found no more, also while the request that ended it
// still uses it (and may have answered): no request after the sign-out
// finds its user. It goes once released; one nobody uses goes when found.
TEST_F(ManagerTest, FindReturnsNoInvalidSessionAndDropsOneUnused) {
  auto inUse = manager_.createSession();
  inUse->setPrincipal(ann_);
  inUse->invalidate();
  EXPECT_EQ(manager_.findSession(inUse->getId()), nullptr);
  EXPECT_EQ(inUse->refcount(), 1);
  EXPECT_EQ(manager_.getSessionCount(), 1);

  auto expired = released();
  expired->setMaxInactiveInterval(0);
  auto expiredInUse = manager_.createSession();
  expiredInUse->setMaxInactiveInterval(0);
  EXPECT_EQ(manager_.findSession(expired->getId()), nullptr);
  EXPECT_EQ(manager_.findSession(expiredInUse->getId()), nullptr);
  EXPECT_EQ(manager_.getSessionCount(), 2);

  inUse->decrement();
  expiredInUse->decrement();
  EXPECT_EQ(manager_.findSession(expiredInUse->getId()), nullptr);
  EXPECT_EQ(manager_.getSessionCount(), 0);
}

TEST_F(ManagerTest, RefusesAtTheLimitWhenEverySessionIsInUseAndLogsOnce) {
  manager_.setMaxActiveSessions(2);
  std::vector<std::shared_ptr<HttpSession>> held;
  for (int i = 0; i < 3; i++) held.push_back(manager_.createSession());
  for (auto &session : held) ASSERT_NE(session, nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(manager_.createSession(), nullptr);
  EXPECT_EQ(manager_.createSession(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLimitMessage);
  EXPECT_EQ(manager_.getSessionCount(), 3);

  // A logout frees a place; the next refusal is reported again.
  held[0]->invalidate();
  held[0]->decrement();
  auto fourth = manager_.createSession();
  EXPECT_NE(fourth, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager_.createSession(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLimitMessage);
}

// Signed-in sessions never fill the table: at their bound a sign-in takes
// the place of the oldest one of the account holding the most, and a login
// form always finds a place.
TEST_F(ManagerTest, AtTheLimitSignedInClientsLeaveALoginFormAPlace) {
  manager_.setMaxActiveSessions(2);
  std::vector<std::shared_ptr<HttpSession>> users;
  for (int i = 0; i < 3; i++) users.push_back(returned(account()));
  EXPECT_FALSE(knows(users[0]));
  EXPECT_FALSE(users[0]->isValid());
  EXPECT_TRUE(knows(users[1]));
  EXPECT_TRUE(knows(users[2]));
  testing::internal::CaptureStderr();
  EXPECT_NE(released(), nullptr);
  EXPECT_NE(released(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(knows(users[1]));
  EXPECT_TRUE(knows(users[2]));
}

TEST_F(ManagerTest, AtTheLimitRecyclesTheOldestUnusedNewSession) {
  manager_.setMaxActiveSessions(4);
  // Basic logins whose clients keep no cookies leave new signed-in sessions.
  auto back = returned(account());
  auto oldestNew = released();
  oldestNew->setPrincipal(account());
  auto newer = released();
  newer->setPrincipal(account());
  // Login forms still in use by their requests fill the table.
  auto form = manager_.createSession("10.1.0.1");
  auto otherForm = manager_.createSession("10.1.0.2");
  ASSERT_NE(otherForm, nullptr);
  auto made = manager_.createSession();
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(knows(oldestNew));
  EXPECT_TRUE(knows(back));
  EXPECT_TRUE(knows(newer));
  EXPECT_EQ(manager_.getSessionCount(), 5);
}

TEST_F(ManagerTest, AtTheLimitPurgesExpiredSessionsFirst) {
  manager_.setMaxActiveSessions(4);
  std::vector<std::shared_ptr<HttpSession>> sessions;
  for (int i = 0; i < 4; i++) sessions.push_back(returned(account()));
  auto form = manager_.createSession("10.1.0.1");
  ASSERT_NE(form, nullptr);
  sessions[1]->setMaxInactiveInterval(0);
  EXPECT_NE(manager_.createSession(), nullptr);
  EXPECT_FALSE(knows(sessions[1]));
  for (int i : {0, 2, 3}) EXPECT_TRUE(knows(sessions[i])) << i;
}

TEST_F(ManagerTest, RecyclesTheOldestNewSessionBeyondAThousand) {
  auto back = returned();
  auto ann = std::make_shared<Principal>("ann");
  auto forgotten = released();
  forgotten->setPrincipal(ann);
  forgotten->setAuthType("BASIC");
  forgotten->setAttribute("target", "/admin");
  while (manager_.getSessionCount() < 1 + static_cast<int>(SessionManager::kRecycleAbove))
    released();
  ASSERT_TRUE(knows(forgotten));

  auto made = manager_.createSession();
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(knows(forgotten));
  EXPECT_TRUE(knows(back));
  EXPECT_EQ(manager_.getSessionCount(), 1 + static_cast<int>(SessionManager::kRecycleAbove));
  forgotten.reset();
  EXPECT_EQ(ann->refcount(), 0);
  EXPECT_EQ(made->getPrincipal(), nullptr);
  EXPECT_EQ(made->getAuthType(), "");
  EXPECT_FALSE(made->hasAttribute("target"));
}

TEST_F(ManagerTest, AnAnonymousClientRecyclesItsOwnOldestSessionAtItsShare) {
  manager_.setMaxActiveSessions(64);
  EXPECT_EQ(manager_.getMaxAnonymousSessions(), 32);
  EXPECT_EQ(manager_.getMaxClientSessions(), 2);
  auto other = returned(nullptr, "10.0.0.2");
  // One IPv6 client holds its whole /64.
  const std::vector<std::vector<std::string>> clients = {
      std::vector<std::string>(5, "10.0.0.1"),
      {"2001:db8::1", "2001:db8::2", "2001:db8::ff:1", "2001:db8::1", "2001:db8::abcd:0:0:9"}};
  for (const auto &addresses : clients) {
    std::vector<std::shared_ptr<HttpSession>> own;
    for (const std::string &address : addresses) own.push_back(returned(nullptr, address));
    for (int i = 0; i < 5; i++) EXPECT_EQ(knows(own[i]), i >= 3) << addresses[i] << " " << i;
  }
  EXPECT_TRUE(knows(other));
  EXPECT_EQ(manager_.getSessionCount(), 5);
}

TEST_F(ManagerTest, AnonymousSessionsKeepToTheirShareAndNeverTakeASignedInOnesPlace) {
  manager_.setMaxActiveSessions(64);
  std::vector<std::shared_ptr<HttpSession>> users, anonymous;
  for (int i = 0; i < 20; i++) users.push_back(returned(account()));
  for (int i = 0; i < 100; i++) anonymous.push_back(returned());
  for (auto &user : users) EXPECT_TRUE(knows(user));
  for (int i = 0; i < 100; i++) EXPECT_EQ(knows(anonymous[i]), i >= 100 - 32) << i;
  EXPECT_EQ(manager_.getSessionCount(), 20 + 32);

  // A login form's session is made at the full share, and once signed in
  // it outlasts every anonymous one made after it.
  auto login = released();
  login->setPrincipal(ann_);
  login->access();
  for (int i = 0; i < 100; i++) returned();
  EXPECT_TRUE(knows(login));
  EXPECT_EQ(manager_.getSessionCount(), 21 + 32);

  // At a table full, its signed-in sessions at their bound, an anonymous
  // one takes an anonymous one's place.
  ASSERT_EQ(manager_.getMaxSignedInSessions(), 63);
  while (users.size() < 62) users.push_back(returned(account()));
  users.push_back(login);
  for (int i = 0; i < 10; i++) returned();
  EXPECT_EQ(manager_.getSessionCount(), 65);
  auto anonymousAtTheLimit = returned();
  ASSERT_NE(anonymousAtTheLimit, nullptr);
  EXPECT_TRUE(knows(anonymousAtTheLimit));
  for (auto &user : users) EXPECT_TRUE(knows(user));
  EXPECT_EQ(manager_.getSessionCount(), 65);
}

TEST_F(ManagerTest, SignedInSharesFollowTheLimit) {
  struct Case {
    int limit;
    int account;   // sessions of one account
    int signedIn;  // signed-in sessions of all accounts
  } cases[] = {{1, 1, 1},         {2, 2, 2},
               {8, 8, 8},         {64, 8, 63},
               {160, 10, 156},    {1024, 64, 993},
               {4096, 256, 3969}, {INT_MAX, INT_MAX / 16, INT_MAX - INT_MAX / 32 + 1}};
  for (const Case &c : cases) {
    manager_.setMaxActiveSessions(c.limit);
    EXPECT_EQ(manager_.getMaxAccountSessions(), c.account) << c.limit;
    EXPECT_EQ(manager_.getMaxSignedInSessions(), c.signedIn) << c.limit;
  }
}

// One account's sign-ins, however many, take the places of its own oldest
// sessions, never another account's: accounts are told apart by the user's
// name, whatever principal a session was given.
TEST_F(ManagerTest, AnAccountBeyondItsShareTakesItsOwnOldestSessionsPlace) {
  manager_.setMaxActiveSessions(64);
  std::vector<std::shared_ptr<HttpSession>> others;
  for (int i = 0; i < 3; i++) others.push_back(returned(account()));
  // One of the first is still used by a request.
  auto inUse = manager_.createSession("10.3.0.1");
  inUse->setPrincipal(std::make_shared<Principal>("ann"));
  inUse->access();
  std::vector<std::shared_ptr<HttpSession>> ann;
  for (int i = 0; i < 20; i++) ann.push_back(returned(std::make_shared<Principal>("ann")));
  EXPECT_TRUE(knows(inUse));
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(knows(ann[i]), i >= 20 - 7) << i;
    EXPECT_EQ(ann[i]->isValid(), i >= 20 - 7) << i;
  }
  for (auto &other : others) EXPECT_TRUE(knows(other));
  EXPECT_EQ(manager_.getSessionCount(), 3 + 8);

  // Once given back, the one in use is the oldest.
  inUse->decrement();
  auto newest = returned(ann_);
  EXPECT_FALSE(knows(inUse));
  EXPECT_TRUE(knows(newest));
  EXPECT_TRUE(knows(ann[13]));

  // A session changing account leaves the former one's count: of two more
  // sign-ins, one finds a free place.
  ann.back()->setPrincipal(others[0]->getPrincipal());
  for (int i = 0; i < 2; i++) EXPECT_TRUE(knows(returned(ann_)));
  EXPECT_FALSE(knows(ann[13]));
  EXPECT_TRUE(knows(ann[14]));
  EXPECT_TRUE(knows(ann.back()));
}

// Many accounts under their share fill the signed-in sessions' part of the
// table; then a sign-in of yet another account takes the place of the
// oldest session of the account holding the most.
TEST_F(ManagerTest, AtTheSignedInBoundTheAccountHoldingTheMostGivesWay) {
  manager_.setMaxActiveSessions(64);
  std::vector<std::shared_ptr<HttpSession>> most, users;
  for (int i = 0; i < 5; i++) most.push_back(returned(ann_));
  while (users.size() < 58) users.push_back(returned(account()));
  auto form = released();
  EXPECT_EQ(manager_.getSessionCount(), 64);
  for (int i = 0; i < 3; i++) users.push_back(returned(account()));
  for (int i = 0; i < 5; i++) EXPECT_EQ(knows(most[i]), i >= 3) << i;
  for (auto &user : users) EXPECT_TRUE(knows(user));
  EXPECT_TRUE(knows(form));
  EXPECT_EQ(manager_.getSessionCount(), 64);

  // Among accounts holding as many, the one that came to its number first.
  users.push_back(returned(account()));
  EXPECT_FALSE(knows(most[3]));
  EXPECT_TRUE(knows(most[4]));
  users.push_back(returned(account()));
  EXPECT_TRUE(knows(most[4]));
  EXPECT_FALSE(knows(users[0]));
  for (size_t i = 1; i < users.size(); i++) EXPECT_TRUE(knows(users[i])) << i;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; i++) EXPECT_NE(released(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ManagerTest, AtTheAnonymousShareTheClientHoldingTheMostGivesWay) {
  manager_.setMaxActiveSessions(64);
  auto visitor = returned(nullptr, "10.1.0.1");
  // 20 addresses taking turns, each at its own share of 2.
  for (int round = 0; round < 5; round++)
    for (int i = 0; i < 20; i++) returned(nullptr, "10.2.0." + std::to_string(i));
  EXPECT_TRUE(knows(visitor));
  EXPECT_EQ(manager_.getSessionCount(), 32);

  // Among clients holding as many, the one holding them longest.
  std::vector<std::shared_ptr<HttpSession>> singles;
  for (int i = 0; i < 64; i++) singles.push_back(returned());
  for (int i = 0; i < 64; i++) EXPECT_EQ(knows(singles[i]), i >= 32) << i;
  EXPECT_FALSE(knows(visitor));
}

// A session its client came back to is held by someone; fresh ones of
// clients that never come back give way before it: within one client, among
// clients holding as many, and among clients not told apart. Once all came
// back, the one that came back first gives way, as before.
TEST_F(ManagerTest, AnonymousSessionsNobodyCameBackToGiveWayFirst) {
  manager_.setMaxActiveSessions(64);
  // Shares of 32 in all and 2 per address.
  auto unknown = [&](bool back) {
    auto session = manager_.createSession();
    EXPECT_NE(session, nullptr);
    if (!session) return session;
    if (back) session->access();
    session->decrement();
    return session;
  };
  auto own = returned(nullptr, "10.3.0.1");
  auto fresh = released("10.3.0.1");
  auto third = released("10.3.0.1");
  EXPECT_TRUE(knows(own));
  EXPECT_FALSE(knows(fresh));
  EXPECT_TRUE(knows(third));

  // Single visitors: the one that came back outlasts 40 that never do,
  // though it holds as many and came first.
  auto visitor = returned(nullptr, "10.4.0.1");
  for (int i = 0; i < 40; i++) released();
  EXPECT_TRUE(knows(visitor));
  EXPECT_TRUE(knows(own));
  EXPECT_EQ(manager_.getSessionCount(), 32);

  // Clients not told apart: the same among their sessions, which all give
  // way once they fill the share.
  auto proxied = unknown(true);
  std::vector<std::shared_ptr<HttpSession>> flood;
  for (int i = 0; i < 40; i++) flood.push_back(unknown(false));
  EXPECT_TRUE(knows(proxied));
  EXPECT_TRUE(knows(visitor));
  EXPECT_FALSE(knows(flood[0]));
  EXPECT_TRUE(knows(flood[39]));
  EXPECT_EQ(manager_.getSessionCount(), 32);

  // A flood that comes back to each session costs twice the requests, and
  // takes the place of those of its client that came back before it; a
  // visitor of an address of its own still holds less.
  for (int i = 0; i < 70; i++) unknown(true);
  EXPECT_FALSE(knows(proxied));
  EXPECT_TRUE(knows(visitor));
  EXPECT_EQ(manager_.getSessionCount(), 32);
}

TEST_F(ManagerTest, CountsReturningValidSessionsAsActive) {
  auto fresh = released();
  auto back = released();
  back->access();
  auto expired = released();
  expired->access();
  expired->setMaxInactiveInterval(0);
  EXPECT_EQ(manager_.getActiveSessions(), 1);
}

TEST_F(ManagerTest, StopForgetsSessionsWhileTheirRequestsKeepThem) {
  EXPECT_EQ(debugOutputOf([&] { manager_.start(); }),
            "SessionManager for Context '/app' started\n");
  auto held = manager_.createSession();
  released();
  EXPECT_EQ(debugOutputOf([&] { manager_.stop(); }), "SessionManager for Context '/app' stopped\n");
  EXPECT_EQ(manager_.getSessionCount(), 0);
  EXPECT_FALSE(knows(held));
  held->setAttribute("still", "usable");
  EXPECT_TRUE(held->hasAttribute("still"));
  held->invalidate();
  held->decrement();
  EXPECT_EQ(manager_.getSessionCount(), 0);
}

TEST_F(ManagerTest, ChangingTheIdKeepsTheSessionUnderTheNewIdOnly) {
  auto session = manager_.createSession();
  ASSERT_NE(session, nullptr);
  session->setAttribute("a", "1");
  const std::string old(session->getId());
  std::string_view oldText = session->getId();
  ASSERT_TRUE(manager_.changeSessionId(session.get()));
  EXPECT_TRUE(isSessionId(session->getId())) << session->getId();
  EXPECT_NE(old, session->getId());
  // An id read before stays readable on the thread that read it.
  EXPECT_EQ(old, oldText);
  EXPECT_EQ(manager_.findSession(old.c_str()), nullptr);
  EXPECT_TRUE(knows(session));
  EXPECT_TRUE(session->hasAttribute("a"));
  EXPECT_TRUE(session->isChanged());
  EXPECT_EQ(manager_.getSessionCount(), 1);
  session->decrement();

  // It keeps its place in the creation order: recycled first at a bound,
  // here that of the anonymous sessions (2 of 4).
  manager_.setMaxActiveSessions(4);
  auto newer = released();
  auto made = manager_.createSession("10.9.9.9");
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(knows(session));
  EXPECT_TRUE(knows(newer));

  // One the manager no longer holds is left alone.
  EXPECT_FALSE(manager_.changeSessionId(session.get()));
  EXPECT_EQ(messageOf([&] { manager_.changeSessionId(nullptr); }), "The session is missing");
}

TEST(SessionManager, SessionsOutliveTheirDestroyedManager) {
  Context context;
  auto manager = std::make_unique<SessionManager>(&context);
  auto held = manager->createSession();
  manager->stop();
  manager.reset();
  // Its release must not reach the manager any more.
  held->invalidate();
  held->decrement();
  EXPECT_EQ(held->refcount(), 0);
}

TEST_F(ManagerTest, RequestsOnManyThreadsKeepTheCountsRight) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  manager_.setMaxActiveSessions(20);
  auto ann = std::make_shared<Principal>("ann");
  std::mutex idsMutex;
  std::vector<std::string> ids;  // every id handed out, guarded by idsMutex

  auto request = [&](int seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRounds; round++) {
      std::shared_ptr<HttpSession> session;
      if (random() % 2) {
        std::string id;
        {
          std::lock_guard lock(idsMutex);
          if (!ids.empty()) id = ids[random() % ids.size()];
        }
        session = manager_.findSession(id.c_str());
        if (session && session->isValid()) session->access();
      }
      if (!session) {
        session = manager_.createSession("10.0.0." + std::to_string(random() % 4));
        if (!session) continue;
        std::lock_guard lock(idsMutex);
        ids.emplace_back(session->getId());
      }
      session->setIntAttribute("round", round);
      EXPECT_GE(session->getIntAttribute("round"), -1);
      switch (random() % 8) {
        case 0:
          session->invalidate();
          break;
        case 1:
          session->setMaxInactiveInterval(0);
          break;
        case 2:
          session->setPrincipal(ann);
          break;
        case 3:
          session->setPrincipal(nullptr);
          break;
        case 4:
          manager_.getActiveSessions();
          break;
        case 5:
          session->setPrincipal(std::make_shared<Principal>("user" + std::to_string(random() % 4)));
          break;
      }
      session->decrement();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(request, t);
  for (auto &thread : threads) thread.join();

  EXPECT_LE(manager_.getSessionCount(), 21);
  // Every count handed out came back, and the principal is counted exactly
  // by the sessions that still hold it.
  long holding = 0;
  for (const std::string &id : ids) {
    auto session = manager_.findSession(id.c_str());
    if (!session) continue;
    EXPECT_EQ(session->refcount(), 1);
    if (session->getPrincipal() == ann) holding++;
    session->decrement();
  }
  EXPECT_EQ(ann->refcount(), holding);
}
