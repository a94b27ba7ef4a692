#include "ostrane/AnalyticsServlet.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

std::int64_t bounded(std::int64_t t) { return std::clamp(t, -kFarthest, kFarthest); }

// A number parameter; fallback when absent or empty.
long long number(const yurn::HttpRequest &req, std::string_view name, long long fallback) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return fallback;
  return yurn::Str::parseLLong(std::string(*value).c_str());
}

int integer(const yurn::HttpRequest &req, std::string_view name, int fallback) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return fallback;
  return yurn::Str::parseInt(std::string(*value).c_str());
}

// The values of a repeatable parameter in request order up to the first
// empty one, ascending and without repeats.
std::vector<std::int64_t> ids(const yurn::HttpRequest &req, std::string_view name) {
  std::vector<std::string_view> newestFirst = req.getParameterValues(name);
  std::vector<std::int64_t> out;
  for (auto value = newestFirst.rbegin(); value != newestFirst.rend() && !value->empty(); ++value)
    out.push_back(yurn::Str::parseLLong(std::string(*value).c_str()));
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

// Builds one host's part of the answer; the host is borrowed for reading
// while it runs.
class HostPart {
 public:
  HostPart(const AnalyticsServlet::Window &window, const std::vector<std::int64_t> &services,
           const std::vector<std::int64_t> &types, Name &names, std::string &out)
      : window_(window), services_(services), types_(types), names_(names), out_(out) {}

  void build(const HostObject &host, std::string_view name, const std::vector<Row> &rows) {
    out_ += "{\"id\":";
    appendNumber(out_, host.id);
    out_ += ",\"name\":";
    appendText(out_, name);
    out_ += ",\"cpu\":";
    appendNumber(out_, host.platformCpu);
    out_ += ",\"memory\":";
    appendNumber(out_, host.platformMemory);
    out_ += ",\"swap\":";
    appendNumber(out_, host.platformSwap);
    out_ += ",\"services\":[";
    for (const Row &row : rows) take(host, row);
    finishStatistics();
    if (service_) remaining(*service_);
    closeService();
    for (const auto &service : host.services())
      if (!printedServices_.contains(service->id()) && passes(services_, service->id())) {
        openService(*service);
        remaining(*service);
        closeService();
      }
    out_ += "]}";
  }

 private:
  void take(const HostObject &host, const Row &row) {
    if (!service_ || row.serviceId != service_->id()) {
      finishStatistics();
      if (service_) remaining(*service_);
      closeService();
      const ServiceObject *service = host.getServiceById(row.serviceId);
      if (!service)
        THROW(yurn::ServletException, "invalid statistics service id: %lld",
              static_cast<long long>(row.serviceId));
      openService(*service);
    }
    if (!statistics_ || row.statisticsId != statistics_->id()) {
      finishStatistics();
      const Statistics *statistics =
          row.statisticsId > 0 ? host.getStatisticsById(row.statisticsId) : nullptr;
      if (!statistics)
        THROW(yurn::ServletException, "invalid statistics id: %lld",
              static_cast<long long>(row.statisticsId));
      openStatistics(*statistics);
    } else if (row.collected > t_ + window_.step * 3 / 2 && t_ != window_.from) {
      gap(t_ + window_.step);
    }
    point(row.collected);
    appendReal(out_, row.average);
    out_ += ']';
    t_ = row.collected;
  }

  // The statistics of service without stored rows: each aggregate of the
  // requested types not yet printed, with its live point.
  void remaining(const ServiceObject &service) {
    for (const auto &statistics : service.statistics()) {
      if (printedStatistics_.contains(statistics.get())) continue;
      if (statistics->data().kind() != StatisticsData::Aggregate) continue;
      if (!passes(types_, statistics->type())) continue;
      openStatistics(*statistics);
      finishStatistics();
    }
  }

  void openService(const ServiceObject &service) {
    if (printedServices_.size()) out_ += ',';
    printedServices_.insert(service.id());
    service_ = &service;
    statisticsInService_ = 0;
    printedStatistics_.clear();
    out_ += "{\"id\":";
    appendNumber(out_, service.id());
    out_ += ",\"type\":";
    appendNumber(out_, service.type);
    out_ += ",\"name\":";
    appendText(out_, names_.string(service.nameId()).value_or(""));
    out_ += ",\"statistics\":[";
  }

  void closeService() {
    if (!service_) return;
    out_ += "]}";
    service_ = nullptr;
  }

  void openStatistics(const Statistics &statistics) {
    if (statisticsInService_++) out_ += ',';
    printedStatistics_.insert(&statistics);
    statistics_ = &statistics;
    t_ = window_.from;
    points_ = 0;
    out_ += "{\"label\":";
    std::string_view descriptor = statistics.descriptor();
    appendText(out_,
               descriptor.empty() ? Statistics::typeDescription(statistics.type()) : descriptor);
    out_ += ",\"type\":";
    appendNumber(out_, statistics.type());
    out_ += ",\"data\":[";
  }

  // Ends the current statistic with the timeframe held in memory.
  void finishStatistics() {
    if (!statistics_) return;
    const StatisticsData &data = statistics_->data();
    if (data.kind() == StatisticsData::Aggregate) {
      const StatisticsData::Slot &slot = data.slot(window_.level);
      std::int64_t s = slot.start;
      if (s > t_ && s <= window_.to) {
        if (s > t_ + window_.step * 3 / 2) gap(points_ ? t_ + window_.step : window_.from);
        if (slot.average >= 0) {
          point(s);
          data.print(out_, window_.level);
          out_ += ']';
        }
      }
    }
    out_ += "]}";
    statistics_ = nullptr;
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
  Name &names_;
  std::string &out_;
  const ServiceObject *service_ = nullptr;
  const Statistics *statistics_ = nullptr;
  std::unordered_set<std::int64_t> printedServices_;
  std::unordered_set<const Statistics *> printedStatistics_;
  int statisticsInService_ = 0;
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
  if (endsWithIgnoringCase(request.getRequestURI(), "/get")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { report(c); };
    runner_.doData(ctx);
  } else if (post) {
    ctx.json = true;
    Service::sendError(ctx, 404, "No such service\n");
  } else {
    ctx.templatePath = "/reports/analytics/index.csp";
    runner_.doPage(ctx);
  }
}

AnalyticsServlet::Window AnalyticsServlet::window(int range, std::int64_t timefrom,
                                                  std::int64_t timeto, int level,
                                                  std::int64_t now) {
  Window w;
  w.range = range;
  w.to = std::min(bounded(timeto), now);
  w.from = bounded(timefrom);
  if (range > kLastRange || range < 0)
    THROW(yurn::ServletException, "invalid range value: %d", range);
  if (w.from > 0 && w.to > 0) {
    w.range = kCustom;
    if (w.from >= w.to) w.from = w.to - 600;
    w.level = Aggregate::highestPrecisionForRange(w.from, w.to, now);
  } else if (range == kCustom) {
    w.level = Aggregate::highestPrecisionForRange(w.from, w.to, now);
  } else if (range == 0) {
    THROW(yurn::ServletException, "invalid range value (%d)", range);
  } else {
    w.from = w.to - kFixed[range].span;
    w.level = kFixed[range].level;
  }
  std::int64_t retention = Aggregate::retention(w.range == kCustom ? Aggregate::kLast : w.level);
  if (level != -1 && (level < 1 || level > Aggregate::kLast))
    THROW(yurn::ServletException, "invalid level value: %d", level);
  if (level != -1 && w.range != kNow) {
    if ((w.to - w.from) / Aggregate::width(level) > kMaxPoints)
      THROW(yurn::ServletException, "level %d gives more than %lld points for the range", level,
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
    sql +=
        " AND data.value_avg>=0 AND data.collectedsec>=? AND data.collectedsec<=? ORDER BY "
        "statistics.serviceid, data.statisticsid, data.collectedsec;";
    query = &ctx.connection->prepareStatement(sql);
    int parameter = 2;
    for (std::int64_t id : services) query->setLLong(parameter++, id);
    for (std::int64_t type : types) query->setLLong(parameter++, type);
    query->setLLong(parameter++, w.from);
    query->setLLong(parameter, w.to);
  }

  for (std::int64_t group : groupIds) {
    HostGroups::ReadBorrow borrowed = hostGroups_.getForRead(group);
    if (!borrowed) continue;
    for (const auto &[hostid, membership] : borrowed->members)
      if (!(membership->flags & GroupedHostObject::kRemove)) hostIds.push_back(hostid);
  }
  if (hostIds.empty()) hosts_.mapRead([&](const HostObject &host) { hostIds.push_back(host.id); });
  std::sort(hostIds.begin(), hostIds.end());
  hostIds.erase(std::unique(hostIds.begin(), hostIds.end()), hostIds.end());

  ctx.res.setContentType("application/json");
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.startCompress(6);
  out.print(
      "{\"records\":{\"range\":%d,\"from\":%lld,\"to\":%lld,\"step\":%lld,\"min\":%lld,"
      "\"max\":%lld,\"hosts\":[",
      w.range, static_cast<long long>(w.from * 1000), static_cast<long long>(w.to * 1000),
      static_cast<long long>(w.step * 1000), static_cast<long long>(w.min * 1000),
      static_cast<long long>(now * 1000));

  std::vector<Row> rows;
  std::string part;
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
    }
    part.clear();
    if (!first) part += ',';
    {
      Hosts::ReadBorrow host = hosts_.getForRead(id);
      if (!host) continue;
      HostPart builder(w, services, types, names_, part);
      builder.build(*host, names_.string(host->nameId).value_or(""), rows);
    }
    first = false;
    out.write(part.data(), static_cast<std::int64_t>(part.size()));
  }
  out.print("]}}");
}

}  // namespace ostrane
