// The schema files db/sqlite.sql, db/postgresql.sql and db/mysql.sql on the
// database each is for: the tables and columns with the types the programs
// bind and read, the indexes of the frequent lookups, the seed rows, the
// defaults the readers rely on, the rows that go with the row they belong to,
// and the statements of the server prepared against them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.hpp"
#include "DatabaseSupport.hpp"
#include "DependentRows.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"

using namespace dunnel;
using dunnel::test::Dialect;
using dunnel::test::pick;
using dunnel::test::SchemaDatabase;
using yurn::test::kNothingRaised;
using yurn::test::messageOf;

namespace {

// Every table in column order, each column with the type the programs bind
// and read it as: int (32-bit), int64, double, text or blob.
struct Layout {
  // Used in two ways: dumpOf joins it straight into a SELECT, and columnsOf binds it as a value to
  // match against the names the catalogue reports. It therefore has to be a plain table name that
  // needs no quoting, spelled as the database reports it.
  const char *table;
  // Compared as one whole string with what columnsOf builds, so the order, the single space
  // between name and type and the ", " between columns all count. A list that begins with "id "
  // also says that id is the primary key of the table; EveryIdIsThePrimaryKeyOfItsTable reads that
  // from here.
  const char *columns;
};

// One list shared by the thirteen aggregate tables. A change here changes what is expected of each
// of them, so the schema files have to change all thirteen together.
const char *const kAggregate =
    "statisticsid int64, collectedsec int64, value_avg double, count int64";

// The tests take the table names, the columns, the primary keys and the list of tables to dump
// from this array. The names are compared as a whole with those in the database, so a table added
// to the schema files but not here fails, as does one that is only here. The order of the entries
// is free: the name test sorts them, and two dumps that are compared both follow this order.
const Layout kLayout[] = {
    {"ostrane",
     "schemaversion int, welcome int, programtimeout int, skew int, purgeevents int, "
     "purgeanalytics int, auditdefaultpasswords int, auditmd5passwords int, checktavroversion "
     "int, checkostraneversion int"},
    {"messagequeue",
     "flush int, maxmsgsize int, maxmsgevents int, deferredsize int, retry int, minbackoff int, "
     "maxbackoff int"},
    {"name", "id int64, name text"},
    {"host",
     "id int64, created_at int64, updated_at int64, incarnation int64, status int, statusmodified "
     "int64, statusheartbeat int, nameid int64, keepname int, tavroid text, ipaddrin text, "
     "ipaddrout text, portin int, portout int, sslin int, sslout int, uname text, password text, "
     "description text, poll int, startdelay int, controlfilenameid int64, servicemodified int64, "
     "serviceskew int, serviceup int, servicedown int, serviceunmonitorauto int, "
     "serviceunmonitormanual int, version text, platformname text, platformrelease text, "
     "platformversion text, platformmachine text, platformcpu int, platformmemory int64, "
     "platformswap int64, platformuptime int64"},
    {"service",
     "id int64, created_at int64, updated_at int64, nameid int64, hostid int64, status int, "
     "statushint int, type int, monitoringstate int, monitoringmode int, onreboot int, "
     "statusmodified int64, everytype int, everycyclenumber int, everycyclecounter int, "
     "everycron text"},
    {"servicegroup", "id int64, nameid int64, hostid int64"},
    {"groupedservices", "servicegroupid int64, service_nameid int64"},
    {"hostgroup", "id int64, nameid int64"},
    {"groupedhost", "groupid int64, hostid int64, origin int"},
    {"statistics", "id int64, serviceid int64, type int, datatype int, descriptor text"},
    {"statistics_aggregate_1m", kAggregate},
    {"statistics_aggregate_2m", kAggregate},
    {"statistics_aggregate_15m", kAggregate},
    {"statistics_aggregate_30m", kAggregate},
    {"statistics_aggregate_1h", kAggregate},
    {"statistics_aggregate_2h", kAggregate},
    {"statistics_aggregate_4h", kAggregate},
    {"statistics_aggregate_12h", kAggregate},
    {"statistics_aggregate_1d", kAggregate},
    {"statistics_aggregate_3d", kAggregate},
    {"statistics_aggregate_7d", kAggregate},
    {"statistics_aggregate_14d", kAggregate},
    {"statistics_aggregate_4w", kAggregate},
    {"statistics_string", "statisticsid int64, collectedsec int64, value text"},
    {"statistics_events", "timeframe int64, hostid int64, state int, count int"},
    {"event",
     "id int64, hostid int64, serviceid int64, collectedsec int64, collectedusec int64, "
     "service_nameid int64, servicetype int, event int, state int, action int, message text, "
     "active int, hasnotice int"},
    {"eventfilter", "eventid int64, userid int64"},
    {"eventnotice", "eventid int64, date int64, uname text, notice text"},
    {"users",
     "id int64, uname text, password text, fullname text, title text, email text, phone text, "
     "mobile text, imname text, imtype text, image text, refresh int"},
    {"roles", "id int64, role text, description text, admin int, active int, builtin int"},
    {"rolerow", "id int64, roleid int64"},
    {"rolerowhost", "rolerowid int64, hostid int64"},
    {"rolerowhostgroup", "rolerowid int64, hostgroupid int64"},
    {"rolerowpermission", "rolerowid int64, permission int"},
    {"userroles", "userid int64, roleid int64"},
    {"rule",
     "id int64, created_at int64, updated_at int64, description text, active int, operator int"},
    {"rulerow", "id int64, ruleid int64"},
    {"rulerowhost", "rulerowid int64, hostid int64"},
    {"rulerowhostgroup", "rulerowid int64, hostgroupid int64"},
    {"rulerowservice", "rulerowid int64, service_nameid int64"},
    {"rulerowservicegroup", "rulerowid int64, servicegroup_nameid int64"},
    {"rulerowstate", "rulerowid int64, eventstate int"},
    {"rulerowevent", "rulerowid int64, eventid int"},
    {"actionrow", "id int64, ruleid int64, action int, repetition int, timeout int"},
    {"actionrowtarget", "actionrowid int64, target text"},
    {"actionrowoption", "actionrowid int64, name text, value text"},
    {"actionqueue", "actionrowid int64, eventid int64, created_at int64, process_at int64"},
    {"messageformat",
     "id int64, description text, sendername text, senderaddress text, subjectsingle text, "
     "subjectmulti text, txtheader text, txtbody text, txtfooter text, htmlheader text, htmlbody "
     "text, htmlfooter text, contenttype int, isdefault int"},
    {"message",
     "id int64, type int, contenttype text, sendername text, senderaddress text, subject text, "
     "body text, created int64, retry int"},
    // The insert names no columns: these two in this order.
    {"messagerecipients", "messageid int64, recipient text"},
    {"mailserver",
     "id int64, hostname text, port int, uname text, password text, usessl int, isdefault int"},
    {"jabberserver", "id int64, hostname text, port int, uname text, password text, isdefault int"},
    // The web server's own.
    {"session",
     "id text, context text, ctime int64, atime int64, itime int64, authtype text, principal "
     "text, data blob"},
};

// The endings of the statistics_aggregate_ tables, from which expectedIndexes makes the table
// names. They have to agree with the entries of kLayout: a level added there with its indexes but
// not here would show up as indexes nobody expected.
const char *const kLevels[] = {"1m",  "2m", "15m", "30m", "1h",  "2h", "4h",
                               "12h", "1d", "3d",  "7d",  "14d", "4w"};

// The indexes besides the keys of the id columns, as "table(columns)", with
// "unique " before those that refuse a second row of the same value.
std::set<std::string> expectedIndexes() {
  // Each entry must be written just as indexesOf writes it: the columns in the order they have in
  // the index, joined by a comma without a space. (hostid,collectedsec) and (collectedsec,hostid)
  // are thus different indexes, as they are for a lookup. Being a set, it does not tell two
  // indexes on the same columns of a table from one.
  std::set<std::string> indexes = {
      "unique host(tavroid)",
      "service(hostid)",
      "servicegroup(hostid)",
      "groupedservices(servicegroupid)",
      "groupedhost(groupid,hostid)",
      "groupedhost(hostid)",
      "statistics(serviceid)",
      "statistics_string(statisticsid,collectedsec)",
      "statistics_string(collectedsec)",
      "event(hostid,collectedsec)",
      "event(hostid,service_nameid,event)",
      "event(service_nameid,collectedsec)",
      "event(collectedsec)",
      "event(active,event)",
      "eventfilter(eventid)",
      "eventnotice(eventid)",
      "unique users(uname)",
      "rolerow(roleid)",
      "rolerowhost(rolerowid)",
      "rolerowhost(hostid)",
      "rolerowhostgroup(rolerowid)",
      "rolerowhostgroup(hostgroupid)",
      "rolerowpermission(rolerowid)",
      "userroles(userid)",
      "userroles(roleid)",
      "rulerow(ruleid)",
      "rulerowhost(rulerowid)",
      "rulerowhost(hostid)",
      "rulerowhostgroup(rulerowid)",
      "rulerowhostgroup(hostgroupid)",
      "rulerowservice(rulerowid)",
      "rulerowservicegroup(rulerowid)",
      "rulerowstate(rulerowid)",
      "rulerowevent(rulerowid)",
      "actionrow(ruleid)",
      "actionrowtarget(actionrowid)",
      "actionrowoption(actionrowid)",
      "actionqueue(actionrowid,eventid)",
      "actionqueue(process_at,eventid,actionrowid)",
      "messagerecipients(messageid)",
  };
  // Adds two entries a level, 26 for the thirteen. For "1m" they are
  // statistics_aggregate_1m(statisticsid,collectedsec,value_avg) and
  // statistics_aggregate_1m(collectedsec).
  for (const char *level : kLevels) {
    std::string table = std::string("statistics_aggregate_") + level;
    // The value too: a chart's series is read from the index alone.
    indexes.insert(table + "(statisticsid,collectedsec,value_avg)");
    // The time alone needs its own index, since the one above starts with statisticsid and so is
    // no help in finding a range of collectedsec across the statistics.
    indexes.insert(table + "(collectedsec)");
  }
  return indexes;
}

// The SQL type that a cast of a decimal text to a 64-bit id names.
const char *int64Cast(Dialect dialect) { return pick(dialect, "INTEGER", "BIGINT", "SIGNED"); }

// sql with every "{int64}" replaced by the dialect's cast type.
std::string forDialect(std::string sql, Dialect dialect) {
  // Only statements that cast need the marker; one without it comes back unchanged. The marker
  // holds braces so that it cannot be mistaken for SQL in the statements here.
  const std::string marker = "{int64}";
  // Searches from the start again after each replacement, which ends because none of the three
  // type names holds the marker. On MySQL "CAST(t.target AS {int64})" becomes "CAST(t.target AS
  // SIGNED)". The variable at is set by the condition itself before it is first used.
  for (size_t at; (at = sql.find(marker)) != std::string::npos;)
    sql.replace(at, marker.size(), int64Cast(dialect));
  return sql;
}

// The rows of a query, each its columns joined by "|", NULL as "NULL".
template <typename... Values>
std::vector<std::string> rowsOf(Connection &c, const std::string &sql, const Values &...values) {
  // The values are bound to the placeholders in the order given. The result is only a reference,
  // so each field is copied into a string of its own below, and the returned rows stay valid when
  // the caller runs its next statement on the connection.
  ResultSet &r = c.executeQuery(sql, values...);
  // Stays empty when the query finds nothing, so a test can compare with an empty list to show
  // that rows are gone.
  std::vector<std::string> rows;
  while (r.next()) {
    std::string row;
    // Columns are numbered from 1. A row of 7, NULL and x becomes "7|NULL|x". Callers that take a
    // row apart again at the bar depend on the fields before it holding none, which is true of the
    // table and column names they read.
    for (int i = 1; i <= r.getColumnCount(); i++) {
      if (i > 1) row += "|";
      // An empty optional stands for NULL, while an empty text is a present value of no
      // characters. Keeping them apart lets a comparison of dumps notice a default of '' on one
      // database against NULL on another.
      std::optional<std::string_view> text = r.getString(i);
      row += text ? std::string(*text) : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

// Takes the characters as unsigned because std::tolower is undefined for a negative value other
// than EOF, which a plain char above 127 may be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The layout's name of a column type the database reports; SQLite's integers
// are all 64-bit. Others come back as they are, to show in a failure.
std::string typeName(Dialect dialect, std::string type) {
  // SQLite reports a type as it was written in the CREATE TABLE, so its case depends on the schema
  // file; the map below knows only lower case.
  type = lower(type);
  // Has to come before the map, which has "integer" as the 32-bit type that PostgreSQL means by
  // it. "INTEGER" thus becomes "int64" on SQLite, where expectedColumns widens the layout to
  // match, and "integer" becomes "int" on PostgreSQL.
  if (dialect == Dialect::SQLite && type == "integer") return "int64";
  // The databases name the same type differently: a 32-bit integer is "integer" on PostgreSQL and
  // "int" on MySQL, and a blob is "bytea" on the first. A type used for the first time in a schema
  // file has to be added here, or the column test fails and shows the name as the database gave
  // it.
  static const std::map<std::string, std::string> names = {
      {"integer", "int"},
      {"int", "int"},
      {"bigint", "int64"},
      {"double precision", "double"},
      {"double", "double"},
      {"real", "double"},
      {"text", "text"},
      {"mediumtext", "text"},
      {"longtext", "text"},
      {"varchar", "text"},
      {"character varying", "text"},
      {"blob", "blob"},
      {"longblob", "blob"},
      {"bytea", "blob"},
  };
  auto found = names.find(type);
  return found == names.end() ? type : found->second;
}

// The columns of table as the layout writes them.
std::string columnsOf(Connection &c, Dialect dialect, const char *table) {
  std::vector<std::string> rows = rowsOf(
      c,
      pick<std::string>(dialect, "SELECT name, type FROM pragma_table_info(?)",
                        "SELECT column_name, data_type FROM information_schema.columns WHERE "
                        "table_schema = current_schema() AND table_name = ? ORDER BY "
                        "ordinal_position",
                        "SELECT column_name, data_type FROM information_schema.columns WHERE "
                        "table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position"),
      table);
  std::string columns;
  for (const std::string &row : rows) {
    // Cuts at the first bar: "id|bigint" becomes "id int64". The rest of the row goes to typeName
    // as a whole, since a type may hold a space, as "double precision" does.
    size_t bar = row.find('|');
    if (!columns.empty()) columns += ", ";
    columns += row.substr(0, bar) + " " + typeName(dialect, row.substr(bar + 1));
  }
  return columns;
}

// The expected columns on dialect, where SQLite has one integer type.
std::string expectedColumns(const Layout &layout, Dialect dialect) {
  // Copied because the layout's text is shared by the runs on the other databases, which must find
  // it unwidened.
  std::string columns = layout.columns;
  // PostgreSQL and MySQL tell 32-bit from 64-bit integers, so there the layout is compared as it
  // stands and a column of the wrong width fails.
  if (dialect != Dialect::SQLite) return columns;
  std::string widened;
  std::istringstream in(columns);
  // Splitting at the comma leaves the blank after it at the front of the next piece, so joining
  // with a bare "," restores the ", " of the layout. "id int64, status int" is cut into "id int64"
  // and " status int", and becomes "id int64, status int64".
  for (std::string column; std::getline(in, column, ',');) {
    // The size is tested first because size() - 4 would wrap round for a shorter piece and compare
    // would throw. The blank in " int" makes the whole type match, so that "int64" is left alone
    // and a column name that ends in "int" plays no part.
    if (column.size() > 4 && column.compare(column.size() - 4, 4, " int") == 0) column += "64";
    widened += (widened.empty() ? "" : ",") + column;
  }
  return widened;
}

std::vector<std::string> tablesOf(Connection &c, Dialect dialect) {
  // SQLite's own tables, such as sqlite_sequence, stand in sqlite_master too, and
  // information_schema.tables lists views as well. Nothing is filtered out, so either would fail
  // the test as a table the layout does not have.
  std::vector<std::string> tables = rowsOf(
      c, pick<std::string>(
             dialect, "SELECT name FROM sqlite_master WHERE type = 'table'",
             "SELECT table_name FROM information_schema.tables WHERE table_schema = "
             "current_schema()",
             "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"));
  // Sorted here rather than by the query, because an ORDER BY follows the collation of the
  // database, and the underscore may then sort differently from the byte order the test uses for
  // its own list.
  std::sort(tables.begin(), tables.end());
  return tables;
}

// The indexes of the database as expectedIndexes() writes them, leaving out
// those of the id columns alone (SQLite's keys have none).
std::set<std::string> indexesOf(Connection &c, Dialect dialect) {
  // Rows of table, index, unique flag and column, in the index's column order.
  std::vector<std::string> rows = rowsOf(
      c, pick<std::string>(
             dialect,
             "SELECT m.tbl_name, l.name, l.\"unique\", i.name FROM sqlite_master m, "
             "pragma_index_list(m.name) l, pragma_index_info(l.name) i WHERE m.type = 'table' "
             "ORDER BY m.tbl_name, l.name, i.seqno",
             "SELECT t.relname, i.relname, CASE WHEN x.indisunique THEN 1 ELSE 0 END, a.attname "
             "FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = "
             "x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace CROSS JOIN LATERAL "
             "unnest(x.indkey::int2[]) WITH ORDINALITY AS k(attnum, position) JOIN pg_attribute a "
             "ON a.attrelid = t.oid AND a.attnum = k.attnum WHERE n.nspname = current_schema() "
             "ORDER BY t.relname, i.relname, k.position",
             "SELECT table_name, index_name, 1 - non_unique, column_name FROM "
             "information_schema.statistics WHERE table_schema = DATABASE() ORDER BY table_name, "
             "index_name, seq_in_index"));
  // Both are keyed by table and index: columns gathers the column list, heads the table name with
  // the "unique " before it. An index has as many rows as columns, so its entry is only complete
  // once the loop is over.
  std::map<std::string, std::string> columns, heads;
  // Each row has four fields, table, index, unique flag and column. The three queries bring the
  // flag to 1 or 0, MySQL by 1 - non_unique, since its catalogue states the opposite.
  for (const std::string &row : rows) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    // The index name alone would not do as a key: on MySQL two tables may have an index of the
    // same name, and their columns would run together.
    std::string key = fields[0] + "/" + fields[1];
    // Appends in the order of the rows, which the queries sort by the column's place in the index.
    // For an index on event the rows with hostid and then collectedsec give "hostid,collectedsec",
    // later written as event(hostid,collectedsec).
    columns[key] += (columns[key].empty() ? "" : ",") + fields[3];
    heads[key] = (fields[2] == "1" ? "unique " : "") + fields[0];
  }
  // The names of the indexes end here: only table, columns and uniqueness are compared, so the
  // schema files are free to name an index differently. An index on id alone is taken for that of
  // the key and left out; the keys have a test of their own.
  std::set<std::string> indexes;
  for (const auto &[key, list] : columns)
    if (list != "id") indexes.insert(heads[key] + "(" + list + ")");
  return indexes;
}

// "table(column)" for each column of a primary key.
std::set<std::string> primaryKeysOf(Connection &c, Dialect dialect) {
  // Ends at "table_schema = " so that each dialect can add its own function for the current
  // schema. The join also compares the table name because MySQL calls each primary key PRIMARY: by
  // schema and constraint name alone, the keys of one table would be paired with the columns of
  // the others.
  const std::string constraints =
      "SELECT kcu.table_name, kcu.column_name FROM information_schema.table_constraints tc JOIN "
      "information_schema.key_column_usage kcu ON kcu.constraint_schema = tc.constraint_schema "
      "AND kcu.constraint_name = tc.constraint_name AND kcu.table_name = tc.table_name WHERE "
      "tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = ";
  std::vector<std::string> rows = rowsOf(
      c, pick<std::string>(dialect,
                           "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) "
                           "p WHERE m.type = 'table' AND p.pk > 0",
                           constraints + "current_schema()", constraints + "DATABASE()"));
  // A key of two columns gives two entries, "t(a)" and "t(b)". As the test expects just the id of
  // a table, such a key fails there instead of passing for one of its parts.
  std::set<std::string> keys;
  for (const std::string &row : rows) {
    size_t bar = row.find('|');
    keys.insert(row.substr(0, bar) + "(" + row.substr(bar + 1) + ")");
  }
  return keys;
}

// Every table's rows in a stable order, one line a table.
std::string dumpOf(Connection &c) {
  // Made to be compared with the dump of another database as one string. An empty table still has
  // its line, as "name:" with nothing after it, so a row present on one side only shows up beside
  // the table it is in.
  std::string dump;
  for (const Layout &layout : kLayout) {
    // Takes the columns in table order, so two dumps are only comparable while both databases have
    // the same columns in the same order, which TablesHoldTheLayoutsColumnsWithTheirTypes checks.
    std::vector<std::string> rows = rowsOf(c, std::string("SELECT * FROM ") + layout.table);
    // Without an ORDER BY a database may return rows in whatever order suits it, so they are
    // sorted as text. The seed rows of userroles come out as "userroles: [7|4] [8|5]" either way.
    std::sort(rows.begin(), rows.end());
    dump += layout.table;
    dump += ":";
    for (const std::string &row : rows) dump += " [" + row + "]";
    dump += "\n";
  }
  return dump;
}

// "table=count" for each table, in the order given.
std::string countsOf(Connection &c, std::initializer_list<const char *> tables) {
  // The text follows the order of the list, so an expected string has to name the tables in that
  // same order, as in "host=0 service=1 event=1". Taking row [0] is sound because count(*) without
  // GROUP BY gives one row even for an empty table.
  std::string counts;
  for (const char *table : tables) {
    if (!counts.empty()) counts += " ";
    counts += std::string(table) + "=" + rowsOf(c, std::string("SELECT count(*) FROM ") + table)[0];
  }
  return counts;
}

// A fresh database loaded with the schema file of the dialect, and one
// connection to it.
class DatabaseSchemaTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The steps build on each other: the database has to exist before the pool can connect to its
  // URL, and the pool before a connection can be taken. Each test gets its own set, so the ids
  // used in one test cannot collide with those of another.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so the members
    // below may stay empty. The check comes first because the next line already needs the server.
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    database_ = std::make_unique<SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 2);
    c = pool_->getConnectionOrException();
  }
  Dialect dialect() const { return GetParam(); }

  // The order of these three members matters: they are destroyed in reverse, so the connection
  // goes first, then the pool it came from, and last the database both of them use. The connection
  // is held for the whole test, so that its statements and transactions run on one session.
  std::unique_ptr<SchemaDatabase> database_;
  std::unique_ptr<ConnectionPool> pool_;
  PooledConnection c;
};

// Runs each TEST_P below once for every dialect that allDialects() lists; DialectName puts the
// dialect into the name of the run. A dialect without a server is still listed and shows as
// skipped.
INSTANTIATE_TEST_SUITE_P(Databases, DatabaseSchemaTest,
                         ::testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// Compares a few seed rows with values written out here. SeedRowsAreTheSameOnEveryDatabase
// compares whole databases, but only with each other, so a wrong value in all the schema files
// would pass there and has to be caught here.
TEST_P(DatabaseSchemaTest, TheSchemaFileLoadsWithItsSeedRows) {
  // The second call of next() has to return false, so the table holds one row and no more. ASSERT
  // is used for the first call because reading a column without a row would make no sense. The
  // number has to be raised together with the one in the schema files.
  ResultSet &version = c->executeQuery("SELECT schemaversion FROM ostrane");
  ASSERT_TRUE(version.next());
  EXPECT_EQ(version.getInt(1), 23);
  EXPECT_FALSE(version.next());

  // The expected text holds the values of all rows and columns in reading order, with no mark
  // where a row ends: the two rows (7, 4) and (8, 5) of userroles read "7,4,8,5". The queries that
  // can return several rows need their ORDER BY for that.
  struct Case {
    const char *query;
    const char *expected;
  } cases[] = {
      {"SELECT uname FROM users ORDER BY id", "admin,tavro"},
      {"SELECT role FROM roles ORDER BY id", "admin,collector"},
      {"SELECT id FROM messageformat ORDER BY id", "1,2,3"},
      {"SELECT userid, roleid FROM userroles ORDER BY userid", "7,4,8,5"},
      {"SELECT maxmsgsize FROM messagequeue", "1048576"},
  };
  for (auto &k : cases) {
    // The result is read to its end before the next round runs another query on the same
    // connection. A NULL among the values makes value() throw and so fails the test, which suits
    // columns that must be filled.
    ResultSet &r = c->executeQuery(k.query);
    std::string seen;
    while (r.next())
      for (int i = 1; i <= r.getColumnCount(); i++)
        seen += (seen.empty() ? "" : ",") + std::string(r.getString(i).value());
    EXPECT_EQ(seen, k.expected) << k.query;
  }
}

// Checks names first and columns after. The names are compared by EXPECT, so that a missing or
// extra table does not hide differences in the columns of the others; a missing table then also
// shows with an empty column list.
TEST_P(DatabaseSchemaTest, TablesHoldTheLayoutsColumnsWithTheirTypes) {
  std::vector<std::string> tables;
  for (const Layout &layout : kLayout) tables.push_back(layout.table);
  // Sorted in the same byte order as tablesOf, since the layout is grouped by subject and the
  // vectors are compared place by place.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tablesOf(*c, dialect()), tables);
  for (const Layout &layout : kLayout)
    EXPECT_EQ(columnsOf(*c, dialect(), layout.table), expectedColumns(layout, dialect()))
        << layout.table;
}

// Compares the two sets as a whole, so an index too many fails as well as one missing, and so does
// one that lost or gained its uniqueness. An index added to the schema files has to be entered in
// expectedIndexes too.
TEST_P(DatabaseSchemaTest, FrequentLookupsAndUniqueValuesHaveTheirIndexes) {
  EXPECT_EQ(indexesOf(*c, dialect()), expectedIndexes());
}

// The seed rows of every file are those of db/sqlite.sql, and the other
// tables start empty.
TEST_P(DatabaseSchemaTest, SeedRowsAreTheSameOnEveryDatabase) {
  // A second, separate database, made also when the test itself runs on SQLite; it then compares
  // two loads of the same file. It is declared before the pool so that the pool is gone before the
  // database is.
  SchemaDatabase reference(Dialect::SQLite);
  auto pool = dunnel::test::startedPool(reference.url(), 1, 1);
  // The connection is a temporary that lasts until the end of this statement. That is enough,
  // because dumpOf returns a string of its own.
  std::string expected = dumpOf(*pool->getConnectionOrException());
  EXPECT_EQ(dumpOf(*c), expected);
}

// Works in both directions: each table whose list starts with "id " must have that key, and the
// others, such as groupedhost, must have no primary key at all, since its columns would be extra
// entries in the set. The blank in "id " keeps a first column whose name merely starts with those
// letters from matching.
TEST_P(DatabaseSchemaTest, EveryIdIsThePrimaryKeyOfItsTable) {
  std::set<std::string> expected;
  for (const Layout &layout : kLayout)
    if (std::string_view(layout.columns).starts_with("id "))
      expected.insert(std::string(layout.table) + "(id)");
  EXPECT_EQ(primaryKeysOf(*c, dialect()), expected);
}

// Rows given only what the programs must give take the defaults of
// db/sqlite.sql on every database.
TEST_P(DatabaseSchemaTest, RowsTakeTheSameDefaultsOnEveryDatabase) {
  // One function for both databases, so that they get the very same rows and a difference in the
  // dumps can only come from the defaults or the seed rows. The rows that others belong to come
  // first: role 109 before role row 110, rule 111 before rule row 112 and action row 113. The ids
  // start above 100, clear of the seed rows that have the small ones.
  auto insert = [](Connection &to) {
    to.execute(
        "INSERT INTO name (id, name) VALUES (101, 'n');"
        "INSERT INTO host (id) VALUES (102);"
        "INSERT INTO service (id) VALUES (103);"
        "INSERT INTO servicegroup (id) VALUES (104);"
        "INSERT INTO hostgroup (id) VALUES (105);"
        "INSERT INTO groupedhost (groupid, hostid) VALUES (105, 102);"
        "INSERT INTO statistics (id) VALUES (106);"
        "INSERT INTO event (id) VALUES (107);"
        "INSERT INTO users (id, uname) VALUES (108, 'u');"
        "INSERT INTO roles (id) VALUES (109);"
        "INSERT INTO rolerow (id, roleid) VALUES (110, 109);"
        "INSERT INTO rule (id) VALUES (111);"
        "INSERT INTO rulerow (id, ruleid) VALUES (112, 111);"
        "INSERT INTO actionrow (id, ruleid) VALUES (113, 111);"
        "INSERT INTO messageformat (id) VALUES (114);"
        "INSERT INTO message (id) VALUES (115);"
        "INSERT INTO mailserver (id) VALUES (116);"
        "INSERT INTO jabberserver (id) VALUES (117)");
  };
  // Database, pool and connection are declared in this order so that they are released in the
  // opposite one.
  SchemaDatabase reference(Dialect::SQLite);
  auto pool = dunnel::test::startedPool(reference.url(), 1, 1);
  PooledConnection sqlite = pool->getConnectionOrException();
  insert(*sqlite);
  insert(*c);
  // Dumps the tables in full, so NULL against a default value shows for each column the inserts
  // left out. The comparison cannot tell which of the two sides is right; it takes SQLite as the
  // measure.
  EXPECT_EQ(dumpOf(*c), dumpOf(*sqlite));
}

// The test before this one compares the defaults only with those of SQLite. This one states the
// value itself, 0, which still holds the schema files to it if a default were changed in all of
// them alike.
TEST_P(DatabaseSchemaTest, NewRowsTakeTheDefaultsTheReadersExpect) {
  // The programs' own inserts, which leave these columns out.
  c->execute(
      "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, "
      "servicetype, event, state, action, message, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      100, 1, 2, 3, 4, 5, 0, 1, 1, 1, "m", 1);
  // The insert leaves out isdefault, the column asked for below. The user name and password are
  // passed as null pointers, for a mail server without a login.
  c->execute(
      "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) VALUES(?, ?, ?, "
      "?, ?, ?)",
      101, "mail", 25, nullptr, nullptr, 0);
  c->execute("INSERT INTO jabberserver(id, hostname, port, uname, password) VALUES(?, ?, ?, ?, ?)",
             102, "chat", 5222, "a@b", "p");
  // Each query asks for the one column its insert left out. A NULL would come back as "NULL" and
  // not as "0", so a column that merely lost its default fails.
  struct Case {
    const char *query;
    const char *expected;
  } cases[] = {
      {"SELECT hasnotice FROM event WHERE id=100", "0"},
      {"SELECT isdefault FROM mailserver WHERE id=101", "0"},
      {"SELECT isdefault FROM jabberserver WHERE id=102", "0"},
  };
  // Compares the whole list of rows, so an insert that stored nothing fails here too, with an
  // empty list against one "0".
  for (const Case &k : cases)
    EXPECT_EQ(rowsOf(*c, k.query), std::vector<std::string>{k.expected}) << k.query;
}

// Rows that belong to a deleted row go with it, whichever statement deletes
// it; rows the programs keep on purpose stay.
TEST_P(DatabaseSchemaTest, DependentRowsGoWithTheirRow) {
  // Loads the rows the steps below delete, on top of the seed rows. The counts in the steps depend
  // on this set, so a row added to it changes the expected numbers.
  c->execute(dunnel::test::kDependentRows);
  // Counts the role tables together, so that a step shows not only what went but also that the
  // neighbouring tables lost nothing more.
  auto roles = [&] {
    return countsOf(*c, {"roles", "rolerow", "rolerowhost", "rolerowhostgroup", "rolerowpermission",
                         "userroles"});
  };
  // As for the roles, but with the action rows and the queue, which hang on the rule by another
  // branch than the rule rows do.
  auto rules = [&] {
    return countsOf(*c, {"rule", "rulerow", "rulerowhost", "rulerowhostgroup", "rulerowservice",
                         "rulerowservicegroup", "rulerowstate", "rulerowevent", "actionrow",
                         "actionrowtarget", "actionrowoption", "actionqueue"});
  };
  // The steps run in order on the same data, and each one starts from what the step before left.
  // The expected counts are therefore running totals: moving, adding or removing a step changes
  // the numbers of those after it.
  struct Step {
    const char *what;
    // May hold several statements, as the first step does. It puts a new message under an id used
    // before, and the count of 0 recipients shows that it did not inherit those of the old
    // message.
    const char *statements;
    // A function and not a text, because the counts have to be taken after the statements of the
    // step have run.
    std::function<std::string()> counts;
    // Taking the user away leaves 4 memberships, and taking role 110 away leaves 3: the seed rows
    // 7|4 and 8|5, and 100|4. From "user" to "role" the role rows go 3, 2, 1, and the last one
    // belongs to a seed role. Deleting the action rows alone empties the action tables and the
    // queue but leaves the rule and its rule rows at 1, until the rule itself goes.
    const char *expected;
  } steps[] = {
      // Emptying the stored queue, then a new message under the same id.
      {"message", "DELETE FROM message; INSERT INTO message (id, type, body) VALUES (130, 0, 'n')",
       [&] {
         return countsOf(*c, {"message", "messagerecipients"});
       },
       "message=1 messagerecipients=0"},
      // The seed roles hold two memberships of their own.
      {"user", "DELETE FROM users WHERE id=101", roles,
       "roles=3 rolerow=3 rolerowhost=1 rolerowhostgroup=1 rolerowpermission=3 userroles=4"},
      {"role rows of a role update", "DELETE FROM rolerow WHERE id=112", roles,
       "roles=3 rolerow=2 rolerowhost=1 rolerowhostgroup=0 rolerowpermission=2 userroles=4"},
      {"role", "DELETE FROM roles WHERE id=110", roles,
       "roles=2 rolerow=1 rolerowhost=0 rolerowhostgroup=0 rolerowpermission=1 userroles=3"},
      {"action rows of a rule update", "DELETE FROM actionrow WHERE ruleid=120", rules,
       "rule=1 rulerow=1 rulerowhost=1 rulerowhostgroup=1 rulerowservice=1 rulerowservicegroup=1 "
       "rulerowstate=1 rulerowevent=1 actionrow=0 actionrowtarget=0 actionrowoption=0 "
       "actionqueue=0"},
      {"rule", "DELETE FROM rule WHERE id=120", rules,
       "rule=0 rulerow=0 rulerowhost=0 rulerowhostgroup=0 rulerowservice=0 rulerowservicegroup=0 "
       "rulerowstate=0 rulerowevent=0 actionrow=0 actionrowtarget=0 actionrowoption=0 "
       "actionqueue=0"},
      // Deleting a host keeps its services and events for the reports.
      {"host", "DELETE FROM host WHERE id=200",
       [&] {
         return countsOf(*c, {"host", "service", "event"});
       },
       "host=0 service=1 event=1"},
  };
  // EXPECT lets the later steps run after a failure. As they build on each other, the first step
  // reported is the one to look at.
  for (const Step &step : steps) {
    c->execute(step.statements);
    EXPECT_EQ(step.counts(), step.expected) << step.what;
  }
  // User 100 had its membership in role 110 taken with that role, but must keep the one in seed
  // role 4. The count of 3 in the role step does not say whose memberships are left.
  EXPECT_EQ(rowsOf(*c, "SELECT userid, roleid FROM userroles WHERE userid=100"),
            std::vector<std::string>{"100|4"});
  // A row that would belong to no row is refused.
  EXPECT_NE(messageOf<SQLException>(
                [&] { c->execute("INSERT INTO messagerecipients VALUES (999, 'a@example.com')"); }),
            kNothingRaised);
  // The same for a table on the role side. No role row 999 exists, neither among the seed rows nor
  // among those loaded above, so storing the permission would leave it without an owner.
  EXPECT_NE(
      messageOf<SQLException>([&] { c->execute("INSERT INTO rolerowpermission VALUES (999, 1)"); }),
      kNothingRaised);
}

// Names, login names and agent ids are compared byte for byte, as the server
// compares them.
TEST_P(DatabaseSchemaTest, NamesLoginsAndAgentIdsCompareByteForByte) {
  // Under a collation that ignores case, the usual default on MySQL, the query below would find
  // both rows, 100 and 101, instead of 101 alone.
  c->execute("INSERT INTO name (id, name) VALUES (100, 'Web'), (101, 'web')");
  EXPECT_EQ(rowsOf(*c, "SELECT id FROM name WHERE name=?", "web"), std::vector<std::string>{"101"});
  // The seed rows already hold the login name 'admin', so this insert itself is part of the test:
  // a unique index that ignores case would refuse it and the exception would fail the test.
  c->execute("INSERT INTO users (id, uname) VALUES (102, 'Admin')");
  EXPECT_EQ(rowsOf(*c, "SELECT id FROM users WHERE uname=?", "Admin"),
            std::vector<std::string>{"102"});
  // The counterpart: the exact spelling of the seed user has to be refused. Together with the
  // insert above, this shows that the index is unique and yet tells the two spellings apart.
  EXPECT_NE(messageOf<SQLException>(
                [&] { c->execute("INSERT INTO users (id, uname) VALUES (103, 'admin')"); }),
            kNothingRaised);
  // Both checks once more for the agent id: 'a' and 'A' must go in side by side, while a second
  // 'a' must be refused just below.
  c->execute("INSERT INTO host (id, tavroid) VALUES (104, 'a'), (105, 'A')");
  EXPECT_NE(messageOf<SQLException>(
                [&] { c->execute("INSERT INTO host (id, tavroid) VALUES (106, 'a')"); }),
            kNothingRaised);
}

// A deleted host takes the role and rule rows that name it, and the roles and
// rules left without rows; other rows stay.
TEST_P(DatabaseSchemaTest, HostDeleteStatementsTakeTheRoleAndRuleRowsThatNameIt) {
  // Two roles and two rules, built alike. Role 110 has one row, which names host 200; role 120 has
  // two, 121 for host 200 and 122 for host 201. Rule 130 has the one row 131 for host 200, rule
  // 140 the rows 141 for host 200 and 142 for host 201. Each rule has an action row with a queue
  // entry, so that it shows which of them go along.
  c->execute(
      "INSERT INTO host (id, tavroid) VALUES (200, 'a'), (201, 'b');"
      "INSERT INTO users (id, uname) VALUES (100, 'u1');"
      "INSERT INTO roles (id, role, admin, active, builtin) VALUES (110, 'only 200', 0, 1, 0), "
      "(120, 'both', 0, 1, 0);"
      "INSERT INTO rolerow VALUES (111, 110), (121, 120), (122, 120);"
      "INSERT INTO rolerowhost VALUES (111, 200), (121, 200), (122, 201);"
      "INSERT INTO rolerowpermission VALUES (111, 2), (121, 2), (122, 2);"
      "INSERT INTO userroles VALUES (100, 110), (100, 120);"
      "INSERT INTO rule VALUES (130, 1, 1, 'only 200', 1, 0), (140, 1, 1, 'both', 1, 0);"
      "INSERT INTO rulerow VALUES (131, 130), (141, 140), (142, 140);"
      "INSERT INTO rulerowhost VALUES (131, 200), (141, 200), (142, 201);"
      "INSERT INTO actionrow VALUES (132, 130, 0, 0, -1), (143, 140, 0, 0, -1);"
      "INSERT INTO actionqueue VALUES (132, 400, 1, 1), (143, 400, 1, 1)");
  const long long host = 200;
  // The five statements belong together: between them a role or rule may already have lost its
  // rows while the host is still there. In a transaction, others see either none or all of it.
  c->beginTransaction();
  // Has to run while the role rows are still there. Roles with just one row include 110 but not
  // 120; roles with a row naming host 200 are 110 and 120; so only 110 goes, and takes row 111 and
  // the membership of user 100 with it. Were the role rows deleted first, 110 would have no row
  // left, would not appear in either subquery, and would remain as an empty role.
  c->execute(
      "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING "
      "COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhost WHERE "
      "rolerow.id=rolerowhost.rolerowid AND rolerowhost.hostid=?);",
      host);
  // What is left to take is row 121 of role 120. Row 122 names the other host and keeps the role
  // alive.
  c->execute(
      "DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhost WHERE "
      "hostid=?);",
      host);
  // Takes 131 and 141 along with their host entries. No rule is looked at yet, so rule 130 is
  // without rows until the next statement.
  c->execute(
      "DELETE FROM rulerow WHERE rulerow.id IN (SELECT rulerowid FROM rulerowhost WHERE "
      "hostid=?);",
      host);
  // Must follow the statement above, which is what leaves rule 130 without rows; rule 140 still
  // has 142. It takes any rule without rows, whichever host was deleted. With the rule go its
  // action row 132 and the queue entry of that. NOT IN would match nothing if the subquery
  // returned a NULL, so it depends on ruleid being filled in each rule row.
  c->execute("DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM rulerow);");
  c->execute("DELETE FROM host WHERE id=?;", host);
  c->commit();
  // Roles 4 and 5 and role row 6 are seed rows and have to survive, which shows that the
  // statements do not reach beyond the host given.
  struct Case {
    const char *query;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT id FROM roles ORDER BY id", {"4", "5", "120"}},
      {"SELECT id FROM rolerow ORDER BY id", {"6", "122"}},
      {"SELECT rolerowid, hostid FROM rolerowhost", {"122|201"}},
      {"SELECT rolerowid FROM rolerowpermission ORDER BY rolerowid", {"6", "122"}},
      {"SELECT roleid FROM userroles WHERE userid=100", {"120"}},
      {"SELECT id FROM rule", {"140"}},
      {"SELECT id FROM rulerow", {"142"}},
      {"SELECT actionrowid FROM actionqueue", {"143"}},
      {"SELECT id FROM host", {"201"}},
  };
  for (const Case &k : cases) EXPECT_EQ(rowsOf(*c, k.query), k.expected) << k.query;
}

// A deleted user takes the action rows it alone is the target of, with their
// queue, and the rules left without action rows; the user id is bound as a
// number against the text of the targets.
TEST_P(DatabaseSchemaTest, UserDeleteStatementsTakeTheUsersLoneActionsAndTheirQueue) {
  // Action row 121 of rule 120 has user 100 as its lone target; row 131 of rule 130 has the users
  // 100 and 7. Both have a queue entry, and the user also has a role, so that each kind of
  // dependent row can be followed.
  c->execute(
      "INSERT INTO users (id, uname) VALUES (100, 'u1');"
      "INSERT INTO userroles VALUES (100, 4);"
      "INSERT INTO rule VALUES (120, 1, 1, 'only u1', 1, 0), (130, 1, 1, 'both', 1, 0);"
      "INSERT INTO actionrow VALUES (121, 120, 0, 60, -1), (131, 130, 0, 0, -1);"
      "INSERT INTO actionrowtarget VALUES (121, '100'), (131, '100'), (131, '7');"
      "INSERT INTO actionqueue VALUES (121, 400, 1, 61), (131, 400, 1, 1)");
  const long long user = 100;
  c->beginTransaction();
  // Has to run before the targets are deleted. Action rows with just one target are 121, those
  // that name user 100 are 121 and 131, so 121 goes, with its target and its queue entry. In the
  // other order 121 would be left without a target, and the alert query in ServerStatementsPrepare
  // takes an action row without targets as meant for all users that have an e-mail address.
  c->execute(
      "DELETE FROM actionrow WHERE id IN (SELECT actionrowid FROM actionrowtarget GROUP BY "
      "actionrowid HAVING COUNT(*)=1) AND id IN (SELECT actionrowid FROM actionrowtarget WHERE "
      "target=?);",
      user);
  // Now only shared action rows can still name the user. 131 loses '100' and keeps '7', so it does
  // not become a row without targets.
  c->execute("DELETE FROM actionrowtarget WHERE target=?;", user);
  // Rule 120 lost its last action row two statements before and goes; rule 130 still has 131. As
  // in the host test, the statement takes any rule in that state, and depends on no action row
  // having a NULL ruleid.
  c->execute("DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM actionrow);");
  // Takes the memberships of the user with it, which is why no statement here names userroles.
  c->execute("DELETE FROM users WHERE id=?;", user);
  c->commit();
  // The empty list in the last case means that the query must return no row at all.
  struct Case {
    const char *query;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT id FROM rule", {"130"}},
      {"SELECT actionrowid FROM actionqueue", {"131"}},
      {"SELECT actionrowid, target FROM actionrowtarget", {"131|7"}},
      {"SELECT roleid FROM userroles WHERE userid=100", {}},
  };
  for (const Case &k : cases) EXPECT_EQ(rowsOf(*c, k.query), k.expected) << k.query;
}

// Action targets hold user ids as text; they are compared with users.id
// through a cast that must keep all 64 bits.
TEST_P(DatabaseSchemaTest, TargetsCastToUserIdsBeyond32Bits) {
  // Larger than 2^32 = 4294967296. A cast that kept only the low 32 bits would give 5000000000 -
  // 4294967296 = 705032704, which matches no user, and the query would come back empty.
  const long long far = 5000000000LL;
  c->execute("INSERT INTO users (id, uname, email) VALUES (?, 'far', 'far@example.com')", far);
  // The second target, '7', has to be left out of the result: the query asks for a user with an
  // e-mail address, and the test has given one to user 5000000000 only.
  c->execute(
      "INSERT INTO rule VALUES (120, 1, 1, 'rule', 1, 0);"
      "INSERT INTO actionrow VALUES (121, 120, 0, 0, -1);"
      "INSERT INTO actionrowtarget VALUES (121, '5000000000'), (121, '7')");
  // The cast turns the text of the target into a number and not the id into a text, so that both
  // sides are compared as 64-bit integers. The value 121 is bound to the action row and not to the
  // user.
  EXPECT_EQ(rowsOf(*c,
                   forDialect("SELECT t.target FROM users u, actionrowtarget t WHERE "
                              "t.actionrowid=? AND u.id=CAST(t.target AS {int64}) AND u.email "
                              "IS NOT NULL AND u.email!=''",
                              dialect()),
                   121),
            std::vector<std::string>{"5000000000"});
}

// The statements of the server, its realm and its session store, with their
// printf arguments filled in; each names the tables and columns it needs.
TEST_P(DatabaseSchemaTest, ServerStatementsPrepare) {
  // The statements are prepared and not run, so the ids in them need not exist and the tables keep
  // their rows. Preparing still makes the database resolve the names of tables and columns and
  // parse the SQL, which is where the dialects differ. A statement that casts to an id writes
  // {int64}; one whose SQL changes in the server has to be changed here as well.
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
      "e.active, (SELECT email FROM users WHERE users.id=CAST(art.target AS {int64})) target, "
      "ar.action, e.hostid, CAST(art.target AS {int64}) FROM event AS e, actionrow AS ar, "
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
      "u.id=CAST(t.target AS {int64}) AND u.email IS NOT NULL AND u.email!='';",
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
      "platformmachine=?, platformcpu=?, platformmemory=?, platformswap=?, platformuptime=? "
      "WHERE id=?;",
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
      "DELETE FROM actionqueue WHERE actionrowid IN (SELECT id FROM actionrow WHERE ruleid=1);",
      "DELETE FROM actionqueue WHERE created_at < process_at AND eventid NOT IN (SELECT id FROM "
      "event WHERE active=1);",
      "DELETE FROM actionqueue WHERE process_at<=1 AND actionrowid IN (SELECT id FROM actionrow "
      "WHERE action IN (0,1));",
      "DELETE FROM actionrowtarget WHERE target=?;",
      "DELETE FROM event WHERE collectedsec < 1;",
      "DELETE FROM eventfilter WHERE eventid NOT IN (SELECT id FROM event WHERE active=1);",
      "DELETE FROM groupedhost WHERE groupid=? AND hostid=?;",
      "DELETE FROM groupedservices WHERE servicegroupid=?;",
      "DELETE FROM hostgroup WHERE id=1;",
      "DELETE FROM jabberserver WHERE id=1;",
      "DELETE FROM mailserver WHERE id=1;",
      "DELETE FROM messageformat WHERE id=1;",
      "DELETE FROM rolerow WHERE roleid=1;",
      "DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhost WHERE hostid=1);",
      "DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhostgroup WHERE "
      "hostgroupid=1);",
      "DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM actionrow);",
      "DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM rulerow);",
      "DELETE FROM rulerow WHERE id IN (SELECT rulerowid FROM rulerowhostgroup WHERE "
      "hostgroupid=1);",
      "DELETE FROM rulerow WHERE ruleid=1;",
      "DELETE FROM rulerow WHERE rulerow.id IN (SELECT rulerowid FROM rulerowhost WHERE hostid=1);",
      "DELETE FROM service WHERE id=?;",
      "DELETE FROM servicegroup WHERE id=?;",
      "DELETE FROM statistics WHERE id=?;",
      "DELETE FROM statistics_events;",
      "DELETE FROM statistics_string WHERE collectedsec<1;",
      "DELETE FROM userroles WHERE roleid=1 AND userid=?;",
      "DELETE FROM userroles WHERE userid=1;",
      "DELETE FROM users WHERE id=?;",
      "SELECT * FROM users WHERE uname=?;",
      "SELECT DISTINCT e.service_nameid, 0 as created_at, 0 as monitoringstate, e.service_nameid, "
      "e.collectedsec, e.service_nameid, e.servicetype, e.event, e.state, e.collectedusec FROM "
      "event e WHERE e.hostid = 1 AND e.collectedsec >= 1 ORDER BY e.collectedsec, e.collectedusec "
      "ASC;",
      "SELECT DISTINCT nameid, name FROM servicegroup, name WHERE servicegroup.nameid=name.id AND "
      "servicegroup.hostid=1 ORDER BY name;",
      "SELECT DISTINCT nameid, name FROM servicegroup, name WHERE servicegroup.nameid=name.id "
      "ORDER BY name;",
      "SELECT DISTINCT nameid, name, type FROM service, name WHERE service.nameid=name.id AND "
      "service.hostid=1 ORDER BY name, type;",
      "SELECT DISTINCT nameid, name, type FROM service, name WHERE service.nameid=name.id ORDER BY "
      "name, type;",
      "SELECT DISTINCT platformmachine FROM host WHERE platformmachine IS NOT NULL ORDER BY "
      "platformmachine",
      "SELECT DISTINCT platformname FROM host WHERE platformname IS NOT NULL ORDER BY platformname",
      "SELECT DISTINCT service.nameid, name.name, service.type FROM hostgroup, groupedhost, "
      "service, name WHERE hostgroup.id=1 AND hostgroup.id=groupedhost.groupid AND "
      "groupedhost.hostid=service.hostid AND service.nameid=name.id ORDER BY name.name;",
      "SELECT DISTINCT servicegroup.nameid, name.name FROM hostgroup, groupedhost, servicegroup, "
      "name WHERE hostgroup.id=1 AND hostgroup.id=groupedhost.groupid AND "
      "groupedhost.hostid=servicegroup.hostid AND servicegroup.nameid=name.id ORDER BY name.name;",
      "SELECT MIN(collectedsec) FROM event",
      "SELECT MIN(collectedsec) FROM event WHERE hostid=1",
      "SELECT MIN(process_at)+1 FROM actionqueue WHERE actionrowid IN (SELECT id FROM actionrow "
      "WHERE action IN (0,1));",
      "SELECT ar.id, ar.action, ar.repetition, ar.timeout FROM actionrow ar WHERE ar.ruleid=1;",
      "SELECT auditdefaultpasswords, auditmd5passwords FROM ostrane;",
      "SELECT checktavroversion, checkostraneversion FROM ostrane;",
      "SELECT deferredsize, retry, minbackoff, maxbackoff, flush FROM messagequeue;",
      "SELECT event.hostid, (SELECT name from name WHERE name.id=host.nameid), event.collectedsec, "
      "(SELECT name from name WHERE name.id=event.service_nameid), event.servicetype, event.event, "
      "event.state, event.action, event.message, event.hasnotice FROM event, host WHERE event.id=1 "
      "AND event.hostid=host.id;",
      "SELECT event.hostid, event.service_nameid, COUNT(*) FROM event GROUP BY event.hostid, "
      "event.service_nameid;",
      "SELECT flush, maxmsgsize, maxmsgevents FROM messagequeue;",
      "SELECT hostid FROM event WHERE active=1 AND event=1;",
      "SELECT hostid, service_nameid, COUNT(*) FROM event WHERE collectedsec < 1 GROUP BY hostid, "
      "service_nameid ORDER BY hostid, service_nameid;",
      "SELECT id, created_at, updated_at, description, active, operator FROM rule ORDER BY id;",
      "SELECT id, hostname, port, uname, password FROM jabberserver ORDER BY hostname",
      "SELECT id, hostname, port, uname, password, usessl FROM mailserver ORDER BY hostname",
      "SELECT id, role, description, admin, active, builtin FROM roles ORDER BY id;",
      "SELECT id, uname, email, imtype, imname FROM users ORDER BY uname;",
      "SELECT id, uname, fullname, image, title, email, mobile, imname, imtype FROM users ORDER BY "
      "fullname",
      "SELECT name, id FROM name;",
      "SELECT name, value FROM actionrowoption WHERE actionrowid=1",
      "SELECT programtimeout FROM ostrane;",
      "SELECT purgeanalytics FROM ostrane;",
      "SELECT purgeevents FROM ostrane;",
      "SELECT schemaversion FROM ostrane;",
      "SELECT skew FROM ostrane;",
      "SELECT statusheartbeat FROM host WHERE id=1;",
      "SELECT t.target FROM actionrowtarget t WHERE t.actionrowid=1;",
      "SELECT userid FROM userroles WHERE roleid=1;",
      "SELECT welcome FROM ostrane;",
      "UPDATE actionqueue SET process_at=0 WHERE created_at<=1 AND eventid NOT IN (SELECT id FROM "
      "event WHERE active=1) AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (0,1));",
      "UPDATE event SET active=0 WHERE active=1 AND hostid=1 AND service_nameid=1 AND event=1;",
      "UPDATE event SET active=0 WHERE active=1 AND hostid=1 AND service_nameid=1;",
      "UPDATE event SET active=0 WHERE active=1 AND hostid=1;",
      "UPDATE event SET hasnotice=1 WHERE id=1;",
      "UPDATE host SET statusheartbeat=1 WHERE id=1;",
      "UPDATE hostgroup SET nameid=1 WHERE id=1;",
      "UPDATE messagequeue SET flush=1, maxmsgevents=1;",
      "UPDATE ostrane SET auditmd5passwords=1;",
      "UPDATE ostrane SET checkostraneversion=1;",
      "UPDATE ostrane SET checktavroversion=1;",
      "UPDATE ostrane SET purgeanalytics=1;",
      "UPDATE ostrane SET purgeevents=1;",
      "UPDATE ostrane SET skew=1;",
      "UPDATE ostrane SET welcome=0;",
      "UPDATE roles SET active=1 WHERE id=1;",
      "UPDATE rule SET active=1, updated_at=1 WHERE id=1;",
      "select ctime from session where id=?;",
      "delete from session where id = ?;",
      "DELETE FROM session WHERE context = ? AND atime < ? AND itime >= 0;",
  };
  // Goes through the whole list even after a failure, so that one run reports each statement a
  // database refuses.
  for (const char *sql : statements) {
    // Replaces the cast marker; without it the braces would be a syntax error on all three
    // databases.
    std::string statement = forDialect(sql, dialect());
    // Comparing the message, instead of only asking whether something was thrown, puts the
    // database's own explanation into the failure, next to the statement as it was sent.
    EXPECT_EQ(messageOf<SQLException>([&] { c->prepareStatement(statement); }), kNothingRaised)
        << statement;
    // The statements share the one connection of the test, so it is cleared after each, whether or
    // not the statement could be prepared.
    c->clear();
  }
}

}  // namespace
