// End-to-end tests of the ostrane program. Each test makes a home directory
// with scripts/make-home.sh, copies the built program into its bin/, points
// the connectors at free loopback ports and runs the program as a user
// would, talking to it with curl; the alert tests deliver to a real mail
// server and a real chat server. The test process adopts the servers that
// detach, so that it can wait for them and read their exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChatPeerSupport.hpp"
#include "MailPeerSupport.hpp"
#include "NetSupport.hpp"
#include "ProgramSupport.hpp"
#include "TestSupport.hpp"
#include "system/Base64.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace yurn::test;
using namespace std::chrono_literals;

const std::string kSourceDir = OSTRANE_SOURCE_DIR;
const std::string kVersion = OSTRANE_VERSION;

// A program running as a child of the test, its standard output and error
// on pipes and its standard input on /dev/null.
class Process {
 public:
  // Runs argv[0] as a path, or found on the search path given as searchPath,
  // in the directory cwd.
  explicit Process(const std::vector<std::string> &argv, const std::string &cwd = "/",
                   const std::string &searchPath = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
          chdir(cwd.c_str()) != 0)
        _exit(127);
      if (searchPath.empty()) {
        execv(args[0], args.data());
      } else {
        setenv("PATH", searchPath.c_str(), 1);
        execvp(args[0], args.data());
      }
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }

  // Reads both streams to their end (every holder of the pipes has closed
  // them), then waits for the program to end.
  Outcome finish() {
    Outcome outcome = yurn::test::finish(pid_, out_.get(), err_.get());
    pid_ = -1;
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  Fd out_, err_;
};

Outcome run(const std::vector<std::string> &argv) { return Process(argv).finish(); }

// A socket listening on port of 127.0.0.1, as another server's would; none
// when that fails.
Fd listeningAt(int port) {
  socklen_t length;
  struct sockaddr_storage address = loopback(4, port, &length);
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
      listen(fd.get(), 4) != 0)
    return Fd();
  return fd;
}

// An HTTP reply as curl got it; status 0 when curl failed (exit in
// curlStatus).
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  int curlStatus = -1;
  std::string error;

  // The value of the last header of that name in any letter case, or "".
  std::string header(const std::string &name) const {
    std::string value;
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
        value = line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return value;
  }
};

// text with every from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Asks curl for url with the extra options; headersFile receives the heads.
Reply fetch(const std::string &url, const std::string &headersFile,
            std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--noproxy", "*",
                                   "--max-time",    "60",  "-D",        headersFile};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  Outcome outcome = run(argv);
  Reply reply;
  reply.curlStatus = outcome.status;
  reply.body = outcome.out;
  reply.error = outcome.err;
  reply.headers = fileContents(headersFile);
  // With redirects followed, the last head is the answer.
  std::istringstream lines(reply.headers);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("HTTP/", 0) == 0 && line.find(' ') != std::string::npos)
      reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
  return reply;
}

// What -h prints.
const char *const kHelp =
    "Usage: ostrane [options] {arguments}\n"
    "Options are as follows:\n"
    "  -c file   Specify an alternate server.xml control file\n"
    "  -r dir    Specify an alternate ostrane home directory\n"
    "  -p dir    Specify a directory for the ostrane.pid lock file\n"
    "  -w dir    Specify an alternate temporary working directory. Default is /tmp\n"
    "  -n number Request maximum concurrent connections, number in [256...65536]\n"
    "  -d        Diagnostic mode, work noisy (dump core on error)\n"
    "  -dd       Verbose diagnostic mode, also include internal debug info\n"
    "  -i        Do not start ostrane in daemon mode. (Run in foreground)\n"
    "  -t        Run syntax check for configuration files\n"
    "  -v        Print version number\n"
    "  -h        Print this text\n"
    "Arguments are as follows:\n"
    "  start     Start ostrane (default)\n"
    "  stop      Stop ostrane\n";

// A static file of every test's home, which a serving server answers.
const std::string kAlive = "/alive.txt";

class OstraneTest : public ScratchDirTest {
 protected:
  static void SetUpTestSuite() {
    // Servers that detach become children of the test, which can then wait
    // for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
  }

  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = path("home");
    Outcome made = run({"/bin/bash", kSourceDir + "/scripts/make-home.sh", home_});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    program_ = home_ + "/bin/ostrane";
    std::filesystem::copy_file(OSTRANE_PROGRAM, program_);
    port_ = freePort();
    ASSERT_NE(port_, 0);
    // The shipped control file, on a port of the test's own.
    std::string shipped = fileContents(home_ + "/conf/server.xml");
    std::string control =
        replaced(shipped, "port=\"8080\"", "port=\"" + std::to_string(port_) + "\"");
    ASSERT_NE(control, shipped) << "the shipped server.xml has no connector on port 8080";
    writeFile(home_ + "/conf/server.xml", control);
    writeFile(home_ + "/webapps/ROOT" + kAlive, "alive\n");
  }

  void TearDown() override {
    // A server left running by a failed test: ended, and every adopted
    // process waited for.
    pid_t pid = runningPid();
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (waitFor(pid) < 0) kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Runs the program in the home with args.
  Outcome ostrane(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return run(args);
  }

  std::string pidFile() const { return home_ + "/logs/ostrane.pid"; }

  // The pid in the pid file; 0 without one.
  pid_t runningPid() const {
    std::string text = fileContents(pidFile());
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Reply get(const std::string &path, std::vector<std::string> options = {}) {
    return fetch(url(path), home_ + "/logs/reply.head", std::move(options));
  }

  // Starts a server in daemon mode; its pid, 0 on failure.
  pid_t start() {
    Outcome started = ostrane({"start"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out + started.err, "");
    return runningPid();
  }

  // Waits for every process the test adopted or started to end; their exit
  // statuses.
  std::vector<int> reapAll() {
    std::vector<int> statuses;
    for (auto end = std::chrono::steady_clock::now() + kRunLimit;
         std::chrono::steady_clock::now() < end;) {
      int waitStatus = 0;
      pid_t done = waitpid(-1, &waitStatus, WNOHANG);
      if (done < 0) break;
      if (done > 0)
        statuses.push_back(statusOf(waitStatus));
      else
        std::this_thread::sleep_for(5ms);
    }
    return statuses;
  }

  std::string home_;
  std::string program_;
  int port_ = 0;
};

TEST_F(OstraneTest, CommandLineTextsAndExitStatus) {
  std::string longPath = "/" + std::string(80, 'x') + "/server.xml";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // Not compared when absent.
    std::optional<std::string> err;
  } cases[] = {
      {{"-h"}, 0, kHelp, ""},
      {{"--help"}, 0, kHelp, ""},
      {{"-v"}, 0, "Ostrane " + kVersion + "\n", ""},
      {{"--version"}, 0, "Ostrane " + kVersion + "\n", ""},
      // Options take effect in the order given.
      {{"-v", "-x"}, 0, "Ostrane " + kVersion + "\n", ""},
      {{"-x", "-v"}, 1, "", "ostrane: invalid option -- x (-h will show valid options)\n"},
      {{"--bogus"}, 1, "", "ostrane: invalid option -- --bogus (-h will show valid options)\n"},
      {{"-c"}, 1, "", "ostrane: option c -- requires an argument\n"},
      {{"-i", "--concurrency"}, 1, "", "ostrane: option n -- requires an argument\n"},
      {{"-p"}, 1, "", "ostrane: option p -- requires an argument\n"},
      {{"restart"}, 1, "", "ostrane: invalid argument -- restart (-h will show valid arguments)\n"},
      {{"-n", "100"},
       1,
       "",
       "AssertException: Invalid concurrency '100'. Concurrency must be in the range "
       "[256...65536]\n"},
      {{"-n", "65537"},
       1,
       "",
       "AssertException: Invalid concurrency '65537'. Concurrency must be in the range "
       "[256...65536]\n"},
      {{"-n", "abc"},
       1,
       "",
       "AssertException: Invalid concurrency 'abc' is not a number. Concurrency must be in the "
       "range [256...65536]\n"},
      // Whether the system grants that many descriptors varies; a warning may
      // say it does not.
      {{"-n", "65536", "-v"}, 0, "Ostrane " + kVersion + "\n", std::nullopt},
      {{"-n256", "-v"}, 0, "Ostrane " + kVersion + "\n", ""},
      {{"-c", "/nonexistent/server.xml"},
       1,
       "",
       "AssertException: The control file '/nonexistent/server.xml' is not a file\n"},
      {{"-c", "/tmp"}, 1, "", "AssertException: The control file '/tmp' is not a file\n"},
      // Quoted paths are cut to 56 characters.
      {{"--conf", longPath},
       1,
       "",
       "AssertException: The control file '" + longPath.substr(0, 53) + "...' is not a file\n"},
      {{"-r", "/nonexistent"},
       1,
       "",
       "AssertException: The new Ostrane home '/nonexistent' is not a directory\n"},
      {{"--pidfile", "/nonexistent"},
       1,
       "",
       "AssertException: The specified pid file directory '/nonexistent' is not a directory\n"},
      {{"-w", "/nonexistent"},
       1,
       "",
       "AssertException: Temporary working directory '/nonexistent' is not a directory\n"},
      {{"-t"}, 0, "Syntax OK\n", ""},
      {{"--test", "-i"}, 0, "Syntax OK\n", ""},
      {{"stop"}, 0, "", "ostrane is not running\n"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &arg : c.args) shown += " " + arg;
    Outcome outcome = ostrane(c.args);
    EXPECT_EQ(outcome.status, c.status) << shown << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << shown;
    if (c.err) EXPECT_EQ(outcome.err, *c.err) << shown;
  }
  EXPECT_EQ(runningPid(), 0);
}

// The home is the directory above the program's own, however the program
// was found.
TEST_F(OstraneTest, FindsItsHomeWhenRunByNameFromTheSearchPath) {
  Outcome outcome = Process({"ostrane", "-t"}, "/", home_ + "/bin:/usr/bin:/bin").finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Syntax OK\n");
}

TEST_F(OstraneTest, DaemonServesOnceStartReturnsAndEveryWayOfStoppingRemovesThePidFile) {
  writeFile(home_ + "/webapps/ROOT/hello.txt", "Hello, world\n");
  std::filesystem::create_directory(home_ + "/webapps/ROOT/hello");
  writeFile(home_ + "/webapps/ROOT/hello/index.csp",
            "<h1>Hello from a page</h1>\n<p><?cs var:html_escape(Request.Method) ?> "
            "<?cs var:html_escape(Request.URI) ?> for <?cs var:html_escape(Request.ServerName) ?> "
            "from <?cs var:html_escape(Request.RemoteAddr) ?>.</p>\n");
  std::string text;
  for (int i = 0; text.size() < 4096; i++) text += "line " + std::to_string(i) + "\n";
  writeFile(home_ + "/webapps/ROOT/lines.txt", text);
  struct Case {
    const char *how;
    std::vector<std::string> command;
    int signal;
  } cases[] = {
      {"stop", {"stop"}, 0},
      {"STOP", {"STOP"}, 0},
      {"SIGTERM", {}, SIGTERM},
      {"SIGINT", {}, SIGINT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);

    // Listening when start returned: no wait before the first request.
    Reply hello = get("/hello.txt");
    EXPECT_EQ(hello.status, 200) << hello.error;
    EXPECT_EQ(hello.body, "Hello, world\n");
    EXPECT_EQ(hello.header("Content-Type").rfind("text/plain", 0), 0u) << hello.headers;

    Reply lines = get("/lines.txt", {"--compressed"});
    EXPECT_EQ(lines.status, 200);
    EXPECT_EQ(lines.header("Content-Encoding"), "gzip");
    EXPECT_EQ(lines.body, text);

    // A directory's welcome file is a server page.
    Reply index = get("/hello/", {"-L"});
    EXPECT_EQ(index.status, 200) << index.headers;
    EXPECT_NE(index.body.find("<h1>Hello from a page</h1>"), std::string::npos) << index.body;
    EXPECT_NE(index.body.find("GET /hello/index.csp"), std::string::npos) << index.body;
    // It prints what the request brings escaped.
    Reply named = get("/hello/index.csp", {"-H", "Host: a&b'c"});
    EXPECT_NE(named.body.find("for a&amp;b&#39;c from"), std::string::npos) << named.body;

    Outcome again = ostrane({"start"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "ostrane is already running with pid " + std::to_string(pid) + "\n");
    EXPECT_EQ(runningPid(), pid);

    EXPECT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_EQ(get("/hello.txt").status, 200) << "the server did not survive SIGHUP";

    if (c.signal) {
      ASSERT_EQ(kill(pid, c.signal), 0);
    } else {
      Outcome stopped = ostrane(c.command);
      EXPECT_EQ(stopped.status, 0) << stopped.err;
      EXPECT_EQ(stopped.out, "");
    }
    EXPECT_EQ(waitFor(pid), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
    EXPECT_NE(get("/hello.txt").curlStatus, 0) << "still listening";
  }
  std::string log = fileContents(home_ + "/logs/error.log");
  EXPECT_NE(log.find("ostrane " + kVersion + " started"), std::string::npos) << log;
  EXPECT_NE(log.find("ostrane " + kVersion + " is shutting down"), std::string::npos) << log;
}

TEST_F(OstraneTest, ForegroundServerStopsOnInterruptAndSaysSo) {
  Process server({program_, "-i", "start"});
  ASSERT_TRUE(eventually([&] { return connectTo(4, port_).get() >= 0; }));
  EXPECT_EQ(runningPid(), server.pid());
  Reply index = get(kAlive);
  EXPECT_EQ(index.status, 200);
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  Outcome outcome = server.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("ostrane " + kVersion + " started\n"), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("ostrane " + kVersion + " stopped\n"), std::string::npos)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(OstraneTest, StopEndsTheServerWhileARequestOutlastsTheProcessorTimeout) {
  std::string control = fileContents(home_ + "/conf/server.xml");
  std::string port = "port=\"" + std::to_string(port_) + "\"";
  writeFile(home_ + "/conf/server.xml", replaced(control, port, port + " processorTimeout=\"1\""));
  std::filesystem::create_directories(home_ + "/webapps/ROOT/WEB-INF/classes");
  std::filesystem::copy_file(STALL_MODULE, home_ + "/webapps/ROOT/WEB-INF/classes/Stall.clazz");
  // The first run is over: no request goes to the welcome pages.
  Outcome closed =
      run({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", "UPDATE ostrane SET welcome=0;"});
  ASSERT_EQ(closed.status, 0) << closed.err;
  pid_t pid = start();
  ASSERT_GT(pid, 0);

  // A request answered before, whose access log line the stop keeps.
  EXPECT_EQ(get("/answered-before").status, 404);
  Fd client = connectTo(4, port_);
  ASSERT_GE(client.get(), 0);
  std::string request = "GET /Stall HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The request runs once its first line is out.
  std::string received;
  ASSERT_TRUE(eventually([&] {
    char bytes[4096];
    ssize_t n = ::recv(client.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) received.append(bytes, static_cast<size_t>(n));
    return received.find("stalled\n") != std::string::npos;
  })) << received;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  std::string log = fileContents(home_ + "/logs/error.log");
  EXPECT_NE(log.find("stopped with 1 request(s) still running after waiting 1 seconds for them"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("ostrane " + kVersion + " stopped without waiting for the requests still running\n"),
      std::string::npos)
      << log;
  EXPECT_NE(fileContents(home_ + "/logs/access.log").find("/answered-before"), std::string::npos);
}

TEST_F(OstraneTest, PidDirectoryGivenWithATrailingSlash) {
  std::string dir = path("run");
  std::filesystem::create_directory(dir);
  Outcome started = ostrane({"-p", dir + "//", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::string pid = fileContents(dir + "/ostrane.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  EXPECT_EQ(get(kAlive).status, 200);
  Outcome stopped = ostrane({"--pidfile", dir + "/", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(waitFor(static_cast<pid_t>(std::atol(pid.c_str()))), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ostrane.pid"));
}

// A sign-in whose login session has gone answers with the page of the
// shipped application, which leads back to the sign-in form; the other
// refusals keep the way to the dashboard.
TEST_F(OstraneTest, ASignInWithoutItsSessionLeadsBackToTheSignInForm) {
  ASSERT_GT(start(), 0);
  struct Case {
    const char *name;
    std::string path;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {"a sign-in without a session cookie",
       "/y_security_check",
       {"--data", "y_username=admin&y_password=wrong"},
       401,
       {"<h1>Not signed in</h1>",
        "Cannot authenticate, the login session cookie was not accepted or has expired",
        "<a class=\"button\" href=\"/index.csp\">Sign in</a>"}},
      {"a sign-in with a session cookie the server never made",
       "/y_security_check",
       {"--data", "y_username=admin&y_password=wrong", "-b", "ysessionid=made-up"},
       401,
       {"<h1>Not signed in</h1>", "<a class=\"button\" href=\"/index.csp\">Sign in</a>"}},
      {"a page that is not there",
       "/nothing.html",
       {},
       404,
       {"<h1>Not found</h1>", "<a class=\"button\" href=\"/index.csp\">Dashboard</a>"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = get(c.path, c.options);
    EXPECT_EQ(reply.status, c.status) << reply.headers << reply.body;
    for (const std::string &text : c.shown)
      EXPECT_NE(reply.body.find(text), std::string::npos) << text << "\n" << reply.body;
  }
  // The link shows the form.
  Reply form = get("/index.csp");
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("Sign in to Ostrane"), std::string::npos) << form.body;
  EXPECT_EQ(ostrane({"stop"}).status, 0);
}

// A connection to port of 127.0.0.1 from the loopback address source (a
// proxy of its own), with the request sent whole; none when that fails.
Fd sendFrom(const char *source, int port, const std::string &request) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  socklen_t length;
  struct sockaddr_storage target = loopback(4, port, &length);
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd.get(), reinterpret_cast<struct sockaddr *>(&target), length) != 0 ||
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
    return Fd();
  return fd;
}

// Whether an answer has come on fd, without waiting.
bool isAnswered(const Fd &fd) {
  struct pollfd answered = {fd.get(), POLLIN, 0};
  return poll(&answered, 1, 0) != 0;
}

// One exchange with the server on a connection of its own (from the
// loopback address source when given): the request sent whole, then the
// answer's head when it comes within wait (an empty head when none came, or
// the connection ended first).
std::string exchange(int port, const std::string &request, std::chrono::milliseconds wait,
                     const char *source = nullptr) {
  Fd fd = source ? sendFrom(source, port, "") : connectTo(4, port);
  if (fd.get() < 0 || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size()))
    return "";
  std::string answer;
  auto end = std::chrono::steady_clock::now() + wait;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd p = {fd.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char bytes[4096];
    ssize_t n = ::recv(fd.get(), bytes, sizeof bytes, 0);
    if (n <= 0) return "";
    answer.append(bytes, static_cast<size_t>(n));
  }
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

// The status of an answer's head; 0 for none.
int statusOf(const std::string &head) {
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// The session the sign-in form of the shipped application opens for a
// client whose address the proxy (at source when given) forwards in header;
// "" when none came.
std::string signInForm(int port, const std::string &header, const char *source = nullptr) {
  std::string head = exchange(
      port, "GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + header + "\r\n",
      std::chrono::milliseconds(kPatience), source);
  size_t at = head.find("ysessionid=");
  if (at == std::string::npos) return "";
  at += strlen("ysessionid=");
  return head.substr(at, head.find_first_of(";\r", at) - at);
}

// The sign-in of user with password in session through the proxy, which
// forwards the client's address in header.
std::string signInPost(const std::string &session, const std::string &header,
                       const std::string &user, const std::string &password) {
  std::string body = "y_username=" + user + "&y_password=" + password;
  return "POST /y_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nCookie: ysessionid=" +
         session + "\r\n" + header + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A guesser at user's password on 32 connections behind the proxy (at
// source when given) that forwards header, who reads an answer that has not
// come within 100 ms as a wrong password and goes on to the next guess on a
// new connection, for 10 s or until one lets him in. The right password is
// one connection's 50th guess.
class Guesser {
 public:
  static constexpr int kConnections = 32, kRightGuess = 50;
  static constexpr std::chrono::milliseconds kGuessing = 10s, kWait = 100ms;

  Guesser(int port, std::string header, std::string user, std::string password,
          const char *source = nullptr)
      : port_(port),
        header_(std::move(header)),
        user_(std::move(user)),
        password_(std::move(password)),
        source_(source) {}
  ~Guesser() { join(); }

  // Opens each connection's session, then guesses on them all.
  void start() {
    for (int i = 0; i < kConnections; i++) {
      sessions_.push_back(signInForm(port_, header_, source_));
      ASSERT_FALSE(sessions_.back().empty()) << i;
    }
    end_ = std::chrono::steady_clock::now() + kGuessing;
    for (int c = 0; c < kConnections; c++)
      connections_.emplace_back([this, c] {
        for (int n = 1; !found && std::chrono::steady_clock::now() < end_; n++) {
          std::string guess = c == 0 && n == kRightGuess
                                  ? password_
                                  : "guess-" + std::to_string(c) + "-" + std::to_string(n);
          std::string head =
              exchange(port_, signInPost(sessions_[c], header_, user_, guess), kWait, source_);
          if (guess == password_) tried = true;
          guesses++;
          if (head.empty()) continue;
          answered++;
          if (statusOf(head) == 302) found = true;
        }
      });
  }

  void join() {
    for (std::thread &connection : connections_)
      if (connection.joinable()) connection.join();
  }

  // Whether the guessing time is not over yet.
  bool guessing() const { return std::chrono::steady_clock::now() < end_; }

  std::atomic<bool> found{false}, tried{false};
  std::atomic<int> guesses{0}, answered{0};

 private:
  const int port_;
  const std::string header_, user_, password_;
  const char *const source_;
  std::vector<std::string> sessions_;
  std::chrono::steady_clock::time_point end_;
  std::vector<std::thread> connections_;
};

// Behind a proxy that forwards each client's address, a guesser at the
// administrator's password on 32 connections, who reads an answer that has
// not come within 100 ms as a wrong password and goes on to the next guess on
// a new connection, does not find it within 10 s, though it is one
// connection's 50th guess, well past the free attempts and reached within
// 10 s even when every answer waits the 100 ms: his address is held as a
// plain connector holds it, and his guesses meanwhile are refused
// unchecked. The administrator, whose address the proxy forwards too, signs
// in meanwhile.
TEST_F(OstraneTest, BehindAProxyAGuesserDoesNotFindTheAdministratorsPassword) {
  std::string control = fileContents(home_ + "/conf/server.xml");
  writeFile(home_ + "/conf/server.xml",
            replaced(control, "<Connector ", "<Connector proxyScheme=\"http\" "));
  ASSERT_GT(start(), 0);
  const std::string admin(ostrane::kDefaultAccounts[0].uname);
  const std::string password(ostrane::kDefaultAccounts[0].password);
  Guesser guesser(port_, "X-Forwarded-For: 203.0.113.66\r\n", admin, password);
  ASSERT_NO_FATAL_FAILURE(guesser.start());
  // Once the guessing is well under way, the administrator signs in from
  // elsewhere behind the same proxy.
  EXPECT_TRUE(eventually([&] { return guesser.guesses >= 3 * Guesser::kConnections; }));
  const std::string elsewhere = "X-Forwarded-For: 198.51.100.20\r\n";
  std::string session = signInForm(port_, elsewhere);
  std::string signedIn = exchange(port_, signInPost(session, elsewhere, admin, password),
                                  std::chrono::milliseconds(kPatience));
  const bool guessing = guesser.guessing();
  guesser.join();
  EXPECT_EQ(statusOf(signedIn), 302) << signedIn;
  EXPECT_EQ(signedIn.find("x-auth"), std::string::npos) << signedIn;
  EXPECT_TRUE(guessing) << "the administrator's sign-in came after the guessing";
  EXPECT_TRUE(guesser.tried) << "the right password came after the guessing";
  EXPECT_FALSE(guesser.found) << guesser.guesses << " guesses, " << guesser.answered
                              << " answered within " << Guesser::kWait.count() << " ms";
  EXPECT_EQ(ostrane({"stop"}).status, 0);
}

// Behind a proxy that forwards no usable address of a client (no header at
// all, a hidden client, a client on a unix socket or garbage after the
// client's own entry), a guesser at the administrator's password is told
// apart by the proxy's own address, as behind a NAT: past that address's
// free failures every guess of his, the right password too, is refused
// unchecked, its answer held, for as long as the address is held. (Held by
// the name alone, the right password was answered at once, found within a
// second by a guesser who gives up waiting for the held answers.) Each form
// comes through a proxy of its own. Meanwhile the administrator signs in
// through the proxy from the address he signed in from before, which it
// forwards; a header folded onto a line of its own is refused.
TEST_F(OstraneTest, BehindAProxyAGuesserWhoseAddressIsNotForwardedIsHeldByTheProxys) {
  std::string control = fileContents(home_ + "/conf/server.xml");
  control = replaced(control, "<Connector ", "<Connector proxyScheme=\"http\" ");
  // Holds that outlast the test.
  control = replaced(control, "<Realm ", "<Realm loginDelay=\"60s\" maxLoginDelay=\"60s\" ");
  writeFile(home_ + "/conf/server.xml", control);
  ASSERT_GT(start(), 0);
  const std::string admin(ostrane::kDefaultAccounts[0].uname);
  const std::string password(ostrane::kDefaultAccounts[0].password);
  const std::string adminAt = "X-Forwarded-For: 198.51.100.20\r\n";
  auto signIn = [&] {
    std::string session = signInForm(port_, adminAt);
    return exchange(port_, signInPost(session, adminAt, admin, password),
                    std::chrono::milliseconds(kPatience));
  };
  std::string before = signIn();
  ASSERT_EQ(statusOf(before), 302) << before;
  const std::string forms[] = {
      "",
      "X-Forwarded-For: unknown\r\n",
      "X-Forwarded-For: 203.0.113.66, unix:\r\n",
      "X-Forwarded-For: 203.0.113.66, garbage\r\n",
  };
  constexpr int kFree = 5, kRightGuesses = 4;
  const std::string log = home_ + "/logs/error.log";
  std::vector<Fd> held;
  int n = 0;
  for (const std::string &form : forms) {
    SCOPED_TRACE(form);
    const std::string proxy = "127.0.5." + std::to_string(++n);
    auto failures = [&] {
      std::string text = fileContents(log);
      const std::string line = "authentication failed for [" + proxy + "]";
      int lines = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        lines++;
      return lines;
    };
    const std::string session = signInForm(port_, form, proxy.c_str());
    ASSERT_FALSE(session.empty());
    // The free failures and the one past them, which holds the address. The
    // answers do not matter: those past the name's free failures are held.
    for (int i = 1; i <= kFree + 1; i++) {
      held.push_back(sendFrom(proxy.c_str(), port_,
                              signInPost(session, form, admin, "guess-" + std::to_string(i))));
      ASSERT_TRUE(eventually([&] { return failures() == i; })) << i;
    }
    // The right password is refused unchecked, as often as it is tried.
    for (int i = 0; i < kRightGuesses; i++)
      held.push_back(sendFrom(proxy.c_str(), port_, signInPost(session, form, admin, password)));
    EXPECT_TRUE(eventually([&] { return failures() == kFree + 1 + kRightGuesses; }))
        << failures() << " failures logged\n"
        << fileContents(log);
    for (size_t i = held.size() - kRightGuesses; i < held.size(); i++)
      EXPECT_FALSE(isAnswered(held[i])) << "the right password was answered";
  }
  std::string meanwhile = signIn();
  EXPECT_EQ(statusOf(meanwhile), 302) << meanwhile;
  EXPECT_EQ(meanwhile.find("x-auth"), std::string::npos) << meanwhile;
  // A forwarded address folded onto a line of its own is refused whole: a
  // proxy may read the line as no part of the header.
  const std::string folded = "X-Forwarded-For: 203.0.113.67,\r\n 198.51.100.20\r\n";
  std::string refused =
      exchange(port_, signInPost(signInForm(port_, adminAt), folded, admin, password),
               std::chrono::milliseconds(kPatience), "127.0.5.1");
  EXPECT_EQ(statusOf(refused), 400) << refused;
  EXPECT_EQ(ostrane({"stop"}).status, 0);
}

// Behind a proxy that forwards no address, where the administrator and the
// agents' account signed in before, a stranger behind the same proxy
// guesses their passwords. One guess after another, each waiting for its
// answer, the stranger keeps them out of nothing: each sign-in of theirs
// meanwhile goes in, a hold later at most, the administrator's into a
// session that opens his pages, each of the agent's reports past the
// sign-in. Guessing on 32 connections, each giving up on an answer after
// 100 ms, the stranger does not find the administrator's password within
// 10 s, though it is one connection's 50th guess: the name signed in there
// is checked there once a hold, as any other name, and a right password
// checked ahead of its hold is answered when it begins.
TEST_F(OstraneTest, BehindAProxyAStrangerGuessingAtAccountsSignedInThereKeepsThemNotOut) {
  std::string control = fileContents(home_ + "/conf/server.xml");
  control = replaced(control, "<Connector ", "<Connector proxyScheme=\"http\" ");
  // Holds that end within a reply's patience.
  control = replaced(control, "<Realm ", "<Realm loginDelay=\"1s\" maxLoginDelay=\"2s\" ");
  writeFile(home_ + "/conf/server.xml", control);
  // The first run is over: the pages signed in open are the dashboard's.
  Outcome closed =
      run({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", "UPDATE ostrane SET welcome=0;"});
  ASSERT_EQ(closed.status, 0) << closed.err;
  ASSERT_GT(start(), 0);
  const std::string admin(ostrane::kDefaultAccounts[0].uname);
  const std::string password(ostrane::kDefaultAccounts[0].password);
  const std::string tavro(ostrane::kDefaultAccounts[1].uname);
  const char *proxy = "127.0.6.1";
  const std::string log = home_ + "/logs/error.log";
  auto failures = [&] {
    std::string text = fileContents(log);
    const std::string line = "authentication failed for [" + std::string(proxy) + "]";
    int lines = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      lines++;
    return lines;
  };
  // The administrator's sign-in through the proxy, and the page his session
  // opens.
  auto signIn = [&] {
    std::string head =
        exchange(port_, signInPost(signInForm(port_, "", proxy), "", admin, password),
                 std::chrono::milliseconds(kPatience), proxy);
    EXPECT_EQ(statusOf(head), 302) << head;
    EXPECT_EQ(head.find("x-auth"), std::string::npos) << head;
    size_t at = head.find("ysessionid=");
    if (at == std::string::npos) return;
    at += strlen("ysessionid=");
    Reply page = get("/index.csp",
                     {"-b", "ysessionid=" + head.substr(at, head.find_first_of(";\r", at) - at)});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("Sign in to Ostrane"), std::string::npos) << page.body;
  };
  // The agent's sign-in with a report (a GET, which the collector refuses
  // once signed in).
  std::string credentials = tavro + ":" + std::string(ostrane::kDefaultAccounts[1].password);
  std::string encoded(yurn::Base64::encodedSize(credentials.size()), '\0');
  encoded.resize(yurn::Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  auto report = [&] {
    std::string head = exchange(port_,
                                "GET /collector HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                "close\r\nAuthorization: Basic " +
                                    encoded + "\r\n\r\n",
                                std::chrono::milliseconds(kPatience), proxy);
    EXPECT_EQ(statusOf(head), 405) << head;
  };
  signIn();
  report();

  {
    std::atomic<bool> done{false};
    std::atomic<int> guesses{0};
    std::thread stranger([&] {
      const std::string session = signInForm(port_, "", proxy);
      for (int n = 1; !done; n++) {
        std::string head = exchange(
            port_, signInPost(session, "", n % 2 ? admin : tavro, "guess-" + std::to_string(n)),
            std::chrono::milliseconds(kPatience), proxy);
        EXPECT_NE(statusOf(head), 302) << head;
        guesses++;
      }
    });
    // Past the free failures, each guess held.
    EXPECT_TRUE(eventually([&] { return guesses >= 7; }));
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      signIn();
      report();
    }
    EXPECT_GE(failures(), 7);
    done = true;
    stranger.join();
  }

  Guesser guesser(port_, "", admin, password, proxy);
  ASSERT_NO_FATAL_FAILURE(guesser.start());
  guesser.join();
  EXPECT_TRUE(guesser.tried) << "the right password came after the guessing";
  EXPECT_FALSE(guesser.found) << guesser.guesses << " guesses";
  EXPECT_EQ(ostrane({"stop"}).status, 0);
}

// After a crash the pid file stays behind and its pid may name any process:
// stop leaves that process alone and start starts.
TEST_F(OstraneTest, PidFileLeftByACrashNeitherBlocksStartNorStopsAnotherProcess) {
  pid_t unrelated = fork();
  if (unrelated == 0) {
    for (;;) pause();
  }
  ASSERT_GT(unrelated, 0);
  writeFile(pidFile(), std::to_string(unrelated) + "\n");
  auto alive = [&] { return waitpid(unrelated, nullptr, WNOHANG) == 0; };

  Outcome stopped = ostrane({"stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err, "ostrane is not running\n");
  EXPECT_TRUE(alive());

  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, unrelated);
  EXPECT_EQ(get(kAlive).status, 200);
  stopped = ostrane({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_TRUE(alive());
  kill(unrelated, SIGKILL);
  waitpid(unrelated, nullptr, 0);
}

// A configuration the server cannot use makes start fail, also when the
// server detaches: its message reaches the starting process, and nothing
// stays behind.
TEST_F(OstraneTest, StartFailsWithTheReasonOnStandardError) {
  std::string control = home_ + "/conf/server.xml";
  std::string database = home_ + "/db/ostrane.db";
  std::string shipped = fileContents(control);
  auto sql = [&](const std::string &statement) {
    Outcome done = run({"/usr/bin/sqlite3", database, statement});
    ASSERT_EQ(done.status, 0) << done.err;
  };
  Fd taken;
  struct Case {
    const char *name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string message;
  } cases[] = {
      {"broken control file",
       [&] { writeFile(control, "<Server><Service>\n<Connector port=\"1\">\n"); },
       [&] { writeFile(control, shipped); }, "AssertException: XML parse error -- "},
      {"no realm",
       [&] {
         size_t realm = shipped.find("<Realm");
         std::string without = shipped;
         without.erase(realm, shipped.find("/>", realm) + 2 - realm);
         writeFile(control, without);
       },
       [&] { writeFile(control, shipped); },
       "AssertException: Realm database not specified in server.xml\n"},
      {"older schema", [&] { sql("UPDATE ostrane SET schemaversion=22;"); },
       [&] { sql("UPDATE ostrane SET schemaversion=23;"); },
       "AssertException: Unsupported database schema version: 22 -- please run database upgrade "
       "script(s) to update Ostrane to version " +
           kVersion + " (database schema version 23)\n"},
      {"no settings table", [&] { sql("ALTER TABLE ostrane RENAME TO settings;"); },
       [&] { sql("ALTER TABLE settings RENAME TO ostrane;"); },
       "AssertException: Cannot verify database schema version, please investigate if you need "
       "to run database upgrade script(s) to update Ostrane to " +
           kVersion + " (database schema version 23) -- "},
      {"no collector context",
       [&] {
         size_t collector = shipped.find("<Context path=\"/collector\"");
         std::string without = shipped;
         without.erase(collector, shipped.find("/>", collector) + 2 - collector);
         writeFile(control, without);
       },
       [&] { writeFile(control, shipped); },
       "AssertException: Collector Context not specified in server.xml\n"},
      {"no settings row",
       [&] { sql("CREATE TABLE settings AS SELECT * FROM ostrane; DELETE FROM ostrane;"); },
       [&] { sql("INSERT INTO ostrane SELECT * FROM settings; DROP TABLE settings;"); },
       "AssertException: Cannot get onboarding state\n"},
      {"port taken",
       [&] {
         // Taken for listening, as another server would.
         taken = listeningAt(port_);
         ASSERT_GE(taken.get(), 0);
       },
       [&] { taken.reset(); },
       "IOException: Creating a serversocket at port " + std::to_string(port_) +
           " -- Address already in use\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    for (bool daemon : {true, false}) {
      SCOPED_TRACE(daemon ? "daemon" : "foreground");
      Outcome outcome = ostrane(daemon ? std::vector<std::string>{"start"}
                                       : std::vector<std::string>{"-i", "start"});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
      EXPECT_FALSE(std::filesystem::exists(pidFile()));
      // The detached server has ended too, with the failure's status.
      EXPECT_EQ(reapAll(), daemon ? std::vector<int>{1} : std::vector<int>{});
    }
    c.undo();
  }
  // The configuration restored, the server starts.
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
}

// A TLS connector shared by two virtual hosts presents each host's own
// certificate, chosen by the name the client asks for.
TEST_F(OstraneTest, TlsConnectorPresentsEachHostsCertificateByServerName) {
  // The second host needs a name other than localhost that resolves here.
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  std::string other;
  for (std::string candidate :
       {std::string(name), std::string("ip6-localhost"), std::string("ip6-loopback"),
        std::string("localhost.localdomain")}) {
    struct addrinfo *found = nullptr;
    if (candidate.empty() || candidate == "localhost" ||
        getaddrinfo(candidate.c_str(), nullptr, nullptr, &found) != 0)
      continue;
    freeaddrinfo(found);
    other = candidate;
    break;
  }
  if (other.empty()) GTEST_SKIP() << "no name but localhost resolves here; a second host needs one";

  Certificates certificates;
  ASSERT_TRUE(certificates.make("first", "/CN=localhost", "DNS:localhost"));
  ASSERT_TRUE(certificates.make("second", "/CN=" + other, "DNS:" + other));
  int tlsPort = freePort();
  ASSERT_NE(tlsPort, 0);
  for (const char *appBase : {"first", "second"}) {
    std::filesystem::create_directories(home_ + "/" + appBase + "/ROOT");
    writeFile(home_ + "/" + appBase + "/ROOT/index.html", std::string("host ") + appBase + "\n");
  }
  std::filesystem::create_directories(home_ + "/first/collector");
  auto host = [&](const std::string &hostName, const std::string &which) {
    return "<Host name=\"" + hostName + "\" appBase=\"" + which + "\" certificate=\"" +
           certificates.path(which) + "\" certificateKey=\"" + certificates.key(which) +
           "\"><Context path=\"\" docBase=\"ROOT\"/>" +
           (which == "first" ? "<Context path=\"/collector\" docBase=\"collector\"/>" : "") +
           "</Host>";
  };
  writeFile(home_ + "/conf/server.xml",
            "<Server><Service>"
            "<Connector address=\"127.0.0.1\" port=\"" +
                std::to_string(port_) +
                "\"/>"
                "<Connector address=\"127.0.0.1\" port=\"" +
                std::to_string(tlsPort) +
                "\" Secure=\"true\"/>"
                "<Engine defaultHost=\"localhost\">"
                "<Realm url=\"sqlite:///db/ostrane.db\" minConnections=\"1\"/>" +
                host("localhost", "first") + host(other, "second") +
                "</Engine></Service></Server>");
  pid_t pid = start();
  ASSERT_GT(pid, 0);

  auto ask = [&](const std::string &hostName, const std::string &trusted) {
    std::string origin = hostName + ":" + std::to_string(tlsPort);
    return fetch("https://" + origin + "/index.html", path("tls.head"),
                 {"--resolve", origin + ":127.0.0.1", "--cacert", certificates.path(trusted)});
  };
  Reply first = ask("localhost", "first");
  EXPECT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.body, "host first\n");
  Reply second = ask(other, "second");
  EXPECT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(second.body, "host second\n");
  // Each name gets its own certificate only: the other one does not verify.
  EXPECT_NE(ask(other, "first").curlStatus, 0);
  EXPECT_NE(ask("localhost", "second").curlStatus, 0);

  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
}

// A status report as an agent posts it: the agent's id, host name and
// incarnation, its services and at most one event.
struct AgentReport {
  std::string id;
  std::string hostName;
  std::string services;
  std::string event;
  std::string version = "5.33.0";
  std::int64_t incarnation = 1790000000;
};

std::string statusReport(const AgentReport &r) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + r.id +
         "\" incarnation=\"" + std::to_string(r.incarnation) + "\" version=\"" + r.version +
         "\"><server><uptime>3600</uptime><poll>30</poll><startdelay>0</startdelay>"
         "<localhostname>" +
         r.hostName +
         "</localhostname><httpd><address>10.0.0.7</address><port>2812</port><ssl>0</ssl>"
         "</httpd></server><platform><name>Linux</name><release>6.1.0</release><machine>x86_64"
         "</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000</swap></platform>"
         "<hostgroups><name>e2e</name></hostgroups><services>" +
         r.services + "</services><servicegroups><servicegroup name=\"dAEMONS\">" +
         "<service>webserver</service></servicegroup></servicegroups>" + r.event + "</tavro>\n";
}

std::string systemService(const std::string &hostName) {
  return "<service name=\"" + hostName +
         "\"><type>5</type><status>0</status><monitor>1</monitor><system><load><avg01>0.5"
         "</avg01></load><cpu><user>12.5</user><system>3.5</system><wait>0.5</wait></cpu>"
         "<memory><percent>40.0</percent><kilobyte>3200000</kilobyte></memory></system>"
         "<uptime>86400</uptime></service>";
}

std::string filesystemService(const std::string &name, const std::string &percent) {
  return "<service name=\"" + name +
         "\"><type>0</type><status>0</status><monitor>1</monitor><fstype>ext4</fstype><block>"
         "<percent>" +
         percent + "</percent><usage>4250.0</usage><total>10000.0</total></block></service>";
}

// A process with a port test; status 2 is a failing resource limit.
std::string processService(int status) {
  return "<service name=\"WebServer\"><type>3</type><status>" + std::to_string(status) +
         "</status><monitor>1</monitor><pid>1234</pid><cpu><percent>95.5</percent></cpu><port>"
         "<hostname>localhost</hostname><portnumber>443</portnumber><request>/health</request>"
         "<protocol>HTTP</protocol><type>TCP</type><responsetime>0.004</responsetime></port>"
         "</service>";
}

const std::string kLinkService =
    "<service name=\"uplink\"><type>8</type><status>0</status><monitor>1</monitor><link><state>1"
    "</state><speed>1000000000</speed><duplex>1</duplex></link></service>";

// collected: epoch seconds, recent enough that no purge takes the event.
std::string resourceEvent(int state, const std::string &message, const std::string &collected) {
  return "<event><collected_sec>" + collected +
         "</collected_sec><collected_usec>5</collected_usec>"
         "<service>webserver</service><type>3</type><id>2</id><state>" +
         std::to_string(state) + "</state><action>1</action><message>" + message +
         "</message></event>";
}

// Agents report to the running program over HTTP; what they reported is in
// the database once the program stops, and the next run goes on from it.
TEST_F(OstraneTest, AgentsReportsReachTheDatabaseAndOutlastARestart) {
  const std::string tavro = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                            std::string(ostrane::kDefaultAccounts[1].password);
  ASSERT_EQ(ostrane::kDefaultAccounts[1].uname, "tavro");
  auto post = [&](const AgentReport &report, const std::string &credentials) {
    std::string file = path("report.xml");
    writeFile(file, statusReport(report));
    return get("/collector",
               {"-u", credentials, "-H", "Content-Type: text/xml", "--data-binary", "@" + file});
  };
  auto sql = [&](const std::string &query) {
    Outcome outcome = run({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", query});
    EXPECT_EQ(outcome.status, 0) << query << "\n" << outcome.err;
    return outcome.out;
  };
  auto stop = [&](pid_t pid) {
    Outcome stopped = ostrane({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(waitFor(pid), 0);
  };
  const std::string collected = std::to_string(time(nullptr));
  const AgentReport alpha = {"agent-alpha", "alpha.example.com",
                             systemService("alpha.example.com") +
                                 filesystemService("rootfs", "42.5") + processService(2) +
                                 kLinkService,
                             resourceEvent(1,
                                           "cpu usage of 95.5% matches resource limit "
                                           "[cpu usage above 90.0%]",
                                           collected)};
  const AgentReport beta = {
      "agent-beta", "beta.example.com",
      systemService("beta.example.com") + filesystemService("rootfs", "10.0") + processService(0),
      ""};
  // The heartbeat bit alone is the server's own event, never stored.
  const AgentReport gamma = {
      "agent-gamma", "gamma.example.com", systemService("gamma.example.com"),
      "<event><collected_sec>" + collected +
          "</collected_sec><service>gamma.example.com</service>"
          "<type>5</type><id>1048576</id><state>1</state><action>1</action><message>silent"
          "</message></event>"};

  pid_t pid = start();
  ASSERT_GT(pid, 0);
  for (const AgentReport *report : {&alpha, &beta, &gamma}) {
    Reply reply = post(*report, tavro);
    EXPECT_EQ(reply.status, 200) << report->hostName << "\n" << reply.headers << reply.body;
    EXPECT_EQ(reply.body, "") << report->hostName;
  }
  // Refused: a wrong password, an agent too old, and any method but POST.
  AgentReport delta = {"agent-delta", "delta.example.com", systemService("delta.example.com"), ""};
  EXPECT_EQ(post(delta, "tavro:not-the-password").status, 401);
  AgentReport old = delta;
  old.version = "5.1";
  Reply refused = post(old, tavro);
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("Unsupported Tavro version (5.1)"), std::string::npos)
      << refused.body;
  EXPECT_EQ(get("/collector", {"-u", tavro}).status, 405);
  stop(pid);

  EXPECT_EQ(sql("SELECT h.tavroid, n.name, h.status, h.statusheartbeat, h.portout, h.version, "
                "h.platformname, h.poll, h.ipaddrin, h.serviceup, h.servicedown FROM host h "
                "JOIN name n ON n.id = h.nameid ORDER BY n.name;"),
            "agent-alpha|alpha.example.com|0|1|-1|5.33.0|Linux|30|10.0.0.7|3|1\n"
            "agent-beta|beta.example.com|0|1|-1|5.33.0|Linux|30|10.0.0.7|3|0\n"
            "agent-gamma|gamma.example.com|0|1|-1|5.33.0|Linux|30|10.0.0.7|1|"
            "0\n");
  const std::string services =
      "SELECT h.tavroid, n.name, s.type, s.status FROM service s JOIN host h ON h.id = "
      "s.hostid JOIN name n ON n.id = s.nameid WHERE n.name <> 'tavro' ORDER BY 1, 2;";
  EXPECT_EQ(sql(services),
            "agent-alpha|alpha.example.com|5|0\n"
            "agent-alpha|rootfs|0|0\n"
            "agent-alpha|uplink|8|0\n"
            "agent-alpha|webserver|3|2\n"
            "agent-beta|beta.example.com|5|0\n"
            "agent-beta|rootfs|0|0\n"
            "agent-beta|webserver|3|0\n"
            "agent-gamma|gamma.example.com|5|0\n");
  // Every value reported has its statistic; the port test's is told apart by
  // its target.
  EXPECT_EQ(sql("SELECT n.name, st.type, COALESCE(st.descriptor, '') FROM statistics st JOIN "
                "service s ON s.id = st.serviceid JOIN host h ON h.id = s.hostid JOIN name n ON "
                "n.id = s.nameid WHERE h.tavroid = '" +
                alpha.id + "' AND n.name <> 'tavro' ORDER BY 1, 2;"),
            "alpha.example.com|0|\nalpha.example.com|1|\nalpha.example.com|2|\n"
            "alpha.example.com|3|\nalpha.example.com|4|\nalpha.example.com|5|\n"
            "rootfs|18|\nrootfs|19|\nrootfs|20|\nrootfs|53|\n"
            "uplink|36|\nuplink|37|\nuplink|38|\n"
            "webserver|8|\nwebserver|15|localhost:443/health [HTTP/TCP]\nwebserver|30|\n");
  const std::string spaceUsage =
      "SELECT SUM(a.count), MIN(a.value_avg), MAX(a.value_avg) FROM statistics_aggregate_1m a "
      "JOIN statistics st ON st.id = a.statisticsid JOIN service s ON s.id = st.serviceid JOIN "
      "host h ON h.id = s.hostid JOIN name n ON n.id = s.nameid WHERE h.tavroid = '" +
      alpha.id + "' AND n.name = 'rootfs' AND st.type = 18;";
  EXPECT_EQ(sql(spaceUsage), "1|42.5|42.5\n");
  const std::string events =
      "SELECT h.tavroid, n.name, e.servicetype, e.event, e.state, e.action, e.collectedsec, "
      "e.message FROM event e JOIN host h ON h.id = e.hostid JOIN name n ON n.id = "
      "e.service_nameid ORDER BY e.id;";
  EXPECT_EQ(sql(events), "agent-alpha|webserver|3|2|1|1|" + collected +
                             "|cpu usage of 95.5% "
                             "matches resource limit [cpu usage above 90.0%]\n");
  const std::string groups =
      "SELECT n.name, h.tavroid, gh.origin FROM groupedhost gh JOIN hostgroup g ON g.id = "
      "gh.groupid JOIN name n ON n.id = g.nameid JOIN host h ON h.id = gh.hostid ORDER BY 1, 2;";
  EXPECT_EQ(sql(groups),
            "e2e|agent-alpha|1\ne2e|agent-beta|1\n"
            "e2e|agent-gamma|1\n");
  EXPECT_EQ(sql("SELECT h.tavroid, n.name, m.name FROM servicegroup g JOIN host h ON h.id = "
                "g.hostid JOIN name n ON n.id = g.nameid JOIN groupedservices gs ON "
                "gs.servicegroupid = g.id JOIN name m ON m.id = gs.service_nameid ORDER BY 1;"),
            "agent-alpha|Daemons|webserver\n"
            "agent-beta|Daemons|webserver\n"
            "agent-gamma|Daemons|webserver\n");
  const std::string ids = "SELECT tavroid, id FROM host ORDER BY tavroid;";
  std::string before = sql(ids);

  // After the restart the model knows the hosts: alpha's next report
  // updates its host, a new agent gets a host of its own.
  pid = start();
  ASSERT_GT(pid, 0);
  AgentReport again = alpha;
  again.services = systemService("alpha.example.com") + filesystemService("rootfs", "60.5") +
                   filesystemService("varfs", "5.0") + processService(0) + kLinkService;
  again.event = resourceEvent(0, "cpu usage check succeeded", collected);
  for (const AgentReport *report : {&again, &delta}) {
    Reply reply = post(*report, tavro);
    EXPECT_EQ(reply.status, 200) << report->hostName << "\n" << reply.headers << reply.body;
  }
  stop(pid);

  std::string after = sql(ids);
  // delta's row comes third.
  std::string kept = after;
  size_t third = kept.find("agent-delta|");
  ASSERT_NE(third, std::string::npos) << after;
  kept.erase(third, kept.find('\n', third) + 1 - third);
  EXPECT_EQ(kept, before);
  EXPECT_EQ(sql("SELECT serviceup, servicedown FROM host WHERE tavroid = '" + alpha.id + "';"),
            "5|0\n");
  EXPECT_EQ(sql("SELECT n.name, s.status FROM service s JOIN host h ON h.id = s.hostid JOIN "
                "name n ON n.id = s.nameid WHERE h.tavroid = '" +
                alpha.id + "' AND n.name IN ('varfs', 'webserver') ORDER BY 1;"),
            "varfs|0\nwebserver|0\n");
  // The minute's samples go on from the stored ones.
  EXPECT_EQ(sql(spaceUsage).substr(0, 2), "2|");
  std::string stored = sql(events);
  EXPECT_NE(stored.find("\nagent-alpha|webserver|3|2|0|1|" + collected +
                        "|cpu usage "
                        "check succeeded\n"),
            std::string::npos)
      << stored;
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 2) << stored;
}

// An alert rule on every failing event with a mail and an instant message to
// one user and a program run, delivered through a mail server and a chat
// server that the program trusts through the default host's outgoing TLS
// settings in server.xml. Rows are written while the program is down.
class OstraneAlertTest : public OstraneTest {
 protected:
  static constexpr const char *kUser = "100003";
  static constexpr long long kMailAction = 100006, kChatAction = 100007, kProgramAction = 100008;

  void SetUp() override {
    OstraneTest::SetUp();
    if (HasFatalFailure()) return;
    chat_ = std::make_unique<ostrane::test::ChatPeer>();
    if (!chat_->port() && chat_->failure().find("not installed") != std::string::npos)
      GTEST_SKIP() << chat_->failure();
    ASSERT_NE(chat_->port(), 0) << chat_->failure();
    // STARTTLS on the submission port where the test may listen there, on an
    // address of its own; TLS from the first byte on a free port otherwise.
    pid_t self = getpid();
    mailAddress_ =
        "127.77." + std::to_string(self / 254 % 256) + "." + std::to_string(self % 254 + 1);
    startTLS_ = geteuid() == 0;
    mailPort_ = startTLS_ ? 587 : freePort();
    ASSERT_NE(mailPort_, 0);
    ASSERT_TRUE(certificates_.make("mail", "/CN=" + mailAddress_, "IP:" + mailAddress_));
    writeFile(path("trusted.pem"),
              fileContents(certificates_.path("mail")) + fileContents(chat_->ca()));
    std::string control = fileContents(home_ + "/conf/server.xml");
    size_t host = control.find("</Host>");
    ASSERT_NE(host, std::string::npos);
    control.insert(host, "<SSLClientConfig><CACertificatePath path=\"" + path("trusted.pem") +
                             "\"/></SSLClientConfig>");
    writeFile(home_ + "/conf/server.xml", control);
    script_ = path("record.sh");
    writeFile(script_, "env | sort > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  }

  void TearDown() override {
    OstraneTest::TearDown();
    mail_.reset();
    chat_.reset();
  }

  std::unique_ptr<ostrane::test::MailPeer> startMailPeer() {
    ostrane::test::MailPeer::Settings settings;
    settings.certificate = certificates_.path("mail");
    settings.key = certificates_.key("mail");
    settings.implicitTLS = !startTLS_;
    settings.address = mailAddress_;
    settings.port = mailPort_;
    auto peer = std::make_unique<ostrane::test::MailPeer>(settings);
    EXPECT_NE(peer->port(), 0) << peer->log();
    return peer;
  }

  // Runs sql on the program's database; its output.
  std::string sql(const std::string &query) {
    Outcome outcome = run({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", query});
    EXPECT_EQ(outcome.status, 0) << query << "\n" << outcome.err;
    return outcome.out;
  }
  // The number query counts, -1 while the database is busy.
  long long count(const std::string &query) {
    Outcome outcome =
        run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", home_ + "/db/ostrane.db", query});
    return outcome.status == 0 && !outcome.out.empty() ? std::atoll(outcome.out.c_str()) : -1;
  }

  // The servers, the user and the rule; chatPort is where the program
  // looks for the chat server.
  void configure(int chatPort) {
    sql("UPDATE messagequeue SET flush=1;"
        "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
        "(100001, '" +
        mailAddress_ + "', " + std::to_string(mailPort_) +
        ", NULL, NULL, 1, 1);"
        "INSERT INTO jabberserver (id, hostname, port, uname, password, isdefault) VALUES "
        "(100002, 'localhost', " +
        std::to_string(chatPort) +
        ", 'ostrane@localhost', 'secret', 1);"
        "INSERT INTO users (id, uname, fullname, email, imname, imtype, refresh) VALUES (" +
        kUser +
        ", 'oncall', 'On call', 'oncall@example.com', 'receiver@localhost', 'Jabber', 0);"
        "INSERT INTO userroles (userid, roleid) VALUES (" +
        kUser +
        ", 4);"
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(100004, 1, 1, 'A service fails', 1, 0);"
        "INSERT INTO rulerow (id, ruleid) VALUES (100005, 100004);"
        "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (100005, 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(" +
        std::to_string(kMailAction) + ", 100004, 0, 0, -1), (" + std::to_string(kChatAction) +
        ", 100004, 2, 0, -1), (" + std::to_string(kProgramAction) +
        ", 100004, 4, 0, 30);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" +
        std::to_string(kMailAction) + ", '" + kUser + "'), (" + std::to_string(kChatAction) +
        ", '" + kUser + "'), (" + std::to_string(kProgramAction) + ", '/bin/sh " + script_ + " " +
        path("environment") + "');");
  }

  // Posts alpha's report with a failing webserver, collected now, and
  // expects status; the time.
  std::int64_t reportFailure(int status = 200) {
    std::int64_t collected = time(nullptr);
    AgentReport report = {
        "agent-alpha", "alpha.example.com", systemService("alpha.example.com") + processService(2),
        resourceEvent(1, "cpu usage of 95.5% matches resource limit [cpu usage above 90.0%]",
                      std::to_string(collected))};
    writeFile(path("report.xml"), statusReport(report));
    reportAgain(status);
    return collected;
  }
  // Posts the last report again, as its agent does, and expects status.
  void reportAgain(int status = 200) {
    const std::string tavro = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                              std::string(ostrane::kDefaultAccounts[1].password);
    Reply reply = get("/collector", {"-u", tavro, "-H", "Content-Type: text/xml", "--data-binary",
                                     "@" + path("report.xml")});
    EXPECT_EQ(reply.status, status) << reply.headers << reply.body;
  }

  // The text format 1 makes of the event, with line ends eol.
  static std::string alertText(std::int64_t collected, const std::string &eol) {
    char date[64];
    time_t t = static_cast<time_t>(collected);
    struct tm utc;
    strftime(date, sizeof date, "%d %b %H:%M:%S +0000", gmtime_r(&t, &utc));
    return std::string("Date:        ") + date + eol + "Host:        alpha.example.com" + eol +
           "Service:     webserver" + eol + "Event:       Resource limit matched" + eol +
           "Action:      Alert" + eol +
           "Description: cpu usage of 95.5% matches resource limit [cpu usage above 90.0%]" + eol +
           eol;
  }
  static constexpr const char *kSubject =
      "Ostrane: Resource limit matched -- webserver on alpha.example.com";

  // The instant messages from the program that carry body.
  std::vector<ostrane::test::Received> chats(const std::string &body) {
    std::vector<ostrane::test::Received> found;
    for (const ostrane::test::Received &r : chat_->received())
      if (r.type == "normal" && r.from.rfind("ostrane@localhost/", 0) == 0 && r.body == body)
        found.push_back(r);
    return found;
  }

  std::string errorLog() { return fileContents(home_ + "/logs/error.log"); }

  yurn::test::Certificates certificates_;
  std::unique_ptr<ostrane::test::ChatPeer> chat_;
  std::unique_ptr<ostrane::test::MailPeer> mail_;
  std::string mailAddress_;
  int mailPort_ = 0;
  bool startTLS_ = true;
  std::string script_;
};

// An agent reports a failing service: the rule fires and the alert arrives as
// a mail over TLS, as an instant message, and as a program run with the
// event in its environment.
TEST_F(OstraneAlertTest, FailingServiceAlertsByMailChatAndProgram) {
  mail_ = startMailPeer();
  ASSERT_NE(mail_->port(), 0);
  configure(chat_->port());
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  const std::int64_t collected = reportFailure();

  const std::string body = alertText(collected, "\n") + "--\nOstrane\n";
  EXPECT_TRUE(eventually([&] { return chats(body).size() == 1; }))
      << errorLog() << "\nreceived " << chat_->received().size();
  ASSERT_TRUE(eventually([&] { return mail_->mails().size() == 1; })) << errorLog() << mail_->log();
  const ostrane::test::MailPeer::Mail mail = mail_->mails()[0];
  EXPECT_EQ(mail.envelope.find("\"to\": [\"oncall@example.com\"]") != std::string::npos, true)
      << mail.envelope;
  EXPECT_NE(mail.data.find("\r\nSubject: " + std::string(kSubject) + "\r\n"), std::string::npos)
      << mail.data;
  EXPECT_NE(mail.data.find("\r\nTo: oncall@example.com\r\n"), std::string::npos) << mail.data;
  // The text part of the shipped format, both parts in one mail.
  EXPECT_NE(mail.data.find("Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" +
                           alertText(collected, "\r\n") + "--\r\nOstrane\r\n"),
            std::string::npos)
      << mail.data;
  EXPECT_NE(mail.data.find("Content-Type: text/html; charset=\"UTF-8\""), std::string::npos);

  ASSERT_TRUE(eventually([&] { return !fileContents(path("environment")).empty(); })) << errorLog();
  char date[64];
  time_t t = static_cast<time_t>(collected);
  struct tm utc;
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", gmtime_r(&t, &utc));
  std::string environment = fileContents(path("environment"));
  for (const std::string &line :
       {std::string("TAVRO_ACTION=Alert\n"), std::string("TAVRO_DATE=") + date + "\n",
        std::string("TAVRO_DESCRIPTION=cpu usage of 95.5% matches resource limit [cpu usage "
                    "above 90.0%]\n"),
        std::string("TAVRO_EVENT=Resource limit matched\n"),
        std::string("TAVRO_HOST=alpha.example.com\n"), std::string("TAVRO_SERVICE=webserver\n")})
    EXPECT_NE(environment.find(line), std::string::npos) << line << "in\n" << environment;

  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(mail_->mails().size(), 1u);
  EXPECT_EQ(chats(body).size(), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM message;"), "0\n");
}

// The alerts wait while no server takes them; a server killed then loses
// none of them: the next start delivers each once.
TEST_F(OstraneAlertTest, AlertsQueuedWhenTheServerIsKilledArriveOnceAfterTheNextStart) {
  // Nothing listens at the mail server's address yet, nor at the chat port.
  int deadPort = freePort();
  ASSERT_NE(deadPort, 0);
  configure(deadPort);
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  const std::int64_t collected = reportFailure();
  // Made, stored, and the rule's rows they came from gone.
  EXPECT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM message;") == 2 &&
           count("SELECT count(*) FROM actionqueue WHERE actionrowid IN (" +
                 std::to_string(kMailAction) + ", " + std::to_string(kChatAction) + ");") == 0;
  })) << sql("SELECT id, type, subject FROM message;")
      << errorLog();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(waitFor(pid), 128 + SIGKILL);

  mail_ = startMailPeer();
  ASSERT_NE(mail_->port(), 0);
  sql("UPDATE jabberserver SET port=" + std::to_string(chat_->port()) + ";");
  pid = start();
  ASSERT_GT(pid, 0);
  const std::string body = alertText(collected, "\n") + "--\nOstrane\n";
  EXPECT_TRUE(eventually([&] { return chats(body).size() == 1; })) << errorLog();
  ASSERT_TRUE(eventually([&] { return mail_->mails().size() == 1; })) << errorLog() << mail_->log();
  EXPECT_NE(mail_->mails()[0].data.find("\r\nSubject: " + std::string(kSubject) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM message;") == 0; }));
  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(mail_->mails().size(), 1u);
  EXPECT_EQ(chats(body).size(), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM message;"), "0\n");
}

// The database refuses the rows that queue an event's alerts: the report is
// answered 503 and its event not stored, where it was acknowledged with its
// alerts lost for good. The agent sends it again once the database takes
// them, and the mail, the instant message and the program come once each.
TEST_F(OstraneAlertTest, AReportWhoseAlertsCannotBeQueuedIsSentAgainAndEachAlertComesOnce) {
  writeFile(script_, "echo ran >> \"$1\"\n");
  mail_ = startMailPeer();
  ASSERT_NE(mail_->port(), 0);
  configure(chat_->port());
  sql("CREATE TRIGGER refuse BEFORE INSERT ON actionqueue BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  const std::int64_t collected = reportFailure(503);
  EXPECT_EQ(count("SELECT count(*) FROM event WHERE event=2;"), 0);
  EXPECT_EQ(run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", home_ + "/db/ostrane.db",
                 "DROP TRIGGER refuse;"})
                .status,
            0);
  reportAgain();

  const std::string body = alertText(collected, "\n") + "--\nOstrane\n";
  EXPECT_TRUE(eventually([&] { return chats(body).size() == 1; })) << errorLog();
  EXPECT_TRUE(eventually([&] { return mail_->mails().size() == 1; })) << errorLog();
  EXPECT_TRUE(eventually([&] { return fileContents(path("environment")) == "ran\n"; }))
      << errorLog();
  EXPECT_NE(errorLog().find("Event: rules processing failed"), std::string::npos) << errorLog();
  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(mail_->mails().size(), 1u);
  EXPECT_EQ(chats(body).size(), 1u);
  EXPECT_EQ(fileContents(path("environment")), "ran\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event WHERE event=2;"), "1\n");
}

// Clients that each send the head of an agent's report too large for
// memory (without an account) and then a byte a second, as slowly as the
// server lets them: each holds a socket and a spool file of the server for
// as long as it goes on. A thread of the test sends.
class SlowUploads {
 public:
  SlowUploads(int port, int count) : clients_(static_cast<size_t>(count)) {
    const std::string head =
        "POST /collector HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "text/xml\r\nContent-Length: " +
        std::to_string(kLength) + "\r\n\r\n<";
    for (Fd &client : clients_) {
      client = connectTo(4, port);
      if (client.get() >= 0 &&
          ::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
              static_cast<ssize_t>(head.size()))
        client.reset();
    }
    sender_ = std::thread([this] { send(); });
  }
  ~SlowUploads() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_all();
    sender_.join();
  }
  SlowUploads(const SlowUploads &) = delete;
  SlowUploads &operator=(const SlowUploads &) = delete;

  // Uploads the server has gone on taking for a few seconds.
  int going() const { return going_.load(); }

 private:
  static constexpr int kLength = 102400;

  void send() {
    int sent = 0;
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, 1s, [this] { return stopped_; }) && ++sent < kLength - 2) {
      int going = 0;
      for (Fd &client : clients_) {
        if (client.get() < 0) continue;
        // Answered (refused) or closed by the server: done with.
        char byte;
        ssize_t n = ::recv(client.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if ((n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ||
            ::send(client.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          client.reset();
          continue;
        }
        if (sent >= 3) going++;
      }
      going_ = going;
    }
  }

  std::vector<Fd> clients_;
  std::atomic<int> going_{0};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::thread sender_;
};

// A rule whose one action runs programs programs at a time, a report that
// fires it, and the uploads of SlowUploads against the server.
class OstraneProgramsTest : public OstraneTest {
 protected:
  void SetUp() override {
    OstraneTest::SetUp();
    if (HasFatalFailure()) return;
    started_ = path("started");
    ASSERT_TRUE(std::filesystem::create_directory(started_));
    release_ = path("release");
  }

  void TearDown() override {
    // Programs still waiting end.
    writeFile(release_, "");
    OstraneTest::TearDown();
  }

  // The parameter alertPrograms, and a connectionTimeout that outlasts the
  // test: the uploads go on for as long as it runs.
  void setControl(int alertPrograms) {
    std::string control = fileContents(home_ + "/conf/server.xml");
    std::string set =
        replaced(control, "name=\"alertPrograms\" value=\"8\"",
                 "name=\"alertPrograms\" value=\"" + std::to_string(alertPrograms) + "\"");
    set = replaced(set, "connectionTimeout=\"30s\"", "connectionTimeout=\"300s\"");
    ASSERT_NE(set.find("value=\"" + std::to_string(alertPrograms) + "\""), std::string::npos);
    ASSERT_NE(set.find("connectionTimeout=\"300s\""), std::string::npos);
    writeFile(home_ + "/conf/server.xml", set);
  }

  void sql(const std::string &query) {
    Outcome outcome = run({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", query});
    ASSERT_EQ(outcome.status, 0) << query << "\n" << outcome.err;
  }

  // A rule on a failing service with rows action rows of programs programs
  // each. Each program notes its start in started_ and waits until release_
  // exists, or for wait seconds when wait is above 0.
  void rule(int rows, int programs, int wait = 0) {
    std::string rules =
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(100004, 1, 1, 'A service fails', 1, 0);"
        "INSERT INTO rulerow (id, ruleid) VALUES (100005, 100004);"
        "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (100005, 1);";
    const std::string until = wait > 0 ? "sleep " + std::to_string(wait)
                                       : "until [ -e " + release_ + " ]; do sleep 0.2; done";
    for (int row = 0; row < rows; row++) {
      const std::string id = std::to_string(100100 + row);
      rules += "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + id +
               ", 100004, 4, 0, 600);";
      for (int i = 0; i < programs; i++)
        rules += "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" + id + ", 'touch " +
                 started_ + "/" + id + "-" + std::to_string(i) + "; " + until + "');";
    }
    sql(rules);
  }

  // Posts an agent's report for host; one with a failing service fires the
  // rule. Its status.
  int report(const std::string &host, bool failing) {
    const std::string tavro = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                              std::string(ostrane::kDefaultAccounts[1].password);
    AgentReport agent = {"agent-" + host, host,
                         systemService(host) + processService(failing ? 2 : 0),
                         failing ? resourceEvent(1, "cpu usage of 95.5% matches resource limit",
                                                 std::to_string(time(nullptr)))
                                 : ""};
    writeFile(path("report.xml"), statusReport(agent));
    return get("/collector", {"-u", tavro, "-H", "Content-Type: text/xml", "--data-binary",
                              "@" + path("report.xml")})
        .status;
  }

  // The administrator's sign-in: the sign-in form, then the password. What
  // went wrong, or "" when he signed in.
  std::string signIn() {
    const std::string admin(ostrane::kDefaultAccounts[0].uname);
    const std::string password(ostrane::kDefaultAccounts[0].password);
    std::string session = signInForm(port_, "");
    if (session.empty()) return "no sign-in form";
    std::string head = exchange(port_, signInPost(session, "", admin, password),
                                std::chrono::milliseconds(kPatience));
    if (statusOf(head) == 302 && head.find("x-auth") == std::string::npos) return "";
    return "the sign-in answered: " + head;
  }

  int programsStarted() const {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(started_),
                                          std::filesystem::directory_iterator()));
  }

  std::string errorLog() { return fileContents(home_ + "/logs/error.log"); }
  // The error log without the uploads refused, which are many.
  std::string errorLogBesidesUploads() {
    std::istringstream lines(errorLog());
    std::string kept;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Too many uploads in progress") == std::string::npos &&
          line.find("last message repeated") == std::string::npos)
        kept += line + "\n";
    return kept;
  }

  // The soft limit on open files of process pid.
  static long openFilesLimit(pid_t pid) {
    std::istringstream limits(fileContents("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);)
      if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 14);
    return -1;
  }

  std::string started_;
  std::string release_;
};

// With 256 open files asked for (-n), 200 slow uploads come at once, more
// than connections may take: the 64 programs of an alert, 64 running at once
// allowed, still find their descriptors and all start at once (where about
// 25 of them started and the rest failed with "Too many open files" until
// the uploads were dropped), and agents' reports and sign-ins are answered
// meanwhile.
TEST_F(OstraneProgramsTest, AFloodOfSlowUploadsLeavesRoomForEveryAlertProgram) {
  constexpr int kPrograms = 64, kUploads = 200;
  ASSERT_NO_FATAL_FAILURE(setControl(kPrograms));
  ASSERT_NO_FATAL_FAILURE(rule(1, kPrograms));
  Outcome started = ostrane({"-n", "256", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  pid_t pid = runningPid();
  ASSERT_GT(pid, 0);
  // The room of the programs on top of what was asked for.
  EXPECT_GT(openFilesLimit(pid), 256);

  SlowUploads uploads(port_, kUploads);
  // Of the 128 descriptors connections may take, spool files take at most
  // 32, and their sockets as many; the others are refused.
  constexpr int kGoing = 16;
  ASSERT_TRUE(eventually([&] { return uploads.going() >= kGoing; })) << uploads.going();
  EXPECT_EQ(report("alpha.example.com", true), 200);
  EXPECT_TRUE(eventually([&] { return programsStarted() == kPrograms; }))
      << programsStarted() << " programs started\n"
      << errorLogBesidesUploads();
  EXPECT_GE(uploads.going(), kGoing) << "the flood ended before the programs started";
  EXPECT_EQ(report("beta.example.com", false), 200);
  EXPECT_EQ(signIn(), "");
  EXPECT_EQ(errorLog().find("Too many open files"), std::string::npos) << errorLogBesidesUploads();

  writeFile(release_, "");
  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
}

// A hard limit of 400 open files cannot keep room for 200 programs beside
// the connections: the server starts all the same, says how many of them run
// at once, and under a flood of slow uploads starts the 100 programs of an
// alert in turns, none of them short of descriptors.
TEST_F(OstraneProgramsTest, WithTooFewOpenFilesFewerProgramsRunAtOnceAndTheLogSaysSo) {
  constexpr int kRows = 10, kPerRow = 10, kUploads = 200;
  ASSERT_NO_FATAL_FAILURE(setControl(200));
  ASSERT_NO_FATAL_FAILURE(rule(kRows, kPerRow, 1));
  Outcome started = run({"/bin/sh", "-c", "ulimit -n 400 && exec \"$0\" start", program_});
  ASSERT_EQ(started.status, 0) << started.err;
  pid_t pid = runningPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(openFilesLimit(pid), 400);
  // Half of the 272 beyond the spare ones: 136, room for 44 programs.
  EXPECT_NE(errorLog().find("Warning: the limit on open files leaves room for 44 alert programs "
                            "running at once, not the 200 of the parameter alertPrograms"),
            std::string::npos)
      << errorLogBesidesUploads();

  SlowUploads uploads(port_, kUploads);
  ASSERT_TRUE(eventually([&] { return uploads.going() >= 16; })) << uploads.going();
  EXPECT_EQ(report("alpha.example.com", true), 200);
  EXPECT_TRUE(eventually([&] { return programsStarted() == kRows * kPerRow; }))
      << programsStarted() << " programs started\n"
      << errorLogBesidesUploads();
  EXPECT_EQ(errorLog().find("Too many open files"), std::string::npos) << errorLogBesidesUploads();
  EXPECT_EQ(ostrane({"stop"}).status, 0);
  EXPECT_EQ(waitFor(pid), 0);
}

// A route of the web interface as a signed-in user asks it, and what its
// servlet answers.
struct RouteRequest {
  const char *method;
  std::string path;
  int status;
  std::string body;       // searched for in the answer
  std::string form = "";  // what a POST sends
};

// The first request of a signed-in user to a servlet closes the first run
// and goes to the welcome pages; then each route reaches its servlet. The
// next run starts with the first run over.
TEST_F(OstraneTest, FirstRunThenEveryRouteReachesItsServlet) {
  const std::string admin = std::string(ostrane::kDefaultAccounts[0].uname) + ":" +
                            std::string(ostrane::kDefaultAccounts[0].password);
  const std::string root = home_ + "/webapps/ROOT";
  // The whole application behind a Basic login, so that curl can sign in;
  // the pages show what their servlet gave them.
  writeFile(root + "/WEB-INF/web.xml",
            "<web-app>\n"
            "  <security-constraint>\n"
            "    <web-resource-collection>\n"
            "      <web-resource-name>All</web-resource-name>\n"
            "      <url-pattern>/*</url-pattern>\n"
            "    </web-resource-collection>\n"
            "    <auth-constraint><role-name>*</role-name></auth-constraint>\n"
            "  </security-constraint>\n"
            "  <login-config><auth-method>BASIC</auth-method></login-config>\n"
            "</web-app>\n");
  writeFile(root + "/index.csp",
            "dashboard user=<?cs var:Request.Param.RemoteUserId ?> "
            "admin=<?cs var:Request.Param.IsAdmin ?>");
  std::filesystem::create_directories(root + "/welcome");
  writeFile(root + "/welcome/2.html", "passwords isadmin=<?cs var:isadmin ?>");
  writeFile(root + "/welcome/3.html", "settings isadmin=<?cs var:isadmin ?>");
  std::filesystem::create_directories(root + "/reports/uptime/host");
  std::filesystem::create_directories(root + "/reports/analytics");
  writeFile(root + "/reports/uptime/index.csp", "uptime of the hosts");
  writeFile(root + "/reports/uptime/host/index.csp", "uptime of one host");
  writeFile(root + "/reports/analytics/index.csp", "analytics");
  // Read while the program writes: a write's lock is waited for.
  auto sql = [&](const std::string &query) {
    Outcome outcome =
        run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", home_ + "/db/ostrane.db", query});
    EXPECT_EQ(outcome.status, 0) << query << "\n" << outcome.err;
    return outcome.out;
  };
  std::string adminId = sql("SELECT id FROM users WHERE uname='admin';");
  adminId.erase(adminId.find_last_not_of("\n") + 1);
  auto ask = [&](const RouteRequest &r) {
    std::vector<std::string> options = {"-u", admin};
    if (std::string(r.method) == "POST") options.insert(options.end(), {"--data", r.form});
    return get(r.path, options);
  };

  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sql("SELECT welcome FROM ostrane;"), "1\n");
  EXPECT_EQ(get("/status/hosts/summary").status, 401);
  Reply first = ask({"GET", "/status/hosts/summary", 302, ""});
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("Location"), url("/welcome/"));
  EXPECT_EQ(sql("SELECT welcome FROM ostrane;"), "0\n");

  // An agent reports, so that there is a host to show.
  const std::string tavro = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                            std::string(ostrane::kDefaultAccounts[1].password);
  std::string report = path("report.xml");
  writeFile(report, statusReport({"agent-alpha", "alpha.example.com",
                                  systemService("alpha.example.com"), ""}));
  ASSERT_EQ(get("/collector",
                {"-u", tavro, "-H", "Content-Type: text/xml", "--data-binary", "@" + report})
                .status,
            200);
  // The new host's row is written behind the answer.
  std::string hostId;
  ASSERT_TRUE(eventually([&] { return !(hostId = sql("SELECT id FROM host;")).empty(); }));
  hostId.erase(hostId.find_last_not_of("\n") + 1);

  const std::string oneHost = R"({"label":"ok","data":1})";
  const std::string dashboard = "dashboard user=" + adminId + " admin=1";
  const std::string uptime = R"({"items":[{"id":)" + hostId;
  const RouteRequest routes[] = {
      {"GET", "/index.csp", 200, dashboard},
      {"POST", "/index.csp", 200, dashboard},
      {"GET", "/map/user/remote", 200, R"({"map":{"remote-user":"admin"}})"},
      {"GET", "/api/2/map/user/remote", 200, R"({"map":{"remote-user":"admin"}})"},
      {"GET", "/session/get", 200, R"({"CSRFToken":")"},
      {"POST", "/api/2/session/get", 200, R"({"CSRFToken":")"},
      {"GET", "/status/hosts/summary", 200, oneHost},
      {"GET", "/api/2/status/hosts/summary", 200, oneHost},
      {"GET", "/reports/analytics/", 200, "analytics"},
      {"GET", "/reports/analytics/get", 200, R"("hosts":[{"id":)" + hostId},
      {"GET", "/reports/events/summary", 200, R"({"datefrom":)"},
      {"GET", "/api/2/reports/events/summary", 200, R"({"datefrom":)"},
      {"GET", "/reports/uptime/", 200, "uptime of the hosts"},
      {"GET", "/reports/uptime/list", 200, uptime},
      {"GET", "/reports/uptime/host/" + hostId, 200, "uptime of one host"},
      {"GET", "/api/2/reports/uptime/host/list", 200, uptime},
      {"GET", "/welcome/2.html", 200, "passwords isadmin=1"},
      {"GET", "/welcome/3.html", 200, "settings isadmin=1"},
      {"POST", "/welcome/setostrane", 200, R"({"status":2,"description":""})",
       "newostranenotification=off"},
      {"POST", "/welcome/settavro", 200, R"({"status":2,"description":""})",
       "newtavronotification=off"},
  };
  for (const RouteRequest &r : routes) {
    Reply reply = ask(r);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path << "\n" << reply.body;
    EXPECT_NE(reply.body.find(r.body), std::string::npos) << r.method << " " << r.path << "\n"
                                                          << reply.body;
  }
  Outcome stopped = ostrane({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(waitFor(pid), 0);

  pid = start();
  ASSERT_GT(pid, 0);
  Reply again = ask({"GET", "/status/hosts/summary", 200, oneHost});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(R"("system":)"), std::string::npos) << again.body;
}

}  // namespace
