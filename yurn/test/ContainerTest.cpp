/*
 * Takes the server through its life on a scratch home directory: checking its paths, reading the
 * control file, starting in the foreground or as a daemon, and stopping on SIGTERM. Work that
 * changes the whole process runs in a forked child through inChild, and the parent judges it by
 * exit status and captured text. The pid file is what the processes share: it names the server,
 * and a lock on it tells a live server from a leftover file. A container needs its home before any
 * operation; bootstrap() reads the control file once, and start() then serves until a signal
 * comes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "Container.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "http/HttpConnector.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "server/Build.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The status of a forked child and what it wrote to standard output and
// error, in write order.
struct ChildResult {
  // Stays -1 when the pipe or the fork fails. Its low seven bits are then set, which does not read
  // as a normal exit, so exitedWith() is false for every code.
  int status = -1;
  std::string output;
  // The exit code means something just after a normal exit, so a child killed by a signal matches
  // no code.
  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs body in a forked child whose exit status is body's result (99 for an
// exception, written as "<name>: <message>"). Daemons, signals and the
// reactor loop change the whole process, so they are tried there.
ChildResult inChild(const std::function<int()> &body) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  // Text still in the stdio buffers would be copied into the child by fork() and could come out a
  // second time, in the captured output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    // Both streams go into one pipe, which keeps their texts in the order written.
    dup2(channel[1], STDOUT_FILENO);
    dup2(channel[1], STDERR_FILENO);
    close(channel[1]);
    // Standard output into a pipe is buffered in full, and _exit() below does not flush it:
    // without this the child's printf text would be lost.
    setvbuf(stdout, nullptr, _IONBF, 0);
    int code;
    try {
      code = body();
    } catch (const Exception &e) {
      fprintf(stderr, "%s: %s", e.name(), e.message());
      code = 99;
    }
    // Not exit(): the handlers and static destructors inherited from the test program must not run
    // a second time in the child.
    _exit(code);
  }
  // The parent's copy of the write end has to go, or the read below would never see the end of the
  // pipe.
  close(channel[1]);
  ChildResult result;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and would then
  // never end. The end of the pipe comes when each process holding the write end has closed it, a
  // detached server included.
  result.output = readAll(channel[0]).first;
  close(channel[0]);
  // After a failed fork pid is -1, and waitpid(-1) would wait for any child of this process.
  if (pid > 0) waitpid(pid, &result.status, 0);
  return result;
}

std::string realPath(const std::string &path) {
  char real[PATH_MAX];
  // Falls back to the path as given when it cannot be resolved, for instance because it does not
  // exist.
  return realpath(path.c_str(), real) ? real : path;
}

// A home with conf, logs and webapps/ROOT, and a container made afresh for
// each test (the container's settings point into it).
class ContainerTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    for (const char *dir : {"conf", "logs", "webapps", "webapps/ROOT"})
      ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0) << dir;
    home_ = realPath(path());
    container_ = std::make_unique<Container>();
  }
  void TearDown() override { container_.reset(); }

  // A port that these tests name but never bind: the control file takes
  // no 0.
  static constexpr int kUnbound = 8080;
  // A control file for one connector on port.
  void writeServer(int port, const std::string &connector = "") {
    write("conf/server.xml", "<Server><Service><Connector address=\"127.0.0.1\" port=\"" +
                                 std::to_string(port) + "\" " + connector +
                                 "/><Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
                                 "appBase=\"webapps\"/></Engine></Service></Server>");
  }

  std::string home_;
  std::unique_ptr<Container> container_;
};

TEST_F(ContainerTest, NewContainerHasOnlyTheWorkDir) {
  EXPECT_EQ(container_->getHome(), nullptr);
  EXPECT_EQ(container_->getPidFile(), nullptr);
  EXPECT_EQ(container_->getControlFile(), nullptr);
  EXPECT_STREQ(container_->getWorkDir(), "/tmp");
  EXPECT_TRUE(container_->isDaemon());
  EXPECT_EQ(container_->getBuild(), nullptr);
  // Unlike the container's own null, the runtime's home is an empty string before one is set.
  EXPECT_STREQ(Runtime::Home, "");
  EXPECT_EQ(Runtime::WorkDir, container_->getWorkDir());
  // Making a container replaces the PATH of this process with this fixed list.
  EXPECT_STREQ(getenv("PATH"), "/bin:/usr/bin:/sbin:/usr/sbin");
}

TEST_F(ContainerTest, SettersCheckAndNormaliseTheirPaths) {
  std::string file = write("file", "x");
  // A slash and 4096 further characters make 4097, one more than the limit named in the message.
  std::string tooLong = "/" + std::string(Container::kMaxPath, 'x');
  struct Case {
    std::function<void()> set;
    std::string message;
  } cases[] = {
      {[&] { container_->setHome(path("none").c_str()); },
       "Container Home '" + path("none") + "' does not exist"},
      {[&] { container_->setHome(file.c_str()); },
       "Container Home '" + file + "' is not a directory"},
      {[&] { container_->setHome(nullptr); }, "Container Home path is missing"},
      {[&] { container_->setControlFile(path("none").c_str()); },
       "The control file '" + path("none") + "' does not exist"},
      {[&] { container_->setControlFile(path().c_str()); },
       "The control file '" + path() + "' is not a regular file"},
      {[&] { container_->setControlFile(nullptr); }, "Control file path is missing"},
      {[&] { container_->setWorkDir(file.c_str()); },
       "Temporary working directory '" + file + "' is not a directory"},
      {[&] { container_->setWorkDir(nullptr); }, "Working directory path is missing"},
      {[&] { container_->setPidFile(nullptr); }, "Pid file path is missing"},
      {[&] { container_->setPidFile(tooLong.c_str()); },
       "Pid file '" + tooLong + "' is longer than 4096 characters"},
  };
  // The first 500 characters are enough to tell the cases apart; for the 4097-character pid file
  // path they end inside the path itself.
  for (const Case &c : cases) EXPECT_EQ(messageOf(c.set).substr(0, 500), c.message.substr(0, 500));

  // Trailing slashes are dropped, but a home of "/" alone, set below, must stay as it is and not
  // become empty.
  container_->setHome((path() + "//").c_str());
  EXPECT_EQ(container_->getHome(), path());
  // Both sides are C strings, so this compares addresses: the runtime shares the container's
  // string and holds no copy of its own.
  EXPECT_EQ(Runtime::Home, container_->getHome());
  container_->setHome("/");
  EXPECT_STREQ(container_->getHome(), "/");
  container_->setWorkDir((path("webapps") + "//").c_str());
  EXPECT_EQ(container_->getWorkDir(), path("webapps"));
  EXPECT_EQ(Runtime::WorkDir, container_->getWorkDir());
  container_->setControlFile(file.c_str());
  EXPECT_EQ(container_->getControlFile(), file);
  // Of the paths set here, the pid file's is the one that need not exist: it is taken as it
  // stands, even in a directory that is not there.
  container_->setPidFile("/no/such/dir/x.pid");
  EXPECT_STREQ(container_->getPidFile(), "/no/such/dir/x.pid");
}

TEST_F(ContainerTest, UnwritableWorkDirIsRefused) {
  // Permission bits do not stop root, so the refusal could not be brought about.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  // Read and search permission for the owner, no write permission.
  ASSERT_EQ(chmod(path("webapps").c_str(), 0500), 0);
  EXPECT_EQ(
      messageOf([&] { container_->setWorkDir(path("webapps").c_str()); }),
      "Temporary working directory '" + path("webapps") + "' is not writable by this process");
}

TEST_F(ContainerTest, HomeIsCheckedBeforeEveryOperation) {
  std::function<void()> operations[] = {
      [&] { container_->bootstrap(); },
      [&] { container_->start(); },
      [&] { container_->stop(); },
      [&] { container_->isRunning(); },
  };
  // The four operations share one check of the home, so each must give the same message for the
  // same fault.
  for (const auto &operation : operations)
    EXPECT_EQ(messageOf(operation), "Container Home not set");
  container_->setHome(path().c_str());
  ASSERT_EQ(rmdir(path("logs").c_str()), 0);
  for (const auto &operation : operations)
    EXPECT_EQ(messageOf(operation),
              "The directory 'logs' does not exist in the Yurn home directory '" + path() + "'");
  // The logs directory comes back first, so that conf is the one thing missing in the last check.
  ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
  ASSERT_EQ(rmdir(path("conf").c_str()), 0);
  EXPECT_EQ(messageOf(operations[3]),
            "The directory 'conf' does not exist in the Yurn home directory '" + path() + "'");
}

TEST_F(ContainerTest, PidFileDefaultsBelowTheHomeUnlessSet) {
  container_->setHome(path().c_str());
  // No pid file means no server, answered with 0. The call has a side effect that the next line
  // checks: it settles the default pid file below the home, which a new container does not have.
  EXPECT_EQ(container_->isRunning(), 0);
  EXPECT_EQ(container_->getPidFile(), path("logs/Yurn.pid"));

  auto other = std::make_unique<Container>();
  container_.reset();
  other->setHome(path().c_str());
  other->setPidFile(path("run.pid").c_str());
  write("run.pid", std::to_string(getpid()) + "\n");
  // The pid in the file is not enough: the process counts as running while the file is locked, as
  // a live server keeps it.
  FileLock running(path("run.pid"));
  EXPECT_EQ(other->isRunning(), getpid());
  EXPECT_EQ(other->getPidFile(), path("run.pid"));
}

TEST_F(ContainerTest, BootstrapReadsTheControlFileOnce) {
  container_->setHome(path().c_str());
  // Bootstrapping a daemon container detaches a server process, which the last test of this file
  // relies on; here the build must be made in this process.
  container_->setIsDaemon(false);
  // A failed bootstrap does not count as one: once the control file is there, the same container
  // can be bootstrapped. After a success a second call is refused.
  EXPECT_EQ(messageOf([&] { container_->bootstrap(); }),
            "The control file '" + path("conf/server.xml") + "' does not exist");
  writeServer(kUnbound);
  Build *build = container_->bootstrap();
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(container_->getBuild(), build);
  EXPECT_EQ(container_->getControlFile(), path("conf/server.xml"));
  EXPECT_EQ(build->connectors().length(), 1);
  EXPECT_EQ(messageOf([&] { container_->bootstrap(); }), "The container is already bootstrapped");
}

// Descriptors kept for the application's own files raise the limit on open
// files beyond the concurrency as far as the hard limit allows, and every
// connector leaves them free of connections; what the hard limit leaves
// short comes from the connections' share, down to half of the descriptors
// beyond the spare ones.
TEST_F(ContainerTest, ReservedDescriptorsRaiseTheLimitOrTakeAtMostHalfTheConnections) {
  container_->setHome(path().c_str());
  container_->setIsDaemon(false);
  EXPECT_EQ(messageOf([&] { container_->reserveDescriptors(1); }),
            "The container is not bootstrapped");
  // Two connectors, to show that each gets the full number to leave free and not a share of it.
  write("conf/server.xml",
        "<Server><Service><Connector address=\"127.0.0.1\" port=\"" + std::to_string(kUnbound) +
            "\"/><Connector address=\"127.0.0.1\" port=\"" + std::to_string(kUnbound + 1) +
            "\"/><Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
            "appBase=\"webapps\"/></Engine></Service></Server>");
  // A case traced: concurrency 1024 and 196 files want a limit of 1220. A hard limit of 4096
  // allows that, one of 1100 cuts it to 1100, and the 196 are still kept at the connections' cost.
  // 128 descriptors are spare, so when 3076 are asked for below 1100, (1100 - 128) / 2 = 486 are
  // kept.
  struct Case {
    rlim_t soft, hard;
    int concurrency, count;
    // The soft limit afterwards, and the descriptors kept.
    rlim_t limit;
    int kept;
  } cases[] = {
      {1024, 4096, 1024, 196, 1220, 196},
      {1024, 1100, 1024, 196, 1100, 196},
      {1024, 1024, 1024, 196, 1024, 196},
      // Half of the 896 beyond the spare ones.
      {1024, 1024, 1024, 3076, 1024, 448},
      {1024, 1100, 1024, 3076, 1100, 486},
      // Never lowered.
      {2048, 4096, 1024, 196, 2048, 196},
      {1024, 4096, 1024, 0, 1024, 0},
  };
  struct rlimit current;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  for (const Case &c : cases) {
    // Only root may raise a hard limit.
    if (geteuid() != 0 && c.hard > current.rlim_max) continue;
    // Each case gets its own child: the changed limit ends with it, and container_ is there a
    // fresh copy that is not bootstrapped yet.
    ChildResult child = inChild([&] {
      struct rlimit limit = {c.soft, c.hard};
      // Returning here leaves the output empty, so the comparison in the parent fails.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
      Runtime::Concurrency = c.concurrency;
      Build *build = container_->bootstrap();
      int kept = container_->reserveDescriptors(c.count);
      getrlimit(RLIMIT_NOFILE, &limit);
      printf("%d %d", static_cast<int>(limit.rlim_cur), kept);
      for (HttpConnector *connector : build->connectorsInFileOrder())
        printf(" %d", connector->getReservedDescriptors());
      // The concurrency is printed last to show that the reservation takes from the connectors and
      // leaves this setting alone.
      printf(" %d\n", Runtime::Concurrency);
      return 0;
    });
    // The order is: soft limit, descriptors kept, the reserve of the first and of the second
    // connector, concurrency.
    EXPECT_EQ(child.output, std::to_string(c.limit) + " " + std::to_string(c.kept) + " " +
                                std::to_string(c.kept) + " " + std::to_string(c.kept) + " " +
                                std::to_string(c.concurrency) + "\n")
        << "soft " << c.soft << ", hard " << c.hard << ", count " << c.count;
  }
  // Possible here because the bootstraps above happened in the children; the parent's container
  // has had none so far.
  container_->bootstrap();
  EXPECT_THAT(messageOf([&] { container_->reserveDescriptors(-1); }), HasSubstr("count >= 0"));
}

TEST_F(ContainerTest, StartIsRefusedWhileAnInstanceRuns) {
  container_->setHome(path().c_str());
  writeServer(kUnbound);
  write("logs/Yurn.pid", std::to_string(getpid()) + "\n");
  // Together with the pid written above, the lock makes this test process look like the running
  // server.
  FileLock running(path("logs/Yurn.pid"));
  testing::internal::CaptureStderr();
  container_->start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Yurn is already running with pid " + std::to_string(getpid()) + "\n");
  // No build means that the refusal came before the control file was read.
  EXPECT_EQ(container_->getBuild(), nullptr);
  // The file must still name the instance that runs, or stop() could no longer find it.
  EXPECT_EQ(fileContents(path("logs/Yurn.pid")), std::to_string(getpid()) + "\n");
}

TEST_F(ContainerTest, StopSignalsTheInstanceOfThePidFile) {
  container_->setHome(path().c_str());
  // Stopping when nothing runs is not an error: it prints its line and returns normally.
  ChildResult idle = inChild([&] {
    Container container;
    container.setHome(path().c_str());
    container.stop();
    return 0;
  });
  EXPECT_EQ(idle.output, "Yurn is not running\n");

  std::string pidFile = path("logs/Yurn.pid");
  // A process that stands in for the server: it holds the lock on the pid file and waits for a
  // signal.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    // Held as the server holds it. The parent's checks below hold the file
    // shared for a moment, which a try at the lock can meet: try again.
    for (;;) {
      FileLock running(pidFile);
      if (running.held())
        for (;;) pause();
      usleep(1000);
    }
  }
  // The parent writes the pid, since fork() has just told it; the child needs nothing but the
  // lock.
  write("logs/Yurn.pid", std::to_string(sleeper) + "\n");
  // The child may not have the lock yet. A stop() before that would find no running server and
  // send nothing.
  EXPECT_TRUE(eventually([&] { return container_->isRunning() == sleeper; }));
  testing::internal::CaptureStderr();
  container_->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Yurn server process with pid [" + std::to_string(sleeper) + "] killed\n");
  int status = 0;
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
  // The child installs no handler, so the signal that ended it is the one stop() sent.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ContainerTest, ForegroundStartRunsUntilATerminationSignal) {
  int port = freePort();
  ASSERT_GT(port, 0);
  writeServer(port);
  std::string pidFile = path("logs/Yurn.pid");
  ChildResult run = inChild([&] {
    Container container;
    container.setHome(path().c_str());
    container.setIsDaemon(false);
    // Bootstrapped by hand to keep the build; start() must go on with it and not read the control
    // file again, which "same build=1" shows.
    Build *build = container.bootstrap();
    // Once the connector answers, the server is asked to end.
    std::thread client([&] {
      // start() blocks this thread, so a second one watches the port. A connection that succeeds
      // shows that the server is up and can be asked to end.
      eventually([&] { return connectTo(4, port).get() >= 0; });
      kill(getpid(), SIGTERM);
    });
    container.start();
    client.join();
    // Printed after start() has returned, by which time the pid file has to be gone.
    printf("same build=%d pid file left=%d\n", container.getBuild() == build,
           File::existFile(pidFile.c_str()));
    return 0;
  });
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Yurn 2.1.1 is shutting down.. (please wait)\n"));
  EXPECT_THAT(run.output, HasSubstr("same build=1 pid file left=0\n"));
}

// The application learns of the stop as it is asked for, while the server
// still serves (its pid file is there), not once the requests in flight are
// done and start() returns.
TEST_F(ContainerTest, ATerminationSignalTellsTheApplicationBeforeTheServerEnds) {
  int port = freePort();
  ASSERT_GT(port, 0);
  writeServer(port);
  std::string pidFile = path("logs/Yurn.pid");
  ChildResult run = inChild([&] {
    Container container;
    container.setHome(path().c_str());
    container.setIsDaemon(false);
    container.bootstrap();
    int asked = 0;
    bool serving = false;
    container.setOnShutdown([&] {
      ++asked;
      // The pid file goes when the server ends, so its presence at this moment shows that the
      // callback ran before the end.
      serving = File::existFile(pidFile.c_str());
    });
    std::thread client([&] {
      eventually([&] { return connectTo(4, port).get() >= 0; });
      kill(getpid(), SIGTERM);
    });
    container.start();
    client.join();
    // The count also shows that one signal calls the function once.
    printf("asked=%d serving then=%d\n", asked, serving);
    return 0;
  });
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_THAT(run.output, HasSubstr("asked=1 serving then=1\n"));
}

// A pid file left by a crash names a process that is not the server, here
// this test's own: start takes the file over.
TEST_F(ContainerTest, StartReplacesAPidFileNoServerHolds) {
  int port = freePort();
  ASSERT_GT(port, 0);
  writeServer(port);
  std::string pidFile = path("logs/Yurn.pid");
  // This pid belongs to a live process, so a check for mere existence would take the server for
  // running. Nobody locks the file, and that decides.
  write("logs/Yurn.pid", std::to_string(getpid()) + "\n");
  ChildResult run = inChild([&] {
    Container container;
    container.setHome(path().c_str());
    container.setIsDaemon(false);
    std::thread client([&] {
      eventually([&] { return connectTo(4, port).get() >= 0; });
      // Checked from the client thread while start() is serving: the file must hold the new pid,
      // and the lock must make isRunning() agree, even when asked from the server's own process.
      printf("pid file names the server=%d\n",
             fileContents(pidFile) == std::to_string(getpid()) + "\n" &&
                 container.isRunning() == getpid());
      kill(getpid(), SIGTERM);
    });
    container.start();
    client.join();
    return 0;
  });
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_THAT(run.output, HasSubstr("pid file names the server=1\n"));
  EXPECT_FALSE(File::existFile(pidFile.c_str()));
}

// The detached server outlives the launching child: this process adopts it
// so that it can be reaped.
class ContainerDaemonTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    // Orphaned descendants are handed to this process in place of init, so waitpid() can collect
    // the server although it is not a direct child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ContainerTest::TearDown();
    // Collects whatever children are left until waitpid() reports that there are none. It waits
    // for a server that still runs, so a test has to end the server it started.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    // Switched off after the loop, so that servers orphaned until then still come to this process.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The launching child: it starts a daemon container, beforeStart applied.
  ChildResult launch(const std::function<void(Container &)> &beforeStart = nullptr) {
    return inChild([&] {
      // As in a program's main: what start raises is not caught.
      try {
        Container container;
        container.setHome(path().c_str());
        // Runs with the home set and the daemon mode still at its default, so what it does happens
        // to a container that will detach.
        if (beforeStart) beforeStart(container);
        container.start();
      } catch (const Exception &e) {
        // Ends the launcher with status 1 and "<name>: <message>" and a line end, which the tests
        // expect. Without it inChild would catch the exception and answer 99.
        Exception::uncaught(e);
      }
      return 0;
    });
  }
};

TEST_F(ContainerDaemonTest, LauncherSucceedsOnceTheServerListens) {
  int port = freePort();
  ASSERT_GT(port, 0);
  writeServer(port);
  ChildResult run = launch();
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  // The launcher keeps silent on success. That launch() came back at all shows that the server let
  // go of the inherited output, since the reading goes on until the pipe is closed.
  EXPECT_EQ(run.output, "");
  // Reported only once the connector listens.
  Fd client = connectTo(4, port);
  EXPECT_GE(client.get(), 0);
  // The server is a grandchild whose pid no fork() told this process, so it is taken from the pid
  // file.
  pid_t server = atoi(fileContents(path("logs/Yurn.pid")).c_str());
  // An empty or missing file gives 0, and kill() with pid 0 would signal this test's own process
  // group.
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  // A normal exit with 0, not a death by signal: the server handles SIGTERM and shuts down by
  // itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(File::existFile(path("logs/Yurn.pid").c_str()));
}

TEST_F(ContainerDaemonTest, LauncherFailsWithTheTextOfAStartUpFailure) {
  struct Case {
    std::string connector;
    std::string message;
  } cases[] = {
      {"processors=\"0\"",
       "AssertException: processors > 0 -- in '" + path("conf/server.xml") + "' near line 1\n"},
      {"ipversion=\"7\"",
       "AssertException: Configure parameter(ipversion): Invalid IP-version (7)"
       " -- in '" +
           path("conf/server.xml") + "' near line 1\n"},
  };
  // These attributes are refused while the control file is read, before any port is opened; the
  // text has to travel from the detached server back to the launcher.
  for (const Case &c : cases) {
    writeServer(kUnbound, c.connector);
    ChildResult run = launch();
    EXPECT_TRUE(run.exitedWith(1)) << run.output;
    EXPECT_EQ(run.output, c.message);
  }
  // A port taken fails at start, after the reading.
  Fd taken = listener();
  // The listener above stays open to the end of the test, so the server cannot bind the same port.
  writeServer(localPort(taken.get()));
  ChildResult run = launch();
  EXPECT_TRUE(run.exitedWith(1)) << run.output;
  EXPECT_THAT(run.output, StartsWith("IOException: ")) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Address already in use"));
  // A start that fails must not leave a pid file behind.
  EXPECT_FALSE(File::existFile(path("logs/Yurn.pid").c_str()));
}

TEST_F(ContainerDaemonTest, LauncherFailsWhenTheServerEndsWithoutReport) {
  writeServer(kUnbound);
  ChildResult run = launch([](Container &container) {
    // For a daemon container bootstrap() has already detached, so _exit() ends the server and not
    // the launcher. The launcher, still waiting for a report, then gives its own text and status
    // 1, not the server's 3.
    container.bootstrap();
    _exit(3);
  });
  EXPECT_TRUE(run.exitedWith(1)) << run.output;
  EXPECT_EQ(run.output, "Yurn did not start -- the server process ended during start-up\n");
}

}  // namespace
