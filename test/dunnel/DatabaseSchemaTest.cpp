#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Connection.hpp"
#include "DatabaseSupport.hpp"
#include "ResultSet.hpp"

using namespace dunnel;
using dunnel::test::Dialect;
using dunnel::test::ScratchDatabase;

namespace {

class DatabaseSchemaTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
  }
};

INSTANTIATE_TEST_SUITE_P(Databases, DatabaseSchemaTest,
                         ::testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

TEST_P(DatabaseSchemaTest, TheSchemaFileLoadsWithItsSeedRows) {
  const char *file = dunnel::test::pick(GetParam(), "sqlite.sql", "postgresql.sql", "mysql.sql");
  std::ifstream in(std::string(OSTRANE_SOURCE_DIR) + "/db/" + file);
  ASSERT_TRUE(in.good()) << file;
  std::stringstream text;
  text << in.rdbuf();

  ScratchDatabase database(GetParam());
  auto pool = dunnel::test::startedPool(database.url(), 1, 1);
  PooledConnection c = pool->getConnectionOrException();
  c->execute(text.str());

  ResultSet &version = c->executeQuery("SELECT schemaversion FROM ostrane");
  ASSERT_TRUE(version.next());
  EXPECT_EQ(version.getInt(1), 23);
  EXPECT_FALSE(version.next());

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
    ResultSet &r = c->executeQuery(k.query);
    std::string seen;
    while (r.next())
      for (int i = 1; i <= r.getColumnCount(); i++)
        seen += (seen.empty() ? "" : ",") + std::string(r.getString(i).value());
    EXPECT_EQ(seen, k.expected) << k.query;
  }
}

}  // namespace
