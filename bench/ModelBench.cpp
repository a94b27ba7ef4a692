// Loading and synchronising the model: seeds a database in bulk with hosts of
// twenty services each, with the statistics such services have, loads them
// through the cache manager and prints hosts per second and the resident
// memory per host; then changes every host and its services, lets the
// operation queue write them back and prints hosts per second; then gives
// every aggregate a sample of the minute that just ended and every logged
// text a new value, runs the store of the 1m level as the statistics manager
// does and prints rows per second; then makes as many new hosts with their
// services and groups, lets the queue write them and prints hosts per
// second; then gives the new hosts the statistics of their first reports and
// prints the time of the first store of them; then runs the shut-down store
// of every level twice, the second replacing the rows of the first, as a
// stop after a restart does, and prints the time of each. On SQLite
// always, on PostgreSQL when OSTRANE_TEST_POSTGRESQL_URL names a server
// database whose user may make databases.
//   ninja -C build/bench model-bench && build/bench/model-bench [hosts [statistics [dialect]]]
// statistics caps the statistics of each service (default 3, the most any
// kind here has); dialect, sqlite or postgresql, runs that one alone. The database is seeded by a
// child process, so that the seeding's memory does not count.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "authenticate/Realm.hpp"
#include "core/CacheManager.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/ServiceGroupObject.hpp"
#include "core/ServiceObject.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsManager.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "net/URL.hpp"
#include "system/Crypto.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Observable.hpp"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServices = 20;
// Id ranges of the seeded rows, unique across the tables.
constexpr std::int64_t kFirstHost = 100'000, kFirstService = 1'000'000,
                       kFirstStatistic = 10'000'000, kFirstServiceGroup = 50'000'000;
constexpr std::int64_t kFirstServiceName = 100, kServiceGroupName = 130, kFirstHostName = 1000;

// A statistic a service of some kind has: type, data kind, descriptor.
struct StatisticKind {
  int type;
  int kind;  // StatisticsData::Kind: 1 text, 2 int, 3 long, 6 aggregate
  const char *descriptor;
};

// The services of every host, as an agent on a server reports them.
struct ServiceKind {
  const char *name;
  int type;  // 0 filesystem, 1 directory, 2 file, 3 process, 4 host, 5 system, 7 program, 8 net
  std::vector<StatisticKind> statistics;
};

const std::vector<ServiceKind> &services() {
  static const std::vector<StatisticKind> process = {
      {8, 6, nullptr}, {10, 6, nullptr}, {14, 2, nullptr}};
  static const std::vector<StatisticKind> filesystem = {
      {18, 6, nullptr}, {21, 6, nullptr}, {20, 3, nullptr}};
  static const std::vector<StatisticKind> remote = {{17, 6, nullptr}, {15, 6, "tcp/443"}};
  static const std::vector<StatisticKind> file = {
      {29, 3, nullptr}, {33, 3, nullptr}, {32, 1, nullptr}};
  static const std::vector<ServiceKind> all = {
      {"tavro", 3, process},
      {"system", 5, {{0, 6, "1m"}, {1, 6, nullptr}, {4, 6, nullptr}}},
      {"sshd", 3, process},
      {"nginx", 3, process},
      {"postgres", 3, process},
      {"cron", 3, process},
      {"rsyslog", 3, process},
      {"chronyd", 3, process},
      {"dockerd", 3, process},
      {"rootfs", 0, filesystem},
      {"var", 0, filesystem},
      {"home", 0, filesystem},
      {"data", 0, filesystem},
      {"gateway", 4, remote},
      {"resolver", 4, remote},
      {"backup.log", 2, file},
      {"passwd", 2, file},
      {"eth0", 8, {{39, 6, nullptr}, {45, 6, nullptr}, {36, 2, nullptr}}},
      {"check-raid", 7, {{24, 2, nullptr}, {35, 1, nullptr}}},
      {"spool", 1, {{33, 3, nullptr}, {26, 2, nullptr}}},
  };
  return all;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of this process so far, in seconds.
double processorTime() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The resident set of this process in bytes.
std::int64_t resident() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

std::string schemaOf(const std::string &url) {
  std::string file = url.rfind("sqlite", 0) == 0 ? "sqlite.sql" : "postgresql.sql";
  std::ifstream in(std::string(OSTRANE_SOURCE_DIR) + "/db/" + file);
  std::stringstream schema;
  schema << in.rdbuf();
  return schema.str();
}

std::unique_ptr<dunnel::ConnectionPool> startedPool(const std::string &url, int max) {
  auto pool = std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(url.c_str()));
  pool->setInitialConnections(1);
  pool->setMaxConnections(max);
  pool->start();
  return pool;
}

// Multi-row INSERTs of the program's own values, a few hundred rows each.
class Rows {
 public:
  Rows(dunnel::Connection &con, std::string insert) : con_(con), insert_(std::move(insert)) {}

  void add(const std::string &row) {
    sql_ += sql_.empty() ? insert_ : ",";
    sql_ += "(" + row + ")";
    if (++rows_ == 500) flush();
  }

  // Inserts the rows added since the last flush.
  void flush() {
    if (sql_.empty()) return;
    con_.execute(sql_);
    sql_.clear();
    rows_ = 0;
  }

 private:
  dunnel::Connection &con_;
  const std::string insert_;
  std::string sql_;
  int rows_ = 0;
};

// The schema and hosts hosts of kServices services each, with up to
// statistics statistics a service and one service group a host.
void seed(const std::string &url, int hosts, int statistics) {
  std::unique_ptr<dunnel::ConnectionPool> pool = startedPool(url, 1);
  dunnel::PooledConnection con = pool->getConnectionOrException();
  con->execute(schemaOf(url));
  con->beginTransaction();
  {
    Rows names(*con, "INSERT INTO name (id, name) VALUES ");
    for (int s = 0; s < kServices; s++)
      names.add(std::to_string(kFirstServiceName + s) + ", '" + services()[s].name + "'");
    names.add(std::to_string(kServiceGroupName) + ", 'daemons'");
    for (int h = 0; h < hosts; h++)
      names.add(std::to_string(kFirstHostName + h) + ", 'host" + std::to_string(h) +
                ".example.com'");
    names.flush();
  }
  {
    Rows rows(*con,
              "INSERT INTO host (id, created_at, updated_at, incarnation, status, statusmodified, "
              "statusheartbeat, nameid, keepname, tavroid, ipaddrin, ipaddrout, portin, portout, "
              "sslin, sslout, uname, password, description, poll, startdelay, controlfilenameid, "
              "servicemodified, serviceskew, serviceup, servicedown, serviceunmonitorauto, "
              "serviceunmonitormanual, version, platformname, platformrelease, platformversion, "
              "platformmachine, platformcpu, platformmemory, platformswap, platformuptime) "
              "VALUES ");
    for (int h = 0; h < hosts; h++) {
      std::string n = std::to_string(h);
      rows.add(std::to_string(kFirstHost + h) + ", 1700000000, 1700000000, 1700000000, 0, " +
               "1700000000, 1, " + std::to_string(kFirstHostName + h) + ", 0, " +
               "'0123456789abcdef0123456789ab" + n + "', '10." + std::to_string(h / 65536) + "." +
               std::to_string(h / 256 % 256) + "." + std::to_string(h % 256) + "', NULL, 2812, " +
               "NULL, 0, NULL, 'tavro', 'secret" + n + "', 'Server " + n + "', 30, 0, 0, " +
               "1700000000, -1, 20, 0, 0, 0, '5.33.0', 'Linux', '6.1.0', '#1 SMP', 'x86_64', 8, " +
               "16777216, 4194304, 864000");
    }
    rows.flush();
  }
  {
    Rows rows(*con,
              "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, "
              "statushint, type, monitoringstate, monitoringmode, onreboot, statusmodified, "
              "everytype, everycyclenumber, everycyclecounter, everycron) VALUES ");
    Rows stats(*con, "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES ");
    std::int64_t statistic = kFirstStatistic;
    for (int h = 0; h < hosts; h++)
      for (int s = 0; s < kServices; s++) {
        const ServiceKind &kind = services()[s];
        std::string id = std::to_string(kFirstService + std::int64_t{h} * kServices + s);
        rows.add(id + ", 1700000000, 1700000000, " + std::to_string(kFirstServiceName + s) + ", " +
                 std::to_string(kFirstHost + h) + ", 0, 0, " + std::to_string(kind.type) +
                 ", 1, 0, 0, 1700000000, 0, 0, 0, NULL");
        for (int k = 0; k < static_cast<int>(kind.statistics.size()) && k < statistics; k++) {
          const StatisticKind &st = kind.statistics[k];
          stats.add(std::to_string(statistic++) + ", " + id + ", " + std::to_string(st.type) +
                    ", " + std::to_string(st.kind) + ", " +
                    (st.descriptor ? "'" + std::string(st.descriptor) + "'" : "NULL"));
        }
      }
    rows.flush();
    stats.flush();
  }
  {
    Rows groups(*con, "INSERT INTO servicegroup (id, nameid, hostid) VALUES ");
    Rows members(*con, "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES ");
    for (int h = 0; h < hosts; h++) {
      std::string id = std::to_string(kFirstServiceGroup + h);
      groups.add(id + ", " + std::to_string(kServiceGroupName) + ", " +
                 std::to_string(kFirstHost + h));
      for (int s : {3, 4, 5}) members.add(id + ", " + std::to_string(kFirstServiceName + s));
    }
    groups.flush();
    members.flush();
  }
  con->commit();
  // As the database of a running server has them: the planner's figures.
  con->execute("ANALYZE;");
}

// Runs this program with arguments as a child and waits for it; true when
// it succeeded.
bool runApart(std::vector<std::string> arguments) {
  std::vector<char *> argv = {const_cast<char *>("model-bench")};
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t child;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs what the queue holds and waits until it has run.
void drain(yurn::OperationQueue &queue) {
  std::atomic<bool> ran = false;
  queue.add(std::make_unique<yurn::Operation>([&] { ran = true; }));
  queue.invoke();
  while (!ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Loads the seeded database of url and synchronises every host once.
void measure(const char *dialect, const std::string &url, const std::filesystem::path &home) {
  std::unique_ptr<dunnel::ConnectionPool> pool = startedPool(url, 20);
  ostrane::Sequence sequence;
  sequence.init(*pool);
  ostrane::SystemMessages messages;
  yurn::Observable observable;
  // As the server makes it: a batch after 3 seconds or at 5 operations.
  auto queue = std::make_unique<yurn::OperationQueue>(3, 5);
  ostrane::Name names(*pool, *queue, sequence);

  std::int64_t before = resident();
  Clock::time_point start = Clock::now();
  double processor = processorTime();
  auto manager = std::make_unique<ostrane::CacheManager>(
      *pool, *queue, observable, sequence, names, messages, *yurn::Realm::getInstance(), home);
  manager->load();
  double loading = seconds(start);
  processor = processorTime() - processor;
  std::int64_t after = resident();
  ostrane::Hosts &model = manager->hosts();
  int loaded = model.number();
  std::printf("%s: loaded %d hosts in %.3f s (%.3f s processor): %.0f hosts/s (target >= 20000)\n",
              dialect, loaded, loading, processor, loaded / loading);
  std::printf("%s: resident %.1f KiB per host (%.1f MiB for all; target < 20 KiB)\n", dialect,
              static_cast<double>(after - before) / 1024 / loaded,
              static_cast<double>(after - before) / 1024 / 1024);

  std::vector<std::int64_t> ids;
  model.mapRead([&](const ostrane::HostObject &h) { ids.push_back(h.id); });
  start = Clock::now();
  processor = processorTime();
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (std::int64_t id : ids) {
    // What an agent's report changes.
    ostrane::Hosts::WriteBorrow host = model.getForWrite(id);
    host->platformCpu = 4;
    host->platformMemory += 1024;
    host->incarnation = now;
    host->statusModified = now;
    host->serviceUp = kServices - 1;
    host->serviceDown = 1;
    for (const auto &service : host->services()) {
      service->status = service->type == 0 ? 0x200 : 0;
      service->statusModified = now;
    }
    model.update(std::move(host));
  }
  double queued = seconds(start);
  drain(*queue);
  double syncing = seconds(start);
  processor = processorTime() - processor;
  std::printf(
      "%s: synchronised %zu hosts in %.3f s (%.3f s to queue them, %.3f s processor): %.0f "
      "hosts/s (target >= 5000 on SQLite)\n",
      dialect, ids.size(), syncing, queued, processor, ids.size() / syncing);

  // Two store runs, each after a minute of samples.
  for (int minute = 1; minute <= 2; minute++) {
    std::int64_t sampled = now - now % 60 + minute * 60;
    ostrane::StatisticsAggregate::Timeframes timeframes =
        ostrane::StatisticsAggregate::timeframes(sampled);
    for (std::int64_t id : ids) {
      ostrane::Hosts::WriteBorrow host = model.getForWrite(id);
      for (const auto &service : host->services())
        for (const auto &statistics : service->statistics()) {
          if (statistics->data().kind() == ostrane::StatisticsData::Aggregate)
            statistics->setAggregate(timeframes, static_cast<double>(id % 100));
          else if (statistics->data().kind() == ostrane::StatisticsData::String)
            statistics->logString(sampled, "sample " + std::to_string(minute));
        }
    }
    dunnel::PooledConnection con = pool->getConnectionOrException();
    ostrane::StatisticsStore store =
        ostrane::StatisticsStore::prepare(*con, sequence, 1, sampled + 65, false);
    start = Clock::now();
    processor = processorTime();
    observable.notifyObservers(ostrane::Hosts::kStatisticsStoreTopic, &store);
    double storing = seconds(start);
    processor = processorTime() - processor;
    std::uint64_t rows = store.live + store.snapshots;
    std::printf("%s: stored %llu rows of %zu hosts in %.3f s (%.3f s processor): %.0f rows/s\n",
                dialect, static_cast<unsigned long long>(rows), ids.size(), storing, processor,
                static_cast<double>(rows) / storing);
  }

  // As many new hosts as there are, as agents enrolling at once make them
  // with their first reports, and their first write: names, rows,
  // services, service groups and members.
  start = Clock::now();
  processor = processorTime();
  const std::int64_t daemons = names.id("Daemons");
  for (std::size_t i = 0; i < ids.size(); i++) {
    std::unique_ptr<ostrane::HostObject> host = model.newHost();
    host->tavroId = "new-" + std::to_string(i);
    host->nameId = names.id("new" + std::to_string(i) + ".example.com");
    host->ipAddrIn = "10.1.0.1";
    host->incarnation = now;
    ostrane::ServiceGroupObject &group =
        ostrane::ServiceGroupObject::reported(host->serviceGroups, daemons);
    for (const ServiceKind &kind : services()) {
      ostrane::ServiceObject &service = host->addService(names.id(kind.name));
      service.type = kind.type;
      service.monitoringState = 1;
      if (kind.type == 3) group.members.put(static_cast<std::uint64_t>(service.nameId()));
    }
    model.save(std::move(host));
  }
  queued = seconds(start);
  drain(*queue);
  syncing = seconds(start);
  processor = processorTime() - processor;
  std::printf(
      "%s: wrote %zu new hosts in %.3f s (%.3f s to queue them, %.3f s processor): %.0f "
      "hosts/s\n",
      dialect, ids.size(), syncing, queued, processor, ids.size() / syncing);

  // Their first reports' statistics, every one new, and the logged address
  // of each, and the first store of the 1m level after them.
  std::vector<std::int64_t> fresh;
  model.mapRead([&](const ostrane::HostObject &h) {
    if (h.tavroId.rfind("new-", 0) == 0) fresh.push_back(h.id);
  });
  std::int64_t sampled = now - now % 60 + 3 * 60;
  ostrane::StatisticsAggregate::Timeframes timeframes =
      ostrane::StatisticsAggregate::timeframes(sampled);
  for (std::int64_t id : fresh) {
    ostrane::Hosts::WriteBorrow host = model.getForWrite(id);
    host->getTavroService().logString(79, "", sampled, "10.1.0.1");
    for (const ServiceKind &kind : services()) {
      ostrane::ServiceObject *service = host->getServiceByNameId(names.id(kind.name));
      if (!service) continue;
      for (const StatisticKind &st : kind.statistics) {
        const char *descriptor = st.descriptor ? st.descriptor : "";
        switch (st.kind) {
          case ostrane::StatisticsData::String:
            service->logString(st.type, descriptor, sampled, "first");
            break;
          case ostrane::StatisticsData::Int:
            service->setInt(st.type, descriptor, sampled, 1);
            break;
          case ostrane::StatisticsData::LLong:
            service->setLLong(st.type, descriptor, sampled, 1);
            break;
          default:
            service->setAggregate(st.type, descriptor, timeframes, static_cast<double>(id % 100));
        }
      }
    }
  }
  {
    dunnel::PooledConnection con = pool->getConnectionOrException();
    ostrane::StatisticsStore store =
        ostrane::StatisticsStore::prepare(*con, sequence, 1, sampled + 65, false);
    start = Clock::now();
    processor = processorTime();
    observable.notifyObservers(ostrane::Hosts::kStatisticsStoreTopic, &store);
    double storing = seconds(start);
    processor = processorTime() - processor;
    std::printf(
        "%s: first store of %zu new hosts' statistics in %.3f s (%.3f s processor): %llu rows "
        "of data\n",
        dialect, fresh.size(), storing, processor,
        static_cast<unsigned long long>(store.live + store.snapshots));
  }

  // The shut-down store of every level, twice, a sample apart: the second
  // replaces each row the first wrote, as a stop after a restart replaces
  // the rows the start read back. Each is the statistics manager's stop.
  yurn::Scheduler scheduler(2);
  for (int round = 1; round <= 2; round++) {
    std::int64_t at = sampled + 60 + round;
    timeframes = ostrane::StatisticsAggregate::timeframes(at);
    model.mapWrite([&](ostrane::HostObject &h) {
      for (const auto &service : h.services())
        for (const auto &statistics : service->statistics())
          if (statistics->data().kind() == ostrane::StatisticsData::Aggregate)
            statistics->setAggregate(timeframes, static_cast<double>(round));
    });
    ostrane::StatisticsManager statistics(*pool, scheduler, observable, sequence, model,
                                          [at] { return at; });
    start = Clock::now();
    processor = processorTime();
    statistics.stop();
    double storing = seconds(start);
    processor = processorTime() - processor;
    long long rows = 0;
    dunnel::PooledConnection con = pool->getConnectionOrException();
    for (int level = 1; level <= ostrane::StatisticsAggregate::kLast; level++) {
      dunnel::ResultSet &r = con->executeQuery(
          "SELECT COUNT(*) FROM " + std::string(ostrane::StatisticsAggregate::table(level)) +
              " WHERE collectedsec >= ?;",
          ostrane::StatisticsAggregate::currentTimeframe(at, level));
      if (r.next()) rows += r.getLLong(1);
    }
    std::printf("%s: shut-down store %s %lld rows of every level in %.3f s (%.3f s processor)\n",
                dialect, round == 1 ? "wrote" : "replaced", rows, storing, processor);
  }

  queue.reset();
  manager->unload();
  manager.reset();
  yurn::Realm::free();
}

// A database of its own on the server of url, made and dropped.
class ServerDatabase {
 public:
  explicit ServerDatabase(const std::string &server) {
    name_ = "ostrane_bench" + std::to_string(getpid());
    base_ = startedPool(server, 1);
    base_->getConnectionOrException()->executeFormat("CREATE DATABASE %s", name_.c_str());
    url_ = server.substr(0, server.rfind('/') + 1) + name_;
  }
  // The measuring child's sessions, or an autovacuum worker, may take
  // longer to end than the five seconds a forced drop waits for them on a
  // loaded machine: it is tried again for a minute.
  ~ServerDatabase() {
    for (int tries = 1;; tries++) {
      try {
        base_->getConnectionOrException()->executeFormat("DROP DATABASE %s WITH (FORCE)",
                                                         name_.c_str());
        return;
      } catch (const yurn::Exception &e) {
        if (tries == 20) {
          std::fprintf(stderr, "%s left behind -- %s\n", name_.c_str(), e.message());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
  const std::string &url() const { return url_; }

 private:
  std::unique_ptr<dunnel::ConnectionPool> base_;
  std::string name_;
  std::string url_;
};

}  // namespace

int main(int argc, char **argv) {
  try {
    yurn::Crypto::start();
    // The children: one seeds a database, one measures it.
    if (argc == 5 && std::string(argv[1]) == "--seed") {
      seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
      return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--measure") {
      measure(argv[2], argv[3], argv[4]);
      return 0;
    }
    int hosts = argc > 1 ? std::atoi(argv[1]) : 10'000;
    int statistics = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string only = argc > 3 ? argv[3] : "";
    int perHost = 0;
    for (const ServiceKind &kind : services())
      perHost += std::min(static_cast<int>(kind.statistics.size()), statistics);
    std::printf("%d hosts of %d services and %d statistics each, one service group each\n", hosts,
                kServices, perHost);

    char pattern[] = "/tmp/model-bench.XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      return 1;
    }
    std::filesystem::path directory = pattern;
    // Each in a process of its own, so that one's memory does not hide in
    // the next one's figures.
    auto run = [&](const char *dialect, const std::string &url) {
      Clock::time_point start = Clock::now();
      if (!runApart({"--seed", url, std::to_string(hosts), std::to_string(statistics)})) {
        std::fprintf(stderr, "%s: seeding failed\n", dialect);
        return false;
      }
      std::printf("%s: seeded in %.1f s\n", dialect, seconds(start));
      return runApart({"--measure", dialect, url, directory.string()});
    };
    bool ok = true;
    if (only.empty() || only == "sqlite")
      ok = run("SQLite", "sqlite://" + (directory / "bench.db").string());
    const char *server = getenv("OSTRANE_TEST_POSTGRESQL_URL");
    if (only.empty() || only == "postgresql") {
      if (server && *server) {
        ServerDatabase database(server);
        ok = run("PostgreSQL", database.url()) && ok;
      } else {
        std::printf("PostgreSQL: skipped -- OSTRANE_TEST_POSTGRESQL_URL is not set\n");
      }
    }
    std::filesystem::remove_all(directory);
    return ok ? 0 : 1;
  } catch (const yurn::Exception &e) {
    std::fprintf(stderr, "%s: %s\n", e.name(), e.message());
    return 1;
  }
}
