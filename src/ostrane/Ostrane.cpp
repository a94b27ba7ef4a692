#include "ostrane/Ostrane.hpp"

#include <exception>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "SQLException.hpp"
#include "core/CacheManager.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/StatisticsManager.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "runtime/Runtime.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Observable.hpp"

namespace ostrane {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

namespace {

template <typename T>
T &made(const std::unique_ptr<T> &service) {
  ASSERT_MSG(service, "%s", "The server's services are not started");
  return *service;
}

}  // namespace

Ostrane::Ostrane(dunnel::ConnectionPool &database, yurn::Realm &realm, std::filesystem::path home,
                 std::vector<std::string> defaultPasswords)
    : database_(database),
      realm_(realm),
      home_(std::move(home)),
      defaultPasswords_(std::move(defaultPasswords)) {}

Ostrane::~Ostrane() { tearDown(); }

SystemMessages &Ostrane::systemMessages() const { return made(systemMessages_); }
yurn::OperationQueue &Ostrane::operationQueue() const { return made(operationQueue_); }
yurn::Observable &Ostrane::observable() const { return made(observable_); }
yurn::Scheduler &Ostrane::scheduler() const { return made(scheduler_); }
Sequence &Ostrane::sequence() const { return made(sequence_); }
Name &Ostrane::names() const { return made(names_); }
CacheManager &Ostrane::cacheManager() const { return made(cacheManager_); }
StatisticsManager &Ostrane::statisticsManager() const { return made(statisticsManager_); }

void Ostrane::start() {
  ASSERT_MSG(!started_ && !sequence_, "%s", "The server's services are started already");
  try {
    sequence_ = std::make_unique<Sequence>();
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
    cacheManager_->load();
    statisticsManager_ = std::make_unique<StatisticsManager>(database_, *scheduler_, *observable_,
                                                             *sequence_, cacheManager_->hosts());
    statisticsManager_->start();
  } catch (...) {
    tearDown();
    throw;
  }
  started_ = true;
}

void Ostrane::stop() {
  if (!started_) return;
  started_ = false;
  std::exception_ptr failure;
  auto step = [&failure](auto &&run) {
    try {
      run();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  // The queue runs what waits before it goes, while everything its
  // operations use is still there.
  operationQueue_.reset();
  step([this] { statisticsManager_->stop(); });
  statisticsManager_.reset();
  scheduler_.reset();
  step([this] { cacheManager_->unload(); });
  tearDown();
  if (failure) std::rethrow_exception(failure);
}

void Ostrane::tearDown() noexcept {
  started_ = false;
  // Tasks and queued operations reach into the model: they go first.
  statisticsManager_.reset();
  operationQueue_.reset();
  scheduler_.reset();
  cacheManager_.reset();
  names_.reset();
  observable_.reset();
  systemMessages_.reset();
  sequence_.reset();
}

void Ostrane::checkDatabaseSchema() {
  dunnel::PooledConnection connection = database_.getConnection();
  if (!connection)
    THROW(dunnel::SQLException, "%s",
          "Cannot verify database schema version -- database connection not available");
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
    THROW(AssertException,
          "Cannot verify database schema version, please investigate if you need to run database "
          "upgrade script(s) to update Ostrane to %s (database schema version %d) -- %s",
          Runtime::Version, kSchemaVersion, e.message());
  }
}

void Ostrane::run(Container &container) {
  if (!yurn::File::existFile("/bin/sh"))
    THROW(AssertException, "%s",
          "Could not find /bin/sh on the system. /bin/sh is required by Ostrane to\nexecute alert "
          "programs. Please install sh or link your prefered shell to\n/bin/sh and then restart "
          "Ostrane.\n");
  checkDatabaseSchema();
  start();

  // Still to come, in this order, between the services and the start: the
  // periodic tasks, the first-run filter on the default context, and the
  // routes of the web interface, the JSON API and the "/collector" context,
  // each made with what it uses from here.

  try {
    container.start();
  } catch (...) {
    try {
      stop();
    } catch (...) {
      // The container's failure is the one to report.
    }
    throw;
  }
  stop();
}

}  // namespace ostrane
