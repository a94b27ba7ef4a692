#pragma once
// The analytics servlet: the charts of every aggregate statistic of the
// hosts a user may view, over a chosen time range. A GET or POST whose path
// ends in "/get" (ignoring case) answers JSON: for each selected host its
// services and, for each aggregate statistic, the [milliseconds, average]
// points of the aggregate table whose resolution suits the range, gaps as
// [milliseconds, null], ended by the timeframe still held in memory. Any
// other GET renders "/reports/analytics/index.csp", unless a "hostid" or
// "hostgroupid" names a host or group the user may not view (403 "You may
// not view this host.", "You may not view this host group.") or one that
// does not exist (404 "There is no host with this id.", "There is no host
// group with this id."); any other POST answers 404 {"error":"No such
// service"}.
//
// Parameters, all optional: "range" (1 now, 2 hour, 3 day, 4 week, 5 month,
// 6 three months, 7 six months, 8 year, 9 three years, 10 all, 11 custom;
// 2 when absent), "timefrom" and "timeto" (epoch seconds; a later "timeto"
// is cut to now), "level" (1..13: a finer or coarser aggregate level than the
// range's own, e.g. a week at minute resolution; the range may span at most
// kMaxPoints timeframes of it), and the repeatable "hostid",
// "hostgroupid", "serviceid" and "statisticstype", read in order up to the
// first empty value. Without hosts or groups every host is shown, else only
// those named and the groups' members (none for a group of no hosts); each
// host only with the View permission.
//
// The answer is gzip-compressed for a client that takes it, at level 6, or
// at level 1 when a series may hold more than 1,000 points.
//
// Failures answer through the runner. A value the address may not hold is
// refused with 400 (Refusal kInvalid): "invalid range value: %d" and
// "invalid range value (%d)", "invalid range: timefrom %lld is negative" and
// the same of timeto, "invalid range: timefrom %lld is after timeto %lld" for
// a custom range, "invalid level value: %d", "level %d gives more than %lld
// points for the range", and "Invalid '%s' parameter: %s" for a value that is
// no number. ServletException "invalid statistics service
// id: %lld" or "invalid statistics id: %lld" answers 500 for a stored row the
// cached host no longer holds.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. Per host, the rows are read from the database first with no
// lock held, then the host is borrowed for reading only while what the answer
// shows of it is copied, and its part of the answer is printed from the copy
// and the rows after the host is given back: a slow client or database never
// holds up a report of that host. Host groups are borrowed one at a time for
// their members.

#include <cstdint>
#include <functional>

#include "kernel/Servlet.hpp"

namespace ostrane {

class AccessManager;
class HostGroups;
class Hosts;
class Name;
class Service;
struct ServiceContext;

class AnalyticsServlet final : public yurn::Servlet {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // The most timeframes a requested "level" may give one series: the 1m
  // level's two weeks of retention.
  static constexpr std::int64_t kMaxPoints = 20160;

  // What a request shows: the range code in effect, the span in epoch
  // seconds, the aggregate level (0: live values only), the step between
  // points in seconds and the earliest second the level's rows reach back to.
  struct Window {
    int range = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    int level = 0;
    std::int64_t step = 0;
    std::int64_t min = 0;
  };

  // Requests run through runner; hosts and groups come from hosts and
  // hostGroups with their names from names, and access cuts them per user.
  // now gives the current time. All must outlive the servlet.
  AnalyticsServlet(Service &runner, AccessManager &access, Hosts &hosts, HostGroups &hostGroups,
                   Name &names, Clock now = nullptr);
  AnalyticsServlet(const AnalyticsServlet &) = delete;
  AnalyticsServlet &operator=(const AnalyticsServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

  // The window of range code range with "timefrom" timefrom (0 when
  // absent), "timeto" timeto (now when absent) and "level" level (-1 when
  // absent; the live values of range 1 take none) at now. Raises the refusals above, a
  // negative bound and a custom range that ends before it begins among them.
  static Window window(int range, std::int64_t timefrom, std::int64_t timeto, int level,
                       std::int64_t now);

 private:
  void dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response, bool post);
  void report(ServiceContext &ctx);
  // Refuses the page for a "hostid" or "hostgroupid" that names what the
  // user may not view (403) or what does not exist (404).
  void page(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  Hosts &hosts_;
  HostGroups &hostGroups_;
  Name &names_;
  Clock now_;
};

}  // namespace ostrane
