/*
 * Holds a host in memory with its services, their statistics and its service groups, and moves
 * them from and to the database. load() fills a host from its row; its services then come through
 * loadServices(), or for ranges of hosts through Loader, whose loadStatistics() has to follow the
 * last range. Writing goes by stored marks: synchronize() updates or inserts piece by piece, while
 * NewHosts takes hosts with nothing stored through add(), write() and written(). Statistics are
 * written separately, and statistics_, sorted by id, finds them whichever service owns them. The
 * rest orders and describes hosts and services.
 */
#include "core/HostObject.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Config.hpp"
#include "core/Failure.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/Statistics.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "system/Time.hpp"

namespace ostrane {

namespace {

// Ordered by service id, and within a service by statistic type and then by
// creation, as the statistics of one type keep their order in the service.
// The statistic's columns are renamed so that every column name is unique.
#define OSTRANE_SERVICE_COLUMNS                                                             \
  "SELECT service.id, service.created_at, service.updated_at, service.nameid, "             \
  "service.hostid, service.type, service.status, service.monitoringstate, "                 \
  "service.monitoringmode, service.onreboot, service.statusmodified, service.everytype, "   \
  "service.everycyclenumber, service.everycyclecounter, service.everycron, "                \
  "statistics.id AS statisticsid, statistics.type AS statisticstype, statistics.datatype, " \
  "statistics.descriptor FROM service LEFT OUTER JOIN statistics ON "                       \
  "service.id=statistics.serviceid "
// readService() reads its columns by position, up to 15, here and in kLoadRangeServices, so both
// lists must begin alike; the statistic's id, type, datatype and descriptor follow here as columns
// 16 to 19.
constexpr const char *kLoadServices = OSTRANE_SERVICE_COLUMNS
    "WHERE service.hostid=? ORDER BY service.id, statistics.type, statistics.id;";
// The services of a range of hosts, each host's together; the loader puts
// a host's in id order, which the index on hostid does not give on
// PostgreSQL, rather than the database sorting every range.
constexpr const char *kLoadRangeServices =
    "SELECT id, created_at, updated_at, nameid, hostid, type, status, monitoringstate, "
    "monitoringmode, onreboot, statusmodified, everytype, everycyclenumber, everycyclecounter, "
    "everycron FROM service WHERE hostid>=? AND hostid<=? ORDER BY hostid;";
// The statistics of a range of services, each service's together; the
// loader puts a service's in the order of type and id that loadServices
// reads, as the index on serviceid gives no order within a service. No
// join: a join over a range of hosts may be planned as a scan of the whole
// table for every range.
constexpr const char *kLoadRangeStatistics =
    "SELECT serviceid, id, type, datatype, descriptor FROM statistics WHERE serviceid>=? AND "
    "serviceid<=? ORDER BY serviceid;";
// Services whose statistics one query reads: a few thousand rows, which a
// driver that holds a whole result keeps in memory at once.
constexpr std::size_t kStatisticsRange = 1024;
#undef OSTRANE_SERVICE_COLUMNS
// The service groups of a range of hosts, each host's together, and then
// their members by ranges of group ids, as the statistics are read: a join
// of the two over a range of hosts was planned on PostgreSQL as a scan of
// every member row per range. The loader puts the groups in id order.
constexpr const char *kLoadRangeGroups =
    "SELECT id, nameid, hostid FROM servicegroup WHERE hostid>=? AND hostid<=? ORDER BY hostid;";
// Groups whose members one query reads.
constexpr std::size_t kGroupsRange = 1024;
constexpr const char *kLoadRangeMembers =
    "SELECT servicegroupid, service_nameid FROM groupedservices WHERE servicegroupid>=? AND "
    "servicegroupid<=? ORDER BY servicegroupid;";

// The stored statistic statisticsId of service serviceId from the row's
// columns type, datatype and descriptor, starting at column.
std::unique_ptr<Statistics> newStatistics(dunnel::ResultSet &row, std::int64_t statisticsId,
                                          int column, std::int64_t serviceId) {
  // column is the place of type, with datatype and descriptor right after it: loadServices()
  // passes 17, the range loader 3. A NULL descriptor becomes an empty one.
  auto statistics = std::make_unique<Statistics>(
      row.getInt(column), static_cast<StatisticsData::Kind>(row.getInt(column + 1)),
      row.getString(column + 2).value_or(std::string_view()));
  statistics->setStored(statisticsId);
  statistics->setServiceId(serviceId);
  return statistics;
}

// System services carry the host's cpu and memory statistics.
constexpr int kCpuUser = 1, kCpuSystem = 2, kCpuWait = 3, kMemory = 4;

// A text column; empty for NULL.
std::string text(dunnel::ResultSet &row, int column) {
  return row.getText(column).value_or(std::string());
}

// An integer column read as text, -1 for NULL, empty or no number.
std::int32_t optionalInt(dunnel::ResultSet &row, int column) {
  std::optional<std::string_view> value = row.getString(column);
  if (!value || value->empty()) return -1;
  std::int32_t number = -1;
  // Only a bad start or a number too large for 32 bits is an error here: 8080 gives 8080 and 80x
  // gives 80, while x80 and 99999999999 give -1.
  if (std::from_chars(value->data(), value->data() + value->size(), number).ec != std::errc())
    return -1;
  return number;
}

// An empty text is written as NULL, as it was read.
void bindText(dunnel::PreparedStatement &p, int parameter, const std::string &value) {
  if (value.empty())
    p.setNull(parameter);
  else
    p.setString(parameter, std::string_view(value));
}

// Needs nothing but < of the type, so it serves numbers and texts alike. The answer is -1, 0 or 1,
// which a caller may negate.
template <typename T>
int compareValues(const T &a, const T &b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Byte order; when either name is missing, the names are equal.
int compareNames(const Name &names, std::int64_t a, std::int64_t b) {
  std::optional<std::string_view> x = names.string(a);
  std::optional<std::string_view> y = names.string(b);
  if (!x || !y) return 0;
  return compareValues(*x, *y);
}

// The comparator of key in direction, ties by name ascending in both.
template <typename T, typename Key, typename NameOf>
std::function<int(const T &, const T &)> byKey(SortDirection direction, Key key, NameOf name) {
  // Reversing applies to the key alone. Of two hosts with 3 events each, alpha comes before beta
  // both ways, while a host with 5 events moves from behind them to the front when descending.
  bool descending = direction == SortDirection::Descending;
  return [descending, key, name](const T &a, const T &b) {
    int order = compareValues(key(a), key(b));
    if (order != 0) return descending ? -order : order;
    auto [names, x] = name(a);
    return compareNames(names, x, name(b).second);
  };
}

// An enum can hold a number that none of its enumerators has, such as one cast from an int; it is
// refused here, before a comparator would take it for ascending.
void checkDirection(SortDirection direction) {
  if (direction != SortDirection::Ascending && direction != SortDirection::Descending)
    detail::badSortDirection(direction);
}

Index<ServiceObject>::Compare serviceComparator(const Name &names, ServiceIndex index,
                                                SortDirection direction) {
  auto name = [&names](const ServiceObject &s) {
    return std::pair<const Name &, std::int64_t>(names, s.nameId());
  };
  switch (index) {
    case ServiceIndex::Led:
      return byKey<ServiceObject>(
          direction, [](const ServiceObject &s) { return static_cast<int>(s.led()); }, name);
    case ServiceIndex::Type:
      return byKey<ServiceObject>(
          direction,
          [](const ServiceObject &s) {
            // As the list shows it: a type outside the table by its number.
            const char *type = Config::getDescriptionService(s.type);
            return type ? std::string(type) : std::to_string(s.type);
          },
          name);
    case ServiceIndex::Name:
      return [&names, descending = direction == SortDirection::Descending](const ServiceObject &a,
                                                                           const ServiceObject &b) {
        int order = compareNames(names, a.nameId(), b.nameId());
        return descending ? -order : order;
      };
    case ServiceIndex::Status:
      return byKey<ServiceObject>(
          direction, [](const ServiceObject &s) { return s.statusText(); }, name);
    case ServiceIndex::Events:
      return byKey<ServiceObject>(
          direction, [](const ServiceObject &s) { return s.events; }, name);
  }
  THROW(yurn::AssertException, "No service order %d", static_cast<int>(index));
}

// A percentage statistic of a System service as the host list shows it:
// the value or current average when above 0, else 0; -1 while the agent
// has not reported it since the server started, the value living in
// memory only.
double usage(const ServiceObject &system, int type) {
  // A missing statistic counts as 0 and one not reported since the start as -1, so cpuUsage() adds
  // nothing for a part the host does not measure but answers unknown while a measured part is
  // still awaited.
  const Statistics *statistics = system.statistics(type, {});
  if (!statistics) return 0;
  const StatisticsData &data = statistics->data();
  if (data.time() <= 0) return -1;
  double value = 0;
  if (data.kind() == StatisticsData::Float)
    value = data.floatValue();
  else if (data.kind() == StatisticsData::Aggregate)
    value = data.slot(0).average;
  // Also turns a negative value or a NaN into 0, which keeps -1 free to mean unknown.
  return value > 0 ? value : 0;
}

}  // namespace

HostObject::HostObject(Name &names, std::int64_t id) : id(id), names_(names) {}

HostObject::~HostObject() = default;

// Compares the pointer as well as the id, so an entry that meanwhile names another statistic under
// the same id stays. The statistic itself is not destroyed; statistics_ does not own it.
void HostObject::removeStatistics(const Statistics &statistics) {
  ASSERT_MSG(statistics.id() > 0, "A statistic without id is not in a host's table");
  auto found = statisticsEntry(statistics.id());
  if (found != statistics_.end() && found->first == statistics.id() && found->second == &statistics)
    statistics_.erase(found);
}

// Binary search in statistics_, which is kept sorted by id. The answer is the first entry whose id
// is not smaller, possibly the end, so a caller has to compare the id before using it.
std::vector<std::pair<std::int64_t, Statistics *>>::const_iterator HostObject::statisticsEntry(
    std::int64_t statisticsId) const {
  return std::lower_bound(statistics_.begin(), statistics_.end(), statisticsId,
                          [](const auto &entry, std::int64_t id) { return entry.first < id; });
}

// The reference stays good while services_ grows or is sorted, since the list moves its pointers
// and not the services.
ServiceObject &HostObject::addService(std::int64_t serviceNameId) {
  services_.push_back(std::make_unique<ServiceObject>(*this, serviceNameId));
  return *services_.back();
}

// Finds the service by address, not by id, so one that has no id yet can be taken too. Ownership
// passes to the caller; a service that is not this host's gives null and changes nothing.
std::unique_ptr<ServiceObject> HostObject::takeService(const ServiceObject &service) {
  auto found = std::find_if(services_.begin(), services_.end(),
                            [&](const auto &s) { return s.get() == &service; });
  if (found == services_.end()) return nullptr;
  std::unique_ptr<ServiceObject> taken = std::move(*found);
  services_.erase(found);
  return taken;
}

const ServiceObject *HostObject::getServiceById(std::int64_t serviceId) const {
  for (const auto &s : services_)
    if (s->id() == serviceId) return s.get();
  return nullptr;
}

const ServiceObject *HostObject::getServiceByNameId(std::int64_t nameId) const {
  for (const auto &s : services_)
    if (s->nameId() == nameId) return s.get();
  return nullptr;
}

const ServiceObject *HostObject::getServiceByType(int type) const {
  for (const auto &s : services_)
    if (s->type == type) return s.get();
  return nullptr;
}

// Shares the const search. The host is not const here, so its services may be changed through the
// result.
ServiceObject *HostObject::getServiceById(std::int64_t serviceId) {
  return const_cast<ServiceObject *>(std::as_const(*this).getServiceById(serviceId));
}

ServiceObject *HostObject::getServiceByNameId(std::int64_t nameId) {
  return const_cast<ServiceObject *>(std::as_const(*this).getServiceByNameId(nameId));
}

ServiceObject *HostObject::getServiceByType(int type) {
  return const_cast<ServiceObject *>(std::as_const(*this).getServiceByType(type));
}

ServiceGroupObject *HostObject::getServiceGroupByNameId(std::int64_t nameId) const {
  return ServiceGroupObject::find(serviceGroups, nameId);
}

// Looks the service up by the name id of Name::kAgent. One found keeps its settings and merely
// loses its kDelete mark, which would make synchronize() drop it; one made gets fixed first values
// and waits for the next synchronisation to be written.
ServiceObject &HostObject::getTavroService() {
  std::int64_t agent = names_.id(Name::kAgent);
  if (ServiceObject *found = getServiceByNameId(agent)) {
    found->setFlags(found->flags() & ~ServiceObject::kDelete);
    return *found;
  }
  ServiceObject &made = addService(agent);
  made.status = 0;
  made.type = Config::ServiceType::Process;
  // Bit 0x1 is the one storesAlone() and storeStatistics() test: without it, stale statistics of
  // the service would stay undeleted.
  made.monitoringState = 1;
  made.monitoringMode = 0;
  made.onReboot = 0;
  return made;
}

void HostObject::mapServices(ServiceIndex index, SortDirection direction,
                             const std::function<void(const ServiceObject &)> &apply) const {
  ASSERT_MSG(static_cast<int>(index) >= 0 && static_cast<int>(index) <= kServiceIndexLast,
             "No service order %d", static_cast<int>(index));
  checkDirection(direction);
  ASSERT_MSG(apply, "The function to apply is missing");
  Index<ServiceObject>::Compare compare = serviceComparator(names_, index, direction);
  // Sorts pointers, so services_ keeps its own order and the host can stay const. The sort is
  // stable: services that compare equal come in list order.
  std::vector<const ServiceObject *> sorted;
  sorted.reserve(services_.size());
  for (const auto &s : services_) sorted.push_back(s.get());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [&](const ServiceObject *a, const ServiceObject *b) { return compare(*a, *b) < 0; });
  for (const ServiceObject *s : sorted) apply(*s);
}

Statistics *HostObject::getStatisticsById(std::int64_t statisticsId) const {
  ASSERT_MSG(statisticsId > 0, "A statistic id must be positive (%lld)",
             static_cast<long long>(statisticsId));
  auto found = statisticsEntry(statisticsId);
  // The search stops at the first id not smaller: with 3 and 7 in the table, asking for 5 finds
  // the entry of 7, which must not be returned.
  return found == statistics_.end() || found->first != statisticsId ? nullptr : found->second;
}

void HostObject::putStatistics(Statistics &statistics) {
  ASSERT_MSG(statistics.id() > 0, "A statistic id must be positive (%lld)",
             static_cast<long long>(statistics.id()));
  // With 3 and 7 in the table, 9 is appended, 5 goes in before 7, and 7 again replaces the
  // pointer. The table keeps rising ids without duplicates, which statisticsEntry() depends on.
  std::int64_t id = statistics.id();
  // Loading and new rows come in rising id order mostly: an append.
  if (statistics_.empty() || statistics_.back().first < id) {
    statistics_.emplace_back(id, &statistics);
    return;
  }
  auto found = statistics_.begin() + (statisticsEntry(id) - statistics_.cbegin());
  if (found != statistics_.end() && found->first == id)
    found->second = &statistics;
  else
    statistics_.emplace(found, id, &statistics);
}

std::string HostObject::statusText() const {
  switch (status) {
    case Config::HostStatus::Inactive:
      return "Inactive";
    case Config::HostStatus::Ignored:
      return "Ignored";
    case Config::HostStatus::Active:
      break;
    default:
      return {};
  }
  char text[kStatusSize];
  // A missing heartbeat outranks the counts: however many services were up, the text then gives
  // the time of the last report.
  if (statusHeartbeat == 0) {
    char last[64];
    yurn::Time::fmt(last, sizeof last, "%d %b %Y %H:%M:%S %z", serviceModified);
    return std::string("No report from Tavro. Last report was ") + last;
  } else if (serviceDown == 0 && serviceUnmonitorAuto == 0) {
    // Services a user stopped monitoring do not prevent this text and are not mentioned in it:
    // with serviceUp 3 and serviceUnmonitorManual 2 it says that all 3 services are available.
    snprintf(text, sizeof text, "All %d services are available", serviceUp);
  } else if (serviceUnmonitorAuto != 0) {
    // Services a user stopped monitoring count in the total only.
    snprintf(text, sizeof text, "%d out of %lld services are available, %d not monitored",
             serviceUp,
             0LL + serviceUp + serviceDown + serviceUnmonitorAuto + serviceUnmonitorManual,
             serviceUnmonitorAuto);
  } else {
    // 0LL makes the sum 64 bits wide, so the counts cannot overflow an int and the total fits
    // %lld. With 3 up, 1 down and 1 unmonitored by hand the text says 3 out of 5; were 2 more
    // unmonitored automatically, the branch above would say 3 out of 7, and 2 not monitored.
    snprintf(text, sizeof text, "%d out of %lld services are available", serviceUp,
             0LL + serviceUp + serviceDown + serviceUnmonitorManual);
  }
  return text;
}

ServiceObject::Led HostObject::led() const {
  // An inactive or ignored host is grey whatever its heartbeat says, so this test has to come
  // first.
  if (status == Config::HostStatus::Inactive || status == Config::HostStatus::Ignored)
    return ServiceObject::Grey;
  if (statusHeartbeat == 0) return ServiceObject::Red;
  // The order of the tests decides. A host with no service up and 1 down is red, with 2 up and 1
  // down orange, and with nothing down and nothing unmonitored automatically green, even when it
  // has no service at all.
  if (serviceUp == 0 && 0LL + serviceDown + serviceUnmonitorAuto > 0) return ServiceObject::Red;
  if (serviceDown == 0 && serviceUnmonitorAuto == 0) return ServiceObject::Green;
  return ServiceObject::Orange;
}

double HostObject::cpuUsage() const {
  // Without a heartbeat, or when the host is not active, the values in memory may be old, so the
  // answer is -1 for unknown rather than an outdated number.
  if (statusHeartbeat != 1 || status != Config::HostStatus::Active) return -1;
  const ServiceObject *system = getServiceByType(Config::ServiceType::System);
  if (!system) return -1;
  double user = usage(*system, kCpuUser), kernel = usage(*system, kCpuSystem),
         wait = usage(*system, kCpuWait);
  // One unknown part makes the whole unknown: 10, 5 and -1 would otherwise add up to 14.
  if (user < 0 || kernel < 0 || wait < 0) return -1;
  return user + kernel + wait;
}

double HostObject::memoryUsage() const {
  if (statusHeartbeat != 1 || status != Config::HostStatus::Active) return -1;
  const ServiceObject *system = getServiceByType(Config::ServiceType::System);
  if (!system) return -1;
  return usage(*system, kMemory);
}

std::unique_ptr<yurn::URL> HostObject::urlToHost(std::string_view path) const {
  std::string p = path.empty() ? std::string("/") : std::string(path);
  // An sslOut of -1 means that none is set, as optionalInt() reads a NULL column, so an explicit 0
  // still gives http when sslIn is 1. The port and the address fall back in the same way, on a
  // portOut below 1 and an empty ipAddrOut.
  int ssl = sslOut != -1 ? sslOut : sslIn;
  int port = portOut >= 1 ? portOut : portIn;
  const std::string &address = ipAddrOut.empty() ? ipAddrIn : ipAddrOut;
  // The brackets part the colons of an IPv6 address from the one before the port. An ssl value
  // below 1, which includes -1, gives http.
  std::unique_ptr<yurn::URL> url = yurn::URL::create("%s://[%s]:%d%s", ssl < 1 ? "http" : "https",
                                                     address.c_str(), port, p.c_str());
  if (url) {
    url->setUser(uname.empty() ? nullptr : uname.c_str());
    url->setPassword(password.empty() ? nullptr : password.c_str());
  }
  return url;
}

Index<HostObject>::Compare HostObject::comparator(HostIndex index, SortDirection direction) {
  ASSERT_MSG(
      static_cast<int>(index) >= kHostIndexFirst && static_cast<int>(index) <= kHostIndexLast,
      "No host order %d", static_cast<int>(index));
  checkDirection(direction);
  auto name = [](const HostObject &h) {
    return std::pair<const Name &, std::int64_t>(h.names_, h.nameId);
  };
  switch (index) {
    case HostIndex::Led:
      return byKey<HostObject>(
          direction, [](const HostObject &h) { return static_cast<int>(h.led()); }, name);
    case HostIndex::Name:
      return [descending = direction == SortDirection::Descending](const HostObject &a,
                                                                   const HostObject &b) {
        int order = compareNames(a.names_, a.nameId, b.nameId);
        return descending ? -order : order;
      };
    case HostIndex::Events:
      return byKey<HostObject>(
          direction, [](const HostObject &h) { return h.events; }, name);
    case HostIndex::Cpu:
      // An unknown usage, -1, sorts below 0, so such hosts come first ascending and last
      // descending.
      return byKey<HostObject>(
          direction, [](const HostObject &h) { return h.cpuUsage(); }, name);
    case HostIndex::Memory:
      return byKey<HostObject>(
          direction, [](const HostObject &h) { return h.memoryUsage(); }, name);
    case HostIndex::Status:
      return byKey<HostObject>(
          direction, [](const HostObject &h) { return h.statusText(); }, name);
  }
  THROW(yurn::AssertException, "No host order %d", static_cast<int>(index));
}

// Reads by position, so the query behind row has to give its 37 columns in this order. Services,
// statistics and groups are not read here; loadServices() or Loader adds them.
std::unique_ptr<HostObject> HostObject::load(Name &names, dunnel::ResultSet &row) {
  auto h = std::make_unique<HostObject>(names, row.getLLong(1));
  h->syncStatus = kStored;
  h->createdAt = row.getLLong(2);
  h->updatedAt = row.getLLong(3);
  h->incarnation = row.getLLong(4);
  h->status = row.getInt(5);
  h->nameId = row.getLLong(6);
  h->keepName = row.getInt(7) != 0;
  h->tavroId = text(row, 8);
  h->ipAddrIn = text(row, 9);
  h->ipAddrOut = text(row, 10);
  h->portIn = row.getInt(11);
  // Reads as -1 when NULL, which urlToHost() takes as a sign to fall back on the In value; sslOut
  // below works alike.
  h->portOut = optionalInt(row, 12);
  h->uname = text(row, 13);
  h->password = text(row, 14);
  h->sslIn = row.getInt(15);
  h->sslOut = optionalInt(row, 16);
  h->description = text(row, 17);
  h->poll = row.getInt(18);
  h->startDelay = row.getInt(19);
  h->controlFileNameId = row.getLLong(20);
  h->statusModified = row.getLLong(21);
  h->serviceModified = row.getLLong(22);
  h->serviceSkew = row.getInt(23);
  h->serviceUp = row.getInt(24);
  h->serviceDown = row.getInt(25);
  h->serviceUnmonitorAuto = row.getInt(26);
  h->serviceUnmonitorManual = row.getInt(27);
  h->version = text(row, 28);
  h->platformName = text(row, 29);
  h->platformRelease = text(row, 30);
  h->platformVersion = text(row, 31);
  h->platformMachine = text(row, 32);
  h->platformCpu = row.getInt(33);
  h->platformMemory = row.getLLong(34);
  h->platformSwap = row.getLLong(35);
  h->platformUptime = row.getLLong(36);
  h->statusHeartbeat = row.getInt(37);
  // What the row holds now; a later difference shows that the poll or the report time has changed
  // since the last write.
  h->writtenPoll = h->poll;
  h->writtenServiceModified = h->serviceModified;
  return h;
}

HostObject::LoadStatements::LoadStatements(dunnel::Connection &con)
    : services(con.prepareStatement(kLoadServices)), groups(ServiceGroupObject::prepareLoad(con)) {}

void HostObject::readService(dunnel::ResultSet &row, ServiceObject &service) {
  service.createdAt = row.getLLong(2);
  service.updatedAt = row.getLLong(3);
  service.type = row.getInt(6);
  // The state bits fill all 32 bits; the column is signed.
  service.status = static_cast<std::uint32_t>(row.getLLong(7));
  service.monitoringState = row.getInt(8);
  service.monitoringMode = row.getInt(9);
  service.onReboot = row.getInt(10);
  service.statusModified = row.getLLong(11);
  service.everyType = row.getInt(12);
  if (service.everyType == ServiceObject::kEveryCycles) {
    service.everyCycleNumber = row.getInt(13);
    service.everyCycleCounter = row.getInt(14);
  } else if (service.everyType == ServiceObject::kEveryCron ||
             service.everyType == ServiceObject::kNotEveryCron) {
    service.everyCron = text(row, 15);
  }
}

void HostObject::readStatistics(dunnel::ResultSet &row, std::int64_t statisticsId, int column,
                                ServiceObject &service) {
  // The service owns the statistic and the host's table points to it. The id set by
  // newStatistics() must be there first, as putStatistics() asserts a positive one.
  putStatistics(service.addStatistics(newStatistics(row, statisticsId, column, service.id())));
}

void HostObject::loadServices(LoadStatements &statements) {
  statements.services.setLLong(1, id);
  dunnel::ResultSet &row = statements.services.executeQuery();
  ServiceObject *service = nullptr;
  while (row.next()) {
    std::int64_t serviceId = row.getLLong(1);
    // The join repeats the service columns for each statistic, so a service is made when the id
    // changes. Rows (4, statistic 1), (4, statistic 2), (5, NULL) give service 4 with two
    // statistics and service 5 with none.
    if (!service || service->id() != serviceId) {
      service = &addService(row.getLLong(4));
      service->setStored(serviceId);
      readService(row, *service);
    }
    // A service without statistics has one row with NULL in these columns; the test for an id of
    // at least 1 keeps it from getting an empty statistic.
    if (std::int64_t statisticsId = row.getLLong(16); statisticsId >= 1)
      readStatistics(row, statisticsId, 17, *service);
  }
  for (auto &group : ServiceGroupObject::load(statements.groups, id))
    serviceGroups.push_back(std::move(group));
}

HostObject::Loader::Loader(dunnel::Connection &con)
    : services_(con.prepareStatement(kLoadRangeServices)),
      groups_(con.prepareStatement(kLoadRangeGroups)),
      members_(con.prepareStatement(kLoadRangeMembers)),
      statistics_(con.prepareStatement(kLoadRangeStatistics)) {}

// Reads the services and groups of the hosts from first to last. find names the host to fill; null
// skips its rows. It may be called for range after range: what was read waits in loaded_ and
// groupsRead_ for its statistics and members, which loadStatistics() adds, so the hosts and their
// services must stay in place until then.
void HostObject::Loader::loadServices(std::int64_t first, std::int64_t last,
                                      const std::function<HostObject *(std::int64_t)> &find) {
  services_.setLLong(1, first);
  services_.setLLong(2, last);
  dunnel::ResultSet &rows = services_.executeQuery();
  HostObject *host = nullptr;
  std::int64_t hostId = 0;
  bool started = false;
  // The first of the services read for host.
  std::size_t begin = 0;
  auto inOrder = [&] {
    if (!host) return;
    // An index and not an iterator marks the start, since adding services may move the list.
    // Services the host had before this call keep their places in front.
    auto from = host->services_.begin() + static_cast<std::ptrdiff_t>(begin);
    auto byId = [](const auto &a, const auto &b) { return a->id() < b->id(); };
    if (!std::is_sorted(from, host->services_.end(), byId))
      std::sort(from, host->services_.end(), byId);
  };
  while (rows.next()) {
    std::int64_t rowHost = rows.getLLong(5);
    if (!started || rowHost != hostId) {
      inOrder();
      started = true;
      hostId = rowHost;
      host = find(hostId);
      if (host) {
        hosts_.push_back(host);
        begin = host->services_.size();
      }
    }
    if (!host) continue;
    std::int64_t serviceId = rows.getLLong(1);
    ServiceObject &service = host->addService(rows.getLLong(4));
    service.setStored(serviceId);
    readService(rows, service);
    loaded_.push_back(&service);
  }
  // The last host has no following row to set off its sorting.
  inOrder();
  groups_.setLLong(1, first);
  groups_.setLLong(2, last);
  dunnel::ResultSet &groups = groups_.executeQuery();
  host = nullptr;
  // hostId still holds the last host of the services, which may also be the first one of the
  // groups; without this reset find would not be asked again and host would stay null for it.
  started = false;
  while (groups.next()) {
    std::int64_t rowHost = groups.getLLong(3);
    if (!started || rowHost != hostId) {
      started = true;
      hostId = rowHost;
      host = find(hostId);
    }
    if (!host) continue;
    auto group = std::make_unique<ServiceGroupObject>();
    group->flags = ServiceGroupObject::kStored;
    group->id = groups.getLLong(1);
    group->nameid = groups.getLLong(2);
    group->hostid = rowHost;
    // Kept aside instead of given to the host, because the member rows decide whether the group is
    // kept.
    groupsRead_.push_back({std::move(group), host});
  }
}

void HostObject::Loader::loadMembers() {
  auto byId = [](const Group &a, const Group &b) { return a.group->id < b.group->id; };
  // The walk below and the first and last id of each query depend on rising ids. Checking first
  // saves the sort when the ranges came in order.
  if (!std::is_sorted(groupsRead_.begin(), groupsRead_.end(), byId))
    std::sort(groupsRead_.begin(), groupsRead_.end(), byId);
  for (std::size_t first = 0; first < groupsRead_.size(); first += kGroupsRange) {
    std::size_t end = std::min(first + kGroupsRange, groupsRead_.size());
    members_.setLLong(1, groupsRead_[first].group->id);
    members_.setLLong(2, groupsRead_[end - 1].group->id);
    dunnel::ResultSet &rows = members_.executeQuery();
    // Rows and groups both rise by group id: one walk over both.
    std::size_t at = first;
    while (rows.next()) {
      std::int64_t groupId = rows.getLLong(1);
      while (at < end && groupsRead_[at].group->id < groupId) ++at;
      if (at == end) break;
      // The id range can span groups that were not read, such as those of a host find left out.
      // With groups 3 and 8 and rows for 3, 5 and 8, the row of 5 moves at on to 8 and is dropped,
      // and the row of 8 then matches.
      if (groupsRead_[at].group->id != groupId) continue;
      groupsRead_[at].group->members.put(static_cast<std::uint64_t>(rows.getLLong(2)));
      groupsRead_[at].member = true;
    }
  }
  // Only groups with members, each host's by group id, as a host's own load
  // reads them.
  for (Group &read : groupsRead_)
    if (read.member) read.host->serviceGroups.push_back(std::move(read.group));
  groupsRead_.clear();
  groupsRead_.shrink_to_fit();
}

void HostObject::Loader::loadStatistics() {
  loadMembers();
  auto byId = [](const ServiceObject *a, const ServiceObject *b) { return a->id() < b->id(); };
  // Ranges of hosts read in turn give the services in id order mostly.
  if (!std::is_sorted(loaded_.begin(), loaded_.end(), byId))
    std::sort(loaded_.begin(), loaded_.end(), byId);
  // The statistics of the service at, read so far.
  std::vector<std::unique_ptr<Statistics>> read;
  auto add = [&read](ServiceObject &at) {
    // The query orders by service alone. Type and then id is the order loadServices() reads:
    // statistics (type 2, id 5), (type 1, id 9), (type 1, id 7) become 7, 9, 5.
    std::sort(read.begin(), read.end(), [](const auto &a, const auto &b) {
      return a->type() != b->type() ? a->type() < b->type() : a->id() < b->id();
    });
    at.reserveStatistics(read.size());
    for (auto &statistics : read) at.addStatistics(std::move(statistics));
    read.clear();
  };
  for (std::size_t first = 0; first < loaded_.size(); first += kStatisticsRange) {
    std::size_t end = std::min(first + kStatisticsRange, loaded_.size());
    statistics_.setLLong(1, loaded_[first]->id());
    statistics_.setLLong(2, loaded_[end - 1]->id());
    dunnel::ResultSet &rows = statistics_.executeQuery();
    // Rows and services both rise by service id: one walk over both.
    std::size_t at = first;
    while (rows.next()) {
      std::int64_t serviceId = rows.getLLong(1);
      // A row of another service closes the one at points to, before at moves on. read holds
      // something only while at is on its service, so loaded_[at] is valid here and after the
      // loop.
      if (!read.empty() && loaded_[at]->id() != serviceId) add(*loaded_[at]);
      while (at < end && loaded_[at]->id() < serviceId) ++at;
      if (at == end) break;
      if (loaded_[at]->id() != serviceId) continue;
      read.push_back(newStatistics(rows, rows.getLLong(2), 3, serviceId));
    }
    if (!read.empty()) add(*loaded_[at]);
  }
  loaded_.clear();
  loaded_.shrink_to_fit();
  // Each host's table in one go, sized once, unless it held some already.
  for (HostObject *host : hosts_) {
    // An empty table can be filled and sorted once; one with entries is completed entry by entry,
    // as putStatistics() replaces an id that is there instead of doubling it. A host noted twice
    // in hosts_ comes this way the second time if the first filled its table.
    if (!host->statistics_.empty()) {
      for (const auto &service : host->services_)
        for (const auto &statistics : service->statistics())
          if (statistics->id() > 0) host->putStatistics(*statistics);
      continue;
    }
    std::size_t count = 0;
    for (const auto &service : host->services_) count += service->statistics().size();
    host->statistics_.reserve(count);
    for (const auto &service : host->services_)
      for (const auto &statistics : service->statistics())
        if (statistics->id() > 0)
          host->statistics_.emplace_back(statistics->id(), statistics.get());
    // The ids rise within one type of a service but need not across types and services, while
    // statisticsEntry() needs them rising throughout.
    std::sort(host->statistics_.begin(), host->statistics_.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
  }
  hosts_.clear();
  hosts_.shrink_to_fit();
}

// The columns stand in the order of kHostColumns, and insertValues() fills both; a column added to
// one has to be added to all three. ipaddrout, uname, password, description and the service counts
// are not among them, so they reach the row with the first update.
dunnel::PreparedStatement &HostObject::prepareInsert(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO host (id, created_at, updated_at, incarnation, status, statusmodified, "
      "ipaddrin, nameid, keepname, tavroid, portin, portout, sslin, sslout, serviceskew, poll, "
      "startdelay, controlfilenameid, version, platformcpu, platformname, platformmemory, "
      "platformswap, platformrelease, platformversion, platformmachine, platformuptime, "
      "servicemodified) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
}

// executeUpdate() binds these by number, 1 to 34 in this order and the id as 35. created_at is
// left out, so it keeps the value of the insert.
dunnel::PreparedStatement &HostObject::prepareUpdate(dunnel::Connection &con) {
  return con.prepareStatement(
      "UPDATE host SET updated_at=?, incarnation=?, status=?, nameid=?, keepname=?, tavroid=?, "
      "ipaddrin=?, ipaddrout=?, portin=?, portout=?, uname=?, password=?, sslin=?, sslout=?, "
      "description=?, poll=?, startdelay=?, controlfilenameid=?, statusmodified=?, "
      "servicemodified=?, serviceskew=?, serviceup=?, servicedown=?, serviceunmonitorauto=?, "
      "serviceunmonitormanual=?, version=?, platformname=?, platformrelease=?, "
      "platformversion=?, platformmachine=?, platformcpu=?, platformmemory=?, platformswap=?, "
      "platformuptime=? WHERE id=?;");
}

namespace {

// A text column's value: NULL for an empty text, as it is read back.
dunnel::Parameter nullable(const std::string &value) {
  return value.empty() ? dunnel::Parameter(nullptr) : dunnel::Parameter(value);
}

constexpr const char *kHostColumns =
    "id, created_at, updated_at, incarnation, status, statusmodified, ipaddrin, nameid, "
    "keepname, tavroid, portin, portout, sslin, sslout, serviceskew, poll, startdelay, "
    "controlfilenameid, version, platformcpu, platformname, platformmemory, platformswap, "
    "platformrelease, platformversion, platformmachine, platformuptime, servicemodified";
constexpr int kHostColumnCount = 28;

// The values of a new host's row, in the order of kHostColumns; they view
// the host's texts. Status and its time are the first update's to write;
// the time of the report is written at once, since a host whose reports
// change nothing is updated only at shut-down, and after a crash it would
// have reported last in 1970.
std::vector<dunnel::Parameter> insertValues(const HostObject &h, std::int64_t now) {
  return {h.id,
          now,
          now,
          h.incarnation,
          0,
          0,
          nullable(h.ipAddrIn),
          h.nameId,
          h.keepName ? 1 : 0,
          nullable(h.tavroId),
          h.portIn,
          h.portOut,
          h.sslIn,
          h.sslOut,
          h.serviceSkew,
          h.poll,
          h.startDelay,
          h.controlFileNameId,
          nullable(h.version),
          h.platformCpu,
          nullable(h.platformName),
          h.platformMemory,
          h.platformSwap,
          nullable(h.platformRelease),
          nullable(h.platformVersion),
          nullable(h.platformMachine),
          h.platformUptime,
          h.serviceModified};
}

}  // namespace

void HostObject::executeInsert(dunnel::PreparedStatement &insert, std::int64_t now) {
  ASSERT_MSG(!tavroId.empty(), "Host %lld has no agent id", static_cast<long long>(id));
  std::vector<dunnel::Parameter> values = insertValues(*this, now);
  for (std::size_t i = 0; i < values.size(); i++) insert.set(static_cast<int>(i) + 1, values[i]);
  insert.execute();
  // Reached only when the insert went through; a throw leaves the marks as they were, and the next
  // synchronize() inserts the host again.
  createdAt = updatedAt = now;
  writtenPoll = poll;
  writtenServiceModified = serviceModified;
  syncStatus = (syncStatus | kStored) & ~kMaybeStored;
}

void HostObject::executeUpdate(dunnel::PreparedStatement &update, std::int64_t now) {
  ASSERT_MSG(!tavroId.empty(), "Host %lld has no agent id", static_cast<long long>(id));
  updatedAt = now;
  update.setLLong(1, updatedAt);
  update.setLLong(2, incarnation);
  update.setInt(3, status);
  update.setLLong(4, nameId);
  update.setInt(5, keepName ? 1 : 0);
  bindText(update, 6, tavroId);
  bindText(update, 7, ipAddrIn);
  bindText(update, 8, ipAddrOut);
  update.setInt(9, portIn);
  update.setInt(10, portOut);
  bindText(update, 11, uname);
  bindText(update, 12, password);
  update.setInt(13, sslIn);
  update.setInt(14, sslOut);
  bindText(update, 15, description);
  update.setInt(16, poll);
  update.setInt(17, startDelay);
  update.setLLong(18, controlFileNameId);
  update.setLLong(19, statusModified);
  update.setLLong(20, serviceModified);
  update.setInt(21, serviceSkew);
  update.setInt(22, serviceUp);
  update.setInt(23, serviceDown);
  update.setInt(24, serviceUnmonitorAuto);
  update.setInt(25, serviceUnmonitorManual);
  bindText(update, 26, version);
  bindText(update, 27, platformName);
  bindText(update, 28, platformRelease);
  bindText(update, 29, platformVersion);
  bindText(update, 30, platformMachine);
  update.setInt(31, platformCpu);
  update.setLLong(32, platformMemory);
  update.setLLong(33, platformSwap);
  update.setLLong(34, platformUptime);
  update.setLLong(35, id);
  update.execute();
  // Moved on after the statement alone, so a throw leaves the two values of the last write that
  // succeeded.
  writtenPoll = poll;
  writtenServiceModified = serviceModified;
}

dunnel::PreparedStatement &HostObject::prepareReportTime(dunnel::Connection &con) {
  return con.prepareStatement("UPDATE host SET servicemodified=? WHERE id=?;");
}

bool HostObject::synchronize(dunnel::Connection &con, Sequence &sequence, std::int64_t now) {
  // The short way writes one column instead of the whole host. It is open only to a stored host
  // with no deletions owed, since it would pass over those. The mark is spent either way, so a
  // throw here makes the next write a full one unless the mark is set again.
  const bool reportTime = (syncStatus & kReportTimeOnly) && (syncStatus & kStored) &&
                          droppedServices.empty() && droppedGroups.empty();
  syncStatus &= ~kReportTimeOnly;
  if (reportTime) {
    dunnel::PreparedStatement &update = prepareReportTime(con);
    update.setLLong(1, serviceModified);
    update.setLLong(2, id);
    update.execute();
    writtenServiceModified = serviceModified;
    return true;
  }
  // The host's row goes first, because the rows of its services and groups carry its id.
  if (syncStatus & kStored)
    executeUpdate(prepareUpdate(con), now);
  else
    executeInsert(prepareInsert(con), now);
  dunnel::PreparedStatement &save = ServiceObject::prepareSave(con);
  dunnel::PreparedStatement &update = ServiceObject::prepareUpdate(con);
  dunnel::PreparedStatement &remove = ServiceObject::prepareDelete(con);
  bool failed = false;
  // Deletions the database refused at an earlier write are tried again; an id leaves the list when
  // its delete succeeds.
  std::erase_if(droppedServices, [&](std::int64_t serviceId) {
    return ServiceObject::executeDelete(id, serviceId, remove);
  });
  for (std::size_t i = 0; i < services_.size();) {
    ServiceObject &service = *services_[i];
    if (service.flags() & ServiceObject::kDelete) {
      // Gone from memory at once, whatever the database answers; a row left
      // behind is deleted by the next write.
      events -= service.events;
      // Moved out before the erase, so the service lives until its row has been dealt with. i
      // stays, as the next service now has this place.
      std::unique_ptr<ServiceObject> gone = std::move(services_[i]);
      services_.erase(services_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!gone->executeDelete(remove)) droppedServices.push_back(gone->id());
      continue;
    }
    // A refused service does not stop the others; it makes the result false, so that the caller
    // can tell that something is left to write.
    if (!(service.stored() ? service.executeUpdate(update) : service.executeSave(save, sequence)))
      failed = true;
    i++;
  }
  // The groups name services by name: they wait until every service is in.
  if (failed) return false;
  ServiceGroupObject::Statements statements(con);
  const bool groups =
      ServiceGroupObject::synchronize(serviceGroups, droppedGroups, id, statements, sequence);
  return groups && droppedServices.empty() && droppedGroups.empty();
}

// After a commit whose answer was lost, a row may or may not exist. One found turns kMaybeStored
// into kStored; one not found keeps its mark and stays without kStored, so it is inserted. This
// has to come before synchronize(), which chooses between insert and update by the stored mark.
void HostObject::lookUpMaybeStored(dunnel::Connection &con) {
  auto found = [&](const char *sql, std::int64_t row) { return con.executeQuery(sql, row).next(); };
  if ((syncStatus & kMaybeStored) && found("SELECT id FROM host WHERE id=?;", id))
    syncStatus = (syncStatus | kStored) & ~kMaybeStored;
  for (const auto &service : services_)
    if ((service->flags() & ServiceObject::kMaybeStored) &&
        found("SELECT id FROM service WHERE id=?;", service->id()))
      service->setFlags((service->flags() | ServiceObject::kStored) & ~ServiceObject::kMaybeStored);
  for (const auto &group : serviceGroups)
    if ((group->flags & ServiceGroupObject::kMaybeStored) &&
        found("SELECT id FROM servicegroup WHERE id=?;", group->id))
      group->flags =
          (group->flags | ServiceGroupObject::kStored) & ~ServiceGroupObject::kMaybeStored;
}

bool HostObject::namesQueued() const {
  if (!names_.queued()) return false;
  auto queued = [this](std::int64_t id) { return names_.queued(id); };
  if (queued(nameId) || queued(controlFileNameId)) return true;
  for (const auto &service : services_)
    if (queued(service->nameId())) return true;
  for (const auto &group : serviceGroups) {
    bool member = false;
    group->members.map(
        [&](std::uint64_t id) { member = member || queued(static_cast<std::int64_t>(id)); });
    if (member || queued(group->nameid)) return true;
  }
  return false;
}

HostObject::NewHosts::NewHosts(Sequence &sequence, std::int64_t now)
    : sequence_(sequence),
      now_(now),
      rows_(std::make_unique<dunnel::BatchInsert>("host", kHostColumns, kHostColumnCount)) {}

HostObject::NewHosts::~NewHosts() = default;

bool HostObject::NewHosts::fits(const HostObject &host) {
  // The batches insert and do nothing else, so a host with any row that exists, may exist or is to
  // be deleted is turned away.
  if ((host.syncStatus & (kStored | kMaybeStored)) || !host.droppedServices.empty() ||
      !host.droppedGroups.empty())
    return false;
  for (const auto &service : host.services_)
    if (service->flags() &
        (ServiceObject::kStored | ServiceObject::kMaybeStored | ServiceObject::kDelete))
      return false;
  for (const auto &group : host.serviceGroups)
    if (group->flags & (ServiceGroupObject::kStored | ServiceGroupObject::kMaybeStored |
                        ServiceGroupObject::kDelete))
      return false;
  return true;
}

void HostObject::NewHosts::add(HostObject &host) {
  ASSERT_MSG(!host.tavroId.empty(), "Host %lld has no agent id", static_cast<long long>(host.id));
  // write() works from these copies and does not read the host, its services or its groups again.
  // poll and serviceModified are copied for written(), which then records what went into the row
  // and not what the host holds by then.
  Host h{host.id, host.tavroId, host.syncStatus, host.poll, host.serviceModified, {}, {}};
  h.services.reserve(host.services_.size());
  for (const auto &s : host.services_) {
    bool cycles = s->everyType == ServiceObject::kEveryCycles;
    bool cron =
        s->everyType == ServiceObject::kEveryCron || s->everyType == ServiceObject::kNotEveryCron;
    // Takes the id now, as the row, the log and a lookup after a lost commit all need it. Cycle
    // and cron values that do not belong to the type go in as 0 or empty; readService() does not
    // read them back for that type.
    h.services.push_back({s.get(), s->takeId(sequence_), s->nameId(), s->status, s->statusHint,
                          s->type, s->monitoringState, s->monitoringMode, s->onReboot,
                          s->statusModified, s->everyType, cycles ? s->everyCycleNumber : 0,
                          cycles ? s->everyCycleCounter : 0, cron ? s->everyCron : std::string()});
  }
  for (const auto &g : host.serviceGroups) {
    // An id taken for an earlier try is used again, so a group does not use up a new one at every
    // retry.
    if (g->id == 0) g->id = sequence_.next();
    g->hostid = host.id;
    Group group{g.get(), g->id, g->nameid, {}};
    g->members.map(
        [&](std::uint64_t nameId) { group.members.push_back(static_cast<std::int64_t>(nameId)); });
    h.groups.push_back(std::move(group));
  }
  std::vector<dunnel::Parameter> values = insertValues(host, now_);
  rows_->add(values);
  hosts_.push_back(std::move(h));
}

void HostObject::NewHosts::write(dunnel::Connection &con) {
  // The id is the agent's text, and the database's message may quote the
  // row's texts.
  auto logFailure = [](const Host &h, const Failure &f) {
    yurn::Error::error(
        "Host: synchronization of cached object with database failed (tavroid=%s, cache-db "
        "synchronization status=0x%x, hostid=%lld) -- %s: %s -- will retry\n",
        String::forLog(h.tavroId).c_str(), h.syncStatus, static_cast<long long>(h.id),
        f.name.c_str(), String::forLog(f.message).c_str());
  };
  // Tells a failure of the commit itself from one before it: once the commit is under way, the
  // rows may have gone in although the call failed.
  bool committing = false;
  try {
    // One commit for the batch: a commit for each statement waited for the
    // disk once for every few hundred rows, and the events queued behind the
    // batch as long. A refused statement is still undone alone.
    con.beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
    // Rows go in by level, hosts, services, groups and members, and each level leaves out what
    // hangs on a refused row above it. The answer has one flag for each row, in the order added,
    // so row i is hosts_[i].
    std::vector<bool> in =
        rows_->execute(con, [&](std::size_t row) { logFailure(hosts_[row], Failure::current()); });
    for (std::size_t i = 0; i < hosts_.size(); i++) hosts_[i].in = in[i];

    dunnel::BatchInsert services(
        "service",
        "id, created_at, updated_at, nameid, hostid, status, statushint, type, monitoringstate, "
        "monitoringmode, onreboot, statusmodified, everytype, everycyclenumber, "
        "everycyclecounter, everycron",
        16);
    // Row i of the batch belongs to serviceRows[i], which carries the flag and the log text back
    // to the right host. The pointers hold because hosts_ does not grow during write().
    std::vector<std::pair<Host *, Service *>> serviceRows;
    for (Host &h : hosts_) {
      if (!h.in) continue;
      for (Service &s : h.services) {
        // The state bits are unsigned in memory and signed in the column: all 32 bits set are
        // written as -1, which readService() turns back into the same bits.
        services.add({s.id, now_, now_, s.nameId, h.id, static_cast<int>(s.status),
                      static_cast<int>(s.statusHint), s.type, s.monitoringState, s.monitoringMode,
                      s.onReboot, s.statusModified, s.everyType, s.everyCycleNumber,
                      s.everyCycleCounter, std::string_view(s.everyCron)});
        serviceRows.emplace_back(&h, &s);
      }
    }
    in = services.execute(con, [&](std::size_t row) {
      auto [h, s] = serviceRows[row];
      Failure f = Failure::current();
      yurn::Error::error("Service: database insert error (hostid=%lld, serviceid=%lld) -- %s: %s\n",
                         static_cast<long long>(h->id), static_cast<long long>(s->id),
                         f.name.c_str(), String::forLog(f.message).c_str());
    });
    for (std::size_t i = 0; i < serviceRows.size(); i++) serviceRows[i].second->in = in[i];

    dunnel::BatchInsert groups("servicegroup", "id, nameid, hostid", 3);
    std::vector<std::pair<Host *, Group *>> groupRows;
    for (Host &h : hosts_) {
      // A group names its services, so one refused service keeps back every group of its host; a
      // host without services passes, since all_of is true for an empty list.
      if (!h.in ||
          !std::all_of(h.services.begin(), h.services.end(), [](const Service &s) { return s.in; }))
        continue;
      for (Group &g : h.groups) {
        groups.add({g.id, g.nameId, h.id});
        groupRows.emplace_back(&h, &g);
      }
    }
    in = groups.execute(con, [&](std::size_t row) {
      auto [h, g] = groupRows[row];
      Failure f = Failure::current();
      yurn::Error::error(
          "ServiceGroup: database insert error (hostid=%lld, servicegroupid=%lld) -- %s: %s\n",
          static_cast<long long>(h->id), static_cast<long long>(g->id), f.name.c_str(),
          f.message.c_str());
    });
    for (std::size_t i = 0; i < groupRows.size(); i++) groupRows[i].second->in = in[i];

    dunnel::BatchInsert members("groupedservices", "servicegroupid, service_nameid", 2);
    std::vector<std::pair<Group *, std::int64_t>> memberRows;
    for (auto [h, g] : groupRows) {
      if (!g->in) continue;
      // True until a member row is refused, so a group without members counts as complete.
      g->membersIn = true;
      for (std::int64_t member : g->members) {
        members.add({g->id, member});
        memberRows.emplace_back(g, member);
      }
    }
    in = members.execute(con, [&](std::size_t row) {
      auto [g, member] = memberRows[row];
      Failure f = Failure::current();
      yurn::Error::error(
          "ServiceGroup: database error, cannot insert service members to the group "
          "(servicegroupid=%lld, service member nameid=%lld) -- %s: %s\n",
          static_cast<long long>(g->id), static_cast<long long>(member), f.name.c_str(),
          f.message.c_str());
    });
    for (std::size_t i = 0; i < memberRows.size(); i++)
      if (!in[i]) memberRows[i].first->membersIn = false;
    committing = true;
    con.commit();
  } catch (...) {
    // Memory short or the commit failed: nothing went in, and the hosts'
    // next synchronisation, which finds no stored mark, writes them again.
    // A commit that lost its answer may have put in what went into it: the
    // next synchronisation looks those rows up rather than insert them
    // twice, which the database refuses at every write.
    Failure f = Failure::current();
    lost_ = committing && con.commitLost();
    con.rollbackAfterFailure();
    for (Host &h : hosts_) {
      logFailure(h, f);
      // With the answer lost, the flags still say which rows were sent, and written() marks just
      // those as kMaybeStored; otherwise the host counts as not written at all.
      if (!lost_) h.in = false;
    }
  }
}

bool HostObject::NewHosts::written(HostObject &host) {
  auto found =
      std::find_if(hosts_.begin(), hosts_.end(), [&](const Host &h) { return h.id == host.id; });
  if (found == hosts_.end()) return true;
  const Host &h = *found;
  if (!h.in) return false;
  // Marks what may be in the tables and answers false, so the caller knows the host is not
  // settled; lookUpMaybeStored() can then find out which rows are there. Rows refused before the
  // commit get no mark.
  if (lost_) {
    host.syncStatus |= kMaybeStored;
    for (const Service &s : h.services)
      if (s.in) s.service->setFlags(s.service->flags() | ServiceObject::kMaybeStored);
    for (const Group &g : h.groups)
      if (g.in) g.group->flags |= ServiceGroupObject::kMaybeStored;
    return false;
  }
  host.syncStatus |= kStored;
  host.createdAt = host.updatedAt = now_;
  // The value that went into the row: if the host's poll changed since add(), writtenPoll differs
  // from it and the change can still be noticed.
  host.writtenPoll = h.poll;
  host.writtenServiceModified = h.serviceModified;
  bool all = true;
  for (const Service &s : h.services) {
    // Services leave the list only by a synchronisation: s.service is the
    // host's still.
    if (!s.in) {
      all = false;
      continue;
    }
    s.service->setFlags(s.service->flags() | ServiceObject::kStored);
    s.service->createdAt = s.service->updatedAt = now_;
  }
  // A group whose row is in but which lacks a member is marked stored and still makes the answer
  // false, so the caller learns that the host is incomplete.
  for (const Group &g : h.groups) {
    if (g.in) g.group->flags |= ServiceGroupObject::kStored;
    if (!g.in || !g.membersIn) all = false;
  }
  return all;
}

bool HostObject::storeStatistics(StatisticsStore &store) {
  // A failed batch does not tell which row it failed on: the second try
  // writes a row at a time, so that the log names it.
  store.batched = true;
  // The first try stays silent because the second repeats the work and logs. Only a host that
  // fails both ways answers false.
  if (storeStatistics(store, false)) return true;
  store.batched = false;
  bool stored = storeStatistics(store, true);
  store.batched = true;
  return stored;
}

namespace {

// The services whose statistics a store writes: stored, not being deleted.
bool storing(const ServiceObject &service) {
  // Masks both bits and compares, so a service that is stored and also marked kDelete does not
  // pass.
  return (service.flags() & (ServiceObject::kStored | ServiceObject::kDelete)) ==
         ServiceObject::kStored;
}

}  // namespace

bool HostObject::storesAlone() const {
  // True when some stale statistic has to be deleted. gatherStatistics() passes those over, so
  // such a host needs storeStatistics().
  for (const auto &service : services_) {
    if (!storing(*service)) continue;
    // A stale one of a service that is not monitored stays unwritten.
    if (service->monitoringState & 0x1)
      for (const auto &statistics : service->statistics())
        if (statistics->data().stale() && !statistics->inFlight()) return true;
  }
  return false;
}

void HostObject::gatherStatistics(StatisticsStore &store) {
  bool flying = false;
  for (const auto &service : services_) {
    if (!storing(*service)) continue;
    for (const auto &statistics : service->statistics()) {
      // Stale ones are left for storeStatistics() to delete, and one in flight belongs to a run
      // that has not settled yet; gathering it again would have two runs write it.
      if (statistics->data().stale() || statistics->inFlight()) continue;
      if (!statistics->stored()) statistics->setServiceId(service->id());
      statistics->gather(store, id);
      flying = flying || statistics->inFlight();
    }
  }
  if (flying) flight_ = store.flight();
}

std::shared_ptr<StatisticsFlight> HostObject::statisticsFlight() const {
  // Landed, the settle has taken the host out of it, or the run ended.
  if (!flight_ || flight_->landed()) return nullptr;
  return flight_;
}

void HostObject::settleGathered(const StatisticsStore &store, std::size_t first, std::size_t last,
                                bool written) {
  flight_.reset();
  // By id: its services and statistics may have come or gone meanwhile. A
  // new one is not among the stored ones until its row is in.
  std::unordered_map<std::int64_t, Statistics *> flying;
  bool looked = false;
  // Looks in statistics_ first and builds the map of statistics in flight just once, when an id is
  // not found there. A batch whose statistics are all stored and still present costs no walk over
  // the services.
  auto find = [&](std::int64_t statisticsId) -> Statistics * {
    if (Statistics *stored = getStatisticsById(statisticsId)) return stored;
    if (!looked) {
      looked = true;
      for (const auto &service : services_)
        for (const auto &statistics : service->statistics())
          if (statistics->inFlight()) flying.emplace(statistics->id(), statistics.get());
    }
    auto found = flying.find(statisticsId);
    return found == flying.end() ? nullptr : found->second;
  };
  for (; first < last; ++first) {
    const StatisticsStore::Noted &noted = store.noted[first];
    ASSERT_MSG(noted.host == id, "A note of host %lld given to host %lld",
               static_cast<long long>(noted.host), static_cast<long long>(id));
    Statistics *statistics = find(noted.statistic);
    if (!statistics) continue;
    if (!written) {
      statistics->ungathered();
      continue;
    }
    statistics->gathered(store, noted);
    // Enters a statistic by id once its row is in, which the lookup above relies on for later
    // notes and runs.
    if (noted.what == StatisticsStore::Noted::kRow) putStatistics(*statistics);
  }
}

void HostObject::statisticsGathered(const StatisticsStore &store, std::size_t first,
                                    std::size_t last) {
  settleGathered(store, first, last, true);
}

void HostObject::statisticsUngathered(const StatisticsStore &store, std::size_t first,
                                      std::size_t last) {
  settleGathered(store, first, last, false);
}

bool HostObject::storeStatistics(StatisticsStore &store, bool logFailure) {
  struct Stale {
    ServiceObject *service;
    const Statistics *statistics;
  };
  // The three lists put off the changes to the host's tables until the commit: a failure then
  // leaves statistics_ and the services' lists as they were, and no statistic is taken from a list
  // while it is walked.
  std::vector<Stale> stale;
  std::vector<Statistics *> written;
  std::vector<Statistics *> inserted;
  // The store's counts can change during the writes; these copies take them back if the host
  // fails.
  const std::uint64_t live = store.live, snapshots = store.snapshots;
  try {
    // Batched, the flush has a transaction of its own. A row at a time, a
    // refused statement is undone alone and the others go on.
    if (!store.batched)
      store.connection.beginTransaction(dunnel::Connection::OnFailure::UndoStatement,
                                        store.unfinished ? dunnel::Connection::Commit::Durable
                                                         : dunnel::Connection::Commit::Deferred);
    for (const auto &service : services_) {
      if ((service->flags() & (ServiceObject::kStored | ServiceObject::kDelete)) !=
          ServiceObject::kStored)
        continue;
      for (const auto &statistics : service->statistics()) {
        // Another run's, until it has taken it off.
        if (statistics->inFlight()) continue;
        if (statistics->data().stale()) {
          // A service that is not monitored keeps its statistics unwritten.
          if (!(service->monitoringState & 0x1)) continue;
          // Refused (logged): kept for the next run to delete.
          if (!statistics->remove(store)) continue;
          stale.push_back({service.get(), statistics.get()});
          continue;
        }
        bool isNew = !statistics->stored();
        if (isNew) statistics->setServiceId(service->id());
        // Its row refused (logged): skipped this time, its id kept for the
        // next run.
        if (!statistics->write(store)) continue;
        written.push_back(statistics.get());
        if (isNew) inserted.push_back(statistics.get());
      }
    }
    if (store.batched) {
      store.flush();
    } else {
      store.connection.commit();
      store.created += inserted.size();
    }
  } catch (...) {
    Failure f = Failure::current();
    // Only the second, row by row try logs here, so a host that fails both ways gives one such
    // message.
    if (logFailure)
      yurn::Error::error("%s: %s when storing hostid %lld statistics\n", f.name.c_str(),
                         String::forLog(f.message).c_str(), static_cast<long long>(id));
    // Only the unbatched way opened a transaction in this function, so it alone rolls one back.
    if (!store.batched) store.connection.rollbackAfterFailure();
    store.discard();
    store.live = live;
    store.snapshots = snapshots;
    return false;
  }
  for (Statistics *statistics : written) statistics->written(store);
  for (Statistics *statistics : inserted) putStatistics(*statistics);
  for (const Stale &s : stale) {
    // Out of the table before the service gives it up, since removeStatistics() reads the
    // statistic's id and compares its address. One that was not stored has no entry, and its id
    // might fail the assertion there.
    if (s.statistics->stored()) removeStatistics(*s.statistics);
    s.service->takeStatistics(*s.statistics);
  }
  return true;
}

}  // namespace ostrane
