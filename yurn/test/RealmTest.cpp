// The realm over a real database made from the repository's schema (SQLite,
// and PostgreSQL and MariaDB when OSTRANE_TEST_POSTGRESQL_URL and
// OSTRANE_TEST_MYSQL_URL name servers), its principal cache, its permission
// checks and the principal's password forms.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Principal.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "system/Crypto.hpp"

namespace yurn {
namespace {

const auto *cryptoStarted = test::beforeAllTests(Crypto::start);

using dunnel::test::Dialect;
using ScratchDatabase = dunnel::test::SchemaDatabase;

std::unique_ptr<dunnel::ConnectionPool> poolOf(const std::string &url, int max = 4) {
  auto pool = std::make_unique<dunnel::ConnectionPool>(URL::parse(url.c_str()));
  pool->setInitialConnections(1);
  pool->setMaxConnections(max);
  return pool;
}

std::string shaForm(const char *password) {
  char stored[Crypto::kPasswordSize];
  return Crypto::shaPassword(password, stored);
}

std::string sodiumForm(const char *password) {
  char stored[Crypto::kPasswordSize];
  return Crypto::sodiumPassword(password, stored);
}

std::string upperMd5Form(const char *password) {
  char digest[Crypto::kMd5Size];
  std::string stored = Crypto::md5(password, digest);
  for (char &c : stored) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return stored;
}

// A user id beyond 32 bits: ids are read and bound as 64-bit numbers.
constexpr long long kWideId = 5000000001LL;

// The realm over a scratch database holding, besides the seed rows, users of
// every password form: ann ('#', roles admin and viewer), bob ('$', role
// collector), carl (upper-case MD5, role viewer), dora (no password), eve
// ('#', no roles) and wide (id beyond 32 bits, role viewer); every password
// is "secret".
class RealmTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    ASSERT_TRUE(logDir_.made());
    Error::init(logDir_.path("error.log").c_str());
    database_ = std::make_unique<ScratchDatabase>(GetParam());
    admin_ = poolOf(database_->url(), 1);
    admin_->start();
    execute("INSERT INTO roles (id, role) VALUES (200, 'viewer')");
    struct User {
      long long id;
      const char *name;
      std::string password;
      bool hasPassword;
      std::vector<int> roles;
    } users[] = {
        {101, "ann", shaForm("secret"), true, {4, 200}},
        {102, "bob", sodiumForm("secret"), true, {5}},
        {103, "carl", upperMd5Form("secret"), true, {200}},
        {104, "dora", "", false, {200}},
        {105, "eve", shaForm("secret"), true, {}},
        {kWideId, "wide", shaForm("secret"), true, {200}},
    };
    for (const User &user : users) {
      addUser(user.id, user.name, user.hasPassword ? user.password.c_str() : nullptr);
      for (int role : user.roles) addRole(user.id, role);
    }
    realm_ = Realm::getInstance();
    realm_->setDatabase(poolOf(database_->url()));
  }

  void TearDown() override {
    Realm::free();
    admin_.reset();
    database_.reset();
    Error::destroy();
  }

  void execute(const char *sql) { admin_->getConnectionOrException()->execute(sql); }

  void addUser(long long id, const char *name, const char *password) {
    dunnel::PooledConnection c = admin_->getConnectionOrException();
    dunnel::PreparedStatement &insert =
        c->prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?)");
    insert.setLLong(1, id);
    insert.setString(2, name);
    insert.setString(3, password);
    insert.execute();
  }

  void addRole(long long user, long long role) {
    dunnel::PooledConnection c = admin_->getConnectionOrException();
    dunnel::PreparedStatement &insert =
        c->prepareStatement("INSERT INTO userroles (userid, roleid) VALUES (?, ?)");
    insert.setLLong(1, user);
    insert.setLLong(2, role);
    insert.execute();
  }

  void setPassword(const char *name, const std::string &password) {
    dunnel::PooledConnection c = admin_->getConnectionOrException();
    dunnel::PreparedStatement &update =
        c->prepareStatement("UPDATE users SET password=? WHERE uname=?");
    update.setString(1, password.c_str());
    update.setString(2, name);
    update.execute();
  }

  std::string errorLog() const { return test::fileContents(logDir_.path("error.log")); }

  test::ScratchDir logDir_;
  std::unique_ptr<ScratchDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> admin_;
  Realm *realm_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Databases, RealmTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

TEST_P(RealmTest, EachPasswordFormAcceptsOnlyItsPassword) {
  struct Case {
    const char *user;
    const char *password;
    bool accepted;
  } cases[] = {
      {"ann", "secret", true},   {"ann", "Secret", false},    {"ann", "secret ", false},
      {"bob", "secret", true},   {"bob", "secrets", false},   {"carl", "secret", true},
      {"carl", "SECRET", false}, {"eve", "secret", true},     {"wide", "secret", true},
      {"dora", "secret", false}, {"nobody", "secret", false},
  };
  for (const Case &c : cases) {
    std::shared_ptr<Principal> principal = realm_->authenticate(c.user, c.password);
    EXPECT_EQ(principal != nullptr, c.accepted) << c.user << " / " << c.password;
    if (principal) {
      EXPECT_EQ(principal->getName(), c.user);
      // The caller's count; a refused password gives its count back.
      EXPECT_EQ(principal->refcount(), 1) << c.user;
      principal->decrement();
    }
  }
  // Nothing stays counted after refusals.
  std::shared_ptr<Principal> ann = realm_->getPrincipal("ann");
  EXPECT_EQ(ann->refcount(), 1);
  ann->decrement();
}

TEST_P(RealmTest, EmptyUserOrPasswordFailsWithoutALookup) {
  struct Case {
    const char *user;
    const char *password;
  } cases[] = {{nullptr, "secret"}, {"", "secret"}, {"ann", nullptr}, {"ann", ""}};
  for (const Case &c : cases) EXPECT_EQ(realm_->authenticate(c.user, c.password), nullptr);
  EXPECT_EQ(realm_->cached(), 0);
  EXPECT_EQ(test::messageOf([&] { realm_->getPrincipal(nullptr); }), "User name is missing");
  EXPECT_EQ(test::messageOf([&] { realm_->invalidate(nullptr); }), "User name is missing");
}

TEST_P(RealmTest, LoginsCountFailuresAndCheckNothingForAHeldAddress) {
  using namespace std::chrono_literals;
  realm_->getLoginThrottle().configure(1, 60s, 60s);
  struct Case {
    const char *address;
    const char *user;
    const char *password;
    bool right;
    std::chrono::milliseconds hold;
    // Refused unchecked: held for the rest of the address's hold, at most
    // hold.
    bool unchecked = false;
  } cases[] = {
      {"10.0.0.1", "ann", "wrong", false, 0ms},
      {"10.0.0.1", "ann", "wrong", false, 60s},
      // Held: a right password from there is not even checked.
      {"10.0.0.1", "ann", "secret", false, 60s, true},
      // Elsewhere it passes at once, and forgets none of the name's
      // failures, which came from another client.
      {"10.0.0.2", "ann", "secret", true, 0ms},
      {"10.0.0.2", "ann", "wrong", false, 60s},
      // Without a user name nothing is counted.
      {"10.0.0.3", "", "wrong", false, 0ms},
      {"10.0.0.3", "", "wrong", false, 0ms},
  };
  for (const Case &c : cases) {
    UserDirectory::Login login = realm_->login(c.address, c.user, c.password);
    EXPECT_EQ(login.principal != nullptr, c.right) << c.address << " " << c.password;
    if (c.unchecked) {
      EXPECT_GT(login.hold, 0ms) << c.address << " " << c.password;
      EXPECT_LE(login.hold, c.hold) << c.address << " " << c.password;
    } else {
      EXPECT_EQ(login.hold, c.hold) << c.address << " " << c.password;
    }
    if (login.principal) login.principal->decrement();
  }
  // The application's own checks are not counted.
  for (int i = 0; i < 3; i++) EXPECT_EQ(realm_->authenticate("bob", "wrong"), nullptr);
  EXPECT_EQ(realm_->login("10.0.0.4", "bob", "wrong").hold, 0ms);
}

// Behind one address, a name whose password was right from there is still
// checked while the address is held, once a hold, whoever fails in it; the
// others are refused unchecked, and that counts nothing against them.
TEST_P(RealmTest, AHeldAddressChecksOnlyNamesRightFromThere) {
  using namespace std::chrono_literals;
  realm_->getLoginThrottle().configure(1, 60s, 60s);
  UserDirectory::Login before = realm_->login("10.0.0.1", "ann", "secret");
  ASSERT_NE(before.principal, nullptr);
  before.principal->decrement();
  struct Case {
    const char *address;
    const char *user;
    const char *password;
    bool right;
    // Held for the rest of a hold: refused unchecked, or checked ahead of
    // the next.
    bool rest;
    std::chrono::milliseconds hold;
  } cases[] = {
      {"10.0.0.1", "eve", "wrong", false, false, 0ms},
      {"10.0.0.1", "eve", "wrong", false, false, 60s},
      {"10.0.0.1", "ann", "secret", true, false, 0ms},
      {"10.0.0.1", "bob", "secret", false, true, 60s},
      {"10.0.0.1", "ann", "secret", true, false, 0ms},
      // Its failure there, counted and held, ends nothing: the next check
      // of the name comes ahead of the next hold, its answer held until
      // then, and the one beside it is refused unchecked.
      {"10.0.0.1", "ann", "wrong", false, false, 60s},
      {"10.0.0.1", "ann", "secret", true, true, 60s},
      {"10.0.0.1", "ann", "secret", false, true, 60s},
      // Elsewhere the names were never held, nor bob's counted.
      {"10.0.0.2", "bob", "wrong", false, false, 0ms},
      {"10.0.0.2", "ann", "secret", true, false, 0ms},
  };
  for (const Case &c : cases) {
    UserDirectory::Login login = realm_->login(c.address, c.user, c.password);
    EXPECT_EQ(login.principal != nullptr, c.right) << c.address << " " << c.user;
    EXPECT_FALSE(login.unchecked) << c.address << " " << c.user;
    if (c.rest) {
      EXPECT_GT(login.hold, 0ms) << c.address << " " << c.user;
      EXPECT_LE(login.hold, c.hold) << c.address << " " << c.user;
    } else {
      EXPECT_EQ(login.hold, c.hold) << c.address << " " << c.user;
    }
    if (login.principal) login.principal->decrement();
  }
}

// Clients sharing a name at one address sign in side by side, their slow
// hashes overlapping, while a stranger there fails in other names: each is
// checked and answered at once. After a failure in that name there, they
// take turns, no answer held longer than about two holds.
TEST_P(RealmTest, RightPasswordsSideBySideAtAHeldAddressNeverWaitLonger) {
  using namespace std::chrono_literals;
  constexpr int kClients = 6, kSignIns = 8;
  realm_->getLoginThrottle().configure(1, 60s, 60s);
  UserDirectory::Login before = realm_->login("10.0.0.1", "bob", "secret");
  ASSERT_NE(before.principal, nullptr);
  before.principal->decrement();
  ASSERT_EQ(realm_->login("10.0.0.1", "eve", "wrong").hold, 0ms);
  ASSERT_EQ(realm_->login("10.0.0.1", "eve", "wrong").hold, 60s);
  auto sideBySide = [&] {
    std::atomic<int> refused{0}, held{0};
    std::atomic<long long> longest{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++)
      clients.emplace_back([&] {
        for (int i = 0; i < kSignIns; i++) {
          UserDirectory::Login login = realm_->login("10.0.0.1", "bob", "secret");
          if (login.principal)
            login.principal->decrement();
          else
            refused++;
          if (login.hold > 0ms) held++;
          long long hold = login.hold.count();
          for (long long was = longest; hold > was && !longest.compare_exchange_weak(was, hold);) {
          }
        }
      });
    for (std::thread &client : clients) client.join();
    return std::tuple{refused.load(), held.load(), std::chrono::milliseconds(longest.load())};
  };
  auto [refused, held, longest] = sideBySide();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(longest, 0ms);

  ASSERT_EQ(realm_->login("10.0.0.1", "bob", "wrong").hold, 60s);
  std::tie(refused, held, longest) = sideBySide();
  EXPECT_GT(refused, 0);
  EXPECT_LE(longest, 120s);
}

// MariaDB compares the stored name with trailing spaces ignored; a login
// takes only the name as stored, byte for byte, on every database. Another
// spelling is an unknown name: refused, and counted as a failure of its own
// (from clients not told apart, counted by name only).
TEST_P(RealmTest, OnlyTheStoredSpellingOfANameSignsIn) {
  using namespace std::chrono_literals;
  realm_->getLoginThrottle().configure(1, 60s, 60s);
  struct Case {
    const char *user;
    const char *password;
    bool right;
    std::chrono::milliseconds hold;
  } cases[] = {
      {"ann ", "secret", false, 0ms},
      {"ann ", "secret", false, 60s},
      {"ann  ", "secret", false, 0ms},
      {"ann  ", "secret", false, 60s},
      {"ann\t", "secret", false, 0ms},
      {"ANN", "secret", false, 0ms},
      {"ann", "secret", true, 0ms},
      // The other spellings' failures are none of the name's.
      {"ann", "wrong", false, 0ms},
  };
  for (const Case &c : cases) {
    UserDirectory::Login login = realm_->login("", c.user, c.password);
    EXPECT_EQ(login.principal != nullptr, c.right) << "'" << c.user << "'";
    EXPECT_EQ(login.hold, c.hold) << "'" << c.user << "'";
    EXPECT_FALSE(login.unchecked) << "'" << c.user << "'";
    if (login.principal) {
      EXPECT_EQ(login.principal->getName(), "ann");
      login.principal->decrement();
    }
  }
  // Nor does a session's name find the user in another spelling.
  EXPECT_EQ(realm_->getPrincipal("ann "), nullptr);
  EXPECT_EQ(realm_->authenticate("ann  ", "secret"), nullptr);
  EXPECT_EQ(realm_->cached(), 1);
}

// The database away while logins come: on PostgreSQL the scratch database's
// sessions ended and new ones refused; on SQLite and MariaDB, whose servers
// other tests share, the users table gone. Logins of users the cache lacks
// cannot be checked: refused, yet neither counted nor held, so the first
// right login once the database is back passes at once. A cached user is
// still checked, and wrong passwords count as ever.
TEST_P(RealmTest, LoginsTheDatabaseCannotCheckAreNeitherCountedNorHeld) {
  using namespace std::chrono_literals;
  // 10.0.0.5 past its free attempts, its hold over: its next attempt holds
  // it until the outcome.
  realm_->getLoginThrottle().configure(1, 1ms, 1ms);
  for (int i = 0; i < 2; i++) realm_->login("10.0.0.5", "nobody", "wrong");
  ASSERT_TRUE(test::eventually([&] { return !realm_->getLoginThrottle().isHolding("10.0.0.5"); }));
  realm_->getLoginThrottle().configure(1, 60s, 60s);
  realm_->getPrincipal("bob")->decrement();
  std::unique_ptr<dunnel::ConnectionPool> server;
  const std::string name = database_->name();
  if (GetParam() == Dialect::PostgreSQL) {
    server = poolOf(dunnel::test::serverURL(GetParam()), 1);
    server->start();
  }
  auto away = [&] {
    if (GetParam() != Dialect::PostgreSQL) return execute("ALTER TABLE users RENAME TO users_away");
    dunnel::PooledConnection c = server->getConnectionOrException();
    c->executeFormat("ALTER DATABASE %s ALLOW_CONNECTIONS false", name.c_str());
    c->executeQuery("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=?",
                    name.c_str());
  };
  auto back = [&] {
    if (GetParam() != Dialect::PostgreSQL) return execute("ALTER TABLE users_away RENAME TO users");
    server->getConnectionOrException()->executeFormat("ALTER DATABASE %s ALLOW_CONNECTIONS true",
                                                      name.c_str());
  };
  away();
  struct Case {
    const char *address;
    const char *user;
    const char *password;
    bool unchecked;
    std::chrono::milliseconds hold;
  } during[] = {
      {"10.0.0.1", "ann", "secret", true, 0ms},
      {"10.0.0.1", "ann", "secret", true, 0ms},
      {"10.0.0.1", "carl", "wrong", true, 0ms},
      {"10.0.0.1", "ann", "secret", true, 0ms},
      // Cached: checked, and counted.
      {"10.0.0.2", "bob", "wrong", false, 0ms},
      {"10.0.0.2", "bob", "wrong", false, 60s},
  };
  for (const Case &c : during) {
    UserDirectory::Login login = realm_->login(c.address, c.user, c.password);
    EXPECT_EQ(login.principal, nullptr) << c.user;
    EXPECT_EQ(login.unchecked, c.unchecked) << c.user;
    EXPECT_EQ(login.hold, c.hold) << c.user;
  }
  // An attempt that could check nothing holds its address no longer.
  UserDirectory::Login unread = realm_->login("10.0.0.5", "carl", "wrong");
  EXPECT_TRUE(unread.unchecked);
  EXPECT_EQ(unread.hold, 0ms);
  EXPECT_FALSE(realm_->getLoginThrottle().isHolding("10.0.0.5"));
  back();
  UserDirectory::Login ann = realm_->login("10.0.0.1", "ann", "secret");
  ASSERT_NE(ann.principal, nullptr) << errorLog();
  EXPECT_EQ(ann.hold, 0ms);
  EXPECT_FALSE(ann.unchecked);
  ann.principal->decrement();
  EXPECT_EQ(realm_->login("10.0.0.1", "carl", "wrong").hold, 0ms);
  UserDirectory::Login wrong = realm_->login("10.0.0.1", "carl", "wrong");
  EXPECT_EQ(wrong.hold, 60s);
  EXPECT_FALSE(wrong.unchecked);
  // A user without a password is a known refusal.
  EXPECT_FALSE(realm_->login("10.0.0.3", "dora", "secret").unchecked);
  EXPECT_NE(errorLog().find("Realm: Cannot load Principal"), std::string::npos) << errorLog();
}

TEST_P(RealmTest, RolesComeFromUserroles) {
  struct Case {
    const char *user;
    std::vector<const char *> has;
    std::vector<const char *> lacks;
  } cases[] = {
      {"ann", {"admin", "viewer"}, {"collector", "Admin"}},
      {"bob", {"collector"}, {"admin", "viewer"}},
      {"eve", {}, {"admin", "collector", "viewer"}},
      {"wide", {"viewer"}, {"admin"}},
  };
  for (const Case &c : cases) {
    std::shared_ptr<Principal> principal = realm_->getPrincipal(c.user);
    ASSERT_NE(principal, nullptr) << c.user;
    for (const char *role : c.has) EXPECT_TRUE(principal->hasRole(role)) << c.user << " " << role;
    for (const char *role : c.lacks)
      EXPECT_FALSE(principal->hasRole(role)) << c.user << " " << role;
    principal->decrement();
  }
  EXPECT_EQ(realm_->getPrincipal("nobody"), nullptr);
}

TEST_P(RealmTest, UserWithoutPasswordIsNotLoadedAndTheFailureIsLogged) {
  EXPECT_EQ(realm_->getPrincipal("dora"), nullptr);
  EXPECT_EQ(realm_->cached(), 0);
  EXPECT_NE(errorLog().find("Realm: Cannot load Principal, AssertException -- credentials\n"),
            std::string::npos)
      << errorLog();
}

TEST_P(RealmTest, CachedPrincipalIsSharedAndCounted) {
  std::shared_ptr<Principal> first = realm_->getPrincipal("ann");
  std::shared_ptr<Principal> second = realm_->authenticate("ann", "secret");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refcount(), 2);
  EXPECT_EQ(realm_->cached(), 1);
  // A wrong password leaves the count and the cache as they were.
  EXPECT_EQ(realm_->authenticate("ann", "wrong"), nullptr);
  EXPECT_EQ(first->refcount(), 2);
  first->decrement();
  second->decrement();
}

TEST_P(RealmTest, InvalidateMakesTheNextLookupReadTheChangedRow) {
  std::shared_ptr<Principal> held = realm_->authenticate("ann", "secret");
  ASSERT_NE(held, nullptr);
  std::weak_ptr<Principal> idle = realm_->getPrincipal("eve");
  idle.lock()->decrement();

  setPassword("ann", shaForm("changed"));
  // Still the cached row until the application says otherwise.
  std::shared_ptr<Principal> cached = realm_->authenticate("ann", "secret");
  ASSERT_EQ(cached, held);
  cached->decrement();

  realm_->invalidate("ann");
  realm_->invalidate("eve");
  // A counted principal is only marked; one nobody counts goes at once.
  EXPECT_TRUE(held->isPurged());
  EXPECT_TRUE(idle.expired());
  EXPECT_EQ(realm_->cached(), 0);

  EXPECT_EQ(realm_->authenticate("ann", "secret"), nullptr);
  std::shared_ptr<Principal> fresh = realm_->authenticate("ann", "changed");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held);
  EXPECT_FALSE(fresh->isPurged());
  fresh->decrement();
  held->decrement();
}

TEST_P(RealmTest, FullCacheEvictsOnlyPrincipalsNobodyCounts) {
  constexpr int kUsers = Realm::kCacheSize + 1;
  {
    dunnel::PooledConnection c = admin_->getConnectionOrException();
    c->beginTransaction();
    dunnel::PreparedStatement &insert =
        c->prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?)");
    for (int i = 0; i < kUsers; i++) {
      insert.setLLong(1, 10000 + i);
      insert.setString(2, ("u" + std::to_string(i)).c_str());
      insert.setString(3, "x");
      insert.execute();
    }
    c->commit();
  }
  std::vector<std::shared_ptr<Principal>> held;
  for (int i = 0; i < Realm::kCacheSize; i++)
    held.push_back(realm_->getPrincipal(("u" + std::to_string(i)).c_str()));
  ASSERT_EQ(realm_->cached(), Realm::kCacheSize);

  // u0 is the least recently used and nobody counts it any more.
  std::weak_ptr<Principal> u0 = held[0];
  held[0]->decrement();
  held[0].reset();
  held.push_back(realm_->getPrincipal(("u" + std::to_string(Realm::kCacheSize)).c_str()));
  EXPECT_TRUE(u0.expired());
  EXPECT_EQ(realm_->cached(), Realm::kCacheSize);

  // Every cached principal is counted: the cache grows instead.
  held[0] = realm_->getPrincipal("u0");
  EXPECT_EQ(realm_->cached(), Realm::kCacheSize + 1);
  for (auto &principal : held) principal->decrement();
}

TEST_P(RealmTest, NoConnectionMeansNoUser) {
  Realm::free();
  realm_ = Realm::getInstance();
  realm_->setDatabase(poolOf(database_->url(), 1));
  {
    dunnel::PooledConnection busy = realm_->getDatabase()->getConnection();
    ASSERT_TRUE(busy);
    EXPECT_EQ(realm_->authenticate("ann", "secret"), nullptr);
  }
  EXPECT_NE(
      errorLog().find("Realm: Cannot load Principal (ann) -- Realm Connection not available\n"),
      std::string::npos)
      << errorLog();
  std::shared_ptr<Principal> ann = realm_->authenticate("ann", "secret");
  ASSERT_NE(ann, nullptr);
  ann->decrement();
}

TEST(RealmWithoutDatabaseTest, FindsNoUser) {
  Realm *realm = Realm::getInstance();
  ASSERT_EQ(realm->getDatabase(), nullptr);
  std::string output = test::debugOutputOf([&] { EXPECT_EQ(realm->getPrincipal("ann"), nullptr); });
  EXPECT_EQ(output, "Cannot load Principal - no Realm database defined\n");
  EXPECT_EQ(realm->authenticateX509(), nullptr);
  Realm::free();
}

TEST(PrincipalTest, PasswordFormsAndChanges) {
  auto principal = std::make_shared<Principal>("ann", upperMd5Form("secret").c_str());
  EXPECT_TRUE(principal->authenticate("secret"));
  EXPECT_FALSE(principal->authenticate(""));
  principal->setPassword(sodiumForm("next").c_str());
  EXPECT_FALSE(principal->authenticate("secret"));
  EXPECT_TRUE(principal->authenticate("next"));
  principal->setPassword(shaForm("third").c_str());
  EXPECT_TRUE(principal->authenticate("third"));
  // Without a stored value nothing is accepted.
  EXPECT_FALSE(Principal("bob").authenticate("secret"));
}

TEST(PrincipalTest, PasswordChangesWhileOthersCheck) {
  auto principal = std::make_shared<Principal>("ann", shaForm("old").c_str());
  const std::string next = shaForm("new");
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; t++) {
    checkers.emplace_back([&] {
      bool sawNew = false;
      for (int i = 0; i < 200; i++) {
        bool oldAccepted = principal->authenticate("old");
        bool newAccepted = principal->authenticate("new");
        // One of the two values is stored at any moment, and the old one
        // never comes back.
        if ((!oldAccepted && !newAccepted) || (sawNew && oldAccepted)) wrong++;
        sawNew = sawNew || newAccepted;
      }
    });
  }
  principal->setPassword(next.c_str());
  for (auto &checker : checkers) checker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(principal->authenticate("new"));
  EXPECT_FALSE(principal->authenticate("old"));
}

// The permission checks on requests made in memory.

SecurityConstraint *constraint(Arena *arena, const char *guarantee) {
  SecurityConstraint *made = SecurityConstraint::alloc(arena);
  made->setUserConstraint(guarantee);
  return made;
}

TEST(RealmPermissionTest, TransportGuarantee) {
  struct Case {
    const char *name;
    std::vector<const char *> guarantees;
    bool secure;
    const char *proxyScheme;
    int redirectPort;
    bool sessionInURL;
    int method;
    bool allowed;
    int status;
    std::string location;  // or the error message for 403
  } cases[] = {
      {"none", {"NONE"}, false, nullptr, 8443, false, HttpRequest::kGet, true, 200, ""},
      {"one of two asks none",
       {"CONFIDENTIAL", "none"},
       false,
       nullptr,
       0,
       false,
       HttpRequest::kGet,
       true,
       200,
       ""},
      {"over TLS", {"CONFIDENTIAL"}, true, nullptr, 0, false, HttpRequest::kGet, true, 200, ""},
      {"behind a TLS proxy",
       {"CONFIDENTIAL"},
       false,
       "HTTPS",
       0,
       false,
       HttpRequest::kGet,
       true,
       200,
       ""},
      {"plain proxy",
       {"INTEGRAL"},
       false,
       "http",
       0,
       false,
       HttpRequest::kGet,
       false,
       403,
       "/app/pay"},
      {"no redirect port",
       {"CONFIDENTIAL"},
       false,
       nullptr,
       0,
       false,
       HttpRequest::kGet,
       false,
       403,
       "/app/pay"},
      {"redirect with session id",
       {"CONFIDENTIAL"},
       false,
       nullptr,
       8443,
       true,
       HttpRequest::kGet,
       false,
       302,
       "https://example.com:8443/app/pay;ysessionid=ABC123?item=7"},
      {"redirect with cookie session",
       {"CONFIDENTIAL"},
       false,
       nullptr,
       8443,
       false,
       HttpRequest::kGet,
       false,
       302,
       "https://example.com:8443/app/pay?item=7"},
      {"redirect of a post leaves its parameters out",
       {"CONFIDENTIAL"},
       false,
       nullptr,
       8443,
       false,
       HttpRequest::kPost,
       false,
       302,
       "https://example.com:8443/app/pay"},
  };
  Realm *realm = Realm::getInstance();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::Pass pass("/app/pay", c.method);
    HttpConnector connector;
    connector.setRedirectPort(c.redirectPort);
    connector.setProxyScheme(c.proxyScheme);
    pass.request->setConnector(&connector);
    pass.request->setSecure(c.secure);
    pass.request->setServerName("Example.COM");
    pass.request->addParameter("item", "7");
    pass.request->setRequestSessionId("ABC123");
    pass.request->setRequestedSessionURL(c.sessionInURL);
    std::vector<SecurityConstraint *> selected;
    for (const char *guarantee : c.guarantees)
      selected.push_back(constraint(&pass.arena, guarantee));
    EXPECT_EQ(realm->hasUserDataPermission(pass.request, pass.response, selected), c.allowed);
    std::string output = pass.output();
    EXPECT_EQ(pass.response->getStatus(), c.status);
    if (c.status == 302) {
      EXPECT_NE(output.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << output;
    } else if (c.status == 403) {
      EXPECT_NE(output.find(c.location), std::string::npos) << output;
    }
  }
  Realm::free();
  Reactor::free();
}

TEST(RealmPermissionTest, RolesOfThePrincipal) {
  struct Case {
    const char *name;
    std::vector<const char *> roles;  // of the one constraint; "*" for all
    const char *principalRole;        // nullptr: no principal
    bool allowed;
  } cases[] = {
      {"role held", {"admin", "viewer"}, "viewer", true},
      {"role not held", {"admin"}, "viewer", false},
      {"any user", {"*"}, "", true},
      {"no principal", {"*"}, nullptr, false},
  };
  Realm *realm = Realm::getInstance();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::Pass pass("/app/admin");
    SecurityConstraint *made = SecurityConstraint::alloc(&pass.arena);
    for (const char *role : c.roles) made->addAuthRole(role);
    if (c.principalRole) {
      auto principal = std::make_shared<Principal>("ann");
      if (*c.principalRole) principal->addRole(c.principalRole);
      principal->increment();
      pass.request->setUserPrincipal(principal);
    }
    std::vector<SecurityConstraint *> selected{made};
    EXPECT_EQ(realm->hasResourcePermission(pass.request, pass.response, selected), c.allowed);
    std::string output = pass.output();
    if (!c.allowed) {
      EXPECT_EQ(pass.response->getStatus(), 403);
      EXPECT_NE(output.find(Realm::kForbidden), std::string::npos) << output;
    }
  }
  Realm::free();
}

}  // namespace
}  // namespace yurn
