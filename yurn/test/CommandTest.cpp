#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DescriptorSupport.hpp"
#include "ReactorLoop.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "system/Command.hpp"
#include "system/Process.hpp"
#include "system/ProgramQueue.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string drain(InputStream *in) {
  std::string text;
  char line[1024];
  while (in->readLine(line, sizeof line)) text += line;
  return text;
}

std::vector<std::string> entries(const List<char *> &list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// What the callbacks of one program saw.
struct Outcome {
  mutable std::mutex mutex;
  int exits = 0;
  int timeouts = 0;
  int status = -2;
  int statusAtTimeout = -2;
  bool runningAtTimeout = false;
  bool streamAtTimeout = true;
  bool runningAtExit = true;
  std::string output;
  std::string errors;
  std::string dir;
  pid_t pid = -1;
  uid_t uid = 0;
  int killResult = 0;
  int killError = 0;

  int exitCount() const {
    std::lock_guard guard(mutex);
    return exits;
  }
  int timeoutCount() const {
    std::lock_guard guard(mutex);
    return timeouts;
  }
  bool waitForExit() const {
    return eventually([this] { return exitCount() >= 1; });
  }
};

void recordExit(Process &process, void *ctx) {
  auto *outcome = static_cast<Outcome *>(ctx);
  std::string output = drain(process.getInputStream());
  std::string errors = drain(process.getErrorStream());
  int killResult = process.kill();
  int killError = errno;
  std::lock_guard guard(outcome->mutex);
  outcome->status = process.exitStatus();
  outcome->runningAtExit = process.isRunning();
  outcome->output = output;
  outcome->errors = errors;
  outcome->dir = process.getDir() ? process.getDir() : "";
  outcome->pid = process.getPid();
  outcome->uid = process.getUid();
  outcome->killResult = killResult;
  outcome->killError = killError;
  outcome->exits++;
}

void killOnTimeout(Process &process, void *ctx) {
  auto *outcome = static_cast<Outcome *>(ctx);
  {
    std::lock_guard guard(outcome->mutex);
    outcome->statusAtTimeout = process.exitStatus();
    outcome->runningAtTimeout = process.isRunning();
    // While the reactor reads the pipes they are nobody else's.
    outcome->streamAtTimeout = process.getInputStream() || process.getErrorStream();
    outcome->timeouts++;
  }
  process.kill();
}

// A shell script with onExit recording into outcome.
void runScript(Command &command, const char *script, Outcome &outcome) {
  command.setCommand("/bin/sh", {"-c", script});
  command.setOnExit(recordExit, &outcome);
  command.execute();
}

// A process of this one given the number pid and leading a group of that
// number, as any process may once the system has freed the number, a
// program the server starts later among them. Making it takes the privilege
// to choose the number; it is killed when it goes.
class Stranger {
 public:
  explicit Stranger(pid_t pid) {
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd_);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&pid);
    args.set_tid_size = 1;
    const long made = syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
      // A copy of this process that only waits to be killed.
      for (;;) syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
    }
    if (made < 0) {
      error_ = errno;
      pidfd_ = -1;
      return;
    }
    if (setpgid(static_cast<pid_t>(made), static_cast<pid_t>(made)) != 0) error_ = errno;
  }
  ~Stranger() {
    if (pidfd_ < 0) return;
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    // Reaped here unless a running loop reaps it first.
    siginfo_t info;
    waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    close(pidfd_);
  }
  Stranger(const Stranger &) = delete;
  Stranger &operator=(const Stranger &) = delete;

  // 0, or why there is none: EPERM without the privilege, EEXIST when
  // another process took the number first.
  int error() const { return error_; }
  bool alive() const {
    pollfd end = {pidfd_, POLLIN, 0};
    return poll(&end, 1, 0) == 0;
  }

 private:
  int pidfd_ = -1;
  int error_ = 0;
};

// A file system this process serves, whose lookups wait until release(), as
// those of a file server that no longer answers: a program started from it
// holds its start in the child's execve. Mounting takes the privilege to;
// mounted() is false without it.
class HungFileSystem {
 public:
  explicit HungFileSystem(std::string dir) : dir_(std::move(dir)) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("hung", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    // The kernel's first request, queued by the mount: its answer lets the
    // lookups come.
    const fuse_in_header *in = next();
    if (!in || in->opcode != FUSE_INIT) return;
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply = {};
    reply.header.len = sizeof reply;
    reply.header.unique = in->unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
    reply.init.max_readahead = reinterpret_cast<const fuse_init_in *>(in + 1)->max_readahead;
    reply.init.max_write = 4096;
    answering_ = ::write(fd_, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply);
  }
  ~HungFileSystem() {
    release();
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  HungFileSystem(const HungFileSystem &) = delete;
  HungFileSystem &operator=(const HungFileSystem &) = delete;

  bool mounted() const { return answering_; }
  // Waits for a lookup, which is left unanswered; other requests are
  // refused. False when the file system has gone.
  bool waitForLookup() {
    while (const fuse_in_header *in = next()) {
      if (in->opcode == FUSE_LOOKUP) return true;
      fuse_out_header refusal = {sizeof refusal, -ENOSYS, in->unique};
      if (::write(fd_, &refusal, sizeof refusal) < 0) return false;
    }
    return false;
  }
  // Ends the file system's service: every wait in it fails.
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  const fuse_in_header *next() {
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return nullptr;
    return reinterpret_cast<const fuse_in_header *>(buffer_.data());
  }

  const std::string dir_;
  int fd_ = -1;
  bool mounted_ = false;
  bool answering_ = false;
  // Larger than any request the kernel may send.
  std::vector<char> buffer_ = std::vector<char>((1 << 20) + 65536);
};

// Run as a user who is not root: a child asked to take another group or user
// must end with IdentityFailed and say why, without running the program.
// Returns 0 when both cases hold.
int identityRefusedStatus() {
  struct Case {
    uid_t uid;
    gid_t gid;
    const char *error;
  };
  const Case cases[] = {
      {0, 1, "Command: Cannot change process gid to '1' -- Operation not permitted\n"},
      {1, 0, "Command: setgroups for user failed -- Operation not permitted\n"},
  };
  int failures = 0;
  for (const Case &c : cases) {
    Command command;
    command.setUid(c.uid);
    command.setGid(c.gid);
    Outcome outcome;
    runScript(command, "echo ran", outcome);
    if (!outcome.waitForExit()) return 10;
    if (outcome.status != Command::IdentityFailed || outcome.output != "" ||
        outcome.errors != c.error) {
      fprintf(stderr, "uid %d gid %d: status %d output '%s' errors '%s'\n", int(c.uid), int(c.gid),
              outcome.status, outcome.output.c_str(), outcome.errors.c_str());
      failures++;
    }
  }
  return failures;
}

// Death tests run first, before the suite below starts its loop, whose
// reaper would otherwise take the death test's child.
TEST(CommandDeathTest, IdentityChangeIsRefusedWhenNotRoot) {
  if (geteuid() != 0) {
    ReactorLoop loop;
    EXPECT_EQ(identityRefusedStatus(), 0);
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
        int failures;
        {
          ReactorLoop loop;
          failures = identityRefusedStatus();
        }
        _exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// A crash of the server (kill -9) closes its ends of a running program's
// pipes: the program, started as the server starts it, prints on and runs
// to its end.
TEST(CommandDeathTest, AProgramOutlivesACrashOfTheServerAndPrintsOn) {
  ScratchDir dir;
  const std::string file = dir.path("program");
  // The program, orphaned by the crash, comes to this process.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);  // as the server does
        ReactorLoop loop;
        Command command;
        Outcome outcome;
        command.setCommand("/bin/sh", {"-c",
                                       "echo $$ > \"$1.pid\"; "
                                       "while [ ! -e \"$1.go\" ]; do sleep 0.01; done; "
                                       "echo line; echo line >&2; "
                                       "echo after-print >> \"$1\"; echo end >> \"$1\"",
                                       "sh", file.c_str()});
        command.setOnExit(recordExit, &outcome);
        command.setOnTimeout(60, killOnTimeout, &outcome);
        command.execute();
        eventually([&] { return fileContents(file + ".pid").ends_with("\n"); });
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const std::string pidText = fileContents(file + ".pid");
  ASSERT_TRUE(pidText.ends_with("\n"));
  const pid_t pid = std::stoi(pidText);
  writeFile(file + ".go", "");
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(fileContents(file), "after-print\nend\n");
}

// A stopped reactor reaps nothing more: a process still waiting for its end
// is let go, and with it the server's end of the program's standard input.
TEST(CommandStopTest, StoppedReactorLetsGoOfAProgramStillRunning) {
  Outcome outcome;
  pid_t pid = -1;
  {
    ReactorLoop loop;
    Command command;
    command.setCommand("/bin/sh", {"-c", "exec cat > /dev/null"});
    command.setOnExec(
        [](Process &process, void *ctx) {
          *static_cast<pid_t *>(ctx) = process.getPid();
          // Taken, the input stays open until the process is let go.
          process.getOutputStream();
        },
        &pid);
    command.setOnExit(recordExit, &outcome);
    command.execute();
    ASSERT_GT(pid, 0);
  }
  // Without a time-out the program is not killed at the stop: cat ends only
  // at the end of its input, which comes when the process is let go. The
  // loop may still have reaped it on its way out.
  int status = 0;
  bool ended = eventually([&] {
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
  });
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(outcome.exitCount(), 0);
  EXPECT_EQ(outcome.timeoutCount(), 0);
}

// No timer runs after a stop: a program with a time-out still running then
// is killed with everything it started (its process group), logged, so that
// it cannot outlive its time-out for good; one closed its output first, one
// ended itself while its child holds its output, which the log says. A
// program that ended on its own before the stop is left as it ended.
TEST(CommandStopTest, StopKillsTheGroupOfEveryProgramWithATimeoutStillRunning) {
  struct Case {
    const char *script;
    int timeout;
    bool ends;  // the shell ends before the stop
    const char *line;
  };
  const char *runs = " still runs at the stop -- killing the process\n";
  const Case cases[] = {
      {"sleep 1000 & echo $! > \"$1\"; sleep 1000", 5, false, runs},
      {"exec >&- 2>&-; sleep 1000 & echo $! > \"$1\"; sleep 1000", 10, false, runs},
      {"sleep 1000 & echo $! > \"$1\"", 20, true,
       " has ended but its children still hold its output at the stop -- killing the process "
       "group\n"},
  };
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  // The programs' orphaned children come to this process, which can then
  // tell when the whole group has gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Error::init(log.c_str());
  Outcome outcomes[std::size(cases)];
  pid_t pids[std::size(cases)] = {};
  Outcome ended;
  {
    ReactorLoop loop;
    Command quick;
    quick.setOnTimeout(5, killOnTimeout, &ended);
    runScript(quick, "echo done", ended);
    ASSERT_TRUE(ended.waitForExit());
    for (std::size_t i = 0; i < std::size(cases); i++) {
      Command command;
      const std::string file = dir.path(std::to_string(i));
      command.setCommand("/bin/sh", {"-c", cases[i].script, "sh", file.c_str()});
      command.setOnExec(
          [](Process &process, void *ctx) { *static_cast<pid_t *>(ctx) = process.getPid(); },
          &pids[i]);
      command.setOnExit(recordExit, &outcomes[i]);
      command.setOnTimeout(cases[i].timeout, killOnTimeout, &outcomes[i]);
      command.execute();
      ASSERT_GT(pids[i], 0);
    }
    // Each shell has started its child in the background; the one that
    // ends has had onExit, its child holding its output past the bound.
    for (std::size_t i = 0; i < std::size(cases); i++) {
      const std::string file = dir.path(std::to_string(i));
      ASSERT_TRUE(eventually([&] { return fileContents(file).ends_with("\n"); }));
      if (cases[i].ends) ASSERT_TRUE(outcomes[i].waitForExit());
    }
  }
  for (std::size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].script);
    const pid_t group = pids[i];
    const bool gone = eventually([group] {
      while (waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      return ::kill(-group, 0) == -1 && errno == ESRCH;
    });
    if (!gone) {
      ::kill(-group, SIGKILL);
      while (waitpid(-group, nullptr, 0) > 0) {
      }
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(outcomes[i].exitCount(), cases[i].ends ? 1 : 0);
    EXPECT_EQ(outcomes[i].timeoutCount(), 0);
    const std::string said = "Command: pid=" + std::to_string(group);
    EXPECT_THAT(fileContents(log), HasSubstr(said + cases[i].line));
    if (cases[i].line != runs) {
      EXPECT_THAT(fileContents(log), Not(HasSubstr(said + runs)));
    }
  }
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output, "done\n");
  EXPECT_THAT(fileContents(log),
              ::testing::Not(HasSubstr("Command: pid=" + std::to_string(ended.pid) + " ")));
  Error::destroy();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A shell line whose child, holding its output, leaves its group (setsid)
// and tells so through the fifo $1, its pid then written to $2.
constexpr const char *kLeaveTheGroup =
    "setsid sh -c 'echo $$ > \"$1\"; exec sleep 1000' sh \"$1\" & read held < \"$1\"; "
    "echo \"$held\" > \"$2\"";

// Holds the loop at the reaping of a program until let go (30 s at most),
// so that what the test does meanwhile comes before anything the loop does
// after the program's end; then runs on the loop right after. The program
// is named from its onExec.
class HeldReaping {
 public:
  explicit HeldReaping(std::function<void()> then = nullptr) : then_(std::move(then)) {
    Reactor *reactor = Reactor::getInstance();
    Child *watch = reactor->createChild();
    watch->setData(this);
    // Told of every child the loop reaps, the program's among them.
    watch->setHandler(
        [](Child *child, int) { static_cast<HeldReaping *>(child->getData())->hold(); });
    key_ = reactor->watchChild(watch, 0);
  }
  ~HeldReaping() {
    letGo();
    Reactor::getInstance()->cancelChild(key_);
  }
  HeldReaping(const HeldReaping &) = delete;
  HeldReaping &operator=(const HeldReaping &) = delete;

  // For onExec's context.
  static void watchFor(Process &process, void *ctx) {
    auto *held = static_cast<HeldReaping *>(ctx);
    std::lock_guard lock(held->mutex_);
    held->program_ = process.getPid();
  }
  // The program, once the loop has reaped it; 0 when that did not come.
  pid_t waitForReaping() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return reaped_; }) ? program_ : 0;
  }
  void letGo() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void hold() {
    using namespace std::chrono_literals;
    {
      std::unique_lock lock(mutex_);
      if (reaped_ || program_ == 0 || ::kill(program_, 0) == 0) return;
      reaped_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [this] { return released_; });
    }
    if (then_) then_();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t program_ = 0;
  bool reaped_ = false;
  bool released_ = false;
  std::function<void()> then_;
  Reactor::Key key_ = Reactor::NoKey;
};

// A program that has ended is reaped, and its number is free for the system
// to give again once its group has none left: here the child holding its
// output left the group. A process given the number by the stop leads a
// group of that number, which is none of the program's: the stop kills
// nothing and says why, and closes the output. The stop comes at the
// program's reaping, before the look at its group after its end.
TEST(CommandStopTest, TheStopKillsNoGroupThatTookTheNumberOfAProgramGone) {
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  const std::string holder = dir.path("holder");
  const std::string said = dir.path("said");
  ASSERT_EQ(mkfifo(said.c_str(), 0600), 0);
  Error::init(log.c_str());
  Outcome outcome;
  pid_t program = 0;
  std::optional<Stranger> stranger;
  {
    ReactorLoop loop;
    HeldReaping held([] { Reactor::getInstance()->stop(); });
    Command command;
    command.setCommand("/bin/sh", {"-c", kLeaveTheGroup, "sh", said.c_str(), holder.c_str()});
    command.setOnExec(HeldReaping::watchFor, &held);
    command.setOnExit(recordExit, &outcome);
    command.setOnTimeout(60, killOnTimeout, &outcome);
    command.execute();
    program = held.waitForReaping();
    ASSERT_NE(program, 0);
    ASSERT_TRUE(fileContents(holder).ends_with("\n"));
    stranger.emplace(program);
    held.letGo();
    ASSERT_TRUE(eventually([] { return Reactor::getInstance()->hasStopped(); }));
  }
  ::kill(std::stoi(fileContents(holder)), SIGKILL);
  Error::destroy();
  if (stranger->error() == EPERM) {
    GTEST_SKIP() << "needs the privilege to choose a pid";
  }
  if (stranger->error() == EEXIST) {
    GTEST_SKIP() << "pid " << program << " was taken meanwhile";
  }
  ASSERT_EQ(stranger->error(), 0);
  EXPECT_TRUE(stranger->alive());
  const std::string line = "Command: pid=" + std::to_string(program);
  EXPECT_THAT(fileContents(log),
              HasSubstr(line + " has ended but its children still hold its output outside its "
                               "process group at the stop -- closing the output\n"));
  EXPECT_THAT(fileContents(log), Not(HasSubstr("killing")));
  EXPECT_EQ(outcome.exitCount(), 0);
  EXPECT_EQ(outcome.timeoutCount(), 0);
}

// Programs started after the event loop stopped (the rest of a set begun
// before, whose places were taken) are let go at once, as the stop lets go
// of those it finds: one with a time-out is killed with its group, logged,
// one without lives on, and each gives its place back. Nothing watched them
// before: no time-out ever ran, and their places were held for good. A
// queue then starts nothing more, also one that had no program running.
TEST(CommandStopTest, ProgramsStartedAfterTheStopAreLetGoAtOnceAndNothingMoreStarts) {
  struct Case {
    const char *name;
    int timeout;
  };
  // The first stops the loop right after its start.
  const Case cases[] = {{"first", 0}, {"timed", 5}, {"untimed", 0}};
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Error::init(log.c_str());
  Outcome outcomes[std::size(cases)];
  pid_t pids[std::size(cases)] = {};
  auto loop = std::make_unique<ReactorLoop>();
  ProgramQueue queue(static_cast<int>(std::size(cases)));
  std::vector<std::unique_ptr<Command>> set;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    auto command = std::make_unique<Command>();
    const std::string file = dir.path(cases[i].name);
    command->setCommand(
        "/bin/sh", {"-c", "sleep 1000 & echo $! > \"$1\"; exec sleep 1000", "sh", file.c_str()});
    command->setOnExec(
        [](Process &process, void *ctx) { *static_cast<pid_t *>(ctx) = process.getPid(); },
        &pids[i]);
    command->setOnExit(recordExit, &outcomes[i]);
    if (cases[i].timeout) command->setOnTimeout(cases[i].timeout, killOnTimeout, &outcomes[i]);
    set.push_back(std::move(command));
  }
  set[0]->setOnExec(
      [](Process &process, void *ctx) {
        *static_cast<pid_t *>(ctx) = process.getPid();
        Reactor::getInstance()->stop();
      },
      &pids[0]);
  ASSERT_EQ(queue.start(set), ProgramQueue::Start::Started);
  EXPECT_TRUE(Reactor::getInstance()->hasStopped());
  // Those that live on start their children; the timed one was killed at
  // its start, maybe before.
  for (std::size_t i = 0; i < std::size(cases); i++) {
    if (cases[i].timeout) continue;
    const std::string file = dir.path(cases[i].name);
    ASSERT_TRUE(eventually([&] { return fileContents(file).ends_with("\n"); })) << cases[i].name;
  }
  // Each process went, and its place with it.
  EXPECT_TRUE(eventually([&] { return queue.running() == 0; })) << queue.running();
  EXPECT_TRUE(queue.closed());
  for (std::size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const pid_t group = pids[i];
    const std::string line = "Command: pid=" + std::to_string(group) +
                             " still runs at the stop -- killing the process\n";
    auto gone = [group] {
      while (waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      return ::kill(-group, 0) == -1 && errno == ESRCH;
    };
    if (cases[i].timeout) {
      EXPECT_TRUE(eventually(gone));
      EXPECT_THAT(fileContents(log), HasSubstr(line));
    } else {
      EXPECT_EQ(::kill(-group, 0), 0);
      EXPECT_THAT(fileContents(log), ::testing::Not(HasSubstr(line)));
    }
    ::kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, 0) > 0) {
    }
    EXPECT_EQ(outcomes[i].exitCount(), 0);
    EXPECT_EQ(outcomes[i].timeoutCount(), 0);
  }
  loop.reset();
  // A queue that never ran a program learns of the stop too: the commands
  // stay with the caller, for a later start.
  ProgramQueue later(2);
  std::vector<std::unique_ptr<Command>> after;
  after.push_back(std::make_unique<Command>());
  after[0]->setCommand("/bin/true");
  EXPECT_TRUE(later.closed());
  EXPECT_EQ(later.places(), 0);
  EXPECT_EQ(later.start(after), ProgramQueue::Start::Refused);
  EXPECT_NE(after[0], nullptr);
  Error::destroy();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The pipe behind descriptor fd of process pid is open in this process too.
bool pipeHeldHere(pid_t pid, int fd) {
  std::error_code error;
  const auto pipe = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  if (error) return false;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == pipe) return true;
  }
  return false;
}

// A program the stop leaves running (one without a time-out, one whose
// owner could not queue it again) outlives the server's ends of its pipes,
// as one does a crash of the server: its writes to them fail, and it goes on
// to its end instead of dying at the first line it prints. The stop's line
// for the one spared gives the owner's reason.
TEST(CommandStopTest, AProgramLeftRunningPrintsAfterTheStopAndRunsToItsEnd) {
  struct Case {
    const char *name;
    int timeout;  // with a time-out, the owner could not queue it again
  };
  const Case cases[] = {{"untimed", 0}, {"spared", 60}};
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  Error::init(log.c_str());
  Outcome outcomes[std::size(cases)];
  pid_t pids[std::size(cases)] = {};
  {
    ReactorLoop loop;
    for (std::size_t i = 0; i < std::size(cases); i++) {
      const std::string file = dir.path(cases[i].name);
      Command command;
      command.setCommand("/bin/sh", {"-c",
                                     "echo start > \"$1.start\"; "
                                     "while [ ! -e \"$1.go\" ]; do sleep 0.01; done; "
                                     "echo line; echo line >&2; "
                                     "echo after-print >> \"$1\"; echo end >> \"$1\"",
                                     "sh", file.c_str()});
      command.setOnExec(
          [](Process &process, void *ctx) { *static_cast<pid_t *>(ctx) = process.getPid(); },
          &pids[i]);
      command.setOnExit(recordExit, &outcomes[i]);
      if (cases[i].timeout) {
        command.setOnTimeout(cases[i].timeout, killOnTimeout, &outcomes[i]);
        command.setOnStopKill(
            [](Process &) { return std::optional<std::string>("the owner's reason"); });
      }
      command.execute();
      ASSERT_GT(pids[i], 0);
      ASSERT_TRUE(eventually([&] { return fileContents(file + ".start") == "start\n"; }));
    }
  }
  for (std::size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = dir.path(cases[i].name);
    // The server's ends have gone with the processes the stop let go of.
    EXPECT_TRUE(eventually([&] { return !pipeHeldHere(pids[i], 1) && !pipeHeldHere(pids[i], 2); }));
    writeFile(file + ".go", "");
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pids[i], &status, WNOHANG) == pids[i]; });
    if (!ended) {
      ::kill(pids[i], SIGKILL);
      waitpid(pids[i], &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(fileContents(file), "after-print\nend\n");
    EXPECT_EQ(outcomes[i].exitCount(), 0);
    EXPECT_EQ(outcomes[i].timeoutCount(), 0);
  }
  EXPECT_THAT(fileContents(log),
              HasSubstr("Command: pid=" + std::to_string(pids[1]) +
                        " still runs at the stop -- left running, as it could not be queued "
                        "again -- the owner's reason\n"));
  Error::destroy();
}

class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loop_ = std::make_unique<ReactorLoop>(); }
  static void TearDownTestSuite() { loop_.reset(); }

  static inline std::unique_ptr<ReactorLoop> loop_;
};

TEST_F(CommandTest, ExitCodeSignalAndOutputReachOnExit) {
  struct Case {
    const char *script;
    int status;
    const char *output;
    const char *errors;
  };
  const Case cases[] = {
      {"printf 'one\\ntwo\\nthree\\n'; exit 3", 3, "one\ntwo\nthree\n", ""},
      {"echo oops >&2", 0, "", "oops\n"},
      {"kill -KILL $$", 9, "", ""},
      {"kill -TERM $$", 15, "", ""},
      // An input nobody writes to ends at once.
      {"cat; echo read", 0, "read\n", ""},
  };
  // One command, executed again after each change.
  Command command;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome;
    runScript(command, c.script, outcome);
    ASSERT_TRUE(outcome.waitForExit());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.errors, c.errors);
    EXPECT_FALSE(outcome.runningAtExit);
  }
}

TEST_F(CommandTest, ManyProgramsAtOnceEachReportTheirOwnEnd) {
  constexpr int kPrograms = 20;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  Command command;
  command.setOnExit(recordExit, nullptr);
  for (int i = 0; i < kPrograms; i++) {
    outcomes.push_back(std::make_unique<Outcome>());
    std::string script = "echo " + std::to_string(i) + "; exit " + std::to_string(i);
    command.setCommand("/bin/sh", {"-c", script.c_str()});
    command.setOnExit(recordExit, outcomes.back().get());
    command.execute();
  }
  for (int i = 0; i < kPrograms; i++) {
    ASSERT_TRUE(outcomes[i]->waitForExit());
    EXPECT_EQ(outcomes[i]->status, i);
    EXPECT_EQ(outcomes[i]->output, std::to_string(i) + "\n");
  }
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    count++;
  return count;
}

// Short programs started from several threads, each ending its output as it
// ends, while their processes go on the workers right after onExit: a pipe
// closed there must not race the loop, which may still take the pipe out of
// its wait after its reader has gone. Every pipe is closed all the same.
TEST_F(CommandTest, ProgramsEndingTogetherCloseTheirPipesWithoutRacingTheLoop) {
  constexpr int kThreads = 4, kEach = 40;
  const int before = openDescriptors();
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kThreads * kEach; i++) outcomes.push_back(std::make_unique<Outcome>());
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; t++) {
    starters.emplace_back([&outcomes, t] {
      Command command;
      for (int i = t * kEach; i < (t + 1) * kEach; i++) {
        std::string script =
            "echo " + std::to_string(i) + "; echo e >&2; exit " + std::to_string(i % 100);
        runScript(command, script.c_str(), *outcomes[i]);
      }
    });
  }
  for (std::thread &starter : starters) starter.join();
  for (int i = 0; i < kThreads * kEach; i++) {
    ASSERT_TRUE(outcomes[i]->waitForExit()) << i;
    EXPECT_EQ(outcomes[i]->status, i % 100) << i;
    EXPECT_EQ(outcomes[i]->output, std::to_string(i) + "\n") << i;
    EXPECT_EQ(outcomes[i]->errors, "e\n") << i;
  }
  // The processes go just after their onExit has returned.
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }))
      << openDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(CommandTest, UnobservedProgramRunsOnDevNullAndIsReaped) {
  ScratchDir dir;
  std::string out = dir.path("fds");
  std::string script =
      "echo $$ $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
      "$(readlink /proc/$$/fd/2) > '" +
      out + ".tmp' && mv '" + out + ".tmp' '" + out + "'";
  Command command;
  command.setCommand("/bin/sh", {"-c", script.c_str()});
  command.execute();
  ASSERT_TRUE(eventually([&] { return access(out.c_str(), F_OK) == 0; }));
  std::istringstream fields(fileContents(out));
  pid_t pid = 0;
  std::string in, output, errors;
  fields >> pid >> in >> output >> errors;
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(output, "/dev/null");
  EXPECT_EQ(errors, "/dev/null");
  // A zombie would still answer.
  EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

TEST_F(CommandTest, TimeoutFiresOnlyForAProgramThatOutlivesIt) {
  Outcome quick, slow;
  Command fast;
  fast.setOnTimeout(1, killOnTimeout, &quick);
  runScript(fast, "exit 0", quick);
  Command lingering;
  lingering.setOnTimeout(1, killOnTimeout, &slow);
  runScript(lingering, "exec sleep 30", slow);
  EXPECT_EQ(lingering.getTimeout(), 1);

  ASSERT_TRUE(slow.waitForExit());
  EXPECT_EQ(slow.timeoutCount(), 1);
  EXPECT_EQ(slow.statusAtTimeout, -1);
  EXPECT_TRUE(slow.runningAtTimeout);
  EXPECT_FALSE(slow.streamAtTimeout);
  EXPECT_EQ(slow.status, 9);
  // The quick program's timer was due before the slow one's: had it not been
  // cancelled, its onTimeout would have been queued first.
  ASSERT_TRUE(quick.waitForExit());
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.timeoutCount(), 0);
}

// The program leads its own group: what a shell line started in the
// background ends with it at the time-out instead of living on.
TEST_F(CommandTest, TimeoutEndsTheProgramsChildrenToo) {
  Outcome outcome;
  Command command;
  command.setOnTimeout(1, killOnTimeout, &outcome);
  runScript(command, "sleep 60 >/dev/null 2>&1 & echo $!; wait", outcome);
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.timeoutCount(), 1);
  EXPECT_EQ(outcome.status, 9);
  const pid_t child = std::stoi(outcome.output);
  EXPECT_TRUE(eventually([child] { return ::kill(child, 0) == -1 && errno == ESRCH; }));
}

// The time-out covers the program's process group while the group holds
// its pipes: a shell that ends at once, leaving its child with its output,
// has the child killed at the time-out, logged, before onExit's bound (then
// onExit comes at once) or after it (onExit came at its bound); the process
// and its place last until then. The time-out was cancelled at the shell's
// end, and the child lived on. A child that let go of the pipes is not the
// time-out's: the place comes back at the shell's end and the child lives.
TEST_F(CommandTest, ATimeOutEndsWhatTheProgramLeftHoldingItsPipes) {
  struct Case {
    const char *script;
    int timeout;
    bool killed;
  };
  const Case cases[] = {
      {"sleep 1000 & echo $!", 1, true},
      {"sleep 1000 & echo $!", 4, true},
      {"sleep 1000 >/dev/null 2>&1 & echo $!", 600, false},
  };
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  // The children left behind come to this process, whose loop reaps them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Error::init(log.c_str());
  ProgramQueue queue(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.script) + " / " + std::to_string(c.timeout));
    Outcome outcome;
    std::vector<std::unique_ptr<Command>> set;
    set.push_back(std::make_unique<Command>());
    set[0]->setCommand("/bin/sh", {"-c", c.script});
    set[0]->setOnExit(recordExit, &outcome);
    set[0]->setOnTimeout(c.timeout, killOnTimeout, &outcome);
    ASSERT_EQ(queue.start(set), ProgramQueue::Start::Started);
    ASSERT_TRUE(outcome.waitForExit());
    EXPECT_EQ(outcome.status, 0);
    const pid_t child = std::stoi(outcome.output);
    EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
    EXPECT_EQ(outcome.timeoutCount(), 0);
    const std::string line = "Command: pid=" + std::to_string(outcome.pid) +
                             " timed out with children still holding its output -- killing the "
                             "process group\n";
    if (c.killed) {
      EXPECT_TRUE(eventually([child] { return ::kill(child, 0) == -1 && errno == ESRCH; }));
      EXPECT_THAT(fileContents(log), HasSubstr(line));
    } else {
      EXPECT_EQ(::kill(child, 0), 0);
      EXPECT_THAT(fileContents(log), ::testing::Not(HasSubstr(line)));
    }
    ::kill(child, SIGKILL);
  }
  Error::destroy();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The thread the loop runs on.
std::thread::id loopThread() {
  struct Seen {
    std::mutex mutex;
    std::optional<std::thread::id> thread;
  } seen;
  Timer *timer = Reactor::getInstance()->createTimer();
  timer->setData(&seen);
  timer->setHandler([](Timer *t) {
    auto *seen = static_cast<Seen *>(t->getData());
    std::lock_guard lock(seen->mutex);
    seen->thread = std::this_thread::get_id();
  });
  Reactor::getInstance()->scheduleTimer(timer, 0, 0);
  eventually([&] {
    std::lock_guard lock(seen.mutex);
    return seen.thread.has_value();
  });
  std::lock_guard lock(seen.mutex);
  return seen.thread.value_or(std::thread::id());
}

// A program that has ended while what it started holds its output gives its
// place back once none of its group is left: a daemon it started (setsid),
// which keeps the output, is beyond the time-out's reach, and waiting for
// the time-out held the place from the programs behind it. While the group
// is there the pipes are read on, and the group is looked for again: a
// background job that starts the daemon later, or ends with the pipes,
// gives the place back then. The daemon lives on, what was written before
// onExit is kept, and the next program starts on a worker, not on the loop.
TEST_F(CommandTest, AProgramWhoseDaemonHoldsItsOutputGivesItsPlaceBackAfterItsEnd) {
  // The daemon tells its pid in $1.held.
  const std::string daemon =
      "setsid sh -c 'echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1.held\"; exec sleep 1000' sh \"$1\" "
      "&";
  // The background job waits for $1.go, which comes after onExit.
  const std::string job = "(while [ ! -e \"$1.go\" ]; do sleep 0.01; done; echo later; ";
  struct Case {
    const char *name;
    std::string script;
    bool waits;   // for $1.go
    bool daemon;  // starts one
  };
  const Case cases[] = {
      {"daemon", "echo before; echo oops >&2; " + daemon, false, true},
      {"job, then daemon", "echo before; echo oops >&2; " + job + daemon + ") &", true, true},
      {"job", "echo before; echo oops >&2; " + job + ") &", true, false},
  };
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  // What the program left comes to this process, whose loop reaps it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Error::init(log.c_str());
  const std::thread::id loop = loopThread();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path(c.name);
    struct Daemon {
      std::string held;
      ~Daemon() {
        const std::string pid = fileContents(held);
        if (pid.ends_with("\n")) ::kill(std::stoi(pid), SIGKILL);
      }
    } daemonOf{file + ".held"};
    Outcome outcome, next;
    std::thread::id nextThread;
    {
      ProgramQueue queue(1);
      auto command = std::make_unique<Command>();
      command->setCommand("/bin/sh", {"-c", c.script.c_str(), "sh", file.c_str()});
      command->setOnExit(recordExit, &outcome);
      command->setOnTimeout(600, killOnTimeout, &outcome);
      queue.run(std::move(command));
      auto after = std::make_unique<Command>();
      after->setCommand("/bin/true");
      after->setOnExec(
          [](Process &, void *ctx) {
            *static_cast<std::thread::id *>(ctx) = std::this_thread::get_id();
          },
          &nextThread);
      after->setOnExit(recordExit, &next);
      queue.run(std::move(after));
      ASSERT_TRUE(outcome.waitForExit());
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output, "before\n");
      EXPECT_EQ(outcome.errors, "oops\n");
      if (c.waits) {
        // The group holds the pipes still, and the place with them.
        EXPECT_EQ(next.exitCount(), 0);
        writeFile(file + ".go", "");
      }
      EXPECT_TRUE(next.waitForExit());
      EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
    }
    EXPECT_NE(nextThread, loop);
    EXPECT_EQ(outcome.timeoutCount(), 0);
    const std::string line = "Command: pid=" + std::to_string(outcome.pid) +
                             " has ended but its children still hold its output outside its "
                             "process group -- closing the output\n";
    if (c.daemon) {
      ASSERT_TRUE(eventually([&] { return fileContents(file + ".held").ends_with("\n"); }));
      EXPECT_EQ(::kill(std::stoi(fileContents(file + ".held")), 0), 0);
      EXPECT_THAT(fileContents(log), HasSubstr(line));
    } else {
      EXPECT_THAT(fileContents(log), Not(HasSubstr(line)));
    }
    EXPECT_THAT(fileContents(log), Not(HasSubstr("killing")));
  }
  Error::destroy();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The same at the time-out: a process given the number of a program that
// has ended, whose child holding its output left its group, leads a group of
// that number before the time-out, and is not killed by it. The loop is held
// from the program's reaping until that process is there, so that the
// time-out comes after it; a time-out no longer than the bound after the
// end comes before the look at the group after it.
TEST_F(CommandTest, ATimeOutKillsNoGroupThatTookTheNumberOfAProgramGone) {
  ScratchDir dir;
  const std::string log = dir.path("error.log");
  const std::string holder = dir.path("holder");
  const std::string said = dir.path("said");
  ASSERT_EQ(mkfifo(said.c_str(), 0600), 0);
  Error::init(log.c_str());
  HeldReaping held;
  Outcome outcome;
  Command command;
  const std::string script = std::string(kLeaveTheGroup) + "; read go";
  command.setCommand("/bin/sh", {"-c", script.c_str(), "sh", said.c_str(), holder.c_str()});
  command.setOnExec(
      [](Process &process, void *ctx) {
        HeldReaping::watchFor(process, ctx);
        // The program ends once its number is known.
        OutputStream *in = process.getOutputStream();
        in->print("go\n");
        in->flush();
      },
      &held);
  command.setOnExit(recordExit, &outcome);
  command.setOnTimeout(static_cast<int>(Process::AfterEnd / 1000), killOnTimeout, &outcome);
  command.execute();
  const pid_t program = held.waitForReaping();
  ASSERT_NE(program, 0);
  Stranger stranger(program);
  held.letGo();
  // onExit comes with the closing of the output, after its line.
  ASSERT_TRUE(outcome.waitForExit());
  ::kill(std::stoi(fileContents(holder)), SIGKILL);
  Error::destroy();
  if (outcome.timeoutCount() != 0) {
    GTEST_SKIP() << "the program was reaped after its time-out";
  }
  if (stranger.error() == EPERM) {
    GTEST_SKIP() << "needs the privilege to choose a pid";
  }
  if (stranger.error() == EEXIST) {
    GTEST_SKIP() << "pid " << program << " was taken meanwhile";
  }
  ASSERT_EQ(stranger.error(), 0);
  EXPECT_TRUE(stranger.alive());
  EXPECT_THAT(fileContents(log),
              HasSubstr("Command: pid=" + std::to_string(program) +
                        " timed out with children still holding its output outside its process "
                        "group -- closing the output\n"));
  EXPECT_THAT(fileContents(log), Not(HasSubstr("killing")));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.timeoutCount(), 0);
}

// The text seq prints for 1 to last.
std::string sequence(int last) {
  std::string text;
  for (int i = 1; i <= last; i++) text += std::to_string(i) + "\n";
  return text;
}

// A program never waits on a full pipe: its output is read while it runs,
// the first bytes of each stream kept for onExit and the rest dropped. Each
// prints far more than a pipe holds; had it to wait, the time-out would kill
// it.
TEST_F(CommandTest, OutputBeyondAPipeIsReadWhileTheProgramRunsAndItsFirstBytesKept) {
  const std::string numbers = sequence(40000);
  const std::string kept = numbers.substr(0, Process::KeptBytes);
  struct Case {
    const char *script;
    int status;
    std::string output;
    std::string errors;
  };
  const Case cases[] = {
      {"seq 40000", 0, kept, ""},
      {"seq 40000 >&2; exit 4", 4, "", kept},
      {"seq 40000 & seq 40000 >&2; wait", 0, kept, kept},
      {"head -c 8192 /dev/zero | tr '\\0' x", 0, std::string(8192, 'x'), ""},
      // Closing the output ends nothing: the program's own end does.
      {"exec >&- 2>&-; sleep 0.2; exit 5", 5, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome;
    Command command;
    command.setOnTimeout(10, killOnTimeout, &outcome);
    runScript(command, c.script, outcome);
    ASSERT_TRUE(outcome.waitForExit());
    EXPECT_EQ(outcome.timeoutCount(), 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.errors, c.errors);
  }
}

// What onExec leaves unread is read on by the reactor: a caller that stops
// after one line does not hold the program up either.
TEST_F(CommandTest, OutputLeftUnreadByOnExecIsReadOnAfterIt) {
  struct Seen {
    std::string first;
    bool nothingInBetween = false;
  } seen;
  Outcome outcome;
  Command command;
  command.setCommand("/bin/sh", {"-c", "seq 50000; exit 7"});
  command.setOnExec(
      [](Process &process, void *ctx) {
        char line[64];
        InputStream *in = process.getInputStream();
        if (in->readLine(line, sizeof line)) static_cast<Seen *>(ctx)->first = line;
      },
      &seen);
  command.setOnTimeout(10, killOnTimeout, &outcome);
  command.setOnExit(recordExit, &outcome);
  command.execute();
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(seen.first, "1\n");
  EXPECT_EQ(outcome.timeoutCount(), 0);
  EXPECT_EQ(outcome.status, 7);
  // What the first line's read took into its stream is not among the kept.
  EXPECT_EQ(outcome.output.size(), static_cast<size_t>(Process::KeptBytes));
  EXPECT_NE(sequence(50000).find(outcome.output), std::string::npos);
}

// A program whose own child keeps its output open, writing without end,
// gets onExit AfterEnd after its own end with the first bytes written; the
// writer then goes with the closed pipe.
TEST_F(CommandTest, AChildWritingOnAfterTheProgramDelaysOnExitOnlyForAWhile) {
  std::string ys = "first\n";
  while (ys.size() < static_cast<size_t>(Process::KeptBytes)) ys += "y\n";
  Outcome outcome;
  Command command;
  runScript(command, "echo first; yes & echo $! >&2", outcome);
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, ys.substr(0, Process::KeptBytes));
  const pid_t writer = std::stoi(outcome.errors);
  EXPECT_TRUE(eventually([writer] { return ::kill(writer, 0) == -1 && errno == ESRCH; }));
  ::kill(writer, SIGKILL);
}

TEST_F(CommandTest, ExecCallbackRunsInTheCallerAndTalksToTheProgram) {
  struct Talk {
    std::thread::id thread;
    int status = -2;
    std::string output;
    bool pipesAreNonBlocking = false;
  } talk;
  Command command;
  command.setCommand("/bin/sh", {"-c", "read line; echo \"got $line\"; exit 4"});
  command.setOnExec(
      [](Process &process, void *ctx) {
        auto *t = static_cast<Talk *>(ctx);
        t->thread = std::this_thread::get_id();
        OutputStream *in = process.getOutputStream();
        t->pipesAreNonBlocking = (fcntl(in->fd(), F_GETFL) & O_NONBLOCK) &&
                                 (fcntl(process.getInputStream()->fd(), F_GETFL) & O_NONBLOCK);
        in->print("hello\n");
        in->flush();
        t->status = process.waitFor();
        t->output = drain(process.getInputStream());
      },
      &talk);
  command.execute();
  EXPECT_EQ(talk.thread, std::this_thread::get_id());
  EXPECT_TRUE(talk.pipesAreNonBlocking);
  EXPECT_EQ(talk.status, 4);
  EXPECT_EQ(talk.output, "got hello\n");
}

TEST_F(CommandTest, ProcessTellsItsFactsAndSignalsNothingAfterTheEnd) {
  ScratchDir dir;
  Command command;
  command.setDir((dir.path() + "//").c_str());
  EXPECT_EQ(command.getDir(), dir.path());
  Outcome outcome;
  runScript(command, "echo $$; pwd", outcome);
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.output, std::to_string(outcome.pid) + "\n" + dir.path() + "\n");
  EXPECT_EQ(outcome.dir, dir.path());
  EXPECT_EQ(outcome.uid, getuid());
  // The pid may already belong to another process.
  EXPECT_EQ(outcome.killResult, -1);
  EXPECT_EQ(outcome.killError, ESRCH);
}

// A start that hangs, as one of a program on a file system that no longer
// answers, holds its own thread only: the loop goes on reaping and telling
// the ends of other programs, and other starts go on. The start held the
// reactor's lock while the child ran up to its execve, which stopped the
// loop, and with it every connection, until the file system answered.
TEST_F(CommandTest, AStartThatHangsHoldsNeitherTheLoopNorOtherStarts) {
  ScratchDir dir;
  const std::string mountPoint = dir.path("hung");
  ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
  HungFileSystem hung(mountPoint);
  if (!hung.mounted()) GTEST_SKIP() << "needs the privilege to mount a file system";
  // Ignored as the server has it, so that a program with pipes starts as
  // there, through a spawn that waits for the child's execve.
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  ::signal(SIGPIPE, SIG_IGN);
  struct Restore {
    const struct sigaction &saved;
    ~Restore() { sigaction(SIGPIPE, &saved, nullptr); }
  } restore{saved};
  // Its interpreter is on the file system: the start looks it up in the
  // child, after the server's own checks of the program.
  const std::string program = dir.path("program");
  std::ofstream(program) << "#!" << mountPoint << "/sh\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  Command stuck;
  Outcome stuckOutcome;
  stuck.setCommand(program.c_str(), {});
  stuck.setOnExit(recordExit, &stuckOutcome);
  std::thread starting([&] { stuck.execute(); });
  ASSERT_TRUE(hung.waitForLookup());
  // Started on another thread, so that a start that waits for the hung one
  // fails the test rather than holding it.
  Command other;
  Outcome otherOutcome;
  std::thread another([&] { runScript(other, "echo on", otherOutcome); });
  EXPECT_TRUE(otherOutcome.waitForExit());
  hung.release();
  another.join();
  starting.join();
  ASSERT_TRUE(stuckOutcome.waitForExit());
  EXPECT_NE(stuckOutcome.status, 0);
  std::lock_guard guard(otherOutcome.mutex);
  EXPECT_EQ(otherOutcome.status, 0);
  EXPECT_EQ(otherOutcome.output, "on\n");
}

TEST_F(CommandTest, ChildGetsExactlyTheCommandsEnvironment) {
  setenv("COMMAND_TEST_SERVER_ONLY", "1", 1);
  Command command;
  EXPECT_EQ(entries(command.getEnvironment()), std::vector<std::string>{Command::Path});
  command.setEnv("A", "1");
  command.setCommand("/usr/bin/env");
  Outcome outcome;
  command.setOnExit(recordExit, &outcome);
  command.execute();
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.output, std::string(Command::Path) + "\nA=1\n");
  unsetenv("COMMAND_TEST_SERVER_ONLY");
}

TEST_F(CommandTest, SetEnvReplacesOnlyTheSameNameAndMovesItToTheEnd) {
  Command command;
  command.setEnv("A", "1");
  command.setEnv("AB", "x");
  command.setEnv("A", "2");
  command.setEnv("E", nullptr);
  command.setEnv("AB", command.getEnv("AB"));  // the value lives in the entry replaced
  EXPECT_EQ(entries(command.getEnvironment()),
            (std::vector<std::string>{Command::Path, "A=2", "E=", "AB=x"}));
  EXPECT_STREQ(command.getEnv("A"), "2");
  EXPECT_STREQ(command.getEnv("AB"), "x");
  EXPECT_STREQ(command.getEnv("E"), "");
  EXPECT_EQ(command.getEnv("B"), nullptr);
}

TEST_F(CommandTest, VSetEnvReadsTrimmedPairsLiterally) {
  struct Case {
    const char *text;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"A = 1; B=x=y", {"A=1", "B=x=y"}},
      {" C = two words ;", {"C=two words"}},
      {"A=1; junk; B=2", {"A=1"}},
      {"F=%s%n%d", {"F=%s%n%d"}},
      {"", {}},
      {nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    Command command;
    command.vSetEnv(c.text);
    std::vector<std::string> expected{Command::Path};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(entries(command.getEnvironment()), expected);
  }
}

TEST_F(CommandTest, PreconditionsSayWhatIsWrong) {
  struct Case {
    void (*call)(Command &);
    const char *message;
  };
  auto noop = [](Process &, void *) {};
  static Process::Callback callback = noop;
  const Case cases[] = {
      {[](Command &c) { c.setCommand("/nonexistent/program"); },
       "File '/nonexistent/program' does not exist"},
      {[](Command &c) { c.setCommand(nullptr); }, "File 'null' does not exist"},
      {[](Command &c) { c.execute(); }, "Command does not contain a program to execute"},
      {[](Command &c) { c.setDir("/etc/passwd"); },
       "The working directory '/etc/passwd' is not a directory"},
      {[](Command &c) { c.setDir("/nonexistent"); },
       "The working directory '/nonexistent' is not a directory"},
  };
  for (const Case &c : cases) {
    Command command;
    EXPECT_EQ(messageOf([&] { c.call(command); }), c.message);
  }
  // Missing arguments: the message names what is missing or wrong.
  const Case missing[] = {
      {[](Command &c) { c.setEnv(nullptr, "x"); }, "variable name"},
      {[](Command &c) { c.setOnExec(nullptr, nullptr); }, "exec callback"},
      {[](Command &c) { c.setOnExit(nullptr, nullptr); }, "exit callback"},
      {[](Command &c) { c.setOnTimeout(0, callback, nullptr); }, "timeout 0"},
      {[](Command &c) { c.setOnTimeout(1, nullptr, nullptr); }, "timeout callback"},
      {[](Command &) { Command::alloc(nullptr); }, "arena"},
  };
  for (const Case &c : missing) {
    Command command;
    EXPECT_THAT(messageOf([&] { c.call(command); }), HasSubstr(c.message));
  }
}

TEST_F(CommandTest, ChildFailuresAreLoggedAndEndItWithTheErrorNumber) {
  ScratchDir dir;
  std::string log = dir.path("error.log");
  std::string gone = dir.path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  struct Case {
    const char *program;
    const char *dir;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/etc/passwd", nullptr, EACCES,
       "Command: failed to execute '/etc/passwd' -- Permission denied\n"},
      {"/bin/true", gone.c_str(), ENOENT,
       "Command: subprocess cannot change working directory to '" + gone +
           "' -- No such file or directory\n"},
  };
  Error::init(log.c_str());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    Command command;
    command.setCommand(c.program);
    if (c.dir) {
      command.setDir(c.dir);
      ASSERT_EQ(rmdir(c.dir), 0);
    }
    Outcome outcome;
    command.setOnExit(recordExit, &outcome);
    command.execute();
    ASSERT_TRUE(outcome.waitForExit());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_THAT(fileContents(log), HasSubstr(c.message));
  }
  Error::destroy();
}

// A program with pipes to the server starts with SIGPIPE ignored, whether
// the server ignores it (posix_spawn) or not (fork), so that it outlives
// the server's ends of them; one without pipes gets the default, as do the
// other signals the server handles.
TEST_F(CommandTest, OnlyAProgramWithPipesStartsWithSigpipeIgnored) {
  struct Case {
    bool observed;
    bool serverIgnores;
  };
  const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  ScratchDir dir;
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(::testing::Message()
                 << "observed " << c.observed << ", server ignores " << c.serverIgnores);
    ::signal(SIGPIPE, c.serverIgnores ? SIG_IGN : SIG_DFL);
    const std::string file = dir.path(std::to_string(i));
    Command command;
    command.setCommand("/bin/sh", {"-c",
                                   "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status "
                                   "> \"$1.part\" && mv \"$1.part\" \"$1\"",
                                   "sh", file.c_str()});
    Outcome outcome;
    if (c.observed) command.setOnExit(recordExit, &outcome);
    command.execute();
    sigaction(SIGPIPE, &saved, nullptr);
    ASSERT_TRUE(eventually([&] { return fileContents(file).ends_with("\n"); }));
    if (c.observed) {
      ASSERT_TRUE(outcome.waitForExit());
    }
    const unsigned long long ignored = std::stoull(fileContents(file), nullptr, 16);
    auto bit = [](int signum) { return 1ULL << (signum - 1); };
    EXPECT_EQ((ignored & bit(SIGPIPE)) != 0, c.observed);
    for (int signum : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) EXPECT_EQ(ignored & bit(signum), 0U);
  }
}

// Within a program a pipeline whose reader ends early still ends: the
// writer's failing write ends it in place of the signal.
TEST_F(CommandTest, APipelineInAProgramEndsWhenItsReaderDoes) {
  Outcome outcome;
  Command command;
  runScript(command, "yes | head -n 1", outcome);
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "y\n");
}

TEST_F(CommandTest, ChildHoldsNoDescriptorOfTheServerAboveTwo) {
  int plain = dup(STDOUT_FILENO);  // without close-on-exec
  ASSERT_GE(plain, 3);
  int high = fcntl(plain, F_DUPFD, 700);
  ASSERT_GE(high, 700);
  Outcome outcome;
  Command command;
  // Each entry is tested after the glob, which reads the directory through a
  // descriptor of its own.
  runScript(command,
            "for f in /proc/self/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done;"
            "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cut -c1-5",
            outcome);
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.output, "0\n1\n2\npipe:\npipe:\npipe:\n");
  close(plain);
  close(high);
}

TEST_F(CommandTest, UserAndGroupAreTakenWhenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Command command;
  command.setUid(65534);
  command.setGid(65534);
  Outcome outcome;
  runScript(command, "id -u; id -g; id -G; echo $HOME", outcome);
  ASSERT_TRUE(outcome.waitForExit());
  struct passwd *nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(outcome.output, "65534\n65534\n65534\n" + std::string(nobody->pw_dir) + "\n");
  EXPECT_STREQ(command.getEnv("HOME"), nobody->pw_dir);
  EXPECT_EQ(outcome.uid, 65534u);
}

TEST_F(CommandTest, UnknownUserStartsNothing) {
  uid_t unknown = 54321;
  while (getpwuid(unknown)) unknown++;
  Outcome outcome;
  Command command;
  command.setUid(unknown);
  command.setCommand("/bin/true");
  command.setOnExec([](Process &, void *ctx) { static_cast<Outcome *>(ctx)->exits++; }, &outcome);
  command.setOnExit(recordExit, &outcome);
  testing::internal::CaptureStderr();
  command.execute();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "Command: uid " + std::to_string(unknown) +
                        " not found on the system -- No such file or directory\n");
  EXPECT_EQ(outcome.exitCount(), 0);
}

TEST_F(CommandTest, ArenaCommandRunsLikeAHeapOne) {
  Outcome outcome;
  {
    Arena arena;
    Command *command = Command::alloc(&arena);
    command->setEnv("GREETING", "hi");
    runScript(*command, "echo $GREETING", outcome);
  }
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.output, "hi\n");
}

// Programs beyond the limit wait and start in the order they came, none is
// lost, and never more than the limit are alive at once: each program marks
// itself alive in dir while it runs and notes how many it saw.
TEST_F(CommandTest, QueuedProgramsKeepTheirLimitAndOrderAndAllRun) {
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    const int programs = limit + 10;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    {
      ProgramQueue queue(limit);
      for (int i = 0; i < programs; i++) {
        outcomes.push_back(std::make_unique<Outcome>());
        auto command = std::make_unique<Command>();
        command->setEnv("I", std::to_string(i).c_str());
        command->setEnv("DIR", dir.path().c_str());
        command->setCommand(
            "/bin/sh", {"-c",
                        "touch \"$DIR/alive.$I\"; n=$(ls \"$DIR\" | grep -c '^alive\\.');"
                        "echo \"$I $n\" >> \"$DIR/started\"; sleep 0.2; rm \"$DIR/alive.$I\""});
        command->setOnExit(recordExit, outcomes.back().get());
        queue.run(std::move(command));
      }
      EXPECT_LE(queue.running(), limit);
      EXPECT_EQ(queue.places(), 0);
      for (auto &outcome : outcomes) ASSERT_TRUE(outcome->waitForExit());
      EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
      EXPECT_EQ(queue.waiting(), 0u);
      EXPECT_EQ(queue.places(), limit);
    }
    std::istringstream lines(fileContents(dir.path("started")));
    std::vector<int> order;
    for (int i, alive; lines >> i >> alive;) {
      order.push_back(i);
      EXPECT_LE(alive, limit) << "program " << i;
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(programs));
    // Programs started together may note their start in any order.
    for (int at = 0; at < programs; at++) EXPECT_LT(std::abs(order[at] - at), limit) << at;
    for (auto &outcome : outcomes) EXPECT_EQ(outcome->status, 0);
  }
}

// A set of commands handed to start().
std::vector<std::unique_ptr<Command>> setOf(std::unique_ptr<Command> command) {
  std::vector<std::unique_ptr<Command>> set;
  set.push_back(std::move(command));
  return set;
}

// start() takes a command only into a free place and otherwise leaves it
// with the caller; every place given back is told, also that of a command
// that could not start.
TEST_F(CommandTest, AStartTakesOnlyAFreePlaceAndEveryFreedPlaceIsTold) {
  ScratchDir dir;
  auto command = [&](const char *line) {
    auto c = std::make_unique<Command>();
    c->setCommand("/bin/sh", {"-c", line});
    return c;
  };
  std::mutex mutex;
  std::condition_variable told;
  int freed = 0;
  ProgramQueue queue(1);
  queue.setOnFree([&] {
    std::lock_guard guard(mutex);
    freed++;
    told.notify_all();
  });
  const std::string gate = dir.path("go");
  auto first = setOf(command(("while [ ! -e '" + gate + "' ]; do sleep 0.01; done").c_str()));
  ASSERT_EQ(queue.start(first), ProgramQueue::Start::Started);
  EXPECT_EQ(first[0], nullptr);
  auto second = setOf(command("true"));
  EXPECT_EQ(queue.start(second), ProgramQueue::Start::Refused);
  EXPECT_NE(second[0], nullptr);
  EXPECT_EQ(queue.places(), 0);
  std::ofstream(gate).close();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return freed == 1; }));
  }
  EXPECT_EQ(queue.places(), 1);
  EXPECT_FALSE(queue.closed());
  ASSERT_EQ(queue.start(second), ProgramQueue::Start::Started);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return freed == 2; }));
  }
  // A command that cannot start is logged and gives its place back at once.
  auto empty = setOf(std::make_unique<Command>());
  EXPECT_EQ(queue.start(empty), ProgramQueue::Start::Started);
  EXPECT_EQ(queue.running(), 0);
  std::lock_guard guard(mutex);
  EXPECT_EQ(freed, 3);
}

// A set of commands starts whole or not at all: only when each finds a
// place, and a set larger than the limit only when no program runs, then
// beyond the limit.
TEST_F(CommandTest, ASetOfProgramsStartsWholeOrNotAtAll) {
  ScratchDir dir;
  const std::string gate = dir.path("go");
  auto held = [&](int n) {
    std::vector<std::unique_ptr<Command>> set;
    for (int i = 0; i < n; i++) {
      set.push_back(std::make_unique<Command>());
      set.back()->setCommand(
          "/bin/sh", {"-c", ("while [ ! -e '" + gate + "' ]; do sleep 0.01; done").c_str()});
    }
    return set;
  };
  ProgramQueue queue(3);
  auto one = held(1), three = held(3), two = held(2), four = held(4);
  ASSERT_EQ(queue.start(one), ProgramQueue::Start::Started);
  EXPECT_EQ(queue.start(three), ProgramQueue::Start::Refused);
  EXPECT_EQ(queue.start(four), ProgramQueue::Start::Refused);
  for (const auto &command : three) EXPECT_NE(command, nullptr);
  EXPECT_EQ(queue.running(), 1);
  ASSERT_EQ(queue.start(two), ProgramQueue::Start::Started);
  EXPECT_EQ(queue.running(), 3);
  std::ofstream(gate).close();
  ASSERT_TRUE(eventually([&] { return queue.running() == 0; }));
  std::filesystem::remove(gate);
  ASSERT_EQ(queue.start(four), ProgramQueue::Start::Started);
  for (const auto &command : four) EXPECT_EQ(command, nullptr);
  EXPECT_EQ(queue.running(), 4);
  EXPECT_EQ(queue.places(), 0);
  std::ofstream(gate).close();
  EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
  EXPECT_EQ(queue.places(), 3);
}

// A stop of the event loop while a set starts (here right after its first
// program) closes the queue, yet the rest of the set starts all the same:
// a caller that took the set as started never finds it half begun.
TEST_F(CommandTest, AStopWhileASetStartsStartsTheRestOfTheSet) {
  ScratchDir dir;
  ProgramQueue queue(2);
  std::vector<std::unique_ptr<Command>> set;
  for (const char *name : {"first", "second"}) {
    set.push_back(std::make_unique<Command>());
    set.back()->setCommand("/bin/sh",
                           {"-c", ("echo ran > '" + dir.path(name) + "'; sleep 0.2").c_str()});
  }
  set[0]->setOnExec([](Process &, void *) { Reactor::getInstance()->stop(); }, nullptr);
  EXPECT_EQ(queue.start(set), ProgramQueue::Start::Started);
  EXPECT_TRUE(queue.closed());
  for (const char *name : {"first", "second"}) {
    const std::string file = dir.path(name);
    EXPECT_TRUE(eventually([&] { return fileContents(file) == "ran\n"; })) << name;
  }
  // The loop the other tests use; the programs it let go end unobserved.
  loop_.reset();
  loop_ = std::make_unique<ReactorLoop>();
  auto after = setOf(std::make_unique<Command>());
  after[0]->setCommand("/bin/true");
  EXPECT_EQ(queue.start(after), ProgramQueue::Start::Refused);
}

// Out of descriptors, a program makes no child: it is logged, it and the
// rest of its set are handed back with their places, and they start once
// descriptors are free. A program that starts but cannot be executed is a
// program that ran and failed, and counts as started.
TEST_F(CommandTest, AProgramWithoutDescriptorsIsHandedBackAndOneThatCannotExecuteRan) {
  ScratchDir dir;
  std::string log = dir.path("error.log");
  Error::init(log.c_str());
  ProgramQueue queue(4);
  Outcome outcomes[2];
  std::vector<std::unique_ptr<Command>> set;
  for (Outcome &outcome : outcomes) {
    set.push_back(std::make_unique<Command>());
    set.back()->setCommand("/bin/sh", {"-c", "echo ran"});
    set.back()->setOnExit(recordExit, &outcome);
  }
  {
    // Two of the three pipes of the first program, not the third.
    DescriptorsHeld held(4);
    EXPECT_EQ(queue.start(set), ProgramQueue::Start::Wanting);
  }
  ASSERT_NE(set[0], nullptr);
  ASSERT_NE(set[1], nullptr);
  EXPECT_EQ(queue.running(), 0);
  EXPECT_EQ(queue.places(), 4);
  EXPECT_THAT(fileContents(log), HasSubstr("Command: cannot start '/bin/sh' -- Bad file "
                                           "descriptors -- Too many open files\n"));
  ASSERT_EQ(queue.start(set), ProgramQueue::Start::Started);
  for (Outcome &outcome : outcomes) {
    ASSERT_TRUE(outcome.waitForExit());
    EXPECT_EQ(outcome.output, "ran\n");
    EXPECT_EQ(outcome.exitCount(), 1);
  }

  const std::string notExecutable = dir.path("plain");
  std::ofstream(notExecutable) << "echo never\n";
  Outcome failed;
  auto plain = setOf(std::make_unique<Command>());
  plain[0]->setCommand(notExecutable.c_str());
  plain[0]->setOnExit(recordExit, &failed);
  EXPECT_EQ(queue.start(plain), ProgramQueue::Start::Started);
  EXPECT_EQ(plain[0], nullptr);
  ASSERT_TRUE(failed.waitForExit());
  EXPECT_EQ(failed.status, EACCES);
  EXPECT_EQ(failed.output, "");
  Error::destroy();
}

// A command that cannot be started is logged and gives its place to the
// next; commands still waiting when the queue goes are logged, never run.
TEST_F(CommandTest, AQueuedCommandThatCannotStartIsLoggedAndTheNextRuns) {
  ScratchDir dir;
  std::string log = dir.path("error.log");
  Error::init(log.c_str());
  Outcome outcome, never;
  {
    ProgramQueue queue(1);
    queue.run(std::make_unique<Command>());
    auto command = std::make_unique<Command>();
    command->setCommand("/bin/sh", {"-c", "echo ran; sleep 0.5"});
    command->setOnExit(recordExit, &outcome);
    queue.run(std::move(command));
    auto waiting = std::make_unique<Command>();
    waiting->setCommand("/bin/true");
    waiting->setOnExit(recordExit, &never);
    queue.run(std::move(waiting));
    EXPECT_EQ(queue.running(), 1);
    EXPECT_EQ(queue.waiting(), 1u);
  }
  ASSERT_TRUE(outcome.waitForExit());
  EXPECT_EQ(outcome.output, "ran\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(never.exitCount(), 0);
  EXPECT_THAT(
      fileContents(log),
      HasSubstr("Command: cannot start '' -- Command does not contain a program to execute"));
  EXPECT_THAT(fileContents(log), HasSubstr("Command: 1 waiting programs were not started\n"));
  Error::destroy();
  EXPECT_THROW(ProgramQueue(0), AssertException);
}

}  // namespace
