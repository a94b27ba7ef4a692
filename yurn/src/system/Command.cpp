#include "system/Command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Room for the supplementary groups of a user.
constexpr int kMaxGroups = 65536;

// Everything the child needs, made before fork: between fork and execve the
// child makes only async-signal-safe system calls.
struct Launch {
  const char *path;
  char *const *argv;
  char *const *envp;
  const char *dir;  // or null
  bool piped;
  // The pipes of stdin, stdout and stderr, [0] the read end; -1 without.
  const int (*pipes)[2];
  uid_t uid;
  gid_t gid;
  const gid_t *groups;
  size_t groupCount;
  const char *errorLog;  // or null
  // Closing stops here when the kernel has no close_range.
  int descriptors;
};

const char *errorText(int error) noexcept {
  const char *text = strerrordesc_np(error);
  return text ? text : "Unknown error";
}

// One line of the child's report, built on the stack: no allocation, no
// locale, no lock.
class ChildLine {
 public:
  ChildLine &operator<<(const char *s) noexcept {
    while (s && *s && length_ < kRoom) text_[length_++] = *s++;
    return *this;
  }
  ChildLine &operator<<(long n) noexcept {
    char digits[24];
    int count = 0;
    unsigned long magnitude = n < 0 ? 0UL - static_cast<unsigned long>(n) : n;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (n < 0) digits[count++] = '-';
    while (count > 0 && length_ < kRoom) text_[length_++] = digits[--count];
    return *this;
  }
  // Appends to the error log, reopened by name because the child's
  // descriptors above 2 may be closed already, and writes to standard error,
  // as Error::error does.
  void write(const char *errorLog) noexcept {
    text_[length_++] = '\n';
    if (errorLog) {
      int fd = open(errorLog, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        (void)!::write(fd, text_, length_);
        close(fd);
      }
    }
    (void)!::write(STDERR_FILENO, text_, length_);
  }

 private:
  static constexpr size_t kRoom = 1023;  // one byte kept for the line end
  char text_[kRoom + 1];
  size_t length_ = 0;
};

[[noreturn]] void runChild(const Launch &launch) noexcept {
  if (launch.dir && chdir(launch.dir) != 0) {
    int error = errno;
    (ChildLine() << "Command: subprocess cannot change working directory to '" << launch.dir
                 << "' -- " << errorText(error))
        .write(launch.errorLog);
    _exit(error);
  }
  setsid();
  if (launch.piped) {
    const char *failures[3] = {"Command: dup2(stdin) -- ", "Command: dup2(stdout) -- ",
                               "Command: dup2(stderr) -- "};
    // The child's ends: the read end of stdin's pipe, the write ends of the
    // others; the server's ends are closed.
    int ends[3] = {launch.pipes[0][0], launch.pipes[1][1], launch.pipes[2][1]};
    for (int i = 0; i < 3; i++) close(launch.pipes[i][i == 0 ? 1 : 0]);
    // An end among 0 to 2 (a server that runs with a standard descriptor
    // closed) would be overwritten by another dup2 below.
    for (int &fd : ends) {
      if (fd < 3) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) fd = moved;
      }
    }
    for (int i = 0; i < 3; i++) {
      if (dup2(ends[i], i) < 0)
        (ChildLine() << failures[i] << errorText(errno)).write(launch.errorLog);
    }
  } else {
    for (int fd = 0; fd < 3; fd++) {
      close(fd);
      if (open("/dev/null", O_RDWR) != fd) {
        int error = errno;
        (ChildLine() << "Command: Cannot open /dev/null -- " << errorText(error))
            .write(launch.errorLog);
        _exit(error);
      }
    }
  }
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < launch.descriptors; fd++) close(fd);
  // Running the program with the server's identity instead is no option.
  if (launch.gid && setgid(launch.gid) != 0) {
    (ChildLine() << "Command: Cannot change process gid to '" << static_cast<long>(launch.gid)
                 << "' -- " << errorText(errno))
        .write(launch.errorLog);
    _exit(Command::IdentityFailed);
  }
  if (launch.uid && (setgroups(launch.groupCount, launch.groups) != 0 || setuid(launch.uid) != 0)) {
    (ChildLine() << "Command: setgroups for user failed -- " << errorText(errno))
        .write(launch.errorLog);
    _exit(Command::IdentityFailed);
  }
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int signum : {SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGPIPE, SIGCHLD})
    if (signum != SIGPIPE || !launch.piped) sigaction(signum, &action, nullptr);
  action.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &action, nullptr);
  if (launch.piped) sigaction(SIGPIPE, &action, nullptr);
  // Every signal was blocked across fork, so that no handler of the server
  // ran here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(launch.path, launch.argv, launch.envp);
  int error = errno;
  (ChildLine() << "Command: failed to execute '" << launch.path << "' -- " << errorText(error))
      .write(launch.errorLog);
  _exit(error);
}

// Starts launch's program with posix_spawn, whose child shares the server's
// memory until execve instead of copying it; -1 when it cannot, the reason
// then being left to a forked child to report. The identity is changed only
// by that child.
pid_t spawn(const Launch &launch) noexcept {
  if (launch.uid || launch.gid) return -1;
  int ends[3] = {launch.pipes[0][0], launch.pipes[1][1], launch.pipes[2][1]};
  // An end among 0 to 2 would be overwritten by another dup2.
  if (launch.piped)
    for (int fd : ends)
      if (fd < 3) return -1;
  // posix_spawn can only keep an ignored SIGPIPE, not set one.
  if (launch.piped) {
    struct sigaction pipeAction;
    if (sigaction(SIGPIPE, nullptr, &pipeAction) != 0 || pipeAction.sa_handler != SIG_IGN)
      return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int failed = 0;
  if (launch.dir) failed |= posix_spawn_file_actions_addchdir_np(&actions, launch.dir);
  for (int fd = 0; fd < 3; fd++)
    failed |= launch.piped ? posix_spawn_file_actions_adddup2(&actions, ends[fd], fd)
                           : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  failed |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int signum : {SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGPIPE, SIGCHLD})
    if (signum != SIGPIPE || !launch.piped) sigaddset(&defaults, signum);
  sigemptyset(&none);
  failed |= posix_spawnattr_setsigdefault(&attributes, &defaults);
  failed |= posix_spawnattr_setsigmask(&attributes, &none);
  failed |= posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (failed ||
      posix_spawn(&pid, launch.path, &actions, &attributes, launch.argv, launch.envp) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts launch's program in a forked child, which changes its identity
// and reports every failure of its own. Raises AssertException "Cannot
// create a new subprocess -- %s".
pid_t forkChild(const Launch &launch) {
  // Blocked across fork, so that no handler of the server runs in the child
  // before the child has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) runChild(launch);
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0)
    THROW(AssertException, "Cannot create a new subprocess -- %s", System::getError(forkError));
  return pid;
}

// The three pipes of an observed child until their ends are handed out;
// close-on-exec, so that programs started meanwhile by other threads do not
// hold them.
class Pipes {
 public:
  static constexpr int Stdin = 0, Stdout = 1, Stderr = 2;

  Pipes() = default;
  ~Pipes() {
    for (auto &pipe : fds)
      for (int fd : pipe)
        if (fd >= 0) File::close(fd);
  }
  Pipes(const Pipes &) = delete;
  Pipes &operator=(const Pipes &) = delete;

  void open() {
    for (auto &pipe : fds) {
      if (pipe2(pipe, O_CLOEXEC) != 0)
        THROW(AssertException, "Bad file descriptors -- %s", System::getLastError());
    }
  }
  // The server's end of pipe, non-blocking, now owned by the caller; the
  // child's end is closed.
  int serverEnd(int pipe) noexcept {
    int server = pipe == Stdin ? 1 : 0;
    File::close(fds[pipe][1 - server]);
    fds[pipe][1 - server] = -1;
    int fd = fds[pipe][server];
    fds[pipe][server] = -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
  }

  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

}  // namespace

Command::Command() : Command(static_cast<Arena *>(nullptr)) {}

Command::Command(Arena *arena) : arena_(arena), env_(arena), args_(arena) {
  if (Path) env_.append(copy(Path));
}

Command *Command::alloc(Arena *arena) {
  ASSERT_MSG(arena, "The arena is missing");
  return new (ARENA_ALLOC(arena, sizeof(Command))) Command(arena);
}

Command::~Command() {
  if (arena_) return;
  for (char *entry : env_) discard(entry);
  for (char *arg : args_) discard(arg);
  discard(dir_);
}

char *Command::copy(const char *s) { return arena_ ? Str::dup(arena_, s) : Str::dup(s); }

void Command::discard(char *s) noexcept {
  if (!arena_) Mem::free(s);
}

Command &Command::setCommand(const char *path, std::initializer_list<const char *> args) {
  if (!path || !File::existFile(path))
    THROW(AssertException, "File '%s' does not exist", path ? path : "null");
  // Copied before the old arguments go: path or args may be among them.
  std::vector<char *> copies{copy(path)};
  for (const char *arg : args) {
    if (!arg) break;
    copies.push_back(copy(arg));
  }
  for (char *arg : args_) discard(arg);
  args_.clear();
  for (char *arg : copies) args_.append(arg);
  return *this;
}

void Command::setEnv(const char *name, const char *value) {
  ASSERT_MSG(name, "The variable name is missing");
  size_t length = strlen(name);
  auto isEntry = [name, length](char *entry) {
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
  };
  if (!value) value = "";
  // Made before the old entry goes: value may point into it.
  char *entry = arena_ ? Str::cat(arena_, "%s=%s", name, value) : Str::cat("%s=%s", name, value);
  while (char *old = env_.find(isEntry)) {
    env_.remove(old);
    discard(old);
  }
  env_.append(entry);
}

void Command::vSetEnv(const char *text) {
  if (!text || !*text) return;
  std::string pairs(text);
  for (char *part = pairs.data();;) {
    char *end = strchr(part, ';');
    if (end) *end = '\0';
    char *equals = strchr(part, '=');
    if (!equals) return;
    *equals = '\0';
    setEnv(Str::trim(part), Str::trim(equals + 1));
    if (!end) return;
    part = end + 1;
  }
}

const char *Command::getEnv(const char *name) const {
  if (!name) return nullptr;
  size_t length = strlen(name);
  for (char *entry : env_)
    if (strncmp(entry, name, length) == 0 && entry[length] == '=') return entry + length + 1;
  return nullptr;
}

void Command::setDir(const char *dir) {
  if (dir) {
    if (!File::isDirectory(dir))
      THROW(AssertException, "The working directory '%s' is not a directory", dir);
    if (access(dir, X_OK) != 0)
      THROW(AssertException, "The working directory '%s' is not accessible", dir);
  }
  char *old = dir_;
  dir_ = dir ? File::removeTrailingSeparator(copy(dir)) : nullptr;
  discard(old);
}

void Command::setOnExec(Callback onExec, void *ctx) {
  ASSERT_MSG(onExec, "The exec callback is missing");
  onExec_ = {onExec, ctx};
}

void Command::setOnExit(Callback onExit, void *ctx) {
  ASSERT_MSG(onExit, "The exit callback is missing");
  onExit_ = {onExit, ctx};
}

void Command::setOnTimeout(int timeout, Callback onTimeout, void *ctx) {
  ASSERT_MSG(timeout > 0, "The timeout %d must be positive", timeout);
  ASSERT_MSG(onTimeout, "The timeout callback is missing");
  timeout_ = timeout;
  onTimeout_ = {onTimeout, ctx};
}

bool Command::prepareIdentity(std::vector<gid_t> &groups) {
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  int error;
  while ((error = getpwuid_r(uid_, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) {
    Error::error("Command: uid %d not found on the system -- %s\n", static_cast<int>(uid_),
                 System::getError(error ? error : ENOENT));
    return false;
  }
  setEnv("HOME", entry.pw_dir);
  groups.resize(kMaxGroups);
  int count = kMaxGroups;
  if (getgrouplist(entry.pw_name, gid_, groups.data(), &count) < 0) {
    Error::error("Command: getgrouplist for uid %d -- %s\n", static_cast<int>(uid_),
                 System::getLastError());
    return false;
  }
  groups.resize(count);
  return true;
}

void Command::execute() {
  if (args_.length() == 0)
    THROW(AssertException, "%s", "Command does not contain a program to execute");
  wanting_ = false;
  bool observed = onExec_.callback || onExit_.callback || onTimeout_.callback;
  Pipes pipes;
  std::shared_ptr<Process> process;
  // Until the child exists a failure leaves nothing behind, and the command
  // may be tried again once descriptors, processes or memory are free.
  try {
    std::vector<gid_t> groups;
    if (uid_ && !prepareIdentity(groups)) return;
    // The arrays are built from the lists at each start: the lists are the truth.
    std::vector<char *> argv(args_.begin(), args_.end());
    argv.push_back(nullptr);
    std::vector<char *> envp(env_.begin(), env_.end());
    envp.push_back(nullptr);
    std::string errorLog;
    if (Logger *log = Error::getLogger()) {
      errorLog = log->getFileName();
      // The child opens it after changing its directory.
      char absolute[PATH_MAX];
      if (!File::isPathAbsolute(errorLog.c_str()))
        errorLog = File::getRealPath(errorLog.c_str(), absolute) ? absolute : "";
    }
    if (observed) pipes.open();
    Launch launch = {argv[0],
                     argv.data(),
                     envp.data(),
                     dir_,
                     observed,
                     pipes.fds,
                     uid_,
                     gid_,
                     groups.data(),
                     groups.size(),
                     errorLog.empty() ? nullptr : errorLog.c_str(),
                     OS::descriptors(0)};
    process = std::make_shared<Process>(Process::Passkey{}, uid_ ? uid_ : getuid(),
                                        gid_ ? gid_ : getgid(), timeout_, dir_);
    // Without holding off the reaping, which the loop waits for: a start
    // that hangs, as on a file system that does not answer, holds this
    // thread alone.
    pid_t pid = spawn(launch);
    if (pid < 0) pid = forkChild(launch);
    process->pid_ = pid;
  } catch (...) {
    wanting_ = true;
    throw;
  }
  process->openPidfd();
  // The place goes with the child, which holds it until it is gone.
  process->slot_ = std::move(slot_);
  process->onStopKill_ = onStopKill_;
  if (observed) {
    process->stdin_ = pipes.serverEnd(Pipes::Stdin);
    process->captures_[Process::Output].fd = pipes.serverEnd(Pipes::Stdout);
    process->captures_[Process::Error].fd = pipes.serverEnd(Pipes::Stderr);
  }
  process->watch(process, onExit_.callback, onExit_.ctx, onTimeout_.callback, onTimeout_.ctx);
  if (onExec_.callback) {
    try {
      onExec_.callback(*process, onExec_.ctx);
    } catch (...) {
      // Unread, the program would be held up by its full pipes.
      process->closeInput();
      process->handOutputOver();
      throw;
    }
  }
  process->closeInput();
  process->handOutputOver();
}

}  // namespace yurn
