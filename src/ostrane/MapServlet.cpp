/*
 * Answers GET and POST requests with JSON that maps codes to texts and texts to codes, and lists
 * events, users, services and service groups. Each request gets a ServiceContext that is run
 * through the Service, which calls back into serve; there the end of the path picks the sections.
 * A Printer made for that one request appends them to a single string, reading static tables, the
 * host and group caches or the database on first need. Hosts, groups and services are cut to what
 * the requesting user may view. The string is sent only once it is complete.
 */
#include "ostrane/MapServlet.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "core/AccessManager.hpp"
#include "core/Config.hpp"
#include "core/HostGroupObject.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Statistics.hpp"
#include "core/String.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The permission asked for in each host and host group check below, and in the SQL host filters,
// so lists and dictionaries agree on what a user sees.
constexpr int kView = AccessManager::kView;
// Event bits tried for the event list: every single bit of the event table,
// the network interface events included, so that rules on network services
// can name them.
constexpr int kEventBits = 30;

// Adds the surrounding quotes itself, so appendJSON has to supply only the inside of the string.
// An empty view gives "".
void appendText(std::string &out, std::string_view text) {
  out += '"';
  String::appendJSON(out, text);
  out += '"';
}

// One dictionary: codes with their texts, in the order printed.
using Dictionary = std::vector<std::pair<long long, std::string>>;

enum class Direction { CodeToText, TextToCode };

// The values index both kKeyNames and the Printer's read_, so a new key needs its name at the same
// position and a case in make. kKeys is the count and must stay last.
enum Key : int {
  kRange,
  kServiceType,
  kStatisticsType,
  kStateType,
  kAction,
  kOperator,
  kHost,
  kHostGroup,
  kHostStatus,
  kHostPlatform,
  kHostMachine,
  kPermission,
  kKeys
};

// The keys in the order of the whole map.
constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "range", "servicetype", "statisticstype", "statetype",    "action",      "operator",
    "host",  "hostgroup",   "hoststatus",     "hostplatform", "hostmachine", "permission"};

// last is inclusive. A code whose description is null is left out without shifting the others:
// with last 3 and no text for 2, the codes are 0, 1 and 3.
Dictionary codeTable(int last, const std::function<const char *(int)> &describe) {
  Dictionary entries;
  for (int code = 0; code <= last; code++)
    if (const char *text = describe(code)) entries.emplace_back(code, text);
  return entries;
}

// The service-type mask of "servicetypeid": every type when absent; a value
// outside 0..8 adds nothing, and one that is no number is refused.
std::uint32_t serviceTypeMask(const yurn::HttpRequest &req) {
  std::vector<std::string_view> values = req.getParameterValues("servicetypeid");
  if (values.empty()) return ~std::uint32_t{0};
  std::uint32_t mask = 0;
  for (std::string_view value : values) {
    int type = addressInt("servicetypeid", value);
    // The range test also keeps the shift defined, since a negative or too large count would not
    // be. Values 0 and 3 give 1 | 8 = 9.
    if (type >= 0 && type <= Config::ServiceType::Last) mask |= std::uint32_t{1} << type;
  }
  return mask;
}

// The id of a parameter that selects something when present and not empty.
std::optional<std::int64_t> selector(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  // An empty value counts as absent, so a form sent with a blank field selects nothing, while "0"
  // is a real selection.
  if (!value || value->empty()) return std::nullopt;
  return addressId(name, *value);
}

// " AND <column> IN (...)" over ids the server took from its own model, or
// " AND 1=0" for none.
std::string idCondition(std::string_view column, std::vector<std::int64_t> ids) {
  // An empty IN list is not standard SQL, so a condition that is false for each row keeps the
  // statement valid and its result empty.
  if (ids.empty()) return " AND 1=0";
  // Sorting a private copy makes the text depend on the set of ids alone: 7 and 3 on
  // service.hostid give " AND service.hostid IN (3,7)".
  std::sort(ids.begin(), ids.end());
  std::string sql = " AND ";
  sql += column;
  sql += " IN (";
  for (std::size_t i = 0; i < ids.size(); i++)
    yurn::Str::appendf(sql, "%s%lld", i ? "," : "", static_cast<long long>(ids[i]));
  sql += ')';
  return sql;
}

}  // namespace

// One request's answer: the dictionaries it has read, each at most once.
class MapServlet::Printer {
 public:
  Printer(MapServlet &servlet, ServiceContext &ctx) : servlet_(servlet), ctx_(ctx) {}

  // Appends one named object without a comma around it; separating it from its neighbours is left
  // to the caller. Code 2 with text "x" prints as "2":"x" one way and as "x":"2" the other, the
  // code quoted in both.
  void dictionary(Key key, Direction direction) {
    const Dictionary &entries = read(key);
    out += '"';
    out += kKeyNames[key];
    out += "\":{";
    bool first = true;
    for (const auto &[code, text] : entries) {
      if (!first) out += ',';
      first = false;
      if (direction == Direction::CodeToText) {
        yurn::Str::appendf(out, "\"%lld\":", code);
        appendText(out, text);
      } else {
        appendText(out, text);
        yurn::Str::appendf(out, ":\"%lld\"", code);
      }
    }
    out += '}';
  }

  void dictionaries(Direction direction) {
    for (int key = 0; key < kKeys; key++) {
      if (key > 0) out += ',';
      dictionary(static_cast<Key>(key), direction);
    }
  }

  // The one dictionary whose key ends the path after prefix, else all.
  void chosen(std::string_view path, std::string_view prefix, Direction direction) {
    // The whole tail is compared, prefix included, and no key holds a slash. So
    // "/map/id/hostgroup" does not match "host", and at most one key can fit whatever the order. A
    // missing or unknown key falls through to all dictionaries.
    for (int key = 0; key < kKeys; key++) {
      if (yurn::Str::endsWithIgnoringCase(path,
                                          std::string(prefix) + std::string(kKeyNames[key]))) {
        dictionary(static_cast<Key>(key), direction);
        return;
      }
    }
    dictionaries(direction);
  }

  void events() {
    std::uint32_t mask = serviceTypeMask(ctx_.req);
    out += "\"event\":[";
    bool first = true;
    for (int bit = 0; bit < kEventBits; bit++) {
      std::uint32_t event = std::uint32_t{1} << bit;
      // An event is kept when at least one requested service type can raise it. Without a
      // "servicetypeid" the mask has all bits set, which still drops events mapped to no type.
      if ((Config::getEventServiceMap(event) & mask) == 0) continue;
      const char *name = Config::getDescriptionEvent(event, -1);
      if (!name) continue;
      if (!first) out += ',';
      first = false;
      yurn::Str::appendf(out, "{\"id\":\"%u\",\"name\":", event);
      appendText(out, name);
      out += '}';
    }
    out += ']';
  }

  // Mail and chat addresses are for administrators only.
  void users() {
    out += "\"user\":[";
    // Other users get an empty "user" array rather than an error, so the rest of the map still
    // prints for them.
    if (servlet_.access_.isAdminUser(ctx_.userid)) {
      dunnel::ResultSet &rows = ctx_.connection->executeQuery(
          "SELECT id, uname, email, imtype, imname FROM users ORDER BY uname;");
      bool first = true;
      while (rows.next()) {
        if (!first) out += ',';
        first = false;
        // The id is a bare number here, whereas events, services and service groups print theirs
        // as quoted strings.
        yurn::Str::appendf(out, "{\"id\":%lld,\"name\":", rows.getLLong(1));
        appendText(out, rows.getString(2).value_or(""));
        out += ",\"mail\":";
        appendText(out, rows.getString(3).value_or(""));
        out += ",\"im\":";
        // Copied into a string because the comparison takes a null-terminated pointer, which a
        // view does not promise. A NULL column becomes "", matches neither type and so prints an
        // empty chat name.
        std::string type(rows.getString(4).value_or(""));
        bool chat =
            yurn::Str::isEqual(type.c_str(), "GTalk") || yurn::Str::isEqual(type.c_str(), "Jabber");
        appendText(out, chat ? rows.getString(5).value_or("") : std::string_view());
        out += '}';
      }
    }
    out += ']';
  }

  void services() {
    out += "\"service\":[";
    if (std::optional<HostCut> cut = hostCut("service.hostid")) {
      // DISTINCT folds a service that runs on several hosts into one row for each name and type.
      dunnel::ResultSet &rows = query(
          "SELECT DISTINCT nameid, name, type FROM service, name WHERE service.nameid=name.id" +
              cut->sql + " ORDER BY name, type;",
          *cut);
      bool any = false;
      long long last = 0;
      while (rows.next()) {
        long long nameid = rows.getLLong(1);
        // Rows of one name id are merged into one object, which needs them next to each other;
        // sorting by name does that as long as a name has one id. Rows (5, a, 3), (5, a, 7), (9,
        // b, 3) give id 5 with types "3" and "7", then id 9 with "3". The flag any, not last,
        // marks the first row, so a name id of 0 works too.
        if (!any || nameid != last) {
          if (any) out += "]},";
          yurn::Str::appendf(out, "{\"id\":\"%lld\",\"name\":", nameid);
          appendText(out, rows.getString(2).value_or(""));
          out += ",\"typeid\":[";
        } else {
          out += ',';
        }
        yurn::Str::appendf(out, "\"%d\"", rows.getInt(3));
        any = true;
        last = nameid;
      }
      // The last object is still open when the rows end; with no rows none was opened and the
      // array stays empty.
      if (any) out += "]}";
    }
    out += ']';
  }

  void serviceGroups() {
    out += "\"servicegroup\":[";
    if (std::optional<HostCut> cut = hostCut("servicegroup.hostid")) {
      dunnel::ResultSet &rows = query(
          "SELECT DISTINCT nameid, name FROM servicegroup, name WHERE "
          "servicegroup.nameid=name.id" +
              cut->sql + " ORDER BY name;",
          *cut);
      bool first = true;
      while (rows.next()) {
        if (!first) out += ',';
        first = false;
        yurn::Str::appendf(out, "{\"id\":\"%lld\",\"name\":", rows.getLLong(1));
        appendText(out, rows.getString(2).value_or(""));
        out += '}';
      }
    }
    out += ']';
  }

  // Starts with two open braces, which serve closes after the last section.
  std::string out = "{\"map\":{";

 private:
  // Fills the slot on first use and returns a reference that stays valid, as the array never
  // moves. The whole map prints each dictionary twice, so both directions come from one reading
  // and agree on their codes. An empty dictionary counts as read too.
  const Dictionary &read(Key key) {
    std::optional<Dictionary> &entry = read_[key];
    if (!entry) entry = make(key);
    return *entry;
  }

  Dictionary make(Key key) {
    switch (key) {
      case kRange:
        return codeTable(Config::Range::Last, Config::getDescriptionRange);
      case kServiceType:
        return codeTable(Config::ServiceType::Last, Config::getDescriptionService);
      case kStatisticsType:
        return codeTable(Statistics::kLast, [](int type) {
          // The labels are constants and end in a null byte.
          return Statistics::typeDescription(type).data();
        });
      case kStateType:
        return codeTable(Config::EventState::Changed, Config::getDescriptionEventState);
      case kAction:
        return codeTable(Config::ActionSelector::Last, Config::getDescriptionActionSelector);
      case kOperator:
        return codeTable(Config::Operator::None, Config::getDescriptionOperator);
      case kHost:
        return hosts();
      case kHostGroup:
        return hostGroups();
      case kHostStatus:
        return codeTable(Config::HostStatus::Ignored, Config::getDescriptionHostStatus);
      case kHostPlatform:
        return distinct("platformname");
      case kHostMachine:
        return distinct("platformmachine");
      case kPermission:
        return codeTable(Config::Permission::ServiceActions, Config::getDescriptionPermission);
      // Not a key but the count; it is listed so that the switch covers the enum, and yields an
      // empty dictionary.
      case kKeys:
        break;
    }
    return {};
  }

  // The walks copy ids out of the caches; the access manager is asked with
  // no cached object held, as it takes host-group locks of its own.
  Dictionary hosts() {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;  // id, name id
    servlet_.hosts_.mapRead(
        [&](const HostObject &host) { found.emplace_back(host.id, host.nameId); });
    // Pairs sort by their first member, so the hosts are printed in id order whatever order the
    // cache walk gave.
    std::sort(found.begin(), found.end());
    Dictionary entries;
    for (const auto &[id, nameId] : found)
      if (servlet_.access_.checkHostPermission(id, ctx_.userid, kView))
        entries.emplace_back(id, std::string(servlet_.names_.string(nameId).value_or("")));
    return entries;
  }

  // Works in the same two steps as hosts(), copying first and checking afterwards, but asks for
  // the permission on the group itself.
  Dictionary hostGroups() {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    servlet_.hostGroups_.mapRead(
        [&](const HostGroupObject &group) { found.emplace_back(group.id, group.nameid); });
    std::sort(found.begin(), found.end());
    Dictionary entries;
    for (const auto &[id, nameId] : found)
      if (servlet_.access_.checkHostgroupPermission(id, ctx_.userid, kView))
        entries.emplace_back(id, std::string(servlet_.names_.string(nameId).value_or("")));
    return entries;
  }

  // The distinct values of a host column among the hosts the user may view,
  // numbered from 0 in the order listed. column is this file's own text.
  Dictionary distinct(const char *column) {
    std::string sql =
        std::string("SELECT DISTINCT ") + column + " FROM host WHERE " + column + " IS NOT NULL";
    std::string filter = servlet_.access_.getHostFilterForSql(ctx_.userid, kView, "host.id");
    // The filter is joined directly to AND, so it must bring its own leading blank or parenthesis.
    // An empty filter adds no condition.
    if (!filter.empty()) sql += " AND" + filter;
    sql += std::string(" ORDER BY ") + column;
    dunnel::ResultSet &rows = ctx_.connection->executeQuery(sql);
    Dictionary entries;
    // The code is the number of entries so far: the first value gets 0, the next 1. It is a
    // position in this answer, not a stored id, and can differ between users or after hosts
    // change.
    while (rows.next())
      entries.emplace_back(static_cast<long long>(entries.size()),
                           std::string(rows.getString(1).value_or("")));
    return entries;
  }

  // Which hosts a service or service group list keeps: the SQL condition on
  // a column, with the one host it binds, if any.
  struct HostCut {
    std::string sql;
    // Set only when sql holds one "?", because query chooses between binding and not binding by
    // this field.
    std::optional<std::int64_t> host;
  };

  // The hosts of "hostid", else of "hostgroupid", else every host the user
  // may view; none when the named host or group is refused, which leaves the
  // list empty.
  std::optional<HostCut> hostCut(std::string_view column) {
    // "hostid" wins, and "hostgroupid" is then not looked at. For hostid 12 and service.hostid the
    // cut is " AND service.hostid=?" with 12 bound.
    if (std::optional<std::int64_t> hostid = selector(ctx_.req, "hostid")) {
      if (!servlet_.access_.checkHostPermission(*hostid, ctx_.userid, kView)) return std::nullopt;
      return HostCut{" AND " + std::string(column) + "=?", hostid};
    }
    if (std::optional<std::int64_t> groupid = selector(ctx_.req, "hostgroupid")) {
      if (!servlet_.access_.checkHostgroupPermission(*groupid, ctx_.userid, kView))
        return std::nullopt;
      // An unknown group, or one with no viewable member, still gives a cut, whose condition
      // matches no row; only a refused permission gives nullopt and skips the query.
      return HostCut{idCondition(column, groupHosts(*groupid)), std::nullopt};
    }
    std::string filter = servlet_.access_.getHostFilterForSql(ctx_.userid, kView, column);
    return HostCut{filter.empty() ? filter : " AND" + filter, std::nullopt};
  }

  dunnel::ResultSet &query(const std::string &sql, const HostCut &cut) {
    return cut.host ? ctx_.connection->executeQuery(sql, *cut.host)
                    : ctx_.connection->executeQuery(sql);
  }

  // The cached members of a group that the user may view, each host cut on
  // its own as every other view cuts it.
  std::vector<std::int64_t> groupHosts(std::int64_t groupid) {
    std::vector<std::int64_t> members;
    {
      // The inner block ends the borrow before the permission checks below, which may take host
      // group locks themselves.
      HostGroups::ReadBorrow group = servlet_.hostGroups_.getForRead(groupid);
      if (!group) return members;
      for (const auto &member : group->members) members.push_back(member.first);
    }
    std::erase_if(members, [&](std::int64_t hostid) {
      return !servlet_.access_.checkHostPermission(hostid, ctx_.userid, kView);
    });
    return members;
  }

  MapServlet &servlet_;
  ServiceContext &ctx_;
  // Indexed by Key; an empty slot means not read yet in this request.
  std::array<std::optional<Dictionary>, kKeys> read_;
};

MapServlet::MapServlet(Service &runner, AccessManager &access, Hosts &hosts, HostGroups &hostGroups,
                       Name &names)
    : runner_(runner), access_(access), hosts_(hosts), hostGroups_(hostGroups), names_(names) {}

// The context lives on this stack frame, so the runner must be done with it when doData returns.
// serve in turn needs ctx.connection set before it is called, since the lists query through it.
void MapServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  ctx.service = [this](ServiceContext &c) { serve(c); };
  runner_.doData(ctx);
}

void MapServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  doGet(request, response);
}

void MapServlet::serve(ServiceContext &ctx) {
  std::string_view path = ctx.req.getRequestURI();
  Printer map(*this, ctx);
  std::string &out = map.out;
  // The tests on the path's end come first, and since each compares the tail, "/map/user/remote"
  // is not taken for "/map/user". The two tests on "/map/id" and "/map/name" look anywhere in the
  // path, because a key may follow. A path that fits none answers {"map":{}}.
  if (yurn::Str::endsWithIgnoringCase(path, "/map")) {
    out += "\"id\":{";
    map.dictionaries(Direction::CodeToText);
    out += "},\"name\":{";
    map.dictionaries(Direction::TextToCode);
    out += "},";
    map.events();
    out += ',';
    map.users();
    out += ',';
    map.services();
    out += ',';
    map.serviceGroups();
  } else if (yurn::Str::endsWithIgnoringCase(path, "/map/event")) {
    map.events();
  } else if (yurn::Str::endsWithIgnoringCase(path, "/map/user")) {
    map.users();
  } else if (yurn::Str::endsWithIgnoringCase(path, "/map/user/remote")) {
    out += "\"remote-user\":";
    appendText(out, ctx.req.getRemoteUser().value_or(""));
  } else if (yurn::Str::endsWithIgnoringCase(path, "/map/service")) {
    map.services();
  } else if (yurn::Str::endsWithIgnoringCase(path, "/map/servicegroup")) {
    map.serviceGroups();
  } else if (yurn::Str::containsIgnoringCase(path, "/map/id")) {
    out += "\"id\":{";
    // "/map/id/host" gives {"map":{"id":{"host":{...}}}}, while "/map/id" alone names no key and
    // prints all dictionaries.
    map.chosen(path, "/id/", Direction::CodeToText);
    out += '}';
  } else if (yurn::Str::containsIgnoringCase(path, "/map/name")) {
    out += "\"name\":{";
    map.chosen(path, "/map/name/", Direction::TextToCode);
    out += '}';
  }
  out += "}}";
  ctx.res.setContentType("application/json");
  // Writing starts only here, so an exception raised while a section is built leaves no partial
  // JSON in the stream. Compression has to be started before the write for the body to pass
  // through it.
  yurn::OutputStream &stream = *ctx.res.getOutputStream();
  stream.startCompress(6);
  stream.write(out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace ostrane
