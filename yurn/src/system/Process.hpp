#pragma once
// A program started by Command::execute, as its callbacks see it: its pid,
// ids and working directory, whether it still runs and how it ended, and its
// standard input, output and error as streams over pipes.
//
// The runtime keeps a process alive while the child runs and while one of its
// callbacks is pending or running, but not past the reactor's stop; a
// callback may use it freely during its call and must keep nothing of it
// afterwards. At the reactor's stop a child with a time-out that still runs
// is killed with its process group, logged ("Command: pid=%d still runs at
// the stop -- killing the process\n"), since no timer would ever end it; one
// without a time-out lives on. A child started after the stop (before a new
// start) is let go at once in the same way. The end of the child is noticed
// by a child watcher of the Reactor and the time-out by a reactor timer, both
// on the reactor's thread; onExit and onTimeout then run on a pool of at most
// 5 workers (5 seconds idle), and may run at the same time.
//
// The time-out covers the child's process group while the group holds the
// pipes: a child that ended while what it started (a shell line's background
// job) still holds its output keeps the time-out, and the process, until both
// pipes have ended or none of the group is left (below). At the time-out the
// group is killed, logged ("Command: pid=%d timed out with children still
// holding its output -- killing the process group\n"), and the pipes are
// closed; onTimeout is not called, the child having ended, and onExit keeps its
// bound below. At the reactor's stop such a group is killed too ("Command:
// pid=%d has ended but its children still hold its output at the stop --
// killing the process group\n"). Once the child has been reaped its number is
// free for the system to give to a new process, which may lead a group of that
// number: the group is signalled through a pidfd of the child, which names the
// child's own group and no later one. When none of the group is left, those
// holding the pipes having left it (a daemon the program started), nothing the
// time-out could kill holds them: AfterEnd after the end of the child, and
// every AfterEnd after that while the time-out covers the pipes, the group is
// looked for, and once none of it is left what the pipes hold is taken, they
// are closed and the process settles, giving its place back ("Command: pid=%d
// has ended but its children still hold its output outside its process group --
// closing the output\n"). A time-out or a stop coming before that look closes
// them alike, killing nothing ("... still holding its output outside its
// process group -- closing the output\n" at the time-out, "... still hold its
// output outside its process group at the stop -- closing the output\n" at the
// stop). Save at the stop, a process the time-out no longer covers goes on a
// worker, as after onExit, where giving its place back may start the next
// program.
//
// The child's standard output and error are read while it runs, so that a
// program printing more than a pipe holds is never held up by it: until
// onExec returns they are the caller's to read (through the streams over the
// pipes); from then on the reactor reads them, keeping the first KeptBytes
// of each for onExit and dropping the rest. onExit is called once the child
// has ended and both pipes are read to their end, or AfterEnd milliseconds
// after the end of the child when a child of its own still holds them open:
// what that one writes later is not kept. Without a time-out the pipes are
// then closed, and its writes fail; with one they are read on until they
// end, the time-out ends the group or none of the group is left (above). A
// pipe the reactor has read is closed by the reactor (Reactor::closeReader),
// never beside its loop, which may still use it after its reader went.
//
// Locking: status_ and running_ are atomic, and the status is stored before
// running_ is cleared, so a thread that sees the end reads the final status.
// streamMutex_ guards the lazily made streams (two callbacks may ask at
// once) and the reading phase; using one stream from two threads at once is
// the caller's to avoid. The reading of the pipes is the reactor thread's
// alone: it starts with a timer handed over from the thread that executed
// the command. The reactor's mutex is taken by the reactor operations made
// here, never while streamMutex_ is held.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/InputStream.hpp"
#include "system/ProgramQueue.hpp"

namespace yurn {

class Child;
class Reader;
class Command;
class OutputStream;
class Timer;

// Shared: an owner may watch it without keeping it (weak_from_this()).
class Process : public std::enable_shared_from_this<Process> {
  struct Passkey {};

 public:
  // Bytes of the child's standard output, and of its standard error, kept
  // for onExit.
  static constexpr int KeptBytes = InputStream::kBufferSize;
  // How long the pipes are still read after the end of the child, while a
  // child of its own holds them open.
  static constexpr int64_t AfterEnd = InputStream::kDefaultTimeout;

  // What a program callback receives: the process and the callback's context.
  // A callback catches its own exceptions: one that escapes onExit or
  // onTimeout is an uncaught exception of its worker.
  using Callback = void (*)(Process &process, void *ctx);
  // Told on the reactor's thread, under its lock, that the reactor's stop is
  // about to kill the program, whose end was not noticed: its work was cut
  // short. Nothing when the owner has noted it and can have the work done
  // again; else why it cannot, which leaves the program running, as one
  // without a time-out, and goes into the error log's line that says so.
  using StopKill = std::function<std::optional<std::string>(Process &process)>;

  // Made by Command::execute only.
  Process(Passkey, uid_t uid, gid_t gid, int timeout, const char *dir);
  // Stops watching the child and closes the server's pipe ends still open.
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t getPid() const noexcept { return pid_; }
  // The time-out in seconds given with onTimeout, else 0.
  int getTimeout() const noexcept { return timeout_; }
  // The child's working directory, or NULL when it kept the server's.
  const char *getDir() const noexcept { return dir_ ? dir_->c_str() : nullptr; }
  // The ids the child runs under: the command's when it set them (a child
  // that cannot take them ends without running the program), else the
  // server's.
  uid_t getUid() const noexcept { return uid_; }
  gid_t getGid() const noexcept { return gid_; }

  // True from the start until the end of the child has been noticed.
  bool isRunning() const noexcept { return running_.load(); }
  // Waits until the end of the child has been noticed, looking every
  // millisecond, and returns exitStatus's value.
  int waitFor() const noexcept;
  // -1 until the end is known (also after the time-out has fired), then the
  // exit code, or the number of the signal that ended the child.
  int exitStatus() const noexcept { return status_.load(); }

  // The child's standard output and standard error as streams, made on
  // first use: in onExec over the server's non-blocking pipe ends; in onExit
  // over the bytes kept of them (what onExec read is not among them), ending
  // there. NULL in between, while the reactor reads the pipes (as in onTimeout).
  InputStream *getInputStream();
  InputStream *getErrorStream();
  // The child's standard input as a stream over the server's non-blocking
  // pipe end, made on first use in onExec. An input onExec did not take is
  // closed once it returns (closeInput()).
  OutputStream *getOutputStream();
  // Closes the server's end of the child's input unless a stream was made
  // over it, so that a program reading its input meets its end rather than
  // waiting for its time-out: for an onExec that gives it nothing and waits
  // for the program. A stream made after that writes nowhere.
  void closeInput() noexcept;

  // Send SIGTERM and SIGKILL to the child's process group (the child alone
  // before it has made one) and return kill's result. Once the
  // end of the child has been noticed its pid may belong to another process
  // already: then nothing is sent, and the result is -1 with errno ESRCH.
  int terminate() noexcept;
  int kill() noexcept;

 private:
  friend class Command;

  // A callback and its context, with the reference that keeps the process
  // alive until the callback has run (or is known never to run).
  struct Pending {
    Callback callback = nullptr;
    void *ctx = nullptr;
    std::shared_ptr<Process> hold;
  };

  // Where the child's output is: the caller's (onExec), the reactor's, or
  // read out and kept.
  enum class Phase { Live, Reading, Read };

  // One of the child's output pipes, read by the reactor.
  struct Capture {
    Process *process = nullptr;
    int fd = -1;       // the server's end, -1 without pipes or once closed
    int64_t key = -1;  // of the reader while it reads
    std::string kept;  // at most KeptBytes
  };
  static constexpr int Output = 0, Error = 1;

  int signal(int signum) noexcept;
  // Opens the pidfd of the child while the reaping is held off; none when
  // the loop has reaped the child already, whose pid may then be another's.
  void openPidfd() noexcept;
  // Sends signum to the group the child made, through its pidfd: once the
  // child is reaped (reaped) its number may lead another group by now. -1
  // with errno ESRCH when no process is left in the child's group.
  int signalGroup(int signum, bool reaped) noexcept;
  InputStream *stream(int which);
  // Hands the pipes to the reactor: right away without onExec, else once it
  // has returned. Raises what scheduling a timer raises.
  void handOutputOver();
  // On the reactor's thread from here on.
  static void startReading(Timer *timer);
  static void readable(Reader *reader);
  // AfterEnd after the end of the child, and again every AfterEnd while
  // the time-out covers the pipes that the program's group holds.
  static void afterEnd(Timer *timer);
  void scheduleAfterEnd();
  void cancelAfterEnd() noexcept;
  // Reads what capture's pipe holds now, keeping what fits; false once the
  // pipe has ended or failed.
  static bool drain(Capture &capture);
  // Stops reading capture's pipe and closes it.
  void stopReading(Capture &capture) noexcept;
  // Hands onExit over once the child has ended and its output is read, or
  // arms the wait for the pipes' end; once onExit has gone, lets go of the
  // time-out when the pipes have ended. The process may go with it: nothing
  // of it is touched after.
  void settle();
  // Hands onExit over with what was kept of the output. The process may go
  // with it unless the time-out is pending.
  void handOnExit();
  // The server's end of a pipe of the child is still open.
  bool pipesOpen() const noexcept;
  // Cancels a pending time-out and returns the reference its timer held,
  // or null when none was pending.
  std::shared_ptr<Process> cancelTimeout() noexcept;
  // Registers the time-out timer (when onTimeout is set), then the child
  // watcher, with the reactor; self is the process's own shared owner.
  void watch(const std::shared_ptr<Process> &self, Callback onExit, void *exitCtx,
             Callback onTimeout, void *timeoutCtx);
  // Hands pending's callback to the worker pool, or drops its reference when
  // there is none.
  static void dispatch(Pending &pending);
  static void ended(Child *child, int waitStatus);
  // The reactor stopped before the end of the child was noticed: drops the
  // references kept for the callbacks, which will never run.
  static void released(Child *child);
  static void timedOut(Timer *timer);

  pid_t pid_ = -1;
  // A pidfd of the child, opened only while the loop had not reaped it, so
  // that it is the child's; -1 when the system gave none or the child was
  // reaped first. Set before the process is shared.
  int pidfd_ = -1;
  const uid_t uid_;
  const gid_t gid_;
  const int timeout_;
  const std::optional<std::string> dir_;
  // The server's end of the child's stdin; -1 without pipes. Set, like the
  // captures' descriptors, before the process is shared.
  int stdin_ = -1;
  // stdout and stderr. Their descriptors, keys and kept bytes are the reactor
  // thread's while the phase is Reading.
  Capture captures_[2];

  std::mutex streamMutex_;
  Phase phase_ = Phase::Live;             // guarded by streamMutex_
  std::unique_ptr<InputStream> live_[2];  // guarded by streamMutex_
  std::unique_ptr<InputStream> kept_[2];  // guarded by streamMutex_
  std::unique_ptr<OutputStream> output_;  // guarded by streamMutex_

  // The reactor thread's once the child watcher is registered: the end of
  // the child was noticed, the pipes were handed over, onExit was handed on.
  bool ended_ = false;
  bool reading_ = false;
  bool settled_ = false;
  int64_t afterEndKey_ = -1;
  // The child watcher's record, whose handler goes once onExit is handed on.
  Child *child_ = nullptr;

  std::atomic<int> status_{-1};
  std::atomic<bool> running_{true};
  // The reactor stopped before the end of the child was noticed.
  std::atomic<bool> letGo_{false};
  // Whoever clears it first owns onTimeout_'s reference: the timer, which then
  // runs onTimeout, or the end of the child, which cancels the timer.
  std::atomic<bool> timeoutPending_{false};
  std::atomic<int64_t> timerKey_{-1};
  // Written before the child watcher can run; read by the destructor.
  int64_t childKey_ = -1;
  // Written before the timer and the child watcher are registered, then
  // touched only on the reactor's thread.
  Pending onExit_;
  Pending onTimeout_;
  // The place of a program started by a ProgramQueue, given back when the
  // process goes; written before the child watcher is registered.
  std::unique_ptr<ProgramQueue::Slot> slot_;
  // The command's, written before the child watcher is registered.
  StopKill onStopKill_;
};

}  // namespace yurn
