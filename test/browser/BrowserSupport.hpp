#pragma once
// What the browser tests share: the programs they run (the server, the
// python drivers of a headless chromium, sqlite3, curl), each in a process
// group of its own that never outlives the test, the drivers' reports, and
// a fixture that runs the built program from a home of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "util/DefaultAccounts.hpp"

namespace ostrane::browser {

using namespace std::chrono_literals;

inline const std::string kSourceDir = OSTRANE_SOURCE_DIR;
inline const std::string kChromium = "/usr/bin/chromium";
// Debian's python3-websocket is installed for Debian's own interpreter.
inline const std::string kPython = "/usr/bin/python3";
inline const std::string kShots = OSTRANE_SCREENSHOTS;
inline const std::string kAdmin(kDefaultAccounts[0].uname);
inline const std::string kAdminPassword(kDefaultAccounts[0].password);
// The agents' account, as curl's -u takes it.
inline const std::string kAgent =
    std::string(kDefaultAccounts[1].uname) + ":" + std::string(kDefaultAccounts[1].password);

// How long a program may run before the test gives up on it; long only so
// that a broken build fails instead of hanging. A login run starts a
// browser, which takes seconds; a long walk through the pages took two
// minutes on a loaded machine.
inline constexpr auto kRunLimit = 300s;
// How long the server may take to stop once asked.
inline constexpr auto kStopLimit = 30s;

inline int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// A program run by the test in a process group of its own, with standard
// input on /dev/null and standard output and error into a file. Whatever is
// still in the group when the program ends or is given up on is killed, so
// that a browser never outlives its run.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::string &output) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      return;
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(pid_, pid_);
  }
  ~Child() { stop(SIGKILL, 0s); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program has ended (it is then still to be reaped).
  bool ended() {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Waits up to limit for the program to end; its exit status (128 + the
  // signal that ended it), or -1 when it did not end in time.
  int wait(std::chrono::steady_clock::duration limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (ended()) return reap();
      std::this_thread::sleep_for(10ms);
    }
    return ended() ? reap() : -1;
  }

  // Sends signal to the program, gives it grace to end, then kills its
  // group; its exit status.
  int stop(int signal, std::chrono::steady_clock::duration grace) {
    if (pid_ <= 0) return -1;
    if (!ended()) kill(pid_, signal);
    int status = wait(grace);
    if (status >= 0) return status;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

 private:
  // The program has ended: kills what it left in its group while the
  // unreaped leader still holds the group's id, then reaps it.
  int reap() {
    kill(-pid_, SIGKILL);
    int waitStatus = 0;
    waitpid(pid_, &waitStatus, 0);
    pid_ = -1;
    return statusOf(waitStatus);
  }

  pid_t pid_ = -1;
};

// Runs argv to its end within kRunLimit; its exit status, -1 when it had to
// be killed. What it wrote goes to output.
inline int run(const std::vector<std::string> &argv, const std::string &output) {
  return Child(argv, output).wait(kRunLimit);
}

// login.py's report: key to value, with its "\n" and "\\" undone.
inline std::map<std::string, std::string> parseReport(const std::string &text) {
  std::map<std::string, std::string> report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string value;
    for (size_t i = colon + 2; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        i++;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    report[line.substr(0, colon)] = value;
  }
  return report;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The lines of a reported list.
inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// A status report of an agent: its services (<service> elements), at most
// one <event>, and where its own HTTP interface listens. The agent polls
// hourly, so that no host misses a heartbeat while a slow walk goes on.
struct AgentReport {
  std::string id;
  std::string host;
  std::string services;
  std::string event;
  std::string address = "10.0.0.7";
  int port = 2812;
};

inline std::string statusReport(const AgentReport &r) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + r.id +
         "\" incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime>"
         "<poll>3600</poll><startdelay>0</startdelay><localhostname>" +
         r.host + "</localhostname><httpd><address>" + r.address + "</address><port>" +
         std::to_string(r.port) +
         "</port><ssl>0</ssl></httpd></server><platform><name>Linux</name><release>6.1.0"
         "</release><machine>x86_64</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000"
         "</swap></platform><services>" +
         r.services + "</services>" + r.event + "</tavro>\n";
}

// A home made by scripts/make-home.sh in the test's scratch directory, with
// the built program in its bin/ and the shipped control file's connector on
// a free loopback port; the test starts the program in the foreground and
// has the python drivers walk its pages. The server still running at the
// end must stop cleanly when asked.
class BrowserTest : public yurn::test::ScratchDirTest {
 protected:
  void SetUp() override {
    using yurn::test::fileContents;
    ScratchDirTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/install-deps.sh installs it";
    home_ = path("home");
    ASSERT_EQ(
        run({"/bin/bash", kSourceDir + "/scripts/make-home.sh", home_}, path("make-home.out")), 0)
        << fileContents(path("make-home.out"));
    std::filesystem::copy_file(OSTRANE_PROGRAM, home_ + "/bin/ostrane");
    port_ = yurn::test::freePort();
    ASSERT_NE(port_, 0);
    std::string control = fileContents(home_ + "/conf/server.xml");
    size_t at = control.find("port=\"8080\"");
    ASSERT_NE(at, std::string::npos) << "the shipped server.xml has no connector on port 8080";
    control.replace(at, 11, "port=\"" + std::to_string(port_) + "\"");
    yurn::test::writeFile(home_ + "/conf/server.xml", control);
    std::filesystem::create_directories(kShots);
  }

  void TearDown() override {
    if (server_) {
      int status = server_->stop(SIGTERM, kStopLimit);
      EXPECT_EQ(status, 0) << "the server did not stop cleanly\n" << serverOutput();
      server_.reset();
    }
  }

  // Runs an SQL script on the home's database; its output.
  std::string sql(const std::string &script) {
    std::string out = path("sqlite.out");
    int status = run(
        {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 10000", home_ + "/db/ostrane.db", script},
        out);
    std::string said = yurn::test::fileContents(out);
    EXPECT_EQ(status, 0) << script << "\n" << said;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said;
  }

  // Starts the server in the foreground and waits until it says it started.
  // A free port may be taken by another test before the server binds it,
  // and a connection then reaches that test's server: the server starts
  // again on another port.
  void startServer() {
    for (int attempt = 1;; attempt++) {
      // The last server's " started" line must not count for this one, which
      // truncates the file only once it runs.
      std::filesystem::remove(path("server.out"));
      server_ = std::make_unique<Child>(
          std::vector<std::string>{home_ + "/bin/ostrane", "-i", "start"}, path("server.out"));
      auto end = std::chrono::steady_clock::now() + kRunLimit;
      while (!server_->ended() && !started() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      if (!server_->ended()) break;
      std::string said = yurn::test::fileContents(path("server.out"));
      ASSERT_TRUE(attempt < 3 && said.find("Address already in use") != std::string::npos)
          << "the server ended at start\n"
          << serverOutput();
      server_.reset();
      int port = yurn::test::freePort();
      ASSERT_NE(port, 0);
      std::string control = yurn::test::fileContents(home_ + "/conf/server.xml");
      std::string was = "port=\"" + std::to_string(port_) + "\"";
      size_t at = control.find(was);
      ASSERT_NE(at, std::string::npos);
      control.replace(at, was.size(), "port=\"" + std::to_string(port) + "\"");
      yurn::test::writeFile(home_ + "/conf/server.xml", control);
      port_ = port;
    }
    ASSERT_TRUE(started()) << "the server did not start in time\n" << serverOutput();
    ASSERT_TRUE(yurn::test::eventually([&] { return yurn::test::connectTo(4, port_).get() >= 0; }));
  }

  // Whether the server said that it started, which it says once it listens.
  bool started() {
    return yurn::test::fileContents(path("server.out")).find(" started\n") != std::string::npos;
  }

  // Posts one status report as the agents' account does.
  void post(const AgentReport &report) {
    std::string file = path("report.xml");
    yurn::test::writeFile(file, statusReport(report));
    ASSERT_EQ(run({"/usr/bin/curl", "-sS", "-f", "-u", kAgent, "-H", "Content-Type: text/xml",
                   "--data-binary", "@" + file, url() + "/collector"},
                  path("curl.out")),
              0)
        << report.host << "\n"
        << yurn::test::fileContents(path("curl.out")) << serverOutput();
  }

  // Runs script (a driver in test/browser) with args and a fresh browser
  // profile of its own; its report. What it and the server said is kept in
  // said_. A run that failed is a fatal failure: the test stops there when
  // the call is in ASSERT_NO_FATAL_FAILURE.
  std::map<std::string, std::string> runScript(const std::string &script,
                                               std::vector<std::string> args) {
    std::string count = std::to_string(++runs_);
    std::string profile = path("profile-" + count);
    std::filesystem::create_directory(profile);
    std::string output = path(script + "-" + count + ".out");
    std::vector<std::string> argv = {kPython, kSourceDir + "/test/browser/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--profile", profile});
    int status = run(argv, output);
    std::string said = yurn::test::fileContents(output);
    said_ = "--- " + script + ":\n" + said + serverOutput() + peerOutput();
    [&] { ASSERT_EQ(status, 0) << said_; }();
    return parseReport(said);
  }

  // Runs a walk through the pages (pages.py or one of its kind) as the
  // administrator, with args after the common ones; its report, which must
  // end with no uncaught exception of the pages' scripts.
  std::map<std::string, std::string> drive(const std::string &script,
                                           const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"--url",      url(),          "--user",  kAdmin,
                                     "--password", kAdminPassword, "--shots", kShots};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> report = runScript(script, argv);
    EXPECT_EQ(report.count("page-errors"), 1u) << said_;
    EXPECT_EQ(report["page-errors"], "") << said_;
    return report;
  }

  std::string serverOutput() {
    return "--- server output:\n" + yurn::test::fileContents(path("server.out")) +
           "--- logs/error.log:\n" + yurn::test::fileContents(home_ + "/logs/error.log");
  }

  // What a peer of the server run by the test said, for the failure
  // messages.
  virtual std::string peerOutput() { return ""; }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string home_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  // What the last driver and the server said, for the failure messages.
  std::string said_;

 private:
  int runs_ = 0;
};

}  // namespace ostrane::browser
