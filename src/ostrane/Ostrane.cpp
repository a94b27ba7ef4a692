/*
 * Builds the server's services in order of dependence, runs the web server on top of them and
 * takes them down again. run() leads the way: it checks the shell and the schema, reads the
 * settings, calls start(), lets setupRoutes() hand the live services to the servlets, and calls
 * stop() once the container returns or throws. The services sit in unique_ptrs that are empty
 * while nothing is started. stop() ends them step by step so that pending work is stored, while
 * tearDown() merely drops whatever is left, after a failed start() as well.
 */
#include "ostrane/Ostrane.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "SQLException.hpp"
#include "core/AccessManager.hpp"
#include "core/AlertManager.hpp"
#include "core/CacheManager.hpp"
#include "core/Events.hpp"
#include "core/Failure.hpp"
#include "core/Name.hpp"
#include "core/RuleActions.hpp"
#include "core/RuleManager.hpp"
#include "core/SMTP.hpp"
#include "core/Sequence.hpp"
#include "core/StatisticsManager.hpp"
#include "core/String.hpp"
#include "core/SystemMessages.hpp"
#include "core/XMPP.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/Host.hpp"
#include "log/Error.hpp"
#include "ostrane/AdminServlet.hpp"
#include "ostrane/AlertJabberServlet.hpp"
#include "ostrane/AlertMailServlet.hpp"
#include "ostrane/AlertMessagesServlet.hpp"
#include "ostrane/AlertServlet.hpp"
#include "ostrane/AnalyticsServlet.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/CollectorServlet.hpp"
#include "ostrane/DashboardServlet.hpp"
#include "ostrane/DuplicateTavroDetectorTask.hpp"
#include "ostrane/EventsServlet.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/HostGroupServlet.hpp"
#include "ostrane/HostServlet.hpp"
#include "ostrane/MapServlet.hpp"
#include "ostrane/OnBoardingFilter.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "ostrane/RolesServlet.hpp"
#include "ostrane/Service.hpp"
#include "ostrane/SessionServlet.hpp"
#include "ostrane/SettingsServlet.hpp"
#include "ostrane/StatusServlet.hpp"
#include "ostrane/UptimeServlet.hpp"
#include "ostrane/UserServlet.hpp"
#include "ostrane/WelcomeServlet.hpp"
#include "runtime/Runtime.hpp"
#include "server/Build.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Observable.hpp"

namespace ostrane {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

namespace {

// The accessors below go through here, so asking for a service before start() or after stop()
// fails the assertion with a message instead of dereferencing a null pointer.
template <typename T>
T &made(const std::unique_ptr<T> &service) {
  ASSERT_MSG(service, "%s", "The server's services are not started");
  return *service;
}

}  // namespace

// Makes no service and takes no connection; the service pointers stay empty until start().
Ostrane::Ostrane(dunnel::ConnectionPool &database, yurn::Realm &realm, std::filesystem::path home,
                 std::vector<std::string> defaultPasswords)
    : database_(database),
      realm_(realm),
      home_(std::move(home)),
      defaultPasswords_(std::move(defaultPasswords)) {}

// Does not call stop(), so the closing steps of the alert, statistics and cache managers are not
// run from here. After an orderly stop() the pointers are empty already and the resets do nothing.
Ostrane::~Ostrane() { tearDown(); }

SystemMessages &Ostrane::systemMessages() const { return made(systemMessages_); }
yurn::OperationQueue &Ostrane::operationQueue() const { return made(operationQueue_); }
yurn::Observable &Ostrane::observable() const { return made(observable_); }
yurn::Scheduler &Ostrane::scheduler() const { return made(scheduler_); }
Sequence &Ostrane::sequence() const { return made(sequence_); }
Name &Ostrane::names() const { return made(names_); }
CacheManager &Ostrane::cacheManager() const { return made(cacheManager_); }
StatisticsManager &Ostrane::statisticsManager() const { return made(statisticsManager_); }
AccessManager &Ostrane::accessManager() const { return made(accessManager_); }
RuleManager &Ostrane::ruleManager() const { return made(ruleManager_); }
AlertManager &Ostrane::alertManager() const { return made(alertManager_); }
Events &Ostrane::events() const { return made(events_); }
HeartbeatTask &Ostrane::heartbeatTask() const { return made(heartbeatTask_); }
PurgeEventsTask &Ostrane::purgeEventsTask() const { return made(purgeEventsTask_); }
CheckUpdatesTask &Ostrane::checkUpdatesTask() const { return made(checkUpdatesTask_); }
DuplicateTavroDetectorTask &Ostrane::duplicateTavroDetectorTask() const {
  return made(duplicateTavroDetectorTask_);
}
Service &Ostrane::runner() const { return made(runner_); }

// Checks the host's parameters before any service exists, so a bad value ends run() early. An
// absent release feed becomes an empty string, an absent server list an empty list, and an absent
// program count keeps the default of Settings.
Ostrane::Settings Ostrane::settingsOf(const yurn::Host &host) {
  Settings settings;
  settings.releaseFeed = host.getParameter(kReleaseFeedParameter).value_or("");
  const std::string list = host.getParameter(kChatServersWithoutTLSParameter).value_or("");
  std::size_t at = 0;
  // Entries end at a blank, a tab, a line end or a comma. In "a:5222, b:5223" the first ends at 6,
  // the search from 7 finds the blank at once and gives an empty entry, and the next starts at 8
  // and runs to the end.
  while (at < list.size()) {
    std::size_t end = list.find_first_of(" \t\r\n,", at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    // Moved on before the test for an empty entry, or the continue would look at the same
    // separator forever. After the last entry it is one past the size, which ends the loop.
    at = end + 1;
    if (entry.empty()) continue;
    // The last colon splits off the port, so the colons inside a bracketed IPv6 address stay in
    // the name: "[::1]:5222" gives "[::1]", then "::1" without its brackets, and port 5222.
    // Without a colon both parts are empty and the entry is refused.
    const std::size_t colon = entry.rfind(':');
    std::string name = colon == std::string::npos ? "" : entry.substr(0, colon);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    const std::string port = colon == std::string::npos ? "" : entry.substr(colon + 1);
    // Five digits at most keep std::stoi from overflowing or throwing. Text that fails this test
    // becomes 0, so the one range test below refuses "x", "123456" and "65536" alike.
    const bool digits =
        !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == port.npos;
    const int number = digits ? std::stoi(port) : 0;
    if (name.empty() || number < 1 || number > 65535)
      THROW(AssertException, "Invalid chat server '%s' in the parameter %s -- host:port expected",
            entry.c_str(), kChatServersWithoutTLSParameter);
    settings.chatServersWithoutTLS.emplace_back(name, number);
  }
  // A parameter that is present but empty is an error here, because its text counts as 0; leaving
  // the parameter out is the way to get the default.
  if (const auto programs = host.getParameter(kAlertProgramsParameter)) {
    const std::string text(*programs);
    // The same scheme as for the ports: "12a" and "10000" both become 0 and fail the range test,
    // and four digits cannot overflow an int.
    const bool digits =
        !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == text.npos;
    const int number = digits ? std::stoi(text) : 0;
    if (number < 1 || number > kMaxAlertPrograms)
      THROW(AssertException, "Invalid number '%s' in the parameter %s -- 1 to %d expected",
            text.c_str(), kAlertProgramsParameter, kMaxAlertPrograms);
    settings.alertPrograms = number;
  }
  return settings;
}

// Raises an error in place of returning null, so setupRoutes() can use the result without a test.
yurn::Context &Ostrane::collectorContext(const yurn::Host &host) {
  yurn::Context *collector = host.getContext("/collector");
  if (collector == nullptr)
    THROW(AssertException, "%s", "Collector Context not specified in server.xml");
  return *collector;
}

// Used for the alert manager's chat transport and for the chat test servlet, so both treat the
// same servers as exempt from TLS. The list is copied into the options.
XMPP::Options Ostrane::chatOptions() const {
  XMPP::Options options;
  options.plainTextServers = settings_.chatServersWithoutTLS;
  return options;
}

// Sets the flag that decides whether setupRoutes() installs the first-run filter. A stored welcome
// of 1 leaves it false and 0 makes it true; as the filter writes 0, the next start finds the first
// run closed. No connection or an empty settings table fails the start.
void Ostrane::readOnBoardingState() {
  dunnel::PooledConnection connection = database_.getConnection();
  if (!connection) THROW(AssertException, "%s", "Cannot obtain a database connection");
  dunnel::ResultSet &result = connection->executeQuery("SELECT welcome FROM ostrane;");
  if (!result.next()) THROW(AssertException, "%s", "Cannot get onboarding state");
  onBoardingCompleted_ = result.getInt(1) < 1;
}

// Each service is made after those it takes by reference, so a new one belongs below everything in
// its argument list, and its reset has to be added to both stop() and tearDown().
void Ostrane::start() {
  // sequence_ is the first service made and the last one dropped, so its being empty shows that
  // nothing is left over from an earlier start.
  ASSERT_MSG(!started_ && !sequence_, "%s", "The server's services are started already");
  try {
    readOnBoardingState();
    sequence_ = std::make_unique<Sequence>();
    // Initialized from the database before it is handed on: the names, the cache manager, the
    // statistics, the alerts and the events all share this one.
    sequence_->init(database_);
    systemMessages_ = std::make_unique<SystemMessages>();
    operationQueue_ =
        std::make_unique<yurn::OperationQueue>(kOperationQueueTimeout, kOperationQueueLength);
    observable_ = std::make_unique<yurn::Observable>();
    scheduler_ = std::make_unique<yurn::Scheduler>(kSchedulerThreads);
    names_ = std::make_unique<Name>(database_, *operationQueue_, *sequence_);
    cacheManager_ =
        std::make_unique<CacheManager>(database_, *operationQueue_, *observable_, *sequence_,
                                       *names_, *systemMessages_, realm_, home_, defaultPasswords_);
    // Comes before the managers below are given the hosts, host groups, users and message formats,
    // so they are built on a loaded model.
    cacheManager_->load();
    statisticsManager_ = std::make_unique<StatisticsManager>(database_, *scheduler_, *observable_,
                                                             *sequence_, cacheManager_->hosts());
    statisticsManager_->start();
    // Lambdas below keep this reference for as long as their services live. Capturing it with &
    // binds the Hosts object and not the local name, so it stays valid after start() returns, but
    // cacheManager_ must outlive alertManager_ and ruleActions_. Both ways down keep to that.
    Hosts &hosts = cacheManager_->hosts();
    accessManager_ = std::make_unique<AccessManager>(
        database_, *observable_, cacheManager_->hostGroups(), cacheManager_->users());
    ruleManager_ = std::make_unique<RuleManager>(database_, *observable_, *scheduler_, hosts);
    SMTP::Options mail;
    mail.version = Runtime::Version;
    // The two factories make the mail and the chat client. The chat one holds its own copy of the
    // options and does not reach back into settings_.
    alertManager_ = std::make_unique<AlertManager>(
        database_, *observable_, cacheManager_->messageFormats(), *sequence_,
        SMTP::factory(std::move(mail)),
        [chat = chatOptions()](dunnel::Connection &con) -> std::unique_ptr<Transport> {
          return std::make_unique<XMPP>(con, chat);
        },
        // The whole bound from its own stop: the steps before it may have
        // spent theirs, and a mail server that answers would be cut off.
        // Its deletes of sent mails' rows wait for a held row as long.
        AlertManager::defaultClock, [&hosts] { return hosts.lockWait(); });
    alertManager_->start();
    // Alert programs report to the default host's log, which the container
    // keeps until after the services are gone.
    yurn::Logger *programLog = nullptr;
    // run() sets build_ before it calls start(). Without a build or a default host the pointer
    // stays null and is passed on as such.
    if (build_)
      if (yurn::Host *host = build_->defaultHost()) programLog = host->getLogger();
    // Their writes wait for a held row as the hosts' do: at the stop, what
    // is left of its one bound. Those of the stop that must not be lost
    // wait as the events' on the queue: on SQLite for the server's own
    // writers too.
    ruleActions_ = std::make_unique<RuleActions>(
        database_, *ruleManager_, *alertManager_, *accessManager_, cacheManager_->messageFormats(),
        *names_, programLog, settings_.alertPrograms, [&hosts] { return hosts.writeWait(); },
        RuleActions::StopWrites{
            [&hosts](const dunnel::Connection &con) { return hosts.eventWait(con); },
            [&hosts](const dunnel::Connection &con) { hosts.failedAtStop(con); }});
    // Made ahead of the heartbeat task, which takes it by reference, and after the rule manager,
    // which it takes itself.
    events_ =
        std::make_unique<Events>(database_, *operationQueue_, hosts, *sequence_, *ruleManager_);
    heartbeatTask_ =
        std::make_unique<HeartbeatTask>(database_, *scheduler_, hosts, *names_, *events_);
    purgeEventsTask_ = std::make_unique<PurgeEventsTask>(database_, *scheduler_, hosts);
    checkUpdatesTask_ = std::make_unique<CheckUpdatesTask>(
        database_, *scheduler_, hosts, *systemMessages_, Runtime::Version, settings_.releaseFeed);
    duplicateTavroDetectorTask_ = std::make_unique<DuplicateTavroDetectorTask>(
        database_, *scheduler_, *names_, *systemMessages_);
    runner_ = std::make_unique<Service>(*accessManager_, database_);
  } catch (...) {
    // Some pointers may be set and others not; tearDown() copes with both and leaves sequence_
    // empty, so start() can be called again after a failure.
    tearDown();
    throw;
  }
  // Set last, so that stop() and stopAsked() do nothing while services are still being made.
  started_ = true;
}

// Does nothing unless start() has completed, so a second call is harmless. It goes through to the
// end even when a step fails, and then raises the first failure.
void Ostrane::stop() {
  if (!started_) return;
  // Counted from the asking when a signal came first.
  stopAsked();
  // Cleared after stopAsked() and not before, since that returns at once when the flag is false
  // and the bounds for the stop would never be set.
  started_ = false;
  std::exception_ptr failure;
  // Runs one closing step and holds back its exception, so that failing to store the messages does
  // not keep the statistics or the cache from being stored.
  auto step = [&failure](auto &&run) {
    try {
      run();
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
        return;
      }
      // The caller is told the first failure only; the later ones here.
      Failure f = Failure::current();
      yurn::Error::error("%s: %s\n", f.name.c_str(), String::forLog(f.message).c_str());
    }
  };
  // The runner and the tasks go in the reverse order of their making. They hold references to the
  // hosts, names, events and scheduler, all of which are still there.
  runner_.reset();
  duplicateTavroDetectorTask_.reset();
  checkUpdatesTask_.reset();
  purgeEventsTask_.reset();
  heartbeatTask_.reset();
  // The queue runs what waits before it goes, while everything its
  // operations use (the event store and its rules) is still there.
  operationQueue_.reset();
  events_.reset();
  // Cancels the processors, waiting for a run, before their work goes.
  ruleManager_.reset();
  ruleActions_.reset();
  // After ruleActions_, which was built with a reference to it.
  accessManager_.reset();
  // Stores the unsent messages while the formats and the sequence are there.
  step([this] { alertManager_->stop(); });
  alertManager_.reset();
  // Its manager is still complete here: the scheduler, the observable, the sequence and the hosts
  // it was built with go later.
  step([this] { statisticsManager_->stop(); });
  statisticsManager_.reset();
  // The tasks, the rule manager and the statistics manager were built on the scheduler, and all of
  // them are gone by now.
  scheduler_.reset();
  // Unloads while the names, the sequence and the manager itself still exist; tearDown() drops
  // them next.
  step([this] { cacheManager_->unload(); });
  // Five are still set at this point: the cache manager, the names, the observable, the system
  // messages and the sequence. The other resets find empty pointers.
  tearDown();
  // The pool may serve a next start.
  database_.setAnswerBound(std::chrono::milliseconds(0));
  // Raised last, so the caller gets the failure with the services gone and the pool's bound
  // lifted.
  if (failure) std::rethrow_exception(failure);
}

// Runs from the container's shutdown hook and again from stop(); the first call sets the bounds
// and a later one leaves them alone. Being noexcept, it would end the process if an exception left
// it.
void Ostrane::stopAsked() noexcept {
  // From here the host writes wait for rows held elsewhere one bound in all:
  // an edit's write the web server waits for before it lets the stop go on,
  // those the queue runs then, the statistics' last store and the unload's.
  if (!started_) return;
  Hosts &hosts = cacheManager_->hosts();
  // Asked for again by stop() after a signal: the bound runs on, and so
  // does what the database was seen to do in it.
  if (hosts.stopAsked()) return;
  hosts.stopping();
  // A database that does not answer costs the stop that bound once, not
  // forever: every connection taken from here is checked by a round trip.
  // Each wait for it has the whole bound, not what the stop's first steps
  // left of it: a database that answers is never taken as not answering.
  database_.setAnswerBound(hosts.lockWait());
}

// Serves the destructor, a failed start() and the end of stop(), so it must work with any mix of
// set and empty pointers; resetting an empty one does nothing. Nothing is stored on purpose here.
void Ostrane::tearDown() noexcept {
  // Comes first because stopAsked() reaches for cacheManager_ whenever the flag is true.
  started_ = false;
  // Tasks and queued operations reach into the model and the managers: they
  // go first.
  runner_.reset();
  duplicateTavroDetectorTask_.reset();
  checkUpdatesTask_.reset();
  purgeEventsTask_.reset();
  heartbeatTask_.reset();
  statisticsManager_.reset();
  operationQueue_.reset();
  events_.reset();
  ruleManager_.reset();
  ruleActions_.reset();
  accessManager_.reset();
  // Follows ruleActions_, which refers to it, and precedes the cache manager, whose message
  // formats and hosts it uses.
  alertManager_.reset();
  scheduler_.reset();
  // The owner of the hosts, host groups, users and message formats goes after the services that
  // were given references to them.
  cacheManager_.reset();
  names_.reset();
  observable_.reset();
  systemMessages_.reset();
  // Last, because the names and the cache manager refer to it, and because start() takes an empty
  // pointer as the sign that all is down.
  sequence_.reset();
}

// Lets run() go on when the stored version equals kSchemaVersion; an older or a newer one is
// refused alike. An empty settings table passes here and is turned down by readOnBoardingState()
// in start().
void Ostrane::checkDatabaseSchema() {
  dunnel::PooledConnection connection = database_.getConnection();
  if (!connection)
    THROW(dunnel::SQLException, "%s",
          "Cannot verify database schema version -- database connection not available");
  // The error for a missing connection is thrown before this block, so it reaches the caller with
  // its own text and without the advice to upgrade.
  try {
    dunnel::ResultSet &result = connection->executeQuery("SELECT schemaversion FROM ostrane;");
    if (result.next()) {
      int version = result.getInt(1);
      if (version != kSchemaVersion)
        THROW(AssertException,
              "Unsupported database schema version: %d -- please run database upgrade script(s) "
              "to update Ostrane to version %s (database schema version %d)",
              version, Runtime::Version, kSchemaVersion);
    }
  } catch (const dunnel::SQLException &e) {
    // A query that fails, for instance because the table or column does not exist, is reported
    // with the expected version and the database's own message.
    THROW(AssertException,
          "Cannot verify database schema version, please investigate if you need to run database "
          "upgrade script(s) to update Ostrane to %s (database schema version %d) -- %s",
          Runtime::Version, kSchemaVersion, e.message());
  }
}

// Blocks for the life of the server. Failures up to and including start() reach the caller
// directly, with nothing to stop; from the routes on, both ways out pass through stop().
void Ostrane::run(Container &container) {
  if (!yurn::File::existFile("/bin/sh"))
    THROW(AssertException, "%s",
          "Could not find /bin/sh on the system. /bin/sh is required by Ostrane to\nexecute alert "
          "programs. Please install sh or link your prefered shell to\n/bin/sh and then restart "
          "Ostrane.\n");
  // Before start(), which loads the model from the tables.
  checkDatabaseSchema();
  // The build and the settings must be in place before start(): it takes the program log from the
  // one and the chat servers, the release feed and the program count from the other.
  build_ = container.getBuild();
  settings_ = settingsOf(*build_->defaultHost());
  // May lower the number of alert programs, so it has to come before start() passes that number to
  // RuleActions.
  keepRoomForPrograms(container);
  start();
  // On the reactor's thread, which is this one while container.start() runs;
  // gone with this call, which the application may not outlive.
  container.setOnShutdown([this] { stopAsked(); });
  // A destructor takes the hook off on the normal and on the throwing way alike. It runs after
  // stop(), as the object lives until run() is left.
  struct Unhook {
    Container &container;
    ~Unhook() { container.setOnShutdown({}); }
  } unhook{container};
  try {
    // Needs the started services: the servlets take references to them, and the accessors fail
    // without them.
    setupRoutes(container);
    container.start();
  } catch (...) {
    try {
      stop();
    } catch (...) {
      // The container's failure is the one to report.
    }
    throw;
  }
  // On this way a failure of stop() does reach the caller, since there is no earlier one to hide.
  stop();
}

// Asks the container to set aside the descriptors that the configured number of programs needs.
// When it grants them all the setting stays; otherwise the number is cut to what fits, with a
// warning.
void Ostrane::keepRoomForPrograms(Container &container) {
  const int wanted = RuleActions::descriptors(settings_.alertPrograms);
  const int kept = container.reserveDescriptors(wanted);
  if (kept >= wanted) return;
  // A program short of descriptors would fail to start again and again;
  // one that waits for its place starts once another ends.
  const int programs = std::max(1, RuleActions::programsWithin(kept));
  yurn::Error::error(
      "Warning: the limit on open files leaves room for %d alert programs running at once, not "
      "the %d of the parameter %s -- at most that many run at once; raise the server's hard "
      "limit on open files to run more\n",
      programs, settings_.alertPrograms, kAlertProgramsParameter);
  // Assigned after the warning, which still has to print the configured number.
  settings_.alertPrograms = programs;
}

// Fills two contexts: the default one with the pages and API servlets, and "/collector" with the
// single servlet that receives from the agents.
void Ostrane::setupRoutes(Container &container) {
  build_ = container.getBuild();
  yurn::Host *host = build_->defaultHost();
  yurn::Context *root = host ? host->getDefaultContext() : nullptr;
  if (root == nullptr) THROW(AssertException, "%s", "Default Context not specified in server.xml");
  if (!onBoardingCompleted_.load())
    root->addFilter(std::make_unique<OnBoardingFilter>(database_, onBoardingCompleted_));
  // Looked up before any servlet is added, so a missing collector context ends the setup early.
  yurn::Context &collector = collectorContext(*host);
  addServlets(*root, build_->connectorsInFileOrder());
  // Built from the managers directly, without the runner. The lambda asks the heartbeat task for
  // its skew at each call, so a changed value is picked up, but it must not be called once
  // heartbeatTask_ has been reset.
  collector.addServlet("CollectorServlet", "/",
                       std::make_unique<CollectorServlet>(
                           *accessManager_, cacheManager_->hosts(), cacheManager_->hostGroups(),
                           *names_, *events_, Runtime::Debug > 0, home_ / "logs",
                           [&heartbeat = *heartbeatTask_] { return heartbeat.getDefaultSkew(); }));
  Routes::addAliases(*root);
}

// Routes supplies the name, pattern and endpoint of each servlet and makeServlet() the object. The
// connectors are merely passed along, for the Admin servlet.
void Ostrane::addServlets(yurn::Context &root,
                          const std::vector<yurn::HttpConnector *> &connectors) {
  Routes::addServlets(root, [&](yurn::Context &context, const Routes::Route &route) {
    makeServlet(context, route, connectors);
  });
}

// Services come from the checked accessors, so a call before start() fails with their message.
// There is no default case: an endpoint without a case of its own registers nothing, so a new one
// in Routes needs a branch here.
void Ostrane::makeServlet(yurn::Context &context, const Routes::Route &route,
                          const std::vector<yurn::HttpConnector *> &connectors) {
  const char *name = route.servlet;
  const char *pattern = route.pattern;
  switch (route.endpoint) {
    case Routes::Endpoint::Dashboard:
      context.addServlet(name, pattern, std::make_unique<DashboardServlet>(runner()));
      break;
    case Routes::Endpoint::Map:
      context.addServlet(
          name, pattern,
          std::make_unique<MapServlet>(runner(), accessManager(), cacheManager().hosts(),
                                       cacheManager().hostGroups(), names()));
      break;
    case Routes::Endpoint::Session:
      context.addServlet(name, pattern, std::make_unique<SessionServlet>(runner()));
      break;
    case Routes::Endpoint::StatusHost:
      context.addServlet(
          name, pattern,
          std::make_unique<StatusServlet>(runner(), accessManager(), cacheManager().hosts(),
                                          cacheManager().hostGroups(), names()));
      break;
    case Routes::Endpoint::Analytics:
      context.addServlet(
          name, pattern,
          std::make_unique<AnalyticsServlet>(runner(), accessManager(), cacheManager().hosts(),
                                             cacheManager().hostGroups(), names()));
      break;
    case Routes::Endpoint::Events:
      // Takes the pool itself in place of the runner, as the uptime servlet below does.
      context.addServlet(name, pattern,
                         std::make_unique<EventsServlet>(accessManager(), database_));
      break;
    case Routes::Endpoint::Uptime:
    case Routes::Endpoint::HostUptime:
      // One class serves both: the overview and one host's report.
      context.addServlet(
          name, pattern,
          std::make_unique<UptimeServlet>(accessManager(), database_, cacheManager().hosts(),
                                          names(), heartbeatTask(), purgeEventsTask()));
      break;
    case Routes::Endpoint::AdminHost:
      context.addServlet(
          name, pattern,
          std::make_unique<HostServlet>(runner(), accessManager(), cacheManager().hosts(), names(),
                                        heartbeatTask()));
      break;
    // The braces are needed: without them the later case labels would jump past the initialization
    // of mail, which does not compile.
    case Routes::Endpoint::AlertMail: {
      // The test talks as the alert manager's client does.
      SMTP::Options mail;
      mail.version = Runtime::Version;
      context.addServlet(
          name, pattern,
          std::make_unique<AlertMailServlet>(runner(), observable(), sequence(),
                                             cacheManager().messageFormats(), std::move(mail)));
      break;
    }
    case Routes::Endpoint::AlertJabber:
      context.addServlet(
          name, pattern,
          std::make_unique<AlertJabberServlet>(runner(), observable(), sequence(), chatOptions()));
      break;
    case Routes::Endpoint::User:
      context.addServlet(
          name, pattern,
          std::make_unique<UserServlet>(runner(), accessManager(), cacheManager().users(),
                                        observable(), systemMessages(), home_));
      break;
    case Routes::Endpoint::Admin:
      // Besides the services it gets the context it is registered in and the connectors in file
      // order.
      context.addServlet(name, pattern,
                         std::make_unique<AdminServlet>(runner(), accessManager(), systemMessages(),
                                                        database_, context, connectors));
      break;
    case Routes::Endpoint::Settings:
      // Gets the running tasks and the statistics manager themselves, the same objects that
      // start() made.
      context.addServlet(name, pattern,
                         std::make_unique<SettingsServlet>(runner(), cacheManager().users(),
                                                           checkUpdatesTask(), purgeEventsTask(),
                                                           statisticsManager(), heartbeatTask()));
      break;
    case Routes::Endpoint::AlertMessages:
      context.addServlet(
          name, pattern,
          std::make_unique<AlertMessagesServlet>(runner(), cacheManager().messageFormats(),
                                                 ruleManager(), observable()));
      break;
    case Routes::Endpoint::HostGroup:
      context.addServlet(name, pattern,
                         std::make_unique<HostGroupServlet>(runner(), cacheManager().hosts(),
                                                            cacheManager().hostGroups(), names()));
      break;
    case Routes::Endpoint::Roles:
      context.addServlet(
          name, pattern,
          std::make_unique<RolesServlet>(runner(), accessManager(), observable(), sequence()));
      break;
    case Routes::Endpoint::Alert:
      context.addServlet(
          name, pattern,
          std::make_unique<AlertServlet>(runner(), ruleManager(), alertManager(),
                                         cacheManager().messageFormats(), cacheManager().users(),
                                         observable(), sequence()));
      break;
    case Routes::Endpoint::Welcome:
      // realm_ is also what start() gave the cache manager.
      context.addServlet(
          name, pattern,
          std::make_unique<WelcomeServlet>(runner(), accessManager(), cacheManager().users(),
                                           realm_, checkUpdatesTask()));
      break;
  }
}

}  // namespace ostrane
