#pragma once
// Runs commands with at most a given number of their programs alive at once;
// the others wait their turn in the order they came. A program holds its
// place from its start until its Process is gone, that is until the end of
// the child has been noticed, its output read and its onExit and onTimeout
// have returned.
//
// Nothing is dropped while the queue lives: a waiting command costs only its
// own texts (arguments and environment), and the queue holds as many as are
// handed to it; a caller that keeps its work elsewhere hands over no more
// than places() tells. A command that cannot be started is logged to the error log
// ("Command: cannot start '%s' -- %s\n") and gives its place to the next.
// Destroying the queue drops the commands still waiting, with one line to
// the error log saying how many; programs already running go on and are
// reaped as before. Once the reactor has stopped, nothing more is started.
//
// Thread safety: any thread may call run(); the next program is started by
// whichever thread frees a place (the caller of run(), or a callback worker
// once a program has gone), never while the queue's mutex is held.

#include <cstddef>
#include <memory>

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

  int limit() const noexcept;
  // Programs holding a place, and commands waiting for one.
  int running() const;
  std::size_t waiting() const;
  // The commands run() would start at once: the limit less those running
  // and waiting, never below 0.
  int places() const;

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
