/*
 * Keeps two release notices in step with a remote feed, driven by two stored on/off flags. The
 * constructor loads the flags and starts a periodic task if either is set; setTavro and setOstrane
 * go through setCheck, which stores the flag, then starts or stops the task and may run check() on
 * the calling thread. check() gets a line from fetch(), parses it with a ReleaseFeed and compares
 * the versions found with this server's and the hosts'. Of the two mutexes check() takes only
 * statusMutex_, so cancelling the task under switch_ does not deadlock with a running check.
 */
#include "ostrane/CheckUpdatesTask.hpp"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "net/URLConnection.hpp"
#include "ostrane/ReleaseFeed.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "thread/Scheduler.hpp"
#include "thread/Thread.hpp"
#include "util/Str.hpp"

namespace ostrane {

CheckUpdatesTask::CheckUpdatesTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                                   Hosts &hosts, SystemMessages &messages, std::string version,
                                   std::string feed, const yurn::SSLClientConfig *tls)
    : database_(database),
      scheduler_(scheduler),
      hosts_(hosts),
      messages_(messages),
      version_(std::move(version)),
      feed_(std::move(feed)),
      tls_(std::make_unique<yurn::SSLClientConfig>()) {
  // Verification keeps its defaults whatever the host's settings allow.
  if (tls) {
    // Just these two settings are taken over; another one has no effect on the feed until it is
    // copied here too.
    tls_->setCACertificatePath(tls->caCertificatePath());
    tls_->setHandshakeTimeout(tls->handshakeTimeout());
  }
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot initialize the version check -- Database connection not available");
    dunnel::ResultSet &row =
        con->executeQuery("SELECT checktavroversion, checkostraneversion FROM ostrane;");
    if (!row.next())
      THROW(yurn::ServletException, "%s", "Cannot initialize the version check task state");
    // Columns count from 1 in the order of the SELECT list, so the two must change together. Any
    // nonzero value means on.
    tavro_ = row.getInt(1) != 0;
    ostrane_ = row.getInt(2) != 0;
  }
  std::lock_guard lock(switch_);
  if (tavro_ || ostrane_) {
    // The callback keeps this, so the task must be cancelled before the object goes away.
    task_ = scheduler_.startPeriodic("Check for updates", 0, kInterval,
                                     [this](yurn::Task *) { check(); });
    ASSERT_MSG(task_, "%s", "Cannot create the update check task -- the scheduler is stopping");
  }
}

CheckUpdatesTask::~CheckUpdatesTask() {
  std::lock_guard lock(switch_);
  if (!task_) return;
  // An exception leaving a destructor would end the process, so a failed cancel is only logged.
  try {
    task_->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Check for updates: cannot cancel the task -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

std::string CheckUpdatesTask::getStatus() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

const yurn::Task *CheckUpdatesTask::task() const {
  // May wait as long as a feed request, since setCheck holds switch_ while it runs check().
  std::lock_guard lock(switch_);
  return task_;
}

void CheckUpdatesTask::setTavro(bool on) {
  setCheck("checktavroversion", tavro_, SystemMessages::kNewAgentRelease, on);
}

void CheckUpdatesTask::setOstrane(bool on) {
  setCheck("checkostraneversion", ostrane_, SystemMessages::kNewServerRelease, on);
}

void CheckUpdatesTask::setCheck(const char *column, std::atomic<bool> &flag, std::int64_t notice,
                                bool on) {
  std::unique_lock lock(switch_);
  if (flag.load() == on) return;
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot update the version check task -- Database connection not available");
    // column is one of the two names above, never outside text.
    con->execute(std::string("UPDATE ostrane SET ") + column + "=?;", on ? 1 : 0);
  }
  // Set only after the UPDATE went through, so a raised exception leaves flag and row agreeing,
  // and before check(), which reads it.
  flag = on;
  // Needed here because no check() follows when the last flag goes off.
  if (!on) messages_.unset(notice);
  // With both on, switching one off keeps the task and still runs a check for the other.
  if (tavro_ || ostrane_) {
    if (!task_) {
      task_ = scheduler_.startPeriodic("Check for updates", 0, kInterval,
                                       [this](yurn::Task *) { check(); });
      ASSERT_MSG(task_, "%s", "Cannot create the update check task -- the scheduler is stopping");
      yurn::Error::debug("Check for updates started\n");
    }
    check();
  } else if (task_) {
    // Cleared before the cancel, so that if cancel() raises, the destructor does not cancel the
    // same task again.
    yurn::Task *task = std::exchange(task_, nullptr);
    // A run in progress does not take switch_, so waiting for it here ends.
    task->cancel();
    yurn::Error::debug("Check for updates stopped\n");
  }
}

void CheckUpdatesTask::setStatus(const char *format, ...) {
  char text[kStatusSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Logged through "%s" because the finished text may itself hold percent signs, for instance from
  // the address.
  yurn::Error::error("%s\n", text);
  std::lock_guard lock(statusMutex_);
  status_ = text;
}

std::string CheckUpdatesTask::fetch() {
  if (feed_.empty()) {
    // Not a failure to log every day: the settings pages show it.
    std::lock_guard lock(statusMutex_);
    status_ = kNoFeed;
    return {};
  }
  const char *address = feed_.c_str();
  std::unique_ptr<yurn::URL> url = yurn::URL::parse(address);
  // Only TLS: the notices link administrators to what the feed says.
  if (!url || !yurn::Str::startsIgnoringCase(feed_, "https://") ||
      !yurn::Str::equalIgnoringCase(url->getProtocol(), "https")) {
    yurn::Error::error("Connection failed: %s\n", address);
    return {};
  }
  try {
    yurn::Thread::SSLClientScope scope(tls_.get());
    yurn::InputStream *in = url->getInputStream();
    int status = url->getConnection().status();
    // Caught below, so a 404 ends in the status as "Connection to ... failed" with "HTTP status
    // 404" at its end.
    if (status != 200) THROW(yurn::ServletException, "HTTP status %d", status);
    char line[kLineSize];
    // An empty first line is reported here, as check() takes an empty string to mean that fetch()
    // has already dealt with the failure.
    if (!in->readLine(line, sizeof line) || !*line) {
      setStatus("Cannot read from %s", address);
      return {};
    }
    return line;
  } catch (...) {
    Failure f = Failure::current();
    setStatus("Connection to %s failed -- %s: %s", address, f.name.c_str(), f.message.c_str());
    return {};
  }
}

void CheckUpdatesTask::check() {
  std::string line = fetch();
  // Without a line the notices stay as they were: a failed fetch neither sets nor withdraws one.
  if (line.empty()) return;
  ReleaseFeed reader;
  try {
    reader.read(line.c_str());
  } catch (...) {
    Failure f = Failure::current();
    setStatus("Failed to parse response from %s -- %s: %s", feed_.c_str(), f.name.c_str(),
              f.message.c_str());
    return;
  }
  const bool unfinished = reader.state != ReleaseFeed::Done;
  if (unfinished) setStatus("The JSON parser is in unexpected state: %d", reader.state);

  const Release &server = reader.server;
  // Equality ignoring case decides, not order: 2.0B and 2.0b count as the same version. A flag
  // that is off or an empty version withdraws the notice.
  if (ostrane_ && !server.version.empty() &&
      !yurn::Str::equalIgnoringCase(server.version, version_))
    messages_.set(SystemMessages::kNewServerRelease, SystemMessages::Notice, server.date,
                  ReleaseFeed::announcement("Ostrane", server));
  else
    messages_.unset(SystemMessages::kNewServerRelease);

  const Release &agent = reader.agent;
  // One host with a differing version is enough. Without hosts, or with the condition below false,
  // it stays false and the notice is withdrawn.
  bool behind = false;
  if (tavro_ && agent.date > kAgentReleaseFloor && !agent.version.empty())
    hosts_.mapRead([&](const HostObject &host) {
      if (!yurn::Str::equalIgnoringCase(host.version, agent.version)) behind = true;
    });
  if (behind)
    messages_.set(SystemMessages::kNewAgentRelease, SystemMessages::Notice, agent.date,
                  ReleaseFeed::announcement("Tavro", agent));
  else
    messages_.unset(SystemMessages::kNewAgentRelease);

  // Skipped after an unexpected parser state, so "Success" does not overwrite the message set
  // above.
  if (!unfinished) {
    std::lock_guard lock(statusMutex_);
    status_ = "Success";
  }
}

}  // namespace ostrane
