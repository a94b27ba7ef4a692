#pragma once
// Runs commands with at most a given number of their programs alive at once;
// the others wait their turn in the order they came. A program holds its
// place from its start until its Process is gone, that is until the end of
// the child has been noticed, its output read and its onExit and onTimeout
// have returned (with a time-out, also until the group it leads no longer
// holds its pipes, see Process).
//
// Nothing is dropped while the queue lives: a waiting command costs only its
// own texts (arguments and environment), and the queue holds as many as are
// handed to it. A caller that keeps its work elsewhere uses start() instead,
// which starts a set of programs together only when each finds a free place
// and otherwise leaves the commands with it, and learns of each freed place
// through setOnFree(). A command that cannot be started is logged to the
// error log ("Command: cannot start '%s' -- %s\n") and gives its place to
// the next. Destroying
// the queue drops the commands still waiting, with one line to the error log
// saying how many; programs already running go on and are reaped as before.
// Once the reactor has stopped (closed()), nothing more is started: the
// queue closes for good when it sees the stop, also with no program
// running, so that a caller's work stays with it for a later start.
//
// Thread safety: any thread may call run() and start(); the next program is
// started by whichever thread frees a place (the caller of run(), or a
// callback worker once a program has gone), never while the queue's mutex
// is held.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace yurn {

class Command;

class ProgramQueue {
 public:
  // Raises AssertException when limit is below 1.
  explicit ProgramQueue(int limit);
  ~ProgramQueue();
  ProgramQueue(const ProgramQueue &) = delete;
  ProgramQueue &operator=(const ProgramQueue &) = delete;

  // Starts command's program at once when fewer than the limit run, else
  // keeps command until its turn. Never raises for a program that cannot be
  // started: that is logged.
  void run(std::unique_ptr<Command> command);
  // What start() did with its commands.
  enum class Start {
    // No place was taken: the commands are left as they were.
    Refused,
    // Every command was taken (and is null now).
    Started,
    // One could not make its child for want of descriptors, processes or
    // memory: logged, and it and the commands after it are left, not
    // started, their places given back; those before it were taken.
    Wanting,
  };
  // Starts the programs of commands at once, each in a place of its own,
  // when the queue is open, nothing waits and as many places are free; more
  // commands than the limit start only when no program runs, and then run
  // beyond it together. Otherwise nothing is taken. Once their places are
  // taken every command is started, also when the queue closes meanwhile,
  // so that a stop never cuts such a set in two. A command that cannot be
  // started for another reason (no program, an unknown user) is logged and
  // counts as taken.
  Start start(std::vector<std::unique_ptr<Command>> &commands);
  // onFree runs whenever a place is given back or the queue closes, on the
  // thread that did it (a callback worker, the reactor's thread, or a caller
  // of start()), outside the queue's mutex; it must only note the news. The
  // destructor waits for a call in progress, and none comes after it.
  void setOnFree(std::function<void()> onFree);

  int limit() const noexcept;
  // Programs holding a place, and commands waiting for one.
  int running() const;
  std::size_t waiting() const;
  // The commands run() would start at once: the limit less those running
  // and waiting, never below 0; 0 once the queue has closed.
  int places() const;
  // The reactor has stopped: nothing is started any more.
  bool closed() const;

 private:
  struct State;

 public:
  // The place of one program; its Process keeps it and gives it back when it
  // goes, starting the next waiting command.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<State> state) noexcept;
    ~Slot();
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    // The reactor has stopped: a program started now would never be reaped,
    // so the queue starts none any more.
    void abandon() noexcept;

   private:
    std::shared_ptr<State> state_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace yurn
