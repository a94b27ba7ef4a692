#include "system/ProgramQueue.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Command.hpp"

namespace yurn {

namespace {

// The event loop has stopped: a program started now would be let go at
// once. Asked before the queue's mutex is taken, which the reactor's stop
// takes under its own lock.
bool reactorStopped() noexcept {
  try {
    return Reactor::getInstance()->hasStopped();
  } catch (...) {
    return false;
  }
}

}  // namespace

struct ProgramQueue::State : std::enable_shared_from_this<State> {
  explicit State(int limit) : limit(limit) {}

  // Starts waiting commands while places are free. Only one thread at a
  // time runs it: another that frees a place or queues a command meanwhile
  // leaves the start to it, which looks again before it returns.
  void startWaiting() noexcept;
  void release() noexcept;
  void close() noexcept;
  // Closes the queue when the reactor has stopped; whether it is closed.
  // The mutex is held.
  bool shut(bool stopped) noexcept {
    if (stopped) closed = true;
    return closed;
  }
  // Tells onFree, if set.
  void notify() noexcept;

  const int limit;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<Command>> waiting;  // guarded by mutex
  int running = 0;                               // guarded by mutex
  bool starting = false;                         // guarded by mutex
  bool closed = false;                           // guarded by mutex
  // Held while onFree runs, so that the queue's destructor can wait for it.
  std::mutex notifyMutex;
  std::function<void()> onFree;  // guarded by notifyMutex
};

ProgramQueue::Slot::Slot(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

ProgramQueue::Slot::~Slot() { state_->release(); }

void ProgramQueue::Slot::abandon() noexcept { state_->close(); }

void ProgramQueue::State::startWaiting() noexcept {
  for (;;) {
    std::unique_ptr<Command> next;
    const bool stopped = reactorStopped();
    {
      std::lock_guard guard(mutex);
      if (shut(stopped) || waiting.empty() || running >= limit) {
        starting = false;
        return;
      }
      try {
        waiting.front()->slot_ = std::make_unique<Slot>(shared_from_this());
      } catch (const std::exception &e) {
        // Out of memory: the command keeps its turn for the next start.
        starting = false;
        Error::error("Command: cannot start a waiting program -- %s\n", e.what());
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      running++;
    }
    try {
      next->execute();
    } catch (const std::exception &e) {
      const List<char *> &args = next->getCommand();
      Error::error("Command: cannot start '%s' -- %s\n", args.length() ? *args.begin() : "",
                   e.what());
    }
    // A place the command did not hand to a process is given back with it.
    next.reset();
  }
}

void ProgramQueue::State::release() noexcept {
  bool start = false;
  {
    std::lock_guard guard(mutex);
    running--;
    if (!starting && !closed && !waiting.empty()) start = starting = true;
  }
  if (start) startWaiting();
  notify();
}

void ProgramQueue::State::close() noexcept {
  {
    std::lock_guard guard(mutex);
    if (closed) return;
    closed = true;
  }
  notify();
}

void ProgramQueue::State::notify() noexcept {
  std::lock_guard guard(notifyMutex);
  if (!onFree) return;
  try {
    onFree();
  } catch (const std::exception &e) {
    Error::error("Command: a freed place went unnoticed -- %s\n", e.what());
  }
}

ProgramQueue::ProgramQueue(int limit) {
  ASSERT_MSG(limit > 0, "The limit %d of programs must be positive", limit);
  state_ = std::make_shared<State>(limit);
}

ProgramQueue::~ProgramQueue() {
  {
    // Programs that end later free their places after the queue has gone.
    std::lock_guard guard(state_->notifyMutex);
    state_->onFree = nullptr;
  }
  std::deque<std::unique_ptr<Command>> dropped;
  {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->waiting);
  }
  if (!dropped.empty())
    Error::error("Command: %zu waiting programs were not started\n", dropped.size());
}

void ProgramQueue::run(std::unique_ptr<Command> command) {
  ASSERT_MSG(command, "The command is missing");
  {
    std::lock_guard guard(state_->mutex);
    state_->waiting.push_back(std::move(command));
    if (state_->starting) return;
    state_->starting = true;
  }
  state_->startWaiting();
}

ProgramQueue::Start ProgramQueue::start(std::vector<std::unique_ptr<Command>> &commands) {
  for (const std::unique_ptr<Command> &command : commands)
    ASSERT_MSG(command, "The command is missing");
  if (commands.empty()) return Start::Started;
  const bool stopped = reactorStopped();
  {
    std::lock_guard guard(state_->mutex);
    const long long wanted = static_cast<long long>(commands.size());
    if (state_->shut(stopped) || !state_->waiting.empty() ||
        (state_->running > 0 && state_->running + wanted > state_->limit))
      return Start::Refused;
    state_->running += static_cast<int>(wanted);
  }
  std::size_t made = 0;
  try {
    for (; made < commands.size(); made++) commands[made]->slot_ = std::make_unique<Slot>(state_);
  } catch (...) {
    // Out of memory: every place goes back, nothing started.
    for (std::size_t i = 0; i < made; i++) commands[i]->slot_.reset();
    for (; made < commands.size(); made++) state_->release();
    throw;
  }
  Start result = Start::Started;
  for (std::unique_ptr<Command> &command : commands) {
    if (result == Start::Wanting) {
      // What the first lacked the next would lack too: the caller keeps
      // the rest of the set, and so knows what started.
      command->slot_.reset();
      continue;
    }
    try {
      command->execute();
    } catch (const std::exception &e) {
      const List<char *> &args = command->getCommand();
      Error::error("Command: cannot start '%s' -- %s\n", args.length() ? *args.begin() : "",
                   e.what());
      if (command->wanting_) {
        // Its place goes back; the caller keeps the command for later.
        command->slot_.reset();
        result = Start::Wanting;
        continue;
      }
    }
    // A place the command did not hand to a process is given back with it.
    command.reset();
  }
  return result;
}

void ProgramQueue::setOnFree(std::function<void()> onFree) {
  std::lock_guard guard(state_->notifyMutex);
  state_->onFree = std::move(onFree);
}

int ProgramQueue::limit() const noexcept { return state_->limit; }

int ProgramQueue::running() const {
  std::lock_guard guard(state_->mutex);
  return state_->running;
}

std::size_t ProgramQueue::waiting() const {
  std::lock_guard guard(state_->mutex);
  return state_->waiting.size();
}

int ProgramQueue::places() const {
  const bool stopped = reactorStopped();
  std::lock_guard guard(state_->mutex);
  if (state_->shut(stopped)) return 0;
  const long long used = state_->running + static_cast<long long>(state_->waiting.size());
  return used >= state_->limit ? 0 : state_->limit - static_cast<int>(used);
}

bool ProgramQueue::closed() const {
  const bool stopped = reactorStopped();
  std::lock_guard guard(state_->mutex);
  return state_->shut(stopped);
}

}  // namespace yurn
