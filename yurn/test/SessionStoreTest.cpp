#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/SessionStore.hpp"
#include "net/URL.hpp"
#include "system/Crypto.hpp"
#include "system/Time.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

const auto *started = beforeAllTests(Crypto::start);

using dunnel::test::Dialect;
using ScratchDatabase = dunnel::test::SchemaDatabase;

std::unique_ptr<dunnel::ConnectionPool> poolOf(const std::string &url) {
  auto pool = std::make_unique<dunnel::ConnectionPool>(URL::parse(url.c_str()));
  pool->setInitialConnections(1);
  pool->setMaxConnections(4);
  return pool;
}

// Contexts over the realm's database, stopped and started again as a
// restarted server would.
class SessionStoreTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    Realm::getInstance()->setDatabase(poolOf(database_->url()));
    context_.setUserDirectory(Realm::getInstance());
    context_.setContextPath("/app");
    restart();
  }
  void TearDown() override {
    if (manager_) manager_->stop();
    manager_.reset();
    Realm::free();
  }

  // Stops the manager there is and starts a new one over the same database.
  void restart(int interval = 900, int limit = SessionManager::kMaxActiveSessions) {
    if (manager_) manager_->stop();
    startAfterCrash(interval, limit);
  }
  // Starts a new manager as a server killed before its stop would.
  void startAfterCrash(int interval = 900, int limit = SessionManager::kMaxActiveSessions) {
    manager_.reset();
    manager_ = std::make_unique<SessionManager>(&context_);
    manager_->saveSessions(true);
    manager_->setMaxInactiveInterval(interval);
    manager_->setMaxActiveSessions(limit);
    manager_->start();
  }

  // A session whose client came back, as its first request leaves it.
  std::shared_ptr<HttpSession> returned() {
    auto session = manager_->createSession();
    EXPECT_NE(session, nullptr);
    if (!session) return nullptr;
    session->access();
    session->decrement();
    return session;
  }

  // The session of id as a request finds it, its count given back at once.
  std::shared_ptr<HttpSession> find(const std::string &id) {
    auto session = manager_->findSession(id.c_str());
    if (session) session->decrement();
    return session;
  }

  dunnel::PooledConnection connection() {
    return Realm::getInstance()->getDatabase()->getConnectionOrException();
  }

  // Writes a row directly, as an earlier stop of some context would have.
  void storeRow(const std::string &id, const char *contextPath, int64_t lastAccessed,
                int64_t interval, const char *user = "") {
    SessionStore::Row row;
    row.context = contextPath;
    row.principal = user;
    row.creationTime = lastAccessed - 10;
    row.lastAccessedTime = lastAccessed;
    row.maxInactiveInterval = interval;
    ASSERT_TRUE(SessionStore::store(Realm::getInstance()->getDatabase(),
                                    SessionStore::keyOf(id.c_str()), row));
  }

  // The keys in the table, in order.
  std::vector<std::string> keys() {
    std::vector<std::string> found;
    auto c = connection();
    dunnel::ResultSet &r = c->executeQuery("SELECT id FROM session ORDER BY id");
    while (r.next()) found.emplace_back(r.getString(1).value());
    return found;
  }

  std::unique_ptr<ScratchDatabase> database_;
  Context context_;
  std::unique_ptr<SessionManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Databases, SessionStoreTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// Ids as a client would present them: 32 hex digits.
std::string idOf(char c) { return std::string(32, c); }

}  // namespace

TEST_P(SessionStoreTest, SessionsSurviveARestartUnderTheDigestOfTheirId) {
  auto session = returned();
  ASSERT_NE(session, nullptr);
  session->setAttribute("a", "xyz");
  session->setAttribute("b", "");
  session->setAttribute("x:y;z", "10;1:a;");
  session->setAuthType("FORM");
  session->setPrincipal(std::make_shared<Principal>("admin"));
  session->setMaxInactiveInterval(7200);
  std::string id(session->getId());
  int64_t created = session->getCreationTime();
  auto fresh = manager_->createSession();  // its client never came back
  ASSERT_NE(fresh, nullptr);
  fresh->decrement();

  restart();
  EXPECT_EQ(keys(), std::vector<std::string>{SessionStore::keyOf(id.c_str())});
  auto c = connection();
  dunnel::ResultSet &r = c->executeQuery("SELECT data FROM session");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(dunnel::test::textOf(r.getBlob(1)), "1:a;3:xyz;1:b;0:;5:x:y;z;7:10;1:a;;");
  c.close();

  auto loaded = find(id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded, session);
  EXPECT_EQ(loaded->getId(), id);
  EXPECT_EQ(loaded->getCreationTime(), created);
  EXPECT_EQ(loaded->getMaxInactiveInterval(), 7200);
  EXPECT_EQ(loaded->getAuthType(), "FORM");
  ASSERT_NE(loaded->getPrincipal(), nullptr);
  EXPECT_EQ(loaded->getPrincipal()->getName(), "admin");
  EXPECT_TRUE(loaded->isPersistent());
  EXPECT_FALSE(loaded->isChanged());
  std::vector<std::string> attributes;
  loaded->map([&](std::string_view name, std::string_view value) {
    attributes.push_back(std::string(name).append("=").append(value));
  });
  EXPECT_EQ(attributes, (std::vector<std::string>{"a=xyz", "b=", "x:y;z=10;1:a;"}));
  EXPECT_EQ(find(id), loaded);
  EXPECT_EQ(find(std::string(fresh->getId())), nullptr);

  // Kept once more by the next stop.
  loaded->access();
  restart();
  EXPECT_NE(find(id), nullptr);
}

TEST_P(SessionStoreTest, LoadedSessionsOutliveACrashAfterTheRestart) {
  auto session = returned();
  ASSERT_NE(session, nullptr);
  session->setAttribute("a", "xyz");
  std::string id(session->getId());
  // Listed at start, but idle longer than its own interval.
  storeRow(idOf('e'), "/app", Time::now() - 100, 60);
  restart();
  auto loaded = find(id);
  ASSERT_NE(loaded, nullptr);
  loaded->access();
  EXPECT_EQ(find(idOf('e')), nullptr);
  EXPECT_EQ(keys(), std::vector<std::string>{SessionStore::keyOf(id.c_str())});

  startAfterCrash();
  auto again = find(id);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, loaded);
  std::string attributes;
  again->map([&](std::string_view name, std::string_view value) {
    attributes.append(name).append("=").append(value);
  });
  EXPECT_EQ(attributes, "a=xyz");
  EXPECT_EQ(find(idOf('e')), nullptr);
}

TEST_P(SessionStoreTest, ALoggedOutOrRenewedSessionLeavesNoRowForACrashToBringBack) {
  std::string ended(returned()->getId());
  std::string renewed(returned()->getId());
  restart();
  auto loggedOut = manager_->findSession(ended.c_str());
  ASSERT_NE(loggedOut, nullptr);
  loggedOut->invalidate();
  loggedOut->decrement();
  auto loggedIn = find(renewed);
  ASSERT_NE(loggedIn, nullptr);
  ASSERT_TRUE(manager_->changeSessionId(loggedIn.get()));
  EXPECT_TRUE(keys().empty());

  startAfterCrash();
  EXPECT_EQ(find(ended), nullptr);
  EXPECT_EQ(find(renewed), nullptr);
}

TEST_P(SessionStoreTest, ASessionWithoutAttributesIsStoredWithoutData) {
  auto session = returned();
  std::string id(session->getId());
  restart();
  {
    auto c = connection();
    dunnel::ResultSet &r = c->executeQuery("SELECT data, authtype, principal FROM session");
    ASSERT_TRUE(r.next());
    for (int column = 1; column <= 3; column++) EXPECT_TRUE(r.isNull(column)) << column;
  }
  auto loaded = find(id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getAuthType(), "");
  EXPECT_EQ(loaded->getPrincipal(), nullptr);
  loaded->map([](std::string_view name, std::string_view) { ADD_FAILURE() << name; });
}

TEST_P(SessionStoreTest, ListsOnlyTheContextsRowsThatAreStillFresh) {
  int64_t now = Time::now();
  struct Case {
    char id;
    const char *context;
    int64_t idle;
    int64_t interval;
    bool loaded;  // after the restart
    bool kept;    // by the stop that follows
  } cases[] = {
      {'1', "/app", 100, 900, true, true},
      {'2', "/app", 1000, 900, false, false},
      {'3', "/app", 1000, -1, true, true},
      // A remember-me row idle longer than the manager's interval.
      {'4', "/app", 1000, 7776000, false, false},
      {'5', "/other", 100, 900, false, true},
      {'6', "/other", 1000, 900, false, true},
  };
  for (const Case &k : cases) storeRow(idOf(k.id), k.context, now - k.idle, k.interval);

  restart();
  for (const Case &k : cases) {
    auto session = find(idOf(k.id));
    EXPECT_EQ(session != nullptr, k.loaded) << k.id;
    // Loaded sessions stay valid within their own interval only.
    if (session) EXPECT_TRUE(session->isValid());
  }
  // Loaded sessions are written back; only the context's expired rows go.
  manager_->stop();
  std::vector<std::string> kept;
  for (const Case &k : cases)
    if (k.kept) kept.push_back(SessionStore::keyOf(idOf(k.id).c_str()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(keys(), kept);
}

TEST_P(SessionStoreTest, AStopRemovesTheContextsExpiredRows) {
  int64_t now = Time::now();
  storeRow(idOf('1'), "/app", now - 1000, 900);
  storeRow(idOf('2'), "/app", now - 1000, -1);
  storeRow(idOf('3'), "/other", now - 1000, 900);
  manager_->stop();
  manager_.reset();
  std::vector<std::string> expected = {SessionStore::keyOf(idOf('2').c_str()),
                                       SessionStore::keyOf(idOf('3').c_str())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys(), expected);
}

TEST_P(SessionStoreTest, OnlyTheIdItselfLoadsAStoredSession) {
  storeRow(idOf('a'), "/app", Time::now(), 900);
  std::string key = SessionStore::keyOf(idOf('a').c_str());
  restart();
  EXPECT_EQ(find(key), nullptr);
  EXPECT_EQ(find(idOf('b')), nullptr);
  EXPECT_EQ(keys(), std::vector<std::string>{key});
  EXPECT_NE(find(idOf('a')), nullptr);
}

TEST_P(SessionStoreTest, AnInvalidatedSessionDoesNotComeBackAfterTheNextRestart) {
  auto session = returned();
  session->setPrincipal(std::make_shared<Principal>("admin"));
  std::string id(session->getId());
  restart();
  auto loaded = find(id);
  ASSERT_NE(loaded, nullptr);
  loaded->access();
  loaded->invalidate();
  restart();
  EXPECT_EQ(find(id), nullptr);
  EXPECT_TRUE(keys().empty());
}

TEST_P(SessionStoreTest, ANewIdAtLoginLeavesNothingUnderTheOldOne) {
  std::string planted(returned()->getId());
  restart();
  auto loaded = find(planted);
  ASSERT_NE(loaded, nullptr);
  loaded->access();
  ASSERT_TRUE(manager_->changeSessionId(loaded.get()));
  std::string renewed(loaded->getId());
  restart();
  EXPECT_EQ(keys(), std::vector<std::string>{SessionStore::keyOf(renewed.c_str())});
  EXPECT_EQ(find(planted), nullptr);
  EXPECT_NE(find(renewed), nullptr);
}

TEST_P(SessionStoreTest, AStoredSessionWhoseUserIsGoneLoadsWithoutPrincipal) {
  auto session = returned();
  session->setPrincipal(std::make_shared<Principal>("nobody-here"));
  session->setAuthType("BASIC");
  session->setAttribute("kept", "yes");
  std::string id(session->getId());
  restart();
  auto loaded = find(id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getPrincipal(), nullptr);
  EXPECT_TRUE(loaded->hasAttribute("kept"));
}

// Sessions without a user kept across restarts count as anonymous, and
// are recycled before those made since: they never fill the table.
TEST_P(SessionStoreTest, LoadedSessionsWithoutAUserAreTheOldestAnonymousOnes) {
  for (char c = 'a'; c <= 'i'; c++) storeRow(idOf(c), "/app", Time::now(), 900);
  restart();
  manager_->setMaxActiveSessions(8);
  for (char c = 'a'; c <= 'i'; c++) ASSERT_NE(find(idOf(c)), nullptr) << c;
  std::vector<std::shared_ptr<HttpSession>> made;
  for (int i = 0; i < 4; i++) made.push_back(returned());
  for (auto &session : made)
    EXPECT_NE(find(std::string(session->getId())), nullptr) << session->getId();
  int kept = 0;
  for (char c = 'a'; c <= 'i'; c++) kept += find(idOf(c)) != nullptr;
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(manager_->getSessionCount(), 9);
}

// Sessions kept across restarts count against their user's account, as
// its oldest: the next sign-in beyond the account's share ends them, and
// they do not come back after the next restart.
TEST_P(SessionStoreTest, LoadedSessionsWithAUserAreTheOldestOfTheirAccount) {
  for (char c = 'a'; c <= 'j'; c++) storeRow(idOf(c), "/app", Time::now() - 10, 900, "admin");
  restart();
  manager_->setMaxActiveSessions(64);
  ASSERT_EQ(manager_->getMaxAccountSessions(), 8);
  for (char c = 'a'; c <= 'j'; c++) {
    auto loaded = find(idOf(c));
    ASSERT_NE(loaded, nullptr) << c;
    ASSERT_NE(loaded->getPrincipal(), nullptr) << c;
  }
  auto admin = returned();
  admin->setPrincipal(Realm::getInstance()->getPrincipal("admin"));
  EXPECT_NE(find(std::string(admin->getId())), nullptr);
  int kept = 0;
  for (char c = 'a'; c <= 'j'; c++) kept += find(idOf(c)) != nullptr;
  EXPECT_EQ(kept, 7);
  EXPECT_EQ(manager_->getSessionCount(), 8);

  restart();
  EXPECT_EQ(keys().size(), 8u);
  EXPECT_NE(find(std::string(admin->getId())), nullptr);
}

// A stop with a full table stores a full table: after the start, the stored
// sessions not loaded yet are the oldest of all and give way to new ones, the
// least recently used first and for good, until anonymous sessions hold
// their share; the rest still load when their clients come back.
TEST_P(SessionStoreTest, StoredSessionsNotLoadedGiveWayToNewOnesFirst) {
  int64_t now = Time::now();
  // 'a' to 'l', each used a second after the one before.
  for (char c = 'a'; c <= 'l'; c++) storeRow(idOf(c), "/app", now - 100 + (c - 'a'), 900);
  restart(900, 8);
  ASSERT_EQ(manager_->getMaxAnonymousSessions(), 4);
  // The table holds 9: 'a' to 'c' wait in the database.
  EXPECT_EQ(manager_->getSessionCount(), 9);
  std::vector<std::shared_ptr<HttpSession>> made;
  for (int i = 0; i < 6; i++) {
    made.push_back(returned());
    ASSERT_NE(made.back(), nullptr) << i;
  }
  EXPECT_EQ(manager_->getSessionCount(), 9);
  // 'd' to 'g' gave way to the first four; the next two took anonymous places.
  for (char c = 'a'; c <= 'l'; c++)
    EXPECT_EQ(find(idOf(c)) != nullptr, c >= 'h') << c;
  std::vector<std::string> left;
  for (char c = 'a'; c <= 'l'; c++)
    if (c <= 'c' || c >= 'h') left.push_back(SessionStore::keyOf(idOf(c).c_str()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(keys(), left);
}

// A stored session not loaded yet expires by its own idle time like a loaded
// one: at a full table it goes before any still fresh gives way.
TEST_P(SessionStoreTest, StoredSessionsNotLoadedExpireByTheirOwnInterval) {
  int64_t now = Time::now();
  // Listed by the manager's interval, expired by their own.
  for (char c = 'p'; c <= 's'; c++) storeRow(idOf(c), "/app", now - 100, 50);
  // Fresh, though used before them.
  for (char c = 't'; c <= 'x'; c++) storeRow(idOf(c), "/app", now - 200, 900);
  restart(900, 8);
  EXPECT_EQ(manager_->getSessionCount(), 9);
  for (int i = 0; i < 4; i++) ASSERT_NE(returned(), nullptr) << i;
  EXPECT_EQ(manager_->getSessionCount(), 9);
  for (char c = 't'; c <= 'x'; c++) EXPECT_NE(find(idOf(c)), nullptr) << c;
  for (char c = 'p'; c <= 's'; c++) EXPECT_EQ(find(idOf(c)), nullptr) << c;
}

TEST_P(SessionStoreTest, ARowWithAnIllegalBlobGivesNoSessionAndIsLogged) {
  storeRow(idOf('c'), "/app", Time::now(), 900);
  std::string key = SessionStore::keyOf(idOf('c').c_str());
  {
    auto c = connection();
    dunnel::PreparedStatement &p = c->prepareStatement("UPDATE session SET data=? WHERE id=?");
    p.setBlob(1, dunnel::test::bytesOf("2:a;1:x;"));
    p.setString(2, key.c_str());
    p.execute();
  }
  restart();
  testing::internal::CaptureStderr();
  EXPECT_EQ(find(idOf('c')), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "AssertException loading Session " + key + " -- Illegal format of Session data blob\n");
  // The client gets a new session; the row is not listed again.
  EXPECT_NE(manager_->createSession(), nullptr);
  EXPECT_EQ(find(idOf('c')), nullptr);
  EXPECT_TRUE(keys().empty());
}

TEST_P(SessionStoreTest, TimesKeepTheir64Bits) {
  int64_t far = int64_t{1} << 40;
  storeRow(idOf('d'), "/app", far, far);
  restart();
  EXPECT_EQ(manager_->getSessionCount(), 1);
  auto c = connection();
  dunnel::ResultSet &r = c->executeQuery("SELECT ctime, atime, itime FROM session");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getLLong(1), far - 10);
  EXPECT_EQ(r.getLLong(2), far);
  EXPECT_EQ(r.getLLong(3), far);
  c.close();
  auto loaded = find(idOf('d'));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getLastAccessedTime(), far);
  EXPECT_EQ(loaded->getMaxInactiveInterval(), far);
  EXPECT_EQ(loaded->getCreationTime(), far - 10);
}

TEST(SessionStoreWithoutDatabase, StoresNothingAndSaysSoForEachSession) {
  Realm::free();
  Context context;
  context.setContextPath("/app");
  SessionManager manager(&context);
  manager.saveSessions(true);
  testing::internal::CaptureStderr();
  manager.start();
  auto session = manager.createSession();
  ASSERT_NE(session, nullptr);
  session->access();
  session->decrement();
  auto fresh = manager.createSession();
  ASSERT_NE(fresh, nullptr);
  fresh->decrement();
  manager.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot save session " + SessionStore::keyOf(std::string(session->getId()).c_str()) +
                " to database -- Connection not available\n");
  EXPECT_EQ(manager.findSession(session->getId()), nullptr);
}

TEST(SessionStoreBlob, RecordsEachAttributeWithTheLengthsOfNameAndValue) {
  struct Case {
    SessionStore::Attributes attributes;
    std::string blob;
  } cases[] = {
      {{}, ""},
      {{{"a", "xyz"}}, "1:a;3:xyz;"},
      {{{"a", "xyz"}, {"b", ""}}, "1:a;3:xyz;1:b;0:;"},
      {{{"x;1:y", ":;"}}, "5:x;1:y;2::;;"},
      {{{"", std::string("\0\n", 2)}}, std::string("0:;2:\0\n;", 8)},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(SessionStore::encode(k.attributes), k.blob);
    EXPECT_EQ(SessionStore::decode(k.blob.data(), k.blob.size()), k.attributes) << k.blob;
  }
  EXPECT_TRUE(SessionStore::decode(nullptr, 0).empty());
}

TEST(SessionStoreBlob, RefusesWhatItCannotRead) {
  for (std::string blob :
       {"2:a;1:x;", "1:a;", "1:a;3:xy", "1:a;3:xyz", "1:a;3:xyz!", "a:b;1:c;", ":a;1:c;", "1a;1:c;",
        "-1:a;1:c;", "1:a;99999999999999999999999:x;", "18446744073709551617:a;0:;", "1:a", "1"}) {
    EXPECT_EQ(messageOf([&] { SessionStore::decode(blob.data(), blob.size()); }),
              "Illegal format of Session data blob")
        << blob;
  }
}

TEST(SessionStoreKey, IsTheHexSha256OfTheId) {
  EXPECT_EQ(SessionStore::keyOf("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SessionStore::keyOf(idOf('0').c_str()).size(), SessionStore::kKeyLength);
  EXPECT_EQ(messageOf([] { SessionStore::keyOf(nullptr); }), "Session id is missing");
}
