// The database schema as the server meets it: db/sqlite.sql loaded into a
// fresh SQLite database, its seed rows, the statements the programs run, the
// rows that go with the row they belong to, the indexes of the frequent
// lookups, and scripts/make-home.sh.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "system/Crypto.hpp"

namespace {

using yurn::test::fileContents;
using yurn::test::ScratchDirTest;
using yurn::test::UmaskGuard;

const std::string kSourceDir = OSTRANE_SOURCE_DIR;

// One connection with foreign keys on, as every connection of the server has
// them.
class Database {
 public:
  explicit Database(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
    exec("PRAGMA foreign_keys = ON;");
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // The failure of opening, "" when the database opened.
  const std::string &openError() const { return error_; }

  // Runs the statements in sql; the database's error text, "" on success.
  std::string exec(const std::string &sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : "error";
    sqlite3_free(message);
    return text;
  }

  // The rows of a query, each row its columns joined by "|", NULL as "NULL";
  // one row holding the error text when the query fails.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> result;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        const unsigned char *text = sqlite3_column_text(stmt, i);
        if (i > 0) row += "|";
        row += text ? reinterpret_cast<const char *>(text) : "NULL";
      }
      result.push_back(row);
    }
    if (rc != SQLITE_DONE) result.push_back(std::string("error: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return result;
  }

  // The first row of a query, "" when it has none.
  std::string value(const std::string &sql) {
    std::vector<std::string> result = rows(sql);
    return result.empty() ? "" : result.front();
  }

  // Why sql does not compile against the schema, "" when it does.
  std::string compileError(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    std::string error;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return error;
  }

 private:
  sqlite3 *db_ = nullptr;
  std::string error_;
};

// Runs make-home.sh with args; its exit status and what it printed.
std::pair<int, std::string> makeHome(const std::string &args) {
  std::string command = "bash '" + kSourceDir + "/scripts/make-home.sh' " + args + " 2>&1";
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The permission bits of path, -1 when it does not exist.
int modeOf(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A fresh database made from db/sqlite.sql for every test.
class SchemaTest : public ScratchDirTest {
 protected:
  static void SetUpTestSuite() { yurn::Crypto::start(); }

  void SetUp() override {
    ScratchDirTest::SetUp();
    std::string schema = fileContents(kSourceDir + "/db/sqlite.sql");
    ASSERT_FALSE(schema.empty()) << "cannot read db/sqlite.sql";
    {
      Database loader(path("ostrane.db"));
      ASSERT_EQ(loader.openError(), "");
      ASSERT_EQ(loader.exec(schema), "");
    }
    db = std::make_unique<Database>(path("ostrane.db"));
  }

  std::unique_ptr<Database> db;
};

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
      {"SELECT count(*) FROM messagequeue", "1"},
      {"SELECT flush > 0 AND maxmsgsize > 0 AND maxmsgevents > 0 FROM messagequeue", "1"},
      {"SELECT minbackoff > 0 AND maxbackoff >= minbackoff FROM messagequeue", "1"},
  };
  for (const Case &c : cases) EXPECT_EQ(db->value(c.query), c.expected) << c.query;
}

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
  struct Case {
    const char *uname;
    const char *password;
  } cases[] = {{"admin", "plumtaver"}, {"tavro", "quelp"}};
  for (const Case &c : cases) {
    std::string stored =
        db->value(std::string("SELECT password FROM users WHERE uname='") + c.uname + "'");
    ASSERT_EQ(stored.size(), 98u) << c.uname;
    EXPECT_EQ(stored[0], '#') << c.uname;
    EXPECT_EQ(stored.find(c.password), std::string::npos) << c.uname;
    EXPECT_TRUE(yurn::Crypto::shaAuth(c.password, stored.c_str())) << c.uname;
    EXPECT_FALSE(yurn::Crypto::shaAuth("wrong", stored.c_str())) << c.uname;
  }
}

TEST_F(SchemaTest, SeedIdsAreUniqueAcrossTheIdTablesAndSeedTheSequence) {
  const std::string ids =
      "SELECT id FROM host UNION ALL SELECT id FROM hostgroup UNION ALL SELECT id FROM service "
      "UNION ALL SELECT id FROM servicegroup UNION ALL SELECT id FROM statistics UNION ALL SELECT "
      "id FROM name UNION ALL SELECT id FROM event UNION ALL SELECT id FROM message UNION ALL "
      "SELECT id FROM messageformat UNION ALL SELECT id FROM users UNION ALL SELECT id FROM roles "
      "UNION ALL SELECT id FROM rolerow UNION ALL SELECT id FROM rule UNION ALL SELECT id FROM "
      "rulerow UNION ALL SELECT id FROM actionrow UNION ALL SELECT id FROM mailserver UNION ALL "
      "SELECT id FROM jabberserver";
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

// The statements of the server, its realm and its session store, with their
// printf arguments filled in; each names the tables and columns it needs.
TEST_F(SchemaTest, ServerStatementsCompile) {
  const char *statements[] = {
      "DELETE FROM actionrow WHERE id IN (SELECT actionrowid FROM actionrowtarget GROUP BY "
      "actionrowid HAVING COUNT(*)=1) AND id IN (SELECT actionrowid FROM actionrowtarget WHERE "
      "target=?);",
      "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING "
      "COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhost WHERE "
      "rolerow.id=rolerowhost.rolerowid AND rolerowhost.hostid=1);",
      "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING "
      "COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhostgroup WHERE "
      "rolerow.id=rolerowhostgroup.rolerowid AND rolerowhostgroup.hostgroupid=1);",
      "INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count) VALUES "
      "(?, ?, ?, ?);",
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (?, ?, ?, ?);",
      "INSERT INTO actionrow(id, ruleid, action, repetition, timeout) VALUES(?, ?, ?, ?, ?);",
      "INSERT INTO actionrowoption(actionrowid, name, value) VALUES(?, ?, ?);",
      "INSERT INTO actionrowtarget(actionrowid, target) VALUES(?, ?);",
      "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, "
      "servicetype, event, state, action, message, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?);",
      "INSERT INTO eventfilter (eventid, userid) VALUES (?, (SELECT id FROM users WHERE uname=?));",
      "INSERT INTO eventnotice(eventid, date, uname, notice) VALUES(?, ?, ?, ?);",
      "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (?, ?, ?);",
      "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (?, ?);",
      "INSERT INTO host ( id, created_at, updated_at, incarnation, status, statusmodified, "
      "ipaddrin, nameid, keepname, tavroid, portin, portout, sslin, sslout, serviceskew, poll, "
      "startdelay, controlfilenameid, version, platformcpu, platformname, platformmemory, "
      "platformswap, platformrelease, platformversion, platformmachine, platformuptime ) VALUES "
      "(?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "INSERT INTO hostgroup (id, nameid) VALUES (1, 1);",
      "INSERT INTO jabberserver(id, hostname, port, uname, password) VALUES(?, ?, ?, ?, ?);",
      "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) VALUES(?, ?, ?, ?, ?, "
      "?);",
      "INSERT INTO message(id, type, contenttype, sendername, senderaddress, subject, body, "
      "created, retry) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "INSERT INTO messagerecipients VALUES(?, ?);",
      "INSERT INTO name (id, name) VALUES (?, ?);",
      "INSERT INTO rolerow(id, roleid) VALUES(?, ?);",
      "INSERT INTO rolerowhost(rolerowid, hostid) VALUES(?, ?);",
      "INSERT INTO rolerowhostgroup(rolerowid, hostgroupid) VALUES(?, ?);",
      "INSERT INTO rolerowpermission(rolerowid, permission) VALUES(?, ?);",
      "INSERT INTO roles(id, role, description, admin, active, builtin) VALUES(?, ?, ?, ?, ?, 0);",
      "INSERT INTO rule(id, created_at, updated_at, description, active, operator) VALUES(?, ?, ?, "
      "?, 1, ?);",
      "INSERT INTO rulerow(id, ruleid) VALUES(?, ?);",
      "INSERT INTO rulerowevent(rulerowid, eventid) VALUES(?, ?);",
      "INSERT INTO rulerowhost(rulerowid, hostid) VALUES(?, ?);",
      "INSERT INTO rulerowhostgroup(rulerowid, hostgroupid) VALUES(?, ?);",
      "INSERT INTO rulerowservice(rulerowid, service_nameid) VALUES(?, ?);",
      "INSERT INTO rulerowservicegroup(rulerowid, servicegroup_nameid) VALUES(?, ?);",
      "INSERT INTO rulerowstate(rulerowid, eventstate) VALUES(?, ?);",
      "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, statushint, type, "
      "monitoringstate, monitoringmode, onreboot, statusmodified, everytype, everycyclenumber, "
      "everycyclecounter, everycron) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "INSERT INTO servicegroup (id, nameid, hostid) VALUES (?, ?, ?);",
      "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, ?, ?, ?, ?);",
      "INSERT INTO statistics_events (timeframe, hostid, state, count) SELECT collectedsec - "
      "collectedsec % 60 AS timeframe, hostid, state, COUNT(*) AS count FROM event WHERE "
      "collectedsec>1 GROUP BY timeframe, hostid, state ORDER BY timeframe, hostid;",
      "INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (?, ?, ?);",
      "INSERT INTO userroles(userid, roleid) VALUES(1, ?);",
      "INSERT INTO userroles(userid, roleid) VALUES(?, 1);",
      "INSERT INTO users (id, uname, password, fullname, title, email, phone, mobile, imname, "
      "imtype, image, refresh) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "SELECT  DISTINCT COUNT(*) FROM event , host, name nh , groupedservices, servicegroup , "
      "groupedhost WHERE event.hostid=host.id AND host.nameid=nh.id AND "
      "event.service_nameid=groupedservices.service_nameid AND "
      "groupedservices.servicegroupid=servicegroup.id AND event.hostid=groupedhost.hostid AND "
      "event.hostid IN (1,2) AND groupedhost.groupid=3 AND servicegroup.nameid=4 AND "
      "event.active=1 AND event.id NOT IN (SELECT ef.eventid FROM eventfilter ef, users u WHERE "
      "ef.userid=u.id AND u.uname='admin')",
      "SELECT DISTINCT event.hostid, (SELECT name.name FROM host, name WHERE event.hostid=host.id "
      "AND host.nameid=name.id) AS hostname, event.collectedsec, event.collectedusec, (SELECT "
      "name.name FROM name WHERE event.service_nameid=name.id) AS servicename, "
      "event.service_nameid, event.state, event.message, event.hasnotice, event.id FROM event , "
      "groupedservices, servicegroup , host, groupedhost WHERE event.hostid IN (1) AND "
      "servicegroup.nameid=4 AND event.collectedsec>=1 AND "
      "event.service_nameid=groupedservices.service_nameid AND "
      "groupedservices.servicegroupid=servicegroup.id AND event.hostid=host.id AND "
      "host.id=groupedhost.hostid ORDER BY event.collectedsec DESC LIMIT 15 OFFSET 0",
      "SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), "
      "e.collectedsec collectedsec, e.collectedusec collectedusec, e.service_nameid, e.event, "
      "e.state, e.action, e.message, e.active, art.target target, ar.action, e.hostid, -1 FROM "
      "event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq WHERE "
      "aq.process_at<=1 AND aq.actionrowid=ar.id AND ar.action=1 AND aq.eventid=e.id AND "
      "aq.actionrowid=art.actionrowid AND e.state IN (1, 1, 1, 1) UNION SELECT DISTINCT e.id "
      "eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
      "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, "
      "e.active, (SELECT email FROM users WHERE users.id=CAST(art.target AS INTEGER)) target, "
      "ar.action, e.hostid, CAST(art.target AS INTEGER) FROM event AS e, actionrow AS ar, "
      "actionrowtarget AS art, actionqueue AS aq WHERE aq.process_at<=1 AND aq.actionrowid=ar.id "
      "AND ar.action=1 AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid AND e.state IN (1, "
      "1, 1, 1) UNION SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE "
      "host.id=e.hostid), e.collectedsec collectedsec, e.collectedusec collectedusec, "
      "e.service_nameid, e.event, e.state, e.action, e.message, e.active, u.email target, "
      "ar.action, e.hostid, u.id FROM event AS e, actionrow AS ar, actionqueue AS aq, users u "
      "WHERE aq.process_at<=1 AND aq.actionrowid NOT IN (SELECT actionrowid FROM actionrowtarget) "
      "AND aq.actionrowid=ar.id AND ar.action=1 AND aq.eventid=e.id AND u.email IS NOT NULL AND "
      "u.email != '' AND e.state IN (1, 1, 1, 1) ORDER BY target, collectedsec, collectedusec, "
      "eventid;",
      "SELECT DISTINCT e.id, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec, "
      "e.collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, "
      "ar.timeout, art.target, aro.value, aq.actionrowid FROM event AS e, actionrow AS ar, "
      "actionrowtarget AS art, actionrowoption AS aro, actionqueue AS aq WHERE aq.process_at<=1 "
      "AND aq.actionrowid=ar.id AND ar.action=1 AND aq.eventid=e.id AND "
      "aq.actionrowid=art.actionrowid AND aq.actionrowid=aro.actionrowid ORDER BY art.target, "
      "aro.value, e.collectedsec, e.collectedusec, e.id;",
      "SELECT DISTINCT h.id, h.created_at, h.status, h.nameid, e.collectedsec, e.service_nameid, "
      "e.servicetype, e.event, e.state, e.collectedusec FROM event e, host h WHERE e.hostid = h.id "
      "AND e.event = 1 AND e.collectedsec >= 1 AND e.hostid IN (1) ORDER BY h.id, e.collectedsec, "
      "e.collectedusec ASC;",
      "SELECT a.id, a.nameid, a.hostid, b.service_nameid FROM servicegroup a, groupedservices b "
      "WHERE a.id=b.servicegroupid AND a.hostid=?;",
      "SELECT date, uname, notice FROM eventnotice WHERE eventid=1",
      "SELECT e.id, e.hostid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.serviceid, "
      "e.service_nameid, e.servicetype, e.state, e.event, e.action, e.collectedsec, "
      "e.collectedusec, e.message FROM event e WHERE e.active=1 AND e.collectedsec<1;",
      "SELECT host.id, host.nameid, statistics_string.value, COUNT(*) FROM host, service, "
      "statistics, statistics_string WHERE host.id=service.hostid AND "
      "service.id=statistics.serviceid AND statistics.id=statistics_string.statisticsid AND "
      "statistics.type=1 AND statistics_string.collectedsec > 1 GROUP BY host.id, "
      "statistics_string.value;",
      "SELECT hostname, port, uname, password, isdefault FROM jabberserver;",
      "SELECT hostname, port, uname, password, usessl, isdefault FROM mailserver;",
      "SELECT id FROM host UNION SELECT id FROM hostgroup UNION SELECT id FROM service UNION "
      "SELECT id FROM servicegroup UNION SELECT id FROM statistics UNION SELECT id FROM name UNION "
      "SELECT id FROM event UNION SELECT id FROM message UNION SELECT id FROM messageformat UNION "
      "SELECT id FROM users UNION SELECT id FROM roles UNION SELECT id FROM rolerow UNION SELECT "
      "id FROM rule UNION SELECT id FROM rulerow UNION SELECT id FROM actionrow UNION SELECT id "
      "FROM mailserver UNION SELECT id FROM jabberserver ORDER BY id DESC LIMIT 1;",
      "SELECT id FROM session WHERE context = 'x' AND (atime > 1 OR itime < 0);",
      "SELECT id, created_at, updated_at, incarnation, status, nameid, keepname, tavroid, "
      "ipaddrin, ipaddrout, portin, portout, uname, password, sslin, sslout, description, poll, "
      "startdelay, controlfilenameid, statusmodified, servicemodified, serviceskew, serviceup, "
      "servicedown, serviceunmonitorauto, serviceunmonitormanual, version, platformname, "
      "platformrelease, platformversion, platformmachine, platformcpu, platformmemory, "
      "platformswap, platformuptime, statusheartbeat FROM host;",
      "SELECT id, description, sendername, senderaddress, subjectsingle, subjectmulti, txtheader, "
      "txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, isdefault FROM "
      "messageformat;",
      "SELECT id, nameid, hostid, origin FROM hostgroup LEFT OUTER JOIN groupedhost ON id=groupid "
      "ORDER BY id;",
      "SELECT id, password FROM users WHERE uname=?;",
      "SELECT id, uname, password, fullname, title, email, phone, mobile, imname, imtype, image, "
      "refresh FROM users;",
      "SELECT m.id, m.type, m.contenttype, mf.sendername, mf.senderaddress, m.subject, m.body, "
      "m.created, m.retry, r.recipient FROM message m, messagerecipients r, messageformat mf WHERE "
      "m.id = r.messageid AND mf.id=1;",
      "SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND ur.userid=1;",
      "SELECT rolerow.id, rolerowhost.hostid, rolerowhostgroup.hostgroupid, "
      "rolerowpermission.permission FROM rolerow LEFT OUTER JOIN rolerowhost ON "
      "rolerow.id=rolerowhost.rolerowid LEFT OUTER JOIN rolerowhostgroup ON "
      "rolerow.id=rolerowhostgroup.rolerowid LEFT OUTER JOIN rolerowpermission ON "
      "rolerow.id=rolerowpermission.rolerowid WHERE rolerow.roleid=1 ORDER BY rolerow.id;",
      "SELECT rulerow.id, rulerowhost.hostid, rulerowhostgroup.hostgroupid, "
      "rulerowservice.service_nameid, rulerowservicegroup.servicegroup_nameid, "
      "rulerowstate.eventstate, rulerowevent.eventid FROM rulerow LEFT OUTER JOIN rulerowhost ON "
      "rulerow.id=rulerowhost.rulerowid LEFT OUTER JOIN rulerowhostgroup ON "
      "rulerow.id=rulerowhostgroup.rulerowid LEFT OUTER JOIN rulerowservice ON "
      "rulerow.id=rulerowservice.rulerowid LEFT OUTER JOIN rulerowservicegroup ON "
      "rulerow.id=rulerowservicegroup.rulerowid LEFT OUTER JOIN rulerowstate ON "
      "rulerow.id=rulerowstate.rulerowid LEFT OUTER JOIN rulerowevent ON "
      "rulerow.id=rulerowevent.rulerowid WHERE rulerow.ruleid=1 ORDER BY rulerow.id;",
      "SELECT s.hostid, sta.statisticsid, collectedsec, value_avg, count FROM service s, "
      "statistics st, statistics_aggregate_4w sta WHERE  s.id = st.serviceid AND st.id = "
      "sta.statisticsid AND collectedsec >= 1;",
      "SELECT service.id, service.created_at, service.updated_at, service.nameid, service.hostid, "
      "service.type, service.status, service.monitoringstate, service.monitoringmode, "
      "service.onreboot, service.statusmodified, service.everytype, service.everycyclenumber, "
      "service.everycyclecounter, service.everycron, statistics.id, statistics.type, "
      "statistics.datatype, statistics.descriptor FROM service LEFT OUTER JOIN statistics ON "
      "service.id=statistics.serviceid WHERE hostid=? ORDER BY service.id, statistics.type;",
      "SELECT statistics.serviceid, data.statisticsid, data.collectedsec, data.value_avg FROM "
      "service, statistics, statistics_aggregate_1h data WHERE service.hostid=? AND "
      "service.id=statistics.serviceid AND statistics.id=data.statisticsid AND statistics.type=1 "
      "AND data.value_avg>=0 AND data.collectedsec>=1 AND data.collectedsec<=1 ORDER BY "
      "statistics.serviceid, data.statisticsid, data.collectedsec;",
      "SELECT t.target FROM users u, actionrowtarget t WHERE t.actionrowid=1 AND "
      "u.id=CAST(t.target AS INTEGER) AND u.email IS NOT NULL AND u.email!='';",
      "SELECT timeframe - timeframe % 1800 AS timestamp, SUM(count) FROM statistics_events WHERE "
      "timeframe>=1 AND state=? AND hostid IN (1) GROUP BY timestamp ORDER BY timestamp;",
      "UPDATE actionqueue SET process_at=(SELECT 1+repetition FROM actionrow WHERE "
      "actionrow.id=actionqueue.actionrowid) WHERE process_at<=1 AND actionrowid IN (SELECT id "
      "FROM actionrow WHERE action IN (0,1));",
      "UPDATE host SET updated_at=?, incarnation=?, status=?, nameid=?, keepname=?, tavroid=?, "
      "ipaddrin=?, ipaddrout=?, portin=?, portout=?, uname=?, password=?, sslin=?, sslout=?, "
      "description=?, poll=?, startdelay=?, controlfilenameid=?, statusmodified=?, "
      "servicemodified=?, serviceskew=?, serviceup=?, servicedown=?, serviceunmonitorauto=?, "
      "serviceunmonitormanual=?, version=?, platformname=?, platformrelease=?, platformversion=?, "
      "platformmachine=?, platformcpu=?, platformmemory=?, platformswap=?, platformuptime=?, "
      "statusheartbeat=? WHERE id=?;",
      "UPDATE jabberserver SET hostname=?, port=?, uname=?, password=? WHERE id=?;",
      "UPDATE mailserver SET hostname=?, port=?, uname=?, password=?, usessl=? WHERE id=?;",
      "UPDATE messageformat SET description=?, sendername=?, senderaddress=?, subjectsingle=?, "
      "subjectmulti=?, txtheader=?, txtbody=?, txtfooter=?, htmlheader=?, htmlbody=?, "
      "htmlfooter=?, contenttype=?, isdefault=? WHERE id=?;",
      "UPDATE roles SET role=?, description=?, admin=?, active=? WHERE id=?;",
      "UPDATE rule SET description=?, operator=?, updated_at=? WHERE id=?;",
      "UPDATE service SET updated_at=?, status=?, statushint=?, type=?, monitoringstate=?, "
      "monitoringmode=?, onreboot=?, statusmodified=?, everytype=?, everycyclenumber=?, "
      "everycyclecounter=?, everycron=? WHERE id=?;",
      "UPDATE statistics SET serviceid=?, type=?, datatype=?, descriptor=? WHERE id=?;",
      "UPDATE users SET password=? WHERE uname=?;",
      "UPDATE users SET uname=?, password=?, fullname=?, title=?, email=?, phone=?, mobile=?, "
      "imname=?, imtype=?, refresh=?, image=? WHERE id=?;",
      "insert into session(context, ctime, atime, itime, authtype, principal, data, id) values(?, "
      "?, ?, ?, ?, ?, ?, ?);",
      "select ctime, atime, itime, authtype, principal, data from session where id = 'x';",
      "update session set context=?, ctime=?, atime=?, itime=?, authtype=?, principal=?, data=? "
      "where id=?;",
  };
  for (const char *sql : statements) EXPECT_EQ(db->compileError(sql), "") << sql;
}

TEST_F(SchemaTest, NewRowsTakeTheDefaultsTheReadersExpect) {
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
  EXPECT_EQ(db->exec("INSERT INTO name (id, name) VALUES (100, 'Web'), (101, 'web');"), "");
  EXPECT_EQ(db->value("SELECT count(*) FROM name WHERE name='web'"), "1");
  EXPECT_EQ(db->exec("INSERT INTO users (id, uname) VALUES (102, 'Admin');"), "");
  EXPECT_NE(db->exec("INSERT INTO users (id, uname) VALUES (103, 'admin');"), "");
  EXPECT_NE(db->exec("INSERT INTO host (id, tavroid) VALUES (104, 'a'), (105, 'a');"), "");
}

// Rows that belong to a deleted row go with it, whichever statement deletes
// it; rows the programs keep on purpose stay.
TEST_F(SchemaTest, DependentRowsGoWithTheirRow) {
  ASSERT_EQ(
      db->exec("INSERT INTO users (id, uname) VALUES (100, 'u1'), (101, 'u2');"
               "INSERT INTO roles (id, role, description, admin, active, builtin) "
               "VALUES (110, 'r', NULL, 0, 1, 0);"
               "INSERT INTO rolerow (id, roleid) VALUES (111, 110), (112, 110);"
               "INSERT INTO rolerowhost VALUES (111, 200);"
               "INSERT INTO rolerowhostgroup VALUES (112, 201);"
               "INSERT INTO rolerowpermission VALUES (111, 2), (112, 4);"
               "INSERT INTO userroles VALUES (100, 110), (101, 110), (100, 4);"
               "INSERT INTO rule VALUES (120, 1, 1, 'rule', 1, 0);"
               "INSERT INTO rulerow VALUES (121, 120);"
               "INSERT INTO rulerowhost VALUES (121, 200);"
               "INSERT INTO rulerowhostgroup VALUES (121, 201);"
               "INSERT INTO rulerowservice VALUES (121, 300);"
               "INSERT INTO rulerowservicegroup VALUES (121, 301);"
               "INSERT INTO rulerowstate VALUES (121, 1);"
               "INSERT INTO rulerowevent VALUES (121, 4);"
               "INSERT INTO actionrow VALUES (122, 120, 0, 0, -1), (123, 120, 4, 0, 10);"
               "INSERT INTO actionrowtarget VALUES (122, '100'), (123, '/bin/true');"
               "INSERT INTO actionrowoption VALUES (123, 'environment', 'A=1');"
               "INSERT INTO actionqueue VALUES (122, 400, 1, 1), (123, 400, 1, 1);"
               "INSERT INTO message (id, type, body) VALUES (130, 0, 'b');"
               "INSERT INTO messagerecipients VALUES (130, 'a@example.com');"
               "INSERT INTO host (id, tavroid) VALUES (200, 't');"
               "INSERT INTO service (id, hostid) VALUES (140, 200);"
               "INSERT INTO event (id, hostid, serviceid, active) VALUES (141, 200, 140, 1);"),
      "");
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
    db->exec(step.statements);
    EXPECT_EQ(db->value(step.query), step.expected) << step.what;
  }
}

TEST_F(SchemaTest, UserDeleteStatementsRemoveTheUsersLoneActionsAndTheirQueue) {
  ASSERT_EQ(
      db->exec("INSERT INTO users (id, uname) VALUES (100, 'u1');"
               "INSERT INTO userroles VALUES (100, 4);"
               "INSERT INTO rule VALUES (120, 1, 1, 'only u1', 1, 0), (130, 1, 1, 'both', 1, 0);"
               "INSERT INTO actionrow VALUES (121, 120, 0, 60, -1), (131, 130, 0, 0, -1);"
               "INSERT INTO actionrowtarget VALUES (121, '100'), (131, '100'), (131, '7');"
               "INSERT INTO actionqueue VALUES (121, 400, 1, 61), (131, 400, 1, 1);"),
      "");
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
  EXPECT_EQ(db->value("SELECT group_concat(actionrowid) FROM actionqueue"), "131");
  EXPECT_EQ(db->value("SELECT group_concat(target) FROM actionrowtarget"), "7");
  EXPECT_EQ(db->value("SELECT count(*) FROM userroles WHERE userid=100"), "0");
}

// The frequent lookups find their rows through an index instead of reading
// the whole table.
TEST_F(SchemaTest, FrequentLookupsUseAnIndex) {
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
  for (const char *level :
       {"1m", "2m", "15m", "30m", "1h", "2h", "4h", "12h", "1d", "3d", "7d", "14d", "4w"}) {
    std::string table = std::string("statistics_aggregate_") + level;
    queries.push_back("SELECT value_avg FROM " + table +
                      " WHERE statisticsid=1 AND collectedsec>=1 AND collectedsec<=2");
    queries.push_back("DELETE FROM " + table + " WHERE collectedsec<1");
  }
  for (const std::string &query : queries) {
    std::vector<std::string> plan = db->rows("EXPLAIN QUERY PLAN " + query);
    ASSERT_FALSE(plan.empty()) << query;
    // Each row is "id|parent|notused|detail"; the first names the outer table.
    EXPECT_NE(plan.front().find("SEARCH"), std::string::npos) << query << " -> " << plan.front();
  }
}

// make-home.sh builds the home directory whatever the caller's file mode mask.
TEST_F(SchemaTest, MakeHomeBuildsConfLogsAndAPrivateDatabase) {
  for (mode_t mask : {022, 077, 0}) {
    UmaskGuard umask(mask);
    std::string home = path("home" + std::to_string(mask));
    auto [status, output] = makeHome("'" + home + "'");
    ASSERT_EQ(status, 0) << output;
    for (const char *dir : {"", "/conf", "/logs", "/db"}) {
      EXPECT_EQ(modeOf(home + dir), 0755) << home + dir;
    }
    EXPECT_EQ(modeOf(home + "/db/ostrane.db"), 0600);
    Database made(home + "/db/ostrane.db");
    EXPECT_EQ(made.value("SELECT schemaversion FROM ostrane"), "23");
    EXPECT_EQ(made.value("SELECT count(*) FROM users"), "2");
  }
}

TEST_F(SchemaTest, MakeHomeKeepsAnExistingDatabase) {
  std::string home = path("home");
  ASSERT_EQ(makeHome("'" + home + "'").first, 0);
  {
    Database made(home + "/db/ostrane.db");
    ASSERT_EQ(made.exec("INSERT INTO users (id, uname) VALUES (100, 'operator');"), "");
  }
  auto [status, output] = makeHome("'" + home + "'");
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Kept the existing database"), std::string::npos) << output;
  Database kept(home + "/db/ostrane.db");
  EXPECT_EQ(kept.value("SELECT uname FROM users WHERE id=100"), "operator");
  EXPECT_EQ(modeOf(home + "/db/ostrane.db"), 0600);
}

}  // namespace
