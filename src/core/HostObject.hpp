#pragma once
// One monitored machine as the server knows it: its row in "host", the
// agent's identity and connection settings, the platform figures and service
// counters of the last report, and, owned by it, its services, service groups
// and the table of its stored statistics by id. Hosts live in the host cache
// (Hosts) from start to shut-down; everything in a host is read or changed
// only while the host is borrowed from that cache (write borrow to change,
// read borrow to look). A host has no lock of its own.
//
// The per-host database work lives here: reading a host and its services
// from its rows, writing its row, its services and its service groups for a
// synchronisation, and writing its statistics for a store run. Hosts decides
// when each runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Index.hpp"
#include "core/ServiceGroupObject.hpp"
#include "core/ServiceObject.hpp"

namespace dunnel {
class BatchInsert;
class Connection;
class PreparedStatement;
class ResultSet;
}  // namespace dunnel

namespace yurn {
class URL;
}

namespace ostrane {

class Name;
class Sequence;
class StatisticsFlight;
struct StatisticsStore;

// The six orders of the host list.
enum class HostIndex : int { Led = 0, Name = 1, Events = 2, Cpu = 3, Memory = 4, Status = 5 };
inline constexpr int kHostIndexFirst = 0;
inline constexpr int kHostIndexLast = 5;

// The five orders of a host's service list.
enum class ServiceIndex : int { Led = 0, Type = 1, Name = 2, Status = 3, Events = 4 };
inline constexpr int kServiceIndexLast = 4;

class HostObject final : public ServiceHost {
 public:
  // Sync status bits.
  static constexpr std::uint32_t kStored = 0x1;               // the row exists
  static constexpr std::uint32_t kCached = 0x2;               // in the cache and lookups
  static constexpr std::uint32_t kSyncQueued = 0x4;           // a synchronisation waits
  static constexpr std::uint32_t kDeletePending = 0x8;        // being deleted: not written
  static constexpr std::uint32_t kSyncFailed = 0x10;          // the last one failed
  static constexpr std::uint32_t kStatisticsObserver = 0x20;  // in the store runs
  // Its row's insert went in a commit whose answer was lost, the outcome not
  // known: the next write looks the row up by id, as with its services and
  // groups of that mark.
  static constexpr std::uint32_t kMaybeStored = 0x40;
  // The write queued is for the last report time alone: a column of the
  // row, not the row and every service's, for many agents' steady reports.
  static constexpr std::uint32_t kReportTimeOnly = 0x80;

  static constexpr std::size_t kStatusSize = 256;

  using Services = std::vector<std::unique_ptr<ServiceObject>>;

  // A host of id, in no cache, with no services: portOut, sslOut,
  // serviceSkew, platformUptime and agentUptime -1. names gives the agent service's name
  // and the service names the orders compare; it outlives the host.
  HostObject(Name &names, std::int64_t id);
  ~HostObject();
  HostObject(const HostObject &) = delete;
  HostObject &operator=(const HostObject &) = delete;

  // ServiceHost
  std::int64_t hostId() const override { return id; }
  int hostStatus() const override { return status; }
  int hostHeartbeat() const override { return statusHeartbeat; }
  void removeStatistics(const Statistics &statistics) override;

  // The cache key; a new host takes it from the id sequence.
  const std::int64_t id;
  std::uint32_t syncStatus = 0;
  // The name was set by a user; the agent's host name no longer replaces it.
  bool keepName = false;
  std::int32_t status = 0;  // Config::HostStatus
  std::int64_t nameId = 0;
  std::int32_t portIn = 0;
  std::int32_t portOut = -1;  // -1: portIn
  std::int32_t sslIn = 0;
  std::int32_t sslOut = -1;  // -1: sslIn
  std::int32_t poll = 0;
  std::int32_t startDelay = 0;
  std::int32_t serviceSkew = -1;  // below 1: the server's default
  std::int32_t serviceUp = 0;
  std::int32_t serviceDown = 0;
  std::int32_t serviceUnmonitorAuto = 0;
  std::int32_t serviceUnmonitorManual = 0;
  std::int32_t statusHeartbeat = 0;  // 1 while the agent reports; written by Events
  std::int32_t events = 0;           // memory only
  std::int32_t platformCpu = 0;
  std::int64_t controlFileNameId = 0;
  std::int64_t platformMemory = 0;
  std::int64_t platformSwap = 0;
  std::int64_t platformUptime = -1;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::int64_t statusModified = 0;
  std::int64_t serviceModified = 0;
  std::int64_t incarnation = 0;
  std::int64_t agentUptime = -1;  // memory only; -1 until a report since start
  // The poll and the last report's time as the host's row holds them, as far
  // as this server read or wrote it; memory only. A report that changes
  // nothing else is not written, yet after a crash the watchdog takes both
  // from the row.
  std::int32_t writtenPoll = 0;
  std::int64_t writtenServiceModified = 0;
  // Texts; empty stands for a NULL column.
  std::string tavroId;  // must be set before the host is written
  std::string ipAddrIn;
  std::string ipAddrOut;  // empty: ipAddrIn
  std::string uname;
  std::string password;
  std::string description;
  std::string version;
  std::string platformName;
  std::string platformRelease;
  std::string platformVersion;
  std::string platformMachine;

  // Owned; the report reader rebuilds them (ServiceGroupObject's helpers).
  ServiceGroupObject::List serviceGroups;
  // The rows of services gone from memory whose delete has not gone in:
  // refused, or undone with a turn that did not commit. Every write deletes
  // them again, or a start would bring the services back.
  std::vector<std::int64_t> droppedServices;
  // The same for service groups: their rows and member rows.
  std::vector<std::int64_t> droppedGroups;

  // Services, in the order of creation or loading.
  const Services &services() const { return services_; }
  // Appends a new service of that name; it does not look for one of the
  // same name. Raises AssertException for a negative name id.
  ServiceObject &addService(std::int64_t serviceNameId);
  // Takes service out of the list and hands it over; null when it is not
  // this host's.
  std::unique_ptr<ServiceObject> takeService(const ServiceObject &service);
  // The first service in list order with that id, name id or type; null
  // when none.
  ServiceObject *getServiceById(std::int64_t serviceId);
  ServiceObject *getServiceByNameId(std::int64_t nameId);
  ServiceObject *getServiceByType(int type);
  const ServiceObject *getServiceById(std::int64_t serviceId) const;
  const ServiceObject *getServiceByNameId(std::int64_t nameId) const;
  const ServiceObject *getServiceByType(int type) const;
  ServiceGroupObject *getServiceGroupByNameId(std::int64_t nameId) const;
  // The agent's own service, named Name::kAgent: found (losing its delete
  // mark) or made as a monitored Process service.
  ServiceObject &getTavroService();
  // apply(service) for every service in the order index, direction, ties
  // in list order. The host's own order is left as it is (a sorted copy is
  // walked), so readers holding the host for reading may walk at the same
  // time. Raises AssertException for an index outside 0..4, another
  // direction or without apply.
  void mapServices(ServiceIndex index, SortDirection direction,
                   const std::function<void(const ServiceObject &)> &apply) const;

  // Stored statistics by id. Each raises AssertException for an id below 1.
  Statistics *getStatisticsById(std::int64_t statisticsId) const;
  void putStatistics(Statistics &statistics);
  int statisticsCount() const { return static_cast<int>(statistics_.size()); }

  // Derived figures, read as the fields stand.
  // At most kStatusSize - 1 bytes; empty for a status outside 0..2.
  std::string statusText() const;
  ServiceObject::Led led() const;
  // Percent, -1 when there is none.
  double cpuUsage() const;
  double memoryUsage() const;

  // The URL of the agent's HTTP interface at path ("/" when empty), with
  // the agent's credentials; null when no URL results.
  std::unique_ptr<yurn::URL> urlToHost(std::string_view path = {}) const;

  // The comparator of a host order: negative, zero or positive as a sorts
  // before, with or after b; ties by name ascending (but for the name order
  // itself). Raises AssertException for an index outside 0..5 or another
  // direction.
  static Index<HostObject>::Compare comparator(HostIndex index, SortDirection direction);

  // Loading. The columns of a row of kSelect, into a new stored host.
  static constexpr const char *kSelect =
      "SELECT id, created_at, updated_at, incarnation, status, nameid, keepname, tavroid, "
      "ipaddrin, ipaddrout, portin, portout, uname, password, sslin, sslout, description, poll, "
      "startdelay, controlfilenameid, statusmodified, servicemodified, serviceskew, serviceup, "
      "servicedown, serviceunmonitorauto, serviceunmonitormanual, version, platformname, "
      "platformrelease, platformversion, platformmachine, platformcpu, platformmemory, "
      "platformswap, platformuptime, statusheartbeat FROM host;";
  static std::unique_ptr<HostObject> load(Name &names, dunnel::ResultSet &row);
  // Reads the host's services with their statistics, and its service groups
  // that have members, with the two statements of LoadStatements. Raises the
  // SQLException of a query and AssertException for a negative service name
  // id.
  struct LoadStatements {
    explicit LoadStatements(dunnel::Connection &con);
    dunnel::PreparedStatement &services;
    dunnel::PreparedStatement &groups;
  };
  void loadServices(LoadStatements &statements);
  // Loading many hosts at once, in a few queries over ranges of ids instead
  // of two per host, each an index range scan on every database, a range
  // bounding the rows a driver holds at once. The services and service
  // groups of hosts are read by ranges of host ids, then the members of all
  // groups (a group without is dropped) by ranges of group ids and the
  // statistics of all services by ranges of service ids.
  // Each raises the SQLException of a query and AssertException for a
  // negative service name id.
  class Loader {
   public:
    explicit Loader(dunnel::Connection &con);
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;
    // The services and groups of the hosts with ids in first..last, each
    // row going to the host find gives for its host id (rows of hosts it
    // gives null for are skipped).
    void loadServices(std::int64_t first, std::int64_t last,
                      const std::function<HostObject *(std::int64_t)> &find);
    // Then the members of every group and the statistics of every service
    // loadServices read.
    void loadStatistics();

   private:
    // A group read, before its members.
    struct Group {
      std::unique_ptr<ServiceGroupObject> group;
      HostObject *host;
      bool member = false;
    };
    void loadMembers();

    dunnel::PreparedStatement &services_;
    dunnel::PreparedStatement &groups_;
    dunnel::PreparedStatement &members_;
    dunnel::PreparedStatement &statistics_;
    // The services read, each a word: a loader of many hosts holds one per
    // service.
    std::vector<ServiceObject *> loaded_;
    // The hosts of those services, whose statistics tables are made once
    // all their statistics are read.
    std::vector<HostObject *> hosts_;
    std::vector<Group> groupsRead_;
  };

  // Writing the host row: statements on con, reusable for every host.
  static dunnel::PreparedStatement &prepareInsert(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareUpdate(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareReportTime(dunnel::Connection &con);
  // Inserts the row of a new host (created and updated now; status and
  // statusModified 0 in the row) and marks it stored. Raises the
  // SQLException of the statement and AssertException without tavroId.
  void executeInsert(dunnel::PreparedStatement &insert, std::int64_t now);
  // Rewrites the row, updated now, but for the heartbeat: that goes with
  // the actions of the watchdog's event that moves it (Events), which a
  // row written from memory could run ahead of. Raises as executeInsert.
  void executeUpdate(dunnel::PreparedStatement &update, std::int64_t now);
  // A synchronisation on con, every statement committing on its own, or in
  // con's open transaction, begun so that a refused one is undone alone.
  // Marked kReportTimeOnly (the mark goes with the call), a stored host with
  // no delete left over writes the row's last report time and nothing else;
  // otherwise the row (inserted for a host not stored, else updated now), the rows of
  // droppedServices, then every service in list order (those marked for
  // deletion freed and their rows deleted, a row whose delete is refused
  // left in droppedServices), then, when no service failed, the service
  // groups (with droppedGroups, as ServiceGroupObject::synchronize has
  // it). A write that fails is logged and the walk goes on; what was
  // written before stays written and marked, and what failed keeps its
  // marks for the next call. False when a service or group write or a
  // delete failed; raises the SQLException of the row or a prepare, with
  // the rows before it written, and AssertException without tavroId.
  bool synchronize(dunnel::Connection &con, Sequence &sequence, std::int64_t now);
  // Looks up by id on con the rows of the host, its services and groups
  // marked kMaybeStored: one found is marked stored, so that it is updated
  // rather than inserted twice; one not found keeps the mark until its
  // insert goes in. Raises the SQLException of a lookup.
  void lookUpMaybeStored(dunnel::Connection &con);
  // Whether a name the host, its services or groups name waits for its
  // queued store (Name::queued()).
  bool namesQueued() const;

  // The first write of new hosts, many at a time: their rows, services,
  // service groups and group members, each table's rows in multi-row
  // statements (dunnel::BatchInsert), all under one commit, each statement
  // undone alone when refused; a failed commit leaves every host unwritten,
  // one that lost its answer what went into it maybe stored.
  // Three steps, so that no host is held while the rows go: add() takes the
  // ids and copies the rows of a host held for writing, write() writes
  // them, and written() marks what went in on the host held for writing
  // again. What fails is what synchronize() leaves out: a host whose row is
  // refused writes nothing else, a refused service holds back its host's
  // groups, a refused group its members; each refusal is logged with
  // synchronize()'s line and only the refused rows are missing.
  class NewHosts {
   public:
    NewHosts(Sequence &sequence, std::int64_t now);
    ~NewHosts();
    NewHosts(const NewHosts &) = delete;
    NewHosts &operator=(const NewHosts &) = delete;

    // Whether add() takes host: not stored, with nothing stored, maybe
    // stored or marked for deletion, and no dropped service's or group's
    // row.
    static bool fits(const HostObject &host);
    // Takes host, which fits, into the batch. Raises AssertException
    // without tavroId and when the id sequence is exhausted.
    void add(HostObject &host);
    bool empty() const { return hosts_.empty(); }
    // Writes every row on con; a refusal is logged, never raised.
    void write(dunnel::Connection &con);
    // Marks what of host went in (stored, created now); false when a row of
    // it was refused or was not written. True for a host add() did not take.
    // After a commit whose answer was lost, what went into it is marked
    // maybe stored.
    bool written(HostObject &host);

   private:
    struct Service {
      ServiceObject *service;
      std::int64_t id;
      std::int64_t nameId;
      std::uint32_t status, statusHint;
      std::int32_t type, monitoringState, monitoringMode, onReboot;
      std::int64_t statusModified;
      std::int32_t everyType, everyCycleNumber, everyCycleCounter;
      std::string everyCron;
      bool in = false;
    };
    struct Group {
      ServiceGroupObject *group;
      std::int64_t id;
      std::int64_t nameId;
      std::vector<std::int64_t> members;
      bool in = false;
      bool membersIn = false;
    };
    struct Host {
      std::int64_t id;
      std::string tavroId;
      std::uint32_t syncStatus;
      std::int32_t poll;
      std::int64_t serviceModified;
      std::vector<Service> services;
      std::vector<Group> groups;
      bool in = false;
    };

    Sequence &sequence_;
    const std::int64_t now_;
    std::vector<Host> hosts_;
    // The commit lost its answer: what went in may be on disk or not.
    bool lost_ = false;
    // The host rows, one for each of hosts_.
    std::unique_ptr<dunnel::BatchInsert> rows_;
  };

  // Writes the host's statistics for store in one transaction on the
  // store's connection: drops the stale statistics of monitored services,
  // inserts new ones and writes their data for the store's level; only
  // stored services not marked for deletion take part. Memory follows after
  // the commit: a failure is logged and rolled back and leaves the
  // statistics for the next store to write again. False then. The rows go
  // in batches; after a failed batch the host is tried once more a row at a
  // time, where a refused row stays out alone (logged by its statistic): a
  // new statistic whose row is refused is skipped until the next store, a
  // refused row of data loses that value. Only that try's own failure is
  // logged for the host.
  bool storeStatistics(StatisticsStore &store);
  // The same in two steps, for a run that writes many hosts' rows in one
  // transaction and gives each host back in between: not for a host that
  // storesAlone(), one with a stale statistic to drop, which takes
  // storeStatistics. gatherStatistics() adds the rows of the store's level
  // and the new rows and texts to store, noted (Statistics::gather), and
  // changes nothing in memory but the new statistics' ids and their
  // in-flight marks, the host joining the store's flight with them; after
  // their commit, statisticsGathered() takes off what store.noted[first,
  // last), this host's notes, name, and puts the new statistics among the
  // stored ones; after their failure, statisticsUngathered() only lifts the
  // marks. Either takes the host out of the flight.
  bool storesAlone() const;
  void gatherStatistics(StatisticsStore &store);
  void statisticsGathered(const StatisticsStore &store, std::size_t first, std::size_t last);
  void statisticsUngathered(const StatisticsStore &store, std::size_t first, std::size_t last);
  // The flight of the run whose new rows or texts of the host are not yet
  // settled; none when there is none. Until it lands, another run neither
  // gathers nor stores the host's statistics: it gives the host back and
  // waits, so that what it is due to write goes in its own run (the
  // storing functions leave a statistic in flight alone, so that none is
  // written twice).
  std::shared_ptr<StatisticsFlight> statisticsFlight() const;

 private:
  // One try of storeStatistics in store's mode; logs its failure when
  // logFailure is set.
  bool storeStatistics(StatisticsStore &store, bool logFailure);
  // statisticsGathered() when written, else statisticsUngathered().
  void settleGathered(const StatisticsStore &store, std::size_t first, std::size_t last,
                      bool written);
  // The columns of a services row (those after the id) into service.
  static void readService(dunnel::ResultSet &row, ServiceObject &service);
  // The statistic statisticsId of service from the row's columns type,
  // datatype and descriptor, starting at column.
  void readStatistics(dunnel::ResultSet &row, std::int64_t statisticsId, int column,
                      ServiceObject &service);

  // The first entry of statisticsId or above.
  std::vector<std::pair<std::int64_t, Statistics *>>::const_iterator statisticsEntry(
      std::int64_t statisticsId) const;

  Name &names_;
  Services services_;
  // Not owned: the services own their statistics. Sorted by id: a few dozen
  // entries a host, smaller than a hash table and as quick to search.
  std::vector<std::pair<std::int64_t, Statistics *>> statistics_;
  // See statisticsFlight(); set by gatherStatistics() when it marks a
  // statistic in flight, cleared by the settle.
  std::shared_ptr<StatisticsFlight> flight_;
};

}  // namespace ostrane
