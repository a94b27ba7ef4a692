#pragma once
// The uptime report: over a time range, how long each host (from the
// agents' heartbeat events) or each service of one host (from its failure,
// change and recovery events) was down, replayed from the event history in
// time order, with an uptime percentage and a downtime text per entry and
// the averages over the entries counted. One servlet serves the overview
// "/reports/uptime/*" and the host report "/reports/uptime/host/*" (also as
// "/api/2/reports/uptime/host/*"); a path ending in "/get" or "/list",
// ignoring case, answers the JSON report, any other path renders
// "/reports/uptime/host/index.csp" (paths below "/reports/uptime/host/", the
// host id last) or "/reports/uptime/index.csp".
//
// Parameters: "id" (a host: the report of its services; absent or negative:
// the report of all hosts), "range" (Config::Range: 0 today, 4 week, 5
// month, 6 three months, 7 six months, 8 year, 10 all, 11 custom with
// "datefrom" and "dateto"; any other code means today). A user sees only the
// hosts the access manager grants "View" on.
//
// A host is late, with no events to tell, when its last report is older
// than its poll interval (below 1 counted as 1) times its skew, the same
// delay the heartbeat task allows (HeartbeatTask::allowedDelay).
//
// A custom range that ends before now counts nothing after its end: a
// failure open at the end counts up to the end, and one opened after the
// end not at all. An entry created at or after the end spans no time and is
// printed with uptime 100.00 and no downtime, and not counted; a percentage
// is always within 0 and 100, so that no NaN or infinity reaches JSON. An
// active service without events that failed within the allowed delay
// before the end has no downtime and uptime 100.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. The host report visits the cached hosts each under its read
// lock after the replay; the service report holds its one host's read lock
// while it prints. Each request reads on its own pooled connection.

#include <cstdint>
#include <functional>

#include "kernel/Servlet.hpp"
#include "ostrane/Service.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace ostrane {

class AccessManager;
class HeartbeatTask;
class Hosts;
class Name;
class PurgeEventsTask;

class UptimeServlet final : public yurn::Servlet {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // Reads events through pool, hosts from hosts with their names from names;
  // access cuts them per user, heartbeat gives the default skew and purge
  // the range kept (the pages' "RangeMax"); now gives the time. All must
  // outlive the servlet.
  UptimeServlet(AccessManager &access, dunnel::ConnectionPool &pool, Hosts &hosts, Name &names,
                const HeartbeatTask &heartbeat, const PurgeEventsTask &purge, Clock now = nullptr);
  UptimeServlet(const UptimeServlet &) = delete;
  UptimeServlet &operator=(const UptimeServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void report(ServiceContext &ctx);
  void hostPage(ServiceContext &ctx);
  void overviewPage(ServiceContext &ctx);

  AccessManager &access_;
  Hosts &hosts_;
  Name &names_;
  const HeartbeatTask &heartbeat_;
  const PurgeEventsTask &purge_;
  Service runner_;
  Clock now_;
};

}  // namespace ostrane
