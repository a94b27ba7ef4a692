#pragma once
// The work of the rule manager's three processors: the due "actionqueue"
// rows become mail, instant messages and alert program runs.
//
// A mail or instant-message run reads the due rows with their events and
// recipients, combines the events of one recipient into one message built
// from the alert message format (mail only with a flush above 1 second) and
// hands the messages to the alert manager; a row whose recipient is missing
// or invalid is skipped and logged, the others still go out. A command run
// starts the rule's program through "/bin/sh -c" once per due row, target
// and option value (none needed), with the event in its environment; the
// program gets only that environment, is killed after its time-out and its
// exit status and output go to the program log (the default host's log);
// the run does not wait for it. At most a set number of alert programs run
// at once: a command pass reads only as many due rows, in the order they
// came (due time, then the event as stored), as the programs it may start,
// and a row's programs start together once each finds a place (a row with
// more programs than the bound waits until none runs, then runs beyond it
// alone), so that no stop falls between them (the next start would run
// those started again); the row leaves the table once they have started
// (but see the stop below). The others stay
// due in the table, so none is held in memory or lost by a crash, and none
// is dropped. A program that cannot be started for want of descriptors or
// processes is logged and leaves its row due: the run ends, and the next
// comes a second later. The command task's run makes passes
// while programs are due, waiting between them for a place to be freed, so
// that the end of a program starts the next due one at once; it returns
// once nothing more is due, when the reactor has stopped (the rows then wait
// for the next start) or when the rule manager goes.
//
// Every run ends by rescheduling the repeating rows it handled, dropping
// the rows of events no longer active and deleting the handled rows, in the
// transaction that stores the run's messages in the alert manager's queue
// (so a crash neither loses nor doubles one), then hands the messages over
// and arms its task for the next due row. A run handles only rows that
// were due when it read them: a row queued during the run, in the same
// second too, waits for the next run; a mail or instant-message run reads
// the due rows alone, and a rescheduled one whose event has ended is
// dropped unsent. Every SQL value is bound.
//
// A row another session holds (a transaction left open at a database
// prompt) is waited for no longer than the lock bound of the server's
// writes (LockWait; at the stop what is left of its one bound). A mail or
// instant-message run that meets it fails when the bound passes, as a
// refused one does: its messages are given up, its rows stay due and the
// next run, a second later, makes them again. A command pass waits for no
// held row: when its cleanup cannot be done at once, its rows, whose
// programs have started, go to the settler, a thread of its own that
// retries each on a connection of its own (each second without a wait where
// rows are held one by one, else with the bound), while the passes
// go on starting the programs due behind them. Until a row is settled it
// stays due in the table but no pass starts its programs again; a row the
// stop still cannot settle runs again at the next start (at least once), and
// the error log says how many.
//
// A row leaves the table once its programs have started, so a program the
// stop of the event loop kills (one with a time-out, still running) would
// never do its work: before the first such kill the rows of the programs
// still running are put back, due at once, on a connection that answers
// within a second, asked once for all of them, each write waiting for a
// held row as the stop's other writes that must not be lost do. Only the
// programs whose row was written are killed, and run whole at the next
// start (at least once: programs of that row that had ended run again). A
// program whose row could not be written (no database, a row or the table
// held elsewhere), or is still due (its cleanup not done yet, which would
// take the row put back), is left to finish, as after a crash; the error
// log says how many. A row whose action row is gone has nothing to run. A
// program without a time-out, which the stop lets live on, and one the stop
// meets after this object went, are left to finish.
//
// Lifecycle: construct after the rule manager, the alert manager, the
// access manager and the caches; the constructor gives the rule manager the
// three workers. Destroy after the rule manager, whose destruction tells a
// command run that waits for a place to return, then cancels the tasks and
// waits for a run in progress; the destruction settles what it can of the
// rows left to the settler.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ConnectionPool.hpp"
#include "system/ProgramQueue.hpp"

namespace dunnel {
class Connection;
}  // namespace dunnel

namespace yurn {
class Command;
class Logger;
class Process;
}  // namespace yurn

namespace ostrane {

class AccessManager;
class AlertManager;
class Message;
class MessageFormats;
class Name;
class RuleManager;

class RuleActions {
 public:
  // Action selectors of the action rows.
  static constexpr int kMailToUser = 0;
  static constexpr int kMailToAddress = 1;
  static constexpr int kInstantToUser = 2;
  static constexpr int kInstantToAddress = 3;
  static constexpr int kProgram = 4;
  // Alert programs running at once unless set otherwise.
  static constexpr int kPrograms = 8;
  // The most descriptors that many alert programs running at once hold in
  // the server (a pass starts them one at a time), and the most programs
  // whose descriptors fit in a number of them (0 when not even one's do).
  static int descriptors(int programs) noexcept;
  static int programsWithin(int descriptors) noexcept;

  // The event fields a template and a program environment show.
  struct EventRow {
    std::int64_t eventId = 0;
    std::int64_t hostNameId = 0;
    std::int64_t collectedsec = 0;
    std::int64_t serviceNameId = 0;
    std::uint32_t event = 0;
    int state = 0;
    int action = 0;
    std::optional<std::string> message;
  };

  // The texts an alert program finds in its environment.
  struct ProgramEvent {
    std::string event;
    std::string service;
    std::string date;
    std::string host;
    std::string action;
    std::string description;
  };

  // All must outlive the object, programLog too (the end of a program may
  // come after the object is gone); the time is the rule manager's clock.
  // programLog gets each program's exit status, output and error lines and
  // its time-out; without one they go to standard output (Error::info) and
  // the time-out to the error log. At most programs alert programs run at
  // once. writeWait gives the bound of a write begun now for a row another
  // session holds (the hosts' writeWait(): at the stop what is left of its
  // one bound); without it LockWait::kDefault. stopWrites gives the bound
  // of the stop's writes that must not be lost; without it writeWait. Raises
  // AssertException when programs is below 1.
  struct StopWrites {
    // The bound of such a write begun now on a connection (the hosts'
    // eventWait(): on SQLite the server's own writers hold the one lock too).
    std::function<std::chrono::milliseconds(const dunnel::Connection &)> wait;
    // Told that such a write on a connection was refused for a held lock
    // (the hosts' failedAtStop()).
    std::function<void(const dunnel::Connection &)> refused;
  };
  RuleActions(dunnel::ConnectionPool &database, RuleManager &rules, AlertManager &alerts,
              AccessManager &access, MessageFormats &formats, Name &names,
              yurn::Logger *programLog = nullptr, int programs = kPrograms,
              std::function<std::chrono::milliseconds()> writeWait = {},
              StopWrites stopWrites = {});
  // Settles what it can of the rows left to the settler; a failure is
  // logged.
  ~RuleActions();
  RuleActions(const RuleActions &) = delete;
  RuleActions &operator=(const RuleActions &) = delete;

  // One run of the mail and the instant-message processor, as its task
  // makes it, and one pass of the command processor (its task makes passes
  // until nothing more is due). Without a free connection nothing happens.
  // Raises the SQLException of a query or of the cleanup, with the rows left
  // due, and the AssertException of a program that cannot be prepared (a
  // program that cannot be started is logged); a command pass whose cleanup
  // fails leaves its rows to the settler.
  void processMail();
  void processInstant();
  void processCommand();

  // text with each "$ACTION", "$DATE", "$DESCRIPTION", "$EVENT", "$HOST"
  // and "$SERVICE" of it replaced by row's value, in one pass: a value is
  // inserted as it is, never searched for placeholders again. In html mode
  // the description, host and service are entity-encoded and a missing one
  // is empty; in plain mode a missing one leaves its placeholder. The result
  // is cut at limit bytes, and its building stops there.
  std::string expand(const EventRow &row, std::string_view text, bool html,
                     std::size_t limit = std::string::npos) const;

  // The environment a program gets for row and the option value, as
  // NAME=value entries in order (PATH first).
  std::vector<std::string> environment(const EventRow &row,
                                       const std::optional<std::string> &options) const;

  // Readies command to run line as every alert program runs: "/bin/sh -c"
  // with line as one argument, an environment of PATH, the TAVRO_ variables
  // of event and then the NAME=value pairs of options (which may replace
  // them), and killed, with a log line, when it still runs timeout seconds
  // after its start (never for 0 or below), the line going to log, or to
  // the error log without one. Raises the AssertException of Command for a
  // missing "/bin/sh".
  static void prepareProgram(yurn::Command &command, const ProgramEvent &event,
                             const std::optional<std::string> &options, const std::string &line,
                             int timeout, yurn::Logger *log = nullptr);

 private:
  // (actionrowid, eventid) of the rows a run handles.
  using Keys = std::set<std::pair<std::int64_t, std::int64_t>>;
  using Messages = std::vector<std::unique_ptr<Message>>;
  struct Repeat {
    std::int64_t actionRow;
    std::int64_t event;
    std::int64_t repetition;
    // Every due row of the pair was rescheduled and its event is no longer
    // active: nothing is sent for it.
    bool ended = false;
  };
  // A due row a message run took, locked, by its whole key.
  struct Taken {
    std::int64_t actionRow;
    std::int64_t event;
    std::int64_t processAt;
  };

  // A run that met no database connection, or failed, leaves its rows due
  // with nothing armed for them: the next event of a rule could be long in
  // coming. It arms its processor again a second later, as one short of
  // descriptors does; a run that ended arms only for a row still queued, so
  // that an idle server does not poll.
  void retryLater(int processor);
  void processMessages(int type);
  // One run of processMessages.
  void passMessages(int type);
  ProgramEvent programEvent(const EventRow &row) const;
  // The due rows of actions, with their repetition, one per action row and
  // event.
  std::vector<Repeat> dueRows(dunnel::Connection &con, const char *actions, std::int64_t now);
  // Reschedules the repeating rows of due and deletes the others, as long
  // as they are due at now.
  static void settle(dunnel::Connection &con, const std::vector<Repeat> &due, std::int64_t now);
  // Handled rows of one action row settled by one statement.
  static constexpr std::size_t kChunk = 200;
  // Stores made and reschedules or deletes the rows of due in one
  // transaction, dropping the rows of inactive events, then hands made to
  // the alert manager (emptying it) and arms processor for the next due row
  // plus add. When the transaction fails made is left as it is, to be
  // given up, and the rows stay due. A command run leaves the due rows it
  // did not take.
  void cleanup(dunnel::Connection &con, int processor, const char *actions,
               const std::vector<Repeat> &due, std::int64_t now, int add, Messages &made,
               const std::vector<Taken> *taken = nullptr);
  // Locks the due rows of actions no other session holds, in the open
  // transaction, and returns those of the pairs of action row and event
  // taken whole; the others are left to a later run.
  static std::vector<Taken> takeDue(dunnel::Connection &con, const char *actions, std::int64_t now);
  // settle() for the rows taken, each found by its whole key, so that no
  // statement meets a row another session holds.
  static void settleTaken(dunnel::Connection &con, const std::vector<Taken> &taken,
                          const std::vector<Repeat> &due, std::int64_t now);
  // settle() by chunks of one action row, each found by its keys; a chunk
  // refused for a row another session holds (or one the statement met on
  // its way) is settled row by row, leaving the held ones where leaveHeld,
  // else raising the refusal. In a transaction begun with UndoStatement.
  static void settleAround(dunnel::Connection &con, const std::vector<Repeat> &rows,
                           std::int64_t now, bool leaveHeld);
  // Deletes rows by their whole keys in the same way, leaving held ones.
  static void deleteAround(dunnel::Connection &con, std::vector<Taken> rows);
  // Deletes the rows of a kind (ofKind, a condition on actionrowid) of
  // events no longer active that were rescheduled, by their keys.
  void dropEnded(dunnel::Connection &con, const std::string &ofKind, std::int64_t now);
  // Settles the due rows of program actions without a program by their
  // keys, leaving one another session holds to a later pass.
  static void settleIdle(dunnel::Connection &con, std::int64_t now);
  // The transaction of cleanup(), or its end where the run began it (taken
  // given: the rows are those taken, the others are left as they are);
  // raises its failure after the rollback.
  void store(dunnel::Connection &con, int processor, const char *actions,
             const std::vector<Repeat> &due, std::int64_t now, Messages &made,
             const std::vector<Taken> *taken = nullptr);
  // Arms processor for the earliest queued row of actions plus add.
  void armNext(dunnel::Connection &con, int processor, const char *actions, int add);
  using Key = std::pair<std::int64_t, std::int64_t>;
  // The due time of the earliest queued program row not left to the
  // settler (those wait for it, not for a run), or 0.
  std::int64_t firstProgramDue(dunnel::Connection &con);
  struct DuePrograms {
    // The first count due rows of action rows with a program, in the order
    // they came.
    std::vector<Repeat> rows;
    // A due row was left out.
    bool more = false;
  };
  // Rows in skip, whose programs have started, are passed over.
  DuePrograms firstDuePrograms(dunnel::Connection &con, std::int64_t now, int count,
                               const std::set<Key> &skip);
  // Locks the due rows of key in the open transaction and returns them;
  // none, leaving them to a later pass, when another session holds one.
  static std::vector<Taken> takeProgramRow(dunnel::Connection &con, const Key &key,
                                           std::int64_t now);
  // One pass of the command processor; true when due programs were left
  // for want of a place, and waits true when the next of them waits for a
  // program to end; false also when a program could not be started for
  // want of descriptors or processes.
  bool startDuePrograms(bool &waits);
  // startDuePrograms, retried later when it fails.
  bool startOrRetry(bool &waits);
  // The command task's run: passes while programs are due, each after a
  // place has been freed.
  void runPrograms();
  // What the stop's put-back did with the rows of running programs.
  struct PutBack {
    // Queued again, or needing no program of theirs any more: their
    // programs may be killed.
    std::set<Key> done;
    // Why each of the others was not, its programs left to finish.
    std::map<Key, std::string> left;
  };
  // The rows of the programs with a time-out, shared with the programs,
  // whose stop may come after this object went.
  struct Killed {
    std::mutex mutex;
    struct Running {
      // The row's programs started and not known to have ended.
      std::vector<std::weak_ptr<yurn::Process>> programs;
      // The due time of the pass that started them.
      std::int64_t due = 0;
    };
    std::map<Key, Running> running;  // guarded by mutex
    // This object while it lives, null once it went: a program the stop
    // meets then is left to finish, as nothing would queue its row again;
    // guarded by mutex.
    RuleActions *owner = nullptr;
    // The put-back's outcome, learned at the first program the stop is to
    // kill and kept for the others; guarded by mutex.
    std::optional<PutBack> putBack;
  };
  // What a program with a time-out carries to its callbacks.
  struct Run {
    std::shared_ptr<Killed> killed;
    Key key;
    // The time of the pass that started it.
    std::int64_t due = 0;
    yurn::Logger *log = nullptr;
  };
  // The start of a program with a time-out, and its exit: from one to the
  // other the stop would cut its row's work short.
  static void onRunExec(yurn::Process &process, void *ctx);
  static void onRunExit(yurn::Process &process, void *ctx);
  // Queues the rows of running (by the due time of the pass that started
  // their programs) again, due then, unless a row is due still or its
  // action row is gone, on a connection that answers within a second, each
  // write waiting as stopWait() has it.
  PutBack putBackRunning(const std::map<Key, std::int64_t> &running) noexcept;
  // Settles the rows still left to the settler, each write waiting as
  // stopWait() has it.
  void settleAtStop() noexcept;
  // A connection that answered within kStopAnswer, on SQLite one opened
  // when none is idle; raises SQLException when none did.
  dunnel::PooledConnection answeringAtStop();
  // The bound of a write at the stop that must not be lost, on con.
  std::chrono::milliseconds stopWait(const dunnel::Connection &con) const;
  // Tells of such a write refused for a held lock on con.
  void refusedAtStop(const dunnel::Connection &con) const;

  // The bound of a write begun now.
  std::chrono::milliseconds writeWait() const;
  // The bound of a cleanup that leaves a held row to the settler: none
  // where rows are held one by one; on SQLite the one write lock is the
  // server's own writers' too, so it waits as any write.
  std::chrono::milliseconds noWait(const dunnel::Connection &con) const;
  // A row whose programs have started and whose cleanup the pass could not
  // do: the pass's time, as the cleanup's now, and the row's repetition.
  struct Unsettled {
    std::int64_t now = 0;
    std::int64_t repetition = 0;
    // Settled by the settler: the pass forgets it once the table no longer
    // has it due at now.
    bool settled = false;
  };
  // Hands the rows of due, due at now, to the settler.
  void leaveToSettler(const std::vector<Repeat> &due, std::int64_t now);
  // The rows left to the settler that the table has no longer due at their
  // time are forgotten, on con.
  void forgetSettled(dunnel::Connection &con);
  // Reschedules or deletes the row key due at its time in a transaction of
  // its own: true when done, false when a lock another session holds was
  // not granted within the bound (its text in refusal, unless one is there
  // already); raises another failure after the rollback.
  static bool settleOne(dunnel::Connection &con, const Key &key, const Unsettled &row,
                        std::string &refusal);
  // The settler's thread: rounds while rows are left to it. A round tries
  // each row without a wait, then, on SQLite, waits for the oldest still
  // held the bound at most; a round that settled none is followed by a
  // pause of a second.
  void settleLeft(std::stop_token stop);
  // One round over rows, ended early by stop; the keys settled.
  std::vector<Key> settleRound(const std::vector<std::pair<Key, Unsettled>> &rows,
                               std::stop_token stop, std::string &failure);

  dunnel::ConnectionPool &database_;
  RuleManager &rules_;
  AlertManager &alerts_;
  AccessManager &access_;
  MessageFormats &formats_;
  Name &names_;
  yurn::Logger *const programLog_;
  // Makes the command passes one at a time.
  std::mutex passMutex_;
  // The programs already started of rows that stay due because a later one
  // of them could not be started, by (actionrowid, eventid); guarded by
  // passMutex_.
  std::map<Key, std::size_t> started_;
  // Rows another session held, by (actionrowid, eventid), with the time a
  // pass found them held: passed over for a while, so that the passes of a
  // backlog do not try them again and again; guarded by passMutex_.
  std::map<Key, std::chrono::steady_clock::time_point> held_;
  // Guards freed_ and stopping_.
  std::mutex wakeMutex_;
  std::condition_variable placeFreed_;
  // A place was freed, or the queue closed, since the pass began.
  bool freed_ = false;
  // The rule manager is going: a run returns.
  bool stopping_ = false;
  const std::shared_ptr<Killed> killed_ = std::make_shared<Killed>();
  const std::function<std::chrono::milliseconds()> writeWait_;
  const StopWrites stopWrites_;
  // Guards unsettled_; the settler waits on settleWake_ for a row.
  std::mutex settleMutex_;
  std::condition_variable_any settleWake_;
  // The rows left to the settler, by (actionrowid, eventid); added and
  // forgotten by the passes, settled by the settler.
  std::map<Key, Unsettled> unsettled_;
  // Ended by the destructor before the rows it left are settled there.
  std::jthread settler_;
  // Last, so that its callbacks end before the members above go.
  yurn::ProgramQueue programs_;
};

}  // namespace ostrane
