#pragma once
// The alert rules in memory, matched against every stored event, and the
// message settings.
//
// queue() matches one new event against the active rules and, for each rule
// that fires, writes one "actionqueue" row per action row, stamped with the
// time it is due, in the event's transaction; once committed, the processor
// of each kind of action it queued is armed. apply() does the same for the
// reload's active events.
// The queued actions are rows, so a restart loses none of them. The three
// processor tasks ("SMTP processor", "XMPP processor", "Command processor")
// are made and started with the manager, run once shortly after and later
// only when armed; their work, the delivery, is given later through
// setProcessor(). Until then a processor does nothing and its rows stay in
// "actionqueue".
//
// The rules are reloaded whole on "host change", "hostgroup change", "user
// change" and "rule change", each on the notifier's connection; the reload
// then applies the rules changed since its start to the active events, with
// their repeating actions only, each due one repetition later. "message
// settings change" re-reads the settings. Every statement binds its values.
//
// Locks: mutex_ guards the rules and is held for one whole apply (with its
// inserts and the arming), the matching of one queue() (not its insert), one
// reload and one JSON answer (with its queries); matching asks the hosts
// under it, so it comes before any host or host group lock. The settings
// are atomics written without it.
//
// Lifecycle: construct after the scheduler, the observable and the hosts
// (loaded); destroy before them and after the operation queue (the event
// store calls queue()).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Rule.hpp"
#include "thread/Scheduler.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
class PreparedStatement;
}  // namespace dunnel

namespace yurn {
class HttpRequest;
class HttpResponse;
class Observable;
class OutputStream;
}  // namespace yurn

namespace ostrane {

class Hosts;
struct Event;

class RuleManager {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // Sent by whoever changed the rules, or the message settings, with the
  // connection that committed the change.
  static constexpr const char *kRuleChangeTopic = "rule change";
  static constexpr const char *kMessageSettingsChangeTopic = "message settings change";

  // Modes of apply(): a new event, every action due now; a reload, only the
  // repeating actions, each due one repetition from now.
  static constexpr int kNew = 0;
  static constexpr int kRepeat = 1;

  enum class Processor { Smtp = 0, Xmpp = 1, Command = 2 };

  // Reads the settings and the rules through database in one transaction,
  // makes and starts the three processor tasks on scheduler and observes
  // the five topics on observable; groups and service groups are looked up
  // in hosts; now gives the time. All must outlive the object. Raises
  // AssertException "RuleManager: cannot initialize rules, aborting -- no db
  // connection available", "RuleManager: unknown database type: %s", one
  // for an action outside 0..4, and the SQLException of a query. The clock
  // must keep the wall clock's epoch: the tasks are armed by its time.
  RuleManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
              yurn::Scheduler &scheduler, Hosts &hosts, Clock now = defaultClock);
  // Stops observing and cancels the tasks, waiting for a run in progress.
  ~RuleManager();
  RuleManager(const RuleManager &) = delete;
  RuleManager &operator=(const RuleManager &) = delete;

  // The "actionqueue" insert for apply(), prepared on con.
  static dunnel::PreparedStatement &prepare(dunnel::Connection &con);
  // The runs apply() asks of the processors, by Processor, in epoch
  // seconds; 0 for none.
  struct Arming {
    std::int64_t at[3] = {};
    // Takes the sooner run of each from other.
    void add(const Arming &other) {
      for (int p = 0; p < 3; p++)
        if (other.at[p] && (!at[p] || other.at[p] < at[p])) at[p] = other.at[p];
    }
  };
  // Queues through stmt the actions of every active rule updated at or
  // after since that fires for event (mode kNew or kRepeat), and arms the
  // processors that got work. With later, whose stmt writes in a
  // transaction, the processors are not armed but noted in later, for
  // arm(later) once the rows are committed: a run armed before would not
  // see them and leave them waiting until the next arming. Never throws: a
  // failure is logged as "RuleManager_apply: %s: %s", the rows inserted
  // stay and nothing is armed.
  void apply(dunnel::PreparedStatement &stmt, const Event &event, std::int64_t since, int mode,
             Arming *later = nullptr);
  // For the event store: queues on con, in its transaction, every action due
  // now of the active rules that fire for the new event, all in one
  // statement, so that a refused one queues none, and notes their
  // processors' runs in later for arm() once committed. An event no rule
  // fires for touches no table. A failure of the matching is logged as
  // apply() logs it and queues nothing; raises the SQLException of the
  // statement.
  void queue(dunnel::Connection &con, const Event &event, Arming &later);

  // Writes the rules as a JSON array to response: the one of the request
  // parameter "id" (none when no rule has it), or every rule for a missing
  // or empty "id"; the action rows' targets and options are read on con.
  // Raises NumberFormatException for an "id" that is no number and the
  // SQLException of a query.
  void json(yurn::HttpRequest &request, yurn::HttpResponse &response, dunnel::Connection &con);
  // The same for the value of "id" (empty: every rule) on out, uncompressed.
  void json(std::string_view id, yurn::OutputStream &out, dunnel::Connection &con);

  // The message settings: bytes and events of one message, seconds between
  // flushes, seconds a program may run.
  int maxMessageSize() const { return maxMessageSize_.load(); }
  int maxMessageEvents() const { return maxMessageEvents_.load(); }
  int flushInterval() const { return flush_.load(); }
  int programTimeout() const { return programTimeout_.load(); }

  // Whether a rule has exactly this description; its id or -1.
  bool hasRule(std::string_view description);
  std::int64_t getRuleId(std::string_view description);

  // Reloads the rules on con and applies those changed since the start to
  // the active events (the observer of the four change topics). Raises the
  // exception of the reload, with the rules kept as they were.
  void refresh(dunnel::Connection &con);
  // Reads the settings again on con: flush, message size and message events
  // below 1 read 1, 1048576 and 200; the program timeout as stored.
  void updateConfig(dunnel::Connection &con);

  // Gives processor its work; the worker runs on a scheduler worker. When
  // the manager starts going, interrupt (when given) is called before the
  // manager waits for a run in progress: a run that waits must then return.
  void setProcessor(Processor processor, yurn::Task::Worker worker,
                    std::function<void()> interrupt = nullptr);
  // The processor's task, for its epoch of the next run.
  const yurn::Task &task(Processor processor) const;
  // Arms processor to run at epoch second time, unless a sooner run is
  // pending; at least a second from now; nothing for time 0, nor once the
  // manager has started going (a run in progress then arms nothing).
  void arm(Processor processor, std::int64_t time);
  // Arms each processor for its time in arming.
  void arm(const Arming &arming);

  // The cast of a text holding a user id: "SIGNED" on MySQL, "BIGINT" on
  // PostgreSQL (ids are 64 bits), "INTEGER" on SQLite.
  const std::string &integerType() const { return integerType_; }
  std::int64_t now() const { return now_(); }

  static std::int64_t defaultClock();

 private:
  // One actionqueue row of a firing rule.
  struct Queued {
    std::int64_t actionRow = 0;
    int action = 0;
    std::int64_t due = 0;
  };
  // Under mutex_: the rows the active rules updated at or after since that
  // fire for event queue in mode at now, and the runs they ask in arming.
  std::vector<Queued> fired(const Event &event, std::int64_t since, int mode, std::int64_t now,
                            Arming &arming);
  void buildConfig(dunnel::Connection &con);
  using RulesById = std::map<std::int64_t, std::unique_ptr<Rule>>;
  using RulesByDescription = std::unordered_map<std::string, Rule *>;
  // Loads every rule on con into the empty byId and byDescription.
  static void buildRules(dunnel::Connection &con, RulesById &byId,
                         RulesByDescription &byDescription);
  void printRule(yurn::OutputStream &out, const Rule &rule, dunnel::Connection &con);

  dunnel::ConnectionPool &database_;
  yurn::Observable &observable_;
  yurn::Scheduler &scheduler_;
  Hosts &hosts_;
  const Clock now_;
  std::string integerType_;
  std::atomic<int> maxMessageSize_{0};
  std::atomic<int> maxMessageEvents_{0};
  std::atomic<int> flush_{0};
  std::atomic<int> programTimeout_{0};
  // Guards rulesById_ and rulesByDescription_.
  std::mutex mutex_;
  // Ascending id; owns the rules.
  RulesById rulesById_;
  // A later rule of an equal description replaces the earlier one.
  RulesByDescription rulesByDescription_;
  // Written by the constructor and the destructor only.
  yurn::Task *tasks_[3] = {};
  // Given by setProcessor(), called by the destructor.
  std::function<void()> interrupts_[3];
  // Guards stopping_ and makes one arm() whole: the destructor sets
  // stopping_ under it before it cancels a task, so that no run arms a
  // task being cancelled.
  std::mutex armMutex_;
  bool stopping_ = false;
};

}  // namespace ostrane
