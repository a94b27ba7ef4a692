// The database schema as the server meets it: db/sqlite.sql loaded into a
// fresh SQLite database, its seed rows, the rows that go with the row they
// belong to, the query plans of the frequent lookups, and scripts/make-home.sh.
// test/dunnel/DatabaseSchemaTest.cpp holds what all three databases share:
// the layout, the indexes and the server's statements.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../dunnel/DependentRows.hpp"
#include "TestSupport.hpp"
#include "system/Crypto.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using yurn::test::fileContents;
using yurn::test::ScratchDirTest;
using yurn::test::UmaskGuard;

// The build must define OSTRANE_SOURCE_DIR as a string literal. The paths to the db/ schema files
// and to scripts/make-home.sh are built on it.
const std::string kSourceDir = OSTRANE_SOURCE_DIR;

// One connection with foreign keys on, as every connection of the server has
// them.
class Database {
 public:
  explicit Database(const std::string &path) {
    // Even a failed open normally leaves a handle, from which sqlite3_errmsg() reads the reason
    // here and which the destructor still closes. The text is kept because a constructor has no
    // result to return; callers ask openError().
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
    // SQLite keeps this setting per connection, not in the file, and normally starts with it off.
    // Without it, deleting a row would not act on the rows that refer to it, and the tests of
    // dependent rows would fail.
    exec("PRAGMA foreign_keys = ON;");
  }
  // sqlite3_close() refuses to close while a prepared statement is still open, so rows() has to
  // finalize each statement it prepares. A null handle is a harmless no-op.
  ~Database() { sqlite3_close(db_); }
  // A copy would hold the same handle, and both destructors would close it.
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // The failure of opening, "" when the database opened.
  const std::string &openError() const { return error_; }

  // Runs the statements in sql; the database's error text, "" on success.
  std::string exec(const std::string &sql) {
    char *message = nullptr;
    // sqlite3_exec() runs the statements one by one and stops at the first that fails. Outside a
    // transaction, those before it keep their effect, so an error text does not mean that nothing
    // changed.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : "error";
    // SQLite allocated the message, so it goes back through sqlite3_free(), after its text has
    // been copied. Freeing null is allowed.
    sqlite3_free(message);
    return text;
  }

  // The rows of a query, each row its columns joined by "|", NULL as "NULL";
  // one row holding the error text when the query fails.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> result;
    sqlite3_stmt *stmt = nullptr;
    // Only the first statement of sql is compiled; anything after its semicolon is ignored. On
    // failure stmt stays null, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    int rc;
    // rc outlives the loop because the loop ends both when the rows run out (SQLITE_DONE) and on
    // an error, and only rc tells the two apart.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        // SQLite converts numbers to text here, which is why the tests compare with strings: the
        // columns 1, NULL, 4 become "1|NULL|4". The pointer is good only until the next step or
        // finalize, so the text is copied into row at once.
        const unsigned char *text = sqlite3_column_text(stmt, i);
        if (i > 0) row += "|";
        row += text ? reinterpret_cast<const char *>(text) : "NULL";
      }
      result.push_back(row);
    }
    // A query that fails midway gives the rows read so far and then the error as the last element.
    if (rc != SQLITE_DONE) result.push_back(std::string("error: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return result;
  }

  // The first row of a query, "" when it has none.
  std::string value(const std::string &sql) {
    std::vector<std::string> result = rows(sql);
    // "" means that no row was found, or a single column of empty text; a row whose only column is
    // NULL gives "NULL". A query that cannot be prepared gives its error text, so comparing with
    // the expected value also catches broken SQL.
    return result.empty() ? "" : result.front();
  }

 private:
  sqlite3 *db_ = nullptr;
  std::string error_;
};

// Runs make-home.sh with args; its exit status and what it printed.
std::pair<int, std::string> makeHome(const std::string &args) {
  // The shell parses this line: args is pasted in as it stands, so callers quote their own paths.
  // The redirection sends the error stream into the same pipe, as popen() reads standard output
  // only.
  std::string command = "bash '" + kSourceDir + "/scripts/make-home.sh' " + args + " 2>&1";
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // Called after the output has been read to its end, so that the script is never cut off while
  // writing. The result is a wait status, not an exit code: exit 3 is decoded to 3 by WEXITSTATUS,
  // and death by a signal becomes -1.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The permission bits of path, -1 when it does not exist.
int modeOf(const std::string &path) {
  struct stat info;
  // The mask drops the file type, which stat() keeps in the same number: a regular file with
  // 0100600 gives 0600. Set-id and sticky bits stay in, so an unexpected one makes the comparison
  // fail.
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A fresh database made from db/sqlite.sql for every test.
class SchemaTest : public ScratchDirTest {
 protected:
  // Runs once, before the first test of the suite, so that Crypto is started before a test calls
  // shaAuth().
  static void SetUpTestSuite() { yurn::Crypto::start(); }

  // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can use db without
  // checking it for null.
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::string schema = fileContents(kSourceDir + "/db/sqlite.sql");
    // An empty script would run without an error, so an unreadable file has to be caught here and
    // not by the exec() below.
    ASSERT_FALSE(schema.empty()) << "cannot read db/sqlite.sql";
    {
      // The loader's connection closes at the end of this block, before db opens the file. The
      // tests thus see what was stored on disk, through a connection that did not create it.
      Database loader(path("ostrane.db"));
      ASSERT_EQ(loader.openError(), "");
      ASSERT_EQ(loader.exec(schema), "");
    }
    db = std::make_unique<Database>(path("ostrane.db"));
  }

  // Held by pointer because a Database cannot be copied and needs its path, which is known only in
  // SetUp().
  std::unique_ptr<Database> db;
};

// SQLite yields 1 or 0 for a comparison, so the range checks expect "1" whatever the exact setting
// is. A NULL setting makes the comparison NULL, which reads as "NULL" and fails.
TEST_F(SchemaTest, SettingsRowsHoldVersion23AndValuesInRange) {
  struct Case {
    const char *query;
    const char *expected;
  } cases[] = {
      {"SELECT count(*) FROM ostrane", "1"},
      {"SELECT schemaversion FROM ostrane", "23"},
      {"SELECT welcome FROM ostrane", "1"},
      {"SELECT programtimeout > 0 AND skew > 0 FROM ostrane", "1"},
      {"SELECT purgeevents BETWEEN 5 AND 10 AND purgeanalytics BETWEEN 5 AND 9 FROM ostrane", "1"},
      {"SELECT auditdefaultpasswords, auditmd5passwords FROM ostrane", "1|1"},
      {"SELECT checktavroversion, checkostraneversion FROM ostrane", "0|0"},
      {"SELECT count(*) FROM messagequeue", "1"},
      {"SELECT flush > 0 AND maxmsgsize > 0 AND maxmsgevents > 0 FROM messagequeue", "1"},
      {"SELECT minbackoff > 0 AND maxbackoff >= minbackoff FROM messagequeue", "1"},
  };
  for (const Case &c : cases) EXPECT_EQ(db->value(c.query), c.expected) << c.query;
}

// value() looks at the first row only, so the queries fold several rows into one with count or
// group_concat, or sort them. The outer joins keep a role row that has no hosts or host groups and
// fill those columns with NULL, hence "1|NULL|NULL|1".
TEST_F(SchemaTest, SeedRowsGiveFormatsRolesAndDefaultAccounts) {
  struct Case {
    const char *query;
    const char *expected;
  } cases[] = {
      {"SELECT group_concat(id) FROM (SELECT id FROM messageformat ORDER BY id)", "1,2,3"},
      {"SELECT isdefault, contenttype FROM messageformat WHERE id=1", "1|0"},
      {"SELECT count(*) FROM messageformat WHERE senderaddress IS NULL OR txtbody IS NULL", "0"},
      {"SELECT admin, active, builtin FROM roles WHERE role='collector'", "0|1|1"},
      {"SELECT count(*) FROM roles WHERE admin=1 AND active=1 AND builtin=1", "1"},
      // The agents' role grants collector access (1) on every host: a row
      // without hosts and host groups.
      {"SELECT rolerow.id IS NOT NULL, rolerowhost.hostid, rolerowhostgroup.hostgroupid, "
       "rolerowpermission.permission FROM rolerow LEFT OUTER JOIN rolerowhost ON "
       "rolerow.id=rolerowhost.rolerowid LEFT OUTER JOIN rolerowhostgroup ON "
       "rolerow.id=rolerowhostgroup.rolerowid LEFT OUTER JOIN rolerowpermission ON "
       "rolerow.id=rolerowpermission.rolerowid WHERE rolerow.roleid=(SELECT id FROM roles WHERE "
       "role='collector') ORDER BY rolerow.id",
       "1|NULL|NULL|1"},
      // What the realm reads at a login.
      {"SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND ur.userid=(SELECT id "
       "FROM "
       "users WHERE uname='tavro')",
       "collector"},
      {"SELECT r.admin, r.active FROM roles r, userroles ur WHERE r.id=ur.roleid AND "
       "ur.userid=(SELECT id FROM users WHERE uname='admin')",
       "1|1"},
      {"SELECT count(*) FROM users", "2"},
  };
  for (const Case &c : cases) EXPECT_EQ(db->value(c.query), c.expected) << c.query;
}

TEST_F(SchemaTest, DefaultAccountsStoreTheirPasswordsSaltedAndHashed) {
  // Equal counts here, together with a stored row found for each listed account below, tie the
  // list and the table to each other: a user seeded in the SQL but missing from kDefaultAccounts
  // fails this line.
  EXPECT_EQ(db->value("SELECT count(*) FROM users"),
            std::to_string(std::size(ostrane::kDefaultAccounts)));
  for (const ostrane::DefaultAccount &account : ostrane::kDefaultAccounts) {
    std::string uname(account.uname), password(account.password);
    std::string stored = db->value("SELECT password FROM users WHERE uname='" + uname + "'");
    // Stops the test before stored[0] and shaAuth() are used on a wrong value; for a missing user,
    // value() returns "", whose size is 0.
    ASSERT_EQ(stored.size(), 98u) << uname;
    EXPECT_EQ(stored[0], '#') << uname;
    // Both directions are needed: the right password alone would also pass with a check that
    // accepts everything.
    EXPECT_TRUE(yurn::Crypto::shaAuth(password.c_str(), stored.c_str())) << uname;
    EXPECT_FALSE(yurn::Crypto::shaAuth("wrong", stored.c_str())) << uname;
    // Nowhere in any schema file in plain text.
    for (const char *file : {"sqlite.sql", "postgresql.sql", "mysql.sql"}) {
      // The search below succeeds by finding nothing, which an unreadable file would satisfy too,
      // so the text must first be shown not to be empty.
      std::string schema = fileContents(kSourceDir + "/db/" + file);
      ASSERT_FALSE(schema.empty()) << file;
      EXPECT_EQ(schema.find(password), std::string::npos) << file << ": " << uname;
    }
  }
}

TEST_F(SchemaTest, SeedIdsAreUniqueAcrossTheIdTablesAndSeedTheSequence) {
  // UNION ALL keeps an id that occurs in two tables, which plain UNION would merge and hide. The
  // start-up query further down can use plain UNION, since duplicates do not change the highest
  // id, and that id is all it takes with ORDER BY id DESC LIMIT 1.
  const std::string ids =
      "SELECT id FROM host UNION ALL SELECT id FROM hostgroup UNION ALL SELECT id FROM service "
      "UNION ALL SELECT id FROM servicegroup UNION ALL SELECT id FROM statistics UNION ALL SELECT "
      "id FROM name UNION ALL SELECT id FROM event UNION ALL SELECT id FROM message UNION ALL "
      "SELECT id FROM messageformat UNION ALL SELECT id FROM users UNION ALL SELECT id FROM roles "
      "UNION ALL SELECT id FROM rolerow UNION ALL SELECT id FROM rule UNION ALL SELECT id FROM "
      "rulerow UNION ALL SELECT id FROM actionrow UNION ALL SELECT id FROM mailserver UNION ALL "
      "SELECT id FROM jabberserver";
  // With the ids 1, 2, 2 the counts are 3 and 2, so the comparison gives 0. These tables share one
  // range of ids, and a new seed row must take an id that none of them uses.
  EXPECT_EQ(db->value("SELECT count(*) = count(DISTINCT id) FROM (" + ids + ")"), "1");
  // The sequence's own query at start-up.
  EXPECT_EQ(
      db->value("SELECT id FROM host UNION SELECT id FROM hostgroup UNION SELECT id FROM "
                "service UNION SELECT id FROM servicegroup UNION SELECT id FROM statistics "
                "UNION SELECT id FROM name UNION SELECT id FROM event UNION SELECT id FROM "
                "message UNION SELECT id FROM messageformat UNION SELECT id FROM users UNION "
                "SELECT id FROM roles UNION SELECT id FROM rolerow UNION SELECT id FROM rule "
                "UNION SELECT id FROM rulerow UNION SELECT id FROM actionrow UNION SELECT id "
                "FROM mailserver UNION SELECT id FROM jabberserver ORDER BY id DESC LIMIT 1;"),
      db->value("SELECT max(id) FROM (" + ids + ")"));
}

TEST_F(SchemaTest, NewRowsTakeTheDefaultsTheReadersExpect) {
  // The inserts leave out the columns queried below, so what is read back comes from the schema's
  // defaults. Adding such a column here would make its check meaningless.
  ASSERT_EQ(db->exec("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, "
                     "service_nameid, servicetype, event, state, action, message, active) VALUES "
                     "(100, 1, 2, 3, 4, 5, 0, 1, 1, 1, 'm', 1);"
                     "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) "
                     "VALUES(101, 'mail', 25, NULL, NULL, 0);"
                     "INSERT INTO jabberserver(id, hostname, port, uname, password) "
                     "VALUES(102, 'chat', 5222, 'a@b', 'p');"
                     "INSERT INTO host (id, created_at, updated_at, incarnation, status, "
                     "statusmodified, ipaddrin, nameid, keepname, tavroid, portin, portout, sslin, "
                     "sslout, serviceskew, poll, startdelay, controlfilenameid, version, "
                     "platformcpu, platformname, platformmemory, platformswap, platformrelease, "
                     "platformversion, platformmachine, platformuptime) VALUES (103, 1, 1, 1, 0, "
                     "0, '127.0.0.1', 1, 0, 't1', 2812, NULL, 0, NULL, -1, 30, 0, 2, '5.2', 4, "
                     "'Linux', 1, 1, 'r', 'v', 'x86_64', 10);"),
            "");
  struct Case {
    const char *query;
    const char *expected;
  } cases[] = {
      {"SELECT hasnotice FROM event WHERE id=100", "0"},
      {"SELECT isdefault FROM mailserver WHERE id=101", "0"},
      {"SELECT isdefault FROM jabberserver WHERE id=102", "0"},
      {"SELECT statusheartbeat, serviceup, servicedown FROM host WHERE id=103", "1|0|0"},
  };
  for (const Case &c : cases) EXPECT_EQ(db->value(c.query), c.expected) << c.query;
}

TEST_F(SchemaTest, NamesAndLoginsCompareByteForByte) {
  // Under a collation that ignores case, the count on the next line would be 2.
  EXPECT_EQ(db->exec("INSERT INTO name (id, name) VALUES (100, 'Web'), (101, 'web');"), "");
  EXPECT_EQ(db->value("SELECT count(*) FROM name WHERE name='web'"), "1");
  EXPECT_EQ(db->exec("INSERT INTO users (id, uname) VALUES (102, 'Admin');"), "");
  // The seed rows already hold 'admin', so the unique login refuses this one. The insert above has
  // the same form and succeeds with 'Admin', so the refusal comes from the exact spelling.
  EXPECT_NE(db->exec("INSERT INTO users (id, uname) VALUES (103, 'admin');"), "");
  // One statement with two equal values: the second breaks the uniqueness of tavroid.
  EXPECT_NE(db->exec("INSERT INTO host (id, tavroid) VALUES (104, 'a'), (105, 'a');"), "");
}

// Rows that belong to a deleted row go with it, whichever statement deletes
// it; rows the programs keep on purpose stay.
TEST_F(SchemaTest, DependentRowsGoWithTheirRow) {
  // The ids in the steps below (100, 101, 110 to 112, 120, 130, 200) refer to these rows or to
  // ones the steps add; a change to either side must be matched in the other.
  ASSERT_EQ(db->exec(dunnel::test::kDependentRows), "");
  // The five numbers are the role rows of role 110, host entries, host group entries, permissions
  // of rows 111 and 112, and members of role 110. Deleting role row 112 leaves "1,1,0,1,1";
  // deleting the role then leaves only zeros.
  const std::string rolesLeft =
      "SELECT (SELECT count(*) FROM rolerow WHERE roleid=110) || ',' || (SELECT count(*) FROM "
      "rolerowhost) || ',' || (SELECT count(*) FROM rolerowhostgroup) || ',' || (SELECT count(*) "
      "FROM rolerowpermission WHERE rolerowid IN (111, 112)) || ',' || (SELECT count(*) FROM "
      "userroles WHERE roleid=110)";
  // SQLite's || binds tighter than +, hence the parentheses around the sums.
  const std::string rulesLeft =
      "SELECT (SELECT count(*) FROM rulerow) || ',' || ((SELECT count(*) FROM rulerowhost) + "
      "(SELECT count(*) FROM rulerowhostgroup) + (SELECT count(*) FROM rulerowservice) + (SELECT "
      "count(*) FROM rulerowservicegroup) + (SELECT count(*) FROM rulerowstate) + (SELECT count(*) "
      "FROM rulerowevent)) || ',' || (SELECT count(*) FROM actionrow) || ',' || ((SELECT count(*) "
      "FROM actionrowtarget) + (SELECT count(*) FROM actionrowoption)) || ',' || (SELECT count(*) "
      "FROM actionqueue)";
  // The steps build on each other and must keep their order. User 101 is deleted before the role
  // steps, so role 110 has one member left, user 100. Deleting the actions of rule 120 leaves
  // "1,6,0,0,0": one rule row with six conditions over its six tables, and no action, target,
  // option or queue entry. Deleting the rule then clears the first two numbers.
  struct Step {
    const char *what;
    const char *statements;
    std::string query;
    const char *expected;
  } steps[] = {
      // Emptying the stored queue, then a new message under the same id.
      {"message", "DELETE FROM message; INSERT INTO message (id, type, body) VALUES (130, 0, 'n');",
       "SELECT count(*) FROM messagerecipients", "0"},
      {"recipient without message", "INSERT INTO messagerecipients VALUES (999, 'a@example.com');",
       "SELECT count(*) FROM messagerecipients", "0"},
      {"user", "DELETE FROM users WHERE id=101;",
       "SELECT group_concat(userid || ':' || roleid) FROM userroles WHERE userid IN (100, 101)",
       "100:110,100:4"},
      {"role rows of a role update", "DELETE FROM rolerow WHERE id=112;", rolesLeft, "1,1,0,1,1"},
      {"role", "DELETE FROM roles WHERE id=110;", rolesLeft, "0,0,0,0,0"},
      // The membership of the remaining user in the administrator role stays.
      {"other memberships", "", "SELECT count(*) FROM userroles WHERE userid=100", "1"},
      {"action rows of a rule update", "DELETE FROM actionrow WHERE ruleid=120;", rulesLeft,
       "1,6,0,0,0"},
      {"rule", "DELETE FROM rule WHERE id=120;", rulesLeft, "0,0,0,0,0"},
      // Deleting a host keeps its services and events for the reports.
      {"host", "DELETE FROM host WHERE id=200;",
       "SELECT (SELECT count(*) FROM service) || ',' || (SELECT count(*) FROM event)", "1,1"},
  };
  for (const Step &step : steps) {
    // The result is not checked because one step inserts a recipient for message 999, which does
    // not exist, and that row must not be stored. The query after each step decides.
    db->exec(step.statements);
    EXPECT_EQ(db->value(step.query), step.expected) << step.what;
  }
}

TEST_F(SchemaTest, UserDeleteStatementsRemoveTheUsersLoneActionsAndTheirQueue) {
  // Rule 120 has action 121, whose only target is user 100. Rule 130 has action 131, with the
  // targets 100 and 7. Each action has one entry in the queue, so the checks can tell a removed
  // action from a kept one.
  ASSERT_EQ(
      db->exec("INSERT INTO users (id, uname) VALUES (100, 'u1');"
               "INSERT INTO userroles VALUES (100, 4);"
               "INSERT INTO rule VALUES (120, 1, 1, 'only u1', 1, 0), (130, 1, 1, 'both', 1, 0);"
               "INSERT INTO actionrow VALUES (121, 120, 0, 60, -1), (131, 130, 0, 0, -1);"
               "INSERT INTO actionrowtarget VALUES (121, '100'), (131, '100'), (131, '7');"
               "INSERT INTO actionqueue VALUES (121, 400, 1, 61), (131, 400, 1, 1);"),
      "");
  // The order matters. The first statement finds actions with a single target while the targets
  // still exist: 121 has one, 131 has two, so only 121 goes. Had the targets of user 100 been
  // deleted first, 121 would match nothing and stay. The rules come after the actions, because a
  // rule is dropped once no action names it.
  for (const char *sql :
       {"DELETE FROM actionrow WHERE id IN (SELECT actionrowid FROM actionrowtarget GROUP BY "
        "actionrowid HAVING COUNT(*)=1) AND id IN (SELECT actionrowid FROM actionrowtarget WHERE "
        "target='100');",
        "DELETE FROM actionrowtarget WHERE target='100';",
        "DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM actionrow);",
        "DELETE FROM users WHERE id=100;"}) {
    ASSERT_EQ(db->exec(sql), "") << sql;
  }
  EXPECT_EQ(db->value("SELECT group_concat(id) FROM rule"), "130");
  // No statement above names actionqueue; the entry of 121 goes along with its action row.
  EXPECT_EQ(db->value("SELECT group_concat(actionrowid) FROM actionqueue"), "131");
  EXPECT_EQ(db->value("SELECT group_concat(target) FROM actionrowtarget"), "7");
  // The membership likewise goes with the users row.
  EXPECT_EQ(db->value("SELECT count(*) FROM userroles WHERE userid=100"), "0");
}

// The frequent lookups find their rows through an index instead of reading
// the whole table.
TEST_F(SchemaTest, FrequentLookupsUseAnIndex) {
  // Only the shape of each condition matters, so the constants need not match a row. EXPLAIN QUERY
  // PLAN does not run the statement, so the UPDATE and DELETE entries change nothing.
  std::vector<std::string> queries = {
      "SELECT id FROM event WHERE hostid=1 AND collectedsec>=1",
      "SELECT MIN(collectedsec) FROM event WHERE hostid=1",
      "UPDATE event SET active=0 WHERE active=1 AND hostid=1 AND service_nameid=1 AND event=1",
      "SELECT id FROM event WHERE service_nameid=1 AND collectedsec>=1",
      "DELETE FROM event WHERE collectedsec < 1",
      "SELECT hostid FROM event WHERE active=1 AND event=1",
      "SELECT id FROM service WHERE hostid=1",
      "SELECT id FROM servicegroup WHERE hostid=1",
      "SELECT id FROM statistics WHERE serviceid=1",
      "SELECT value FROM statistics_string WHERE statisticsid=1 AND collectedsec>1",
      "DELETE FROM statistics_string WHERE collectedsec<1",
      "SELECT userid FROM userroles WHERE roleid=1",
      "SELECT id FROM rolerow WHERE roleid=1",
      "SELECT id FROM rulerow WHERE ruleid=1",
      "SELECT id FROM actionrow WHERE ruleid=1",
      "SELECT recipient FROM messagerecipients WHERE messageid=1",
      "SELECT id FROM users WHERE uname='admin'",
      "SELECT id FROM host WHERE tavroid='t'",
  };
  // Each level names its own table, "1m" giving statistics_aggregate_1m, so an index missing from
  // a single table is noticed.
  for (const char *level :
       {"1m", "2m", "15m", "30m", "1h", "2h", "4h", "12h", "1d", "3d", "7d", "14d", "4w"}) {
    std::string table = std::string("statistics_aggregate_") + level;
    queries.push_back("SELECT value_avg FROM " + table +
                      " WHERE statisticsid=1 AND collectedsec>=1 AND collectedsec<=2");
    // This condition has no statisticsid, so an index that starts with that column, good enough
    // for the query above, does not normally help here; collectedsec has to lead an index of its
    // own.
    queries.push_back("DELETE FROM " + table + " WHERE collectedsec<1");
  }
  for (const std::string &query : queries) {
    std::vector<std::string> plan = db->rows("EXPLAIN QUERY PLAN " + query);
    // front() on an empty vector is undefined, hence ASSERT. In the detail text SQLite writes
    // SEARCH when it goes straight to the matching rows and SCAN when it walks through a whole
    // table or index. An error row contains neither and fails as well.
    ASSERT_FALSE(plan.empty()) << query;
    // Each row is "id|parent|notused|detail"; the first names the outer table.
    EXPECT_NE(plan.front().find("SEARCH"), std::string::npos) << query << " -> " << plan.front();
  }
}

// make-home.sh builds the home directory whatever the caller's file mode mask.
TEST_F(SchemaTest, MakeHomeBuildsConfLogsAndAPrivateDatabase) {
  // A script relying on the mask would go wrong at one of these: a directory asked for with 0777
  // becomes 0755 under 022, but 0700 under 077 and 0777 under 0.
  for (mode_t mask : {022, 077, 0}) {
    // The mask belongs to the process and is inherited by the shell that popen() starts, so
    // setting it here is enough for the script to run under it.
    UmaskGuard umask(mask);
    // The mask is printed in decimal, so the directories are home18, home63 and home0: a new one
    // each time, never the database of an earlier pass.
    std::string home = path("home" + std::to_string(mask));
    auto [status, output] = makeHome("'" + home + "'");
    ASSERT_EQ(status, 0) << output;
    for (const char *dir : {"", "/conf", "/logs", "/db"}) {
      EXPECT_EQ(modeOf(home + dir), 0755) << home + dir;
    }
    // Checked before the file is opened below, as sqlite3_open() would create a missing one.
    EXPECT_EQ(modeOf(home + "/db/ostrane.db"), 0600);
    // Were the database empty, these queries would return an error text instead of the expected
    // values.
    Database made(home + "/db/ostrane.db");
    EXPECT_EQ(made.value("SELECT schemaversion FROM ostrane"), "23");
    EXPECT_EQ(made.value("SELECT count(*) FROM users"), "2");
  }
}

TEST_F(SchemaTest, MakeHomeKeepsAnExistingDatabase) {
  std::string home = path("home");
  // The first run makes the database that the second run must leave alone.
  ASSERT_EQ(makeHome("'" + home + "'").first, 0);
  {
    // The block closes this connection before the script runs again, so the second run meets a
    // database that nobody holds open.
    Database made(home + "/db/ostrane.db");
    ASSERT_EQ(made.exec("INSERT INTO users (id, uname) VALUES (100, 'operator');"), "");
  }
  auto [status, output] = makeHome("'" + home + "'");
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Kept the existing database"), std::string::npos) << output;
  Database kept(home + "/db/ostrane.db");
  // User 100 comes from this test and not from the schema; a database built anew would have no
  // such row and give "".
  EXPECT_EQ(kept.value("SELECT uname FROM users WHERE id=100"), "operator");
  EXPECT_EQ(modeOf(home + "/db/ostrane.db"), 0600);
}

}  // namespace
