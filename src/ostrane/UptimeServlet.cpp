#include "ostrane/UptimeServlet.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "core/AccessManager.hpp"
#include "core/Config.hpp"
#include "core/Event.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/ServiceObject.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "serverpages/ServerPage.hpp"
#include "system/Time.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

namespace Range = Config::Range;

constexpr int kView = 2;
// Times beyond about 35,000 years either way are taken as that far, as the
// analytics report takes them: spans and their sums stay within 64 bits.
constexpr std::int64_t kFarthest = std::int64_t{1} << 40;

// A number parameter, -1 when absent or empty; one that is no number is
// refused.
long long numberOr(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return -1;
  return addressNumber(name, *value);
}

// A parameter that must be given: refused when it is not, or is no number.
long long required(const yurn::HttpRequest &req, std::string_view name) {
  return addressNumber(name, req.getParameter(name).value_or(std::string_view()));
}

std::string uptimeText(std::int64_t seconds) {
  char text[yurn::Time::kUptimeSize];
  return yurn::Time::uptime(seconds, text);
}

// The uptime of span seconds with downtime of them down, within 0 and 100.
double percent(std::int64_t downtime, std::int64_t span) {
  if (span <= 0) return 100;
  double up = 100.0 - static_cast<double>(downtime) / static_cast<double>(span) * 100.0;
  return std::clamp(up, 0.0, 100.0);
}

// An open failure, or an event being replayed.
struct Record {
  std::int64_t time;
  std::int64_t serviceNameId;
  int serviceType;
  std::int64_t event;
  int state;
  int references = 1;

  bool matches(const Record &other) const {
    return serviceNameId == other.serviceNameId && serviceType == other.serviceType &&
           event == other.event;
  }
};

// Newest first, as the replay finds them.
using OpenFailures = std::list<Record>;

OpenFailures::iterator findMatching(OpenFailures &open, const Record &event) {
  return std::find_if(open.begin(), open.end(),
                      [&](const Record &failure) { return failure.matches(event); });
}

// The state of one report.
struct Report {
  Config::Range::Code range = Range::Today;
  std::int64_t datefrom = 0;
  std::int64_t dateto = 0;
  std::int64_t today = 0;
  std::string items;
  int printed = 0;
  int counted = 0;
  double uptimeSum = 0;
  std::int64_t downtimeSum = 0;

  // The seconds from failure to event, cut to the range's end.
  std::int64_t downFor(std::int64_t failure, std::int64_t event) const {
    if (failure >= dateto) return 0;
    return std::max<std::int64_t>(0, std::min(event, dateto) - failure);
  }
  // Where a report that stopped before the range reaches: the end of the
  // range when it is given or ends now, else the start of today.
  std::int64_t end() const {
    return range == Range::Today || range == Range::All || range == Range::Custom ? dateto : today;
  }

  void print(std::int64_t id, bool active, std::optional<std::string_view> name, double uptime,
             std::int64_t downtime, int events) {
    yurn::Str::appendf(items, "%s{\"id\":%lld,\"active\":%d,\"name\":\"", printed++ ? "," : "",
                       static_cast<long long>(id), active ? 1 : 0);
    if (name) String::appendJSON(items, *name);
    yurn::Str::appendf(items, "\",\"uptime\":%.2f,\"downtime\":\"%s\",\"events\":%d}", uptime,
                       uptimeText(downtime).c_str(), events);
  }
  void count(double uptime, std::int64_t downtime) {
    counted++;
    uptimeSum += uptime;
    downtimeSum += downtime;
  }
  // Prints and counts an entry down downtime of the seconds from created
  // to the range's end; one that spans no time is printed up and not
  // counted.
  void entry(std::int64_t id, bool active, std::optional<std::string_view> name,
             std::int64_t created, std::int64_t downtime, int events) {
    std::int64_t span = dateto - std::max(datefrom, created);
    if (span <= 0) {
      print(id, active, name, 100, 0, events);
      return;
    }
    downtime = std::clamp<std::int64_t>(downtime, 0, span);
    double uptime = percent(downtime, span);
    print(id, active, name, uptime, downtime, events);
    count(uptime, downtime);
  }
  // Prints and counts an entry without events in the range, as its last
  // report tells: up when it is not yet late at the range's end (a range
  // shorter than the allowed delay, or the whole range starting at another
  // host's first event: it missed no heartbeat), else down since it.
  void quiet(std::int64_t id, std::optional<std::string_view> name, std::int64_t created,
             std::int64_t last, std::int64_t allowed) {
    if (last >= dateto - allowed)
      up(id, name, created);
    else
      downSince(id, name, created, last);
  }
  // Prints and counts an entry without events in the range, down since it
  // failed: from the start when it failed before the range, else from the
  // failure on. One made after the range is printed up and not counted.
  void downSince(std::int64_t id, std::optional<std::string_view> name, std::int64_t created,
                 std::int64_t failure) {
    const std::int64_t from = std::max(datefrom, created);
    const std::int64_t span = dateto - from;
    if (span <= 0) {
      up(id, name, created);
    } else if (failure < datefrom) {
      std::int64_t downtime = std::max<std::int64_t>(0, end() - from);
      print(id, true, name, 0, downtime, 0);
      count(0, downtime);
    } else {
      std::int64_t downtime = std::clamp<std::int64_t>(dateto - failure, 0, span);
      double uptime = percent(downtime, span);
      print(id, true, name, uptime, downtime, 0);
      count(uptime, downtime);
    }
  }
  // Prints an entry up all along, counted unless made after the range.
  void up(std::int64_t id, std::optional<std::string_view> name, std::int64_t created) {
    print(id, true, name, 100, 0, 0);
    if (dateto > std::max(datefrom, created)) count(100, 0);
  }

  std::string json() const {
    std::string out = "{\"items\":[" + items + "]";
    double uptime = counted ? uptimeSum / counted : 0;
    std::int64_t downtime = counted ? downtimeSum / counted : 0;
    yurn::Str::appendf(
        out, ",\"range\":%d,\"datefrom\":%lld,\"dateto\":%lld,\"uptime\":%.2f,\"downtime\":\"%s\"}",
        static_cast<int>(range), static_cast<long long>(datefrom), static_cast<long long>(dateto),
        uptime, uptimeText(downtime).c_str());
    return out;
  }
};

// The replay of one host's heartbeats.
struct HostReplay {
  std::int64_t id;
  std::int64_t nameId;
  std::int64_t createdAt;
  bool active;
  std::int64_t downtime = 0;
  int events = 0;
  OpenFailures open;
};

// A service's replay, by its name id.
struct ServiceEntry {
  std::int64_t downtime = 0;
  int events = 0;
};

// Every host the user may view, from its heartbeat events, then those
// without events from the cache.
void hostReport(Report &r, ServiceContext &ctx, AccessManager &access, Hosts &hosts, Name &names,
                int defaultSkew) {
  std::string sql =
      "SELECT DISTINCT h.id, h.created_at, h.status, h.nameid, e.collectedsec, "
      "e.service_nameid, e.servicetype, e.event, e.state, e.collectedusec FROM event e, host h "
      "WHERE e.hostid = h.id AND e.event = ? AND e.collectedsec >= ?";
  std::string filter = access.getHostFilterForSql(ctx.userid, kView, "h.id");
  if (!filter.empty()) sql += " AND" + filter;
  sql += " ORDER BY h.id, e.collectedsec, e.collectedusec ASC;";
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      sql, static_cast<long long>(Event::kTavroHeartbeat), static_cast<long long>(r.datefrom));

  std::unordered_set<std::int64_t> done;
  std::optional<HostReplay> current;
  auto finish = [&](HostReplay &host) {
    for (const Record &failure : host.open) host.downtime += r.downFor(failure.time, r.dateto);
    r.entry(host.id, host.active, names.string(host.nameId), host.createdAt, host.downtime,
            host.events);
    done.insert(host.id);
  };
  while (rows.next()) {
    const std::int64_t id = rows.getLLong(1);
    if (!current || current->id != id) {
      if (current) finish(*current);
      current.emplace(
          HostReplay{id, rows.getLLong(4), rows.getLLong(2), rows.getInt(3) == 0, 0, 0, {}});
    }
    HostReplay &host = *current;
    Record event{rows.getLLong(5), rows.getLLong(6), rows.getInt(7), rows.getLLong(8),
                 rows.getInt(9)};
    const bool inRange = event.time < r.dateto;
    if (event.state == Event::kFailed) {
      auto failure = findMatching(host.open, event);
      if (failure != host.open.end())
        failure->references++;
      else
        host.open.push_front(event);
      if (inRange) host.events++;
    } else if (event.state == Event::kSucceeded) {
      auto failure = findMatching(host.open, event);
      if (failure != host.open.end()) {
        host.downtime += r.downFor(failure->time, event.time);
        host.open.erase(failure);
      } else if (host.events == 0) {
        // Back before anything failed: down since the range began.
        host.downtime += r.downFor(std::max(r.datefrom, host.createdAt), event.time);
      }
      if (inRange) host.events++;
    }
  }
  if (current) finish(*current);
  ctx.connection->clear();

  const yurn::Bit allowed = access.listAllowedHosts(ctx.userid, kView);
  const bool all = AccessManager::isAllHosts(allowed);
  struct Quiet {
    std::int64_t id, nameId, createdAt, serviceModified, allowed;
    bool active;
  };
  std::vector<Quiet> quiet;
  hosts.mapRead([&](const HostObject &host) {
    if (done.count(host.id) || !(all || allowed.member(static_cast<std::uint64_t>(host.id))))
      return;
    quiet.push_back({host.id, host.nameId, host.createdAt, host.serviceModified,
                     HeartbeatTask::allowedDelay(host.poll, host.serviceSkew, defaultSkew),
                     host.status == Config::HostStatus::Active});
  });
  std::sort(quiet.begin(), quiet.end(), [](const Quiet &a, const Quiet &b) { return a.id < b.id; });
  for (const Quiet &host : quiet) {
    if (!host.active)
      r.print(host.id, false, names.string(host.nameId), 0, 0, 0);
    else
      r.quiet(host.id, names.string(host.nameId), host.createdAt, host.serviceModified,
              host.allowed);
  }
}

// The services of host hostId, from all its events, then those without
// events from the cached host.
void serviceReport(Report &r, ServiceContext &ctx, AccessManager &access, Hosts &hosts, Name &names,
                   int defaultSkew, long long hostId) {
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      "SELECT DISTINCT e.service_nameid, e.collectedsec, e.servicetype, e.event, e.state, "
      "e.collectedusec FROM event e WHERE e.hostid = ? AND e.collectedsec >= ? ORDER BY "
      "e.collectedsec, e.collectedusec ASC;",
      hostId, static_cast<long long>(r.datefrom));
  std::map<std::int64_t, ServiceEntry> entries;
  OpenFailures open;
  while (rows.next()) {
    Record event{rows.getLLong(2), rows.getLLong(1), rows.getInt(3), rows.getLLong(4),
                 rows.getInt(5)};
    ServiceEntry &entry = entries[event.serviceNameId];
    const bool inRange = event.time < r.dateto;
    if (event.state == Event::kFailed) {
      auto failure = findMatching(open, event);
      if (failure != open.end())
        failure->references++;
      else
        open.push_front(event);
    } else if (event.state == Event::kChanged) {
      if (event.serviceType == Config::ServiceType::System &&
          event.event == Event::kTavroInstance) {
        // The agent restarted: what it watched starts afresh.
        for (const Record &failure : open)
          entries[failure.serviceNameId].downtime += r.downFor(failure.time, event.time);
        open.clear();
      } else if (event.event == Event::kAction) {
        auto failure = std::find_if(open.begin(), open.end(), [&](const Record &f) {
          return f.serviceNameId == event.serviceNameId && f.serviceType == event.serviceType;
        });
        if (failure != open.end()) {
          entry.downtime += r.downFor(failure->time, event.time);
          open.erase(failure);
        }
      }
    } else if (event.state == Event::kSucceeded) {
      auto failure = findMatching(open, event);
      if (failure != open.end()) {
        if (--failure->references == 0) {
          entry.downtime += r.downFor(failure->time, event.time);
          open.erase(failure);
        }
      } else if (entry.events == 0) {
        entry.downtime += r.downFor(r.datefrom, event.time);
      }
    } else {
      continue;
    }
    if (inRange) entry.events++;
  }
  for (const Record &failure : open)
    entries[failure.serviceNameId].downtime += r.downFor(failure.time, r.dateto);
  ctx.connection->clear();

  if (!access.checkHostPermission(hostId, ctx.userid, kView))
    REFUSE(Refusal::kNotAllowed, "Permission denied for host %lld", hostId);
  Hosts::ReadBorrow host = hosts.getForRead(hostId);
  if (!host) REFUSE(Refusal::kNotFound, "Host id %lld not found", hostId);
  const bool hostActive = host->status == Config::HostStatus::Active;
  std::unordered_set<std::int64_t> done;
  for (const auto &[nameId, entry] : entries) {
    const ServiceObject *service = host->getServiceByNameId(nameId);
    if (!service) continue;
    r.entry(nameId, hostActive && service->monitoringState != 0, names.string(nameId),
            service->createdAt, entry.downtime, entry.events);
    done.insert(nameId);
  }
  const std::int64_t allowed =
      HeartbeatTask::allowedDelay(host->poll, host->serviceSkew, defaultSkew);
  for (const auto &service : host->services()) {
    if (done.count(service->nameId())) continue;
    std::optional<std::string_view> name = names.string(service->nameId());
    const std::int64_t id = service->id();
    if (!hostActive || service->monitoringState == 0) {
      r.print(id, false, name, 0, 0, 0);
    } else if (host->serviceModified < r.dateto - allowed) {
      // The agent is silent: its services are down since its last report,
      // a service that failed before it since its failure.
      if (service->status != 0)
        r.downSince(id, name, service->createdAt,
                    std::min(service->statusModified, host->serviceModified));
      else
        r.quiet(id, name, host->createdAt, host->serviceModified, allowed);
    } else if (service->status == 0) {
      r.up(id, name, service->createdAt);
    } else {
      r.downSince(id, name, service->createdAt, service->statusModified);
    }
  }
}

}  // namespace

UptimeServlet::UptimeServlet(AccessManager &access, dunnel::ConnectionPool &pool, Hosts &hosts,
                             Name &names, const HeartbeatTask &heartbeat,
                             const PurgeEventsTask &purge, Clock now)
    : access_(access),
      hosts_(hosts),
      names_(names),
      heartbeat_(heartbeat),
      purge_(purge),
      runner_(access, pool),
      now_(now ? std::move(now) : Clock([] { return yurn::Time::now(); })) {}

void UptimeServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  path.remove_prefix(std::min(path.size(), request.getContextPath().size()));
  if (yurn::Str::endsWithIgnoringCase(path, "/get") ||
      yurn::Str::endsWithIgnoringCase(path, "/list")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { report(c); };
    runner_.doData(ctx);
  } else if (path.starts_with("/reports/uptime/host/")) {
    ctx.templatePath = "/reports/uptime/host/index.csp";
    ctx.service = [this](ServiceContext &c) { hostPage(c); };
    runner_.doPage(ctx);
  } else {
    ctx.templatePath = "/reports/uptime/index.csp";
    ctx.service = [this](ServiceContext &c) { overviewPage(c); };
    runner_.doPage(ctx);
  }
}

void UptimeServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  doGet(request, response);
}

void UptimeServlet::hostPage(ServiceContext &ctx) {
  std::optional<std::string_view> info = ctx.req.getPathInfo();
  std::string text(info.value_or(""));
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  if (!yurn::Str::match("^[0-9]{1,18}$", text.c_str()))
    REFUSE(Refusal::kInvalid, "%s", "The address names no host.");
  const long long id = yurn::Str::parseLLong(text.c_str());
  if (!access_.checkHostPermission(id, ctx.userid, kView))
    REFUSE(Refusal::kNotAllowed, "%s", "You may not view this host.");
  std::string name;
  {
    Hosts::ReadBorrow host = hosts_.getForRead(id);
    if (!host) REFUSE(Refusal::kNotFound, "%s", "There is no host with this id.");
    name = names_.string(host->nameId).value_or("");
  }
  ctx.page->add("Host.name", name.c_str());
  ctx.page->add("Host.id", std::to_string(id).c_str());
  ctx.page->addInt("RangeMax", purge_.get());
}

void UptimeServlet::overviewPage(ServiceContext &ctx) {
  ctx.page->add("Tavro.NameId", std::to_string(names_.id(Name::kAgent)).c_str());
  ctx.page->addInt("RangeMax", purge_.get());
}

void UptimeServlet::report(ServiceContext &ctx) {
  yurn::HttpRequest &req = ctx.req;
  dunnel::Connection &con = *ctx.connection;
  std::optional<std::string_view> given = req.getParameter("id");
  const long long hostId = given && !given->empty() ? addressNumber("id", *given) : -1;
  const long long code = numberOr(req, "range");
  const std::int64_t now = now_();
  Report r;
  r.dateto = now;
  r.today = yurn::Time::build(yurn::Time::year(now), yurn::Time::month(now), yurn::Time::day(now),
                              0, 0, 0);
  switch (code) {
    case Range::Week:
      r.datefrom = yurn::Time::add(r.today, 0, 0, -7);
      break;
    case Range::Month:
      r.datefrom = yurn::Time::add(r.today, 0, -1, 0);
      break;
    case Range::ThreeMonths:
      r.datefrom = yurn::Time::add(r.today, 0, -3, 0);
      break;
    case Range::SixMonths:
      r.datefrom = yurn::Time::add(r.today, 0, -6, 0);
      break;
    case Range::Year:
      r.datefrom = yurn::Time::add(r.today, 0, -12, 0);
      break;
    case Range::All: {
      // From the first event before now: an agent's clock ahead of ours
      // collects events a little ahead of now, and a range from an event
      // of this very second would end where it starts.
      dunnel::ResultSet &first =
          hostId < 0
              ? con.executeQuery("SELECT MIN(collectedsec) FROM event WHERE collectedsec<?", now)
              : con.executeQuery(
                    "SELECT MIN(collectedsec) FROM event WHERE hostid=? AND collectedsec<?", hostId,
                    now);
      r.datefrom = first.next() && !first.isNull(1) ? first.getLLong(1) : 0;
      con.clear();
      break;
    }
    case Range::Custom:
      r.datefrom = required(req, "datefrom");
      r.dateto = required(req, "dateto");
      break;
    default:
      r.datefrom = r.today;
  }
  // A range reaches no further than now: what lies ahead is no uptime yet.
  r.datefrom = std::clamp(r.datefrom, -kFarthest, kFarthest);
  r.dateto = std::min(std::clamp(r.dateto, -kFarthest, kFarthest), now);
  r.range = code == Range::Week || code == Range::Month || code == Range::ThreeMonths ||
                    code == Range::SixMonths || code == Range::Year || code == Range::All ||
                    code == Range::Custom
                ? static_cast<Config::Range::Code>(code)
                : Range::Today;
  if (r.datefrom < 0)
    REFUSE(Refusal::kInvalid, "Invalid range from value: %lld", static_cast<long long>(r.datefrom));
  if (r.datefrom >= r.dateto)
    REFUSE(Refusal::kInvalid, "Range from (%lld) has to be smaller then range to value (%lld)",
           static_cast<long long>(r.datefrom), static_cast<long long>(r.dateto));
  if (hostId >= 0 && !access_.checkHostPermission(hostId, ctx.userid, kView))
    REFUSE(Refusal::kNotAllowed, "Permission denied for host %lld", hostId);

  if (hostId < 0)
    hostReport(r, ctx, access_, hosts_, names_, heartbeat_.getDefaultSkew());
  else
    serviceReport(r, ctx, access_, hosts_, names_, heartbeat_.getDefaultSkew(), hostId);
  std::string answer = r.json();
  ctx.res.getOutputStream()->write(answer.data(), static_cast<std::int64_t>(answer.size()));
}

}  // namespace ostrane
