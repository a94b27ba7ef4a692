#pragma once
// Tells administrators when a newer agent or server release exists. Two
// switches of the settings table "ostrane" (checktavroversion,
// checkostraneversion) turn the agent check and the server check on; while
// either is on, the scheduler task "Check for updates" fetches the release
// feed (an https address, the parameter "releaseFeed" of the default host in
// conf/server.xml) every day at 00:00 UTC and sets or withdraws the system
// notices SystemMessages::kNewAgentRelease and kNewServerRelease. Switching
// a check on runs one at once. Without a feed address a check asks for
// nothing and its status says where to set one (kNoFeed).
//
// The feed is the first line of the body, read as ReleaseFeed describes. It
// is fetched over TLS only, its certificate and host name always verified;
// the notices print the versions entity-encoded and link to the change log
// only when it is an http or https address (ReleaseFeed::announcement).
//
// Threads: the constructor and destructor on the owner's thread; the
// switches on request threads, ordered by switch_, which each holds across
// its update, its task change and its check; checks on a scheduler worker or
// on the switching thread, any two at once (the last to end leaves its
// status). statusMutex_ guards status_; the flags are atomics. Notices are
// set through the board's own lock and hosts read under the host cache's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Scheduler;
class SSLClientConfig;
class Task;
}  // namespace yurn

namespace ostrane {

class Hosts;
class SystemMessages;

class CheckUpdatesTask {
 public:
  // Seconds between checks, on the UTC day grid.
  static constexpr double kInterval = 86400;
  // Agent releases of this date or before are never announced.
  static constexpr std::int64_t kAgentReleaseFloor = 1676119280;
  // The status text is cut to this many bytes less one.
  static constexpr std::size_t kStatusSize = 1024;
  // Bytes of the feed's first line read, less one.
  static constexpr int kLineSize = 4096;
  // The status of a check without a feed address.
  static constexpr const char *kNoFeed =
      "The release check needs the address of a release feed: set it as the parameter "
      "releaseFeed of the Host in conf/server.xml and restart the server";

  // Reads the switches from database and starts the task when a switch is
  // on; no check runs now. Checks fetch feed (empty: none configured), read
  // the agent versions of hosts and set notices on messages; version is this
  // server's version text. tls, when given, lends its CA path and handshake timeout
  // for the feed; the system's CAs verify it otherwise. All must outlive the
  // object. Raises SQLException "Cannot initialize the version check --
  // Database connection not available", ServletException "Cannot initialize
  // the version check task state" when "ostrane" has no row, and the
  // SQLException of the query, with no task made.
  CheckUpdatesTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler, Hosts &hosts,
                   SystemMessages &messages, std::string version, std::string feed = {},
                   const yurn::SSLClientConfig *tls = nullptr);
  // Cancels the task, waiting for a check in progress.
  ~CheckUpdatesTask();
  CheckUpdatesTask(const CheckUpdatesTask &) = delete;
  CheckUpdatesTask &operator=(const CheckUpdatesTask &) = delete;

  // The outcome of the last check: "Success" or what failed; empty before
  // the first.
  std::string getStatus() const;
  bool getTavro() const { return tavro_.load(); }
  bool getOstrane() const { return ostrane_.load(); }
  // Switch the agent or the server check. The current state changes
  // nothing; otherwise the setting is stored, a check switched off has its
  // notice withdrawn, then the task is started (and a check run at once) or
  // stopped. Raises SQLException "Cannot update the version check task --
  // Database connection not available" and the SQLException of the update,
  // changing nothing.
  void setTavro(bool on);
  void setOstrane(bool on);

  // One check: fetch the feed and set or withdraw the notices. Every
  // failure ends in the status text and the error log; nothing is raised.
  void check();

  // The feed's address; empty when none is configured.
  const std::string &feed() const { return feed_; }
  // The task, null while both checks are off.
  const yurn::Task *task() const;

 private:
  void setCheck(const char *column, std::atomic<bool> &flag, std::int64_t notice, bool on);
  void setStatus(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // The feed's first line; empty, with the status set, when none came.
  std::string fetch();

  dunnel::ConnectionPool &database_;
  yurn::Scheduler &scheduler_;
  Hosts &hosts_;
  SystemMessages &messages_;
  const std::string version_;
  const std::string feed_;
  // Own settings, so that the feed is always verified.
  std::unique_ptr<yurn::SSLClientConfig> tls_;
  std::atomic<bool> tavro_{false};
  std::atomic<bool> ostrane_{false};
  mutable std::mutex switch_;
  yurn::Task *task_ = nullptr;  // guarded by switch_
  mutable std::mutex statusMutex_;
  std::string status_;  // guarded by statusMutex_
};

}  // namespace ostrane
