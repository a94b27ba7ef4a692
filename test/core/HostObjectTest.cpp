// Hosts: the status text, LED, CPU and memory figures, the host and service
// orders (also walked by two readers at once), the agent service and URL, and on each database the
// host row, its services, service groups and statistics written and read back the way loading reads
// them, with failed writes that leave what the next run repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Connection.hpp"
#include "DatabaseSupport.hpp"
#include "ResultSet.hpp"
#include "core/Config.hpp"
#include "core/HostObject.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"
#include "net/URL.hpp"
#include "system/Time.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
namespace ServiceType = Config::ServiceType;

// Counts overlapping matches too, since the search goes on one character after each hit rather
// than after the whole match: "aa" is found twice in "aaa". The database tests use it to check how
// often a message was logged.
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A name table on a scratch database of dialect, as the server loads it.
class Model {
 public:
  // The initialiser list needs database_ built first, because the pool takes its URL. The queue
  // comes from its member initialiser, so it exists by the time the body hands it to Name. The
  // sequence is initialised before the name table is built on it, and onload gets a pooled
  // connection of its own.
  explicit Model(Dialect dialect)
      : database_(dialect), pool_(dunnel::test::startedPool(database_.url(), 1, 4)) {
    sequence.init(*pool_);
    names = std::make_unique<Name>(*pool_, *queue_, sequence);
    names->onload(*pool_->getConnectionOrException());
  }
  // The queue goes first, so that its work is over before the name table unloads. Both steps are
  // in the body because members are destroyed in reverse order: pool_ and database_ would be gone
  // before names, and onunload runs here while both still exist.
  ~Model() {
    queue_.reset();
    names->onunload();
  }

  // Each call takes a connection from the pool, which the returned handle gives back when it goes
  // out of scope. A failure to get one throws instead of returning an empty handle.
  dunnel::PooledConnection connection() { return pool_->getConnectionOrException(); }

  Sequence sequence;
  std::unique_ptr<Name> names;

 private:
  // The order of these three members matters. pool_ is built from database_ and must be destroyed
  // before it, and queue_, declared last, is the first to go if the destructor body has not reset
  // it already.
  dunnel::test::SchemaDatabase database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  std::unique_ptr<yurn::OperationQueue> queue_ = std::make_unique<yurn::OperationQueue>(600, 0);
};

class HostObjectTest : public testing::Test {
 protected:
  // An Active host of that name whose agent reports.
  std::unique_ptr<HostObject> host(const std::string &name, std::int64_t id = 1) {
    // The host exists in memory only: no row is written, and the id is whatever the caller passes,
    // not one from the sequence. Setting the heartbeat to 1 matters, because with 0 the host
    // counts as silent and has neither a normal status text nor CPU and memory figures.
    auto h = std::make_unique<HostObject>(*model_.names, id);
    h->nameId = model_.names->id(name);
    h->statusHeartbeat = 1;
    return h;
  }

  // An id missing from the table gives "?", so a wrong id shows up as a failed comparison and not
  // as access to an empty optional.
  std::string nameOf(std::int64_t nameId) {
    return std::string(model_.names->string(nameId).value_or("?"));
  }

  // The framework builds a new fixture for each test, so every test starts with its own scratch
  // database and an empty set of hosts.
  Model model_{Dialect::SQLite};
};

// Status is looked at before the heartbeat and the heartbeat before the service counts: an Ignored
// host with heartbeat 0 is still "Ignored" and Grey, while an Active one with five services up
// turns Red as soon as its heartbeat is 0.
TEST_F(HostObjectTest, StatusTextAndLed) {
  struct Case {
    int status, heartbeat, up, down, automatic, manual;
    const char *text;
    ServiceObject::Led led;
  };
  using S = ServiceObject;
  // Manually unmonitored services count in the total only when something is down or automatically
  // unmonitored. With 5 up and 2 manual the text is "All 5", but 3 up, 1 down and 1 manual give "3
  // out of 5". The "not monitored" figure is the automatic count alone: 1 automatic and 3 manual
  // read "0 out of 4 ..., 1 not monitored". Some services up makes the LED Orange, none up makes
  // it Red.
  const Case cases[] = {
      {0, 1, 5, 0, 0, 2, "All 5 services are available", S::Green},
      {0, 1, 3, 1, 0, 1, "3 out of 5 services are available", S::Orange},
      {0, 1, 0, 2, 0, 0, "0 out of 2 services are available", S::Red},
      {0, 1, 4, 0, 1, 0, "4 out of 5 services are available, 1 not monitored", S::Orange},
      {0, 1, 0, 0, 1, 3, "0 out of 4 services are available, 1 not monitored", S::Red},
      {0, 1, 0, 0, 0, 0, "All 0 services are available", S::Green},
      {0, 0, 5, 0, 0, 0, "No report from Tavro. Last report was 31 Jan 2024 12:00:05 +0000",
       S::Red},
      {2, 0, 0, 2, 1, 0, "Ignored", S::Grey},
      {1, 1, 5, 0, 0, 0, "Inactive", S::Grey},
      {7, 1, 5, 0, 0, 0, "", S::Green},
  };
  for (const Case &c : cases) {
    auto h = host("h");
    h->status = c.status;
    h->statusHeartbeat = c.heartbeat;
    h->serviceUp = c.up;
    h->serviceDown = c.down;
    h->serviceUnmonitorAuto = c.automatic;
    h->serviceUnmonitorManual = c.manual;
    // The report time is set for every case but shows only in the "No report" text, which must
    // print it in UTC whatever the zone of the machine.
    h->serviceModified = yurn::Time::build(2024, 1, 31, 12, 0, 5);
    EXPECT_EQ(h->statusText(), c.text);
    EXPECT_EQ(h->led(), c.led) << c.text;
  }
}

// Two results must be kept apart: -1 means there is no figure to show, as the host has no System
// service or is not reporting, while 0 means a System service exists but holds no usable value.
// CPU is the sum over statistics types 1, 2 and 3, memory is type 4.
TEST_F(HostObjectTest, CpuAndMemoryComeFromTheFirstSystemService) {
  auto h = host("h");
  h->addService(model_.names->id("sshd")).type = ServiceType::Process;
  EXPECT_EQ(h->cpuUsage(), -1);
  EXPECT_EQ(h->memoryUsage(), -1);

  ServiceObject &system = h->addService(model_.names->id("system"));
  system.type = ServiceType::System;
  EXPECT_EQ(h->cpuUsage(), 0);
  EXPECT_EQ(h->memoryUsage(), 0);

  // Floats and aggregates count when above 0; other kinds never count.
  system.setFloat(1, "", 100, 10.5f);
  system.setAggregate(2, "", StatisticsAggregate::timeframes(100), 4);
  system.setFloat(3, "", 100, -2);
  system.setInt(4, "", 100, 40);
  EXPECT_DOUBLE_EQ(h->cpuUsage(), 14.5);
  EXPECT_EQ(h->memoryUsage(), 0);
  // The aggregate now counts as 6, not as 5, the mean of its samples 4 and 6, which gives 10.5 + 6
  // = 16.5.
  system.setAggregate(2, "", StatisticsAggregate::timeframes(101), 6);
  // The float of type 3 is taken out before the same type and descriptor are set as a double, so
  // that the entry read next really is of the other kind.
  system.takeStatistics(*system.statistics(3, ""));
  system.setDouble(3, "", 100, 3);  // a double counts as none
  EXPECT_DOUBLE_EQ(h->cpuUsage(), 16.5);

  // A second System service with a valid memory value of 55 must not fill in for the first one:
  // memory remains 0 until the first service itself gets a float of type 4.
  ServiceObject &second = h->addService(model_.names->id("system2"));
  second.type = ServiceType::System;
  second.setFloat(4, "", 100, 55);
  EXPECT_EQ(h->memoryUsage(), 0);
  // The integer entry has to go before a float can stand under the same type and descriptor. Only
  // then does the first service supply a memory figure.
  system.takeStatistics(*system.statistics(4, ""));
  system.setFloat(4, "", 100, 42.25f);
  EXPECT_DOUBLE_EQ(h->memoryUsage(), 42.25);

  // Only an Active host whose agent reports has figures.
  h->statusHeartbeat = 0;
  EXPECT_EQ(h->cpuUsage(), -1);
  EXPECT_EQ(h->memoryUsage(), -1);
  h->statusHeartbeat = 1;
  h->status = Config::HostStatus::Ignored;
  EXPECT_EQ(h->cpuUsage(), -1);
  EXPECT_EQ(h->memoryUsage(), -1);
}

// The service is created on the first call and found again on later ones, so the reference has the
// same address each time and the host ends up with one such service however often it is asked for.
TEST_F(HostObjectTest, TavroServiceIsMadeOnceAndLosesItsDeleteMark) {
  auto h = host("h");
  ServiceObject &made = h->getTavroService();
  EXPECT_EQ(nameOf(made.nameId()), "tavro");
  EXPECT_EQ(made.type, ServiceType::Process);
  EXPECT_EQ(made.monitoringState, 1);
  EXPECT_EQ(made.monitoringMode, 0);
  EXPECT_EQ(made.onReboot, 0);
  EXPECT_FALSE(made.stored());
  EXPECT_EQ(&h->getTavroService(), &made);
  ASSERT_EQ(h->services().size(), 1u);

  // Asking for a service that is marked for deletion clears just that mark. kStored must survive,
  // or the next write would treat the row as new, and monitoringState stays at 0 because the
  // starting values are given at creation only.
  made.setFlags(ServiceObject::kStored | ServiceObject::kDelete);
  made.monitoringState = 0;
  EXPECT_EQ(&h->getTavroService(), &made);
  EXPECT_EQ(made.flags(), ServiceObject::kStored);
  EXPECT_EQ(made.monitoringState, 0);
  EXPECT_EQ(h->services().size(), 1u);
}

TEST_F(HostObjectTest, UrlToTheAgent) {
  struct Case {
    const char *ipOut;
    int portOut, sslOut, sslIn;
    const char *path;
    const char *protocol, *address;
    int port;
    const char *expectedPath;
  };
  // Each outgoing setting overrides the incoming one when it is set. An empty address, a port of 0
  // or -1 and an SSL value of -1 fall back to the incoming side, but an SSL value of 0 is a real
  // choice: with sslIn 1 and sslOut 0 the URL is plain http. An empty path becomes "/".
  const Case cases[] = {
      {"", -1, -1, 0, "/_ping", "http", "10.0.0.5", 2812, "/_ping"},
      {"", 443, 1, 0, "/_ping", "https", "10.0.0.5", 443, "/_ping"},
      {"", 0, -1, 1, "", "https", "10.0.0.5", 2812, "/"},
      {"192.168.1.9", -1, 0, 1, "/_doaction", "http", "192.168.1.9", 2812, "/_doaction"},
      {"fe80::1", 8080, -1, 0, "/", "http", "fe80::1", 8080, "/"},
  };
  for (const Case &c : cases) {
    auto h = host("h");
    h->ipAddrIn = "10.0.0.5";
    h->ipAddrOut = c.ipOut;
    h->portIn = 2812;
    h->portOut = c.portOut;
    h->sslIn = c.sslIn;
    h->sslOut = c.sslOut;
    h->uname = "admin";
    h->password = "s3cret";
    std::unique_ptr<yurn::URL> url = h->urlToHost(c.path);
    // This has to stop the test, since the lines after it dereference the URL.
    ASSERT_TRUE(url) << c.address;
    EXPECT_STREQ(url->getProtocol(), c.protocol) << c.address;
    EXPECT_STREQ(url->getHost(), c.address);
    EXPECT_TRUE(url->isIPv6()) << c.address;  // the address is always in brackets
    EXPECT_EQ(url->getPort(), c.port) << c.address;
    EXPECT_STREQ(url->getPath(), c.expectedPath) << c.address;
    EXPECT_STREQ(url->getUser(), "admin");
    EXPECT_STREQ(url->getPassword(), "s3cret");
  }
  // Without user name and password the URL has null for both and not empty strings, so callers can
  // tell that no credentials are to be sent. The call without an argument also covers the default
  // path.
  auto anonymous = host("h");
  anonymous->ipAddrIn = "10.0.0.5";
  anonymous->portIn = 2812;
  std::unique_ptr<yurn::URL> url = anonymous->urlToHost();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->getUser(), nullptr);
  EXPECT_EQ(url->getPassword(), nullptr);
}

// The names of the hosts in order index, direction.
std::vector<std::string> order(const std::vector<std::unique_ptr<HostObject>> &hosts,
                               HostIndex index, SortDirection direction, const Name &names) {
  // The index gets one comparator for each direction, as a descending walk is not the ascending
  // one reversed: ties run by ascending name in both. It is filled with plain pointers, so the
  // hosts must outlive it, which they do as the caller owns them.
  Index<HostObject> sorted(HostObject::comparator(index, SortDirection::Ascending),
                           HostObject::comparator(index, SortDirection::Descending));
  for (const auto &h : hosts) sorted.put(h.get());
  std::vector<std::string> seen;
  sorted.map(direction,
             [&](HostObject &h) { seen.emplace_back(names.string(h.nameId).value_or("?")); });
  return seen;
}

// Names compare by bytes, so "Epsilon" with its capital comes before "alpha". Since ties keep
// ascending names in both directions, Events runs alpha, beta both on the way up and on the way
// down.
TEST_F(HostObjectTest, HostOrdersBreakTiesByNameAscending) {
  struct Host {
    const char *name;
    int status, heartbeat, up, down, events;
    float cpu, memory;  // below 0: no System service
  };
  // Ties: alpha and beta on LED, events and CPU; alpha and Epsilon on
  // memory; delta and gamma on CPU and memory (-1).
  const Host table[] = {
      {"beta", 0, 1, 10, 0, 5, 20, 10},  {"gamma", 2, 1, 1, 0, 1, -1, -1},
      {"alpha", 0, 1, 3, 0, 5, 20, 50},  {"delta", 0, 0, 4, 0, 9, 30, 30},
      {"Epsilon", 0, 1, 2, 1, 0, 5, 50},
  };
  std::vector<std::unique_ptr<HostObject>> hosts;
  for (const Host &t : table) {
    // Ids follow the size of the vector, so each host gets a different one, from 1 to 5.
    auto h = host(t.name, static_cast<std::int64_t>(hosts.size() + 1));
    h->status = t.status;
    h->statusHeartbeat = t.heartbeat;
    h->serviceUp = t.up;
    h->serviceDown = t.down;
    h->events = t.events;
    if (t.cpu >= 0) {
      ServiceObject &system = h->addService(model_.names->id("system"));
      system.type = ServiceType::System;
      system.setFloat(1, "", 100, t.cpu);
      system.setFloat(4, "", 100, t.memory);
    }
    hosts.push_back(std::move(h));
  }

  using V = std::vector<std::string>;
  struct Case {
    HostIndex index;
    V ascending, descending;
  };
  // For Led the groups are Red (delta), Orange (Epsilon with one service down), Green (alpha and
  // beta) and Grey (gamma, ignored). Descending turns the groups round but leaves alpha before
  // beta. Status compares the texts, not the numbers behind them, which is why "All 10" comes
  // before "All 3".
  const Case cases[] = {
      {HostIndex::Led,
       {"delta", "Epsilon", "alpha", "beta", "gamma"},
       {"gamma", "alpha", "beta", "Epsilon", "delta"}},
      {HostIndex::Name,
       {"Epsilon", "alpha", "beta", "delta", "gamma"},
       {"gamma", "delta", "beta", "alpha", "Epsilon"}},
      {HostIndex::Events,
       {"Epsilon", "gamma", "alpha", "beta", "delta"},
       {"delta", "alpha", "beta", "gamma", "Epsilon"}},
      {HostIndex::Cpu,
       {"delta", "gamma", "Epsilon", "alpha", "beta"},
       {"alpha", "beta", "Epsilon", "delta", "gamma"}},
      {HostIndex::Memory,
       {"delta", "gamma", "beta", "Epsilon", "alpha"},
       {"Epsilon", "alpha", "beta", "delta", "gamma"}},
      // "2 out of 3 ..." < "All 10 ..." < "All 3 ..." < "Ignored" < "No report ...".
      {HostIndex::Status,
       {"Epsilon", "beta", "alpha", "gamma", "delta"},
       {"delta", "gamma", "alpha", "beta", "Epsilon"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(order(hosts, c.index, SortDirection::Ascending, *model_.names), c.ascending)
        << static_cast<int>(c.index);
    EXPECT_EQ(order(hosts, c.index, SortDirection::Descending, *model_.names), c.descending)
        << static_cast<int>(c.index);
  }

  // A name missing from the table compares equal to any.
  auto unnamed = host("x");
  // The id is not in the name table. The comparator is called with the unnamed host on either
  // side, so a missing name is handled in both positions and gives 0 instead of an exception.
  unnamed->nameId = 999999;
  for (SortDirection direction : {SortDirection::Ascending, SortDirection::Descending}) {
    EXPECT_EQ(HostObject::comparator(HostIndex::Name, direction)(*unnamed, *hosts[0]), 0);
    EXPECT_EQ(HostObject::comparator(HostIndex::Name, direction)(*hosts[0], *unnamed), 0);
  }
  // An index or direction outside its enum is refused when the comparator is asked for, before any
  // two hosts are compared.
  EXPECT_THROW(HostObject::comparator(static_cast<HostIndex>(6), SortDirection::Ascending),
               yurn::AssertException);
  EXPECT_THROW(HostObject::comparator(HostIndex::Led, static_cast<SortDirection>(2)),
               yurn::AssertException);
}

// mapServices sorts for the walk only. The host's own list must keep the order in which the
// services were added, and this is checked after all the walks are done.
TEST_F(HostObjectTest, ServiceOrdersWalkASortedCopy) {
  struct Service {
    const char *name;
    int type, monitoringState;
    std::uint32_t status;
    int events;
  };
  // The rows are chosen to give one Red (root, with a status bit set), one Orange (www, monitoring
  // state 0), two Green (data and sshd) and one Grey (Apache, state 3). Events has two ties, sshd
  // with www at 2 and data with root at 7.
  const Service table[] = {
      {"sshd", ServiceType::Process, 1, 0, 2},  {"root", ServiceType::Filesystem, 1, 0x1, 7},
      {"www", ServiceType::Directory, 0, 0, 2}, {"Apache", ServiceType::Process, 3, 0, 0},
      {"data", ServiceType::File, 1, 0, 7},
  };
  auto h = host("h");
  for (const Service &t : table) {
    ServiceObject &s = h->addService(model_.names->id(t.name));
    s.type = t.type;
    s.monitoringState = t.monitoringState;
    s.status = t.status;
    s.events = t.events;
  }
  auto walk = [&](ServiceIndex index, SortDirection direction) {
    std::vector<std::string> seen;
    h->mapServices(index, direction,
                   [&](const ServiceObject &s) { seen.push_back(nameOf(s.nameId())); });
    return seen;
  };

  using V = std::vector<std::string>;
  struct Case {
    ServiceIndex index;
    V ascending, descending;
  };
  // Type is ordered by its text and not by its number, and the two Process services come as
  // Apache, sshd in both directions. As with hosts, a descending walk reverses the groups but not
  // the names inside a tie.
  const Case cases[] = {
      // Red, Orange, Green, Grey.
      {ServiceIndex::Led,
       {"root", "www", "data", "sshd", "Apache"},
       {"Apache", "data", "sshd", "www", "root"}},
      // "Directory" < "File" < "Filesystem" < "Process".
      {ServiceIndex::Type,
       {"www", "data", "root", "Apache", "sshd"},
       {"Apache", "sshd", "root", "data", "www"}},
      {ServiceIndex::Name,
       {"Apache", "data", "root", "sshd", "www"},
       {"www", "sshd", "root", "data", "Apache"}},
      {ServiceIndex::Events,
       {"Apache", "sshd", "www", "data", "root"},
       {"data", "root", "sshd", "www", "Apache"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(walk(c.index, SortDirection::Ascending), c.ascending) << static_cast<int>(c.index);
    EXPECT_EQ(walk(c.index, SortDirection::Descending), c.descending) << static_cast<int>(c.index);
  }

  // Status texts in byte order both ways, ties by name ascending.
  for (SortDirection direction : {SortDirection::Ascending, SortDirection::Descending}) {
    // The pointers stay valid after the walk because they refer to the host's own services: the
    // walk sorts references to them and not copies of the services.
    std::vector<const ServiceObject *> seen;
    h->mapServices(ServiceIndex::Status, direction,
                   [&](const ServiceObject &s) { seen.push_back(&s); });
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 1; i < seen.size(); i++) {
      std::string a = seen[i - 1]->statusText(), b = seen[i]->statusText();
      if (a == b)
        EXPECT_LT(nameOf(seen[i - 1]->nameId()), nameOf(seen[i]->nameId()));
      else
        EXPECT_EQ(a < b, direction == SortDirection::Ascending) << a << " / " << b;
    }
  }

  // The host's own list keeps its order.
  std::vector<std::string> listed;
  for (const auto &s : h->services()) listed.push_back(nameOf(s->nameId()));
  EXPECT_EQ(listed, (std::vector<std::string>{"sshd", "root", "www", "Apache", "data"}));

  // The counter shows that bad arguments, a null callback included, are refused before the first
  // service is visited. A caller never sees part of a walk followed by an exception.
  int calls = 0;
  auto count = [&](const ServiceObject &) { calls++; };
  EXPECT_THROW(h->mapServices(static_cast<ServiceIndex>(5), SortDirection::Ascending, count),
               yurn::AssertException);
  EXPECT_THROW(h->mapServices(ServiceIndex::Led, static_cast<SortDirection>(2), count),
               yurn::AssertException);
  EXPECT_THROW(h->mapServices(ServiceIndex::Led, SortDirection::Ascending, nullptr),
               yurn::AssertException);
  EXPECT_EQ(calls, 0);
}

// Walking must be possible from several threads at once without a lock, as long as nobody changes
// the host. A sort done inside the host's own list would let one reader move entries under the
// other.
TEST_F(HostObjectTest, ReadersWalkTheServicesSideBySide) {
  auto h = host("h");
  for (int i = 0; i < 64; i++) {
    ServiceObject &s = h->addService(model_.names->id("s" + std::to_string(i)));
    // The 64 values fall between 0 and 10 (0, 4, 8, 1, ...), so the list is out of order to begin
    // with and has many ties to settle by name.
    s.events = (i * 37) % 11;
  }
  // The readers use a const reference, so mapServices has to be callable without changing the
  // host.
  const HostObject &shared = *h;
  auto walk = [&](SortDirection direction, std::vector<std::int64_t> &seen) {
    for (int round = 0; round < 50; round++) {
      // Each reader writes to its own vector and empties it every round, so what is checked at the
      // end is the last of the 50 walks. The vectors are read only after join.
      seen.clear();
      shared.mapServices(ServiceIndex::Events, direction,
                         [&](const ServiceObject &s) { seen.push_back(s.events); });
    }
  };
  std::vector<std::int64_t> up, down;
  std::thread other([&] { walk(SortDirection::Descending, down); });
  walk(SortDirection::Ascending, up);
  other.join();
  ASSERT_EQ(up.size(), 64u);
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
}

// Names and types need not be unique within a host: the lookups by name and by type return the
// service added first. An id identifies one service, and an unknown id, type or group gives null.
TEST_F(HostObjectTest, LookupsOfServicesGroupsAndStatistics) {
  auto h = host("h");
  ServiceObject &first = h->addService(model_.names->id("a"));
  first.type = ServiceType::File;
  ServiceObject &second = h->addService(model_.names->id("a"));
  second.type = ServiceType::File;
  second.setStored(42);
  EXPECT_EQ(h->getServiceByNameId(model_.names->id("a")), &first);
  EXPECT_EQ(h->getServiceByType(ServiceType::File), &first);
  EXPECT_EQ(h->getServiceById(42), &second);
  EXPECT_EQ(h->getServiceById(43), nullptr);
  EXPECT_EQ(h->getServiceByType(ServiceType::Fifo), nullptr);
  EXPECT_THROW(h->addService(-1), yurn::AssertException);

  // reported finds or creates the group for a name in the host's list, and the reference to group
  // 8 is the same object that the lookup returns.
  ServiceGroupObject::reported(h->serviceGroups, 7);
  ServiceGroupObject &g8 = ServiceGroupObject::reported(h->serviceGroups, 8);
  EXPECT_EQ(h->getServiceGroupByNameId(8), &g8);
  EXPECT_EQ(h->getServiceGroupByNameId(9), nullptr);

  // The host's table is keyed by the statistic's id, so a statistic must have been stored before
  // it can be entered. A lookup with id 0 is a caller's mistake and throws, while a valid id that
  // is not there gives null.
  Statistics &st = second.addStatistics(std::make_unique<Statistics>(1, StatisticsData::Int, ""));
  EXPECT_THROW(h->putStatistics(st), yurn::AssertException);
  st.setStored(77);
  h->putStatistics(st);
  EXPECT_EQ(h->getStatisticsById(77), &st);
  EXPECT_EQ(h->statisticsCount(), 1);
  EXPECT_THROW(h->getStatisticsById(0), yurn::AssertException);

  // Taking the service out leaves the other where it was; deleting it
  // drops its statistics from the host's table.
  std::unique_ptr<ServiceObject> taken = h->takeService(second);
  ASSERT_EQ(taken.get(), &second);
  EXPECT_EQ(h->takeService(second), nullptr);
  ASSERT_EQ(h->services().size(), 1u);
  EXPECT_EQ(h->services()[0].get(), &first);
  h->removeStatistics(st);
  EXPECT_EQ(h->getStatisticsById(77), nullptr);
  EXPECT_EQ(h->statisticsCount(), 0);
}

// On each database: the writes and reads that Hosts runs per host.
class HostObjectDatabaseTest : public testing::TestWithParam<Dialect> {
 protected:
  // A database that is not set up here is skipped before a Model is built, so no connection to it
  // is tried. model_ is a pointer for this reason, and it stays null when the test is skipped.
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "not configured";
    model_ = std::make_unique<Model>(GetParam());
  }

  // Unlike the host of the in-memory tests this one can be written: its id comes from the sequence
  // of the database, and it has the agent id without which insert and update throw.
  std::unique_ptr<HostObject> newHost(const std::string &agent) {
    auto h = std::make_unique<HostObject>(*model_->names, model_->sequence.next());
    h->tavroId = agent;
    h->nameId = model_->names->id("host-" + agent);
    h->ipAddrIn = "10.0.0.5";
    h->portIn = 2812;
    return h;
  }

  // The host of id as loading reads it, with its services.
  std::unique_ptr<HostObject> load(dunnel::Connection &con, std::int64_t id) {
    std::string select = HostObject::kSelect;
    // The condition goes in before the last character of the statement, so kSelect must end in
    // exactly one closing character.
    select.insert(select.size() - 1, " WHERE id=?");
    dunnel::ResultSet &row = con.executeQuery(select, id);
    if (!row.next()) return nullptr;
    std::unique_ptr<HostObject> h = HostObject::load(*model_->names, row);
    HostObject::LoadStatements statements(con);
    h->loadServices(statements);
    return h;
  }

  // The fixed time is the one that createdAt and updatedAt are later compared with.
  void insert(dunnel::Connection &con, HostObject &h) {
    h.executeInsert(HostObject::prepareInsert(con), 1700000000);
  }

  // Gives the first column of the first row. A query without a result gives -1, which cannot be
  // taken for a count of 0.
  long long rows(dunnel::Connection &con, const std::string &sql) {
    dunnel::ResultSet &r = con.executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  // The time decides which minutes of an aggregate are over and can be written, so the tests pass
  // it in instead of reading the clock.
  StatisticsStore store(dunnel::Connection &con, std::int64_t now) {
    return StatisticsStore::prepare(con, model_->sequence, 1, now, false);
  }

  std::unique_ptr<Model> model_;
};

// The insert writes only part of the fields, the update fills in the rest, and each stage is
// checked by loading the row into a new object. Comparing with a loaded copy shows what is in the
// database and not what the host has in memory.
TEST_P(HostObjectDatabaseTest, HostRowReadsBackTheSame) {
  dunnel::PooledConnection con = model_->connection();
  auto h = newHost("agent-1");
  // Status, statusModified and description are set before the insert on purpose: the first load
  // must show them as 0, 0 and empty, which proves that the insert leaves them out.
  h->status = Config::HostStatus::Ignored;
  h->statusModified = 1700000000;
  h->keepName = true;
  h->incarnation = 1699999000;
  h->sslIn = 1;
  h->poll = 30;
  h->startDelay = 5;
  h->serviceSkew = 3;
  h->controlFileNameId = model_->names->id("/etc/tavrorc");
  h->version = "5.34.0";
  h->platformName = "Linux";
  h->platformRelease = "6.1.0";
  h->platformVersion = "#1 SMP";
  h->platformMachine = "x86_64";
  h->platformCpu = 8;
  h->platformMemory = 17179869184LL;  // beyond 32 bits
  h->platformSwap = 2147483648LL;
  h->platformUptime = 86400;
  h->description = "set later";
  insert(*con, *h);
  EXPECT_EQ(h->syncStatus, HostObject::kStored);
  EXPECT_EQ(h->createdAt, 1700000000);
  EXPECT_EQ(h->updatedAt, 1700000000);

  // The insert leaves status, description and the counters to the first
  // update; portout and sslout unset read back as -1.
  auto inserted = load(*con, h->id);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->syncStatus, HostObject::kStored);
  EXPECT_EQ(inserted->status, 0);
  EXPECT_EQ(inserted->statusModified, 0);
  EXPECT_EQ(inserted->description, "");
  EXPECT_EQ(inserted->portOut, -1);
  EXPECT_EQ(inserted->sslOut, -1);
  EXPECT_EQ(inserted->platformMemory, 17179869184LL);
  EXPECT_EQ(inserted->tavroId, "agent-1");
  EXPECT_TRUE(inserted->keepName);
  EXPECT_EQ(inserted->controlFileNameId, h->controlFileNameId);

  // Texts with quotes and backslashes, past 2038, all 32 bits of a port.
  h->ipAddrOut = "fe80::1";
  // 8443 and 0 replace the -1 that stands for "not set". The 0 must come back as 0, since for SSL
  // it means off and not unset.
  h->portOut = 8443;
  h->sslOut = 0;
  h->uname = "admin";
  // A quote, a backslash and double quotes in one value would break or change if the text were put
  // into the statement instead of being bound.
  h->password = "it's \\ \"quoted\"";
  h->description = "O'Brien's \\server";
  h->statusModified = 4102444800LL;
  h->serviceModified = 4102444801LL;
  h->serviceUp = 5;
  h->serviceDown = 1;
  h->serviceUnmonitorAuto = 2;
  h->serviceUnmonitorManual = 3;
  // The value in memory is now 0 while the row still has 1. The check further down relies on this
  // difference to show that the update leaves the column alone.
  h->statusHeartbeat = 0;
  h->platformRelease = "";  // written as NULL
  h->executeUpdate(HostObject::prepareUpdate(*con), 1700000100);
  EXPECT_EQ(h->updatedAt, 1700000100);
  auto updated = load(*con, h->id);
  ASSERT_TRUE(updated);
  const HostObject &a = *h, &b = *updated;
  EXPECT_EQ(b.createdAt, a.createdAt);
  EXPECT_EQ(b.updatedAt, a.updatedAt);
  EXPECT_EQ(b.incarnation, a.incarnation);
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.nameId, a.nameId);
  EXPECT_EQ(b.keepName, a.keepName);
  EXPECT_EQ(b.tavroId, a.tavroId);
  EXPECT_EQ(b.ipAddrIn, a.ipAddrIn);
  EXPECT_EQ(b.ipAddrOut, a.ipAddrOut);
  EXPECT_EQ(b.portIn, a.portIn);
  EXPECT_EQ(b.portOut, a.portOut);
  EXPECT_EQ(b.uname, a.uname);
  EXPECT_EQ(b.password, a.password);
  EXPECT_EQ(b.sslIn, a.sslIn);
  EXPECT_EQ(b.sslOut, a.sslOut);
  EXPECT_EQ(b.description, a.description);
  EXPECT_EQ(b.poll, a.poll);
  EXPECT_EQ(b.startDelay, a.startDelay);
  EXPECT_EQ(b.controlFileNameId, a.controlFileNameId);
  EXPECT_EQ(b.statusModified, a.statusModified);
  EXPECT_EQ(b.serviceModified, a.serviceModified);
  EXPECT_EQ(b.serviceSkew, a.serviceSkew);
  EXPECT_EQ(b.serviceUp, a.serviceUp);
  EXPECT_EQ(b.serviceDown, a.serviceDown);
  EXPECT_EQ(b.serviceUnmonitorAuto, a.serviceUnmonitorAuto);
  EXPECT_EQ(b.serviceUnmonitorManual, a.serviceUnmonitorManual);
  // The heartbeat is written with the actions of the event that moves it,
  // never from memory: the row keeps its own.
  EXPECT_EQ(b.statusHeartbeat, 1);
  EXPECT_EQ(b.version, a.version);
  EXPECT_EQ(b.platformName, a.platformName);
  EXPECT_EQ(b.platformRelease, a.platformRelease);
  EXPECT_EQ(b.platformVersion, a.platformVersion);
  EXPECT_EQ(b.platformMachine, a.platformMachine);
  EXPECT_EQ(b.platformCpu, a.platformCpu);
  EXPECT_EQ(b.platformMemory, a.platformMemory);
  EXPECT_EQ(b.platformSwap, a.platformSwap);
  EXPECT_EQ(b.platformUptime, a.platformUptime);
  // Both sides already compared equal as empty strings, which would also hold for a stored empty
  // string. Only this query shows that the column really is NULL.
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM host WHERE platformrelease IS NULL;"), 1);

  // Without an agent id nothing is written.
  auto anonymous = newHost("");
  EXPECT_THROW(insert(*con, *anonymous), yurn::AssertException);
  EXPECT_THROW(anonymous->executeUpdate(HostObject::prepareUpdate(*con), 1), yurn::AssertException);
  EXPECT_EQ(anonymous->syncStatus, 0u);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM host;"), 1);
}

TEST_P(HostObjectDatabaseTest, ServicesGroupsAndStatisticsReadBackTheSame) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  auto h = newHost("agent-1");
  insert(*con, *h);
  // The agent service is added first and so gets the lowest id and index 0, with system at 1 and
  // backup at 2. The comparison by index and the use of services()[1] further down depend on this
  // order.
  h->getTavroService();
  ServiceObject &system = h->addService(names.id("system"));
  system.type = ServiceType::System;
  system.monitoringState = 1;
  // The highest of the 32 bits is set, so a value passed through a signed 32-bit number on the way
  // would not come back the same.
  system.status = 0x80000001u;
  system.everyType = ServiceObject::kEveryCycles;
  system.everyCycleNumber = 3;
  system.everyCycleCounter = 1;
  system.setFloat(1, "a", 100, 1.5f);
  system.setFloat(1, "b", 100, 2.5f);
  system.setFloat(4, "", 100, 40);
  ServiceObject &backup = h->addService(names.id("backup"));
  backup.type = ServiceType::Program;
  backup.everyType = ServiceObject::kEveryCron;
  backup.everyCron = "0 3 * * *";
  backup.events = 4;
  // The host's count is the sum over its services. The test sets both sides by hand, so it has to
  // keep them equal itself.
  h->events = 4;
  ServiceGroupObject::reported(h->serviceGroups, names.id("core"))
      .members.put(static_cast<std::uint64_t>(names.id("system")));
  ServiceGroupObject::reported(h->serviceGroups, names.id("empty"));
  // Services must be written before their statistics: synchronize gives them ids and marks them
  // stored, and storeStatistics passes over those of a service that has no row.
  ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
  for (const auto &s : h->services()) EXPECT_TRUE(s->stored());
  StatisticsStore run = store(*con, 200);
  ASSERT_TRUE(h->storeStatistics(run));
  EXPECT_EQ(h->statisticsCount(), 3);

  auto loaded = load(*con, h->id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->services().size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const ServiceObject &a = *h->services()[i], &b = *loaded->services()[i];
    EXPECT_EQ(&b.host(), loaded.get());
    EXPECT_EQ(b.id(), a.id());
    EXPECT_EQ(b.flags(), ServiceObject::kStored);
    EXPECT_EQ(b.nameId(), a.nameId());
    EXPECT_EQ(b.type, a.type);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.monitoringState, a.monitoringState);
    EXPECT_EQ(b.createdAt, a.createdAt);
    EXPECT_EQ(b.everyType, a.everyType);
    EXPECT_EQ(b.everyCycleNumber, a.everyCycleNumber);
    EXPECT_EQ(b.everyCron, a.everyCron);
    EXPECT_EQ(b.statistics().size(), a.statistics().size());
  }
  // Statistics of types 1, 1 and 4: two of type 1 in their order, one of
  // type 4, all three in the host's table.
  const ServiceObject &s = *loaded->services()[1];
  ASSERT_EQ(s.statistics().size(), 3u);
  const char *descriptors[] = {"a", "b", ""};
  int types[] = {1, 1, 4};
  for (size_t i = 0; i < 3; i++) {
    const Statistics &st = *s.statistics()[i];
    EXPECT_EQ(st.type(), types[i]);
    EXPECT_EQ(st.descriptor(), descriptors[i]);
    EXPECT_EQ(st.data().kind(), StatisticsData::Float);
    EXPECT_EQ(st.serviceId(), s.id());
    EXPECT_TRUE(st.stored());
    // The id is looked up in the host that was written by type and descriptor, so a loaded
    // statistic must carry the id it was stored under and not just equal content.
    EXPECT_EQ(st.id(), system.statistics(types[i], descriptors[i])->id());
    EXPECT_EQ(loaded->getStatisticsById(st.id()), &st);
  }
  EXPECT_EQ(loaded->statisticsCount(), 3);
  // A group without members has no row in the join.
  ASSERT_EQ(loaded->serviceGroups.size(), 1u);
  EXPECT_EQ(loaded->serviceGroups[0]->nameid, names.id("core"));
  EXPECT_TRUE(
      loaded->serviceGroups[0]->members.member(static_cast<std::uint64_t>(names.id("system"))));

  // A service marked for deletion goes with its events and its row.
  ServiceObject *gone = loaded->getServiceByNameId(names.id("backup"));
  ASSERT_NE(gone, nullptr);
  gone->setFlags(ServiceObject::kStored | ServiceObject::kDelete);
  // The counts are set to known numbers before the deletion: the host has 6 events, 4 of them from
  // this service, so 6 - 4 = 2 must remain.
  gone->events = 4;
  loaded->events = 6;
  ASSERT_TRUE(loaded->synchronize(*con, model_->sequence, 300));
  EXPECT_EQ(loaded->events, 2);
  EXPECT_EQ(loaded->services().size(), 2u);
  auto again = load(*con, h->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->services().size(), 2u);
  EXPECT_EQ(again->getServiceByNameId(names.id("backup")), nullptr);
  // The deleted service had no statistics, so all three of the system service must still be there.
  EXPECT_EQ(again->statisticsCount(), 3);
}

// Loading many hosts by ranges of ids reads what each host's own load reads,
// statistics in type order whatever their ids; rows of a host the caller
// does not give are skipped.
TEST_P(HostObjectDatabaseTest, RangeLoadReadsWhatEachHostsLoadReads) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  std::vector<std::unique_ptr<HostObject>> written;
  for (const char *agent : {"agent-1", "agent-2", "agent-3"}) {
    auto h = newHost(agent);
    insert(*con, *h);
    h->getTavroService();
    ServiceObject &system = h->addService(names.id("system"));
    system.type = ServiceType::System;
    system.monitoringState = 1;
    // Type 4 is set first and therefore gets the lowest id. An order by id alone would put it in
    // front, whereas loading must give the two of type 1 first, "b" before "a" as they were
    // created.
    system.setFloat(4, "", 100, 40);
    system.setFloat(1, "b", 100, 2.5f);
    system.setFloat(1, "a", 100, 1.5f);
    ServiceGroupObject::reported(h->serviceGroups, names.id("core"))
        .members.put(static_cast<std::uint64_t>(names.id("system")));
    ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
    StatisticsStore run = store(*con, 200);
    ASSERT_TRUE(h->storeStatistics(run));
    written.push_back(std::move(h));
  }
  std::vector<std::unique_ptr<HostObject>> hosts;
  // These hosts have just an id. Their own rows are not read, so everything that appears in them
  // must come from the loader.
  for (const auto &h : written) hosts.push_back(std::make_unique<HostObject>(names, h->id));
  // Leaves out the middle host although its id lies inside the second range, so its rows are read
  // but have no place to go.
  auto find = [&](std::int64_t id) -> HostObject * {
    for (size_t i : {0, 2})
      if (hosts[i]->id == id) return hosts[i].get();
    return nullptr;
  };
  {
    HostObject::Loader loader(*con);
    loader.loadServices(hosts[0]->id, hosts[0]->id, find);
    loader.loadServices(hosts[1]->id, hosts[2]->id, find);
    loader.loadStatistics();
  }

  EXPECT_TRUE(hosts[1]->services().empty());
  EXPECT_TRUE(hosts[1]->serviceGroups.empty());
  for (size_t i : {0, 2}) {
    std::unique_ptr<HostObject> own = load(*con, written[i]->id);
    ASSERT_TRUE(own);
    const HostObject &a = *own, &b = *hosts[i];
    ASSERT_EQ(b.services().size(), a.services().size());
    for (size_t k = 0; k < a.services().size(); k++) {
      const ServiceObject &x = *a.services()[k], &y = *b.services()[k];
      EXPECT_EQ(&y.host(), &b);
      EXPECT_EQ(y.id(), x.id());
      EXPECT_EQ(y.flags(), ServiceObject::kStored);
      EXPECT_EQ(y.nameId(), x.nameId());
      EXPECT_EQ(y.type, x.type);
      EXPECT_EQ(y.monitoringState, x.monitoringState);
      ASSERT_EQ(y.statistics().size(), x.statistics().size());
      for (size_t n = 0; n < x.statistics().size(); n++) {
        const Statistics &p = *x.statistics()[n], &q = *y.statistics()[n];
        EXPECT_EQ(q.id(), p.id());
        EXPECT_EQ(q.type(), p.type());
        EXPECT_EQ(q.descriptor(), p.descriptor());
        EXPECT_EQ(q.serviceId(), y.id());
        EXPECT_TRUE(q.stored());
        // The address is compared, not just the content: the host's table must point to the
        // statistic that the service owns and not to a copy.
        EXPECT_EQ(b.getStatisticsById(q.id()), &q);
      }
    }
    const ServiceObject *system = b.getServiceByNameId(names.id("system"));
    ASSERT_NE(system, nullptr);
    ASSERT_EQ(system->statistics().size(), 3u);
    // By type, then by creation: type 4 came first.
    EXPECT_EQ(system->statistics()[0]->descriptor(), "b");
    EXPECT_EQ(system->statistics()[1]->descriptor(), "a");
    EXPECT_EQ(system->statistics()[2]->type(), 4);
    EXPECT_EQ(b.statisticsCount(), 3);
    ASSERT_EQ(b.serviceGroups.size(), 1u);
    EXPECT_EQ(b.serviceGroups[0]->id, a.serviceGroups[0]->id);
    EXPECT_EQ(b.serviceGroups[0]->hostid, b.id);
    EXPECT_EQ(b.serviceGroups[0]->flags, ServiceGroupObject::kStored);
    EXPECT_TRUE(b.serviceGroups[0]->members.member(static_cast<std::uint64_t>(names.id("system"))));
  }
}

// Rows stored out of id order, as a database may return rows of equal host
// ids, still load each host's services and groups in id order; a group
// without members is not loaded.
TEST_P(HostObjectDatabaseTest, RangeLoadPutsServicesAndGroupsInIdOrder) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  auto h = newHost("agent-1");
  insert(*con, *h);
  // The ids start 100 above the sequence's next value, which keeps them clear of the ids handed
  // out so far in this test.
  std::int64_t base = model_->sequence.next() + 100;
  // The rows go in as 3, 1, 2, and each name carries the offset of its id: the row with id base +
  // 2 is named "service-2". The last check uses this to see that name and id stayed together.
  for (std::int64_t id : {base + 3, base + 1, base + 2})
    con->execute(
        "INSERT INTO service (id, nameid, hostid, type, monitoringstate) VALUES (?, ?, ?, 0, 1);",
        id, names.id("service-" + std::to_string(id - base)), h->id);
  for (std::int64_t id : {base + 12, base + 11, base + 10})
    con->execute("INSERT INTO servicegroup (id, nameid, hostid) VALUES (?, ?, ?);", id,
                 names.id("group-" + std::to_string(id - base)), h->id);
  // Groups 12 and 10 get a member and group 11 gets none, so 11 must be absent from the result
  // below.
  for (std::int64_t id : {base + 12, base + 10})
    con->execute("INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (?, ?);", id,
                 names.id("service-1"));

  HostObject loaded(names, h->id);
  // The loader asks for a host by id and gets a pointer that it does not own. loaded is on the
  // stack and outlives the loader.
  auto find = [&](std::int64_t id) { return id == loaded.id ? &loaded : nullptr; };
  {
    HostObject::Loader loader(*con);
    loader.loadServices(h->id, h->id, find);
    loader.loadStatistics();
  }
  std::vector<std::int64_t> services, groups;
  for (const auto &service : loaded.services()) services.push_back(service->id());
  for (const auto &group : loaded.serviceGroups) groups.push_back(group->id);
  EXPECT_EQ(services, (std::vector<std::int64_t>{base + 1, base + 2, base + 3}));
  EXPECT_EQ(groups, (std::vector<std::int64_t>{base + 10, base + 12}));
  EXPECT_EQ(loaded.getServiceById(base + 2)->nameId(), names.id("service-2"));
}

TEST_P(HostObjectDatabaseTest, StatisticsStoreDropsStaleAndWritesData) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  auto h = newHost("agent-1");
  insert(*con, *h);
  ServiceObject &monitored = h->addService(names.id("monitored"));
  monitored.monitoringState = 1;
  ServiceObject &unmonitored = h->addService(names.id("unmonitored"));
  ServiceObject &unstored = h->addService(names.id("unstored"));
  ServiceObject &deleted = h->addService(names.id("deleted"));
  // All four services are written first, so each has an id and a row. Only afterwards are the
  // flags of two of them changed, which makes the store see them as not stored and as marked for
  // deletion.
  ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
  unstored.setFlags(0);  // as if its insert had failed
  deleted.setFlags(ServiceObject::kStored | ServiceObject::kDelete);

  // Rounds down to a full minute: 1700000000 leaves 20 when divided by 60, so t is 1699999980. The
  // sample at t + 5 and the store at t + 60 then lie on either side of a minute's end.
  const std::int64_t t = 1700000000 - 1700000000 % 60;
  for (ServiceObject *s : {&monitored, &unmonitored, &unstored, &deleted}) {
    s->setInt(10, "", t, 1);
    s->setInt(11, "", t, 1);
  }
  monitored.setAggregate(20, "", StatisticsAggregate::timeframes(t + 5), 3);
  monitored.logString(30, "", t, "first");
  StatisticsStore first = store(*con, t + 60);
  ASSERT_TRUE(h->storeStatistics(first));
  EXPECT_EQ(first.live, 2u);  // the finished minute and the text
  // Eight integers are set but only the four of the monitored and unmonitored services are
  // written, and with the aggregate and the text this makes 6. The integers add nothing to live,
  // as they have no data rows of their own.
  EXPECT_EQ(h->statisticsCount(), 6);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), 6);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics_aggregate_1m;"), 1);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics_string;"), 1);
  for (ServiceObject *s : {&unstored, &deleted})
    for (const auto &st : s->statistics()) EXPECT_FALSE(st->stored());

  // Stale statistics of a monitored service go; those of another stay
  // unwritten. Refused rows are logged each by its statistic and cost only
  // themselves: the stale statistic whose delete is refused stays for the
  // next store, one never stored goes without a statement.
  for (ServiceObject *s : {&monitored, &unmonitored}) {
    s->statistics(10, "")->data().setStale(true);
    s->setInt(12, "", t, 1);
    s->statistics(12, "")->data().setStale(true);
  }
  std::int64_t gone = monitored.statistics(10, "")->id();
  // The store is prepared while the table still has its name, so it is the running of its
  // statements that fails after the rename and not their preparation.
  StatisticsStore failing = store(*con, t + 120);
  con->execute("ALTER TABLE statistics RENAME TO statistics_away;");
  testing::internal::CaptureStderr();
  bool stored = h->storeStatistics(failing);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored);
  EXPECT_EQ(count(err, "when storing hostid"), 0u) << err;
  EXPECT_EQ(count(err, "Statistics: database delete error (serviceid=" +
                           std::to_string(monitored.id()) +
                           ", statisticsid=" + std::to_string(gone) + ")"),
            1u)
      << err;
  EXPECT_EQ(failing.live + failing.snapshots, 0u);
  // The refused delete leaves the statistic in the service and in the host's table, so that the
  // next run can try again. Dropping it from memory here would leave a row that nothing points to.
  EXPECT_EQ(h->getStatisticsById(gone), monitored.statistics(10, ""));
  EXPECT_EQ(monitored.statistics(12, ""), nullptr);
  // Types 10, 11, 20 and 30 are left; 12 had no row and is already gone.
  EXPECT_EQ(monitored.statistics().size(), 4u);
  con->execute("ALTER TABLE statistics_away RENAME TO statistics;");

  StatisticsStore second = store(*con, t + 120);
  ASSERT_TRUE(h->storeStatistics(second));
  EXPECT_EQ(h->getStatisticsById(gone), nullptr);
  EXPECT_EQ(monitored.statistics(10, ""), nullptr);
  EXPECT_EQ(monitored.statistics(12, ""), nullptr);
  EXPECT_EQ(monitored.statistics().size(), 3u);
  ASSERT_NE(unmonitored.statistics(10, ""), nullptr);
  ASSERT_NE(unmonitored.statistics(12, ""), nullptr);
  EXPECT_FALSE(unmonitored.statistics(12, "")->stored());
  // Three of the monitored service (11, 20 and 30) and two of the unmonitored one (10 and 11). Its
  // stale type 10 keeps its row, because a service that is not monitored is not expected to
  // report.
  EXPECT_EQ(h->statisticsCount(), 5);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics WHERE id=" + std::to_string(gone) + ";"),
            0);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), 5);
}

// More rows than one statement takes values on any of the databases: 33,000
// new statistics (165,000 values, deleted again by 33,000), and 1,750
// aggregates with 10 minutes each (70,000 values): the minutes and two
// minutes of those fit the timeframes an aggregate keeps unwritten.
TEST_P(HostObjectDatabaseTest, StatisticsStoreBeyondAStatementsValuesSkipsARefusedRowAndWritesAll) {
  constexpr int kServices = 50, kInts = 660, kAggregates = 1750, kMinutes = 10;
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  auto h = newHost("agent-1");
  insert(*con, *h);
  std::vector<ServiceObject *> services;
  for (int s = 0; s < kServices; s++) {
    services.push_back(&h->addService(names.id("service" + std::to_string(s))));
    services.back()->monitoringState = 1;
  }
  ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
  const std::int64_t t = 1700000000 - 1700000000 % 60;
  for (ServiceObject *s : services)
    for (int i = 0; i < kInts; i++) s->setInt(i % 80, "d" + std::to_string(i), t, i);
  // Minute m gets the single sample m in every aggregate. The check of the averages later counts
  // on this.
  for (int m = 0; m < kMinutes; m++)
    for (int a = 0; a < kAggregates; a++)
      services[0]->setAggregate(15, "a" + std::to_string(a),
                                StatisticsAggregate::timeframes(t + 60 * m), m);
  // The last minute starts at t + 540 and ends at t + 600, so at t + 605 all ten are over and can
  // be written.
  const std::int64_t now = t + 60 * kMinutes + 5;
  const std::int64_t statistics = kServices * kInts + kAggregates;

  // A row holding the id of the 600th new statistic: the second batch of
  // the host's first kind fails after the first was written.
  const std::int64_t blocked = model_->sequence.next() + 600;
  con->execute(
      "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, 0, "
      "0, 2, '');",
      blocked);
  StatisticsStore failing = store(*con, now);
  testing::internal::CaptureStderr();
  bool stored = h->storeStatistics(failing);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored);
  // The second try a row at a time names the row and skips that statistic
  // alone.
  EXPECT_EQ(count(err, "Statistics: database insert error"), 1u) << err;
  EXPECT_EQ(count(err, "statisticsid=" + std::to_string(blocked) + ") -- "), 1u) << err;
  EXPECT_EQ(count(err, "when storing hostid"), 0u) << err;
  // Of the ten minutes of an aggregate one counts as live and the other nine as snapshots: 1,750
  // and 15,750 rows.
  EXPECT_EQ(failing.live, std::uint64_t{kAggregates});
  EXPECT_EQ(failing.snapshots, std::uint64_t{kAggregates * (kMinutes - 1)});
  // The number matches by two different routes: 34,750 statistics less the skipped one, plus the
  // row that blocks it. The host's own count does not include that row and is one lower.
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), statistics);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics_aggregate_1m;"), kAggregates * kMinutes);
  EXPECT_EQ(h->statisticsCount(), statistics - 1);
  const Statistics *skipped = nullptr;
  // The skipped statistic keeps the id it was given although its insert failed, so it can be found
  // by it and is written under the same id once the blocking row is gone.
  for (ServiceObject *s : services)
    for (const auto &st : s->statistics())
      if (st->id() == blocked) skipped = st.get();
  ASSERT_NE(skipped, nullptr);
  EXPECT_FALSE(skipped->stored());
  con->execute("DELETE FROM statistics WHERE id=?;", blocked);

  StatisticsStore second = store(*con, now);
  ASSERT_TRUE(h->storeStatistics(second));
  // The second run has just the one missing statistic to write. Data that is already in the
  // database must not be sent again, hence no live and no snapshot rows.
  EXPECT_EQ(second.live + second.snapshots, 0u);
  EXPECT_TRUE(skipped->stored());
  EXPECT_EQ(h->statisticsCount(), statistics);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), statistics);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics_aggregate_1m;"), kAggregates * kMinutes);
  EXPECT_EQ(rows(*con, "SELECT SUM(count) FROM statistics_aggregate_1m;"), kAggregates * kMinutes);
  // Each minute m averaged the one sample m.
  EXPECT_EQ(rows(*con,
                 "SELECT COUNT(*) FROM statistics_aggregate_1m WHERE value_avg * 60 <> "
                 "collectedsec - " +
                     std::to_string(t) + ";"),
            0);
  // The type, 599 % 80 = 39, tells the real statistic from the row that blocked the id before,
  // which had type 0.
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics WHERE id=" + std::to_string(blocked) +
                           " AND type=" + std::to_string(599 % 80) + ";"),
            1);

  // Every Int goes stale and is deleted.
  for (ServiceObject *s : services)
    for (const auto &st : s->statistics())
      if (st->data().kind() == StatisticsData::Int) st->data().setStale(true);
  StatisticsStore third = store(*con, now);
  ASSERT_TRUE(h->storeStatistics(third));
  EXPECT_EQ(h->statisticsCount(), kAggregates);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), kAggregates);
  EXPECT_EQ(services[1]->statistics().size(), 0u);
}

// A run meets more row counts than it keeps statements for: the later ones
// are split into powers of two, and every row is written once.
TEST_P(HostObjectDatabaseTest, StoreRunOfManyRowCountsWritesEveryRowOnce) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  StatisticsStore run = store(*con, 1700000000);
  // Host n has n statistics, so every host asks for a different number of rows, and 16 more
  // numbers occur than the run keeps statements for. A count such as 21 would be split into 16 + 4
  // + 1.
  const int hosts = static_cast<int>(StatisticsStore::kCounts) + 16;
  for (int n = 1; n <= hosts; n++) {
    auto h = newHost("agent-" + std::to_string(n));
    insert(*con, *h);
    ServiceObject &service = h->addService(names.id("service"));
    ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
    for (int i = 0; i < n; i++) service.setInt(i % 80, "d" + std::to_string(i), 1700000000, i);
    // The same run serves all the hosts, as it is the statements it collects along the way that
    // are tested here.
    ASSERT_TRUE(h->storeStatistics(run));
    EXPECT_EQ(h->statisticsCount(), n);
    EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics WHERE serviceid=" +
                             std::to_string(service.id()) + ";"),
              n);
  }
  // The sum 1 + 2 + ... + hosts: a row lost or written twice in any of the splits would change it.
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM statistics;"), hosts * (hosts + 1) / 2);
}

// Groups refer to services, so they wait until every service is written. The failure must leave
// the host in a state from which the same call, made again, completes the work.
TEST_P(HostObjectDatabaseTest, FailedServiceWriteHoldsBackTheGroups) {
  dunnel::PooledConnection con = model_->connection();
  Name &names = *model_->names;
  auto h = newHost("agent-1");
  insert(*con, *h);
  h->getTavroService();
  ServiceGroupObject::reported(h->serviceGroups, names.id("g"))
      .members.put(static_cast<std::uint64_t>(names.id("tavro")));

  // A row holding the id the service's insert takes next.
  std::int64_t blocked = model_->sequence.next() + 1;
  con->execute("INSERT INTO service (id, hostid) VALUES (?, ?);", blocked, 0);
  testing::internal::CaptureStderr();
  bool written = h->synchronize(*con, model_->sequence, 300);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_EQ(count(err, "Service: database insert error"), 1u) << err;
  // The service keeps the id it tried to use but is not marked stored, so the next run inserts it
  // again under that id.
  EXPECT_FALSE(h->services()[0]->stored());
  EXPECT_EQ(h->services()[0]->id(), blocked);
  EXPECT_EQ(rows(*con, "SELECT COUNT(*) FROM servicegroup;"), 0);
  con->execute("DELETE FROM service WHERE id=?;", blocked);

  // With the blocking row gone the second call writes both the service and the group held back
  // before, and the loaded host has the same ids as the one in memory.
  ASSERT_TRUE(h->synchronize(*con, model_->sequence, 300));
  auto loaded = load(*con, h->id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->services().size(), 1u);
  EXPECT_EQ(loaded->services()[0]->id(), h->services()[0]->id());
  ASSERT_EQ(loaded->serviceGroups.size(), 1u);
  EXPECT_EQ(loaded->serviceGroups[0]->id, h->serviceGroups[0]->id);
}

// Each database test runs once for every dialect, with the dialect in its name. Those not set up
// here appear as skipped, since SetUp decides this and not the list.
INSTANTIATE_TEST_SUITE_P(Dialects, HostObjectDatabaseTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
