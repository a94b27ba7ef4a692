#pragma once
// The monitoring server: the application object that owns the process-wide
// services of the monitoring core and hands each part what it uses. Made by
// the program's main on the main thread once the container is bootstrapped,
// with the realm and its database pool, which the container's Build owns and
// which outlive the object; it lives until the server has stopped.
//
// start() reads the first-run flag, then makes the services in their order
// (the id sequence, the notices, the operation queue, the notification hub,
// the scheduler, the names, the model's caches, the statistics manager, the
// access manager, the rule manager, the alert manager with its stored queue
// read back, the rule processors' work, the event store) and the periodic
// tasks (agent heartbeat, event purging, the release check, duplicate-agent
// detection), and the servlet runner of the web interface. run() puts the
// first-run filter on the default context while the first run is open and
// makes the routes of the web interface, the collector and the JSON API's
// aliases. stop() takes them down in the shut-down order: the runner, the
// tasks in reverse, the operation queue, running what waits, the rule
// manager (its processors finish their run), the access manager, the alert
// manager storing its unsent queue, the statistics manager with its last
// store, the scheduler, the caches written back, the hub and the notices.
// The alert manager sends mail through the SMTP client and instant messages
// through the XMPP client. Between the two the services are reached through
// the accessors; before start() or after stop() an accessor raises
// AssertException.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/UserObject.hpp"
#include "ostrane/Routes.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Build;
class Container;
class Context;
class Host;
class HttpConnector;
class Observable;
class OperationQueue;
class Realm;
class Scheduler;
}  // namespace yurn

namespace ostrane {

class AccessManager;
class AlertManager;
class CacheManager;
class CheckUpdatesTask;
class DuplicateTavroDetectorTask;
class Events;
class HeartbeatTask;
class Name;
class PurgeEventsTask;
class RuleActions;
class RuleManager;
class Sequence;
class Service;
class StatisticsManager;
class SystemMessages;
struct XMPPOptions;

// The version of the database schema this program works with.
inline constexpr int kSchemaVersion = 23;

class Ostrane {
 public:
  // The operation queue runs what waits after this many seconds, or as soon
  // as this many operations wait.
  static constexpr int kOperationQueueTimeout = 3;
  static constexpr int kOperationQueueLength = 5;
  // Workers of the scheduler.
  static constexpr int kSchedulerThreads = 8;
  // Alert programs running at once by default: enough for a burst of short
  // programs to pass quickly, few enough that the server's own threads,
  // processes and descriptors (three pipes a program) are never crowded.
  static constexpr int kAlertPrograms = 8;
  static constexpr int kMaxAlertPrograms = 1024;

  // What the default host's parameters in conf/server.xml set.
  struct Settings {
    // The https address of the release feed; empty: none.
    std::string releaseFeed;
    // Chat servers, as host name and port, that may be logged in to without
    // TLS, the password then going out in clear text.
    std::vector<std::pair<std::string, int>> chatServersWithoutTLS;
    // Alert programs running at once; the others wait their turn.
    int alertPrograms = kAlertPrograms;
  };
  static constexpr const char *kReleaseFeedParameter = "releaseFeed";
  static constexpr const char *kChatServersWithoutTLSParameter = "chatServersWithoutTLS";
  static constexpr const char *kAlertProgramsParameter = "alertPrograms";

  // The settings of host's parameters; the chat servers are given as
  // host:port ([address]:port for IPv6), separated by blanks or commas.
  // Raises AssertException "Invalid chat server '%s' in the parameter
  // chatServersWithoutTLS -- host:port expected" and "Invalid number '%s' in
  // the parameter alertPrograms -- 1 to 1024 expected".
  static Settings settingsOf(const yurn::Host &host);
  // The context the agents report to on host; raises AssertException
  // "Collector Context not specified in server.xml" when it has none.
  static yurn::Context &collectorContext(const yurn::Host &host);

  // The application over database, the pool of the control file's realm;
  // users' avatars live under home. defaultPasswords are the texts the
  // password audit flags.
  Ostrane(dunnel::ConnectionPool &database, yurn::Realm &realm, std::filesystem::path home,
          std::vector<std::string> defaultPasswords = Users::builtInDefaultPasswords());
  // Takes down what start() made and stop() did not, writing nothing back.
  ~Ostrane();
  Ostrane(const Ostrane &) = delete;
  Ostrane &operator=(const Ostrane &) = delete;

  // The settings start() uses; run() takes them from the default host.
  void setSettings(Settings settings) { settings_ = std::move(settings); }
  const Settings &settings() const noexcept { return settings_; }

  // Checks what the server needs, starts the services with the settings of
  // container's default host, then hands the main thread to container until
  // a terminating signal ends it, and stops the services. Raises
  // AssertException "Could not find /bin/sh on the system. ..." without
  // /bin/sh, and those of checkDatabaseSchema, start, the
  // container's start and stop.
  void run(yurn::Container &container);

  // The database must hold the schema version this program was written for;
  // a settings table without a row passes (reading the settings stops the
  // start then). Raises SQLException "Cannot verify database schema version
  // -- database connection not available", AssertException "Unsupported
  // database schema version: %d -- please run database upgrade script(s) to
  // update Ostrane to version %s (database schema version %d)" and "Cannot
  // verify database schema version, please investigate if you need to run
  // database upgrade script(s) to update Ostrane to %s (database schema
  // version %d) -- %s".
  void checkDatabaseSchema();

  // Reads the first-run flag, makes the services and tasks in order and
  // loads the model; on a failure what was made is taken down again
  // (nothing written back) and the exception raised. Raises AssertException
  // when started already, "Cannot obtain a database connection" and "Cannot
  // get onboarding state" when the settings row cannot be read.
  void start();
  // Takes the services down in the shut-down order, writing the model back;
  // nothing when not started. A failure of one step is raised after the
  // remaining steps have run.
  void stop();
  // The stop is asked for (a terminating signal): from now on the stop's
  // host writes and its last statistics store wait for rows held elsewhere
  // one lock bound in all, counted from here, also those that come after
  // the web server has waited for the requests in flight; and each wait
  // for the database's answer is bounded by a whole lock bound, so that a
  // database that does not answer costs the stop one bound. Nothing when
  // not started or asked already; stop() counts from its own beginning when
  // nothing asked before.
  void stopAsked() noexcept;
  bool started() const noexcept { return started_; }

  dunnel::ConnectionPool &connectionPool() const noexcept { return database_; }
  SystemMessages &systemMessages() const;
  yurn::OperationQueue &operationQueue() const;
  yurn::Observable &observable() const;
  yurn::Scheduler &scheduler() const;
  Sequence &sequence() const;
  Name &names() const;
  CacheManager &cacheManager() const;
  StatisticsManager &statisticsManager() const;
  AccessManager &accessManager() const;
  RuleManager &ruleManager() const;
  AlertManager &alertManager() const;
  Events &events() const;
  HeartbeatTask &heartbeatTask() const;
  PurgeEventsTask &purgeEventsTask() const;
  CheckUpdatesTask &checkUpdatesTask() const;
  DuplicateTavroDetectorTask &duplicateTavroDetectorTask() const;
  // The runner of the web interface's servlets.
  Service &runner() const;
  // Makes the servlets of Routes on root, each with its collaborators, the
  // general page showing connectors (the aliases are mapped apart,
  // Routes::addAliases). Raises what Routes::addServlets raises.
  void addServlets(yurn::Context &root, const std::vector<yurn::HttpConnector *> &connectors);
  // Whether the first-run pages are done with: the settings' welcome below
  // 1 at start, or the first run closed by the first-run filter since.
  bool onBoardingCompleted() const noexcept { return onBoardingCompleted_.load(); }

 private:
  // Frees the services in the shut-down order, writing nothing.
  void tearDown() noexcept;
  void readOnBoardingState();
  // The default context of container's default host gets the first-run
  // filter while the first run is open, and the servlets of Routes; the
  // "/collector" context gets the collector. Raises AssertException "Default
  // Context not specified in server.xml" and "Collector Context not
  // specified in server.xml" without them.
  void setupRoutes(yurn::Container &container);
  // Has container keep the descriptors of alertPrograms programs running at
  // once free of connections; where the limit on open files leaves room for
  // fewer, fewer run at once, and the error log says so.
  void keepRoomForPrograms(yurn::Container &container);
  // The chat client's options: the servers allowed without TLS.
  XMPPOptions chatOptions() const;
  // Makes the servlet of one route with its collaborators.
  void makeServlet(yurn::Context &context, const Routes::Route &route,
                   const std::vector<yurn::HttpConnector *> &connectors);

  dunnel::ConnectionPool &database_;
  yurn::Realm &realm_;
  const std::filesystem::path home_;
  const std::vector<std::string> defaultPasswords_;
  bool started_ = false;
  Settings settings_;
  // The container's reading of its control file, from run() on.
  const yurn::Build *build_ = nullptr;
  // Written by start() and by the first-run filter on any worker.
  std::atomic<bool> onBoardingCompleted_ = false;
  std::unique_ptr<Sequence> sequence_;
  std::unique_ptr<SystemMessages> systemMessages_;
  std::unique_ptr<yurn::OperationQueue> operationQueue_;
  std::unique_ptr<yurn::Observable> observable_;
  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<Name> names_;
  std::unique_ptr<CacheManager> cacheManager_;
  std::unique_ptr<StatisticsManager> statisticsManager_;
  std::unique_ptr<AccessManager> accessManager_;
  std::unique_ptr<RuleManager> ruleManager_;
  std::unique_ptr<AlertManager> alertManager_;
  std::unique_ptr<RuleActions> ruleActions_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<HeartbeatTask> heartbeatTask_;
  std::unique_ptr<PurgeEventsTask> purgeEventsTask_;
  std::unique_ptr<CheckUpdatesTask> checkUpdatesTask_;
  std::unique_ptr<DuplicateTavroDetectorTask> duplicateTavroDetectorTask_;
  std::unique_ptr<Service> runner_;
};

}  // namespace ostrane
