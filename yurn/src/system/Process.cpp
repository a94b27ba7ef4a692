#include "system/Process.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "event/Reactor.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "thread/Dispatcher.hpp"

namespace yurn {

namespace {

// pidfd_send_signal's flag for the group the pidfd's process leads, or led
// (the kernel's value since 6.9; older headers lack it, older kernels refuse
// it with EINVAL).
constexpr unsigned int kSignalProcessGroup = 1U << 2;

// The C library's own wrappers are not declared for C++ in every version.
int pidfdOpen(pid_t pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int signum, unsigned int flags) noexcept {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signum, nullptr, flags));
}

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
  for (auto &stream : live_) stream.reset();
  for (auto &stream : kept_) stream.reset();
  output_.reset();
  // Readers and the wait after the end are left only by a reactor that
  // stopped before the output was read.
  bool watched = childKey_ != Reactor::NoKey || afterEndKey_ != Reactor::NoKey ||
                 captures_[Output].fd >= 0 || captures_[Error].fd >= 0;
  if (watched) {
    try {
      Reactor *reactor = Reactor::getInstance();
      if (childKey_ != Reactor::NoKey) reactor->cancelChild(childKey_);
      if (afterEndKey_ != Reactor::NoKey) reactor->cancelTimer(afterEndKey_);
      // A pipe still open here was never read, or its reading was ended by
      // the reactor's stop; the reactor closes it, as it may still use a
      // pipe it watched after its reader went.
      for (Capture &capture : captures_) {
        if (capture.fd < 0) continue;
        reactor->closeReader(capture.key, capture.fd);
        capture.fd = -1;
      }
    } catch (...) {
      // Without an event loop nothing watches the child or the pipes any more.
    }
  }
  for (int fd : {stdin_, captures_[Output].fd, captures_[Error].fd, pidfd_})
    if (fd >= 0) File::close(fd);
  // Last: giving the place back may start the next queued program here.
  slot_.reset();
}

int Process::waitFor() const noexcept {
  while (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return status_.load();
}

InputStream *Process::getInputStream() { return stream(Output); }

InputStream *Process::getErrorStream() { return stream(Error); }

InputStream *Process::stream(int which) {
  std::lock_guard guard(streamMutex_);
  Capture &capture = captures_[which];
  switch (phase_) {
    case Phase::Live:
      if (!live_[which]) live_[which] = std::make_unique<InputStream>(capture.fd);
      return live_[which].get();
    case Phase::Reading:
      return nullptr;
    case Phase::Read:
      // The reactor wrote the kept bytes before the phase changed under the
      // mutex, and writes no more.
      if (!kept_[which])
        kept_[which] = std::make_unique<InputStream>(capture.kept.data(),
                                                     static_cast<int>(capture.kept.size()));
      return kept_[which].get();
  }
  return nullptr;
}

OutputStream *Process::getOutputStream() {
  std::lock_guard guard(streamMutex_);
  if (!output_) output_ = std::make_unique<OutputStream>(stdin_);
  return output_.get();
}

void Process::closeInput() noexcept {
  std::lock_guard guard(streamMutex_);
  if (output_ || stdin_ < 0) return;
  File::close(stdin_);
  stdin_ = -1;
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
  if (signalGroup(signum, false) == 0) return 0;
  if (pidfd_ >= 0) return pidfdSignal(pidfd_, signum, 0);
  return ::kill(pid_, signum);
}

void Process::openPidfd() noexcept {
  try {
    auto reaping = Reactor::getInstance()->holdReaping();
    // While the child is there to be waited for, its pid is its own; once
    // the loop has reaped it the pid may be another's, and it goes without.
    siginfo_t info = {};
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) pidfd_ = pidfdOpen(pid_);
  } catch (...) {
    // The reactor's lock failed: signals go by the pid, as without pidfds.
  }
}

int Process::signalGroup(int signum, bool reaped) noexcept {
  // The pidfd holds the child's own pid in the kernel, which the group's
  // members keep as their group's for as long as any of them is in it: a
  // new process given the same number has another, and is never reached.
  if (pidfd_ >= 0) {
    int result = pidfdSignal(pidfd_, signum, kSignalProcessGroup);
    if (result == 0 || errno != EINVAL) return result;
  }
  // Without (a kernel before 6.9) the number is all there is: the child's
  // group's while the child, unreaped, holds it. After that a process found
  // with the number was given it once the group had gone, and is spared; one
  // given it that went, leaving a group of its own, cannot be told from the
  // child's.
  if (reaped) {
    int other = pidfdOpen(pid_);
    if (other >= 0) {
      File::close(other);
      errno = ESRCH;
      return -1;
    }
  }
  return ::kill(-pid_, signum);
}

void Process::watch(const std::shared_ptr<Process> &self, Callback onExit, void *exitCtx,
                    Callback onTimeout, void *timeoutCtx) {
  Reactor *reactor = Reactor::getInstance();
  onExit_ = {onExit, exitCtx, self};
  for (Capture &capture : captures_) capture.process = this;
  // Without pipes there is nothing to read before onExit.
  if (captures_[Output].fd < 0 && captures_[Error].fd < 0) {
    reading_ = true;
    phase_ = Phase::Read;
  }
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
    child_ = child;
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

void Process::handOutputOver() {
  // Set before the process was shared when there are no pipes; otherwise
  // only by the timer started here.
  if (reading_) return;
  // Let go by a stop of the reactor during onExec: nothing reads the pipes
  // any more, and a timer scheduled now would outlive the process.
  if (letGo_.load()) return;
  Reactor *reactor = Reactor::getInstance();
  Timer *timer = reactor->createTimer();
  timer->setData(this);
  timer->setHandler(startReading);
  reactor->scheduleTimer(timer, 0, 0);
}

void Process::startReading(Timer *timer) {
  auto *process = static_cast<Process *>(timer->getData());
  Reactor *reactor = Reactor::getInstance();
  {
    std::lock_guard guard(process->streamMutex_);
    process->phase_ = Phase::Reading;
  }
  process->reading_ = true;
  for (Capture &capture : process->captures_) {
    if (capture.fd < 0) continue;
    Reader *reader = reactor->createReader();
    reader->setData(&capture);
    reader->setHandler(readable);
    capture.key = reactor->watchReader(reader, capture.fd);
  }
  process->settle();
}

void Process::readable(Reader *reader) {
  auto *capture = static_cast<Capture *>(reader->getData());
  if (drain(*capture)) return;
  Process *process = capture->process;
  process->stopReading(*capture);
  process->settle();
}

bool Process::drain(Capture &capture) {
  char bytes[16384];
  // Once onExit has them the kept bytes are its own: what comes later is
  // read only to keep the pipe flowing.
  const bool keep = !capture.process->settled_;
  // A bound per turn, so that a program that writes without pause leaves
  // the loop to the others; what is left brings the reader back.
  for (int reads = 0; reads < 16; reads++) {
    ssize_t n = ::read(capture.fd, bytes, sizeof bytes);
    if (n > 0 && !keep) continue;
    if (n > 0) {
      if (capture.kept.capacity() < KeptBytes) capture.kept.reserve(KeptBytes);
      size_t room = KeptBytes - capture.kept.size();
      capture.kept.append(bytes, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void Process::stopReading(Capture &capture) noexcept {
  if (capture.key == Reactor::NoKey) return;
  try {
    Reactor::getInstance()->closeReader(capture.key, capture.fd);
  } catch (...) {
    // The reactor is there: it runs this, holding its lock.
  }
  capture.key = Reactor::NoKey;
  capture.fd = -1;
}

void Process::afterEnd(Timer *timer) {
  auto *process = static_cast<Process *>(timer->getData());
  process->afterEndKey_ = Reactor::NoKey;
  // What is there now is taken. A child of the program still writing is
  // left to its full pipe, unless the time-out covers it: then the pipes
  // are read on, to their end or the time-out, and onExit goes now. Those
  // holding them outside the program's group are beyond the time-out's
  // reach, and waiting for it would only hold the program's place.
  const bool covered = process->timeoutPending_.load();
  const bool outside = covered && process->signalGroup(0, true) != 0 && errno == ESRCH;
  if (outside)
    Error::error(
        "Command: pid=%d has ended but its children still hold its output outside its process "
        "group -- closing the output\n",
        static_cast<int>(process->pid_));
  for (Capture &capture : process->captures_) {
    if (capture.key == Reactor::NoKey) continue;
    drain(capture);
    if (!covered || outside) process->stopReading(capture);
  }
  if (!covered || outside) {
    process->settle();
    return;
  }
  if (!process->settled_) process->handOnExit();
  // The group may yet leave the pipes to others alone: it is looked at again.
  process->scheduleAfterEnd();
}

void Process::scheduleAfterEnd() {
  Reactor *reactor = Reactor::getInstance();
  Timer *timer = reactor->createTimer();
  timer->setData(this);
  timer->setHandler(afterEnd);
  afterEndKey_ = reactor->scheduleTimer(timer, AfterEnd, 0);
}

void Process::cancelAfterEnd() noexcept {
  if (afterEndKey_ == Reactor::NoKey) return;
  try {
    Reactor::getInstance()->cancelTimer(afterEndKey_);
  } catch (...) {
    // The reactor is there: its thread runs this.
  }
  afterEndKey_ = Reactor::NoKey;
}

bool Process::pipesOpen() const noexcept {
  return captures_[Output].fd >= 0 || captures_[Error].fd >= 0;
}

std::shared_ptr<Process> Process::cancelTimeout() noexcept {
  if (!timeoutPending_.exchange(false)) return nullptr;
  try {
    Reactor::getInstance()->cancelTimer(timerKey_.load());
  } catch (...) {
    // The reactor is there: its thread runs this, or its lock is held.
  }
  return std::move(onTimeout_.hold);
}

void Process::settle() {
  if (!ended_ || !reading_) return;
  if (captures_[Output].key != Reactor::NoKey || captures_[Error].key != Reactor::NoKey) {
    if (!settled_ && afterEndKey_ == Reactor::NoKey) scheduleAfterEnd();
    return;
  }
  // Both pipes have ended: nothing of the program is left for the time-out.
  // Its reference goes last, when nothing of the process is touched any more.
  Pending last{nullptr, nullptr, cancelTimeout()};
  if (settled_) {
    cancelAfterEnd();
    child_->setHandler(nullptr);
  } else {
    handOnExit();
  }
  // onExit may have returned already: the process, and its place, go on a
  // worker.
  dispatch(last);
}

void Process::handOnExit() {
  settled_ = true;
  cancelAfterEnd();
  {
    std::lock_guard guard(streamMutex_);
    phase_ = Phase::Read;
  }
  // The watch stays until the process goes; the exit of a later process that
  // was given the same pid must not come here again, nor the reactor's stop.
  // While the time-out still covers the pipes the stop must find it, and the
  // timer's reference keeps the process until then.
  if (!timeoutPending_.load()) child_->setHandler(nullptr);
  dispatch(onExit_);
}

void Process::ended(Child *child, int waitStatus) {
  auto *process = static_cast<Process *>(child->getData());
  // A later process given the same pid.
  if (process->ended_) return;
  process->ended_ = true;
  int status = waitStatus;
  if (WIFEXITED(waitStatus))
    status = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    status = WTERMSIG(waitStatus);
  process->status_.store(status);
  process->running_.store(false);
  // The time-out covers what the program started as long as that holds its
  // pipes; onExit's reference keeps the process meanwhile.
  if (!process->pipesOpen()) process->cancelTimeout();
  process->settle();
}

void Process::released(Child *child) {
  auto *process = static_cast<Process *>(child->getData());
  process->letGo_.store(true);
  // Only a program whose own end was not noticed had its work cut short;
  // one whose owner cannot have it done again is better left to finish.
  std::optional<std::string> spared;
  if (process->onStopKill_ && process->timeout_ > 0 && !process->ended_ && !child->hasExited())
    spared = process->onStopKill_(*process);
  // No timer runs after the stop, so a program with a time-out would outlive
  // it for good, its group reparented and never killed: it goes now, with
  // everything it started, as does what it started that still holds its
  // pipes after its own end. One without a time-out lives on, as it would
  // have.
  const bool ended = process->ended_ || child->hasExited();
  const bool holds = ended && process->timeoutPending_.load() && process->pipesOpen();
  const bool runs = !ended;
  if (spared) {
    Error::error(
        "Command: pid=%d still runs at the stop -- left running, as it could not be "
        "queued again -- %s\n",
        static_cast<int>(process->pid_), spared->c_str());
  } else if (process->timeout_ > 0 && runs) {
    Error::error("Command: pid=%d still runs at the stop -- killing the process\n",
                 static_cast<int>(process->pid_));
    process->kill();
  } else if (process->timeout_ > 0 && holds) {
    // The program itself has gone: only its group is left to end.
    if (process->signalGroup(SIGKILL, true) == 0 || errno != ESRCH)
      Error::error(
          "Command: pid=%d has ended but its children still hold its output at the "
          "stop -- killing the process group\n",
          static_cast<int>(process->pid_));
    else
      Error::error(
          "Command: pid=%d has ended but its children still hold its output outside "
          "its process group at the stop -- closing the output\n",
          static_cast<int>(process->pid_));
  }
  if (process->slot_) process->slot_->abandon();
  // The stopped loop runs neither the timer nor the exit (a timer scheduled
  // after the stop would run at a later start); the process may go with the
  // last reference, so nothing of it is touched after that.
  std::shared_ptr<Process> timerHold = process->cancelTimeout();
  std::shared_ptr<Process> exitHold = std::move(process->onExit_.hold);
}

void Process::timedOut(Timer *timer) {
  auto *process = static_cast<Process *>(timer->getData());
  if (!process->timeoutPending_.exchange(false)) return;
  process->timerKey_.store(Reactor::NoKey);
  if (!process->ended_) {
    process->status_.store(-1);
    // The child goes on: onTimeout decides what becomes of it.
    dispatch(process->onTimeout_);
    return;
  }
  // The program has ended, but what it started still holds the pipes the
  // reactor reads: the time-out ends its group, if any of it is left, and
  // the reading of the pipes. Pipes still in onExec's hands tell nothing,
  // and nothing is killed.
  if (process->captures_[Output].key != Reactor::NoKey ||
      process->captures_[Error].key != Reactor::NoKey) {
    if (process->signalGroup(SIGKILL, true) == 0 || errno != ESRCH)
      Error::error(
          "Command: pid=%d timed out with children still holding its output -- killing the "
          "process group\n",
          static_cast<int>(process->pid_));
    else
      Error::error(
          "Command: pid=%d timed out with children still holding its output outside its "
          "process group -- closing the output\n",
          static_cast<int>(process->pid_));
  }
  Pending last{nullptr, nullptr, std::move(process->onTimeout_.hold)};
  for (Capture &capture : process->captures_) {
    if (capture.key == Reactor::NoKey) continue;
    drain(capture);
    process->stopReading(capture);
  }
  process->settle();
  // onExit may have returned already: the process, and its place, go on a
  // worker.
  dispatch(last);
}

}  // namespace yurn
