#pragma once
// The collector: the servlet of the context "/collector" that receives the
// agents' status reports. The container has authenticated the agent against
// the realm before a report reaches it (the context's login configuration);
// the collector then asks the access manager whether that user holds
// "Collector access" for the reporting host, reads the report into the model
// (StatusReport), saves or gives back the host, keeps the host's agent-made
// host-group memberships in step and hands the report's event to the event
// store, waiting for it to be stored. It answers POST only; every other
// method gets the container's 405.
//
// A report that changes nothing of its host is not written, but for its
// time: the row's last report time is written, alone, once the one it holds
// is older than the report's by more than the watchdog's allowed delay, so
// that after a crash a silent host's "Last report was" is at most that much
// (and the write's wait on the queue) before its real last report.
//
// An account allowed "Collector access" on every host may report for any
// agent id, also one another agent uses: agents share one account by design.
//
// Answers: 200 with an empty body for a report read; 500 "%s: %s" (the
// exception's name and message) for a report that failed; 503 when the
// database did not take the report's event, so that the agent sends the
// report again; 403 when the request carries no known user; 400 without the
// "XML" part. A report larger than the connector's content limit never
// reaches the collector: the connector refuses it.
//
// Threads: connector workers, many reports at once. Each report holds its
// own host for writing from its lookup until the host is saved or given
// back, and gives it back on every path; a host the report made stays
// private to the request until saved, and is dropped when the read fails.
// The host-group step runs with no host held.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "kernel/Servlet.hpp"

namespace yurn {
class Part;
}

namespace ostrane {

class AccessManager;
class Events;
class HostGroups;
class Hosts;
class Name;
struct CollectorState;

class CollectorServlet final : public yurn::Servlet {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;
  // The watchdog's default skew (HeartbeatTask::getDefaultSkew()).
  using DefaultSkew = std::function<int()>;

  // Reads reports into hosts and hostGroups with names, asks access for the
  // rights and stores events in events; all must outlive the servlet. With
  // debug, a report that fails is written to logs as "error.<stamp>.xml".
  // defaultSkew gives the watchdog's allowed delay of a host, now the
  // receive time.
  CollectorServlet(AccessManager &access, Hosts &hosts, HostGroups &hostGroups, Name &names,
                   Events &events, bool debug, std::filesystem::path logs, DefaultSkew defaultSkew,
                   Clock now = nullptr);
  CollectorServlet(const CollectorServlet &) = delete;
  CollectorServlet &operator=(const CollectorServlet &) = delete;

  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 public:
  // Reports of a new poll that wait for their host's write at once, at most.
  static constexpr int kPollWaits = 8;

 private:
  // The host step of a report read: saves, updates, gives back or drops the
  // host as the disposition says. False when a new host was dropped because
  // another report of its agent made the host meanwhile.
  bool settleHost(yurn::HttpRequest &request, CollectorState &state);
  // Whether a report of a new poll may wait for its host's write, counted
  // in pollWaits_ when it may.
  bool waitForPoll();
  // Logs a failed report, with its document dumped in debug mode, and
  // answers 500.
  void fail(yurn::HttpRequest &request, yurn::HttpResponse &response, const yurn::Part &part,
            CollectorState &state, const char *name, const char *message, const char *file,
            const char *function, int line);

  AccessManager &access_;
  Hosts &hosts_;
  HostGroups &hostGroups_;
  Name &names_;
  Events &events_;
  const bool debug_;
  const std::filesystem::path logs_;
  const DefaultSkew defaultSkew_;
  Clock now_;
  // Reports of a new poll waiting for their host's write.
  std::atomic<int> pollWaits_{0};
};

}  // namespace ostrane
