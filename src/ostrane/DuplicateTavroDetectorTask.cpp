/*
 * Finds hosts whose agent address flips back and forth and keeps one notice for each. The query
 * returns one row per host and address with its count, ordered by host, so a single pass with one
 * accumulator can judge each host when the next begins. Notices are changed only after all rows
 * are read and the connection has gone out of scope. The set of hosts warned of is kept between
 * checks so that the next one knows which notices to withdraw.
 */
#include "ostrane/DuplicateTavroDetectorTask.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/Name.hpp"
#include "core/String.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "thread/Scheduler.hpp"
#include "util/Arena.hpp"

namespace ostrane {

namespace {

// One host's addresses as the query gives them.
struct Seen {
  std::int64_t hostId = 0;
  std::string text;
  // addresses counts the distinct addresses and logged sums how often they were logged; comparing
  // the two separates alternation from a simple change.
  int addresses = 0;
  std::int64_t logged = 0;
};

// The host name and the addresses come from agents: HTML-encoded, since the
// notice is shown as HTML.
std::string encoded(yurn::Arena &arena, const std::string &text) {
  return String::entityify(&arena, text.c_str());
}

}  // namespace

DuplicateTavroDetectorTask::DuplicateTavroDetectorTask(dunnel::ConnectionPool &database,
                                                       yurn::Scheduler &scheduler, Name &names,
                                                       SystemMessages &messages, Clock now)
    : database_(database), names_(names), messages_(messages), now_(std::move(now)) {
  // The callback holds this, which is why the destructor has to cancel the task. A check may start
  // on a worker before the constructor returns; it uses members initialised before this body and
  // not task_.
  yurn::Task *task = scheduler.startPeriodic(
      "Automatic detection of Tavro agents with duplicate ID", 0, static_cast<double>(kWindow),
      [this](yurn::Task *) { check(now_()); });
  ASSERT_MSG(task, "%s",
             "Cannot create the duplicate agent detection -- the scheduler is stopping");
  task_ = task;
}

DuplicateTavroDetectorTask::~DuplicateTavroDetectorTask() {
  // An exception must not leave a destructor, so a failed cancel is only logged.
  try {
    task_->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("DuplicateTavroDetector: cannot cancel the task -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

std::int64_t DuplicateTavroDetectorTask::defaultClock() {
  return static_cast<std::int64_t>(time(nullptr));
}

void DuplicateTavroDetectorTask::check(std::int64_t now) {
  // Held for the whole check, notices included, so that two checks cannot mix their changes to the
  // notices and to warned_.
  std::lock_guard lock(mutex_);
  std::vector<Seen> alternating;
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot detect tavro agents with duplicate ID -- database connection not available");
    dunnel::ResultSet &rows = con->executeQuery(
        "SELECT host.id, host.nameid, statistics_string.value, COUNT(*) FROM host, service, "
        "statistics, statistics_string WHERE host.id=service.hostid AND "
        "service.id=statistics.serviceid AND statistics.id=statistics_string.statisticsid AND "
        "statistics.type=? AND statistics_string.collectedsec > ? GROUP BY host.id, host.nameid, "
        "statistics_string.value ORDER BY host.id, statistics_string.value;",
        kAddressChange, now - kWindow);
    yurn::Arena arena;
    Seen host;
    auto end = [&] {
      // A logged twice and B once gives 2 addresses and 3 entries, so the host alternated. A and B
      // logged once each gives 2 and 2, which is a plain move and no warning.
      if (host.addresses > 1 && host.addresses < host.logged) alternating.push_back(host);
    };
    while (rows.next()) {
      std::int64_t id = rows.getLLong(1);
      // The test for zero addresses starts the first host whatever its id is; end() then does
      // nothing, as the empty accumulator does not qualify.
      if (host.addresses == 0 || id != host.hostId) {
        end();
        std::optional<std::string_view> name = names_.string(rows.getLLong(2));
        host = Seen{id,
                    "The host " + encoded(arena, std::string(name.value_or(""))) +
                        " gets reports from multiple Tavro agents under the same identity (e.g. "
                        "cloned system image). Please reset the tavro id on all but one of the "
                        "following machines: ",
                    0, 0};
      }
      if (host.addresses > 0) host.text += ", ";
      host.text += encoded(arena, rows.getText(3).value_or(""));
      host.addresses++;
      host.logged += rows.getLLong(4);
    }
    // The last host has no following row to close it.
    end();
  }
  std::unordered_set<std::int64_t> warned;
  for (Seen &host : alternating) {
    messages_.set(host.hostId, SystemMessages::Warning, now, host.text + "\n");
    warned.insert(host.hostId);
  }
  // With 4 and 7 warned of before and 7 and 9 now, only the notice of 4 is withdrawn; 7 has just
  // been set again with the new time.
  for (std::int64_t id : warned_)
    if (!warned.count(id)) messages_.unset(id);
  warned_ = std::move(warned);
}

}  // namespace ostrane
