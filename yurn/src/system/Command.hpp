#pragma once
// An external program to run: its path and arguments, its whole environment,
// the user and group it runs as, its working directory and up to three
// callbacks. execute() starts it and returns at once; the started child is a
// Process, reachable only through the callbacks:
//
// - onExec(process, ctx) in the calling thread, right after the start, once
//   the child watcher and the time-out timer are in place (so onTimeout may
//   run before, during or after it; onExit, which waits for the output read
//   after onExec, only after it);
// - onExit(process, ctx) on a worker once the child has ended, its status
//   is known and its output has been read;
// - onTimeout(process, ctx) on a worker when the child still runs timeout
//   seconds after its start; it decides what becomes of the child (onExit
//   follows with the real status once the child ends).
//
// With any callback set, the child's standard input, output and error are
// pipes the Process offers as streams (its output read while it runs, see
// Process); without, they are "/dev/null" and the child runs unobserved. The
// child gets exactly the command's environment (the server's own is not
// inherited), no descriptor of the server above 2, a session of its own, and
// the path as given (no search of PATH).
//
// The child is made with posix_spawn, which shares the server's memory until
// the program runs instead of copying it: the server's other threads go on
// meanwhile. Signals the server handles are reset to their defaults, those it
// ignores stay ignored (the server ignores SIGHUP; the child's own session
// keeps any terminal's hang-up away anyway). A child with pipes starts with
// SIGPIPE ignored instead: a program the server leaves running at its stop,
// or that outlives a crash of the server, then sees its writes to the pipes
// fail (EPIPE) and goes on to its end, where the signal would kill it at
// the first line it prints. While the server runs its pipes have a reader
// and nothing changes; a program that wants the signal back for pipes of its
// own sets it itself. A command that takes another group or user, one with
// pipes while the server does not ignore SIGPIPE itself, and one whose start
// posix_spawn refuses, is started with fork instead, whose child changes its
// ids and reports its own failures as below.
//
// Failures in the child go to the error log and to the child's standard
// error; a child that cannot change to its directory, open "/dev/null" or
// execute the program ends with the error number as its status, one that
// cannot take its group or user ends with IdentityFailed.
//
// A command keeps no lock: one thread prepares and executes it, and may
// execute it again after changes.

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "system/Process.hpp"
#include "system/ProgramQueue.hpp"
#include "util/List.hpp"

namespace yurn {

class Arena;

class Command {
 public:
  using Callback = Process::Callback;

  // The one entry of a new command's environment.
  static inline const char *Path = "PATH=/bin:/usr/bin:/usr/local/bin:/opt/csw/bin:/usr/sfw/bin";
  // The exit status of a child that could not change its group or user.
  static constexpr int IdentityFailed = 127;
  // Descriptors the server holds for a program started with a callback:
  // while it runs, the read ends of its output and error and its pidfd;
  // while execute() makes it, also the write end of its input and the
  // child's ends of the three pipes.
  static constexpr int kRunningDescriptors = 3;
  static constexpr int kStartingDescriptors = 7;

  // A heap command: uid, gid and timeout 0, the environment holding Path, no
  // arguments, no directory, no callbacks.
  Command();
  // The same living in arena, its strings and lists too; it goes with the
  // arena. Raises AssertException for a NULL arena.
  static Command *alloc(Arena *arena);
  ~Command();
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  // Makes path, followed by args (up to a null one), the argument list.
  // Raises AssertException "File '%s' does not exist" when path does not
  // exist ("null" for NULL).
  Command &setCommand(const char *path, std::initializer_list<const char *> args = {});
  // The arguments; the first is the program's path.
  const List<char *> &getCommand() const noexcept { return args_; }

  // Sets NAME=value; a replaced variable moves to the end of the environment,
  // and a NULL value is empty. Raises AssertException for a NULL name.
  void setEnv(const char *name, const char *value);
  // Sets the pairs NAME=value of text, separated by ";", each name and value
  // trimmed of surrounding white space. A value may hold "=", not ";";
  // reading stops at a part without "=". The text is taken literally; NULL or
  // empty sets nothing.
  void vSetEnv(const char *text);
  // The value of name, or NULL.
  const char *getEnv(const char *name) const;
  // The child's whole environment, entries NAME=value in order.
  const List<char *> &getEnvironment() const noexcept { return env_; }

  // The user and group the child runs as; 0 keeps the server's.
  void setUid(uid_t uid) noexcept { uid_ = uid; }
  uid_t getUid() const noexcept { return uid_; }
  void setGid(gid_t gid) noexcept { gid_ = gid; }
  gid_t getGid() const noexcept { return gid_; }
  // Seconds before onTimeout; 0 while none is set.
  int getTimeout() const noexcept { return timeout_; }

  // The child's working directory, stored without trailing separators; NULL
  // clears it. Raises AssertException "The working directory '%s' is not a
  // directory" and "The working directory '%s' is not accessible".
  void setDir(const char *dir);
  const char *getDir() const noexcept { return dir_; }

  // Raise AssertException for a missing callback and a timeout below 1.
  void setOnExec(Callback onExec, void *ctx);
  void setOnExit(Callback onExit, void *ctx);
  void setOnTimeout(int timeout, Callback onTimeout, void *ctx);
  // onStopKill(process) runs when the reactor's stop is to kill the program,
  // which has a time-out and had not ended (see Process): its owner may then
  // arrange for the work to be done again, or answer why it cannot to leave
  // the program running. A program killed at its time-out or let live on at the
  // stop never calls it.
  void setOnStopKill(Process::StopKill onStopKill) { onStopKill_ = std::move(onStopKill); }

  // Starts the program. With a uid, its user is looked up first, "HOME" set
  // to the user's home in this command's environment and the user's groups
  // gathered; an unknown uid ("Command: uid %d not found on the system --
  // %s\n") or a failing group lookup ("Command: getgrouplist for uid %d --
  // %s\n") is logged and nothing is started, no callback called. Raises
  // AssertException "Command does not contain a program to execute", "Bad
  // file descriptors -- %s" when the pipes cannot be made and "Cannot create
  // a new subprocess -- %s" when fork fails (then no child was made and the
  // command may be executed again); whatever onExec raises leaves here too.
  // A program that cannot be executed in the child (missing, not
  // executable) is a child that ran and failed: its status tells why. A
  // child started after the reactor's stop, before a new start, is let go
  // at once as at the stop (see Process): no callback but onExec runs.
  void execute();

 private:
  friend class ProgramQueue;

  struct Handler {
    Callback callback = nullptr;
    void *ctx = nullptr;
  };

  explicit Command(Arena *arena);
  // A copy of s in the command's arena, or on the heap.
  char *copy(const char *s);
  void discard(char *s) noexcept;
  // Looks up the user of uid_, sets HOME and fills groups with the user's
  // groups; false (logged) when the child must not be started.
  bool prepareIdentity(std::vector<gid_t> &groups);

  Arena *const arena_;
  List<char *> env_;
  List<char *> args_;
  char *dir_ = nullptr;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int timeout_ = 0;
  Handler onExec_;
  Handler onExit_;
  Handler onTimeout_;
  Process::StopKill onStopKill_;
  // The place of a queued command, handed to its process at the start.
  std::unique_ptr<ProgramQueue::Slot> slot_;
  // The last execute() made no child for want of descriptors, processes or
  // memory: nothing ran, and the command may be tried again later.
  bool wanting_ = false;
};

}  // namespace yurn
