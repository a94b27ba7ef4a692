// The ostrane program under faults, with agents reporting all the while: the
// program killed, its database server restarted, the disk of its database
// full, an alert program failing, a mail recipient refused. Each test runs
// the built program from a scratch home, as OstraneTest does, and holds it
// to one promise: what the program acknowledged is not lost, what went
// wrong can be read in its logs, and it carries on once the fault is gone.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ActionQueueSupport.hpp"
#include "DatabaseSupport.hpp"
#include "MailPeerSupport.hpp"
#include "NetSupport.hpp"
#include "ProgramSupport.hpp"
#include "TestSupport.hpp"
#include "system/Base64.hpp"
#include "system/Time.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace yurn::test;
using namespace std::chrono_literals;

const std::string kSourceDir = OSTRANE_SOURCE_DIR;

// Runs argv (argv[0] a path) to its end; its exit status and what it wrote.
Outcome run(const std::vector<std::string> &argv) { return ChildProgram(argv).finish(); }

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A simulated agent: each report carries a file system's usage, a process
// and one event of the process whose message names the report. Like a real
// agent it sends a report again until the server acknowledges it.
class Agent {
 public:
  Agent(int number, int port, int poll = 30) : number_(number), port_(port), poll_(poll) {}

  std::string id() const { return "agent-" + std::to_string(number_); }
  // The name of its host, as its reports give it.
  std::string hostName() const { return id() + ".example.com"; }
  // The seconds between its reports, as its next ones give them.
  void setPoll(int poll) { poll_ = poll; }

  // A report sent, with the times around its sending.
  struct Ack {
    std::string message;  // its event's, "" without one
    std::int64_t sentAt, ackedAt;
  };

  // Sends the next report until it is acknowledged or stop is set; failing
  // makes the event a failed one. Every third report has no event, as
  // most reports of a real agent. True when acknowledged.
  bool report(const std::atomic<bool> &stop, bool failing = false) {
    int n = sequence_++;
    std::string message = failing || n % 3 != 2 ? "report " + id() + " " + std::to_string(n) : "";
    std::string body = document(message, failing);
    // The server's clock: time() reads the second of the last clock tick,
    // which may still be the minute that the server has already left.
    while (!stop) {
      std::int64_t sentAt = yurn::Time::now();
      if (post(body) == 200) {
        acks.push_back({message, sentAt, yurn::Time::now()});
        acked++;
        return true;
      }
      unacknowledged.push_back({message, sentAt, yurn::Time::now()});
      refusals++;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sends the next report once, without an event; the status of the
  // answer, 0 when none came.
  int send() {
    sequence_++;
    return post(document("", false));
  }

  // Written by the agent's thread; read once it stands, but for the counts.
  std::vector<Ack> acks;
  // The sendings not acknowledged, which the server may have read all the
  // same.
  std::vector<Ack> unacknowledged;
  std::atomic<size_t> acked{0};
  std::atomic<size_t> refusals{0};  // answers but 200, and none

 private:
  std::string document(const std::string &message, bool failing) const {
    std::string host = hostName();
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"" + id() +
           "\" incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime>"
           "<poll>" +
           std::to_string(poll_) + "</poll><startdelay>0</startdelay><localhostname>" + host +
           "</localhostname></server><platform><name>Linux</name><release>6.1.0</release>"
           "<machine>x86_64</machine><cpu>4</cpu><memory>8000000</memory><swap>1000000</swap>"
           "</platform><services><service name=\"rootfs\"><type>0</type><status>0</status>"
           "<monitor>1</monitor><fstype>ext4</fstype><block><percent>42.5</percent><usage>"
           "4250.0</usage><total>10000.0</total></block></service><service name=\"webserver\">"
           "<type>3</type><status>" +
           std::string(failing ? "2" : "0") +
           "</status><monitor>1</monitor><pid>1234</pid></service></services>" +
           (message.empty()
                ? ""
                : "<event><collected_sec>" + std::to_string(time(nullptr)) +
                      "</collected_sec><collected_usec>0</collected_usec><service>"
                      "webserver</service><type>3</type><id>2</id><state>" +
                      std::string(failing ? "1" : "0") + "</state><action>1</action><message>" +
                      message + "</message></event>") +
           "</tavro>\n";
  }

  // The status of the answer to a POST of body to the collector; 0 when
  // none came.
  int post(const std::string &body) const {
    std::string credentials = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                              std::string(ostrane::kDefaultAccounts[1].password);
    std::string basic(yurn::Base64::encodedSize(credentials.size()), '\0');
    basic.resize(yurn::Base64::encode(basic.data(), credentials.data(), credentials.size()));
    std::string request = "POST /collector HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                          basic +
                          "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    Fd fd = connectTo(4, port_);
    if (fd.get() < 0 || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size()))
      return 0;
    std::string answer;
    while (answer.find("\r\n") == std::string::npos) {
      struct pollfd p = {fd.get(), POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return 0;
      char bytes[1024];
      ssize_t n = ::recv(fd.get(), bytes, sizeof bytes, 0);
      if (n <= 0) return 0;
      answer.append(bytes, static_cast<size_t>(n));
    }
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  }

  int number_;
  int port_;
  int poll_;
  int sequence_ = 0;
};

// The status of curl's answer to url with the extra options (0 when none
// came), and its head in lower case.
struct Answer {
  int status = 0;
  std::string head;
};
Answer curl(const std::string &url, const std::string &headFile,
            std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "90", "-o",
      "/dev/null",     "-D",  headFile};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  run(argv);
  Answer answer;
  answer.head = fileContents(headFile);
  for (char &c : answer.head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (answer.head.rfind("http/1.1 ", 0) == 0) answer.status = std::atoi(answer.head.c_str() + 9);
  return answer;
}

// Agents reporting on threads of their own until stopped.
class Agents {
 public:
  Agents(int count, int port) {
    for (int i = 0; i < count; i++) agents_.push_back(std::make_unique<Agent>(i, port));
  }
  ~Agents() { stop(); }

  // Each agent reports again and again; the first report of the first
  // agent, sent before the others start, fails its service.
  void start() {
    agents_[0]->report(stop_, true);
    for (auto &agent : agents_)
      threads_.emplace_back([this, a = agent.get()] {
        while (a->report(stop_)) std::this_thread::sleep_for(100ms);
      });
  }
  void stop() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }
  // Waits while the agents report until n more reports are acknowledged;
  // false after 60 seconds.
  bool waitForMore(size_t n) {
    size_t before = total();
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      if (total() >= before + n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The reports not acknowledged so far, each time one was sent.
  size_t refusals() const {
    size_t n = 0;
    for (auto &agent : agents_) n += agent->refusals;
    return n;
  }
  // Every acknowledged report's message; only once stopped.
  std::multiset<std::string> messages() const {
    std::multiset<std::string> all;
    for (auto &agent : agents_)
      for (const Agent::Ack &ack : agent->acks)
        if (!ack.message.empty()) all.insert(ack.message);
    return all;
  }
  const std::vector<std::unique_ptr<Agent>> &all() const { return agents_; }

 private:
  size_t total() const {
    size_t n = 0;
    for (auto &agent : agents_) n += agent->acked;
    return n;
  }

  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// A PostgreSQL server of the test's own in dir (made with Debian's initdb,
// open to the user postgres on 127.0.0.1 without a password), which the test
// stops and starts at will; run as nobody when the test runs as root, as
// the server refuses root. Stopped when the object goes.
class PostgreSQL {
 public:
  explicit PostgreSQL(std::string dir) : dir_(std::move(dir)) {
    if (const char *bin = getenv("OSTRANE_PGBIN")) bin_ = bin;
    if (bin_.empty() && std::filesystem::is_directory("/usr/lib/postgresql"))
      for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql"))
        if (std::filesystem::exists(entry.path() / "bin/pg_ctl")) bin_ = entry.path() / "bin";
  }
  ~PostgreSQL() {
    if (made_) stop();
  }
  PostgreSQL(const PostgreSQL &) = delete;
  PostgreSQL &operator=(const PostgreSQL &) = delete;

  bool installed() const { return !bin_.empty() && access("/usr/bin/psql", X_OK) == 0; }

  // Makes the cluster and starts it; what failed, or "".
  std::string make() {
    std::filesystem::create_directories(dir_);
    if (geteuid() == 0) {
      struct passwd *nobody = getpwnam("nobody");
      if (!nobody || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return "cannot hand " + dir_ + " to nobody";
    }
    port_ = freePort();
    Outcome made = asServer({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A",
                             "trust", "-E", "UTF8", "--locale=C.UTF-8"});
    if (made.status != 0) return "initdb: " + made.out + made.err;
    made_ = true;
    if (!start()) return "pg_ctl start: " + fileContents(dir_ + "/server.log");
    Outcome created = psql("postgres", {"-c", "CREATE DATABASE ostrane ENCODING 'UTF8';"});
    if (created.status != 0) return created.err;
    Outcome loaded = psql("ostrane", {"-f", kSourceDir + "/db/postgresql.sql"});
    return loaded.status == 0 ? "" : loaded.err;
  }

  bool start() {
    return asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                     "60", "-o",
                     "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ +
                         " -c fsync=off",
                     "start"})
               .status == 0;
  }
  // A fast stop: the sessions are ended at once.
  bool stop() {
    return asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}).status ==
           0;
  }

  std::string url(const std::string &database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

  // Runs psql on database with args, the rows unaligned.
  Outcome psql(const std::string &database, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/psql",
                                     "-X",
                                     "-q",
                                     "-A",
                                     "-t",
                                     "-v",
                                     "ON_ERROR_STOP=1",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-U",
                                     "postgres",
                                     "-d",
                                     database};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

 private:
  Outcome asServer(std::vector<std::string> argv) const {
    if (geteuid() == 0) argv.insert(argv.begin(), {"/sbin/runuser", "-u", "nobody", "--"});
    return run(argv);
  }

  std::string dir_;
  std::string bin_;
  int port_ = 0;
  bool made_ = false;
};

class FaultsTest : public ScratchDirTest {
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
    std::string shipped = fileContents(home_ + "/conf/server.xml");
    std::string control =
        replaced(shipped, "port=\"8080\"", "port=\"" + std::to_string(port_) + "\"");
    ASSERT_NE(control, shipped);
    writeFile(home_ + "/conf/server.xml", control);
  }

  void TearDown() override {
    std::string text = fileContents(home_ + "/logs/ostrane.pid");
    if (pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str())); pid > 0) {
      kill(pid, SIGKILL);
      waitFor(pid);
    }
    for (auto undo = cleanups_.rbegin(); undo != cleanups_.rend(); ++undo) (*undo)();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts the program in daemon mode; its pid, 0 on failure.
  pid_t start() {
    Outcome started = run({program_, "start"});
    EXPECT_EQ(started.status, 0) << started.err;
    std::string text = fileContents(home_ + "/logs/ostrane.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }
  // Stops the program of pid; its exit status.
  int stop(pid_t pid) {
    Outcome stopped = run({program_, "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    return waitFor(pid);
  }

  // Runs query on the program's SQLite database; its output.
  std::string sql(const std::string &query) {
    Outcome outcome =
        run({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", home_ + "/db/ostrane.db", query});
    EXPECT_EQ(outcome.status, 0) << query << "\n" << outcome.err;
    return outcome.out;
  }

  std::string errorLog() const { return fileContents(home_ + "/logs/error.log"); }

  // The lines of text, each as often as it occurs.
  static std::multiset<std::string> lines(const std::string &text) {
    std::multiset<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.insert(line);
    return all;
  }

  // Every acknowledged report's event is stored once.
  static void expectEachStoredOnce(const std::multiset<std::string> &acknowledged,
                                   const std::string &stored) {
    std::multiset<std::string> rows = lines(stored);
    size_t missing = 0, doubled = 0;
    for (const std::string &message : acknowledged) {
      size_t n = rows.count(message);
      if (n == 0) missing++;
      if (n > 1) doubled++;
    }
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged events";
    EXPECT_EQ(doubled, 0u) << "of " << acknowledged.size() << " acknowledged events";
    EXPECT_GT(acknowledged.size(), 0u);
  }

  std::string home_;
  std::string program_;
  int port_ = 0;
  // Undone in reverse order after the program is gone.
  std::vector<std::function<void()>> cleanups_;
};

// The alert rule: every failed event is mailed to one user through the mail
// server at mailPort of 127.0.0.1, without TLS.
std::string alertRule(int mailPort) {
  return "UPDATE messagequeue SET flush=1;"
         "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
         "(100001, '127.0.0.1', " +
         std::to_string(mailPort) +
         ", NULL, NULL, 0, 1);"
         "INSERT INTO users (id, uname, fullname, email, refresh) VALUES "
         "(100003, 'oncall', 'On call', 'oncall@example.com', 0);"
         "INSERT INTO userroles (userid, roleid) VALUES (100003, 4);"
         "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
         "(100004, 1, 1, 'A service fails', 1, 0);"
         "INSERT INTO rulerow (id, ruleid) VALUES (100005, 100004);"
         "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (100005, 1);"
         "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
         "(100006, 100004, 0, 0, -1);"
         "INSERT INTO actionrowtarget (actionrowid, target) VALUES (100006, '100003');";
}

// Killed while agents report and an alert waits for its mail server: after
// the next start every acknowledged event is stored, the alert goes out
// once, and the minute that had ended before the kill keeps every sample.
TEST_F(FaultsTest, KilledWhileAgentsReportLosesNothingAcknowledged) {
  int deadPort = freePort();
  ASSERT_NE(deadPort, 0);
  sql(alertRule(deadPort));
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  const std::int64_t began = time(nullptr);
  Agents agents(4, port_);
  agents.start();
  EXPECT_TRUE(eventually([&] { return sql("SELECT count(*) FROM message;") == "1\n"; }))
      << errorLog();
  // The level-1 store writes a minute 5 seconds after it ends; it is given
  // 20 seconds.
  const std::int64_t killAt = (began / 60 + 1) * 60 + 25;
  while (time(nullptr) < killAt) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(agents.waitForMore(20));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  agents.stop();
  EXPECT_EQ(waitFor(pid), 128 + SIGKILL);

  ostrane::test::MailPeer mail({});
  ASSERT_NE(mail.port(), 0) << mail.log();
  sql("UPDATE mailserver SET port=" + std::to_string(mail.port()) + ";");
  pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return mail.mails().size() == 1; })) << errorLog() << mail.log();
  EXPECT_TRUE(eventually([&] { return sql("SELECT count(*) FROM message;") == "0\n"; }));
  EXPECT_EQ(stop(pid), 0);
  EXPECT_EQ(mail.mails().size(), 1u);

  expectEachStoredOnce(agents.messages(), sql("SELECT message FROM event;"));
  // Each agent's samples of every minute that ended and was stored before
  // the kill; a report sent across a minute's end may count in either.
  std::map<std::string, std::int64_t> counted;
  for (const std::string &row :
       lines(sql("SELECT h.tavroid || ' ' || a.collectedsec || ' ' || a.count FROM "
                 "statistics_aggregate_1m a JOIN statistics st ON st.id = a.statisticsid JOIN "
                 "service s ON s.id = st.serviceid JOIN host h ON h.id = s.hostid WHERE "
                 "st.type = 18;"))) {
    std::istringstream in(row);
    std::string id;
    std::int64_t minute = 0, count = 0;
    in >> id >> minute >> count;
    counted[id + " " + std::to_string(minute)] += count;
  }
  size_t checked = 0;
  for (const auto &agent : agents.all()) {
    for (std::int64_t minute = began / 60 * 60; minute + 60 + 25 <= killAt; minute += 60) {
      std::int64_t sure = 0, perhaps = 0;
      for (const Agent::Ack &ack : agent->acks) {
        if (ack.sentAt / 60 * 60 == minute && ack.ackedAt / 60 * 60 == minute)
          sure++;
        else if (ack.sentAt < minute + 60 && ack.ackedAt >= minute)
          perhaps++;
      }
      for (const Agent::Ack &sent : agent->unacknowledged)
        if (sent.sentAt < minute + 60 && sent.ackedAt >= minute) perhaps++;
      std::int64_t stored = counted[agent->id() + " " + std::to_string(minute)];
      EXPECT_GE(stored, sure) << agent->id() << " at " << minute;
      EXPECT_LE(stored, sure + perhaps) << agent->id() << " at " << minute;
      checked++;
    }
  }
  EXPECT_GT(checked, 0u);
}

// PostgreSQL stopped and started again while agents report: the program
// refuses the reports it cannot store, takes them again once the database is
// back, without a restart, and stores each acknowledged event once; a host
// first reported during the outage is written too.
TEST_F(FaultsTest, DatabaseServerRestartedWhileAgentsReportLosesNothing) {
  ASSERT_EQ(chmod(path().c_str(), 0755), 0);
  PostgreSQL database(path("postgresql"));
  if (!database.installed()) GTEST_SKIP() << "PostgreSQL's pg_ctl or psql is not installed";
  std::string failed = database.make();
  ASSERT_EQ(failed, "");
  std::string control = fileContents(home_ + "/conf/server.xml");
  writeFile(home_ + "/conf/server.xml", replaced(control, "url=\"sqlite:///db/ostrane.db\"",
                                                 "url=\"" + database.url("ostrane") + "\""));
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  Agents agents(4, port_);
  agents.start();
  ASSERT_TRUE(agents.waitForMore(40)) << errorLog();

  ASSERT_TRUE(database.stop());
  std::atomic<bool> stopLate{false};
  Agent late(4, port_);
  std::thread first([&] { late.report(stopLate); });
  // Refused while the database is away.
  bool refusing = eventually([&] { return late.refusals > 0; });
  ASSERT_TRUE(database.start());
  EXPECT_TRUE(refusing);
  ASSERT_TRUE(agents.waitForMore(40)) << errorLog();
  EXPECT_TRUE(eventually([&] { return late.acked == 1; })) << errorLog();
  stopLate = true;
  first.join();
  agents.stop();
  EXPECT_EQ(kill(pid, 0), 0) << "the program ended";
  EXPECT_EQ(stop(pid), 0);

  std::multiset<std::string> acknowledged = agents.messages();
  for (const Agent::Ack &ack : late.acks)
    if (!ack.message.empty()) acknowledged.insert(ack.message);
  Outcome events = database.psql("ostrane", {"-c", "SELECT message FROM event;"});
  ASSERT_EQ(events.status, 0) << events.err;
  expectEachStoredOnce(acknowledged, events.out);
  // Its host, named, with its services.
  Outcome host = database.psql(
      "ostrane", {"-c",
                  "SELECT n.name, count(s.id) FROM host h JOIN name n ON n.id = h.nameid "
                  "JOIN service s ON s.hostid = h.id WHERE h.tavroid = '" +
                      late.id() + "' GROUP BY n.name;"});
  EXPECT_EQ(host.out, late.id() + ".example.com|3\n") << host.err;
}

// PostgreSQL stopped before anyone signed in: the logins of the agents'
// account and an administrator's sign-in cannot be checked and are refused,
// yet as no failed logins, so once the database is back the next right login
// from the address they share passes at once. Counted as wrong passwords,
// the five free ones were soon used up and the address was held for up to
// the longest delay (60 s here) after the outage, everyone behind it refused.
TEST_F(FaultsTest, LoginsWhileTheDatabaseIsAwayAreNotHeldOnceItIsBack) {
  ASSERT_EQ(chmod(path().c_str(), 0755), 0);
  PostgreSQL database(path("postgresql"));
  if (!database.installed()) GTEST_SKIP() << "PostgreSQL's pg_ctl or psql is not installed";
  ASSERT_EQ(database.make(), "");
  Outcome welcomed = database.psql("ostrane", {"-c", "UPDATE ostrane SET welcome=0;"});
  ASSERT_EQ(welcomed.status, 0) << welcomed.err;
  std::string control = fileContents(home_ + "/conf/server.xml");
  writeFile(
      home_ + "/conf/server.xml",
      replaced(control, "url=\"sqlite:///db/ostrane.db\"",
               "url=\"" + database.url("ostrane") + "\" loginDelay=\"60s\" maxLoginDelay=\"60s\""));
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  const std::string site = "http://127.0.0.1:" + std::to_string(port_);
  const std::string jar = path("cookies"), head = path("head");
  // The administrator opens the login form and signs in.
  auto signIn = [&] {
    std::filesystem::remove(jar);
    EXPECT_EQ(curl(site + "/index.csp", head, {"-c", jar}).status, 200);
    return curl(site + "/y_security_check", head,
                {"-b", jar, "-c", jar, "--data",
                 "y_username=" + std::string(ostrane::kDefaultAccounts[0].uname) +
                     "&y_password=" + std::string(ostrane::kDefaultAccounts[0].password)});
  };
  // Each refusal is logged as a login that could not be checked.
  const std::string unchecked =
      "Cannot check the login of user 'tavro' from 127.0.0.1 -- the user database is not "
      "available\n";
  auto refusals = [&] {
    std::string log = errorLog();
    size_t n = 0;
    for (size_t at = log.find(unchecked); at != std::string::npos; at = log.find(unchecked, at + 1))
      n++;
    return n;
  };

  ASSERT_TRUE(database.stop());
  Agent agent(0, port_), late(1, port_);
  for (int i = 0; i < 4; i++) EXPECT_EQ(agent.send(), 401) << errorLog();
  Answer during = signIn();
  EXPECT_NE(during.head.find("\nx-auth: denied"), std::string::npos) << during.head;
  // One more, whose answer a sixth failure would hold for 60 s.
  std::atomic<int> sixth{-1};
  std::thread beyond([&] { sixth = late.send(); });
  EXPECT_TRUE(eventually([&] { return refusals() == 5; })) << errorLog();
  ASSERT_TRUE(database.start());

  EXPECT_EQ(agent.send(), 200) << errorLog();
  Answer after = signIn();
  EXPECT_EQ(after.status, 302) << after.head << errorLog();
  EXPECT_NE(after.head.find("\nlocation: " + site + "/index.csp"), std::string::npos) << after.head;
  beyond.join();
  EXPECT_EQ(sixth, 401);
  // The refusals say why, and none is taken for a guess at a password.
  EXPECT_NE(errorLog().find("Realm: Cannot load Principal"), std::string::npos);
  EXPECT_EQ(errorLog().find("Failed login"), std::string::npos) << errorLog();
  EXPECT_EQ(errorLog().find("Unauthorized, authentication failed"), std::string::npos)
      << errorLog();
  EXPECT_EQ(stop(pid), 0);
}

// The file system of the database fills up while agents report: the log
// says so, the reports that cannot be stored are refused, and once there is
// room again the program takes them without a restart, its database sound.
// The database lives on a small file system of its own, the logs elsewhere.
TEST_F(FaultsTest, DiskOfTheDatabaseFullWhileAgentsReportLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  const std::string db = home_ + "/db", saved = path("db-saved");
  std::filesystem::rename(db, saved);
  std::filesystem::create_directory(db);
  if (mount("tmpfs", db.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  cleanups_.push_back([db] { umount2(db.c_str(), MNT_DETACH); });
  for (const auto &entry : std::filesystem::directory_iterator(saved))
    std::filesystem::copy(entry.path(), db / entry.path().filename());
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  Agents agents(2, port_);
  agents.start();
  ASSERT_TRUE(agents.waitForMore(10)) << errorLog();

  const std::string filler = db + "/filler";
  {
    Fd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    std::string block(65536, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  size_t refusals = agents.refusals();
  EXPECT_TRUE(eventually([&] {
    return errorLog().find("SQLException: database or disk is full\n") != std::string::npos;
  })) << errorLog();
  EXPECT_TRUE(eventually([&] { return agents.refusals() > refusals; }));
  std::filesystem::remove(filler);
  ASSERT_TRUE(agents.waitForMore(20)) << errorLog();
  agents.stop();
  EXPECT_EQ(kill(pid, 0), 0) << "the program ended";
  EXPECT_EQ(stop(pid), 0);
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
  expectEachStoredOnce(agents.messages(), sql("SELECT message FROM event;"));
}

// An alert program's end, its output and its time-out are written to the
// default host's log, where an administrator of a daemon finds them.
TEST_F(FaultsTest, AlertProgramResultsAreWrittenToTheHostLog) {
  sql("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
      "(100004, 1, 1, 'A service fails', 1, 0);"
      "INSERT INTO rulerow (id, ruleid) VALUES (100005, 100004);"
      "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (100005, 1);"
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(100006, 100004, 4, 0, 0), (100007, 100004, 4, 0, 1);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES "
      "(100006, 'echo \"on $TAVRO_SERVICE\"; echo complaint >&2; exit 3'), "
      "(100007, 'exec sleep 60');");
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  std::atomic<bool> stopAgent{false};
  Agent agent(0, port_);
  ASSERT_TRUE(agent.report(stopAgent, true));
  const std::string log = home_ + "/logs/ostrane.log";
  auto has = [&](const std::string &text) {
    return fileContents(log).find(text) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return has("timed out -- killing the process\n"); }))
      << fileContents(log) << errorLog();
  EXPECT_TRUE(eventually([&] { return has(": error: complaint\n"); })) << fileContents(log);
  std::string text = fileContents(log);
  // The lines of the first program carry its pid.
  size_t output = text.find(": output: on webserver\n");
  ASSERT_NE(output, std::string::npos) << text;
  size_t begin = text.rfind("Command: pid=", output);
  ASSERT_NE(begin, std::string::npos) << text;
  const std::string command = text.substr(begin, output - begin);
  EXPECT_NE(text.find(command + ": exit status 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(command + ": error: complaint\n"), std::string::npos) << text;
  EXPECT_EQ(stop(pid), 0);
}

// Agents sending their reports about every second, as a poll of 2 asks,
// until the object goes.
class Reporting {
 public:
  explicit Reporting(std::vector<Agent *> agents)
      : thread_([this, agents = std::move(agents)] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            for (Agent *agent : agents) agent->send();
            lock.lock();
            wake_.wait_for(lock, 1s, [this] { return stop_; });
          }
        }) {}
  ~Reporting() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

using Alerts = std::vector<std::string>;

// The program on each database, its agents' heartbeat watched with the
// default skew of 3: every event runs a program that notes its host and its
// message, so that each alert's runs can be counted per host.
class WatchdogFaultsTest : public FaultsTest,
                           public testing::WithParamInterface<dunnel::test::Dialect> {
 protected:
  using Dialect = dunnel::test::Dialect;

  void SetUp() override {
    FaultsTest::SetUp();
    if (HasFatalFailure()) return;
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    std::string url = "sqlite://" + home_ + "/db/ostrane.db";
    if (GetParam() != Dialect::SQLite) {
      database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
      url = database_->url();
      std::string control = fileContents(home_ + "/conf/server.xml");
      std::string pointed =
          replaced(control, "url=\"sqlite:///db/ostrane.db\"", "url=\"" + url + "\"");
      ASSERT_NE(pointed, control);
      writeFile(home_ + "/conf/server.xml", pointed);
    }
    pool_ = dunnel::test::startedPool(url, 1, 3);
    alerts_ = path("alerts");
    execute(
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(100004, 1, 1, 'Every event', 1, 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(100006, 100004, 4, 0, 30);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES "
        "(100006, 'echo \"$TAVRO_HOST $TAVRO_DESCRIPTION\" >> " +
        alerts_ + "');");
  }

  void TearDown() override {
    holder_ = {};
    FaultsTest::TearDown();
    pool_.reset();
    database_.reset();
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }
  long long count(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  // The alerts whose program ran for agent's host, in order: "down" for a
  // lost agent, "up" for one back.
  std::vector<std::string> alerts(const Agent &agent) const {
    std::vector<std::string> seen;
    std::istringstream in(fileContents(alerts_));
    const std::string host = agent.hostName() + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(host, 0) != 0) continue;
      std::string message = line.substr(host.size());
      seen.push_back(message.rfind("No report from Tavro", 0) == 0            ? "down"
                     : message == "Tavro status report received successfully" ? "up"
                                                                              : message);
    }
    return seen;
  }
  // The heartbeat events stored for agent's host.
  long long heartbeats(const Agent &agent) {
    return count(
        "SELECT COUNT(*) FROM event e JOIN host h ON h.id=e.hostid WHERE e.event=1048576 AND "
        "h.tavroid='" +
        agent.id() + "';");
  }

  // Another session holds the alerts' queue until letGo().
  void holdActionQueue() { holder_.hold(*pool_, GetParam()); }
  void letGo() { holder_.letGo(); }

  using Silent = std::vector<std::unique_ptr<Agent>>;

  // Three agents, from id first on, report once to a program started anew and
  // fall silent while another session holds the alerts' queue; once raised
  // holds for each, the program is stopped, or killed, and the queue let go.
  void endWhileHeld(bool killed, int first, Silent &agents,
                    const std::function<bool(const Agent &)> &raised) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3; i++) {
      agents.push_back(std::make_unique<Agent>(first + i, port_, 2));
      ASSERT_EQ(agents.back()->send(), 200) << errorLog();
    }
    holdActionQueue();
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto &agent : agents)
            if (!raised(*agent)) return false;
          return true;
        },
        60s))
        << errorLog();
    if (killed) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
    } else {
      EXPECT_EQ(stop(pid), 0);
    }
    letGo();
  }

  // Whether the alerts that ran for each agent's host are those expected.
  bool each(const Silent &agents, const Alerts &expected) const {
    for (const auto &agent : agents)
      if (alerts(*agent) != expected) return false;
    return true;
  }

  // The agents report again until each host's alert and recovery ran, and
  // the program stops.
  void reportBack(pid_t pid, const Silent &agents) {
    std::vector<Agent *> back;
    for (const auto &agent : agents) back.push_back(agent.get());
    Reporting reporting(back);
    EXPECT_TRUE(eventually([&] { return each(agents, {"down", "up"}); }, 60s)) << errorLog();
    EXPECT_EQ(stop(pid), 0);
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  ostrane::test::ActionQueueHold holder_;
  std::string alerts_;
};

// Agents fall silent while another session holds the alerts' queue, and the
// program is stopped, or killed, before the database takes their alerts'
// rows: once it takes them, the next start runs each host's alert once, and
// its recovery once when the agent is back. A stop had left the hosts
// failed, their alerts never run; a kill had them recover at once and fail
// again.
TEST_P(WatchdogFaultsTest, AlertsAStopOrAKillCameBeforeRunOnceAfterTheNextStart) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    Silent agents;
    ASSERT_NO_FATAL_FAILURE(endWhileHeld(killed, killed ? 10 : 0, agents, [&](const Agent &agent) {
      return heartbeats(agent) == 1;
    }));
    for (const auto &agent : agents) EXPECT_EQ(alerts(*agent), Alerts{}) << agent->id();

    pid_t pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return each(agents, {"down"}); }, 60s)) << errorLog();
    reportBack(pid, agents);
    for (const auto &agent : agents)
      EXPECT_EQ(alerts(*agent), (Alerts{"down", "up"})) << agent->id() << "\n" << errorLog();
  }
}

// The program killed after an agent raised its poll from 2 to 20 s, another
// lowered it from 20 to 2 s, a third was found silent and a fourth went
// silent: after the next start the watchdog pages neither the agent that
// reports at its new poll nor the one found silent before, which recovers
// once when it is back; the two silent ones fail once, within the allowed
// delay of their new poll, and recover once.
TEST_P(WatchdogFaultsTest, AfterAKillTheWatchdogPagesOnlyTheHostsStillSilentAndEachOnce) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  Agent raised(20, port_, 2), lowered(21, port_, 20), found(22, port_, 2), silent(23, port_, 2);
  for (Agent *agent : {&raised, &lowered, &found, &silent})
    ASSERT_EQ(agent->send(), 200) << errorLog();
  raised.setPoll(20);
  lowered.setPoll(2);
  {
    Reporting reporting({&raised, &lowered, &silent});
    // Its program started and noted so: a kill before the note runs it
    // again after the start, as programs run at least once.
    EXPECT_TRUE(eventually(
        [&] {
          return alerts(found) == Alerts{"down"} && count("SELECT COUNT(*) FROM actionqueue;") == 0;
        },
        60s))
        << errorLog();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
  }

  // The agent of the raised poll next reports well within it, after the
  // check that finds the others silent.
  pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return alerts(silent) == Alerts{"down"}; }, 60s)) << errorLog();
  EXPECT_TRUE(eventually([&] { return alerts(lowered) == Alerts{"down"}; }, 30s)) << errorLog();
  // Checked with them: no false alert and no false recovery.
  EXPECT_EQ(heartbeats(raised), 0);
  EXPECT_EQ(heartbeats(found), 1);
  {
    Reporting back({&raised, &lowered, &found, &silent});
    EXPECT_TRUE(eventually(
        [&] {
          for (Agent *agent : {&lowered, &found, &silent})
            if (alerts(*agent) != Alerts{"down", "up"}) return false;
          return true;
        },
        60s))
        << errorLog();
    EXPECT_EQ(stop(pid), 0);
  }
  EXPECT_EQ(alerts(raised), Alerts{});
  for (Agent *agent : {&lowered, &found, &silent})
    EXPECT_EQ(alerts(*agent), (Alerts{"down", "up"})) << agent->id() << "\n" << errorLog();
}

// An agent raises its poll from 2 to 10 s and the program is killed at once
// after the answer to that report: after the next start the watchdog gives
// the host the allowed delay of its new poll (30 s with the skew of 3), as
// the agent, told nothing went wrong, reports at that poll. The row had
// kept the old poll until the queue's write a few seconds after the answer,
// and the host was paged with another host of a poll of 2, silent since, at
// the old delay of 6 s: a false alert, then its recovery. Still silent, it
// is paged once its new delay has passed, and recovers once.
TEST_P(WatchdogFaultsTest, AKillRightAfterTheAnswerToARaisedPollPagesTheHostOnlyAtItsNewDelay) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  Agent raised(70, port_, 2), silent(71, port_, 2);
  for (Agent *agent : {&raised, &silent}) ASSERT_EQ(agent->send(), 200) << errorLog();
  // Their rows stored with the poll of 2; their names are stored before
  // them.
  EXPECT_TRUE(eventually(
      [&] {
        return count("SELECT COUNT(*) FROM host WHERE poll=2 AND tavroid IN ('" + raised.id() +
                     "', '" + silent.id() + "');") == 2;
      },
      30s))
      << errorLog();
  raised.setPoll(10);
  ASSERT_EQ(raised.send(), 200) << errorLog();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(waitFor(pid), 128 + SIGKILL);

  const std::int64_t started = time(nullptr);
  pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return alerts(silent) == Alerts{"down"}; }, 60s)) << errorLog();
  // Checked with it: no false alert.
  EXPECT_EQ(heartbeats(raised), 0);
  EXPECT_TRUE(eventually([&] { return alerts(raised) == Alerts{"down"}; }, 90s)) << errorLog();
  EXPECT_GE(count("SELECT MIN(e.collectedsec) FROM event e JOIN host h ON h.id=e.hostid WHERE "
                  "e.event=1048576 AND h.tavroid='" +
                  raised.id() + "';"),
            started + 30);
  {
    Reporting back({&raised, &silent});
    EXPECT_TRUE(eventually(
        [&] {
          return alerts(raised) == Alerts{"down", "up"} && alerts(silent) == Alerts{"down", "up"};
        },
        60s))
        << errorLog();
    EXPECT_EQ(stop(pid), 0);
  }
  for (Agent *agent : {&raised, &silent})
    EXPECT_EQ(alerts(*agent), (Alerts{"down", "up"})) << agent->id() << "\n" << errorLog();
}

// Agents fall silent while another session holds the alerts' queue, and the
// program is stopped, or killed, before the database takes their alerts'
// rows: after the next start each silent host has one active outage, whose
// alert runs once and whose recovery ends it. The event whose actions never
// went in had stayed active beside the one raised again.
TEST_P(WatchdogFaultsTest, AfterAStopOrAKillBeforeTheAlertsWentInEachSilentHostHasOneOutage) {
  auto active = [&](const Agent &agent) {
    return count(
        "SELECT COUNT(*) FROM event e JOIN host h ON h.id=e.hostid WHERE e.event=1048576 AND "
        "e.active=1 AND h.tavroid='" +
        agent.id() + "';");
  };
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    Silent agents;
    ASSERT_NO_FATAL_FAILURE(endWhileHeld(killed, killed ? 50 : 40, agents,
                                         [&](const Agent &agent) { return active(agent) == 1; }));

    pid_t pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return each(agents, {"down"}); }, 60s)) << errorLog();
    // The alert ran after its event's commit.
    for (const auto &agent : agents) {
      EXPECT_EQ(active(*agent), 1) << agent->id();
      EXPECT_EQ(heartbeats(*agent), 2) << agent->id();
    }
    reportBack(pid, agents);
    for (const auto &agent : agents) {
      EXPECT_EQ(alerts(*agent), (Alerts{"down", "up"})) << agent->id() << "\n" << errorLog();
      EXPECT_EQ(active(*agent), 0) << agent->id();
    }
  }
}

// An agent reports steadily, its host written only once the last report
// time of its row lags by more than the allowed delay (its poll of 5 s times
// the default skew of 3), and falls silent; the program is then stopped, or
// killed before the watchdog finds the host silent. After the next start the host's alert names its
// last report: the real one after a stop, one at most the allowed delay before it after a kill,
// where the row kept the time of the host's first report.
TEST_P(WatchdogFaultsTest, ASilentHostsAlertNamesItsLastReportWithinItsAllowedDelayAfterAKill) {
  constexpr int kPoll = 5;
  constexpr std::int64_t kAllowed = kPoll * 3;
  // The time its alert names as its last report, 0 before it ran.
  auto named = [&](const Agent &agent) -> std::int64_t {
    std::istringstream in(fileContents(alerts_));
    const std::string prefix = agent.hostName() + " No report from Tavro", last = "was ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      struct tm parts = {};
      const char *at = line.c_str() + line.rfind(last) + last.size();
      if (!strptime(at, "%d %b %Y %H:%M:%S %z", &parts)) return -1;
      return static_cast<std::int64_t>(timegm(&parts)) - parts.tm_gmtoff;
    }
    return 0;
  };
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    Agent agent(killed ? 61 : 60, port_, kPoll);
    ASSERT_EQ(agent.send(), 200) << errorLog();
    const std::int64_t first = time(nullptr);
    {
      Reporting reporting({&agent});
      EXPECT_TRUE(eventually([&] { return time(nullptr) > first + 2 * kAllowed + 2; }, 60s));
    }
    const std::int64_t sentAt = time(nullptr);
    ASSERT_EQ(agent.send(), 200) << errorLog();
    const std::string stored =
        "SELECT servicemodified FROM host WHERE tavroid='" + agent.id() + "';";
    if (killed) {
      // Once the queue's turn wrote what the reports asked for, well before
      // the allowed delay has passed.
      EXPECT_TRUE(eventually([&] { return count(stored) >= sentAt - kAllowed; }, 10s))
          << count(stored) << " " << sentAt;
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
      // The alert is raised after the start, from what the row holds.
      ASSERT_EQ(heartbeats(agent), 0);
    } else {
      EXPECT_EQ(stop(pid), 0);
      EXPECT_GE(count(stored), sentAt);
    }

    pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return alerts(agent) == Alerts{"down"}; }, 60s)) << errorLog();
    EXPECT_GE(named(agent), killed ? sentAt - kAllowed : sentAt) << fileContents(alerts_);
    EXPECT_LE(named(agent), sentAt + 1) << fileContents(alerts_);
    {
      Reporting back({&agent});
      EXPECT_TRUE(eventually(
          [&] {
            return alerts(agent) == (Alerts{"down", "up"});
          },
          60s))
          << errorLog();
      EXPECT_EQ(stop(pid), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, WatchdogFaultsTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
