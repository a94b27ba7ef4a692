// Services: the LED and status text table, the statistic lookup of the
// setters, and the writes on each database, read back the way loading does,
// with a failed write that keeps the marks for the next synchronisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Connection.hpp"
#include "DatabaseSupport.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "TestSupport.hpp"
#include "core/Config.hpp"
#include "core/Sequence.hpp"
#include "core/ServiceObject.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

// Stands in for the host a service belongs to. The fields feed the getters, so a test can change
// the host under a living service. Calls to removeStatistics are gathered as ids in a set, which a
// test can compare without regard to their order.
class FakeHost : public ServiceHost {
 public:
  std::int64_t hostId() const override { return id_; }
  int hostStatus() const override { return status_; }
  int hostHeartbeat() const override { return heartbeat_; }
  void removeStatistics(const Statistics &statistics) override { removed.insert(statistics.id()); }

  // The defaults describe a host that is up: status 0 and a heartbeat, so no service reads
  // "Offline" unless a test asks for it. The id 7000 comes back in the expected log lines as
  // hostid=7000.
  std::int64_t id_ = 7000;
  int status_ = 0;
  int heartbeat_ = 1;
  std::set<std::int64_t> removed;
};

// Counts the places where part occurs in text. The search resumes one character after each hit, so
// overlapping hits count too: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Each row sets up one host and one service and names the LED and text they must give. A null text
// means that the description from Config for the same type, status and hint is expected unchanged.
TEST(ServiceObjectTest, LedAndStatusText) {
  struct Case {
    const char *what;
    int hostStatus, heartbeat;
    int monitoringState, monitoringMode, onReboot;
    std::uint32_t status, hint;
    int type, action;
    ServiceObject::Led led;
    const char *text;
  };
  using S = ServiceObject;
  // The hint marks which status bits are mere changes. Status 0x1 with hint 0x1 leaves no other
  // bit, hence Orange; status 0x3 with hint 0x1 leaves 0x2 as a real failure, hence Red. The host
  // comes first: without a heartbeat even a failing service is Grey and "Offline". With
  // monitoringState 0, either onReboot 2 or monitoringMode 2 gives the manual text, onReboot 1
  // gives Grey without it, and neither gives Orange.
  const Case cases[] = {
      {"change only", 0, 1, 1, 0, 0, 0x1, 0x1, 3, 0, S::Orange, nullptr},
      {"failure besides a change", 0, 1, 1, 0, 0, 0x3, 0x1, 3, 0, S::Red, nullptr},
      {"restart after a failure", 0, 1, 1, 0, 0, 0x1, 0, 3, 0, S::Red, nullptr},
      {"no heartbeat", 0, 0, 1, 0, 0, 0x2, 0, 3, 0, S::Grey, "Offline"},
      {"no heartbeat, restart pending", 0, 0, 1, 0, 0, 0, 0, 3, 2, S::Grey,
       "Offline - Restart pending"},
      {"inactive host", 1, 1, 1, 0, 0, 0, 0, 3, 0, S::Grey, "Offline"},
      {"ignored host", 2, 1, 1, 0, 0, 0, 0, 3, 0, S::Green, "Running"},
      {"unmonitored on reboot 2", 0, 1, 0, 0, 2, 0, 0, 3, 0, S::Grey, "Not monitored (manual)"},
      {"unmonitored manual mode", 0, 1, 0, 2, 0, 0, 0, 3, 0, S::Grey, "Not monitored (manual)"},
      {"unmonitored on reboot 1", 0, 1, 0, 0, 1, 0, 0, 3, 0, S::Grey, "Not monitored"},
      {"unmonitored", 0, 1, 0, 0, 0, 0, 0, 3, 0, S::Orange, "Not monitored"},
      {"initializing", 0, 1, 3, 0, 0, 0x1, 0, 3, 0, S::Grey, "Initializing"},
      {"waiting", 0, 1, 5, 0, 0, 0, 0, 3, 0, S::Green, "Running (Waiting)"},
      {"healthy, stop pending", 0, 1, 1, 0, 0, 0, 0, 3, 3, S::Green, "Running - Stop pending"},
      // Codes outside the tables leave their piece out.
      {"unknown type", 0, 1, 1, 0, 0, 0, 0, 9, 0, S::Green, ""},
      {"negative type, waiting", 0, 1, 5, 0, 0, 0, 0, -1, 0, S::Green, " (Waiting)"},
      {"unknown type, failing", 0, 1, 1, 0, 0, 0x1, 0, 9, 0, S::Red, "Checksum failed"},
      {"unknown action", 0, 1, 1, 0, 0, 0, 0, 3, 8, S::Green, "Running"},
      {"negative action", 0, 0, 1, 0, 0, 0, 0, 3, -1, S::Grey, "Offline"},
      {"unknown type and action", 0, 1, 1, 0, 0, 0, 0, 9, 8, S::Green, ""},
  };
  for (const Case &c : cases) {
    // Host and service are made anew for each row, so nothing set by one case reaches the next.
    FakeHost host;
    host.status_ = c.hostStatus;
    host.heartbeat_ = c.heartbeat;
    ServiceObject s(host, 1);
    s.monitoringState = c.monitoringState;
    s.monitoringMode = c.monitoringMode;
    s.onReboot = c.onReboot;
    s.status = c.status;
    s.statusHint = c.hint;
    s.type = c.type;
    s.action = c.action;
    EXPECT_EQ(s.led(), c.led) << c.what;
    // Rows with a null text have action 0 and monitoringState 1, so no suffix such as " - Stop
    // pending" or " (Waiting)" has to be added to the description.
    std::string expected =
        c.text ? c.text : Config::getDescriptionServiceStatus(c.type, c.status, c.hint);
    EXPECT_EQ(s.statusText(), expected) << c.what;
  }
}

TEST(ServiceObjectTest, StatusTextIsBoundedBy256Bytes) {
  FakeHost host;
  ServiceObject s(host, 1);
  s.type = 3;
  s.monitoringState = 1;
  // Runs through actions 0 to 7, since the pending action lengthens the text; 8 is already an
  // unknown code in the table above and adds nothing.
  for (int action = 0; action <= 7; action++) {
    s.action = action;
    EXPECT_LT(s.statusText().size(), ServiceObject::kStatusSize);
  }
}

TEST(ServiceObjectTest, SettersFindTheStatisticByTypeAndDescriptor) {
  FakeHost host;
  ServiceObject s(host, 1);
  // The first call creates the statistic and the second finds it again by type and descriptor, so
  // there is still one, now with the value 2.
  s.setInt(10, "", 100, 1);
  s.setInt(10, "", 110, 2);
  EXPECT_EQ(s.statistics().size(), 1u);
  EXPECT_EQ(s.statistics(10, "")->data().intValue(), 2);

  // Descriptors are matched without regard to case: "A" updates the statistic created as "a",
  // while "b" below makes a new one.
  s.setInt(11, "a", 100, 1);
  s.setInt(11, "A", 110, 3);
  EXPECT_EQ(s.statistics().size(), 2u);
  s.setInt(11, "b", 110, 4);
  ASSERT_EQ(s.statistics().size(), 3u);
  EXPECT_EQ(s.statistics(11, "a")->data().intValue(), 3);
  EXPECT_EQ(s.statistics(11, "B")->data().intValue(), 4);
  // A lookup needs both parts of the key. Type 11 exists only with the descriptors "a" and "b",
  // and type 12 not at all, so both lookups give null.
  EXPECT_EQ(s.statistics(11, ""), nullptr);
  EXPECT_EQ(s.statistics(12, "a"), nullptr);

  // A statistic of one kind refuses a value of another; a second statistic
  // of one type and descriptor is refused.
  EXPECT_THROW(s.setDouble(10, "", 120, 1.5), yurn::AssertException);
  // "B" collides with the "b" set above, because the duplicate check ignores case as the lookup
  // does.
  EXPECT_THROW(s.addStatistics(std::make_unique<Statistics>(11, StatisticsData::Int, "B")),
               yurn::AssertException);
  // Neither refused call left anything behind: the count is still the 3 from before.
  EXPECT_EQ(s.statistics().size(), 3u);
  // A negative name id is refused by the constructor.
  EXPECT_THROW(ServiceObject(host, -1), yurn::AssertException);

  // The report reader marks everything stale; what is set again is fresh.
  for (const auto &st : s.statistics()) st->data().setStale(true);
  s.setInt(11, "A", 130, 5);
  EXPECT_FALSE(s.statistics(11, "a")->data().stale());
  EXPECT_TRUE(s.statistics(11, "b")->data().stale());
}

// Runs each test once per database dialect, on a schema of its own, with helpers that load and
// save services in the order a host would.
class ServiceObjectDatabaseTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "not configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 2);
    // The sequence is seeded from the new database before any save, because executeSave draws the
    // ids of new rows from it.
    sequence_.init(*pool_);
  }

  // The services of host read back as loading reads them.
  std::vector<std::unique_ptr<ServiceObject>> load(dunnel::Connection &con, FakeHost &host) {
    std::vector<std::unique_ptr<ServiceObject>> services;
    // The services are read to the end before the statistics are queried, so the two result sets
    // are never read in turns on the one connection. Ordering by id lets tests compare by
    // position.
    dunnel::ResultSet &rs =
        con.executeQuery("SELECT * FROM service WHERE hostid=? ORDER BY id;", host.hostId());
    while (rs.next()) services.push_back(ServiceObject::load(host, rs));
    for (auto &s : services) {
      dunnel::ResultSet &st = con.executeQuery(
          "SELECT id, type, datatype, descriptor FROM statistics WHERE serviceid=? ORDER BY id;",
          s->id());
      while (st.next()) {
        // Columns are numbered from 1 in the order of the SELECT: id, type, datatype, descriptor.
        // A NULL descriptor becomes the empty string.
        auto loaded = std::make_unique<Statistics>(st.getInt(2),
                                                   static_cast<StatisticsData::Kind>(st.getInt(3)),
                                                   st.getString(4).value_or(""));
        // Marks the statistic as having a row under this id; without it the next synchronise would
        // insert it a second time.
        loaded->setStored(st.getLLong(1));
        loaded->setServiceId(s->id());
        s->addStatistics(std::move(loaded));
      }
    }
    return services;
  }

  // What the host's synchronisation does: services, then their statistics.
  bool synchronise(dunnel::Connection &con, std::vector<std::unique_ptr<ServiceObject>> &services) {
    dunnel::PreparedStatement &save = ServiceObject::prepareSave(con);
    dunnel::PreparedStatement &update = ServiceObject::prepareUpdate(con);
    dunnel::PreparedStatement &statistic = Statistics::prepareSave(con);
    bool ok = true;
    for (auto &s : services) {
      // The &= does not short-circuit, so a service that fails does not keep the later ones from
      // being written; the result is true only if every write succeeded.
      ok &= s->stored() ? s->executeUpdate(update) : s->executeSave(save, sequence_);
      // A service whose insert failed has no row yet, so its statistics wait for a run in which it
      // is stored.
      if (!s->stored()) continue;
      for (const auto &st : s->statistics())
        if (!st->stored()) ok &= st->executeSave(statistic, sequence_);
    }
    return ok;
  }

  // Compares a service as written with the same one as loaded; the order matters, because b must
  // have an empty hint whatever a holds. The schedule's cycle and cron fields are not compared
  // here, since a write may blank them.
  static void expectSame(const ServiceObject &a, const ServiceObject &b) {
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.nameId(), b.nameId());
    EXPECT_EQ(a.flags(), b.flags());
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(b.statusHint, 0u);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.monitoringState, b.monitoringState);
    EXPECT_EQ(a.monitoringMode, b.monitoringMode);
    EXPECT_EQ(a.onReboot, b.onReboot);
    EXPECT_EQ(a.statusModified, b.statusModified);
    EXPECT_EQ(a.createdAt, b.createdAt);
    EXPECT_EQ(a.updatedAt, b.updatedAt);
    EXPECT_EQ(a.everyType, b.everyType);
    ASSERT_EQ(a.statistics().size(), b.statistics().size());
    for (const auto &st : a.statistics()) {
      // Looks the partner up by its key rather than by position, so the order of the statistics
      // does not matter.
      const Statistics *other = b.statistics(st->type(), st->descriptor());
      ASSERT_NE(other, nullptr) << st->type();
      EXPECT_EQ(other->id(), st->id());
      EXPECT_EQ(other->serviceId(), a.id());
      EXPECT_EQ(other->data().kind(), st->data().kind());
    }
  }

  // The pool is declared after the database and so destroyed before it, which closes the
  // connections while the database still exists.
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  FakeHost host_;
};

TEST_P(ServiceObjectDatabaseTest, WrittenServicesReadBackTheSame) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  std::vector<std::unique_ptr<ServiceObject>> services;
  const int everyTypes[] = {0, 1, 2, 3};
  for (int every : everyTypes) {
    auto s = std::make_unique<ServiceObject>(host_, 500 + every);
    // As a signed 32-bit value this is -2147483645, so the test fails if the sign is mishandled on
    // the way in or out.
    s->status = 0x80000003u;    // the top bit survives as an int column
    s->statusHint = s->status;  // changes only
    s->type = every + 1;
    s->monitoringState = 5;
    s->monitoringMode = every % 3;
    s->onReboot = 1;
    s->statusModified = 4102444800LL + every;  // past 2038
    s->everyType = every;
    // Cycle and cron are set for all four schedule types on purpose, so that the write itself has
    // to drop what does not apply.
    s->everyCycleNumber = 6;
    s->everyCycleCounter = 2;
    s->everyCron = "*/5 * * * *";
    s->setInt(10, "", 100, 7);
    s->setDouble(20, "disk", 100, 0.25);
    s->logString(30, "", 100, "running");
    s->setAggregate(40, "", StatisticsAggregate::timeframes(4102444800LL), 1.5);
    services.push_back(std::move(s));
  }
  ASSERT_TRUE(synchronise(*con, services));

  // The schedule's fields that do not apply to its type are written empty.
  struct Schedule {
    int number, counter;
    const char *cron;
  };
  // One row per everyType from 0 to 3: type 0 keeps nothing, type 1 keeps the cycle 6 and 2, types
  // 2 and 3 keep the cron line.
  const Schedule written[] = {{0, 0, ""}, {6, 2, ""}, {0, 0, "*/5 * * * *"}, {0, 0, "*/5 * * * *"}};
  dunnel::ResultSet &rs = con->executeQuery(
      "SELECT everycyclenumber, everycyclecounter, everycron, statushint FROM service WHERE "
      "hostid=? ORDER BY id;",
      host_.hostId());
  for (const Schedule &w : written) {
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.getInt(1), w.number);
    EXPECT_EQ(rs.getInt(2), w.counter);
    EXPECT_EQ(rs.getString(3).value_or("<null>"), w.cron);
    // The cast to 32 bits gives the same value whether the column comes back as a negative number
    // or as a large positive one.
    EXPECT_EQ(static_cast<std::uint32_t>(rs.getLLong(4)), 0x80000003u);
  }
  EXPECT_FALSE(rs.next());

  auto loaded = load(*con, host_);
  ASSERT_EQ(loaded.size(), services.size());
  for (size_t i = 0; i < services.size(); i++) expectSame(*services[i], *loaded[i]);
  // Until the next report stored changes show red, their hint being lost.
  EXPECT_EQ(services[0]->led(), ServiceObject::Orange);
  // The loaded hint is 0, so the bits of 0x80000003 no longer count as changes but as failures.
  EXPECT_EQ(loaded[0]->led(), ServiceObject::Red);

  // An update rewrites the state; a new statistic joins its service.
  ServiceObject &changed = *loaded[1];
  // This service was written with everyType 1, so the update also has to move it from a cycle to a
  // cron schedule.
  changed.status = 0;
  changed.monitoringState = 1;
  changed.everyType = 2;
  changed.everyCron = "0 3 * * *";
  changed.setInt(11, "new", 200, 9);
  ASSERT_TRUE(synchronise(*con, loaded));
  auto again = load(*con, host_);
  ASSERT_EQ(again.size(), loaded.size());
  for (size_t i = 0; i < loaded.size(); i++) expectSame(*loaded[i], *again[i]);
  EXPECT_EQ(again[1]->everyCron, "0 3 * * *");
  // The four statistics written at first plus the new one; a stored statistic inserted again would
  // raise the number.
  EXPECT_EQ(again[1]->statistics().size(), 5u);
}

TEST_P(ServiceObjectDatabaseTest, DeleteRemovesTheRowAndTheHostsStatistics) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  std::vector<std::unique_ptr<ServiceObject>> services;
  services.push_back(std::make_unique<ServiceObject>(host_, 1));
  services.push_back(std::make_unique<ServiceObject>(host_, 2));
  services[0]->setInt(10, "", 100, 1);
  services[0]->setInt(10, "b", 100, 1);
  ASSERT_TRUE(synchronise(*con, services));
  // Added after the synchronisation, so it has no row and must not be among the ids the host is
  // told to remove.
  services[0]->setInt(10, "unstored", 100, 1);

  dunnel::PreparedStatement &remove = ServiceObject::prepareDelete(*con);
  EXPECT_TRUE(services[0]->executeDelete(remove));
  std::set<std::int64_t> stored;
  // The service keeps its statistics in memory after the delete, so the expected ids can still be
  // gathered from it.
  for (const auto &st : services[0]->statistics())
    if (st->stored()) stored.insert(st->id());
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(host_.removed, stored);
  auto loaded = load(*con, host_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->id(), services[1]->id());

  // A service never stored issues no statement: the table being gone does
  // not matter.
  con->execute("DROP TABLE service;");
  ServiceObject fresh(host_, 3);
  EXPECT_TRUE(fresh.executeDelete(remove));
}

TEST_P(ServiceObjectDatabaseTest, FailedWritesLogOneLineAndAreRepeated) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  std::vector<std::unique_ptr<ServiceObject>> services;
  services.push_back(std::make_unique<ServiceObject>(host_, 1));
  ASSERT_TRUE(synchronise(*con, services));
  services.push_back(std::make_unique<ServiceObject>(host_, 2));
  services[1]->status = 4;
  ServiceObject &stored = *services[0];
  ServiceObject &added = *services[1];
  stored.status = 8;

  // All three statements are prepared while the table still has its name, so that the failures
  // come from running them and not from preparing them.
  dunnel::PreparedStatement &save = ServiceObject::prepareSave(*con);
  dunnel::PreparedStatement &update = ServiceObject::prepareUpdate(*con);
  dunnel::PreparedStatement &remove = ServiceObject::prepareDelete(*con);
  // Renaming the table makes every write fail yet keeps its rows, so that the same writes can
  // succeed once it is renamed back.
  con->execute("ALTER TABLE service RENAME TO service_away;");
  testing::internal::CaptureStderr();
  bool saved = added.executeSave(save, sequence_);
  bool updated = stored.executeUpdate(update);
  bool deleted = stored.executeDelete(remove);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved);
  EXPECT_FALSE(updated);
  EXPECT_FALSE(deleted);
  // Three failed writes must give three lines, so an error message spread over several lines would
  // fail here.
  EXPECT_EQ(count(err, "\n"), 3u) << err;
  EXPECT_EQ(count(err, "Service: database insert error (hostid=7000, serviceid=" +
                           std::to_string(added.id()) + ") -- "),
            1u)
      << err;
  EXPECT_EQ(count(err, "Service: database update error (hostid=7000, serviceid=" +
                           std::to_string(stored.id()) + ") -- "),
            1u)
      << err;
  EXPECT_EQ(count(err, "Service: database delete error"), 1u) << err;

  // The insert keeps its id and its marks, so the next run repeats it.
  std::int64_t id = added.id();
  // The id is drawn before the insert runs and survives its failure, so a nonzero id does not
  // prove that a row exists; stored() does.
  EXPECT_NE(id, 0);
  EXPECT_FALSE(added.stored());
  con->execute("ALTER TABLE service_away RENAME TO service;");
  // The failed delete left the first service stored, so it takes the update path again, while the
  // second takes the insert path with the id it already has.
  ASSERT_TRUE(synchronise(*con, services));
  EXPECT_EQ(added.id(), id);
  auto loaded = load(*con, host_);
  ASSERT_EQ(loaded.size(), 2u);
  expectSame(stored, *loaded[0]);
  expectSame(added, *loaded[1]);
  EXPECT_EQ(loaded[0]->status, 8u);
  EXPECT_EQ(loaded[1]->status, 4u);
}

// Dialects without a configured database are instantiated as well, and skip themselves in SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, ServiceObjectDatabaseTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
