// Users on each database: loading the seeded accounts, saving, changing and
// deleting users with their alert targets, writing them back and reading the
// same again; the realm learning of changed passwords; the password audit's
// notices and its stored settings; failures leaving the cache as it was;
// lookups, audits and changes on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "DatabaseSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/Sequence.hpp"
#include "core/SystemMessages.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/Principal.hpp"
#include "system/Crypto.hpp"
#include "util/DefaultAccounts.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

// The initialiser of this otherwise idle variable arranges for the crypto library to start before
// the tests, which hash passwords themselves and log in through the realm.
const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

using dunnel::test::Dialect;

// The delete test also writes the admin's id as the literal alert target '7', so the two must
// change together.
constexpr int64_t kAdmin = 7, kAgent = 8;  // the seeded accounts
// Their passwords, literals that end in NUL.
const char *const kAdminPassword = kDefaultAccounts[0].password.data();
const char *const kAgentPassword = kDefaultAccounts[1].password.data();

// The hash is written to a local buffer; returning a std::string gives the caller a copy that
// outlives it.
std::string shaForm(const char *password) {
  char stored[yurn::Crypto::kPasswordSize];
  return yurn::Crypto::shaPassword(password, stored);
}

std::string md5Form(const char *password) {
  char digest[yurn::Crypto::kMd5Size];
  return yurn::Crypto::md5(password, digest);
}

// Gathers the fields into a tuple so that whole users compare with ==. An optional field that is
// unset stays different from one that holds an empty text.
auto fieldsOf(const UserObject &u) {
  return std::make_tuple(u.id, u.uname, u.password, u.fullname, u.title, u.email, u.phone, u.mobile,
                         u.imname, u.imtype, u.image, u.refresh);
}

// Gives each test its own schema, pool and realm. Users itself is made only by start(), so a test
// can first insert rows that the load should find.
class UserObjectTest : public testing::TestWithParam<Dialect>, public yurn::test::ScratchDir {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here, so TearDown has to cope with members that
    // were never set.
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    ASSERT_TRUE(made());
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, kConnections);
    sequence_.init(*pool_);
    realm_ = yurn::Realm::getInstance();
    auto realmPool =
        std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(database_->url().c_str()));
    // The realm gets a pool of its own, so its logins take no connection from pool_, whose small
    // size the failure test relies on.
    realmPool->setInitialConnections(1);
    realm_->setDatabase(std::move(realmPool));
    // Counts the notifications, so that tests can tell one per change from none or several, and
    // checks that each one brings a connection.
    observable_.addObserver(this, Users::kChangeTopic, [this](void *, void *data) {
      EXPECT_NE(nullptr, data) << "a change without its connection";
      changes_++;
    });
  }

  void TearDown() override {
    // Users refers to the cache and the realm, so it goes before both. The realm is freed here,
    // before the members, so that its pool is gone when the schema's object is destroyed.
    users_.reset();
    cache_.reset();
    yurn::Realm::free();
  }

  // The users of the database, cached as at start.
  void start(std::vector<std::string> defaults = Users::builtInDefaultPasswords()) {
    // Cache and Users are made anew, whereas sequence_, observable_, messages_ and realm_ live on
    // through a restart.
    cache_ = std::make_unique<Users::Cache>(10);
    users_ = std::make_unique<Users>(*cache_, *pool_, sequence_, observable_, messages_, *realm_,
                                     path(), std::move(defaults));
    // The borrowed connection is a temporary and returns to the pool when this statement ends.
    users_->onload(*pool_->getConnectionOrException());
  }

  // Writes the users back as the shut-down does and starts again.
  void restart() {
    {
      // The transaction is begun and committed here, around onunload. The block returns the
      // connection to the pool before start() asks for one.
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->beginTransaction();
      users_->onunload(*con);
      con->commit();
    }
    EXPECT_EQ(0, cache_->size());
    // start() replaces cache_ first, so the old Users must be gone by then or it would refer to a
    // destroyed cache.
    users_.reset();
    start();
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  // First column of the first row as text, with "no row" and "NULL" kept apart. The text is copied
  // because the result belongs to a connection that is given back on return.
  std::string value(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(query);
    if (!r.next()) return "no row";
    return std::string(r.getString(1).value_or("NULL"));
  }

  // Inserts behind the back of Users, so it has to run before start() for the user to be loaded.
  // An empty optional stores NULL.
  void addUser(int64_t id, const char *uname, const std::optional<std::string> &password) {
    pool_->getConnectionOrException()->execute(
        "INSERT INTO users (id, uname, password) VALUES (?, ?, ?);", id, uname, password);
  }

  // A snapshot by value, which stays valid after the cache is emptied; ordering by id makes it
  // independent of the order in which the cache is walked.
  std::map<int64_t, decltype(fieldsOf(UserObject()))> model() {
    std::map<int64_t, decltype(fieldsOf(UserObject()))> all;
    users_->mapRead([&](const UserObject &u) { all.emplace(u.id, fieldsOf(u)); });
    return all;
  }

  // The audit's notice of id: 'M' the old MD5 form, 'D' a default password,
  // '-' none.
  char notice(int64_t id) {
    // A user's notice carries the user's id. A text of neither kind gives '?', which matches no
    // expectation, so changed wording fails the tests.
    for (const SystemMessages::Message &m : messages_.list()) {
      if (m.id != id) continue;
      EXPECT_EQ(SystemMessages::Warning, m.severity);
      if (m.text.find("old MD5 password hash") != std::string::npos) return 'M';
      if (m.text.find("is using a default password") != std::string::npos) return 'D';
      return '?';
    }
    return '-';
  }

  std::string noticeText(int64_t id) {
    for (const SystemMessages::Message &m : messages_.list())
      if (m.id == id) return m.text;
    return "";
  }

  // A successful login is paired with a decrement, so that a mere check leaves no use counted on
  // the principal.
  bool realmAccepts(const char *uname, const char *password) {
    std::shared_ptr<yurn::Principal> principal = realm_->authenticate(uname, password);
    if (principal) principal->decrement();
    return principal != nullptr;
  }

  // The upper limit of pool_; the failure test takes this many connections to make the next
  // request fail.
  static constexpr int kConnections = 2;
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  yurn::Observable observable_;
  SystemMessages messages_;
  yurn::Realm *realm_ = nullptr;
  std::unique_ptr<Users::Cache> cache_;
  std::unique_ptr<Users> users_;
  std::atomic<int> changes_ = 0;
};

TEST_P(UserObjectTest, LoadsChangesAndReadsBackTheSameUsers) {
  start();
  EXPECT_EQ(std::optional<int64_t>(kAdmin), users_->getId("admin"));
  EXPECT_EQ(std::nullopt, users_->getId("Admin"));  // login names are case-sensitive
  EXPECT_TRUE(users_->hasUname("tavro"));
  EXPECT_EQ(2u, model().size());

  auto carol = std::make_unique<UserObject>();
  carol->uname = "carol";
  carol->password = shaForm("k9#Lq");
  carol->fullname = "Carol O'Neil";
  carol->email = "carol@example.com";
  carol->refresh = 5;
  int64_t id = users_->save(std::move(carol));
  // The id comes from the sequence, which must continue beyond the seeded accounts.
  EXPECT_GT(id, kAgent);
  EXPECT_EQ(1, changes_);
  EXPECT_EQ(std::optional<int64_t>(id), users_->getId("carol"));

  {
    Users::WriteBorrow user = users_->getForWrite(id);
    ASSERT_TRUE(user);
    user->uname = "caroline";
    user->title = "Operations";
    // Clears a field that was saved with a value, so the read-back also covers a column going back
    // to NULL.
    user->email = std::nullopt;
    users_->update(user);
    // update ends the borrow and leaves it empty, so the user must not be touched through it
    // afterwards.
    EXPECT_FALSE(user);
  }
  EXPECT_EQ(2, changes_);
  // The lookup by name has to follow the rename: the old name is dropped as well as the new one
  // added.
  EXPECT_EQ(std::nullopt, users_->getId("carol"));
  EXPECT_EQ(std::optional<int64_t>(id), users_->getId("caroline"));

  // Taken before the restart, because writing the users back empties the cache.
  auto changed = model();
  ASSERT_EQ(3u, changed.size());
  restart();
  EXPECT_EQ(changed, model());
  EXPECT_EQ(std::optional<int64_t>(id), users_->getId("caroline"));
}

TEST_P(UserObjectTest, AuditFlagsDefaultAndOldFormPasswordsByTheSettings) {
  // Expected notice under the settings (MD5 audit, default audit): on and
  // on, off and on, on and off, off and off.
  struct Case {
    int64_t id;
    const char *uname;
    std::optional<std::string> password;
    // One character for each row of settings, in order. For md5default, "MDM-" means that the MD5
    // notice wins while both audits are on, the default password shows once the MD5 audit is off,
    // MD5 shows alone, and with both off there is nothing.
    const char *expected;
  } cases[] = {
      {kAdmin, "admin", std::nullopt, "DD--"},  // the seeded row
      {101, "md5default", md5Form(kAdminPassword), "MDM-"},
      {102, "md5fine", md5Form("k9#Lq"), "M-M-"},
      {103, "shadefault", shaForm(kAgentPassword), "DD--"},
      {104, "fine", shaForm("k9#Lq"), "----"},
      {105, "nopassword", std::nullopt, "----"},
  };
  for (const Case &c : cases)
    if (c.id != kAdmin) addUser(c.id, c.uname, c.password);
  start();
  ASSERT_TRUE(users_->getAuditMD5Password());
  ASSERT_TRUE(users_->getAuditDefaultPassword());
  const bool settings[][2] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (int s = 0; s < 4; s++) {
    // The first round sets the values already in force, which the two assertions above have
    // established.
    users_->setAuditMD5Password(settings[s][0]);
    users_->setAuditDefaultPassword(settings[s][1]);
    for (const Case &c : cases) EXPECT_EQ(c.expected[s], notice(c.id)) << c.uname << " " << s;
  }

  // Each setting is read back from its own column.
  users_->setAuditMD5Password(true);
  // The last round left the default audit off, so the two columns now differ and a mix-up between
  // them would show.
  restart();
  EXPECT_TRUE(users_->getAuditMD5Password());
  EXPECT_FALSE(users_->getAuditDefaultPassword());
  EXPECT_EQ('M', notice(101));
  EXPECT_EQ('-', notice(103));

  // Setting the current value writes nothing but audits everyone again.
  execute("UPDATE ostrane SET auditmd5passwords=0;");
  {
    Users::WriteBorrow user = users_->getForWrite(104);
    user->password = md5Form("k9#Lq");
    users_->update(user);
  }
  // Saving a password does not audit it, even with the MD5 audit on; the notice appears only with
  // the next audit.
  EXPECT_EQ('-', notice(104));
  users_->setAuditMD5Password(true);
  EXPECT_EQ('M', notice(104));
  // Still the 0 put there directly: had the setter written its unchanged value, this would read 1.
  EXPECT_EQ("0", value("SELECT auditmd5passwords FROM ostrane;"));
}

TEST_P(UserObjectTest, DefaultPasswordsAreASetting) {
  // The name holds a quote, an ampersand and angle brackets, all of which must be escaped inside
  // the notice's link.
  addUser(101, "o'guest&<co>", shaForm("guest"));
  start({"letmein", "guest"});
  EXPECT_EQ(
      "The account <a href=\"./admin/users/edit?id=101\">o&#39;guest&amp;&lt;co&gt;</a> is "
      "using a default password",
      noticeText(101));
  // The given list replaces the built-in one instead of adding to it, so the seeded admin, flagged
  // elsewhere, gets no notice here.
  EXPECT_EQ('-', notice(kAdmin));
  EXPECT_EQ('-', notice(kAgent));
}

TEST_P(UserObjectTest, ChangedPasswordsAndNamesReachTheRealm) {
  start();
  EXPECT_EQ('D', notice(kAdmin));
  // Held across the updates below, so the test can see whether the realm drops this very
  // principal.
  std::shared_ptr<yurn::Principal> held = realm_->authenticate("admin", kAdminPassword);
  ASSERT_TRUE(held);

  // A change that leaves name and password keeps the principal.
  {
    Users::WriteBorrow admin = users_->getForWrite(kAdmin);
    admin->title = "Chief";
    users_->update(admin);
  }
  EXPECT_FALSE(held->isPurged());
  EXPECT_TRUE(realmAccepts("admin", kAdminPassword));

  {
    Users::WriteBorrow admin = users_->getForWrite(kAdmin);
    admin->password = shaForm("n3w-Secret");
    users_->update(admin);
  }
  // The holder keeps a valid object that is marked as purged, while the realm accepts only the new
  // password from then on.
  EXPECT_TRUE(held->isPurged());
  held->decrement();
  EXPECT_FALSE(realmAccepts("admin", kAdminPassword));
  EXPECT_TRUE(realmAccepts("admin", "n3w-Secret"));
  // The audit is asked for explicitly, as update does not run one; the new password is neither a
  // default nor in the MD5 form, so the notice goes.
  users_->auditPassword("admin");
  EXPECT_EQ('-', notice(kAdmin));

  // Logging in first makes the realm know the old name, so the rename has something to drop.
  ASSERT_TRUE(realmAccepts("tavro", kAgentPassword));
  {
    Users::WriteBorrow agent = users_->getForWrite(kAgent);
    agent->uname = "agent";
    users_->update(agent);
  }
  EXPECT_FALSE(realmAccepts("tavro", kAgentPassword));
  EXPECT_TRUE(realmAccepts("agent", kAgentPassword));
  EXPECT_EQ(std::nullopt, users_->getId("tavro"));
  // One for each of the three updates; the logins and the audit in between announce nothing.
  EXPECT_EQ(3, changes_);
}

TEST_P(UserObjectTest, DeleteRemovesTheUserWithTheTargetsOnlyItHas) {
  start();
  // Users was given the scratch directory as its path, and the images lie in docroot/uploads below
  // it.
  std::filesystem::path uploads = std::filesystem::path(path()) / "docroot" / "uploads";
  std::filesystem::create_directories(uploads);
  yurn::test::writeFile((uploads / "dave.png").string(), "png");
  yurn::test::writeFile((uploads / "other.png").string(), "png");
  auto dave = std::make_unique<UserObject>();
  dave->uname = "dave";
  dave->password = shaForm(kAgentPassword);
  dave->image = "dave.png";
  int64_t id = users_->save(std::move(dave));
  // The audit and the login give remove a notice to withdraw and a known principal to drop;
  // otherwise the checks below would pass without any work done.
  users_->auditPassword("dave");
  EXPECT_EQ('D', notice(id));
  ASSERT_TRUE(realmAccepts("dave", kAgentPassword));

  // Alert targets are stored as text, a user's id next to plain mail addresses.
  std::string target = std::to_string(id);
  // Three rules for three outcomes: 900 alerts only dave and must go, 910 also alerts ops and must
  // lose just dave, 920 alerts the admin and must stay as it is.
  execute(
      "INSERT INTO rule (id, description) VALUES (900, 'only dave'), (910, 'dave and ops'), "
      "(920, 'admin');");
  execute(
      "INSERT INTO actionrow (id, ruleid, action) VALUES (901, 900, 0), (911, 910, 0), "
      "(921, 920, 0);");
  execute("INSERT INTO actionrowtarget (actionrowid, target) VALUES (901, '" + target +
          "'), (911, '" + target + "'), (911, 'ops@example.com'), (921, '7');");
  // Saving dave counted as a change; from here on only the removal counts.
  changes_ = 0;

  users_->remove(id);
  EXPECT_EQ(1, changes_);
  EXPECT_FALSE(users_->has(id));
  EXPECT_EQ(std::nullopt, users_->getId("dave"));
  EXPECT_EQ('-', notice(id));
  EXPECT_FALSE(realmAccepts("dave", kAgentPassword));
  EXPECT_FALSE(std::filesystem::exists(uploads / "dave.png"));
  EXPECT_TRUE(std::filesystem::exists(uploads / "other.png"));
  // Removing the only target leaves action row 901 empty, so it goes, and with it rule 900, which
  // has no other row.
  EXPECT_EQ("0", value("SELECT COUNT(*) FROM rule WHERE id=900;"));
  EXPECT_EQ("0", value("SELECT COUNT(*) FROM actionrow WHERE id=901;"));
  EXPECT_EQ("ops@example.com", value("SELECT target FROM actionrowtarget WHERE actionrowid=911;"));
  // The query before reads just one row, so the count is needed to show that dave's target is
  // gone.
  EXPECT_EQ("1", value("SELECT COUNT(*) FROM actionrowtarget WHERE actionrowid=911;"));
  EXPECT_EQ("2", value("SELECT COUNT(*) FROM rule WHERE id IN (910, 920);"));
  EXPECT_EQ("0", value("SELECT COUNT(*) FROM users WHERE id=" + target + ";"));

  try {
    users_->remove(id);
    ADD_FAILURE() << "removed a user that is not cached";
  } catch (const yurn::ServletException &e) {
    EXPECT_STREQ("User not found", e.message());
  }
  // The refused second removal is not announced.
  EXPECT_EQ(1, changes_);
}

TEST_P(UserObjectTest, FailuresLeaveTheCacheAsItWas) {
  start();
  {
    // Every connection taken.
    std::vector<dunnel::PooledConnection> held;
    // With all connections held until the end of the block, each call below that needs the
    // database fails when it asks for one.
    for (int i = 0; i < kConnections; i++) held.push_back(pool_->getConnectionOrException());
    auto erin = std::make_unique<UserObject>();
    erin->uname = "erin";
    EXPECT_THROW(users_->save(std::move(erin)), dunnel::SQLException);
    EXPECT_FALSE(users_->hasUname("erin"));

    Users::WriteBorrow admin = users_->getForWrite(kAdmin);
    EXPECT_THROW(users_->update(admin), dunnel::SQLException);
    // A failed update uses up the borrow as well; if the entry stayed borrowed, nobody could
    // change this user again.
    EXPECT_FALSE(admin);
    EXPECT_TRUE(users_->getForWrite(kAdmin));  // given back

    EXPECT_THROW(users_->remove(kAgent), dunnel::SQLException);
    EXPECT_TRUE(users_->has(kAgent));
    EXPECT_THROW(users_->setAuditMD5Password(false), dunnel::SQLException);
    // The setting in memory must not run ahead of the column: when the write fails, the old value
    // stays in force.
    EXPECT_TRUE(users_->getAuditMD5Password());
  }

  // Connections are available again, so this save fails for the name, which is already taken.
  // Neither the cache nor the admin's entry in the name lookup may be affected.
  auto twin = std::make_unique<UserObject>();
  twin->uname = "admin";
  EXPECT_THROW(users_->save(std::move(twin)), dunnel::SQLException);
  EXPECT_EQ(2, cache_->size());
  EXPECT_EQ(std::optional<int64_t>(kAdmin), users_->getId("admin"));

  // Removal needs this table, so it now fails inside the database work, and the user has to remain
  // cached and found by name.
  execute("DROP TABLE actionrowtarget;");
  EXPECT_THROW(users_->remove(kAgent), dunnel::SQLException);
  EXPECT_TRUE(users_->getForRead(kAgent));
  EXPECT_EQ(std::optional<int64_t>(kAgent), users_->getId("tavro"));
  // None of the failures above was announced as a change.
  EXPECT_EQ(0, changes_);

  execute("DELETE FROM ostrane;");
  // A second cache and Users, so that the failing load does not disturb the ones already loaded.
  Users::Cache cache(10);
  Users again(cache, *pool_, sequence_, observable_, messages_, *realm_, path());
  try {
    again.onload(*pool_->getConnectionOrException());
    ADD_FAILURE() << "loaded without the settings row";
  } catch (const yurn::AssertException &e) {
    EXPECT_STREQ("Cannot initialize the password audit state", e.message());
  }
}

// Two readers look up, audit and borrow while one thread switches the audit setting and the main
// thread keeps renaming the admin.
TEST_P(UserObjectTest, LookupsAuditsAndChangesRunSideBySide) {
  start();
  constexpr int kRounds = 40;
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++)
    readers.emplace_back([&] {
      while (!done.load()) {
        // Whichever name it has at the time; never another id.
        for (const char *name : {"admin", "root"})
          if (std::optional<int64_t> id = users_->getId(name)) {
            EXPECT_EQ(kAdmin, *id);
          }
        users_->auditPassword("tavro");
        // A borrow may overlap the renaming, but must never show a half-changed user with an empty
        // name.
        if (Users::ReadBorrow admin = users_->getForRead(kAdmin)) {
          EXPECT_FALSE(admin->uname.empty());
        }
      }
    });
  std::thread settings([&] {
    for (int i = 0; i < kRounds; i++) users_->setAuditDefaultPassword(i % 2 == 0);
  });
  for (int i = 0; i < kRounds; i++) {
    Users::WriteBorrow admin = users_->getForWrite(kAdmin);
    // Even rounds set "root" and odd ones "admin"; the last round is 39, so the admin ends under
    // the original name, as checked below.
    admin->uname = i % 2 == 0 ? "root" : "admin";
    users_->update(admin);
  }
  // The readers are told to stop only after both writers have finished, so they run against every
  // change. All threads are joined before the locals they refer to go away.
  settings.join();
  done.store(true);
  for (auto &reader : readers) reader.join();
  EXPECT_EQ(std::optional<int64_t>(kAdmin), users_->getId("admin"));
  EXPECT_EQ(std::nullopt, users_->getId("root"));
}

// Runs every test once for each dialect; SetUp skips those without a configured database.
INSTANTIATE_TEST_SUITE_P(Databases, UserObjectTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
