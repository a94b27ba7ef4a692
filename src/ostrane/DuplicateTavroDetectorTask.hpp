#pragma once
// Warns of agents that report under one agent id, as when a machine image
// with an installed agent was cloned: the server then sees one host whose
// address keeps changing. The collector logs each change of a host's agent
// address as a text of statistics type 79 on the host's agent service; the
// scheduler task "Automatic detection of Tavro agents with duplicate ID"
// looks at those of the last 5 minutes every 5 minutes (on the wall-clock
// multiples of 300 seconds) and sets a warning on the system notices, keyed
// by the host's id, for each host whose address alternates: more than one
// address, logged more times than there are addresses. A warning goes at the
// first check in which its host no longer qualifies. Nothing is written to
// the database.
//
// Threads: checks run on a scheduler worker, or on the caller's thread when
// called directly; mutex_ orders them and guards warned_.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Scheduler;
class Task;
}  // namespace yurn

namespace ostrane {

class Name;
class SystemMessages;

class DuplicateTavroDetectorTask {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // The statistics type of a logged agent address change.
  static constexpr int kAddressChange = 79;
  // Seconds of history each check looks at, and between checks.
  static constexpr std::int64_t kWindow = 300;

  // Reads the logged addresses from database, host names from names, warns
  // on messages; the task goes on scheduler and checks at now(). All must
  // outlive the object. Raises AssertException when the scheduler is
  // stopping.
  DuplicateTavroDetectorTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                             Name &names, SystemMessages &messages, Clock now = defaultClock);
  // Cancels the task, waiting for a check in progress.
  ~DuplicateTavroDetectorTask();
  DuplicateTavroDetectorTask(const DuplicateTavroDetectorTask &) = delete;
  DuplicateTavroDetectorTask &operator=(const DuplicateTavroDetectorTask &) = delete;

  // A check at now over the addresses logged after now - kWindow: warns of
  // each alternating host, with timestamp now, and withdraws the warnings
  // of the previous check whose hosts no longer qualify. Raises
  // SQLException "Cannot detect tavro agents with duplicate ID -- database
  // connection not available" and the SQLException of the query, changing
  // no notice.
  void check(std::int64_t now);

  const yurn::Task *task() const { return task_; }

  static std::int64_t defaultClock();

 private:
  dunnel::ConnectionPool &database_;
  Name &names_;
  SystemMessages &messages_;
  const Clock now_;
  std::mutex mutex_;
  // The hosts the last check warned of.
  std::unordered_set<std::int64_t> warned_;
  yurn::Task *task_ = nullptr;
};

}  // namespace ostrane
