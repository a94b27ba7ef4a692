#include "core/Hosts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/SideBySide.hpp"
#include "core/Statistics.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Time.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Bit.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Hosts whose services one query of the load reads: a few thousand rows,
// which a driver that holds a whole result keeps in memory at once.
constexpr std::size_t kLoadRange = 128;
// Connections that load the hosts side by side, con and up to three the
// pool spares: the database's work and the making of the objects overlap.
constexpr std::size_t kLoadConnections = 4;
// Statistics type of the agent service's log of the host's address.
constexpr int kIpAddressChange = 79;

// The newest time each logged address of a statistic was stored at, by
// statistic id.
using LoggedAddresses =
    std::unordered_map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>>;

LoggedAddresses loggedAddresses(dunnel::Connection &con) {
  LoggedAddresses logged;
  dunnel::ResultSet &rows = con.executeQuery(
      "SELECT statistics_string.statisticsid, statistics_string.value, "
      "MAX(statistics_string.collectedsec) FROM statistics, statistics_string WHERE "
      "statistics.id=statistics_string.statisticsid AND statistics.type=? GROUP BY "
      "statistics_string.statisticsid, statistics_string.value;",
      kIpAddressChange);
  while (rows.next())
    logged[rows.getLLong(1)].emplace_back(rows.getText(2).value_or(""), rows.getLLong(3));
  return logged;
}

// A loaded host's agent service shows the address the host has: the
// collector logs it only when it changes, and the log's rows go within the
// hour, so after a start it would be unknown until the agent moves. Its time
// is that of the newest stored row of that address, or unknown (0) without
// one; the text is not logged again.
void restoreAddress(HostObject &host, std::int64_t agent, const LoggedAddresses &logged) {
  if (host.ipAddrIn.empty()) return;
  ServiceObject *service = host.getServiceByNameId(agent);
  if (!service) return;
  Statistics *statistics = service->statistics(kIpAddressChange, {});
  if (!statistics) {
    // Its row was never stored (a store refused at the stop, or the server
    // killed before its first): the host's row still has the address. The
    // statistic is made as the collector would, its row written by the next
    // store, the text not logged.
    service->setString(kIpAddressChange, {}, 0, host.ipAddrIn);
    return;
  }
  if (statistics->data().kind() != StatisticsData::String) return;
  std::int64_t time = 0;
  auto found = logged.find(statistics->id());
  if (found != logged.end())
    for (const auto &[address, at] : found->second)
      if (yurn::Str::equalIgnoringCase(address, host.ipAddrIn)) time = std::max(time, at);
  statistics->setString(time, host.ipAddrIn);
}

template <typename T>
int compareValues(const T &a, const T &b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Byte order; when either name is missing, the names are equal.
int compareNames(const std::optional<std::string> &a, const std::optional<std::string> &b) {
  return a && b ? compareValues(*a, *b) : 0;
}

// Whether a sorts before b in the host order index, direction: by its key,
// ties by the names ascending in both directions, as HostObject::comparator
// orders the hosts themselves.
class ListingBefore {
 public:
  ListingBefore(HostIndex index, SortDirection direction)
      : index_(index), descending_(direction == SortDirection::Descending) {}
  template <typename Listed>
  bool operator()(const std::shared_ptr<Listed> &a, const std::shared_ptr<Listed> &b) const {
    return compare(a->listing, b->listing) < 0;
  }

 private:
  int compare(const HostListing &a, const HostListing &b) const {
    int order = 0;
    switch (index_) {
      case HostIndex::Led:
        order = compareValues(static_cast<int>(a.led()), static_cast<int>(b.led()));
        break;
      case HostIndex::Name: {
        int names = compareNames(a.name, b.name);
        return descending_ ? -names : names;
      }
      case HostIndex::Events:
        order = compareValues(a.events, b.events);
        break;
      case HostIndex::Cpu:
        order = compareValues(a.cpuUsage(), b.cpuUsage());
        break;
      case HostIndex::Memory:
        order = compareValues(a.memoryUsage(), b.memoryUsage());
        break;
      case HostIndex::Status:
        order = compareValues(a.statusText(), b.statusText());
        break;
    }
    if (order != 0) return descending_ ? -order : order;
    return compareNames(a.name, b.name);
  }

  HostIndex index_;
  bool descending_;
};

// A failed write marks the host, so that its agent's next report writes it
// whole; the mark goes with the first write that wholly succeeds, else every
// report would write every service for good.
void markWritten(HostObject &host, bool whole) {
  if (whole)
    host.syncStatus &= ~HostObject::kSyncFailed;
  else
    host.syncStatus |= HostObject::kSyncFailed;
}

std::string deleteFailure(std::int64_t id, const std::string &why) {
  return yurn::Str::format("delete from the database failed (id=%lld) -- %s",
                           static_cast<long long>(id), why.c_str());
}

void logDeleteFailure(std::int64_t id, const Failure &failure) {
  yurn::Error::error("Host: delete from the database failed (hostid=%lld) -- %s: %s\n",
                     static_cast<long long>(id), failure.name.c_str(), failure.message.c_str());
}

// Logs why host id's write failed. The id is the agent's text, and the
// database's message may quote the row's.
void logSyncFailure(const HostObject &host, std::int64_t id, const std::string &why) {
  yurn::Error::error(
      "Host: synchronization of cached object with database failed (tavroid=%s, cache-db "
      "synchronization status=0x%x, hostid=%lld) -- %s -- will retry\n",
      String::forLog(host.tavroId).c_str(), host.syncStatus, static_cast<long long>(id),
      String::forLog(why).c_str());
}

// Logs the failure in flight of host id's write.
void logSyncFailure(const HostObject &host, std::int64_t id) {
  Failure failure = Failure::current();
  logSyncFailure(host, id, failure.name + ": " + failure.message);
}

// Logs that host id's write found no connection to write with.
void logNoConnection(std::int64_t id) {
  yurn::Error::error(
      "Cannot synchronize the host (id=%lld) -- database connection not available, will retry\n",
      static_cast<long long>(id));
}

// Whether the statistics store writes host's rows: one being deleted writes
// nothing its delete would have to wait for or leave behind.
bool storesStatistics(const HostObject &host) {
  return (host.syncStatus & (HostObject::kStatisticsObserver | HostObject::kDeletePending)) ==
         HostObject::kStatisticsObserver;
}

// The id, the name and the address are the agent's texts.
void logDuplicate(Name &names, const HostObject &host) {
  std::optional<std::string_view> name = names.string(host.nameId);
  yurn::Error::error(
      "Host with duplicate TavroID '%s' detected on Tavro agent '%s' (%s) -- cannot save the "
      "object to the database as it exists already. Please reset the TavroID on the host using "
      "e.g. 'tavro -r'\n",
      String::forLog(host.tavroId).c_str(), String::forLog(name.value_or("")).c_str(),
      String::forLog(host.ipAddrIn).c_str());
}

}  // namespace

HostListing::HostListing(const HostObject &host, const Name &names)
    : id(host.id),
      nameId(host.nameId),
      address(host.ipAddrIn),
      events(host.events),
      status(host.status),
      statusHeartbeat(host.statusHeartbeat),
      led_(host.led()),
      cpu_(host.cpuUsage()),
      memory_(host.memoryUsage()),
      statusText_(host.statusText()) {
  if (std::optional<std::string_view> text = names.string(host.nameId)) name = *text;
}

Hosts::WriteBorrow &Hosts::WriteBorrow::operator=(WriteBorrow &&other) {
  if (this != &other) {
    giveBack();
    hosts_ = other.hosts_;
    borrow_ = std::move(other.borrow_);
  }
  return *this;
}

void Hosts::WriteBorrow::giveBack() {
  if (!borrow_) return;
  // Made while the host is still held: no other writer has changed it.
  try {
    hosts_->relist(*borrow_);
  } catch (...) {
    borrow_.giveBack();
    throw;
  }
  borrow_.giveBack();
}

Hosts::Hosts(Cache &cache, dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
             yurn::Observable &observable, Sequence &sequence, Name &names, HostGroups &groups)
    : cache_(cache),
      database_(database),
      queue_(queue),
      observable_(observable),
      sequence_(sequence),
      names_(names),
      groups_(groups) {
  // One registration for every host: a store run holds the hub for its
  // whole length, so a host that registered itself would wait for the run
  // on the queue's thread and hold up every write behind it.
  observable_.addObserver(this, kStatisticsStoreTopic, [this](void *, void *data) {
    ASSERT_MSG(data, "The statistics store run is missing");
    storeRun(*static_cast<StatisticsStore *>(data));
  });
}

// Waits for a store run in progress, which may be waiting for a host.
Hosts::~Hosts() { observable_.removeObserverForKey(this, kStatisticsStoreTopic); }

void Hosts::clearOrders() {
  listed_.clear();
  orders_ = {};
}

void Hosts::onload(dunnel::Connection &con) {
  // Nothing here goes on after a failed statement: the whole load fails.
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    std::vector<std::unique_ptr<HostObject>> hosts = loadHosts(con);
    {
      // Room for every host at once in the lookups.
      std::lock_guard lock(mutex_);
      byTavroId_.reserve(byTavroId_.size() + hosts.size());
      listed_.reserve(listed_.size() + hosts.size());
    }
    LoggedAddresses logged = loggedAddresses(con);
    const std::int64_t agent = hosts.empty() ? 0 : names_.id(Name::kAgent);
    // In the order of their ids, so that of two hosts of one agent id the
    // later goes, with its services.
    for (auto &host : hosts) {
      restoreAddress(*host, agent, logged);
      host->syncStatus =
          HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver;
      cache(std::move(host));
    }
    hosts.clear();
    dunnel::ResultSet &events = con.executeQuery(
        "SELECT event.hostid, event.service_nameid, COUNT(*) FROM event GROUP BY event.hostid, "
        "event.service_nameid;");
    while (events.next()) {
      WriteBorrow host = getForWrite(events.getLLong(1));
      if (!host) continue;
      ServiceObject *service = host->getServiceByNameId(events.getLLong(2));
      if (!service) continue;
      int count = events.getInt(3);
      host->events += count;
      service->events = count;
    }
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
}

std::vector<std::unique_ptr<HostObject>> Hosts::loadHosts(dunnel::Connection &con) {
  // Each host is complete, with its services and groups, before it is
  // cached and visible to other threads; the services come in a few
  // queries over ranges of hosts rather than in two per host, and a range
  // bounds the rows a driver holds at once.
  std::vector<std::int64_t> ids;
  {
    dunnel::ResultSet &rows = con.executeQuery("SELECT id FROM host ORDER BY id;");
    while (rows.next()) ids.push_back(rows.getLLong(1));
  }
  std::string select = HostObject::kSelect;
  select.replace(select.rfind(';'), 1, " WHERE id>=? AND id<=? ORDER BY id;");
  // Parts of whole ranges, a few per connection, taken in turn by whichever
  // connection is free: a connection slowed down holds up few hosts.
  std::size_t ranges = (ids.size() + kLoadRange - 1) / kLoadRange;
  std::size_t parts = std::max<std::size_t>(1, std::min(kLoadConnections * 4, ranges));
  std::size_t perPart = (ranges + parts - 1) / parts * kLoadRange;
  // Each part's hosts, complete with their services and groups. A part's
  // hosts are its own: the parts share nothing.
  std::vector<std::vector<std::unique_ptr<HostObject>>> loaded(parts);
  auto load = [&](dunnel::Connection &connection, std::size_t part) {
    std::size_t from = std::min(part * perPart, ids.size());
    std::size_t to = std::min(from + perPart, ids.size());
    if (from == to) return;
    std::vector<std::unique_ptr<HostObject>> &hosts = loaded[part];
    hosts.reserve(to - from);
    std::unordered_map<std::int64_t, HostObject *> byId;
    dunnel::ResultSet &rows = connection.executeQuery(select, ids[from], ids[to - 1]);
    while (rows.next()) {
      hosts.push_back(HostObject::load(names_, rows));
      byId.emplace(hosts.back()->id, hosts.back().get());
    }
    auto find = [&byId](std::int64_t id) -> HostObject * {
      auto found = byId.find(id);
      return found == byId.end() ? nullptr : found->second;
    };
    HostObject::Loader loader(connection);
    for (std::size_t first = from; first < to; first += kLoadRange)
      loader.loadServices(ids[first], ids[std::min(first + kLoadRange, to) - 1], find);
    loader.loadStatistics();
  };
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  // con and, when the pool spares them, other connections, each loading
  // parts until none is left or one failed. They see what con sees: no one
  // writes hosts or services before the load ends (on SQLite con's
  // transaction keeps every other writer out).
  sideBySide(
      database_, con, std::min(kLoadConnections, parts),
      [&](dunnel::Connection &connection) {
        for (std::size_t part; !failed && (part = next++) < parts;) load(connection, part);
      },
      [&] { failed = true; });
  std::vector<std::unique_ptr<HostObject>> hosts = std::move(loaded[0]);
  hosts.reserve(ids.size());
  for (std::size_t part = 1; part < parts; part++)
    for (auto &host : loaded[part]) hosts.push_back(std::move(host));
  return hosts;
}

void Hosts::onunload(dunnel::Connection &con) {
  // The deleter, then the watcher it may hand a host to, end first, each
  // wait of theirs bounded: the write here of a row one of them waits for
  // would wait behind it, and PostgreSQL bounds each lock waited for apart.
  for (std::jthread *running : {&deleter_, &watcher_}) {
    std::jthread ending;  // joined as it goes, after the lock
    std::lock_guard lock(syncMutex_);
    ending = std::move(*running);
  }
  // What they spent is spent.
  boundAtStop(con);
  std::vector<std::unique_ptr<HostObject>> hosts = cache_.removeAll();
  {
    std::lock_guard lock(mutex_);
    byTavroId_.clear();
    clearOrders();
  }
  dunnel::PreparedStatement *update = nullptr;
  dunnel::PreparedStatement *remove = nullptr;
  dunnel::PreparedStatement *removeGroup = nullptr;
  dunnel::PreparedStatement *removeMembers = nullptr;
  bool spent = false;
  auto failed = [&](const char *what, std::int64_t id) {
    Failure failure = Failure::current();
    yurn::Error::error("%s: %s when %s hostid %lld on shutdown\n", failure.name.c_str(),
                       String::forLog(failure.message).c_str(), what, static_cast<long long>(id));
    // Once the stop's bound is spent, a held row no longer waits: a whole
    // table held elsewhere would cost the stop a bound per host. Rows
    // nobody holds are still written.
    if (!spent && stopSpent()) {
      spent = true;
      try {
        con.setLockWait(std::chrono::milliseconds(1));
      } catch (...) {
        // A broken session: the writes after fail on their own.
      }
    }
  };
  for (const auto &host : hosts) {
    if (!(host->syncStatus & HostObject::kStored)) continue;
    try {
      if (!update) update = &HostObject::prepareUpdate(con);
      host->executeUpdate(*update, yurn::Time::now());
    } catch (...) {
      failed("updating", host->id);
    }
    // Memory forgot these services and groups: left in the database, they
    // would be back at the next start.
    try {
      for (std::int64_t service : host->droppedServices) {
        if (!remove) remove = &ServiceObject::prepareDelete(con);
        remove->setLLong(1, service);
        remove->execute();
      }
      for (std::int64_t group : host->droppedGroups) {
        if (!removeGroup) {
          removeMembers = &ServiceGroupObject::prepareUpdate(con);
          removeGroup = &ServiceGroupObject::prepareDelete(con);
        }
        removeMembers->setLLong(1, group);
        removeMembers->execute();
        removeGroup->setLLong(1, group);
        removeGroup->execute();
      }
    } catch (...) {
      failed("deleting the dropped services and groups of", host->id);
    }
  }
}

std::unique_ptr<HostObject> Hosts::newHost() {
  return std::make_unique<HostObject>(names_, sequence_.next());
}

Hosts::WriteBorrow Hosts::getForWrite(std::int64_t id) {
  return WriteBorrow(*this, cache_.getForWrite(id));
}

void Hosts::mapWrite(const std::function<void(HostObject &)> &apply) {
  ASSERT_MSG(apply, "The function to apply is missing");
  cache_.mapWrite([&](HostObject &host) {
    try {
      apply(host);
    } catch (...) {
      relist(host);
      throw;
    }
    relist(host);
  });
}

Hosts::WriteBorrow Hosts::getByTavroId(std::string_view tavroId) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    auto entry = byTavroId_.find(std::string(tavroId));
    if (entry == byTavroId_.end()) return {};
    id = entry->second;
  }
  return getForWrite(id);
}

std::shared_ptr<const Hosts::Sorted> Hosts::walked(
    HostIndex index, SortDirection direction,
    const std::function<void(const HostListing &)> &apply) {
  int order = static_cast<int>(index);
  ASSERT_MSG(order >= kHostIndexFirst && order <= kHostIndexLast,
             "The host order %d is outside %d..%d", order, kHostIndexFirst, kHostIndexLast);
  if (direction != SortDirection::Ascending && direction != SortDirection::Descending)
    detail::badSortDirection(direction);
  ASSERT_MSG(apply, "The function to apply is missing");
  std::lock_guard lock(mutex_);
  return sorted(index, direction);
}

void Hosts::mapSort(HostIndex index, SortDirection direction,
                    const std::function<void(const HostListing &)> &apply) {
  // The listings never change: the walk reads them while hosts change and
  // other walks place newer listings in orders of their own.
  std::shared_ptr<const Sorted> order = walked(index, direction, apply);
  for (const auto &chunk : order->chunks)
    for (const auto &listed : *chunk) apply(listed->listing);
}

std::size_t Hosts::mapSort(HostIndex index, SortDirection direction, std::size_t from,
                           std::size_t to, const std::function<void(const HostListing &)> &apply) {
  std::shared_ptr<const Sorted> order = walked(index, direction, apply);
  const std::size_t size = order->size();
  to = std::min(to, size);
  if (from >= to) return size;
  // The first chunk that ends after from.
  std::size_t c = static_cast<std::size_t>(
      std::upper_bound(order->ends.begin(), order->ends.end(), from) - order->ends.begin());
  for (std::size_t at = c == 0 ? 0 : order->ends[c - 1]; at < to; c++) {
    const Slots &chunk = *order->chunks[c];
    for (std::size_t i = from > at ? from - at : 0; i < chunk.size() && at + i < to; i++)
      apply(chunk[i]->listing);
    at = order->ends[c];
  }
  return size;
}

std::shared_ptr<const Hosts::Sorted> Hosts::sorted(HostIndex index, SortDirection direction) {
  Order &order = orders_[static_cast<std::size_t>(index) * 2 +
                         (direction == SortDirection::Descending ? 1 : 0)];
  ListingBefore before(index, direction);
  auto measure = [](Sorted &made) {
    made.ends.clear();
    made.ends.reserve(made.chunks.size());
    std::size_t end = 0;
    for (const auto &chunk : made.chunks) made.ends.push_back(end += chunk->size());
  };
  if (!order.sorted) {
    Slots all;
    all.reserve(listed_.size());
    for (const auto &[id, listed] : listed_) all.push_back(listed);
    std::sort(all.begin(), all.end(), before);
    auto made = std::make_shared<Sorted>();
    for (std::size_t at = 0; at < all.size(); at += kChunk)
      made->chunks.push_back(std::make_shared<const Slots>(
          std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(at)),
          std::make_move_iterator(all.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(at + kChunk, all.size())))));
    measure(*made);
    order.sorted = std::move(made);
    order.added.clear();
    order.removed.clear();
    return order.sorted;
  }
  if (order.added.empty() && order.removed.empty()) return order.sorted;

  // A listing that came and went since the last walk was never placed.
  std::unordered_set<const Listed *> gone;
  for (const auto &listed : order.removed) gone.insert(listed.get());
  Slots added;
  for (auto &listed : order.added)
    if (gone.erase(listed.get()) == 0) added.push_back(std::move(listed));
  order.added.clear();
  std::sort(added.begin(), added.end(), before);

  // The chunks of the last walk; a chunk a change falls in is copied once
  // (own) and changed in place from then on.
  auto made = std::make_shared<Sorted>();
  std::vector<std::shared_ptr<const Slots>> &chunks = made->chunks;
  chunks = order.sorted->chunks;
  std::vector<std::shared_ptr<Slots>> own(chunks.size());
  auto writable = [&](std::size_t c) -> Slots & {
    if (!own[c]) {
      own[c] = std::make_shared<Slots>(*chunks[c]);
      chunks[c] = own[c];
    }
    return *own[c];
  };
  auto drop = [&](std::size_t c) {
    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    own.erase(own.begin() + static_cast<std::ptrdiff_t>(c));
  };
  for (const auto &listed : order.removed) {
    if (!gone.contains(listed.get())) continue;
    // Found by its key from the first chunk that may hold it, among the
    // listings that sort equal to it; by a look at every listing when the
    // key does not lead to it.
    auto take = [&](std::size_t c, Slots::const_iterator at) {
      std::ptrdiff_t offset = at - chunks[c]->begin();
      Slots &chunk = writable(c);
      chunk.erase(chunk.begin() + offset);
      if (chunk.empty()) drop(c);
    };
    bool found = false, past = false;
    std::size_t c = static_cast<std::size_t>(
        std::partition_point(chunks.begin(), chunks.end(),
                             [&](const auto &chunk) { return before(chunk->back(), listed); }) -
        chunks.begin());
    for (; c < chunks.size() && !found && !past; c++) {
      const Slots &chunk = *chunks[c];
      for (auto at = std::lower_bound(chunk.begin(), chunk.end(), listed, before);
           at != chunk.end(); ++at) {
        if (*at == listed) {
          take(c, at);
          found = true;
          break;
        }
        if (before(listed, *at)) {
          past = true;
          break;
        }
      }
    }
    for (c = 0; c < chunks.size() && !found; c++) {
      auto at = std::find(chunks[c]->begin(), chunks[c]->end(), listed);
      if (at != chunks[c]->end()) {
        take(c, at);
        found = true;
      }
    }
  }
  order.removed.clear();
  for (auto &listed : added) {
    if (chunks.empty()) {
      own.push_back(std::make_shared<Slots>(1, std::move(listed)));
      chunks.push_back(own.back());
      continue;
    }
    // In the first chunk whose last listing sorts after it (else the
    // last), after the listings that sort equal to it.
    std::size_t c = static_cast<std::size_t>(
        std::partition_point(chunks.begin(), chunks.end(),
                             [&](const auto &chunk) { return !before(listed, chunk->back()); }) -
        chunks.begin());
    if (c == chunks.size()) c--;
    Slots &chunk = writable(c);
    chunk.insert(std::upper_bound(chunk.begin(), chunk.end(), listed, before), std::move(listed));
    if (chunk.size() >= 2 * kChunk) {
      auto half = std::make_shared<Slots>(
          std::make_move_iterator(chunk.begin() + static_cast<std::ptrdiff_t>(kChunk)),
          std::make_move_iterator(chunk.end()));
      chunk.resize(kChunk);
      chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), half);
      own.insert(own.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(half));
    }
  }
  measure(*made);
  order.sorted = std::move(made);
  return order.sorted;
}

bool Hosts::save(std::unique_ptr<HostObject> host) {
  ASSERT_MSG(host, "The host to save is missing");
  std::int64_t id = host->id;
  host->syncStatus |= HostObject::kCached;
  // Only one agent's reports can race to make its host: two machines that
  // share an agent id find the host the first one made.
  if (!cache(std::move(host), true)) return false;
  WriteBorrow cached = getForWrite(id);
  if (cached) update(std::move(cached));
  return true;
}

void Hosts::update(WriteBorrow host) {
  ASSERT_MSG(host, "The host to update is missing");
  host->syncStatus &= ~HostObject::kReportTimeOnly;
  host->getTavroService();
  if (host->syncStatus & HostObject::kDeletePending) {
    // Noted for a delete that fails; one that goes through drops it.
    host->syncStatus |= HostObject::kSyncQueued;
    return;
  }
  if (host->syncStatus & HostObject::kSyncQueued) return;
  queueSync(*host);
}

void Hosts::updateReportTime(WriteBorrow host) {
  ASSERT_MSG(host, "The host to update is missing");
  const std::uint32_t status = host->syncStatus;
  if (status & HostObject::kSyncQueued) return;
  if ((status &
       (HostObject::kSyncFailed | HostObject::kMaybeStored | HostObject::kDeletePending)) ||
      !(status & HostObject::kStored)) {
    update(std::move(host));
    return;
  }
  host->syncStatus |= HostObject::kReportTimeOnly;
  queueSync(*host);
}

Hosts::Rename Hosts::rename(std::int64_t id, std::string_view name,
                            const std::function<void(HostObject &)> &change, Written *written) {
  std::lock_guard renaming(renameMutex_);
  WriteBorrow host = getForWrite(id);
  if (!host) return Rename::NoHost;
  if (names_.string(host->nameId) != name) {
    // Other hosts' listings hold their names as their last borrows left
    // them, and every rename before this one has been listed.
    std::lock_guard lock(mutex_);
    for (const auto &[other, listed] : listed_)
      if (other != id && listed->listing.name == name) return Rename::Taken;
  }
  const std::int64_t nameId = names_.id(name);
  // Named only once the other changes passed: a host given back unqueued
  // would list a name its rows never get.
  change(*host);
  host->nameId = nameId;
  if (written)
    update(std::move(host), *written);
  else
    update(std::move(host));
  return Rename::Done;
}

void Hosts::update(WriteBorrow host, Written &written) {
  ASSERT_MSG(host, "The host to update is missing");
  const std::int64_t id = host->id;
  // Waiting while the host is held: the write that borrows it next has the
  // change.
  auto done = std::make_shared<Waiting>();
  done->putBack = std::move(written.putBack_);
  done->due = std::chrono::steady_clock::now() + writeWait();
  std::future<std::string> outcome = done->outcome.get_future();
  {
    std::lock_guard lock(syncMutex_);
    waiters_[id].push_back(done);
  }
  try {
    update(std::move(host));
  } catch (...) {
    std::lock_guard lock(syncMutex_);
    if (auto entry = waiters_.find(id); entry != waiters_.end()) {
      std::erase(entry->second, done);
      if (entry->second.empty()) waiters_.erase(entry);
    }
    throw;
  }
  written.outcome_ = std::move(outcome);
  // The one waiting is answered when the write has run, not at the queue's
  // time-out.
  queue_.invoke();
}

Hosts::WriteBorrow Hosts::borrowToWrite(std::int64_t id, std::vector<Waiter> &waiting) {
  WriteBorrow host = getForWrite(id);
  if (!host) {
    std::vector<Waiter> gone = takeWaiters(id);
    answer(gone, {});
    return host;
  }
  // Being deleted: written only if the delete fails, its queued mark
  // telling so.
  if (host->syncStatus & HostObject::kDeletePending) return {};
  waiting = takeWaiters(id);
  host->syncStatus &= ~HostObject::kSyncQueued;
  return host;
}

std::vector<Hosts::Waiter> Hosts::takeWaiters(std::int64_t id) {
  std::lock_guard lock(syncMutex_);
  auto entry = waiters_.find(id);
  if (entry == waiters_.end()) return {};
  std::vector<Waiter> taken = std::move(entry->second);
  waiters_.erase(entry);
  return taken;
}

void Hosts::answer(std::vector<Waiter> &waiters, const std::string &outcome, HostObject *host) {
  if (host && !outcome.empty())
    for (auto waiter = waiters.rbegin(); waiter != waiters.rend(); ++waiter) {
      if (!(*waiter)->putBack) continue;
      try {
        (*waiter)->putBack(*host);
      } catch (...) {
        // The failure is told all the same; the host keeps what is left of
        // the change, written with its next write.
      }
    }
  for (Waiter &waiter : waiters) waiter->outcome.set_value(outcome);
  waiters.clear();
}

void Hosts::Written::get() {
  if (!outcome_.valid()) return;
  std::string failure = outcome_.get();
  if (!failure.empty()) THROW(dunnel::SQLException, "%s", failure.c_str());
}

bool Hosts::Written::get(std::chrono::milliseconds within) {
  if (outcome_.valid() && outcome_.wait_for(within) != std::future_status::ready) return false;
  get();
  return true;
}

void Hosts::stopping() {
  const auto deadline = std::chrono::steady_clock::now() + lockWait();
  // The first call begins the bound: a later one is the same stop going on.
  std::int64_t unset = 0;
  stopDeadline_.compare_exchange_strong(unset, deadline.time_since_epoch().count());
}

std::chrono::milliseconds Hosts::writeWait() const {
  const std::int64_t deadline = stopDeadline_.load();
  if (deadline == 0) return lockWait();
  const auto left =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)) -
      std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

bool Hosts::stopSpent() const {
  return stopDeadline_.load() != 0 && writeWait() <= std::chrono::milliseconds(1);
}

std::chrono::milliseconds Hosts::queuedWait(const dunnel::Connection &con) const {
  if (con.locksRows()) return std::min(writeWait(), kQueuedLockWait);
  // SQLite's one write lock is taken by the server's own writers too (a
  // store run still going at the stop), and a lock held by another process
  // cannot be told from theirs: what is left of the stop's bound would fail
  // the last reports' writes against the server itself, so the stop does
  // not shorten the wait, rather than lose them. Once a write has waited
  // that long in vain, the lock is held elsewhere, and the rest of the
  // queue's writes cost the stop no more than what is left of its bound.
  return stopWaitSpent_.load() ? writeWait() : lockWait();
}

std::chrono::milliseconds Hosts::eventWait(const dunnel::Connection &con) const {
  // A held row is another session's where rows are held one by one: the
  // stop waits for it no more than what is left of its bound. SQLite's one
  // lock as in queuedWait().
  return con.locksRows() || stopWaitSpent_.load() ? writeWait() : lockWait();
}

void Hosts::failedAtStop(const dunnel::Connection &con) {
  if (!con.locksRows() && stopDeadline_.load() != 0) stopWaitSpent_.store(true);
}

void Hosts::queueSync(HostObject &host) {
  // Queued while the host is held, so that a failing add leaves no mark
  // behind that would keep every later update from queueing.
  host.syncStatus |= HostObject::kSyncQueued;
  std::int64_t id = host.id;
  std::lock_guard queueing(queueing_);
  {
    std::lock_guard lock(syncMutex_);
    syncing_.push_back(id);
    // An operation that has not started yet takes the host with those
    // before it, unless they fill its batches or a delete's mark would stop
    // it: a report's event queued next then follows the events queued
    // before, and goes in their transaction, rather than behind one more
    // operation of its own kind that splits the run of events.
    if (syncing_.size() <= syncOperations_ * kSyncBatch &&
        std::find(syncing_.begin(), syncing_.end(), kDeleteMark) == syncing_.end())
      return;
    syncOperations_++;
  }
  try {
    queue_.add(std::make_unique<yurn::Operation>([this] { synchronize(); }));
  } catch (...) {
    {
      std::lock_guard lock(syncMutex_);
      syncOperations_--;
      if (auto queued = std::find(syncing_.rbegin(), syncing_.rend(), id);
          queued != syncing_.rend())
        syncing_.erase(std::next(queued).base());
    }
    host.syncStatus &= ~HostObject::kSyncQueued;
    throw;
  }
}

void Hosts::synchronize() {
  // The oldest hosts queued, at most a batch: every host queued has an
  // operation, queued and not yet started when it was, that takes it, so
  // none is left behind, and operations queued behind them (events,
  // deletes) wait for no more than a batch.
  // A batch ends at a delete queued after its hosts: a host queued behind
  // the delete (the deleted host's agent making its host anew) is written
  // after it, by an operation queued behind it.
  // The events queued meanwhile go first, each with its own host's write.
  // Whatever fails there leaves this batch's hosts to it.
  std::shared_ptr<const std::function<void()>> ahead;
  {
    std::lock_guard lock(syncMutex_);
    ahead = ahead_.lock();
  }
  try {
    if (ahead) (*ahead)();
  } catch (...) {
    Failure failure = Failure::current();
    yurn::Error::error("Host: the writes ahead of the queued hosts failed -- %s: %s\n",
                       failure.name.c_str(), String::forLog(failure.message).c_str());
  }
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(syncMutex_);
    syncOperations_--;
    auto end = std::find(
        syncing_.begin(),
        syncing_.begin() + static_cast<std::ptrdiff_t>(std::min(syncing_.size(), kSyncBatch)),
        kDeleteMark);
    ids.assign(syncing_.begin(), end);
    syncing_.erase(syncing_.begin(), end);
  }
  write(ids);
}

void Hosts::setAhead(std::weak_ptr<const std::function<void()>> ahead) {
  std::lock_guard lock(syncMutex_);
  ahead_ = std::move(ahead);
}

std::size_t Hosts::writeAhead(const std::vector<std::int64_t> &ids) {
  // Only this thread stores a host: what is read here holds until the
  // writes below.
  // A stored host whose services all have their rows: its events need
  // nothing of its queued write.
  std::vector<bool> stored(ids.size()), ready(ids.size());
  for (std::size_t i = 0; i < ids.size(); i++) {
    ReadBorrow host = cache_.getForRead(ids[i]);
    stored[i] = host && (host->syncStatus & HostObject::kStored);
    ready[i] = stored[i] && std::all_of(host->services().begin(), host->services().end(),
                                        [](const auto &service) { return service->stored(); });
  }
  std::vector<std::int64_t> taken;
  std::size_t done = 0;
  {
    std::lock_guard lock(syncMutex_);
    for (; done < ids.size(); done++) {
      const auto mark = std::find(syncing_.begin(), syncing_.end(), kDeleteMark);
      // A host queued behind a delete may be its agent's new host, written
      // only once the old one is gone.
      if (std::find(mark, syncing_.end(), ids[done]) != syncing_.end()) break;
      auto queued = std::find(syncing_.begin(), mark, ids[done]);
      if (queued == mark) continue;
      // A stored host's write may have been queued after the event, with
      // changes that came after it: it keeps its place, and the event waits
      // for it only when it writes a service's first row. A first write was
      // queued before any event of its host.
      if (ready[done]) continue;
      if (stored[done]) break;
      syncing_.erase(queued);
      taken.push_back(ids[done]);
    }
  }
  write(taken);
  return done;
}

void Hosts::write(const std::vector<std::int64_t> &ids) {
  if (ids.empty()) return;
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) {
    for (std::int64_t id : ids) {
      std::vector<Waiter> waiting;
      WriteBorrow host = borrowToWrite(id, waiting);
      if (!host) continue;
      failWithoutConnection(*host, waiting);
    }
    return;
  }
  // At the stop each write is bounded anew by what is left of the stop's
  // one bound, also in a batch begun before it: a batch then costs the stop
  // no more than one begun after it. A row another session holds is not
  // waited for here: the watcher waits for it, and the events and other
  // hosts queued behind go on (at the stop the unload writes the row).
  auto bound = [&] {
    if (!con) return;
    try {
      con->setLockWait(queuedWait(*con));
    } catch (...) {
      // A broken session: each host's write fails below and is retried.
    }
  };
  bound();
  // New hosts go together, in multi-row statements, without being held
  // while their rows go; the others one at a time, each held while written.
  // The stored hosts of the turn go in one transaction, as the new ones
  // do: a commit for each statement waited for the disk once a row, and
  // every event queued behind as long. A refused statement is still undone
  // alone and fails its own host only.
  const std::int64_t now = yurn::Time::now();
  HostObject::NewHosts fresh(sequence_, now);
  std::vector<std::int64_t> freshIds;
  std::vector<std::pair<std::int64_t, std::vector<Waiter>>> freshWaiters;
  std::vector<InTurn> turn;
  bool begun = false;
  const auto started = std::chrono::steady_clock::now();
  for (auto at = ids.begin(); at != ids.end(); ++at) {
    const std::int64_t id = *at;
    const bool stopping = stopDeadline_.load() != 0;
    // A turn that has written its stored hosts for kTurn ends there: the
    // hosts left go back to the head of the queue, so that the events
    // queued meanwhile, and the reports waiting for them, go ahead of them
    // rather than wait for the whole batch. At the stop the queue's last
    // operations write them all.
    if (begun && !stopping && std::chrono::steady_clock::now() - started >= kTurn &&
        requeue({at, ids.end()}))
      break;
    std::vector<Waiter> waiting;
    WriteBorrow host = borrowToWrite(id, waiting);
    if (!host) continue;
    if (stopping) bound();
    if (HostObject::NewHosts::fits(*host)) {
      try {
        fresh.add(*host);
        freshIds.push_back(id);
        if (!waiting.empty()) freshWaiters.emplace_back(id, std::move(waiting));
        continue;
      } catch (...) {
        logSyncFailure(*host, id);
        host->syncStatus |= HostObject::kSyncFailed;
        answer(waiting,
               yurn::Str::format("update of the database failed (id=%lld) -- %s",
                                 static_cast<long long>(id), Failure::current().message.c_str()),
               host.get());
        continue;
      }
    }
    // A name given to the host after the turn stored those queued: the
    // hosts written so far commit, and the host goes in a transaction
    // begun once the name's row is in, as no row may name a name without
    // one.
    if (begun && host->namesQueued()) {
      putBack(*host, waiting);
      host.giveBack();
      commitTurn(con, turn);
      begun = false;
      --at;
      continue;
    }
    // A commit whose answer was lost gave its connection back.
    if (!con && (con = database_.getConnection())) bound();
    if (!con) {
      failWithoutConnection(*host, waiting);
      continue;
    }
    if (!begun) {
      names_.storeQueued();
      try {
        con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
        begun = true;
      } catch (...) {
        // A broken session, or SQLite's lock held past the bound: the
        // hosts' statements fail on their own, at the stop within what is
        // left of its bound.
        failedAtStop(*con);
        bound();
      }
    }
    if (!writeOne(*con, host, waiting, now, !stopping, begun ? &turn : nullptr)) hold(id);
    if (begun && !con->inTransaction()) {
      // The database ended the transaction (a deadlock on MySQL): the
      // hosts written in it so far are not written, and the next hosts go
      // in a transaction of their own.
      host.giveBack();
      con->rollbackAfterFailure();
      begun = false;
      endTurn(turn, false, "the database ended the transaction");
    }
  }
  if (begun) commitTurn(con, turn);
  if (fresh.empty()) return;
  auto waitersOf = [&freshWaiters](std::int64_t id) {
    std::vector<Waiter> waiting;
    for (auto &[waited, those] : freshWaiters)
      if (waited == id) waiting = std::move(those);
    return waiting;
  };
  // A commit whose answer was lost gave its connection back.
  if (!con) con = database_.getConnection();
  if (!con) {
    for (std::int64_t id : freshIds) {
      WriteBorrow host = getForWrite(id);
      std::vector<Waiter> waiting = waitersOf(id);
      if (!host) {
        answer(waiting, {});
        continue;
      }
      failWithoutConnection(*host, waiting);
    }
    return;
  }
  bound();
  names_.storeQueued();
  fresh.write(*con);
  for (std::int64_t id : freshIds) {
    WriteBorrow host = getForWrite(id);
    std::vector<Waiter> waiting = waitersOf(id);
    if (!host) {
      answer(waiting, {});
      continue;
    }
    const bool whole = fresh.written(*host);
    markWritten(*host, whole);
    answer(waiting,
           (host->syncStatus & HostObject::kStored)
               ? std::string()
               : yurn::Str::format("update of the database failed (id=%lld) -- the new "
                                   "host's row was not written",
                                   static_cast<long long>(id)),
           host.get());
    if (host->syncStatus & HostObject::kStored) host->syncStatus |= HostObject::kStatisticsObserver;
  }
}

bool Hosts::requeue(const std::vector<std::int64_t> &left) {
  std::lock_guard queueing(queueing_);
  {
    std::lock_guard lock(syncMutex_);
    syncing_.insert(syncing_.begin(), left.begin(), left.end());
    syncOperations_++;
  }
  try {
    queue_.add(std::make_unique<yurn::Operation>([this] { synchronize(); }));
  } catch (...) {
    // The turn writes them after all.
    std::lock_guard lock(syncMutex_);
    syncOperations_--;
    syncing_.erase(syncing_.begin(), syncing_.begin() + static_cast<std::ptrdiff_t>(left.size()));
    return false;
  }
  // They were due when the turn began: the next batch, right behind this
  // one, writes them, rather than the queue's time-out or a later report.
  try {
    queue_.invoke();
  } catch (...) {
    // They go with the queue's next batch, at its time-out at the latest.
  }
  return true;
}

void Hosts::failWithoutConnection(HostObject &host, std::vector<Waiter> &waiting) {
  host.syncStatus |= HostObject::kSyncFailed;
  logNoConnection(host.id);
  answer(waiting,
         yurn::Str::format("update of the database failed (id=%lld) -- database connection not "
                           "available",
                           static_cast<long long>(host.id)),
         &host);
}

bool Hosts::writeOne(dunnel::Connection &con, WriteBorrow &host, std::vector<Waiter> &waiting,
                     std::int64_t now, bool mayHold, std::vector<InTurn> *turn) {
  const std::int64_t id = host->id;
  try {
    // Rows a lost commit may have written are looked up first: one found
    // was not written by this write.
    host->lookUpMaybeStored(con);
    // What this write marks stored or deletes: in a turn, taken back
    // should its transaction not commit.
    std::vector<const ServiceObject *> services;
    std::vector<const ServiceGroupObject *> groups;
    std::vector<std::int64_t> deleting;
    std::vector<std::int64_t> deletingGroups;
    const bool stored = host->syncStatus & HostObject::kStored;
    const std::int32_t writtenPoll = host->writtenPoll;
    if (turn) {
      deleting = host->droppedServices;
      for (const auto &service : host->services()) {
        if (!service->stored())
          services.push_back(service.get());
        else if (service->flags() & ServiceObject::kDelete)
          deleting.push_back(service->id());
      }
      deletingGroups = host->droppedGroups;
      for (const auto &group : host->serviceGroups) {
        if (!(group->flags & ServiceGroupObject::kStored))
          groups.push_back(group.get());
        else if (group->flags & ServiceGroupObject::kDelete)
          deletingGroups.push_back(group->id);
      }
    }
    const bool whole = host->synchronize(con, sequence_, now);
    if (turn) {
      InTurn written{id, std::move(waiting), whole, !stored, writtenPoll, {}, {}, {}, {}};
      waiting.clear();
      for (std::int64_t service : deleting)
        if (std::find(host->droppedServices.begin(), host->droppedServices.end(), service) ==
            host->droppedServices.end())
          written.deleted.push_back(service);
      // Groups wait when a service failed: one still listed was not deleted.
      for (std::int64_t group : deletingGroups)
        if (std::find(host->droppedGroups.begin(), host->droppedGroups.end(), group) ==
                host->droppedGroups.end() &&
            std::none_of(host->serviceGroups.begin(), host->serviceGroups.end(),
                         [&](const auto &listed) { return listed->id == group; }))
          written.deletedGroups.push_back(group);
      // Those marked for deletion were freed: only the ones still listed
      // are looked at.
      for (const auto &service : host->services())
        if (service->stored() &&
            std::find(services.begin(), services.end(), service.get()) != services.end())
          written.services.push_back(service->id());
      for (const auto &group : host->serviceGroups)
        if ((group->flags & ServiceGroupObject::kStored) &&
            std::find(groups.begin(), groups.end(), group.get()) != groups.end())
          written.groups.push_back(group->id);
      turn->push_back(std::move(written));
      return true;
    }
    markWritten(*host, whole);
    // The row holds the change; services that failed go with the next
    // write, as they always have.
    answer(waiting, {});
  } catch (...) {
    logSyncFailure(*host, id);
    failedAtStop(con);
    // Only the lookups and the row's statement raise, before anything else
    // of the host is written. A stored host's row another session holds: the write stays
    // queued for the watcher, and its waiters with it.
    if (mayHold && (host->syncStatus & HostObject::kStored) && con.lockRefused()) {
      putBack(*host, waiting);
      return false;
    }
    host->syncStatus |= HostObject::kSyncFailed;
    answer(waiting,
           yurn::Str::format("update of the database failed (id=%lld) -- %s",
                             static_cast<long long>(id), Failure::current().message.c_str()),
           host.get());
  }
  if (host->syncStatus & HostObject::kStored) host->syncStatus |= HostObject::kStatisticsObserver;
  return true;
}

void Hosts::putBack(HostObject &host, std::vector<Waiter> &waiting) {
  host.syncStatus |= HostObject::kSyncQueued;
  if (waiting.empty()) return;
  std::lock_guard lock(syncMutex_);
  std::vector<Waiter> &later = waiters_[host.id];
  later.insert(later.begin(), waiting.begin(), waiting.end());
  waiting.clear();
}

void Hosts::commitTurn(dunnel::PooledConnection &con, std::vector<InTurn> &turn) {
  std::optional<long long> transaction;
  bool committing = false;
  try {
    transaction = con->transactionId();
    committing = true;
    con->commit();
  } catch (...) {
    Failure f = Failure::current();
    std::optional<bool> committed = false;
    if (committing && con->commitLost()) {
      committed = committedAfterAll(con, transaction, turn);
    } else {
      con->rollbackAfterFailure();
      failedAtStop(*con);
    }
    endTurn(turn, committed, f.name + ": " + f.message);
    return;
  }
  endTurn(turn, true, {});
}

std::optional<bool> Hosts::committedAfterAll(dunnel::PooledConnection &lost,
                                             std::optional<long long> transaction,
                                             const std::vector<InTurn> &turn) noexcept {
  // Back to the pool, which closes it.
  lost.close();
  // Where the database has no transaction ids, a locking read of a row the
  // transaction inserted waits for one the database is still ending. When
  // it inserted none, what it updated or deleted is written again at the
  // hosts' next write.
  const char *table = nullptr;
  std::int64_t row = 0;
  for (const InTurn &written : turn) {
    if (!written.services.empty()) {
      table = "service";
      row = written.services.front();
    } else if (!written.groups.empty()) {
      table = "servicegroup";
      row = written.groups.front();
    } else if (written.inserted) {
      table = "host";
      row = written.id;
    }
    if (table) break;
  }
  std::optional<bool> stored;
  try {
    dunnel::PooledConnection con = database_.getConnection();
    if (con && transaction) {
      const dunnel::Connection::Outcome found = con->outcomeOf(*transaction, lockWait());
      if (found != dunnel::Connection::Outcome::Unknown)
        stored = found == dunnel::Connection::Outcome::Committed;
    } else if (con && table) {
      con->setLockWait(lockWait());
      stored =
          con->executeQuery(std::string("SELECT id FROM ") + table + " WHERE id=? FOR UPDATE", row)
              .next();
    }
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Host: cannot learn the outcome of a lost commit -- %s: %s\n",
                       f.name.c_str(), f.message.c_str());
  }
  yurn::Error::error(
      "Host: the database connection broke at the commit of %zu hosts, which are %s\n", turn.size(),
      !stored   ? "not known, and written again, what it inserted looked up first"
      : *stored ? "written"
                : "not written");
  return stored;
}

void Hosts::endTurn(std::vector<InTurn> &turn, std::optional<bool> committed,
                    const std::string &failure) {
  for (InTurn &written : turn) {
    WriteBorrow host = getForWrite(written.id);
    // A host deleted meanwhile answers as written.
    if (!host) {
      answer(written.waiting, {});
      continue;
    }
    if (committed.value_or(false)) {
      markWritten(*host, written.whole);
      answer(written.waiting, {});
    } else {
      // Not in the database: the next write inserts them again, under the
      // same ids. Maybe in it: the next write looks them up first, so that
      // a row that is there is updated, not inserted again and refused at
      // every write.
      const bool known = committed.has_value();
      const std::uint32_t maybe = known ? 0 : HostObject::kMaybeStored;
      const std::uint32_t serviceMaybe = known ? 0 : ServiceObject::kMaybeStored;
      const std::uint32_t groupMaybe = known ? 0 : ServiceGroupObject::kMaybeStored;
      if (written.inserted) host->syncStatus = (host->syncStatus & ~HostObject::kStored) | maybe;
      // A report of the new poll then writes it again, and waits for it.
      host->writtenPoll = written.writtenPoll;
      for (std::int64_t id : written.services)
        if (ServiceObject *service = host->getServiceById(id))
          service->setFlags((service->flags() & ~ServiceObject::kStored) | serviceMaybe);
      for (const auto &group : host->serviceGroups)
        if (std::find(written.groups.begin(), written.groups.end(), group->id) !=
            written.groups.end())
          group->flags = (group->flags & ~ServiceGroupObject::kStored) | groupMaybe;
      // Undone, or maybe: the services and groups stay gone from memory,
      // and the next write deletes their rows again, which does no harm
      // where they are gone already.
      host->droppedServices.insert(host->droppedServices.end(), written.deleted.begin(),
                                   written.deleted.end());
      host->droppedGroups.insert(host->droppedGroups.end(), written.deletedGroups.begin(),
                                 written.deletedGroups.end());
      host->syncStatus |= HostObject::kSyncFailed;
      logSyncFailure(*host, written.id, failure);
      answer(written.waiting,
             yurn::Str::format("update of the database failed (id=%lld) -- %s",
                               static_cast<long long>(written.id), failure.c_str()),
             host.get());
    }
    if (host->syncStatus & HostObject::kStored) host->syncStatus |= HostObject::kStatisticsObserver;
  }
  turn.clear();
}

void Hosts::hold(std::int64_t id) {
  std::lock_guard lock(syncMutex_);
  if (turning_ == id) handedAgain_ = true;
  if (std::find(held_.begin(), held_.end(), id) == held_.end()) held_.push_back(id);
  if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  heldChanged_.notify_all();
}

std::size_t Hosts::held() {
  std::lock_guard lock(syncMutex_);
  return held_.size();
}

void Hosts::watch(std::stop_token stop) {
  std::unique_lock lock(syncMutex_);
  while (heldChanged_.wait(lock, stop, [this] { return !held_.empty(); }) &&
         !stop.stop_requested()) {
    const std::vector<std::int64_t> round(held_.begin(), held_.end());
    lock.unlock();
    std::optional<std::chrono::steady_clock::time_point> end = watchRound(stop, round);
    lock.lock();
    // A database that waits in whole seconds refuses a shorter wait at once:
    // the round still lasts its wait, rather than try the rows again and
    // again.
    if (end) heldChanged_.wait_until(lock, stop, *end, [] { return false; });
  }
}

std::optional<std::chrono::steady_clock::time_point> Hosts::watchRound(
    const std::stop_token &stop, const std::vector<std::int64_t> &round) {
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
  } catch (...) {
    // A pool not started, or stopped, raises rather than gives none.
  }
  // True once host id is written or given up; without a connection it is
  // given up.
  auto turn = [&](std::int64_t id, std::chrono::milliseconds wait, bool answers) {
    {
      std::lock_guard lock(syncMutex_);
      turning_ = id;
      handedAgain_ = false;
    }
    try {
      if (con) return writeHeld(*con, id, wait, answers);
      giveUp(id, nullptr);
    } catch (...) {
      // Logged and answered where it failed; the host is let go as a
      // failed write is.
    }
    return true;
  };
  // A host written or given up leaves held_; the one waited for goes last,
  // so that the next round waits for another.
  auto settle = [this](std::int64_t id, bool done, bool waited) {
    std::lock_guard lock(syncMutex_);
    turning_.reset();
    // Handed over again during its turn, its write is still to come:
    // unlisted, it would wait for the stop's unload, as its later changes
    // find it queued and queue nothing.
    if (std::exchange(handedAgain_, false)) done = false;
    auto at = std::find(held_.begin(), held_.end(), id);
    if (at == held_.end()) return;
    if (done || waited) held_.erase(at);
    if (!done && waited) held_.push_back(id);
  };
  // Every held row tried first without a wait, those let go written: a
  // whole bound for each held row in turn left a row let go waiting for the
  // turns of every row held before it.
  for (std::int64_t id : round) {
    if (stop.stop_requested()) return std::nullopt;
    settle(id, turn(id, kQueuedLockWait, false), false);
  }
  if (!con) return std::nullopt;
  // Then one wait, a slice at most: for the host of the edit that has
  // waited longest, whose waiters are told when its bound passes within the
  // slice; else for the longest held host.
  std::int64_t id;
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    std::lock_guard lock(syncMutex_);
    if (held_.empty()) return std::nullopt;
    id = held_.front();
    for (std::int64_t held : held_) {
      auto entry = waiters_.find(held);
      if (entry == waiters_.end()) continue;
      for (const Waiter &waiter : entry->second)
        if (!due || waiter->due < *due) {
          id = held;
          due = waiter->due;
        }
    }
  }
  if (stop.stop_requested()) return std::nullopt;
  std::chrono::milliseconds wait = std::min(kHeldSlice, writeWait());
  const bool answers = due && LockWait::left(*due) <= wait;
  if (answers) wait = LockWait::left(*due);
  const auto begun = std::chrono::steady_clock::now();
  const bool done = turn(id, wait, answers);
  settle(id, done, true);
  if (done) return std::nullopt;
  return begun + wait;
}

void Hosts::giveUp(std::int64_t id, const Failure *failure) {
  const std::string reason = failure ? failure->message : "database connection not available";
  std::vector<Waiter> waiting;
  WriteBorrow host = borrowToWrite(id, waiting);
  if (host) {
    host->syncStatus |= HostObject::kSyncFailed;
    if (failure)
      logSyncFailure(*host, id, failure->name + ": " + failure->message);
    else
      logNoConnection(id);
  }
  answer(waiting,
         yurn::Str::format("update of the database failed (id=%lld) -- %s",
                           static_cast<long long>(id), reason.c_str()),
         host.get());
}

bool Hosts::writeHeld(dunnel::Connection &con, std::int64_t id, std::chrono::milliseconds wait,
                      bool answers) {
  try {
    // Waits for the row holding no host, so that the host's reports and
    // events go on meanwhile; the update takes the locks the write's takes.
    con.setLockWait(wait);
    con.execute("UPDATE host SET poll=poll WHERE id=?;", id);
  } catch (...) {
    Failure failure = Failure::current();
    // Given up: the host is written with its next change, as after any
    // failed write; at the stop, once its bound is spent.
    if (!con.lockRefused() || stopSpent()) {
      giveUp(id, &failure);
      return true;
    }
    if (!answers) return false;
    // Still held at the end of the edit's bound: those waiting are told, as
    // a write that waited for the row itself would have told them; all of
    // them, as a change put back under a later one would undo that one too.
    WriteBorrow host = getForWrite(id);
    std::vector<Waiter> waiting = takeWaiters(id);
    answer(waiting,
           yurn::Str::format("update of the database failed (id=%lld) -- %s",
                             static_cast<long long>(id), failure.message.c_str()),
           host.get());
    return false;
  }
  const bool stopping = stopDeadline_.load() != 0;
  std::vector<Waiter> waiting;
  WriteBorrow host = borrowToWrite(id, waiting);
  // Gone, or being deleted: the delete tells its waiters, and a delete that
  // fails queues the write again.
  if (!host) return true;
  try {
    con.setLockWait(queuedWait(con));
  } catch (...) {
    // A broken session: the write fails below.
  }
  // A name given to the host while its row was held.
  if (host->namesQueued()) names_.storeQueued();
  // Taken again meanwhile: the next wait is for the new holder.
  return writeOne(con, host, waiting, yurn::Time::now(), !stopping);
}

Hosts::Deletion Hosts::remove(std::int64_t id) {
  {
    Cache::WriteBorrow host = cache_.getForWrite(id);
    if (!host)
      THROW(yurn::ServletException, "Host not found (id=%lld)", static_cast<long long>(id));
    if (!(host->syncStatus & HostObject::kStored) ||
        (host->syncStatus & HostObject::kDeletePending))
      THROW(yurn::AssertException, "Host delete operation in progress already (id=%lld)",
            static_cast<long long>(id));
    // Cached and its agent's still until its rows are gone: a report of the
    // agent meanwhile meets it rather than making a second host, whose row
    // the old one's would refuse for good were the delete to fail.
    host->syncStatus |= HostObject::kDeletePending;
  }
  // shared_ptr: the operation's function must be copyable.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = done->get_future();
  std::unique_lock queueing(queueing_);
  {
    std::lock_guard lock(syncMutex_);
    syncing_.push_back(kDeleteMark);
  }
  try {
    queue_.add(std::make_unique<yurn::Operation>([this, id, done] {
      passDeleteMark();
      std::optional<std::string> failure;
      try {
        failure = erase(id, done);
      } catch (...) {
        done->set_value(deleteFailure(id, Failure::current().message));
        throw;  // the queue logs it
      }
      if (failure) done->set_value(std::move(*failure));
    }));
  } catch (...) {
    {
      std::lock_guard lock(syncMutex_);
      if (auto mark = std::find(syncing_.rbegin(), syncing_.rend(), kDeleteMark);
          mark != syncing_.rend())
        syncing_.erase(std::next(mark).base());
    }
    // The host's own synchronisation may queue again.
    queueing.unlock();
    keep(id);
    throw;
  }
  queueing.unlock();
  // The deleter waits for the outcome, not for the queue's time-out.
  queue_.invoke();
  return Deletion(std::move(outcome));
}

void Hosts::Deletion::get() {
  std::string failure = outcome_.get();
  if (!failure.empty()) THROW(dunnel::SQLException, "%s", failure.c_str());
}

void Hosts::passDeleteMark() {
  // The operations queued before the delete took every host queued before
  // it: its mark is the first.
  std::lock_guard lock(syncMutex_);
  if (auto mark = std::find(syncing_.begin(), syncing_.end(), kDeleteMark); mark != syncing_.end())
    syncing_.erase(mark);
}

std::optional<std::string> Hosts::erase(std::int64_t id, const DeleteAnswer &done) {
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
  } catch (...) {
    // A pool not started, or stopped under a late delete, raises rather
    // than gives none: the delete fails the same, keeping the host.
  }
  if (!con) {
    keep(id);
    std::string failure = deleteFailure(id, "database connection not available");
    yurn::Error::error("Host: %s\n", failure.c_str());
    return failure;
  }
  const auto began = std::chrono::steady_clock::now();
  const std::chrono::milliseconds whole = writeWait();
  const std::chrono::milliseconds wait = queuedWait(*con);
  try {
    con->setLockWait(wait);
    deleteRows(*con, id);
  } catch (...) {
    Failure failure = Failure::current();
    const bool refused = con->lockRefused();
    con->rollbackAfterFailure();
    // A row held elsewhere is waited for off the queue, with the rest of the
    // delete's bound, so that the reports behind the delete go on.
    const auto left = whole - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began);
    if (refused && wait < whole && left.count() > 0) {
      try {
        handOff(HeldDelete{id, left, done});
        return std::nullopt;
      } catch (...) {
        // No deleter: the delete fails as it stands.
      }
    }
    // As for a failed write: on SQLite the one lock is then held elsewhere.
    failedAtStop(*con);
    logDeleteFailure(id, failure);
    keep(id);
    return deleteFailure(id, failure.message);
  }
  forget(id, *con);
  return std::string();
}

void Hosts::deleteRows(dunnel::Connection &con, std::int64_t id) {
  con.beginTransaction();
  // The host's row first: it is the row another session most likely holds,
  // and the role and rule rows are then held only while the delete runs,
  // not while it waits (an alert of an event may need them meanwhile).
  con.execute("DELETE FROM host WHERE id=?;", id);
  // Whole role and rule rows go: a row that only lost the host would cover
  // every host. Roles and rules left without rows go with them.
  con.execute(
      "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING "
      "COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhost WHERE "
      "rolerow.id=rolerowhost.rolerowid AND rolerowhost.hostid=?);",
      id);
  con.execute(
      "DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhost WHERE "
      "hostid=?);",
      id);
  con.execute(
      "DELETE FROM rulerow WHERE rulerow.id IN (SELECT rulerowid FROM rulerowhost WHERE "
      "hostid=?);",
      id);
  con.execute("DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM rulerow);");
  con.commit();
}

void Hosts::forget(std::int64_t id, dunnel::Connection &con) {
  {
    // Out of the orders while still cached, so that every host a sorted walk
    // lists is one the cache's lock guards.
    ReadBorrow host = cache_.getForRead(id);
    if (host) unlist(*host);
  }
  std::unique_ptr<HostObject> host = cache_.remove(id);
  // Only now: a host whose delete fails keeps its groups.
  groups_.removeHostEverywhere(id);
  host.reset();
  // A change made while the delete ran has nothing left to be written to.
  std::vector<Waiter> gone = takeWaiters(id);
  answer(gone, {});
  observable_.notifyObservers(kChangeTopic, &con);
}

void Hosts::handOff(HeldDelete held) {
  std::lock_guard lock(syncMutex_);
  heldDeletes_.push_back(std::move(held));
  try {
    if (!deleter_.joinable())
      deleter_ = std::jthread([this](std::stop_token stop) { deleteHeld(stop); });
  } catch (...) {
    heldDeletes_.pop_back();
    throw;
  }
  heldDeletesChanged_.notify_all();
}

void Hosts::deleteHeld(std::stop_token stop) {
  std::unique_lock lock(syncMutex_);
  // Those handed over before the end still run, each bounded: their
  // deleters wait for the answer.
  while (heldDeletesChanged_.wait(lock, stop, [this] { return !heldDeletes_.empty(); })) {
    HeldDelete next = std::move(heldDeletes_.front());
    heldDeletes_.pop_front();
    lock.unlock();
    std::string failure;
    try {
      failure = eraseHeld(next.id, next.left);
    } catch (...) {
      failure = deleteFailure(next.id, Failure::current().message);
    }
    next.done->set_value(std::move(failure));
    lock.lock();
  }
}

std::string Hosts::eraseHeld(std::int64_t id, std::chrono::milliseconds left) {
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
  } catch (...) {
  }
  if (!con) {
    keep(id, false);
    std::string failure = deleteFailure(id, "database connection not available");
    yurn::Error::error("Host: %s\n", failure.c_str());
    return failure;
  }
  try {
    // Holding no host: its agent's reports meet it meanwhile. At the stop,
    // no longer than what is left of the stop's bound.
    con->setLockWait(std::max(std::chrono::milliseconds(1), std::min(left, writeWait())));
    deleteRows(*con, id);
  } catch (...) {
    Failure failure = Failure::current();
    logDeleteFailure(id, failure);
    con->rollbackAfterFailure();
    keep(id, false);
    return deleteFailure(id, failure.message);
  }
  forget(id, *con);
  return {};
}

void Hosts::keep(std::int64_t id, bool onQueue) {
  WriteBorrow host = getForWrite(id);
  if (!host) return;
  // Changed while the delete ran: its synchronisation found nothing to write.
  bool changed = host->syncStatus & HostObject::kSyncQueued;
  host->syncStatus &= ~HostObject::kDeletePending;
  if (changed && !onQueue) {
    // Off the queue, which may be gone at the stop: the watcher writes the
    // changes, the host staying queued until then, as for a held row.
    host.giveBack();
    hold(id);
    return;
  }
  host->syncStatus &= ~HostObject::kSyncQueued;
  if (changed) update(std::move(host));
}

void Hosts::boundAtStop(dunnel::Connection &con) const noexcept {
  if (stopDeadline_.load() == 0) return;
  try {
    con.setLockWait(writeWait());
  } catch (...) {
    // A broken session: the write fails on its own and is logged.
  }
}

void Hosts::storeStatistics(std::int64_t id, StatisticsStore &store) {
  // The last store at the stop: each host's rows wait what is left of the
  // stop's one bound, and what a held row keeps out is logged as not stored.
  boundAtStop(store.connection);
  for (;;) {
    std::shared_ptr<StatisticsFlight> flight;
    {
      WriteBorrow host = getForWrite(id);
      if (!host || !storesStatistics(*host)) return;
      flight = host->statisticsFlight();
      if (!flight) {
        host->storeStatistics(store);
        return;
      }
    }
    if (!awaitFlight(*flight, id, store)) return;
  }
}

bool Hosts::awaitFlight(StatisticsFlight &flight, std::int64_t id, const StatisticsStore &store) {
  const std::chrono::milliseconds wait = lockWait();
  if (flight.waitFor(wait)) return true;
  yurn::Error::error(
      "StatisticsManager store: hostid %lld statistics left to the next store of %s -- another "
      "store has not written the host's new statistics within %lld ms\n",
      static_cast<long long>(id), std::string(StatisticsAggregate::table(store.level)).c_str(),
      static_cast<long long>(wait.count()));
  return false;
}

void Hosts::storeRun(StatisticsStore &store) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mutex_);
    ids.reserve(byTavroId_.size());
    for (const auto &entry : byTavroId_) ids.push_back(entry.second);
  }
  // In id order, as the hosts were stored.
  std::sort(ids.begin(), ids.end());
  // A transaction, and statements, for many hosts' rows: one for each host
  // cost a run over 10,000 hosts more round trips than its level's width,
  // and the timeframes waiting for it piled up in memory; so did the first
  // run after many new hosts, each with new statistics and a logged
  // address. Hosts with a stale statistic to drop, rare, still write on
  // their own as they are held.
  std::vector<std::int64_t> batch;
  StatisticsStore::Mark begun = store.mark();
  // A run that ends halfway lifts the marks of its batch, unwritten, so
  // that another run waiting for it goes on and writes them.
  struct Unwind {
    Hosts &hosts;
    StatisticsStore &store;
    std::vector<std::int64_t> &batch;
    StatisticsStore::Mark &begun;
    ~Unwind() {
      if (batch.empty()) return;
      try {
        hosts.flushStatistics(store, batch, begun, false);
      } catch (...) {
        store.settled();
      }
    }
  } unwind{*this, store, batch, begun};
  for (std::size_t next = 0; next < ids.size();) {
    const std::int64_t id = ids[next++];
    bool alone = false;
    std::shared_ptr<StatisticsFlight> flight;
    {
      WriteBorrow host = getForWrite(id);
      if (!host || !storesStatistics(*host)) continue;
      flight = host->statisticsFlight();
      if (flight) {
        // Another run has the host's new rows or texts in flight. Skipped,
        // its rows of this level would wait for this level's next run (a
        // minute's samples a minute more, lost to a kill meanwhile): the
        // host is taken again once they have landed. This run's own batch
        // goes first, so that no run waits holding a flight another waits
        // for.
        host.giveBack();
        flushStatistics(store, batch, begun);
        if (awaitFlight(*flight, id, store)) --next;
        continue;
      }
      alone = host->storesAlone();
      if (!alone) {
        if (batch.empty()) begun = store.mark();
        StatisticsStore::Mark mark = store.mark();
        try {
          host->gatherStatistics(store);
          if (store.noted.size() > mark.noted) batch.push_back(id);
        } catch (...) {
          // Written on its own below, where a failure is logged.
          host->statisticsUngathered(store, mark.noted, store.noted.size());
          store.rewind(mark);
          alone = true;
        }
      }
    }
    if (alone) {
      flushStatistics(store, batch, begun);
      storeStatistics(id, store);
    } else if (store.rows() >= kStatisticsRows) {
      flushStatistics(store, batch, begun);
    }
  }
  flushStatistics(store, batch, begun);
}

void Hosts::flushStatistics(StatisticsStore &store, std::vector<std::int64_t> &batch,
                            const StatisticsStore::Mark &begun, bool write) {
  if (batch.empty()) return;
  std::vector<std::int64_t> hosts = std::move(batch);
  batch.clear();
  bool written = write;
  boundAtStop(store.connection);
  try {
    if (write) store.flush();
  } catch (...) {
    written = false;
  }
  if (!written) {
    store.discard();
    store.live = begun.live;
    store.snapshots = begun.snapshots;
  }
  // The notes come host by host, in the order of the batch. A host deleted
  // meanwhile left its rows behind as its delete does.
  std::size_t at = 0;
  for (std::int64_t id : hosts) {
    std::size_t end = at;
    while (end < store.noted.size() && store.noted[end].host == id) ++end;
    if (WriteBorrow host = getForWrite(id)) {
      if (written)
        host->statisticsGathered(store, at, end);
      else
        host->statisticsUngathered(store, at, end);
    }
    at = end;
  }
  store.settled();
  if (written && store.batchWritten) store.batchWritten();
  // A failed batch does not tell which host's row it failed on: each host
  // writes on its own, as it is now, which logs what fails. Its new
  // statistics keep the ids taken.
  if (write && !written)
    for (std::int64_t id : hosts) storeStatistics(id, store);
}

bool Hosts::hasServiceInGroup(std::int64_t hostid, std::int64_t groupNameId,
                              std::int64_t serviceNameId) {
  if (serviceNameId < 0) return false;
  ReadBorrow host = cache_.getForRead(hostid);
  if (!host) return false;
  ServiceGroupObject *group = host->getServiceGroupByNameId(groupNameId);
  return group && group->members.member(static_cast<std::uint64_t>(serviceNameId));
}

bool Hosts::hasServiceInGroups(std::int64_t hostid, std::int64_t serviceNameId,
                               const yurn::Bit &groupNameIds) {
  if (serviceNameId < 0) return false;
  ReadBorrow host = cache_.getForRead(hostid);
  if (!host) return false;
  for (const auto &group : host->serviceGroups)
    if (group->nameid >= 0 && groupNameIds.member(static_cast<std::uint64_t>(group->nameid)) &&
        group->members.member(static_cast<std::uint64_t>(serviceNameId)))
      return true;
  return false;
}

bool Hosts::isHostGroupMember(std::int64_t hostid, const yurn::Bit &groupIds) {
  bool member = false;
  groupIds.map([&](std::uint64_t groupid) {
    if (!member) member = groups_.hasHost(static_cast<std::int64_t>(groupid), hostid);
  });
  return member;
}

bool Hosts::cache(std::unique_ptr<HostObject> host, bool raced) {
  std::int64_t id = host->id;
  // A replaced host of the same id leaves the orders before it goes.
  if (std::unique_ptr<HostObject> replaced = cache_.put(std::move(host))) unlist(*replaced);
  {
    // Held until it is listed: a writer's change comes after and lists it
    // again.
    Cache::WriteBorrow cached = cache_.getForWrite(id);
    if (!cached) return false;
    auto listed = std::make_shared<Listed>(*cached, names_);
    std::lock_guard lock(mutex_);
    auto [entry, added] = byTavroId_.try_emplace(cached->tavroId, id);
    if (added || entry->second == id) {
      list(std::move(listed));
      return true;
    }
  }
  std::unique_ptr<HostObject> duplicate = cache_.remove(id);
  if (duplicate && !raced) logDuplicate(names_, *duplicate);
  return false;
}

void Hosts::relist(const HostObject &host) {
  auto listed = std::make_shared<Listed>(host, names_);
  std::lock_guard lock(mutex_);
  auto entry = listed_.find(host.id);
  // A host no longer cached, or on its way out, stays unlisted.
  if (entry == listed_.end() || entry->second->host != &host) return;
  if (entry->second->listing == listed->listing) return;
  list(std::move(listed));
}

void Hosts::list(std::shared_ptr<Listed> listed) {
  std::shared_ptr<Listed> &current = listed_[listed->listing.id];
  std::shared_ptr<Listed> gone = std::exchange(current, listed);
  tell(listed, gone);
}

void Hosts::tell(const std::shared_ptr<Listed> &added, const std::shared_ptr<Listed> &gone) {
  for (Order &order : orders_) {
    if (!order.sorted) continue;
    // An order no one walks any more is made again when one does.
    if (order.added.size() + order.removed.size() > 2 * listed_.size() + 2) {
      order = {};
      continue;
    }
    if (added) order.added.push_back(added);
    if (gone) order.removed.push_back(gone);
  }
}

void Hosts::unlist(const HostObject &host) {
  std::lock_guard lock(mutex_);
  if (auto entry = byTavroId_.find(host.tavroId);
      entry != byTavroId_.end() && entry->second == host.id)
    byTavroId_.erase(entry);
  auto entry = listed_.find(host.id);
  if (entry == listed_.end() || entry->second->host != &host) return;
  std::shared_ptr<Listed> gone = std::move(entry->second);
  listed_.erase(entry);
  tell(nullptr, gone);
}

}  // namespace ostrane
