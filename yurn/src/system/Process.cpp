#include "system/Process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "event/Reactor.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "thread/Dispatcher.hpp"

namespace yurn {

namespace {

// A callback handed to the worker pool, with the reference it releases.
struct Job {
  std::shared_ptr<Process> process;
  Process::Callback callback;
  void *ctx;
};

void run(Job *job) {
  std::unique_ptr<Job> owned(job);
  owned->callback(*owned->process, owned->ctx);
}

// The workers of onExit and onTimeout; destroyed at exit once its workers
// have finished.
Dispatcher<Job> &workers() {
  static Dispatcher<Job> pool(5, 5, run);
  return pool;
}

}  // namespace

Process::Process(Passkey, uid_t uid, gid_t gid, int timeout, const char *dir)
    : uid_(uid),
      gid_(gid),
      timeout_(timeout),
      dir_(dir ? std::optional<std::string>(dir) : std::nullopt) {}

Process::~Process() {
  if (childKey_ != Reactor::NoKey) {
    try {
      Reactor::getInstance()->cancelChild(childKey_);
    } catch (...) {
      // Without an event loop nothing watches the child any more.
    }
  }
  input_.reset();
  error_.reset();
  output_.reset();
  for (int fd : {stdin_, stdout_, stderr_})
    if (fd >= 0) File::close(fd);
  // Last: giving the place back may start the next queued program here.
  slot_.reset();
}

int Process::waitFor() const noexcept {
  while (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return status_.load();
}

InputStream *Process::getInputStream() {
  std::lock_guard guard(streamMutex_);
  if (!input_) input_ = std::make_unique<InputStream>(stdout_);
  return input_.get();
}

InputStream *Process::getErrorStream() {
  std::lock_guard guard(streamMutex_);
  if (!error_) error_ = std::make_unique<InputStream>(stderr_);
  return error_.get();
}

OutputStream *Process::getOutputStream() {
  std::lock_guard guard(streamMutex_);
  if (!output_) output_ = std::make_unique<OutputStream>(stdin_);
  return output_.get();
}

int Process::terminate() noexcept { return signal(SIGTERM); }

int Process::kill() noexcept { return signal(SIGKILL); }

int Process::signal(int signum) noexcept {
  // A reaped child's pid is free for the system to give to another process.
  if (!running_.load()) {
    errno = ESRCH;
    return -1;
  }
  // The child leads its own process group: its children (those of a shell
  // line) go with it instead of living on. A child that has not reached its
  // setsid yet has no group of that number, so it alone is signalled.
  if (::kill(-pid_, signum) == 0) return 0;
  return ::kill(pid_, signum);
}

void Process::watch(const std::shared_ptr<Process> &self, Callback onExit, void *exitCtx,
                    Callback onTimeout, void *timeoutCtx) {
  Reactor *reactor = Reactor::getInstance();
  onExit_ = {onExit, exitCtx, self};
  try {
    // The timer first: once the child watcher is in place the end of the
    // child may be handled at any moment, and it must find the timer's key.
    if (onTimeout) {
      onTimeout_ = {onTimeout, timeoutCtx, self};
      timeoutPending_.store(true);
      Timer *timer = reactor->createTimer();
      timer->setData(this);
      timer->setHandler(timedOut);
      timerKey_.store(reactor->scheduleTimer(timer, static_cast<uint64_t>(timeout_) * 1000, 0));
    }
    Child *child = reactor->createChild();
    child->setData(this);
    child->setHandler(ended);
    child->setRelease(released);
    // A child that has ended already is reported all the same.
    childKey_ = reactor->watchChild(child, pid_);
  } catch (...) {
    if (timeoutPending_.exchange(false)) {
      reactor->cancelTimer(timerKey_.load());
      onTimeout_.hold.reset();
    }
    onExit_.hold.reset();
    throw;
  }
}

void Process::dispatch(Pending &pending) {
  // The process may go with this reference: nothing of it is touched after.
  std::shared_ptr<Process> hold = std::move(pending.hold);
  Process::Callback callback = pending.callback;
  // A queued program's process goes on a worker, where giving its place back
  // may start the next program, never on the reactor's thread.
  if (!callback && hold && hold->slot_) callback = [](Process &, void *) {};
  if (!callback) return;
  auto job = std::make_unique<Job>(Job{std::move(hold), callback, pending.ctx});
  // Refused only when the pool's lock fails (logged there): the callback is
  // then lost and its reference released.
  if (workers().add(job.get())) job.release();
}

void Process::ended(Child *child, int waitStatus) {
  auto *process = static_cast<Process *>(child->getData());
  // The watch stays until the process goes; the exit of a later process that
  // was given the same pid must not come here again.
  child->setHandler(nullptr);
  int status = waitStatus;
  if (WIFEXITED(waitStatus))
    status = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    status = WTERMSIG(waitStatus);
  process->status_.store(status);
  process->running_.store(false);
  if (process->timeoutPending_.exchange(false)) {
    Reactor::getInstance()->cancelTimer(process->timerKey_.load());
    process->onTimeout_.hold.reset();
  }
  dispatch(process->onExit_);
}

void Process::released(Child *child) {
  auto *process = static_cast<Process *>(child->getData());
  if (process->slot_) process->slot_->abandon();
  // The stopped loop runs neither the timer nor the exit; the process may go
  // with the last reference, so nothing of it is touched after that.
  if (process->timeoutPending_.exchange(false)) process->onTimeout_.hold.reset();
  std::shared_ptr<Process> hold = std::move(process->onExit_.hold);
}

void Process::timedOut(Timer *timer) {
  auto *process = static_cast<Process *>(timer->getData());
  if (!process->timeoutPending_.exchange(false)) return;
  process->timerKey_.store(Reactor::NoKey);
  process->status_.store(-1);
  // The child goes on: onTimeout decides what becomes of it.
  dispatch(process->onTimeout_);
}

}  // namespace yurn
