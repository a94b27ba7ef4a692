/*
 * Answers the web interface's requests about monitored hosts: a paged host list, one host with its
 * services and statistics, a status summary, and two HTML pages. The dispatcher picks a handler by
 * the end of the path and hands it, in a ServiceContext, to the shared runner. The JSON handlers
 * turn request parameters into optional id sets, an LED mask, a page window and a sort field,
 * leave out hosts the user may not view, and build the text in memory. The stream is opened only
 * after that, so a refusal in a handler comes before the first byte. Record counts and commas both
 * hang on the Pagination counters, which must be raised before a row is printed.
 */
#include "ostrane/StatusServlet.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccessManager.hpp"
#include "core/Config.hpp"
#include "core/HostGroupObject.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/ServiceObject.hpp"
#include "core/Statistics.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Pagination.hpp"
#include "ostrane/Service.hpp"
#include "ostrane/Sort.hpp"
#include "system/Time.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// A position here is the sort field number. It must match the letters in parseHostSort and the
// values of HostIndex, to which list casts the field without a check.
constexpr std::array<std::string_view, 6> kHostSorts = {"led", "hostname", "events",
                                                        "cpu", "mem",      "status"};
// The same rule for services: the order is that of the letters in parseServiceSort and of
// ServiceIndex, to which get casts the field.
constexpr std::array<std::string_view, 5> kServiceSorts = {"led", "type", "name", "status",
                                                           "events"};
// The number of LED codes: 0 to 3 are accepted as a filter, and it is the width of every LED mask,
// so a code returned by led() must stay below it to be tested.
constexpr int kLeds = 4;
// The service status bit of a missing object: its statistics are stale.
constexpr std::uint32_t kExistence = 0x200;

// A percentage with one decimal; JSON has no NaN or infinity.
void appendPercent(std::string &out, double value) {
  // Without this test an infinite or undefined usage would be printed as a bare word such as inf
  // or nan, which makes the whole reply unparsable.
  if (std::isfinite(value))
    yurn::Str::appendf(out, "%.1f", value);
  else
    out += "null";
}

// Adds the quotes around the escaped text. Callers pass raw values and must not quote or escape
// them first.
void appendText(std::string &out, std::string_view text) {
  out += '"';
  String::appendJSON(out, text);
  out += '"';
}

// The formatted text may live in the local buffer, so it is copied into the returned string before
// the buffer goes away.
std::string uptime(std::int64_t seconds) {
  char text[yurn::Time::kUptimeSize];
  return yurn::Time::uptime(seconds, text);
}

// Every value of a repeated parameter in request order.
std::vector<std::string> values(const yurn::HttpRequest &req, std::string_view name) {
  // The request hands the values out newest first, so walking them backwards restores the order
  // sent. The result owns copies and does not depend on the request's storage.
  std::vector<std::string_view> newestFirst = req.getParameterValues(name);
  return {newestFirst.rbegin(), newestFirst.rend()};
}

// Ids of a repeated parameter; none when absent or when its first value is
// empty. Empty values are skipped; one that is no number is refused.
std::optional<yurn::Bit> idFilter(const yurn::HttpRequest &req, std::string_view name) {
  std::vector<std::string> given = values(req, name);
  // Only the first value decides whether there is a filter: "hostid=&hostid=5" gives none, while
  // "hostid=5&hostid=&hostid=7" gives the set of 5 and 7.
  if (given.empty() || given.front().empty()) return std::nullopt;
  yurn::Bit ids;
  for (const std::string &value : given)
    if (!value.empty()) ids.put(static_cast<std::uint64_t>(addressNumber(name, value)));
  return ids;
}

// LED codes of "led"; empty means no filter.
std::bitset<kLeds> ledFilter(const yurn::HttpRequest &req) {
  // Repeated values add up, so "led=0&led=2" accepts either code. The range is tested before set,
  // which would throw for a position outside the mask.
  std::bitset<kLeds> leds;
  for (const std::string &value : values(req, "led")) {
    if (value.empty()) continue;
    int led = addressInt("led", value);
    if (led < 0 || led >= kLeds) REFUSE(Refusal::kInvalid, "Invalid LED parameter: %d", led);
    leds.set(led);
  }
  return leds;
}

// Maps a sort parameter to its field number by its first letter alone, in either case: "Hostname"
// gives 'h', which is at position 1 of "lhecms", hence field 1. An empty value or an unknown
// letter is refused rather than replaced by a default.
int parseSort(std::string_view value, std::string_view letters) {
  ASSERT_MSG(value.data() != nullptr, "No sort value to parse");
  if (!value.empty()) {
    // The cast to unsigned char is needed because tolower is undefined for the negative values a
    // plain char can have for bytes above 127.
    std::size_t at =
        letters.find(static_cast<char>(std::tolower(static_cast<unsigned char>(value[0]))));
    if (at != std::string_view::npos) return static_cast<int>(at);
  }
  // The view need not end in a NUL, which %s requires, hence the copy.
  std::string whole(value);
  REFUSE(Refusal::kInvalid, "Invalid 'sort' parameter value: %s", whole.c_str());
}

// Counts one more matching record and tells whether it falls in the page.
bool inWindow(Pagination &paging) {
  // The total goes up for every match, also past the page, so that the client learns the full
  // count. With startIndex 15 and endIndex 30 the 16th match (position 15) is the first inside and
  // the 30th the last; the 31st makes the total 31 and falls out. A negative endIndex means no
  // upper end.
  std::int32_t position = paging.totalRecords++;
  if (position < paging.startIndex) return false;
  if (paging.endIndex >= 0 && paging.totalRecords > paging.endIndex) return false;
  paging.recordsReturned++;
  return true;
}

// Writes "<records>,<paging>,<sort>}" after the JSON head already in body.
void finish(ServiceContext &ctx, const std::string &body, const Pagination &paging,
            const Sort &sort, const Sort::DescribeField &describe) {
  // The body must already end in a comma, as the paging members follow it directly, and must leave
  // exactly the outermost object open for the brace written here.
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.write(body.data(), static_cast<std::int64_t>(body.size()));
  paging.print(out);
  out.print(",");
  sort.print(out, describe);
  out.print("}");
}

// Asks for gzip before the first byte and says what follows.
yurn::OutputStream &startJson(ServiceContext &ctx) {
  // The type and the compression are set before anything is written, so callers must not have
  // written to the stream yet.
  ctx.res.setContentType("application/json");
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.startCompress(6);
  return out;
}

// Puts the service's schedule into words, for example "Wait for 3 cycles" for a cycle number of 3.
// The text goes through appendText at the end, so quotes or backslashes in a cron expression are
// escaped.
void appendEvery(std::string &out, const ServiceObject &service) {
  std::string every;
  switch (service.everyType) {
    case ServiceObject::kEveryCycle:
      every = "Every cycle";
      break;
    case ServiceObject::kEveryCycles:
      yurn::Str::appendf(every, "Wait for %d cycles", service.everyCycleNumber);
      break;
    case ServiceObject::kEveryCron:
      every = "Wait for every cron '" + service.everyCron + "'";
      break;
    case ServiceObject::kNotEveryCron:
      every = "Wait for not every cron '" + service.everyCron + "'";
      break;
    default:
      every = "Wait for ";
  }
  appendText(out, every);
}

}  // namespace

StatusServlet::StatusServlet(Service &runner, AccessManager &access, Hosts &hosts,
                             HostGroups &hostGroups, Name &names)
    : runner_(runner), access_(access), hosts_(hosts), hostGroups_(hostGroups), names_(names) {}

// The letters stand in the order of kHostSorts: l, h, e, c, m, s give 0 to 5. A new sort needs a
// first letter not yet used here.
int StatusServlet::parseHostSort(std::string_view value) { return parseSort(value, "lhecms"); }

std::string_view StatusServlet::describeHostSort(int field) {
  // Guards the array access: the field arrives as a plain int, and operator[] does not check its
  // bound.
  ASSERT_MSG(field >= 0 && field < static_cast<int>(kHostSorts.size()),
             "Host sort field %d is not one of the six", field);
  return kHostSorts[field];
}

// Letters in the order of kServiceSorts, which differs from the host order: 's' is 3 here but 5
// for hosts, so the two parsers cannot be exchanged.
int StatusServlet::parseServiceSort(std::string_view value) { return parseSort(value, "ltnse"); }

std::string_view StatusServlet::describeServiceSort(int field) {
  ASSERT_MSG(field >= 0 && field < static_cast<int>(kServiceSorts.size()),
             "Service sort field %d is not one of the five", field);
  return kServiceSorts[field];
}

void StatusServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, false);
}

void StatusServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, true);
}

// The three JSON services answer GET and POST alike; post matters only when no suffix matches.
// Then a POST gets a 404 in JSON form, while a GET is taken as a request for a page.
void StatusServlet::dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response, bool post) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "/get")) {
    ctx.service = [this](ServiceContext &c) { get(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/list")) {
    ctx.service = [this](ServiceContext &c) { list(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/summary")) {
    ctx.service = [this](ServiceContext &c) { summary(c); };
  } else if (post) {
    ctx.json = true;
    Service::sendError(ctx, 404, "No such service\n");
    return;
  } else {
    std::optional<std::string_view> id = request.getParameter("id");
    // The detail page needs an id that is present and not empty; otherwise the same address shows
    // the index page, which gets no handler of its own.
    bool detail = yurn::Str::endsWithIgnoringCase(path, "/detail") && id && !id->empty();
    ctx.templatePath = detail ? "/status/hosts/detail.csp" : "/status/hosts/index.csp";
    if (detail) ctx.service = [this](ServiceContext &c) { detailPage(c); };
    runner_.doPage(ctx);
    return;
  }
  ctx.json = true;
  runner_.doService(ctx);
}

namespace {

// The member ids of the groups named by "hostgroupid"; none when the
// parameter is absent or its first value empty. Each group is borrowed in
// turn; a group that does not exist adds nothing.
std::optional<yurn::Bit> groupFilter(const yurn::HttpRequest &req, HostGroups &groups) {
  // No result and an empty result differ: without the parameter all hosts pass, but if the named
  // groups do not exist or have no members the set is empty and no host passes.
  std::optional<yurn::Bit> ids = idFilter(req, "hostgroupid");
  if (!ids) return std::nullopt;
  yurn::Bit hosts;
  ids->map([&](std::uint64_t id) {
    // The borrow ends with each call of the lambda, so no group is still held when the caller goes
    // on to walk the hosts.
    HostGroups::ReadBorrow group = groups.getForRead(static_cast<std::int64_t>(id));
    if (!group) return;
    for (const auto &member : group->members) hosts.put(static_cast<std::uint64_t>(member.first));
  });
  return hosts;
}

// True when a filter is set and lacks the id. An absent filter excludes nothing, so callers need
// no test of their own.
bool outside(const std::optional<yurn::Bit> &filter, std::int64_t id) {
  return filter && !filter->member(static_cast<std::uint64_t>(id));
}

}  // namespace

void StatusServlet::list(ServiceContext &ctx) {
  std::optional<yurn::Bit> hostIds = idFilter(ctx.req, "hostid");
  std::string pattern(ctx.req.getParameterDefault("hostpattern", ""));
  std::optional<yurn::Bit> groupHosts = groupFilter(ctx.req, hostGroups_);
  std::bitset<kLeds> leds = ledFilter(ctx.req);
  Pagination paging;
  paging.get(ctx.req, 15, 0);
  Sort sort;
  sort.get(ctx.req, parseHostSort, 0, SortDirection::Descending);
  // A host id set without ids counts as no filter. The group set is left as it is, because there
  // an empty set means that no host matches.
  if (hostIds && hostIds->length() == 0) hostIds.reset();

  // Read before the walk: each host's test is then a lookup, with no lock
  // and no role read per host.
  yurn::Bit viewable = access_.listAllowedHosts(ctx.userid, AccessManager::kView);
  bool everyHost = AccessManager::isAllHosts(viewable);

  std::string body = "{\"records\":[";
  auto print = [&](const HostListing &host, int led) {
    // The comma depends on recordsReturned already including this row: it is 1 for the first row,
    // which gets none. Both branches below must therefore raise the counter before calling print.
    if (paging.recordsReturned > 1) body += ',';
    yurn::Str::appendf(
        body, "{\"id\":%lld,\"led\":%d,\"hostname\":", static_cast<long long>(host.id), led);
    appendText(body, host.name.value_or(""));
    body += ",\"address\":";
    appendText(body, host.address);
    yurn::Str::appendf(body, ",\"events\":%d,\"cpu\":", host.events);
    appendPercent(body, host.cpuUsage());
    body += ",\"mem\":";
    appendPercent(body, host.memoryUsage());
    body += ",\"status\":";
    appendText(body, host.statusText());
    yurn::Str::appendf(body, ",\"statusid\":%d,\"heartbeat\":%d}", host.status,
                       host.statusHeartbeat);
  };
  // Set when a host's id has to be tested at all, either for the user's rights or for an id or
  // group filter.
  bool byId = !everyHost || hostIds || groupHosts;
  const auto index = static_cast<HostIndex>(sort.field);
  // This branch is right only while nothing can reject a host, since positions in the sorted order
  // then equal positions among the matches. A new filter must be added to this condition as well
  // as to the walk below.
  if (!byId && pattern.empty() && leds.none()) {
    // Every host counts: the page is read alone, at its place in the order.
    std::size_t total =
        hosts_.mapSort(index, sort.direction, static_cast<std::size_t>(paging.startIndex),
                       paging.endIndex < 0 ? SIZE_MAX : static_cast<std::size_t>(paging.endIndex),
                       [&](const HostListing &host) {
                         // inWindow is not used here, as mapSort is given the page bounds itself,
                         // so the row is counted by hand before print looks at the counter.
                         paging.recordsReturned++;
                         print(host, host.led());
                       });
    // The total is a size_t but the page counter has 32 bits, so it is held at the largest int32
    // rather than wrapping to a negative number.
    paging.totalRecords = static_cast<std::int32_t>(
        std::min<std::size_t>(total, std::numeric_limits<std::int32_t>::max()));
  } else {
    hosts_.mapSort(index, sort.direction, [&](const HostListing &host) {
      if (byId) {
        std::int64_t id = host.id;
        // Tested before anything is counted, so hosts the user may not view do not appear in
        // totalRecords either.
        if (!everyHost && !viewable.member(static_cast<std::uint64_t>(id))) return;
        if (outside(hostIds, id) || outside(groupHosts, id)) return;
      }
      // A host without a name never matches a pattern, though it is listed when no pattern is
      // given.
      if (!pattern.empty() && (!host.name || !yurn::Str::sub(host.name->c_str(), pattern.c_str())))
        return;
      // The LED is worked out here only if it is filtered on; -1 marks it as still unknown, and it
      // is then computed just for the rows that are printed.
      int led = leds.any() ? host.led() : -1;
      if (leds.any() && !leds.test(led)) return;
      // Must stay the last test: it counts the host as a match, so a rejection after it would
      // leave both the total and the page wrong.
      if (!inWindow(paging)) return;
      print(host, led < 0 ? host.led() : led);
    });
  }
  body += "],";
  startJson(ctx);
  finish(ctx, body, paging, sort, describeHostSort);
}

void StatusServlet::detailPage(ServiceContext &ctx) {
  // Chosen only with an id given; one that is no host id is the address's
  // fault, as on the neighbouring pages.
  const std::int64_t id = pageAddressId(ctx.req, "id").value_or(-1);
  // The right is tested before existence, so a user who fails it gets this refusal and is not told
  // whether the host exists.
  if (!access_.checkHostPermission(id, ctx.userid, AccessManager::kView))
    REFUSE(Refusal::kNotAllowed, "%s", "You may not view this host.");
  if (!hosts_.getForRead(id)) REFUSE(Refusal::kNotFound, "%s", "There is no host with this id.");
}

void StatusServlet::get(ServiceContext &ctx) {
  std::optional<std::string_view> given = ctx.req.getParameter("id");
  // A missing id becomes -1 and goes through the same permission and existence tests as a given
  // one.
  std::int64_t id = given ? addressNumber("id", *given) : -1;
  if (!access_.checkHostPermission(id, ctx.userid, AccessManager::kView))
    REFUSE(Refusal::kNotAllowed, "Permission denied to host %lld", static_cast<long long>(id));
  // This borrow covers all reading of the host below, services and statistics included, and is
  // given back by hand once the body is complete.
  Hosts::ReadBorrow host = hosts_.getForRead(id);
  if (!host) REFUSE(Refusal::kNotFound, "Host %lld does not exist", static_cast<long long>(id));
  std::bitset<kLeds> leds = ledFilter(ctx.req);
  std::string pattern(ctx.req.getParameterDefault("servicepattern", ""));
  Pagination paging;
  paging.get(ctx.req, 100000, 0);
  Sort sort;
  sort.get(ctx.req, parseServiceSort, 1, SortDirection::Descending);

  int led = host->led();
  // Only reported to the client as a flag; lacking this right does not stop the user from viewing
  // the host.
  bool actions = access_.checkHostPermission(id, ctx.userid, AccessManager::kServiceActions);
  std::string body = "{\"records\":{\"serviceactions\":";
  body += actions ? "true" : "false";
  yurn::Str::appendf(body, ",\"host\":{\"id\":%lld,\"name\":", static_cast<long long>(host->id));
  appendText(body, names_.string(host->nameId).value_or(""));
  yurn::Str::appendf(body, ",\"led\":%d,\"status\":", led);
  appendText(body, host->statusText());
  yurn::Str::appendf(body,
                     ",\"statusid\":%d,\"heartbeat\":%d,\"platform\":{\"name\":", host->status,
                     host->statusHeartbeat);
  appendText(body, host->platformName);
  body += ",\"release\":";
  appendText(body, host->platformRelease);
  body += ",\"version\":";
  appendText(body, host->platformVersion);
  body += ",\"machine\":";
  appendText(body, host->platformMachine);
  yurn::Str::appendf(
      body, "},\"cpu\":{\"count\":%d},\"memory\":{\"size\":%lld},\"swap\":{\"size\":%lld},",
      host->platformCpu, static_cast<long long>(host->platformMemory),
      static_cast<long long>(host->platformSwap));
  body += "\"uptime\":";
  // The platform uptime is shown only when it is positive and the LED is orange or green;
  // otherwise the text is empty, so a host in another state does not show its last known uptime as
  // current.
  bool up =
      host->platformUptime > 0 && (led == ServiceObject::Orange || led == ServiceObject::Green);
  appendText(body, up ? uptime(host->platformUptime) : std::string());
  body += ",\"tavro\":{\"id\":";
  appendText(body, host->tavroId);
  body += ",\"version\":";
  appendText(body, host->version);
  body += ",\"controlfile\":";
  appendText(body, names_.string(host->controlFileNameId).value_or(""));
  yurn::Str::appendf(body, ",\"poll\":%d,\"startdelay\":%d,\"uptime\":", host->poll,
                     host->startDelay);
  // A negative agent uptime means unknown and gives null, unlike the platform uptime above, which
  // falls back to an empty string. Zero counts as a known value here.
  if (host->agentUptime >= 0)
    appendText(body, uptime(host->agentUptime));
  else
    body += "null";
  body += "},\"services\":[";

  host->mapServices(
      static_cast<ServiceIndex>(sort.field), sort.direction, [&](const ServiceObject &service) {
        std::optional<std::string_view> name = names_.string(service.nameId());
        // As in the host list, a service whose name cannot be found fails any pattern. The name is
        // copied because c_str needs a NUL-terminated string.
        if (!pattern.empty() &&
            (!name || !yurn::Str::sub(std::string(*name).c_str(), pattern.c_str())))
          return;
        ServiceObject::Led serviceLed = service.led();
        if (leds.any() && !leds.test(serviceLed)) return;
        // Comes after the filters so that only matching services are counted, and before the comma
        // below, which relies on the counter it raises.
        if (!inWindow(paging)) return;
        if (paging.recordsReturned > 1) body += ',';
        yurn::Str::appendf(body, "{\"id\":%lld,\"name\":", static_cast<long long>(service.id()));
        appendText(body, name.value_or(""));
        yurn::Str::appendf(body,
                           ",\"nameid\":%lld,\"type\":", static_cast<long long>(service.nameId()));
        // A type outside the table shows as its number.
        const char *type = Config::getDescriptionService(service.type);
        appendText(body, type ? std::string(type) : std::to_string(service.type));
        yurn::Str::appendf(
            body, ",\"typeid\":%d,\"monitorstate\":%d,\"monitormode\":%d,\"onreboot\":%d,",
            service.type, service.monitoringState, service.monitoringMode, service.onReboot);
        body += "\"status\":";
        appendText(body, service.statusText());
        yurn::Str::appendf(body, ",\"led\":%d,\"events\":%d,\"every\":", serviceLed,
                           service.events);
        appendEvery(body, service);
        body += ",\"statistics\":[";
        // With the existence bit set the values are stale, so the service is still listed but its
        // statistics array stays empty.
        if (!(service.status & kExistence)) {
          int printed = 0;
          for (const auto &statistics : service.statistics()) {
            if (printed++ > 0) body += ',';
            yurn::Str::appendf(body, "{\"id\":%lld,\"type\":%d,\"descriptor\":",
                               static_cast<long long>(statistics->id()), statistics->type());
            appendText(body, statistics->descriptor());
            body += ",\"value\":";
            // Values live in memory only: one the agent has not reported
            // since the server started is unknown, not 0. The host's
            // address is known from its row, its time maybe not.
            const StatisticsData &data = statistics->data();
            if (data.time() > 0 || (data.kind() == StatisticsData::String && !data.text().empty()))
              statistics->print(body);
            else
              body += "null";
            // When the value was taken, in epoch seconds: unknown for one
            // restored without a stored row of it.
            if (data.time() > 0)
              yurn::Str::appendf(body, ",\"time\":%lld}", static_cast<long long>(data.time()));
            else
              body += ",\"time\":null}";
          }
        }
        body += "]}";
      });
  // Closes the services array, the host object and the records object; the comma is for the paging
  // members that finish adds.
  body += "]}},";
  // Everything needed is now in body, so the host is released before the output starts and is not
  // held for as long as the client takes to read. Nothing after this may use host.
  host.giveBack();
  startJson(ctx);
  finish(ctx, body, paging, sort, describeServiceSort);
}

void StatusServlet::summary(ServiceContext &ctx) {
  std::optional<yurn::Bit> hostIds = idFilter(ctx.req, "hostid");
  std::optional<yurn::Bit> groupHosts = groupFilter(ctx.req, hostGroups_);
  if (hostIds && hostIds->length() == 0) hostIds.reset();
  // The names index count, and Counters, being last, is its size; a new category goes before it.
  enum { Failed, ServicesFailed, SomeFailed, Ok, Inactive, Ignored, Counters };
  std::array<int, Counters> count{};
  int total = 0;
  yurn::Bit viewable = access_.listAllowedHosts(ctx.userid, AccessManager::kView);
  bool everyHost = AccessManager::isAllHosts(viewable);
  hosts_.mapRead([&](const HostObject &host) {
    if (!everyHost && !viewable.member(static_cast<std::uint64_t>(host.id))) return;
    if (outside(hostIds, host.id) || outside(groupHosts, host.id)) return;
    // Counts each host that passes the filters, also one whose status matches no case below, so
    // total can exceed the sum of the counters.
    total++;
    switch (host.status) {
      case Config::HostStatus::Inactive:
        count[Inactive]++;
        break;
      case Config::HostStatus::Ignored:
        count[Ignored]++;
        break;
      case Config::HostStatus::Active:
        // The order of the tests matters. A heartbeat of 0 means failed whatever the services say.
        // With none down or automatically unmonitored the host is ok, even if it has no services.
        // Otherwise the services that are up decide: 0 up and 2 down is "services failed", 3 up
        // and 1 down is "some services failed".
        if (host.statusHeartbeat == 0)
          count[Failed]++;
        else if (host.serviceDown == 0 && host.serviceUnmonitorAuto == 0)
          count[Ok]++;
        else if (host.serviceUp == 0)
          count[ServicesFailed]++;
        else
          count[SomeFailed]++;
        break;
      default:
        break;
    }
  });
  // The worst condition wins: 0 if any host or all services of one failed, 1 if some services did,
  // 2 if at least one host is ok or none was counted, 3 if there are only hosts outside these
  // groups, such as inactive ones. Ten ok hosts and one with some services failed thus give 1.
  int system = count[Failed] + count[ServicesFailed] > 0 ? 0
               : count[SomeFailed] > 0                   ? 1
               : count[Ok] > 0 || total == 0             ? 2
                                                         : 3;
  std::string body = "{\"status\":[";
  // With no hosts counted the status array stays empty instead of listing six zeros.
  if (total > 0)
    yurn::Str::appendf(
        body,
        "{\"label\":\"failed\",\"data\":%d},{\"label\":\"services failed\",\"data\":%d},"
        "{\"label\":\"some services failed/unmonitored\",\"data\":%d},"
        "{\"label\":\"ok\",\"data\":%d},{\"label\":\"inactive\",\"data\":%d},"
        "{\"label\":\"ignored\",\"data\":%d}",
        count[Failed], count[ServicesFailed], count[SomeFailed], count[Ok], count[Inactive],
        count[Ignored]);
  yurn::Str::appendf(body, "],\"system\":%d}", system);
  yurn::OutputStream &out = startJson(ctx);
  // There is no paging or sorting here, so the body is already a complete object and finish is not
  // used.
  out.write(body.data(), static_cast<std::int64_t>(body.size()));
}

}  // namespace ostrane
