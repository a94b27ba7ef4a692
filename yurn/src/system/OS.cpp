#include "system/OS.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"

namespace yurn::OS {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT};
constexpr int kIgnoredSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE};

// The container's shut-down. Written on the main thread before the reactor
// delivers signals, then only read on the reactor's thread.
std::function<void()> &shutdownFunction() {
  static std::function<void()> shutdown;
  return shutdown;
}

void ignore(int signum) {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

// Runs on the reactor's thread, outside signal context.
void handleTermination(SignalHandler *handler, int signum) {
  auto *shutdown = static_cast<std::function<void()> *>(handler->getData());
  const char *name = nullptr;
  switch (signum) {
    case SIGINT:
      name = "SIGINT";
      break;
    case SIGQUIT:
      name = "SIGQUIT";
      break;
    case SIGTERM:
      name = "SIGTERM";
      break;
    case SIGABRT:
      if (Runtime::Debug > 0) {
        Error::debug("Received SIGABRT -- aborting now\n");
        abort();
      }
      name = "SIGABRT";
      break;
    default:
      Error::debug("Unknow signal %d received -- ignored\n", signum);
      return;
  }
  Error::debug("Received %s -- initiating shutdown\n", name);
  if (shutdown && *shutdown) (*shutdown)();
}

[[noreturn]] void failPidFile(const char *pidfile, int error) {
  THROW(AssertException, "Error creating the pidfile '%s' -- %s",
        pidfile && *pidfile ? pidfile : "null", System::getError(error));
}

// Times createPidFile opens the path again when the file it locked was
// replaced meanwhile.
constexpr int kPidFileAttempts = 10;

// Takes the pid file's exclusive lock without waiting for a server that holds
// it; false with errno EWOULDBLOCK when one does. isRunning holds a shared lock
// for a moment while it looks, so a refusal is tried again for up to 100 ms.
bool lockPidFile(int fd) {
  for (int tries = 0;; tries++) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || tries == 100) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool writeAll(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Forks; the parent ends at once without running exit handlers, which
// belong to the process that goes on.
void detachFromParent() {
  pid_t pid = fork();
  if (pid < 0)
    THROW(AssertException, "Cannot fork a new Container process -- %s", System::getLastError());
  if (pid > 0) _exit(0);
}

// What the detached server writes first on the start report pipe when it
// runs; a failure text never starts with it.
constexpr char kStarted = '\0';

// The write end of the start report pipe in the detached server; -1 when no
// launching process waits (any more).
std::atomic<int> startReport{-1};
// The abort handler that reportingAbortHandler stands in front of.
Runtime::AbortHandlerFunction wrappedAbortHandler = nullptr;

void reportingAbortHandler(const char *format, ...) {
  char text[2048] = "";
  if (format) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
  }
  Runtime::AbortHandlerFunction next = wrappedAbortHandler;
  reportFailure(text);
  if (next == nullptr) next = Runtime::defaultAbortHandler;
  if (format)
    next("%s", text);
  else
    next(nullptr);
}

// Writes the report and closes the pipe, so only the first report counts.
void report(const char *bytes, size_t size) noexcept {
  int fd = startReport.exchange(-1);
  if (fd < 0) return;
  if (Runtime::AbortHandler == reportingAbortHandler && wrappedAbortHandler)
    Runtime::AbortHandler = wrappedAbortHandler;
  // A launcher that went away must not end the server through SIGPIPE.
  sigset_t pipeSignal, saved;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  bool broken = !writeAll(fd, bytes, size) && errno == EPIPE;
  ::close(fd);
  if (broken && !sigismember(&saved, SIGPIPE)) {
    struct timespec none = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The launching process: waits for the detached server's report and ends
// with its verdict.
[[noreturn]] void awaitReport(int fd, pid_t intermediate) {
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.empty() && buffer[0] == kStarted) _exit(0);
    text.append(buffer, static_cast<size_t>(n));
  }
  waitpid(intermediate, nullptr, 0);
  if (text.empty())
    text = Str::format("%s did not start -- the server process ended during start-up\n",
                       Runtime::Name);
  else if (text.back() != '\n')
    text += '\n';
  writeAll(STDERR_FILENO, text.data(), text.size());
  _exit(1);
}

// A pipe whose ends stay clear of the standard descriptors, which daemonize
// closes; false when none can be had.
bool startPipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; i++) {
    if (ends[i] > STDERR_FILENO) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(ends[i]);
    ends[i] = moved;
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; i++)
    if (ends[i] >= 0) ::close(ends[i]);
  return false;
}

// RLIM_INFINITY included.
int toInt(rlim_t value) { return static_cast<int>(std::min<rlim_t>(value, INT_MAX)); }

}  // namespace

void initialize() {
  clearenv();
  if (setenv("PATH", "/bin:/usr/bin:/sbin:/usr/sbin", 1) != 0)
    THROW(AssertException, "Cannot set the PATH variable -- %s", System::getLastError());
}

void daemonize(bool awaitStart) {
  umask(0);
  // Output still buffered would otherwise be written to /dev/null, or twice.
  fflush(nullptr);
  if (awaitStart) {
    int ends[2];
    if (!startPipe(ends))
      THROW(AssertException, "Cannot create a pipe to the new Container process -- %s",
            System::getLastError());
    pid_t pid = fork();
    if (pid < 0) {
      int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      THROW(AssertException, "Cannot fork a new Container process -- %s", System::getError(error));
    }
    if (pid > 0) {
      ::close(ends[1]);
      awaitReport(ends[0], pid);
    }
    ::close(ends[0]);
    startReport.store(ends[1]);
    wrappedAbortHandler = Runtime::AbortHandler;
    Runtime::AbortHandler = reportingAbortHandler;
  } else {
    detachFromParent();
  }
  setsid();
  ignore(SIGHUP);
  detachFromParent();
  if (chdir("/") != 0) THROW(AssertException, "Cannot chdir to -- %s", System::getLastError());
  for (int fd = 0; fd < 3; fd++) ::close(fd);
  // Not File::open: the standard streams must survive exec.
  for (int fd = 0; fd < 3; fd++) {
    if (::open("/dev/null", O_RDWR) != fd)
      THROW(AssertException, "Cannot open /dev/null -- %s", System::getLastError());
  }
}

bool awaitingStart() noexcept { return startReport.load() >= 0; }

void reportStarted() noexcept { report(&kStarted, 1); }

void reportFailure(const char *text) noexcept { report(text ? text : "", text ? strlen(text) : 0); }

void signal(std::function<void()> shutdown) {
  shutdownFunction() = std::move(shutdown);
  Reactor *reactor = Reactor::getInstance();
  for (int signum : kTerminationSignals) {
    SignalHandler *handler = reactor->createSignalHandler();
    handler->setData(&shutdownFunction());
    handler->setHandler(handleTermination);
    reactor->registerSignalHandler(handler, signum);
  }
  for (int signum : kIgnoredSignals) ignore(signum);
}

PidFile::~PidFile() {
  if (fd_ >= 0) File::close(fd_);
}

PidFile::PidFile(PidFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidFile &PidFile::operator=(PidFile &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) File::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PidFile createPidFile(const char *pidfile) {
  if (!pidfile || !*pidfile) failPidFile(pidfile, ENOENT);
  for (int attempt = 0;; attempt++) {
    // Not truncated on opening: the file may be a running server's.
    int fd = ::open(pidfile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) failPidFile(pidfile, errno);
    PidFile held(fd);
    if (!lockPidFile(fd)) {
      if (errno == EWOULDBLOCK) return PidFile();
      failPidFile(pidfile, errno);
    }
    // A server ending removes its file before it unlocks it: a lock taken on
    // a file no longer at the path guards nothing, so take the one there now.
    struct stat opened, named;
    if (fstat(fd, &opened) != 0) failPidFile(pidfile, errno);
    if (stat(pidfile, &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      if (attempt < kPidFileAttempts) continue;
      failPidFile(pidfile, ESTALE);
    }
    // A pid file others may write to would let them choose what stop kills.
    bool ok = (opened.st_mode & 07777 & ~0644) == 0 || fchmod(fd, opened.st_mode & 0644) == 0;
    char text[32];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    ok = ok && ftruncate(fd, 0) == 0 && writeAll(fd, text, static_cast<size_t>(length));
    if (!ok) failPidFile(pidfile, errno);
    return held;
  }
}

pid_t isRunning(const char *pidfile) {
  ASSERT_MSG(pidfile && *pidfile, "The pid file is missing or empty");
  if (!File::isFile(pidfile)) return 0;
  int fd = File::open(pidfile, "r");
  if (fd < 0)
    THROW(AssertException, "Error opening the pidfile '%s' -- %s", pidfile, System::getLastError());
  struct Closing {
    int fd;
    ~Closing() { File::close(fd); }
  } closing{fd};
  char text[64];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  if (length < 0)
    THROW(AssertException, "Failed to read pid from '%s' -- %s", pidfile, System::getLastError());
  text[length] = '\0';
  long long pid = 0;
  try {
    pid = Str::parseLLong(text);
  } catch (const NumberFormatException &) {
    return 0;
  }
  // Pid 0 and negative pids name process groups or every process: signalling
  // them would stop far more than the server.
  if (pid <= 0 || pid > INT_MAX) return 0;
  // A shared lock taken here means no server holds the file: it is stale.
  // Closing the descriptor drops the lock again.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
  errno = 0;
  if (getpgid(static_cast<pid_t>(pid)) > 0 || errno == EPERM) return static_cast<pid_t>(pid);
  return 0;
}

void finalize(const char *pidfile) {
  pid_t pid = isRunning(pidfile);
  if (pid == 0) {
    Error::warn("%s is not running\n", Runtime::Name);
    return;
  }
  if (kill(pid, SIGTERM) != 0)
    THROW(AssertException, "Cannot stop the %s process (%d) -- %s", Runtime::Name,
          static_cast<int>(pid), System::getLastError());
  Error::error("%s server process with pid [%d] killed\n", Runtime::Name, static_cast<int>(pid));
}

int concurrency(int request) {
  if (request <= 0) request = DEFAULT_DESCRIPTORS;
  ASSERT_MSG(request > SPARE_DESCRIPTORS,
             "A concurrency of %d leaves no descriptors beyond the %d kept spare", request,
             SPARE_DESCRIPTORS);
  int nfiles;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    nfiles = getdtablesize();
  } else {
    rlim_t before = limit.rlim_cur;
    rlim_t wanted = static_cast<rlim_t>(request);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted)
      limit.rlim_cur = wanted;
    else if (limit.rlim_cur < limit.rlim_max)
      limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Error::error("Error: Failed to set resource limits\n");
      nfiles = toInt(before);
    } else {
      nfiles = toInt(limit.rlim_cur);
      if (nfiles < request)
        Error::error("Warning: Failed to set the requested file descriptor limit\n");
    }
  }
  ASSERT_MSG((nfiles - SPARE_DESCRIPTORS) > 0,
             "The limit of %d open files leaves none beyond the %d kept spare", nfiles,
             SPARE_DESCRIPTORS);
  Runtime::Concurrency = nfiles;
  return nfiles;
}

int raiseDescriptorLimit(int wanted) noexcept {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return getdtablesize();
  const rlim_t target = static_cast<rlim_t>(std::max(wanted, 0));
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    struct rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? target : std::min<rlim_t>(target, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return toInt(limit.rlim_cur);
}

int descriptors(int wanted) {
  long fileDescriptors = sysconf(_SC_OPEN_MAX);
  if (fileDescriptors < 2) fileDescriptors = getdtablesize();
  ASSERT_MSG(fileDescriptors > 2, "The process may open only %ld files", fileDescriptors);
  int count = static_cast<int>(std::min<long>(fileDescriptors, INT_MAX));
  return wanted > 0 && wanted < count ? wanted : count;
}

}  // namespace yurn::OS
