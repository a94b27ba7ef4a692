#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "io/File.hpp"
#include "runtime/Runtime.hpp"
#include "system/OS.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;
using ::testing::Not;

extern char **environ;

namespace {

const char *const kLimitWarning = "Warning: Failed to set the requested file descriptor limit\n";

// The status of a forked child and what it wrote to standard output and
// error, which share one pipe in write order.
struct ChildResult {
  int status = -1;
  std::string output;
  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killedBy(int signum) const { return WIFSIGNALED(status) && WTERMSIG(status) == signum; }
};

// Runs body in a forked child, whose exit status is body's result; an
// exception is written as "<name>: <message>" and gives status 99. Daemons,
// signals, limits and the environment change the whole process, so they are
// tried there.
ChildResult inChild(const std::function<int()> &body) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    dup2(channel[1], STDOUT_FILENO);
    dup2(channel[1], STDERR_FILENO);
    close(channel[1]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    int code;
    try {
      code = body();
    } catch (const Exception &e) {
      fprintf(stderr, "%s: %s", e.name(), e.message());
      code = 99;
    }
    _exit(code);
  }
  close(channel[1]);
  ChildResult result;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      result.output.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(channel[0]);
  if (pid > 0) waitpid(pid, &result.status, 0);
  return result;
}

// A child that waits for a signal; its default action ends it.
pid_t startSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// A child that holds pidFile as a running server does (locked, naming
// itself) and waits for a signal; -1 when it did not get that far.
pid_t startServer(const std::string &pidFile) {
  pid_t pid = fork();
  if (pid == 0) {
    OS::PidFile held = OS::createPidFile(pidFile.c_str());
    if (!held) _exit(1);
    for (;;) pause();
  }
  if (pid > 0 && !eventually([&] { return OS::isRunning(pidFile.c_str()) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Whether the child pid is still there, not yet reaped.
bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0 && kill(pid, 0) == 0; }

// The pid of a process that has ended and been reaped.
pid_t endedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

using OSTest = ScratchDirTest;

TEST_F(OSTest, PidFileHoldsPidAndNewlineWithSafeModeWhateverTheMask) {
  struct Case {
    mode_t mask;
    mode_t existingMode;  // 0: no file before
    mode_t expectedMode;
  } cases[] = {
      {0, 0, 0644},
      {022, 0, 0644},
      {077, 0, 0600},
      // A pid file others could write would let them choose what stop kills.
      {0, 0666, 0644},
      {0, 0600, 0600},
  };
  std::string pidFile = path("server.pid");
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << "mask " << c.mask << ", existing " << c.existingMode);
    unlink(pidFile.c_str());
    if (c.existingMode) {
      writeFile(pidFile, "stale content that is longer than a pid\n");
      chmod(pidFile.c_str(), c.existingMode);
    }
    OS::PidFile held;
    {
      UmaskGuard mask(c.mask);
      held = OS::createPidFile(pidFile.c_str());
    }
    EXPECT_TRUE(held);
    struct stat sb;
    ASSERT_EQ(stat(pidFile.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, c.expectedMode);
    EXPECT_EQ(fileContents(pidFile), pidLine(getpid()));
    EXPECT_EQ(OS::isRunning(pidFile.c_str()), getpid());
  }
}

TEST_F(OSTest, CreatePidFileReportsPathAndError) {
  std::string missingDir = path("missing/server.pid");
  struct Case {
    const char *pidFile;
    std::string expected;
  } cases[] = {
      {nullptr, "Error creating the pidfile 'null' -- No such file or directory"},
      {"", "Error creating the pidfile 'null' -- No such file or directory"},
      {missingDir.c_str(),
       "Error creating the pidfile '" + missingDir + "' -- No such file or directory"},
      {path().c_str(), "Error creating the pidfile '" + path() + "' -- Is a directory"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(messageOf([&] { OS::PidFile held = OS::createPidFile(c.pidFile); }), c.expected);
  }
}

TEST_F(OSTest, IsRunningOnlyForAPositivePidOfAnExistingProcess) {
  pid_t self = getpid();
  struct Case {
    std::string content;
    pid_t expected;
  } cases[] = {
      {pidLine(self), self},
      {"  " + std::to_string(self), self},
      {pidLine(endedPid()), 0},
      // Pid 0 and negative pids address process groups or every process.
      {"0\n", 0},
      {"-1\n", 0},
      {"-" + pidLine(self), 0},
      {"", 0},
      {"\n", 0},
      {"abc\n", 0},
      {"99999999999999999999\n", 0},
      {"4294967297\n", 0},
  };
  std::string pidFile = path("server.pid");
  // Held as a running server holds it; rewriting the file keeps the lock.
  FileLock server(pidFile);
  ASSERT_TRUE(server.held());
  for (const Case &c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\"");
    writeFile(pidFile, c.content);
    EXPECT_EQ(OS::isRunning(pidFile.c_str()), c.expected);
  }
}

TEST_F(OSTest, IsRunningWithoutARegularPidFile) {
  EXPECT_EQ(OS::isRunning(path("missing.pid").c_str()), 0);
  EXPECT_EQ(OS::isRunning(path().c_str()), 0);
  EXPECT_THAT(messageOf([] { OS::isRunning(nullptr); }), HasSubstr("pid file"));
  EXPECT_THAT(messageOf([] { OS::isRunning(""); }), HasSubstr("pid file"));
}

TEST_F(OSTest, FinalizeStopsTheProcessNamedByThePidFile) {
  std::string pidFile = path("server.pid");
  pid_t sleeper = startServer(pidFile);
  ASSERT_GT(sleeper, 0);

  ChildResult stop = inChild([&] {
    OS::finalize(pidFile.c_str());
    return 0;
  });

  EXPECT_TRUE(stop.exitedWith(0)) << stop.output;
  EXPECT_EQ(stop.output, "Yurn server process with pid [" + std::to_string(sleeper) + "] killed\n");
  int status = 0;
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(OSTest, FinalizeOnlyWarnsWhenNothingRuns) {
  std::string stale = path("stale.pid");
  writeFile(stale, pidLine(endedPid()));
  std::string group = path("group.pid");
  writeFile(group, "0\n");
  for (const std::string &pidFile : {path("missing.pid"), stale, group}) {
    ChildResult stop = inChild([&] {
      OS::finalize(pidFile.c_str());
      return 0;
    });
    EXPECT_TRUE(stop.exitedWith(0)) << pidFile;
    EXPECT_EQ(stop.output, "Yurn is not running\n") << pidFile;
  }
}

// After a crash the pid in the file may belong to any process: only a
// process holding the file's lock is the server.
TEST_F(OSTest, PidFileNobodyHoldsIsStaleWhateverPidItNames) {
  pid_t unrelated = startSleeper();
  ASSERT_GT(unrelated, 0);
  struct Ending {
    pid_t pid;
    ~Ending() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ending{unrelated};
  std::string pidFile = path("server.pid");
  for (pid_t pid : {unrelated, getpid()}) {
    SCOPED_TRACE(pid == unrelated ? "another process" : "this process");
    writeFile(pidFile, pidLine(pid));
    // Else the stop below would signal this very process.
    ASSERT_EQ(OS::isRunning(pidFile.c_str()), 0);
    ChildResult stop = inChild([&] {
      OS::finalize(pidFile.c_str());
      return 0;
    });
    EXPECT_TRUE(stop.exitedWith(0)) << stop.output;
    EXPECT_EQ(stop.output, "Yurn is not running\n");
    EXPECT_TRUE(alive(unrelated));
    // A new server takes the file over.
    OS::PidFile held = OS::createPidFile(pidFile.c_str());
    EXPECT_TRUE(held);
    EXPECT_EQ(fileContents(pidFile), pidLine(getpid()));
  }
}

TEST_F(OSTest, PidFileHeldByARunningServerIsNotTakenOver) {
  std::string pidFile = path("server.pid");
  pid_t server = startServer(pidFile);
  ASSERT_GT(server, 0);
  EXPECT_EQ(OS::isRunning(pidFile.c_str()), server);
  OS::PidFile second = OS::createPidFile(pidFile.c_str());
  EXPECT_FALSE(second);
  EXPECT_EQ(fileContents(pidFile), pidLine(server));

  // A crash releases the lock with the process; the file it leaves is stale.
  kill(server, SIGKILL);
  ASSERT_EQ(waitpid(server, nullptr, 0), server);
  EXPECT_EQ(OS::isRunning(pidFile.c_str()), 0);
  OS::PidFile next = OS::createPidFile(pidFile.c_str());
  EXPECT_TRUE(next);
  EXPECT_EQ(OS::isRunning(pidFile.c_str()), getpid());
}

TEST_F(OSTest, DaemonDetachesWritesItsPidFileAndStopsByIt) {
  // The daemon's parents exit at once; as subreaper this process inherits it
  // and can reap it after stopping it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pidFile = path("daemon.pid");
  std::string report = path("report");
  pid_t session = getsid(0);

  ChildResult launch = inChild([&] {
    printf("before\n");
    OS::daemonize();
    struct stat null, stream;
    stat("/dev/null", &null);
    int onNull = 0;
    for (int fd = 0; fd < 3; fd++) {
      if (fstat(fd, &stream) == 0 && stream.st_rdev == null.st_rdev &&
          stream.st_ino == null.st_ino && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR)
        onNull++;
    }
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
    if (FILE *f = File::fopen(report.c_str(), "w")) {
      fprintf(f, "cwd=%s umask=%o null=%d newSession=%d\n", cwd, static_cast<int>(File::umask()),
              onNull, getsid(0) != session);
      fclose(f);
    }
    // Written last: the test waits for it.
    OS::PidFile held = OS::createPidFile(pidFile.c_str());
    for (;;) pause();
    return 0;
  });
  EXPECT_TRUE(launch.exitedWith(0)) << launch.output;
  // Nothing the daemon writes reaches the launcher's streams.
  EXPECT_EQ(launch.output, "before\n");

  ASSERT_TRUE(eventually([&] { return OS::isRunning(pidFile.c_str()) > 0; }));
  pid_t daemon = OS::isRunning(pidFile.c_str());
  EXPECT_EQ(fileContents(report), "cwd=/ umask=0 null=3 newSession=1\n");
  struct stat sb;
  ASSERT_EQ(stat(pidFile.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(report.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);

  ChildResult stop = inChild([&] {
    OS::finalize(pidFile.c_str());
    return 0;
  });
  EXPECT_EQ(stop.output, "Yurn server process with pid [" + std::to_string(daemon) + "] killed\n");
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(OS::isRunning(pidFile.c_str()), 0);
  // The daemon's intermediate parent came here too.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A termination signal raised before the loop runs is delivered once it
// does; shutdown stops the loop, so the child returns from start().
ChildResult signalledChild(int debug, std::initializer_list<int> signals) {
  return inChild([=] {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Runtime::Debug = debug;
    int shutdowns = 0;
    OS::signal([&] {
      shutdowns++;
      Reactor::getInstance()->stop();
    });
    for (int signum : signals) raise(signum);
    Reactor::getInstance()->start();
    printf("shutdowns=%d\n", shutdowns);
    return 0;
  });
}

TEST(OSSignalTest, TerminationSignalsReachShutdownThroughTheReactor) {
  struct Case {
    int signum;
    const char *line;
  } cases[] = {
      {SIGINT, "Received SIGINT -- initiating shutdown\n"},
      {SIGTERM, "Received SIGTERM -- initiating shutdown\n"},
      {SIGQUIT, "Received SIGQUIT -- initiating shutdown\n"},
  };
  for (const Case &c : cases) {
    ChildResult child = signalledChild(1, {c.signum});
    EXPECT_TRUE(child.exitedWith(0)) << c.line << child.output;
    EXPECT_THAT(child.output, HasSubstr(c.line));
    EXPECT_THAT(child.output, HasSubstr("shutdowns=1\n"));
  }
}

TEST(OSSignalTest, AbortSignalShutsDownAtDebugZeroAndAbortsAbove) {
  ChildResult quiet = signalledChild(0, {SIGABRT});
  EXPECT_TRUE(quiet.exitedWith(0)) << quiet.output;
  EXPECT_EQ(quiet.output, "shutdowns=1\n");

  for (int debug : {1, 2}) {
    ChildResult child = signalledChild(debug, {SIGABRT});
    EXPECT_TRUE(child.killedBy(SIGABRT)) << child.output;
    EXPECT_THAT(child.output, HasSubstr("Received SIGABRT -- aborting now\n"));
    EXPECT_THAT(child.output, Not(HasSubstr("shutdowns=")));
  }
}

TEST(OSSignalTest, OtherSignalsAreIgnored) {
  ChildResult child = signalledChild(0, {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGTERM});
  EXPECT_TRUE(child.exitedWith(0)) << child.output;
  EXPECT_EQ(child.output, "shutdowns=1\n");
}

TEST(OSLimitTest, ConcurrencySetsTheSoftLimitAsNearTheRequestAsTheHardLimitAllows) {
  struct Case {
    rlim_t hard;
    rlim_t soft;
    int request;
    std::string output;
  } cases[] = {
      {1024, 1024, 4096, std::string(kLimitWarning) + "-> 1024\n"},
      {1024, 256, 4096, std::string(kLimitWarning) + "-> 1024\n"},
      {4096, 1024, 4096, "-> 4096\n"},
      {8192, 8192, 4096, "-> 4096\n"},
      {8192, 1024, 0, "-> 4096\n"},
      {8192, 1024, -7, "-> 4096\n"},
      {8192, 1024, 5000, "-> 5000\n"},
      {129, 129, 4096, std::string(kLimitWarning) + "-> 129\n"},
      {128, 128, 4096,
       std::string(kLimitWarning) +
           "AssertException: The limit of 128 open files leaves none beyond the 128 kept spare"},
  };
  struct rlimit current;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  for (const Case &c : cases) {
    // Only root may raise a hard limit.
    if (geteuid() != 0 && c.hard > current.rlim_max) continue;
    ChildResult child = inChild([&] {
      struct rlimit limit = {c.soft, c.hard};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
      int nfiles = OS::concurrency(c.request);
      getrlimit(RLIMIT_NOFILE, &limit);
      if (limit.rlim_cur != static_cast<rlim_t>(nfiles) || Runtime::Concurrency != nfiles) return 3;
      printf("-> %d\n", nfiles);
      return 0;
    });
    EXPECT_EQ(child.output, c.output)
        << "hard " << c.hard << ", soft " << c.soft << ", request " << c.request;
  }
}

TEST(OSLimitTest, ConcurrencyRefusesRequestsWithinTheSpareDescriptors) {
  int before = Runtime::Concurrency;
  for (int request : {1, 100, 128}) {
    EXPECT_THAT(messageOf([&] { OS::concurrency(request); }),
                HasSubstr("concurrency of " + std::to_string(request)));
  }
  EXPECT_EQ(Runtime::Concurrency, before);
}

TEST(OSLimitTest, DescriptorsGivesWantedBelowTheMaximum) {
  long maximum = sysconf(_SC_OPEN_MAX);
  ASSERT_GT(maximum, 3);
  int n = static_cast<int>(std::min<long>(maximum, INT_MAX));
  struct Case {
    int wanted;
    int expected;
  } cases[] = {
      {1, 1}, {n - 1, n - 1}, {n, n}, {n + 1, n}, {0, n}, {-3, n},
  };
  for (const Case &c : cases) EXPECT_EQ(OS::descriptors(c.wanted), c.expected) << c.wanted;
}

TEST(OSEnvironmentTest, InitializeLeavesOnlyTheFixedPath) {
  ChildResult child = inChild([] {
    setenv("OSTRANE_PROBE", "1", 1);
    OS::initialize();
    for (char **entry = environ; entry && *entry; entry++) printf("%s\n", *entry);
    return 0;
  });
  EXPECT_TRUE(child.exitedWith(0));
  EXPECT_EQ(child.output, "PATH=/bin:/usr/bin:/sbin:/usr/sbin\n");
}

}  // namespace
