#include "ostrane/AnalyticsServlet.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/AccessManager.hpp"
#include "core/GroupedHostObject.hpp"
#include "core/HostGroupObject.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/ServiceObject.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsData.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "system/Time.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

namespace Aggregate = StatisticsAggregate;

constexpr int kNow = 1, kCustom = 11, kLastRange = 11;
// Series of more points than this (only a requested level makes them) are
// compressed at gzip level 1: at level 6, deflate is half the cost of a week
// of minutes, for a third less bytes.
constexpr std::int64_t kFastCompressPoints = 1000;
// Times beyond about 35,000 years either way are taken as that far: their
// milliseconds and the range arithmetic stay within 64 bits.
constexpr std::int64_t kFarthest = std::int64_t{1} << 40;

struct Fixed {
  std::int64_t span;
  int level;
};
// By range code 1..10: how far back from "to" and at which level.
constexpr Fixed kFixed[] = {{0, 0},         {60, 0},        {3600, 2},     {86400, 5},
                            {604800, 7},    {2678400, 9},   {8035200, 10}, {16070400, 11},
                            {31536000, 12}, {94608000, 13}, {94608000, 13}};

std::int64_t bounded(std::int64_t t) { return std::clamp(t, -kFarthest, kFarthest); }

// A number parameter; fallback when absent or empty. A value that is no
// number is refused as one the report does not take.
long long number(const yurn::HttpRequest &req, std::string_view name, long long fallback) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return fallback;
  return addressNumber(name, *value);
}

int integer(const yurn::HttpRequest &req, std::string_view name, int fallback) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return fallback;
  return addressInt(name, *value);
}

// The values of a repeatable parameter in request order up to the first
// empty one, ascending and without repeats.
std::vector<std::int64_t> ids(const yurn::HttpRequest &req, std::string_view name) {
  std::vector<std::string_view> newestFirst = req.getParameterValues(name);
  std::vector<std::int64_t> out;
  for (auto value = newestFirst.rbegin(); value != newestFirst.rend() && !value->empty(); ++value)
    out.push_back(addressNumber(name, *value));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool passes(const std::vector<std::int64_t> &filter, std::int64_t value) {
  return filter.empty() || std::binary_search(filter.begin(), filter.end(), value);
}

// Numbers are written with to_chars: a week of minutes is 10,080 points a
// series, and printf's format parsing would be most of the work.
void appendNumber(std::string &out, long long value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

// As "%.6f" would, null for what JSON has no number for.
void appendReal(std::string &out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[400];
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  out.append(text, end);
}

void appendText(std::string &out, std::string_view text) {
  out += '"';
  String::appendJSON(out, text);
  out += '"';
}

// " AND column IN (?,...)" for a filter, nothing without one.
void appendFilter(std::string &sql, std::string_view column, std::size_t count) {
  if (count == 0) return;
  sql += " AND ";
  sql += column;
  sql += " IN (";
  for (std::size_t i = 0; i < count; i++) sql += i ? ",?" : "?";
  sql += ')';
}

// One stored row of a host's series.
struct Row {
  std::int64_t serviceId;
  std::int64_t statisticsId;
  std::int64_t collected;
  double average;
};
// A week of minutes is 10,080 rows a series: blocks that never move.
using Rows = std::deque<Row>;

// By service, then statistic, then time: the order the answer lists them in.
bool inSeriesOrder(const Row &a, const Row &b) {
  if (a.serviceId != b.serviceId) return a.serviceId < b.serviceId;
  if (a.statisticsId != b.statisticsId) return a.statisticsId < b.statisticsId;
  return a.collected < b.collected;
}

// What the answer shows of one host, copied while the host is borrowed so
// that neither the database nor the client is waited for with the host
// held. Names are never freed, so views of them stay valid.
struct HostCopy {
  struct Stat {
    std::int64_t id;
    int type;
    bool aggregate;
    std::string label;
    // The slot of the report's level: its timeframe and average.
    std::int64_t start;
    double average;
  };
  struct Serv {
    std::int64_t id;
    int type;
    std::string_view name;
    std::size_t first;  // its statistics in stats, in the service's order
    std::size_t count;
  };

  void take(const HostObject &host, Name &names, int level) {
    id = host.id;
    name = names.string(host.nameId).value_or("");
    cpu = host.platformCpu;
    memory = host.platformMemory;
    swap = host.platformSwap;
    services.clear();
    stats.clear();
    serviceById.clear();
    statById.clear();
    for (const auto &service : host.services()) {
      serviceById.emplace_back(service->id(), services.size());
      services.push_back({service->id(), service->type,
                          names.string(service->nameId()).value_or(""), stats.size(),
                          service->statistics().size()});
      for (const auto &statistics : service->statistics()) {
        const StatisticsData &data = statistics->data();
        bool aggregate = data.kind() == StatisticsData::Aggregate;
        std::string_view descriptor = statistics->descriptor();
        if (statistics->id() > 0) statById.emplace_back(statistics->id(), stats.size());
        stats.push_back(
            {statistics->id(), statistics->type(), aggregate,
             std::string(descriptor.empty() ? Statistics::typeDescription(statistics->type())
                                            : descriptor),
             aggregate ? data.slot(level).start : 0, aggregate ? data.slot(level).average : -1});
      }
    }
    std::sort(serviceById.begin(), serviceById.end());
    std::sort(statById.begin(), statById.end());
  }

  // The index of service or statistic id; npos when the host has none.
  static std::size_t find(const std::vector<std::pair<std::int64_t, std::size_t>> &index,
                          std::int64_t id) {
    auto at = std::lower_bound(index.begin(), index.end(), std::make_pair(id, std::size_t{0}));
    return at != index.end() && at->first == id ? at->second : std::string::npos;
  }
  std::size_t service(std::int64_t serviceId) const { return find(serviceById, serviceId); }
  std::size_t statistic(std::int64_t statisticsId) const { return find(statById, statisticsId); }

  // Raises the ServletException of the first row naming a service or
  // statistic the host does not hold.
  void check(const Rows &rows) const {
    std::int64_t serviceId = 0, statisticsId = 0;
    for (const Row &row : rows) {
      if (row.serviceId != serviceId && service(row.serviceId) == std::string::npos)
        THROW(yurn::ServletException, "invalid statistics service id: %lld",
              static_cast<long long>(row.serviceId));
      if (row.statisticsId != statisticsId && statistic(row.statisticsId) == std::string::npos)
        THROW(yurn::ServletException, "invalid statistics id: %lld",
              static_cast<long long>(row.statisticsId));
      serviceId = row.serviceId;
      statisticsId = row.statisticsId;
    }
  }

  std::int64_t id = 0;
  std::string_view name;
  int cpu = 0;
  std::int64_t memory = 0, swap = 0;
  std::vector<Serv> services;  // in the host's order
  std::vector<Stat> stats;
  std::vector<std::pair<std::int64_t, std::size_t>> serviceById, statById;
};

// Prints one host of the answer from its copy and its rows, spilling to the
// stream whenever the buffer holds kSpill bytes.
class HostPart {
 public:
  static constexpr std::size_t kSpill = 16384;

  HostPart(const AnalyticsServlet::Window &window, const std::vector<std::int64_t> &services,
           const std::vector<std::int64_t> &types, std::string &out, yurn::OutputStream &stream)
      : window_(window), services_(services), types_(types), out_(out), stream_(stream) {}

  void print(const HostCopy &host, const Rows &rows) {
    host_ = &host;
    servicePrinted_.assign(host.services.size(), false);
    statPrinted_.assign(host.stats.size(), false);
    service_ = statistic_ = kNone;
    servicesOpened_ = 0;
    out_ += "{\"id\":";
    appendNumber(out_, host.id);
    out_ += ",\"name\":";
    appendText(out_, host.name);
    out_ += ",\"cpu\":";
    appendNumber(out_, host.cpu);
    out_ += ",\"memory\":";
    appendNumber(out_, host.memory);
    out_ += ",\"swap\":";
    appendNumber(out_, host.swap);
    out_ += ",\"services\":[";
    for (const Row &row : rows) take(row);
    finishStatistics();
    if (service_ != kNone) remaining(service_);
    closeService();
    for (std::size_t s = 0; s < host.services.size(); s++)
      if (!servicePrinted_[s] && passes(services_, host.services[s].id)) {
        openService(s);
        remaining(s);
        closeService();
      }
    out_ += "]}";
  }

 private:
  static constexpr std::size_t kNone = std::string::npos;

  void take(const Row &row) {
    if (service_ == kNone || row.serviceId != host_->services[service_].id) {
      finishStatistics();
      if (service_ != kNone) remaining(service_);
      closeService();
      openService(host_->service(row.serviceId));
    }
    if (statistic_ == kNone || row.statisticsId != host_->stats[statistic_].id) {
      finishStatistics();
      openStatistics(host_->statistic(row.statisticsId));
    } else if (row.collected > t_ + window_.step * 3 / 2 && t_ != window_.from) {
      gap(t_ + window_.step);
    }
    point(row.collected);
    appendReal(out_, row.average);
    out_ += ']';
    t_ = row.collected;
    if (out_.size() >= kSpill) spill();
  }

  void spill() {
    stream_.write(out_.data(), static_cast<std::int64_t>(out_.size()));
    out_.clear();
  }

  // The statistics of service s without stored rows: each aggregate of the
  // requested types not yet printed, with its live point.
  void remaining(std::size_t s) {
    const HostCopy::Serv &service = host_->services[s];
    for (std::size_t i = service.first; i < service.first + service.count; i++) {
      const HostCopy::Stat &statistics = host_->stats[i];
      if (statPrinted_[i] || !statistics.aggregate || !passes(types_, statistics.type)) continue;
      openStatistics(i);
      finishStatistics();
    }
  }

  void openService(std::size_t s) {
    const HostCopy::Serv &service = host_->services[s];
    if (servicesOpened_++) out_ += ',';
    servicePrinted_[s] = true;
    service_ = s;
    statisticsOpened_ = 0;
    out_ += "{\"id\":";
    appendNumber(out_, service.id);
    out_ += ",\"type\":";
    appendNumber(out_, service.type);
    out_ += ",\"name\":";
    appendText(out_, service.name);
    out_ += ",\"statistics\":[";
  }

  void closeService() {
    if (service_ == kNone) return;
    out_ += "]}";
    service_ = kNone;
  }

  void openStatistics(std::size_t i) {
    const HostCopy::Stat &statistics = host_->stats[i];
    if (statisticsOpened_++) out_ += ',';
    statPrinted_[i] = true;
    statistic_ = i;
    t_ = window_.from;
    points_ = 0;
    out_ += "{\"label\":";
    appendText(out_, statistics.label);
    out_ += ",\"type\":";
    appendNumber(out_, statistics.type);
    out_ += ",\"data\":[";
  }

  // Ends the current statistic with the timeframe held in memory.
  void finishStatistics() {
    if (statistic_ == kNone) return;
    const HostCopy::Stat &statistics = host_->stats[statistic_];
    std::int64_t s = statistics.start;
    if (statistics.aggregate && s > t_ && s <= window_.to) {
      if (s > t_ + window_.step * 3 / 2) gap(points_ ? t_ + window_.step : window_.from);
      if (statistics.average >= 0) {
        point(s);
        appendReal(out_, statistics.average);
        out_ += ']';
      }
    }
    out_ += "]}";
    statistic_ = kNone;
  }

  // Opens a point at second t: "[ms,".
  void point(std::int64_t t) {
    if (points_++) out_ += ',';
    out_ += '[';
    appendNumber(out_, t * 1000);
    out_ += ',';
  }

  void gap(std::int64_t t) {
    point(t);
    out_ += "null]";
  }

  const AnalyticsServlet::Window &window_;
  const std::vector<std::int64_t> &services_;
  const std::vector<std::int64_t> &types_;
  std::string &out_;
  yurn::OutputStream &stream_;
  const HostCopy *host_ = nullptr;
  std::vector<bool> servicePrinted_, statPrinted_;
  std::size_t service_ = kNone, statistic_ = kNone;
  int servicesOpened_ = 0, statisticsOpened_ = 0;
  std::int64_t t_ = 0;
  int points_ = 0;
};

}  // namespace

AnalyticsServlet::AnalyticsServlet(Service &runner, AccessManager &access, Hosts &hosts,
                                   HostGroups &hostGroups, Name &names, Clock now)
    : runner_(runner),
      access_(access),
      hosts_(hosts),
      hostGroups_(hostGroups),
      names_(names),
      now_(now ? std::move(now) : Clock([] { return yurn::Time::now(); })) {}

void AnalyticsServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, false);
}

void AnalyticsServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, true);
}

void AnalyticsServlet::dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response,
                                bool post) {
  ServiceContext ctx(request, response);
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/get")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { report(c); };
    runner_.doData(ctx);
  } else if (post) {
    ctx.json = true;
    Service::sendError(ctx, 404, "No such service\n");
  } else {
    ctx.templatePath = "/reports/analytics/index.csp";
    ctx.service = [this](ServiceContext &c) { page(c); };
    runner_.doPage(ctx);
  }
}

// The page's script charts what the address names: a host or group that is
// missing or out of the user's sight would be charted as nothing at all, or
// a missing group as every host. Rights come first, so that a missing host
// tells a viewer no more than one he may not see.
void AnalyticsServlet::page(ServiceContext &ctx) {
  for (std::int64_t id : ids(ctx.req, "hostid")) {
    if (!access_.checkHostPermission(id, ctx.userid, AccessManager::kView))
      REFUSE(Refusal::kNotAllowed, "%s", "You may not view this host.");
    if (!hosts_.has(id)) REFUSE(Refusal::kNotFound, "%s", "There is no host with this id.");
  }
  for (std::int64_t id : ids(ctx.req, "hostgroupid")) {
    if (!access_.checkHostgroupPermission(id, ctx.userid, AccessManager::kView))
      REFUSE(Refusal::kNotAllowed, "%s", "You may not view this host group.");
    if (!hostGroups_.getForRead(id))
      REFUSE(Refusal::kNotFound, "%s", "There is no host group with this id.");
  }
}

AnalyticsServlet::Window AnalyticsServlet::window(int range, std::int64_t timefrom,
                                                  std::int64_t timeto, int level,
                                                  std::int64_t now) {
  // No series reaches before 1970, and a fixed range would chart back from
  // such an end.
  if (timefrom < 0)
    REFUSE(Refusal::kInvalid, "invalid range: timefrom %lld is negative",
           static_cast<long long>(timefrom));
  if (timeto < 0)
    REFUSE(Refusal::kInvalid, "invalid range: timeto %lld is negative",
           static_cast<long long>(timeto));
  Window w;
  w.range = range;
  w.to = std::min(bounded(timeto), now);
  w.from = bounded(timefrom);
  if (range > kLastRange || range < 0) REFUSE(Refusal::kInvalid, "invalid range value: %d", range);
  if (w.from > 0 && w.to > 0) {
    w.range = kCustom;
    if (w.from >= w.to) w.from = w.to - 600;
    w.level = Aggregate::highestPrecisionForRange(w.from, w.to, now);
  } else if (range == kCustom) {
    if (w.from > w.to)
      REFUSE(Refusal::kInvalid, "invalid range: timefrom %lld is after timeto %lld",
             static_cast<long long>(w.from), static_cast<long long>(w.to));
    w.level = Aggregate::highestPrecisionForRange(w.from, w.to, now);
  } else if (range == 0) {
    REFUSE(Refusal::kInvalid, "invalid range value (%d)", range);
  } else {
    w.from = w.to - kFixed[range].span;
    w.level = kFixed[range].level;
  }
  std::int64_t retention = Aggregate::retention(w.range == kCustom ? Aggregate::kLast : w.level);
  if (level != -1 && (level < 1 || level > Aggregate::kLast))
    REFUSE(Refusal::kInvalid, "invalid level value: %d", level);
  if (level != -1 && w.range != kNow) {
    if ((w.to - w.from) / Aggregate::width(level) > kMaxPoints)
      REFUSE(Refusal::kInvalid, "level %d gives more than %lld points for the range", level,
             static_cast<long long>(kMaxPoints));
    w.level = level;
    retention = Aggregate::retention(level);
  }
  // Live values come once a minute at most.
  w.step = w.level == 0 ? 60 : Aggregate::width(w.level);
  w.min = now - retention;
  return w;
}

void AnalyticsServlet::report(ServiceContext &ctx) {
  const yurn::HttpRequest &req = ctx.req;
  std::int64_t now = now_();
  Window w = window(integer(req, "range", 2), number(req, "timefrom", 0),
                    number(req, "timeto", now), integer(req, "level", -1), now);
  std::vector<std::int64_t> hostIds = ids(req, "hostid");
  std::vector<std::int64_t> groupIds = ids(req, "hostgroupid");
  std::vector<std::int64_t> services = ids(req, "serviceid");
  std::vector<std::int64_t> types = ids(req, "statisticstype");

  dunnel::PreparedStatement *query = nullptr;
  if (w.level != 0) {
    std::string sql =
        "SELECT statistics.serviceid, data.statisticsid, data.collectedsec, data.value_avg "
        "FROM service, statistics, ";
    sql += Aggregate::table(w.level);
    sql +=
        " data WHERE service.hostid=? AND service.id=statistics.serviceid AND "
        "statistics.id=data.statisticsid";
    appendFilter(sql, "statistics.serviceid", services.size());
    appendFilter(sql, "statistics.type", types.size());
    // Not ordered here: a database that cannot see that the joins already
    // walk the series in index order sorts every row again (on PostgreSQL
    // most of the query's time); the rows are put in order below.
    sql += " AND data.value_avg>=0 AND data.collectedsec>=? AND data.collectedsec<=?;";
    // Planned with each window: one plan for every window guesses it holds a
    // sliver of the table, and a young table, which the window holds whole,
    // would be walked through for each host.
    query = &ctx.connection->prepareStatement(sql, dunnel::Connection::Plan::EachRun);
    int parameter = 2;
    for (std::int64_t id : services) query->setLLong(parameter++, id);
    for (std::int64_t type : types) query->setLLong(parameter++, type);
    query->setLLong(parameter++, w.from);
    query->setLLong(parameter, w.to);
  }

  // Only a request that names no host and no group reads every host: a
  // group of no hosts, or one gone meanwhile, charts none.
  bool named = !hostIds.empty() || !groupIds.empty();
  for (std::int64_t group : groupIds) {
    HostGroups::ReadBorrow borrowed = hostGroups_.getForRead(group);
    if (!borrowed) continue;
    for (const auto &[hostid, membership] : borrowed->members)
      if (!(membership->flags & GroupedHostObject::kRemove)) hostIds.push_back(hostid);
  }
  if (!named) hosts_.mapRead([&](const HostObject &host) { hostIds.push_back(host.id); });
  std::sort(hostIds.begin(), hostIds.end());
  hostIds.erase(std::unique(hostIds.begin(), hostIds.end()), hostIds.end());

  ctx.res.setContentType("application/json");
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.startCompress(w.step > 0 && (w.to - w.from) / w.step > kFastCompressPoints ? 1 : 6);
  out.print(
      "{\"records\":{\"range\":%d,\"from\":%lld,\"to\":%lld,\"step\":%lld,\"min\":%lld,"
      "\"max\":%lld,\"hosts\":[",
      w.range, static_cast<long long>(w.from * 1000), static_cast<long long>(w.to * 1000),
      static_cast<long long>(w.step * 1000), static_cast<long long>(w.min * 1000),
      static_cast<long long>(now * 1000));

  Rows rows;
  HostCopy copy;
  std::string part;
  part.reserve(HostPart::kSpill + 1024);
  bool first = true;
  for (std::int64_t id : hostIds) {
    if (!access_.checkHostPermission(id, ctx.userid, AccessManager::kView)) continue;
    if (!hosts_.has(id)) continue;
    rows.clear();
    if (query) {
      query->setLLong(1, id);
      dunnel::ResultSet &result = query->executeQuery();
      while (result.next())
        rows.push_back(
            {result.getLLong(1), result.getLLong(2), result.getLLong(3), result.getDouble(4)});
      if (!std::is_sorted(rows.begin(), rows.end(), inSeriesOrder))
        std::sort(rows.begin(), rows.end(), inSeriesOrder);
    }
    // After the rows: a statistic is in memory before any row of it is
    // written, so every row read names one the host holds.
    {
      Hosts::ReadBorrow host = hosts_.getForRead(id);
      if (!host) continue;
      copy.take(*host, names_, w.level);
    }
    copy.check(rows);
    if (!first) part += ',';
    first = false;
    HostPart(w, services, types, part, out).print(copy, rows);
    out.write(part.data(), static_cast<std::int64_t>(part.size()));
    part.clear();
  }
  out.print("]}}");
}

}  // namespace ostrane
