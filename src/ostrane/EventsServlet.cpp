/*
 * Serves the event list, single events, a one-day summary, dismissals and notes as JSON, and two
 * HTML pages. dispatch picks the operation by the end of the URI, fills a ServiceContext and hands
 * it to the runner, which is given the operation as a callback. Operations parse their parameters,
 * add the user's host restriction, run SQL with bound values on the context's connection and write
 * the answer. Reads restrict hosts in the query or host by host; the two writes go through
 * checkEventVisible first.
 */
#include "ostrane/EventsServlet.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "core/AccessManager.hpp"
#include "core/Config.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Pagination.hpp"
#include "ostrane/Sort.hpp"
#include "system/Time.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The one right asked for throughout: dismissing an event and adding a note need no more than
// seeing its host.
constexpr int kView = 2;
constexpr int kGzipLevel = 6;
constexpr int kDefaultPageSize = 15;
constexpr int kSummarySeconds = 86400;

// name is what the answer reports as the sort field. first and second are pasted into ORDER BY,
// where a column cannot be a bound value, so they must stay fixed texts and never come from the
// request.
struct SortColumns {
  std::string_view name;
  const char *first;
  const char *second;  // null when the field sorts by one column
};
// The position is the field number that parseSortField returns, so the two must be changed
// together.
constexpr std::array<SortColumns, 5> kSortColumns{{
    {"date", "event.collectedsec", "event.collectedusec"},
    {"hostname", "hostname", nullptr},
    {"servicename", "servicename", nullptr},
    {"event", "event.message", nullptr},
    {"note", "event.hasnotice", nullptr},
}};

// The parameter's text when it is present and not empty.
std::optional<std::string> nonEmpty(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

// A number parameter, -1 when absent or empty; one that is no number is
// refused.
long long numberOr(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string> value = nonEmpty(req, name);
  return value ? addressNumber(name, *value) : -1;
}

// An id parameter, -1 when absent or empty; one that is no number is
// refused.
long long idOr(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string> value = nonEmpty(req, name);
  return value ? addressNumber(name, *value) : -1;
}

void appendJSON(std::string &out, std::optional<std::string_view> text) {
  // A null column adds nothing; the caller writes the quotes around it, so the result is an empty
  // JSON string.
  if (text) String::appendJSON(out, *text);
}

// A code-table text printed as it is; an unknown code prints as nothing.
const char *orEmpty(const char *text) { return text ? text : ""; }

// A code-table text, or the code itself for a code outside the table.
std::string orCode(const char *text, long long code) {
  return text ? std::string(text) : std::to_string(code);
}

// Values bound to a statement's "?" parameters in order.
class Bindings {
 public:
  // Values must be added in the order in which their "?" appear in the SQL text, because only the
  // position ties them together.
  void add(long long number) { values_.emplace_back(number); }
  void add(std::string text) { values_.emplace_back(std::move(text)); }
  // Parameters are numbered from 1. The object is left unchanged, so list can bind the same values
  // to its second statement.
  void bind(dunnel::PreparedStatement &statement, int from = 1) const {
    int index = from;
    for (const auto &value : values_) {
      if (const long long *number = std::get_if<long long>(&value))
        statement.setLLong(index++, *number);
      else
        statement.setString(index++, std::get<std::string>(value));
    }
  }
  int size() const { return static_cast<int>(values_.size()); }

 private:
  std::vector<std::variant<long long, std::string>> values_;
};

// Joins a condition to the WHERE text: "AND " in front when one is there.
void addCondition(std::string &where, const char *condition) {
  where += where.empty() ? " " : " AND ";
  where += condition;
}

std::string remoteUser(yurn::HttpRequest &req) {
  // A request without a signed-in user gives the empty string, which dismiss and notice each treat
  // in their own way.
  std::optional<std::string_view> user = req.getRemoteUser();
  return user ? std::string(*user) : std::string();
}

}  // namespace

// An empty Clock is replaced by the system time, so now_ can be called without a test.
EventsServlet::EventsServlet(AccessManager &access, dunnel::ConnectionPool &pool, Clock now)
    : access_(access),
      runner_(access, pool),
      now_(now ? std::move(now) : Clock([] { return yurn::Time::now(); })) {}

int EventsServlet::parseSortField(std::string_view name) {
  // Only the first letter counts, in either case: "date", "D" and "desc" all give 0. An empty name
  // becomes '\0' and is refused by the default case. The cast is needed because tolower is
  // undefined for negative char values.
  switch (name.empty() ? '\0' : std::tolower(static_cast<unsigned char>(name[0]))) {
    case 'd':
      return 0;
    case 'h':
      return 1;
    case 's':
      return 2;
    case 'e':
      return 3;
    case 'n':
      return 4;
    default:
      REFUSE(Refusal::kInvalid, "Invalid 'sort' parameter value: %s", std::string(name).c_str());
  }
}

std::string_view EventsServlet::describeSortField(int field) {
  ASSERT(field >= 0 && field < static_cast<int>(kSortColumns.size()));
  return kSortColumns[field].name;
}

void EventsServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, false);
}

void EventsServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  dispatch(request, response, true);
}

void EventsServlet::dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response, bool post) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  // Wraps a member function as the context's callback and runs it through doData. The pointer is
  // captured by value, so the callback does not depend on this lambda's own parameter.
  auto data = [&](void (EventsServlet::*operation)(ServiceContext &)) {
    ctx.json = true;
    ctx.service = [this, operation](ServiceContext &c) { (this->*operation)(c); };
    runner_.doData(ctx);
  };
  // Only the end of the path is compared, without regard to case. The order of the tests matters
  // for the last branches: a GET that matches nothing, "/notice" included, gets the index page,
  // while such a POST gets a 404.
  if (yurn::Str::endsWithIgnoringCase(path, "/get")) {
    data(&EventsServlet::get);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/list")) {
    data(&EventsServlet::list);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/summary")) {
    data(&EventsServlet::summary);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/dismiss")) {
    if (post) {
      data(&EventsServlet::dismiss);
    } else {
      // A link or a prefetch must not hide events.
      ctx.json = true;
      // HTTP requires a 405 answer to name the allowed methods, and the header has to be set
      // before the error is sent.
      response.setHeader("Allow", std::string_view("POST"));
      Service::sendError(ctx, 405, "Dismissing an event takes a POST\n");
    }
  } else if (post && yurn::Str::endsWithIgnoringCase(path, "/notice")) {
    // The array is local to this branch; data is called within it, so the fields are still alive
    // while the request is processed.
    std::array<FormField, 2> form{{
        {"id", request.getParameter("id"), true, 20, "id_error"},
        {"notice", request.getParameter("notice"), false, 10240, "notice_error"},
    }};
    ctx.form = form;
    // Checks each field for length, then form, then presence, and the first failure decides the
    // message. An id of 21 characters is too long; one of 20 digits passes the length but fails
    // the pattern, which takes at most 19, the digits of the largest long long. An empty notice
    // passes, as it is not required.
    ctx.prepare = [](ServiceContext &c) {
      for (const FormField &field : c.form) {
        std::string value(field.value.value_or(""));
        if (!value.empty() && static_cast<int>(value.size()) > field.maximum)
          REFUSE(Refusal::kInvalid, "%s: the input is too long (max %d characters)",
                 std::string(field.name).c_str(), field.maximum);
        if (field.name == "id" && !value.empty() &&
            !yurn::Str::match("^[0-9]{1,19}$", value.c_str()))
          REFUSE(Refusal::kInvalid, "%s: %s is invalid", std::string(field.name).c_str(),
                 value.c_str());
        if (field.required && value.empty())
          REFUSE(Refusal::kInvalid, "%s: the field is required", std::string(field.name).c_str());
      }
      return true;
    };
    data(&EventsServlet::notice);
  } else if (!post && yurn::Str::endsWithIgnoringCase(path, "/details")) {
    ctx.templatePath = "/reports/events/details.csp";
    // The returned id is dropped; the call is made for its check of the parameter, and the
    // template does the rest.
    ctx.service = [](ServiceContext &c) { pageAddressId(c.req, "id"); };
    runner_.doPage(ctx);
  } else if (!post) {
    ctx.templatePath = "/reports/events/index.csp";
    runner_.doPage(ctx);
  } else {
    ctx.json = true;
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void EventsServlet::list(ServiceContext &ctx) {
  yurn::HttpRequest &req = ctx.req;
  // In the order of the request.
  std::vector<std::string_view> hostids = req.getParameterValues("hostid");
  // The order decides which hostid is at the front, and so whether the host list below applies,
  // and which host is named first in a refusal.
  std::reverse(hostids.begin(), hostids.end());
  const long long hostgroupid = idOr(req, "hostgroupid");
  const long long servicenameid = idOr(req, "servicenameid");
  const long long servicegroupid = idOr(req, "servicegroupid");
  const long long servicetype = numberOr(req, "servicetype");
  const long long eventtype = numberOr(req, "eventtype");
  const long long state = numberOr(req, "state");
  const long long datefrom = numberOr(req, "datefrom");
  const long long dateto = numberOr(req, "dateto");
  const std::string active(req.getParameter("active").value_or(""));
  Pagination paging;
  paging.get(req, kDefaultPageSize, 0);
  Sort sort;
  // Without a sort parameter the list goes by field 0, the date, with the newest events first.
  sort.get(req, parseSortField, 0, SortDirection::Descending);

  std::string where;
  Bindings values;
  // An empty first hostid, as a form sends for "no choice", counts as no host list. Hosts that are
  // named are checked one by one, and one forbidden host refuses the whole request instead of
  // being left out silently.
  if (!hostids.empty() && !hostids.front().empty()) {
    where += " event.hostid IN (";
    // hostid=3 and hostid=8 give " event.hostid IN (?,?)" with 3 and 8 bound in that order.
    for (std::size_t i = 0; i < hostids.size(); i++) {
      const long long id = addressNumber("hostid", hostids[i]);
      if (!access_.checkHostPermission(id, ctx.userid, kView))
        REFUSE(Refusal::kNotAllowed, "Permission denied for host %lld", id);
      where += i ? ",?" : "?";
      values.add(id);
    }
    where += ")";
  } else {
    // Without named hosts the user's own restriction is written into where. It may stay empty, and
    // then no host condition is added.
    access_.getHostFilterForSql(ctx.userid, kView, "event.hostid", where);
  }
  // Taken before the other conditions are added, so it tells of the host restriction alone.
  const bool hostCondition = !where.empty();
  auto number = [&](long long value, const char *condition) {
    // -1 stands for a parameter that was not given. Condition and value are added together, which
    // keeps the "?" and the bindings in step: state=0 and datefrom=100 with no host condition give
    // " event.state=? AND event.collectedsec>=?" with 0 and 100.
    if (value == -1) return;
    addCondition(where, condition);
    values.add(value);
  };
  number(hostgroupid, "groupedhost.groupid=?");
  number(servicenameid, "event.service_nameid=?");
  number(servicegroupid, "servicegroup.nameid=?");
  number(servicetype, "event.servicetype=?");
  number(eventtype, "event.event=?");
  number(state, "event.state=?");
  number(datefrom, "event.collectedsec>=?");
  number(dateto, "event.collectedsec<=?");
  // "1" keeps active events; "2" also leaves out those this user has dismissed, which are the rows
  // dismiss writes to eventfilter. Any other value adds no condition.
  if (active == "1") {
    addCondition(where, "event.active=1");
  } else if (active == "2") {
    addCondition(where,
                 "event.active=1 AND event.id NOT IN (SELECT ef.eventid FROM eventfilter ef, "
                 "users u WHERE ef.userid=u.id AND u.uname=?)");
    values.add(remoteUser(req));
  }
  const bool byServiceGroup = servicegroupid != -1;
  const bool byHostGroup = hostgroupid != -1;

  const SortColumns &columns = kSortColumns[sort.field];
  const char *dir = Sort::directionDescription(sort.direction);
  std::string orderBy = std::string(columns.first) + " " + dir;
  // SQL applies a direction to one column only, so it is repeated; otherwise events within the
  // same second would come in ascending order under a descending date.
  if (columns.second) orderBy += std::string(", ") + columns.second + " " + dir;

  // Both statements join the host: the events of a deleted host stay in the
  // table until purged, but no longer exist for "/get", so they are not listed.
  std::string sql = "SELECT ";
  sql += byServiceGroup ? " DISTINCT" : "";
  sql +=
      " event.hostid, (SELECT name.name FROM name WHERE host.nameid=name.id) AS hostname, "
      "event.collectedsec, event.collectedusec, (SELECT name.name FROM name WHERE "
      "event.service_nameid=name.id) AS servicename, event.service_nameid, event.state, "
      "event.message, event.hasnotice, event.id FROM event, host";
  sql += byServiceGroup ? ", groupedservices, servicegroup" : "";
  sql += byHostGroup ? ", groupedhost" : "";
  sql += " WHERE event.hostid=host.id";
  // where begins with a space of its own, so none follows the AND.
  if (!where.empty()) sql += " AND" + where;
  sql += byServiceGroup ? " AND event.service_nameid=groupedservices.service_nameid AND "
                          "groupedservices.servicegroupid=servicegroup.id"
                        : "";
  sql += byHostGroup ? " AND host.id=groupedhost.hostid" : "";
  sql += " ORDER BY " + orderBy + " LIMIT ? OFFSET ?";

  dunnel::Connection &con = *ctx.connection;
  dunnel::PreparedStatement &select = con.prepareStatement(sql);
  values.bind(select);
  // LIMIT and OFFSET come last in the text and so take the positions after the conditions: with
  // two bound values they are parameters 3 and 4.
  select.setLLong(values.size() + 1, paging.pageSize);
  select.setLLong(values.size() + 2, paging.startIndex);
  dunnel::ResultSet &rows = select.executeQuery();
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.startCompress(kGzipLevel);
  out.print("{\"records\":[");
  std::string record;
  while (rows.next()) {
    record.clear();
    // The count is still 0 at the first row, so no comma goes before it. The same counter ends up
    // in the paging block as the number of records returned.
    if (paging.recordsReturned++) record += ',';
    // Columns are read by their position in the SELECT, not in the order of the JSON, so inserting
    // a column there shifts the numbers used here.
    record += "{\"id\":" + std::to_string(rows.getLLong(10));
    record += ",\"date\":\"" + std::to_string(rows.getLLong(3));
    record += "\",\"hostname\":\"";
    appendJSON(record, rows.getString(2));
    record += "\",\"hostid\":" + std::to_string(rows.getLLong(1));
    record += ",\"servicename\":\"";
    appendJSON(record, rows.getString(5));
    record += "\",\"servicenameid\":" + std::to_string(rows.getLLong(6));
    record += ",\"event\":\"";
    appendJSON(record, rows.getString(8));
    record += "\",\"eventtype\":" + std::to_string(rows.getInt(7));
    record += ",\"note\":" + std::to_string(rows.getInt(9)) + "}";
    // Each record is written as soon as it is built, so the text held in memory does not grow with
    // the page size.
    out.write(record.data(), static_cast<std::int64_t>(record.size()));
  }

  // Repeats the conditions without order, limit or offset, so the total covers all pages and not
  // just the one sent.
  sql = "SELECT ";
  sql += byServiceGroup ? " DISTINCT" : "";
  sql += " COUNT(*) FROM event, host";
  sql += hostCondition ? ", name nh" : "";
  sql += byServiceGroup ? ", groupedservices, servicegroup" : "";
  sql += byHostGroup ? ", groupedhost" : "";
  sql += " WHERE event.hostid=host.id";
  sql += hostCondition ? " AND host.nameid=nh.id" : "";
  sql += byServiceGroup ? " AND event.service_nameid=groupedservices.service_nameid AND "
                          "groupedservices.servicegroupid=servicegroup.id"
                        : "";
  sql += byHostGroup ? " AND event.hostid=groupedhost.hostid" : "";
  if (!where.empty()) sql += " AND" + where;
  dunnel::PreparedStatement &count = con.prepareStatement(sql);
  // where is the same text as in the first statement and there are no further "?", so the same
  // values fit from position 1.
  values.bind(count);
  dunnel::ResultSet &total = count.executeQuery();
  while (total.next()) paging.totalRecords = static_cast<std::int32_t>(total.getLLong(1));
  out.print("],");
  // The paging block follows the records because the total is known only now, after they have been
  // written.
  paging.print(out);
  out.print(",");
  sort.print(out, describeSortField);
  out.print("}");
}

void EventsServlet::get(ServiceContext &ctx) {
  std::optional<std::string> text = nonEmpty(ctx.req, "id");
  if (!text) REFUSE(Refusal::kInvalid, "Event id required");
  const long long id = addressNumber("id", *text);
  // The restriction is part of the query, so an event on a host the user may not see returns no
  // row.
  std::string filter = access_.getHostFilterForSql(ctx.userid, kView, "event.hostid");
  dunnel::Connection &con = *ctx.connection;
  std::string sql =
      "SELECT event.hostid, (SELECT name from name WHERE name.id=host.nameid), "
      "event.collectedsec, (SELECT name from name WHERE name.id=event.service_nameid), "
      "event.servicetype, event.event, event.state, event.action, event.message, "
      "event.hasnotice FROM event, host WHERE event.id=? AND event.hostid=host.id";
  if (!filter.empty()) sql += " AND" + filter;
  dunnel::ResultSet &row = con.executeQuery(sql, id);
  // An unknown id, a deleted host and a forbidden host all give this one answer, which does not
  // reveal that a hidden event exists.
  if (!row.next()) REFUSE(Refusal::kNotFound, "Event with id %lld doesn't exist", id);
  const int state = row.getInt(7);
  std::string answer = "{\"id\":" + std::to_string(id);
  answer += ",\"hostid\":" + std::to_string(row.getLLong(1));
  answer += ",\"host\":\"";
  appendJSON(answer, row.getString(2));
  answer += "\",\"date\":\"" + std::to_string(row.getLLong(3));
  answer += "\",\"servicename\":\"";
  appendJSON(answer, row.getString(4));
  answer += "\",\"servicetype\":\"";
  answer += orCode(Config::getDescriptionService(row.getInt(5)), row.getInt(5));
  answer += "\",\"event\":\"";
  // The code is read as 64 bits and passed on as unsigned, since a value such as 2147483648 does
  // not fit an int. The state is passed too, because the text depends on both.
  answer += orCode(Config::getDescriptionEvent(static_cast<std::uint32_t>(row.getLLong(6)), state),
                   row.getLLong(6));
  answer += "\",\"eventstate\":" + std::to_string(state);
  answer += ",\"action\":\"";
  answer += orCode(Config::getDescriptionAction(row.getInt(8)), row.getInt(8));
  answer += "\",\"message\":\"";
  appendJSON(answer, row.getString(9));
  answer += "\",\"note\":[";
  // Read before the notes are queried, so nothing more is needed from row once the connection runs
  // another statement.
  const bool hasNotice = row.getInt(10) != 0;
  if (hasNotice) {
    dunnel::ResultSet &notes =
        con.executeQuery("SELECT date, uname, notice FROM eventnotice WHERE eventid=?", id);
    bool first = true;
    while (notes.next()) {
      if (!first) answer += ',';
      first = false;
      answer += "{\"date\":\"" + std::to_string(notes.getLLong(1)) + "\",\"uname\":\"";
      appendJSON(answer, notes.getString(2));
      answer += "\",\"message\":\"";
      appendJSON(answer, notes.getString(3));
      answer += "\"}";
    }
  }
  answer += "]}";
  con.clear();
  // The answer is built whole and written last, so a failure while reading the notes cannot leave
  // half an object in the output.
  ctx.res.getOutputStream()->write(answer.data(), static_cast<std::int64_t>(answer.size()));
}

void EventsServlet::summary(ServiceContext &ctx) {
  // The column has no table prefix here because the filter is applied to statistics_events, not to
  // event.
  std::string filter = access_.getHostFilterForSql(ctx.userid, kView, "hostid");
  const long long now = now_();
  const long long from = now - kSummarySeconds;
  yurn::OutputStream &out = *ctx.res.getOutputStream();
  out.startCompress(kGzipLevel);
  out.print("{\"datefrom\":%lld,\"dateto\":%lld,\"events\":[", from, now);
  // Like the list, leaves out the counts of hosts deleted since the last rebuild.
  std::string sql =
      "SELECT timeframe - timeframe % 1800 AS slot, SUM(count) FROM statistics_events "
      "WHERE timeframe>=? AND state=? AND hostid IN (SELECT id FROM host)";
  if (!filter.empty()) sql += " AND" + filter;
  // A slot is the timeframe rounded down to a half hour: 5000 % 1800 is 1400, so 5000 falls into
  // slot 3600. The first slot can therefore begin before datefrom.
  sql += " GROUP BY slot ORDER BY slot";
  dunnel::PreparedStatement &statement = ctx.connection->prepareStatement(sql);
  // Bound once for all three runs; the loop changes only parameter 2.
  statement.setLLong(1, from);
  // The order here is the order of the series in the answer.
  const int states[] = {1, 2, 0};  // Failed, Changed, Succeeded
  for (int i = 0; i < 3; i++) {
    statement.setInt(2, states[i]);
    dunnel::ResultSet &rows = statement.executeQuery();
    std::string series = i ? "," : "";
    series += "{\"label\":\"";
    series += orEmpty(Config::getDescriptionEventState(states[i]));
    series += "\",\"data\":[";
    bool first = true;
    // Only slots that have counts give a [slot, sum] pair. A half hour without events is absent
    // rather than zero, and a state without events gives an empty data array.
    while (rows.next()) {
      if (!first) series += ',';
      first = false;
      series +=
          "[" + std::to_string(rows.getLLong(1)) + "," + std::to_string(rows.getLLong(2)) + "]";
    }
    series += "]}";
    out.write(series.data(), static_cast<std::int64_t>(series.size()));
  }
  out.print("]}");
}

void EventsServlet::checkEventVisible(ServiceContext &ctx, long long eventid) {
  // The join with host makes an event whose host has been deleted count as missing, as it does in
  // get.
  dunnel::ResultSet &row = ctx.connection->executeQuery(
      "SELECT event.hostid FROM event, host WHERE event.id=? AND event.hostid=host.id", eventid);
  // The host id is read only when there is a row, which the order of the two tests ensures. Both
  // failures share the message that get uses.
  if (!row.next() || !access_.checkHostPermission(row.getLLong(1), ctx.userid, kView))
    REFUSE(Refusal::kNotFound, "Event with id %lld doesn't exist", eventid);
}

void EventsServlet::dismiss(ServiceContext &ctx) {
  std::optional<std::string> text = nonEmpty(ctx.req, "id");
  if (!text) REFUSE(Refusal::kInvalid, "Event id required");
  const long long id = addressNumber("id", *text);
  const std::string user = remoteUser(ctx.req);
  // Without a user there is nobody to hide the event for, so the request ends without writing and
  // without an error.
  if (user.empty()) return;
  checkEventVisible(ctx, id);
  // The event itself is not changed: the pair of event and user hides it from this user's list
  // with active=2, while others still see it.
  ctx.connection->execute(
      "INSERT INTO eventfilter (eventid, userid) VALUES (?, (SELECT id FROM users WHERE "
      "uname=?));",
      id, user);
}

void EventsServlet::notice(ServiceContext &ctx) {
  std::optional<std::string> note = nonEmpty(ctx.req, "notice");
  // An empty note ends the request quietly, before the id is looked at, so no blank notes are
  // stored.
  if (!note) return;
  const std::optional<std::string> text = nonEmpty(ctx.req, "id");
  if (!text) REFUSE(Refusal::kInvalid, "Event id required");
  const long long id = addressNumber("id", *text);
  checkEventVisible(ctx, id);
  std::string user = remoteUser(ctx.req);
  // A note needs an author to show, so unlike dismiss this goes on with a fixed name when there is
  // no user.
  if (user.empty()) user = "ANONYMOUS";
  dunnel::Connection &con = *ctx.connection;
  con.execute("INSERT INTO eventnotice(eventid, date, uname, notice) VALUES(?, ?, ?, ?);", id,
              static_cast<long long>(now_()), user, *note);
  // get reads eventnotice only for events with this flag, and the list reports and sorts by it, so
  // a note stored without it would not be shown. Setting it again for a later note changes
  // nothing.
  con.execute("UPDATE event SET hasnotice=1 WHERE id=?;", id);
}

}  // namespace ostrane
