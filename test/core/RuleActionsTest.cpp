// The rule processors on each database: mail and instant messages built
// from the due action rows with the alert format's exact texts and handed
// through the real alert manager to recording clients, the message limits,
// the rescheduling and cleaning of the queue with a driven clock, and alert
// programs run with their environment and time-out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CacheManagerSupport.hpp"
#include "DatabaseProxy.hpp"
#include "DescriptorSupport.hpp"
#include "MailPeerSupport.hpp"
#include "PortSupport.hpp"
#include "ProgramSupport.hpp"
#include "ReactorLoop.hpp"
#include "SQLException.hpp"
#include "core/AccessManager.hpp"
#include "core/AlertManager.hpp"
#include "core/Hosts.hpp"
#include "core/Message.hpp"
#include "core/RuleActions.hpp"
#include "core/RuleManager.hpp"
#include "core/SMTP.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "system/Crypto.hpp"
#include "system/Process.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

// True when no thread of this process has a child, ended or not, left.
bool noChildLeft() {
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    if (children >> pid) return false;
  }
  return true;
}

using yurn::test::eventually;

// The default mail server, at port of this machine, without a login.
std::string mailServerRow(int port) {
  return "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
         "(8000, '127.0.0.1', " +
         std::to_string(port) + ", '', '', 0, 1);";
}

// count active events of host 1000 from first on, with messages m0, m1, ...
std::string mailEvents(int first, int count) {
  std::string sql =
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message, active) VALUES ";
  for (int i = 0; i < count; i++)
    sql += std::string(i ? ", " : "") + "(" + std::to_string(first + i) +
           ", 1000, 1700000000, 0, 910, 3, 1, 1, 1, 'm" + std::to_string(i) + "', 1)";
  return sql + ";";
}

// A shell loop that waits for file to exist, and for about two minutes at
// most: a program left running by a test that ended early ends by itself.
std::string untilExists(const std::string &file) {
  return "i=0; while [ ! -e \"" + file +
         "\" ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done";
}

// count action rows from firstRow on, each with a time-out and a program
// that notes "<row> <pid>" in ran and then waits for go.
std::string waitingPrograms(std::int64_t firstRow, std::size_t count, const std::string &ran,
                            const std::string &go) {
  std::string rows;
  for (std::size_t i = 0; i < count; i++) {
    const std::string id = std::to_string(firstRow + static_cast<std::int64_t>(i));
    rows += "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + id +
            ", 7000, 4, 0, 300);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" +
            id + ", 'echo \"" + id + " $$\" >> \"" + ran + "\"; " + untilExists(go) + "');";
  }
  return rows;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of the file at path.
std::vector<std::string> linesOf(const std::string &path) {
  std::vector<std::string> all;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The pids of the programs noted in ran, by their rows.
std::map<std::int64_t, pid_t> programsOf(const std::vector<std::string> &ran) {
  std::map<std::int64_t, pid_t> pids;
  for (const std::string &line : ran) {
    std::istringstream words(line);
    std::int64_t row = 0;
    pid_t pid = 0;
    words >> row >> pid;
    pids[row] = pid;
  }
  return pids;
}

const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

// Hosts 1000 "h1" and 1001 "h<2>" with service "svc&A"; users 20 ann
// (admin), 21 bob (sees h1 only), 22 eve (admin, an instant address no
// message may carry); events 5001 (h1, "Checksum failed", active), 5002
// (h<2>, "Connection succeeded", no description, inactive), 5003 (h1, not
// changed). Rule 7000 with action rows added by each test.
constexpr const char *kSeed =
    "INSERT INTO name (id, name) VALUES (900, 'h1'), (901, 'h<2>'), (910, 'svc&A');"
    "INSERT INTO host (id, nameid, tavroid, ipaddrin) VALUES (1000, 900, 'a', '10.0.0.1'), "
    "(1001, 901, 'b', '10.0.0.2');"
    "INSERT INTO users (id, uname, email, imname, imtype) VALUES "
    "(20, 'ann', 'ann@example.com', 'ann@chat.example.com', 'Jabber'), "
    "(21, 'bob', 'bob@example.com', 'bob@chat.example.com', 'GTalk'), "
    "(22, 'eve', NULL, 'eve<@chat.example.com', 'Jabber');"
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (30, 'h1 viewers', 0, 1, 0);"
    "INSERT INTO rolerow (id, roleid) VALUES (31, 30);"
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2);"
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 1000);"
    "INSERT INTO userroles (userid, roleid) VALUES (20, 4), (21, 30), (22, 4);"
    "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
    "event, state, action, message, active) VALUES "
    "(5001, 1000, 1700000000, 5, 910, 3, 1, 1, 1, 'disk <full>', 1), "
    "(5002, 1001, 1700000060, 0, 910, 3, 32, 0, 2, NULL, 0), "
    "(5003, 1000, 1700000120, 0, 910, 3, 1, 3, 1, 'same', 1);"
    "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
    "(7000, 1, 1, 'r', 1, 0);"
    "UPDATE messagequeue SET flush=3600;";

// The texts format 1 makes of the two events.
const std::string kText1 =
    "Date:        14 Nov 22:13:20 +0000\nHost:        h1\nService:     svc&A\n"
    "Event:       Checksum failed\nAction:      Alert\nDescription: disk <full>\n\n";
const std::string kText2 =
    "Date:        14 Nov 22:14:20 +0000\nHost:        h<2>\nService:     svc&A\n"
    "Event:       Connection succeeded\nAction:      Restart\nDescription: $DESCRIPTION\n\n";
const std::string kTextFooter = "--\nOstrane\n";
std::string html(const char *date, const char *host, const char *event, const char *action,
                 const char *description) {
  return std::string("<table style=\"margin-bottom: 1em\">\n<tr><th align=\"left\">Date</th><td>") +
         date + "</td></tr>\n<tr><th align=\"left\">Host</th><td>" + host +
         "</td></tr>\n<tr><th align=\"left\">Service</th><td>svc&amp;A</td></tr>\n"
         "<tr><th align=\"left\">Event</th><td>" +
         event + "</td></tr>\n<tr><th align=\"left\">Action</th><td>" + action +
         "</td></tr>\n<tr><th align=\"left\">Description</th><td>" + description +
         "</td></tr>\n</table>\n";
}
const std::string kHtml1 =
    html("14 Nov 22:13:20 +0000", "h1", "Checksum failed", "Alert", "disk &lt;full&gt;");
const std::string kHtml2 =
    html("14 Nov 22:14:20 +0000", "h&lt;2&gt;", "Connection succeeded", "Restart", "");
const std::string kHtmlHeader = "<html><body>\n", kHtmlFooter = "<p>Ostrane</p>\n</body></html>\n";

struct Sent {
  std::string subject, body, contentType, from, fromName;
  std::vector<std::string> recipients;
};

// A client that records every message whole; onReceiverCheck runs when
// the manager asks for a receiver, which it does while a message is made.
class Recorder {
 public:
  std::function<void()> onReceiverCheck;

  Transport::Factory factory() {
    return [this](dunnel::Connection &) -> std::unique_ptr<Transport> {
      return std::make_unique<Client>(*this);
    };
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  class Client : public Transport {
   public:
    explicit Client(Recorder &r) : r_(r) {}
    bool hasReceiver() const override {
      if (r_.onReceiverCheck) std::exchange(r_.onReceiverCheck, nullptr)();
      return true;
    }
    void open() override {}
    bool send(Message &m) override {
      // Stored with the cleanup of its rows before it was handed over.
      EXPECT_NE(m.id(), 0) << m.subject();
      std::lock_guard lock(r_.mutex_);
      r_.sent_.push_back({m.subject(), m.body(), std::string(m.contentType()), m.fromAddress(),
                          m.fromName(), m.recipients()});
      return true;
    }
    void close() noexcept override {}

   private:
    Recorder &r_;
  };

  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Defined with the program helpers below.
char stateOf(pid_t pid);

class RuleActionsTest : public test::CacheManagerFixture {
 protected:
  RuleActionsTest() : CacheManagerFixture(kSeed, 6, {600, 0}) {}

  void TearDown() override {
    rules_.reset();  // cancels the tasks, waiting for a run
    actions_.reset();
    alerts_.reset();
    access_.reset();
    scheduler_.reset();
    CacheManagerFixture::TearDown();
  }

  // The rows of sql, then the managers and the processors; mail goes
  // through mailClient when given, else to mail_. The processors use
  // actionsPool when given (it must outlive them), else pool_.
  void build(const std::string &sql, Transport::Factory mailClient = {},
             int programs = RuleActions::kPrograms, dunnel::ConnectionPool *actionsPool = nullptr) {
    if (!sql.empty()) pool_->getConnectionOrException()->execute(sql);
    scheduler_ = std::make_unique<yurn::Scheduler>(2);
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, *scheduler_, manager_->hosts(),
                                           [this] { return now_.load(); });
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
    alerts_ = std::make_unique<AlertManager>(*pool_, observable_, manager_->messageFormats(),
                                             sequence_, mailClient ? mailClient : mail_.factory(),
                                             instant_.factory(), [this] { return alertClock(); });
    alerts_->start();
    actions_ = std::make_unique<RuleActions>(actionsPool ? *actionsPool : *pool_, *rules_, *alerts_,
                                             *access_, manager_->messageFormats(), *names_,
                                             programLog_.get(), programs, writeWait_, stopWrites_);
  }

  // Holds the queued rows of (row, event) in holder's open transaction as
  // another session would: locked for update by their key (which on MariaDB
  // locks no other row), on SQLite the write lock.
  void hold(dunnel::Connection &holder, std::int64_t row, std::int64_t event) {
    if (GetParam() == dunnel::test::Dialect::SQLite) {
      holder.execute(
          "UPDATE actionqueue SET process_at=process_at WHERE actionrowid=? AND eventid=?", row,
          event);
      return;
    }
    dunnel::ResultSet &r = holder.executeQuery(
        "SELECT actionrowid FROM actionqueue WHERE actionrowid=? AND eventid=? FOR UPDATE", row,
        event);
    while (r.next()) {
    }
  }
  // The row held by its whole key in a session of its own, on MariaDB
  // without a lock on the gaps beside it.
  dunnel::PooledConnection holdAlone(std::int64_t row, std::int64_t event) {
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    if (GetParam() == dunnel::test::Dialect::MySQL)
      holder->execute("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    holder->beginTransaction();
    hold(*holder, row, event);
    return holder;
  }

  // Ends holdAlone()'s hold, its session as the pool gave it.
  void letGo(dunnel::PooledConnection holder) {
    holder->rollback();
    if (GetParam() == dunnel::test::Dialect::MySQL)
      holder->execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  }

  struct NotingPrograms {
    std::string started;
    std::set<std::tuple<long long, long long, long long>> due;
  };
  // count programs, one each of action row 7003 for the events from 5100
  // on, that note their event in started, their rows queued due now.
  NotingPrograms queueNotingPrograms(std::int64_t count);

  // An outage of the deletes from the queue, as a database refusing them
  // would be, until outageOver(); dropped when the returned guard goes. The
  // rows of a program that started are left to the settler that way.
  struct Outage {
    RuleActionsTest &test;
    ~Outage() {
      dunnel::PooledConnection con = test.pool_->getConnectionOrException();
      con->execute(dunnel::test::pick<std::string>(
          test.GetParam(), "DROP TRIGGER outage; DROP TABLE outages",
          "DROP TRIGGER outage ON actionqueue; DROP FUNCTION outage(); DROP TABLE outages",
          "DROP TRIGGER outage; DROP TABLE outages"));
    }
  };
  [[nodiscard]] Outage outage() {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("CREATE TABLE outages (id INTEGER); INSERT INTO outages (id) VALUES (1)");
    con->execute(dunnel::test::pick<std::string>(
        GetParam(),
        "CREATE TRIGGER outage BEFORE DELETE ON actionqueue WHEN EXISTS (SELECT 1 FROM outages) "
        "BEGIN SELECT RAISE(ABORT, 'database outage'); END",
        "CREATE FUNCTION outage() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 FROM outages) "
        "THEN RAISE EXCEPTION 'database outage'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER outage BEFORE DELETE ON actionqueue FOR EACH ROW EXECUTE FUNCTION "
        "outage();",
        "CREATE TRIGGER outage BEFORE DELETE ON actionqueue FOR EACH ROW BEGIN IF EXISTS (SELECT "
        "1 FROM outages) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='database outage'; END "
        "IF; END"));
    return Outage{*this};
  }
  void outageOver() { pool_->getConnectionOrException()->execute("DELETE FROM outages"); }

  // Stops the processors when it goes: declared after a pool of the test's
  // own, before that pool goes, however the test ends.
  struct StopAtEnd {
    RuleActionsTest &test;
    ~StopAtEnd() { test.stop(); }
  };

  // Builds count programs that wait for go, of the action rows from first,
  // their processors on pool, and runs each for one event; their pids by
  // row once all have started, empty when they did not.
  std::map<std::int64_t, pid_t> runWaitingPrograms(std::int64_t first, std::size_t count,
                                                   const std::string &ran, const std::string &go,
                                                   dunnel::ConnectionPool *pool) {
    build(waitingPrograms(first, count, ran, go), {}, RuleActions::kPrograms, pool);
    for (std::size_t i = 0; i < count; i++) queue(first + static_cast<std::int64_t>(i), 5001, now_);
    actions_->processCommand();
    if (!eventually([&] { return linesOf(ran).size() == count; })) return {};
    return programsOf(linesOf(ran));
  }

  // An event loop, and count programs that wait for go in their folder
  // name, of the action rows from first, run as runWaitingPrograms() does
  // with processors that alone reach the database, through a proxy. They go
  // in the reverse order, the processors stopped before their pool.
  struct ProxiedPrograms {
    explicit ProxiedPrograms(RuleActionsTest &test) : stopped{test} {}
    std::unique_ptr<yurn::test::ReactorLoop> loop;
    std::unique_ptr<dunnel::test::DatabaseProxy> proxy;
    std::string go;
    std::unique_ptr<dunnel::ConnectionPool> pool;
    StopAtEnd stopped;
    std::map<std::int64_t, pid_t> pids;
  };
  void runProxiedPrograms(const std::string &name, std::int64_t first, std::size_t count,
                          std::optional<ProxiedPrograms> &run) {
    run.emplace(*this);
    run->loop = std::make_unique<yurn::test::ReactorLoop>();
    run->proxy =
        std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
    ASSERT_NE(run->proxy->port(), 0);
    const std::string dir = path(name);
    std::filesystem::create_directory(dir);
    const std::string ran = dir + "/ran";
    run->go = dir + "/go";
    // A connection for the pass each processor may be making at the stop,
    // where finding none idle leaves the programs, and one more.
    run->pool = dunnel::test::startedPool(run->proxy->url(), 4, 4);
    run->pids = runWaitingPrograms(first, count, ran, run->go, run->pool.get());
    ASSERT_EQ(run->pids.size(), count);
  }

  // Takes the managers and the processors down as the server's stop does,
  // leaving the database as it is for the next build().
  void stop() {
    rules_.reset();
    actions_.reset();
    alerts_.reset();
    access_.reset();
    scheduler_.reset();
  }

  struct StoppedWhileRunning {
    char state;
    std::chrono::steady_clock::duration took;
    std::string logged;
  };
  // Ends the event loop and stops, as the server's stop does, with program
  // pid's state once the loop has gone, the stop's time and its log.
  StoppedWhileRunning stopWhileRunning(std::unique_ptr<yurn::test::ReactorLoop> &loop, pid_t pid) {
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    loop.reset();
    const char state = stateOf(pid);
    stop();
    return {state, std::chrono::steady_clock::now() - began,
            testing::internal::GetCapturedStderr()};
  }

  // Ends the event loop with program pid still running: it is left running,
  // its line saying why.
  void endLoopLeavingRunning(std::unique_ptr<yurn::test::ReactorLoop> &loop, pid_t pid,
                             const std::string &why) {
    testing::internal::CaptureStderr();
    loop.reset();
    const std::string logged = testing::internal::GetCapturedStderr();
    const char state = stateOf(pid);
    EXPECT_TRUE(state != 'Z' && state != 0) << state;
    EXPECT_NE(logged.find("pid=" + std::to_string(pid) +
                          " still runs at the stop -- left running, as it could not be queued "
                          "again -- " +
                          why + "\n"),
              std::string::npos)
        << logged;
  }

  // Queues (actionrow, event) due at time.
  void queue(std::int64_t row, std::int64_t event, std::int64_t time) {
    pool_->getConnectionOrException()->execute(
        "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (?, ?, ?, "
        "?)",
        row, event, time, time);
  }

  // (actionrowid, eventid, process_at) of the queue.
  std::set<std::tuple<long long, long long, long long>> actionQueue() {
    std::set<std::tuple<long long, long long, long long>> rows;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT actionrowid, eventid, process_at FROM actionqueue");
    while (r.next()) rows.emplace(r.getLLong(1), r.getLLong(2), r.getLLong(3));
    return rows;
  }

  std::vector<Sent> awaitSent(Recorder &recorder, std::size_t n) {
    EXPECT_TRUE(eventually([&] { return recorder.sent().size() >= n; }));
    std::vector<Sent> all = recorder.sent();
    EXPECT_EQ(all.size(), n);
    return all;
  }

  // hook runs once, on this thread, at the alert manager's next look at
  // the time: when a message is handed over.
  void setHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex_);
    hook_ = std::move(hook);
    hookThread_ = std::this_thread::get_id();
  }
  std::int64_t alertClock() {
    std::function<void()> hook;
    {
      std::lock_guard lock(hookMutex_);
      if (hook_ && std::this_thread::get_id() == hookThread_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    return now_.load();
  }

  std::string sender() { return "ostrane@" + manager_->messageFormats().hostName(); }

  // The server stops while the held programs noted in dir run: the event
  // loop lets them go (whileStopped runs then), they are ended, and the
  // server starts again with loop and the bound, without the hold, armed
  // for t. Returns the names noted in dir's file started, in their order,
  // once count programs have noted their start, the queue is empty and
  // every program has ended.
  std::vector<std::string> restart(std::unique_ptr<yurn::test::ReactorLoop> &loop,
                                   const std::string &dir, int bound, std::int64_t t,
                                   std::size_t count,
                                   const std::function<void()> &whileStopped = {});

  std::atomic<std::int64_t> now_{static_cast<std::int64_t>(time(nullptr))};
  Recorder mail_, instant_;
  std::mutex hookMutex_;
  std::function<void()> hook_;
  std::thread::id hookThread_;
  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<RuleManager> rules_;
  std::unique_ptr<AccessManager> access_;
  std::unique_ptr<AlertManager> alerts_;
  std::unique_ptr<RuleActions> actions_;
  // The programs' log; without one their lines go to standard output.
  std::unique_ptr<yurn::Logger> programLog_;
  // The processors' bound for a held row, when a test sets one.
  std::function<std::chrono::milliseconds()> writeWait_;
  // The bound of their writes at the stop, when a test sets one.
  RuleActions::StopWrites stopWrites_;
};

TEST_P(RuleActionsTest, MailCarriesTheEventsOfOneRecipientInEachContentType) {
  const std::string boundaryLine = "Content-Type: multipart/alternative; boundary=ostrane";
  struct Case {
    int contenttype;
    std::string contentType, body;  // the body with "@" for the boundary
  } cases[] = {
      {1, "Content-Type: text/plain; charset=\"UTF-8\"", kText1 + kText2 + kTextFooter},
      {2, "Content-Type: text/html; charset=\"UTF-8\"",
       kHtmlHeader + kHtml1 + kHtml2 + kHtmlFooter},
      {0, boundaryLine + "@",
       "\r\n\r\n--ostrane@\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" + kText1 +
           kText2 + kTextFooter +
           "\r\n\r\n--ostrane@\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n" +
           kHtmlHeader + kHtml1 + kHtml2 + kHtmlFooter + "\r\n\r\n--ostrane@--"},
  };
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');");
  std::size_t n = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(c.contenttype);
    {
      MessageFormats::WriteBorrow format = manager_->messageFormats().getForWrite(1);
      format->contenttype = c.contenttype;
    }
    for (std::int64_t event : {5001, 5002, 5003}) queue(7001, event, now_);
    actions_->processMail();
    Sent sent = awaitSent(mail_, ++n).back();
    EXPECT_EQ(sent.subject, "Ostrane: 2 events");
    EXPECT_EQ(sent.recipients, std::vector<std::string>{"ops@example.com"});
    EXPECT_EQ(sent.from, sender());
    EXPECT_EQ(sent.fromName, "Ostrane");
    if (c.contenttype == 0) {
      ASSERT_EQ(sent.contentType.rfind(boundaryLine, 0), 0u);
      const std::string id = sent.contentType.substr(boundaryLine.size());
      EXPECT_EQ(id.size(), 32u);
      for (std::string *s : {&c.contentType, &c.body})
        for (std::size_t at; (at = s->find('@')) != std::string::npos;) s->replace(at, 1, id);
    }
    EXPECT_EQ(sent.contentType, c.contentType);
    EXPECT_EQ(sent.body, c.body);
    // Handled and not repeating: the rows of all three events are gone.
    EXPECT_TRUE(actionQueue().empty());
  }
  // One event gives the subject of its own row; "$HOST" stays in the stored
  // sender.
  queue(7001, 5001, now_);
  actions_->processMail();
  EXPECT_EQ(awaitSent(mail_, ++n).back().subject, "Ostrane: Checksum failed -- svc&A on h1");
  EXPECT_EQ(*manager_->messageFormats().getForRead(1)->senderaddress, "ostrane@$HOST");
}

// text with every line end a CR LF, as a mail carries it.
std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// An event's message far over a mail line's 998 octets, through a mail
// server that keeps that limit: the mail that carries it with another event
// arrives, and so does one whose subject holds it, each whole once decoded.
// Sent as one line, the long message made the server refuse the whole mail.
TEST_P(RuleActionsTest, ALongEventMessageArrivesWithTheEventsBatchedWithIt) {
  test::MailPeer peer({});
  ASSERT_NE(peer.port(), 0) << peer.log();
  // '=', characters of two and three bytes, a dot, markup, and a blank at
  // its end.
  std::string description;
  while (description.size() < 3000) description += "load=95% <\xc3\xa9\xe2\x82\xac> . ";
  build(mailServerRow(peer.port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0), "
            "(7002, 7000, 1, 0);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com'), "
            "(7002, 'other@example.com');",
        SMTP::factory({}));
  pool_->getConnectionOrException()->execute(
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message, active) VALUES (5004, 1000, 1700000180, 0, 910, 3, 1, 1, 1, "
      "?, 1)",
      description);
  {
    MessageFormats::WriteBorrow format = manager_->messageFormats().getForWrite(1);
    format->contenttype = 0;
    format->subjectsingle = "Ostrane: $DESCRIPTION";
  }
  queue(7001, 5001, now_);
  queue(7001, 5004, now_);
  queue(7002, 5004, now_);
  actions_->processMail();
  ASSERT_TRUE(eventually([&] { return peer.mails().size() == 2 || alerts_->deferred() > 0; }));
  EXPECT_EQ(alerts_->deferred(), 0u);
  std::vector<test::MailPeer::Mail> mails = peer.mails();
  ASSERT_EQ(mails.size(), 2u) << peer.log();

  std::string entities;
  for (char c : description)
    entities += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
  const std::string text =
      "Date:        14 Nov 22:16:20 +0000\nHost:        h1\nService:     svc&A\n"
      "Event:       Checksum failed\nAction:      Alert\nDescription: " +
      description + "\n\n";
  const std::string htmlPart =
      html("14 Nov 22:16:20 +0000", "h1", "Checksum failed", "Alert", entities.c_str());
  // Each part ends with the empty line that the body puts before the next
  // boundary.
  EXPECT_NE(mails[0].envelope.find(R"("to": ["ops@example.com"])"), std::string::npos);
  EXPECT_EQ(mails[0].subject, "Ostrane: 2 events");
  EXPECT_EQ(mails[0].parts,
            (std::vector<std::string>{crlf(kText1 + text + kTextFooter + "\n"),
                                      crlf(kHtmlHeader + kHtml1 + htmlPart + kHtmlFooter + "\n")}));
  EXPECT_NE(mails[1].envelope.find(R"("to": ["other@example.com"])"), std::string::npos);
  EXPECT_EQ(mails[1].subject, "Ostrane: " + description);
  EXPECT_EQ(mails[1].parts,
            (std::vector<std::string>{crlf(text + kTextFooter + "\n"),
                                      crlf(kHtmlHeader + htmlPart + kHtmlFooter + "\n")}));
  EXPECT_TRUE(actionQueue().empty());
}

// A mail leaves the stored queue as soon as the mail server accepted it: a
// kill while the server holds the third of five mails of a run (the stored
// queue then is what the kill leaves) finds the three it did not accept
// stored, and after the next start the server gets those alone, each once.
// The stored rows used to go only at the end of the batch, so that every
// mail accepted before a kill was sent again.
TEST_P(RuleActionsTest, AKillWhileTheMailServerHoldsAMailSendsAgainOnlyTheMailsNotAccepted) {
  const std::vector<std::string> all = {"a@example.com", "b@example.com", "c@example.com",
                                        "d@example.com", "e@example.com"};
  const std::vector<std::string> unsent(all.begin() + 2, all.end());
  test::MailPeer::Settings stalling;
  stalling.stallAfter = 2;
  stalling.port = yurn::test::listenPort();
  auto peer = std::make_unique<test::MailPeer>(stalling);
  ASSERT_NE(peer->port(), 0) << peer->log();
  std::string targets;
  for (const std::string &a : all)
    targets += (targets.empty() ? "(7001, '" : ", (7001, '") + a + "')";
  build(mailServerRow(peer->port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES " +
            targets + ";",
        SMTP::factory({}));
  auto stored = [&] {
    std::vector<std::string> recipients;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT r.recipient FROM message m, messagerecipients r WHERE r.messageid=m.id ORDER BY "
        "r.recipient");
    while (r.next()) recipients.emplace_back(*r.getString(1));
    return recipients;
  };
  auto received = [](const test::MailPeer &server) {
    std::vector<std::string> to;
    for (const test::MailPeer::Mail &mail : server.mails()) {
      const std::size_t at = mail.envelope.find(R"("to": [")");
      to.push_back(at == std::string::npos
                       ? mail.envelope
                       : mail.envelope.substr(at + 8, mail.envelope.find('"', at + 8) - at - 8));
    }
    return to;
  };
  queue(7001, 5001, now_);
  actions_->processMail();
  ASSERT_TRUE(eventually([&] { return peer->stalled(); })) << peer->log();
  // The moment of the kill.
  EXPECT_EQ(received(*peer), std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_EQ(stored(), unsent);
  EXPECT_TRUE(actionQueue().empty());
  // The server goes, the mail it held fails, and the rest with it.
  peer.reset();
  ASSERT_TRUE(eventually([&] { return alerts_->deferred() == unsent.size(); }));
  stop();
  EXPECT_EQ(stored(), unsent);

  test::MailPeer::Settings taking;
  taking.port = yurn::test::listenPort();
  test::MailPeer next(taking);
  ASSERT_NE(next.port(), 0) << next.log();
  build("UPDATE mailserver SET port=" + std::to_string(next.port()), SMTP::factory({}));
  ASSERT_TRUE(eventually([&] { return next.mails().size() >= unsent.size(); })) << next.log();
  EXPECT_TRUE(eventually([&] { return stored().empty(); }));
  EXPECT_EQ(received(next), unsent);
}

TEST_P(RuleActionsTest, InstantMessagesGoToUsersWhoSeeTheHostAndSkipABadRecipient) {
  // A to-user row without targets reaches every user with an instant
  // address; bob does not see h<2>; eve's address is refused.
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 2, 0), "
      "(7002, 7000, 3, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7002, 'room@conf.example.com');");
  manager_->messageFormats().getForWrite(1)->txtheader = "Alerts:\n";
  for (std::int64_t row : {7001, 7002})
    for (std::int64_t event : {5001, 5002}) queue(row, event, now_);
  testing::internal::CaptureStderr();
  actions_->processInstant();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("RuleManager: skipping the recipient 'eve<@chat.example.com'"),
            std::string::npos)
      << logged;
  std::vector<Sent> sent = awaitSent(instant_, 3);
  std::map<std::string, Sent> byRecipient;
  for (const Sent &s : sent) {
    ASSERT_EQ(s.recipients.size(), 1u);
    byRecipient[s.recipients[0]] = s;
  }
  const std::string both = "Alerts:\n" + kText1 + kText2 + kTextFooter;
  EXPECT_EQ(byRecipient["ann@chat.example.com"].subject, "Ostrane: 2 events");
  EXPECT_EQ(byRecipient["ann@chat.example.com"].body, both);
  EXPECT_EQ(byRecipient["room@conf.example.com"].body, both);
  EXPECT_EQ(byRecipient["bob@chat.example.com"].subject, "Ostrane: Checksum failed -- svc&A on h1");
  EXPECT_EQ(byRecipient["bob@chat.example.com"].body, "Alerts:\n" + kText1 + kTextFooter);
  EXPECT_TRUE(mail_.sent().empty());
  EXPECT_TRUE(actionQueue().empty());
}

TEST_P(RuleActionsTest, AMessageOverALimitCarriesTheOverLimitsBody) {
  const std::string over =
      "This alert holds more events, or more text, than one message may carry, so they are not "
      "listed here. The events report of Ostrane shows them all.\n";
  struct Case {
    const char *settings;
    std::string subject, body;
  } cases[] = {
      {"maxmsgevents=2, maxmsgsize=1048576", "Ostrane: 3 events", over},
      {"maxmsgevents=200, maxmsgsize=1048576", "Ostrane: 3 events",
       kText1 + kText1 + kText2 + kTextFooter},
      {"maxmsgevents=200, maxmsgsize=100", "Ostrane: 3 events", over},
  };
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');"
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message, active) VALUES "
      "(5004, 1000, 1700000000, 7, 910, 3, 1, 1, 1, 'disk <full>', 1);");
  manager_->messageFormats().getForWrite(1)->contenttype = MessageFormatObject::kTextOnly;
  std::size_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    pool_->getConnectionOrException()->execute(std::string("UPDATE messagequeue SET ") +
                                               c.settings);
    rules_->updateConfig(*pool_->getConnectionOrException());
    for (std::int64_t event : {5001, 5002, 5004}) queue(7001, event, now_);
    actions_->processMail();
    Sent sent = awaitSent(mail_, ++n).back();
    EXPECT_EQ(sent.subject, c.subject);
    EXPECT_EQ(sent.body, c.body);
  }
}

// Peak resident memory of this process in bytes.
std::size_t peakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// An agent's texts are inserted as they are: a placeholder inside a host name
// or an event message is not expanded again, and a message stops growing at
// the largest size however often the format repeats a long value.
TEST_P(RuleActionsTest, AMessageIsBuiltWithinItsLargestSizeAndInsertedTextsStayAsTheyAre) {
  // Within what every database's text column holds.
  const std::string host = "big$SERVICE" + std::string(50000, 'h');
  std::string placeholders;
  for (int i = 0; i < 4000; i++) placeholders += "$HOST";
  const std::int64_t hostName = names_->id(host);
  build("INSERT INTO host (id, nameid, tavroid, ipaddrin) VALUES (1002, " +
        std::to_string(hostName) +
        ", 'c', '10.0.0.3');"
        "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
        "event, state, action, message, active) VALUES "
        "(5004, 1002, 1700000000, 7, 910, 3, 1, 1, 1, '" +
        placeholders +
        " $DATE', 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');");
  RuleActions::EventRow row;
  row.hostNameId = hostName;
  row.serviceNameId = 910;
  row.collectedsec = 1700000000;
  row.message = "$SERVICE at $HOST";
  EXPECT_EQ(actions_->expand(row, "$HOST|$DESCRIPTION|$SERVICE", false),
            host + "|$SERVICE at $HOST|svc&A");
  EXPECT_EQ(actions_->expand(row, "$HOST|$DESCRIPTION", false, 20), host.substr(0, 20));
  // A cut never splits a character, and nothing of the format follows it.
  RuleActions::EventRow accented = row;
  accented.message =
      "a\xc3\xa9"
      "b";
  EXPECT_EQ(actions_->expand(accented, "$DESCRIPTION|x", false, 2), "a");

  struct Case {
    const char *name;
    std::string txtbody;
    std::string contains;  // in the body sent
  } cases[] = {
      // Before, the message's 4000 placeholders each became the host name.
      {"the description holds placeholders", "Description: $DESCRIPTION\n",
       "Description: " + placeholders + " $DATE\n"},
      // The format itself repeats the long host name past the largest size.
      {"the format repeats a long value", placeholders, "more text, than one message may carry"},
  };
  manager_->messageFormats().getForWrite(1)->contenttype = MessageFormatObject::kTextOnly;
  const std::size_t before = peakMemory();
  std::size_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    manager_->messageFormats().getForWrite(1)->txtbody = c.txtbody;
    queue(7001, 5004, now_);
    actions_->processMail();
    Sent sent = awaitSent(mail_, ++n).back();
    EXPECT_NE(sent.body.find(c.contains), std::string::npos) << sent.body.substr(0, 200);
    EXPECT_LE(sent.body.size(), 1048576u);
    // A few copies of the largest message at most; the unbounded expansion
    // took 200 MB.
    EXPECT_LT(peakMemory() - before, 64u << 20);
  }
}

TEST_P(RuleActionsTest, RepeatingRowsComeBackUntilTheirEventEnds) {
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0), "
      "(7002, 7000, 1, 60);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'a@example.com'), "
      "(7002, 'b@example.com');");
  const std::int64_t t = now_;
  for (std::int64_t row : {7001, 7002})
    for (std::int64_t event : {5001, 5002, 5003}) queue(row, event, t);
  queue(7002, 5001, t + 30);  // not due yet
  actions_->processMail();
  // 5001 and 5002 to each address (5003, not changed, is never sent but
  // handled all the same), then the repeating rows of active events are
  // due a repetition later; the rest is gone.
  awaitSent(mail_, 2);
  const std::set<std::tuple<long long, long long, long long>> after = {
      {7002, 5001, t + 30}, {7002, 5001, t + 60}, {7002, 5003, t + 60}};
  EXPECT_EQ(actionQueue(), after);
  // A minute on, both rows of 5001 are due: one mail to b, both rows move.
  now_ = t + 60;
  actions_->processMail();
  Sent again = awaitSent(mail_, 3).back();
  EXPECT_EQ(again.recipients, std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(again.subject, "Ostrane: Checksum failed -- svc&A on h1");
  const std::set<std::tuple<long long, long long, long long>> moved = {{7002, 5001, t + 120},
                                                                       {7002, 5003, t + 120}};
  EXPECT_EQ(actionQueue(), moved);
  // The event ends: its rescheduled row is dropped at the next run.
  pool_->getConnectionOrException()->execute("UPDATE event SET active=0 WHERE id=5001");
  actions_->processMail();
  const std::set<std::tuple<long long, long long, long long>> left = {{7002, 5003, t + 120}};
  EXPECT_EQ(actionQueue(), left);
  EXPECT_EQ(mail_.sent().size(), 3u);
}

// A mail run reads the due rows of mail actions alone, from the index on the
// due time: a rescheduled row of an ended event that is due is dropped
// unsent, while the rows not due and those of the other processors, ended
// events' too, wait for their own runs, which drop them. The run began with
// a delete over the whole queue, which cost every run the whole table.
TEST_P(RuleActionsTest, AMailRunReadsOnlyTheDueRowsOfMail) {
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 60), "
      "(7002, 7000, 3, 60), (7003, 7000, 4, 60);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'a@example.com'), "
      "(7002, 'b@chat.example.com');"
      "UPDATE event SET active=0 WHERE id=5001");
  const std::int64_t t = now_;
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  // Rescheduled rows (created before they are due) of ended event 5001.
  for (const auto &[row, due] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {7001, t}, {7002, t}, {7002, t + 60}, {7003, t + 60}})
    con->execute(
        "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (?, 5001, "
        "?, ?)",
        row, t - 60, due);
  con.close();
  actions_->processMail();
  EXPECT_TRUE(mail_.sent().empty());
  const std::set<std::tuple<long long, long long, long long>> left = {
      {7002, 5001, t}, {7002, 5001, t + 60}, {7003, 5001, t + 60}};
  EXPECT_EQ(actionQueue(), left);
  actions_->processInstant();
  EXPECT_TRUE(instant_.sent().empty());
  const std::set<std::tuple<long long, long long, long long>> program = {{7003, 5001, t + 60}};
  EXPECT_EQ(actionQueue(), program);
}

// The run's messages are stored with the deletion of its rows: when that
// fails, none goes out and the rows stay due, so the next run sends each
// once.
TEST_P(RuleActionsTest, AFailedCleanupGivesItsMessagesUpAndTheNextRunSendsThemOnce) {
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');");
  const std::int64_t t = now_;
  queue(7001, 5001, t);
  pool_->getConnectionOrException()->execute("ALTER TABLE messagerecipients RENAME TO parked");
  EXPECT_THROW(actions_->processMail(), dunnel::SQLException);
  pool_->getConnectionOrException()->execute("ALTER TABLE parked RENAME TO messagerecipients");
  const std::set<std::tuple<long long, long long, long long>> due = {{7001, 5001, t}};
  EXPECT_EQ(actionQueue(), due);
  EXPECT_EQ(alerts_->queued() + alerts_->deferred(), 0u);

  actions_->processMail();
  EXPECT_EQ(awaitSent(mail_, 1).back().subject, "Ostrane: Checksum failed -- svc&A on h1");
  EXPECT_TRUE(actionQueue().empty());
  EXPECT_TRUE(eventually([&] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT count(*) FROM message");
    return r.next() && r.getLLong(1) == 0;
  }));
}

// A row queued while a run works, in the run's second or the next (a report
// stored meanwhile), waits for the next run, also when its event has ended
// by then, as the next report of its service ends it: the run dropped a row
// queued in a later second as a rescheduled one, so that its mail never went.
TEST_P(RuleActionsTest, ARowQueuedDuringARunWaitsForTheNextRun) {
  build("UPDATE event SET active=0 WHERE id=5001");
  for (const int later : {0, 1}) {
    SCOPED_TRACE(later);
    const std::int64_t row = 7001 + later;
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->execute("INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (?, 7000, 1, 0)",
                   row);
      con->execute("INSERT INTO actionrowtarget (actionrowid, target) VALUES (?, 'a@example.com')",
                   row);
    }
    const std::size_t sent = mail_.sent().size();
    const std::int64_t t = now_;
    queue(row, 5002, t);
    // Queued while the run hands its message over, after it read the due
    // rows; on MariaDB the insert waits for the run's commit, from another
    // thread as a report's would.
    std::future<void> queued;
    setHook([&] { queued = std::async(std::launch::async, [&] { queue(row, 5001, t + later); }); });
    actions_->processMail();
    ASSERT_TRUE(queued.valid());
    queued.get();
    EXPECT_EQ(awaitSent(mail_, sent + 1).back().subject,
              "Ostrane: Connection succeeded -- svc&A on h<2>");
    const std::set<std::tuple<long long, long long, long long>> kept = {{row, 5001, t + later}};
    EXPECT_EQ(actionQueue(), kept);
    now_ = t + later;
    actions_->processMail();
    EXPECT_EQ(awaitSent(mail_, sent + 2).back().subject, "Ostrane: Checksum failed -- svc&A on h1");
    EXPECT_TRUE(actionQueue().empty());
    now_ = t + later + 1;
  }
}

// A chat run while a mail run makes its messages finds its own due rows:
// the mail run locks its rows alone. On MariaDB its locking read over the
// due range locked every due row, and the chat run skipped them all.
TEST_P(RuleActionsTest, AChatRunDuringAMailRunSendsItsOwnRows) {
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0), "
      "(7003, 7000, 3, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'a@example.com'), "
      "(7003, 'c@chat.example.com');");
  const std::int64_t t = now_;
  for (std::int64_t row : {7001, 7003})
    for (std::int64_t event : {5001, 5002}) queue(row, event, t);
  std::future_status chat = std::future_status::deferred;
  std::set<std::tuple<long long, long long, long long>> during;
  setHook([&] {
    chat = std::async(std::launch::async, [&] {
             actions_->processInstant();
           }).wait_for(std::chrono::seconds(20));
    during = actionQueue();
  });
  actions_->processMail();
  EXPECT_EQ(chat, std::future_status::ready);
  // Only the mail run's rows are left while it runs.
  const std::set<std::tuple<long long, long long, long long>> mail = {{7001, 5001, t},
                                                                      {7001, 5002, t}};
  EXPECT_EQ(during, mail);
  EXPECT_EQ(awaitSent(mail_, 1).at(0).subject, "Ostrane: 2 events");
  EXPECT_EQ(awaitSent(instant_, 1).at(0).subject, "Ostrane: 2 events");
  EXPECT_TRUE(actionQueue().empty());
}

// A burst of handled rows of one action row is settled by a few
// statements, not one per row; every handled row goes, or comes back a
// repetition later, and a row not yet due stays. PostgreSQL counts the
// statements (a statement trigger); the other databases check the rows.
TEST_P(RuleActionsTest, ABurstOfHandledRowsIsSettledByAFewStatements) {
  constexpr int kOnce = 450, kRepeating = 250;
  // Program rows without a program: nothing runs, the rows are handled.
  std::string sql =
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7005, 7000, 4, 0), "
      "(7006, 7000, 4, 60);"
      "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
      "event, state, action, message, active) VALUES ";
  for (int i = 0; i < kOnce; i++)
    sql += (i ? ", (" : "(") + std::to_string(6000 + i) +
           ", 1000, 1700001000, 0, 910, 3, 1, 3, 1, 'e', 1)";
  sql += ";";
  if (GetParam() == dunnel::test::Dialect::PostgreSQL)
    sql +=
        "CREATE TABLE settled (n INTEGER); INSERT INTO settled VALUES (0);"
        "CREATE FUNCTION settledone() RETURNS trigger AS $$ BEGIN UPDATE settled SET n=n+1; "
        "RETURN NULL; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER settling AFTER UPDATE OR DELETE ON actionqueue FOR EACH STATEMENT "
        "EXECUTE FUNCTION settledone();";
  build(sql);
  const std::int64_t t = now_;
  std::string rows =
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES ";
  for (int i = 0; i < kOnce + kRepeating; i++) {
    const bool once = i < kOnce;
    rows += (i ? ", (" : "(") + std::string(once ? "7005, " : "7006, ") +
            std::to_string(6000 + (once ? i : i - kOnce)) + ", " + std::to_string(t) + ", " +
            std::to_string(t) + ")";
  }
  rows += ", (7005, 6000, " + std::to_string(t) + ", " + std::to_string(t + 30) + ")";
  pool_->getConnectionOrException()->execute(rows);
  actions_->processCommand();
  std::set<std::tuple<long long, long long, long long>> after = {{7005, 6000, t + 30}};
  for (int i = 0; i < kRepeating; i++) after.emplace(7006, 6000 + i, t + 60);
  EXPECT_EQ(actionQueue(), after);
  if (GetParam() == dunnel::test::Dialect::PostgreSQL) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT n FROM settled");
    ASSERT_TRUE(r.next());
    EXPECT_LE(r.getLLong(1), 10);
  }
}

// Action row 7003 of rule 7000 running script with dir, repeated every
// repetition seconds (0: once), and events 5100 on of host 1000, whose
// messages name them e0 on.
std::string programRows(const std::string &script, const std::string &dir, int repetition,
                        int events) {
  std::string sql =
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7003, 7000, 4, " +
      std::to_string(repetition) +
      ", 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, '/bin/sh \"" +
      script + "\" \"" + dir + "\"');";
  for (int i = 0; i < events; i++)
    sql +=
        "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, "
        "servicetype, event, state, action, message, active) VALUES (" +
        std::to_string(5100 + i) + ", 1000, " + std::to_string(1700001000 + i) +
        ", 0, 910, 3, 1, 1, 1, 'e" + std::to_string(i) + "', 1);";
  return sql;
}

RuleActionsTest::NotingPrograms RuleActionsTest::queueNotingPrograms(std::int64_t count) {
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(programRows(script, dir, 0, static_cast<int>(count)));
  NotingPrograms programs{dir + "/started", {}};
  for (std::int64_t i = 0; i < count; i++) {
    queue(7003, 5100 + i, now_);
    programs.due.emplace(7003, 5100 + i, now_);
  }
  return programs;
}

// programRows' event e0, and action row 7006 repeated every 60 s (time-out
// 300 s), whose program appends "ran PID" to ran and sleeps while dir/hold is
// there.
std::string repeatingProgramRows(const std::string &script, const std::string &dir,
                                 const std::string &ran) {
  return programRows(script, dir, 0, 1) +
         "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7006, 7000, 4, "
         "60, 300);"
         "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7006, 'echo \"ran $$\" >> \"" +
         ran + "\"; if [ -e \"" + dir + "/hold\" ]; then exec sleep 600; fi');";
}

TEST_P(RuleActionsTest, ProgramsRunWithTheEventInTheirEnvironment) {
  yurn::test::ReactorLoop loop;
  const std::string script =
      write("record.sh", "env | sort > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  auto target = [&](const std::string &name) {
    return "/bin/sh \"" + script + "\" \"" + path(name) + "\"";
  };
  // 7003 has no option row; 7004 has one with two pairs, one replacing the
  // host.
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7003, 7000, 4, 0, -1), (7004, 7000, 4, 0, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, '" +
      target("plain") + "'), (7004, '" + target("options") +
      "');"
      "INSERT INTO actionrowoption (actionrowid, name, value) VALUES "
      "(7004, 'env', ' EXTRA = one two ; TAVRO_HOST = elsewhere ');");
  queue(7003, 5002, now_);
  queue(7004, 5001, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  const std::string path1 = path("plain"), path2 = path("options");
  ASSERT_TRUE(eventually([&] { return access(path1.c_str(), R_OK) == 0; }));
  ASSERT_TRUE(eventually([&] { return access(path2.c_str(), R_OK) == 0; }));
  // Only the command's environment: PATH and the event, nothing of ours.
  std::string plain;
  std::istringstream lines(readFile(path1));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("TAVRO_", 0) == 0 || line.rfind("PATH=", 0) == 0 || line.rfind("HOME=", 0) == 0)
      plain += line + "\n";
  EXPECT_EQ(plain,
            "PATH=/bin:/usr/bin:/usr/local/bin:/opt/csw/bin:/usr/sfw/bin\n"
            "TAVRO_ACTION=Restart\nTAVRO_DATE=Tue, 14 Nov 2023 22:14:20 +0000\n"
            "TAVRO_DESCRIPTION=\nTAVRO_EVENT=Connection succeeded\nTAVRO_HOST=h<2>\n"
            "TAVRO_SERVICE=svc&A\n");
  std::string options = "\n" + readFile(path2);
  EXPECT_NE(options.find("\nEXTRA=one two\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\nTAVRO_HOST=elsewhere\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\nTAVRO_DESCRIPTION=disk <full>\n"), std::string::npos) << options;
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  // The event loop that notices the programs' ends goes with the test; a
  // program it never saw end would keep its process record to the exit.
  EXPECT_TRUE(eventually(noChildLeft));
}

TEST_P(RuleActionsTest, AProgramPastItsTimeOutIsKilled) {
  yurn::test::ReactorLoop loop;
  const std::string pidFile = path("pid");
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7003, 7000, 4, 0, 1);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, 'echo $$ > \"" +
      pidFile + ".tmp\" && mv \"" + pidFile + ".tmp\" \"" + pidFile + "\" && exec sleep 60');");
  queue(7003, 5001, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  ASSERT_TRUE(eventually([&] { return access(pidFile.c_str(), R_OK) == 0; }));
  const pid_t pid = std::stoi(readFile(pidFile));
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }));
}

// The server stops while a program with a time-out runs, a shell with a
// child of its own: no timer runs after the stop, so the stop kills it with
// everything it started. Both used to live on for good, reparented, with
// their row gone and nothing left to kill them.
TEST_P(RuleActionsTest, AStopKillsAProgramStillRunningWithEverythingItStarted) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string pidFile = path("pid");
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7003, 7000, 4, 0, 5);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, 'sleep 1000 & echo $$ > \"" +
      pidFile + ".tmp\" && mv \"" + pidFile + ".tmp\" \"" + pidFile + "\" && sleep 1000');");
  // The shell's orphaned child comes to this process, which can then tell
  // when the whole group has gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  queue(7003, 5001, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  ASSERT_TRUE(eventually([&] { return access(pidFile.c_str(), R_OK) == 0; }));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  const pid_t group = std::stoi(readFile(pidFile));
  loop.reset();
  stop();
  const bool gone = eventually([group] {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    return kill(-group, 0) == -1 && errno == ESRCH;
  });
  if (!gone) {
    kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, 0) > 0) {
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(gone);
}

// A program without a time-out that prints far more than a pipe holds ends
// at once, its place free for the next, and the first bytes of its output,
// then its error output, reach the log.
TEST_P(RuleActionsTest, AProgramPrintingMoreThanAPipeHoldsEndsAndItsFirstBytesAreLogged) {
  yurn::test::ReactorLoop loop;
  const std::string log = path("programs.log");
  programLog_ = std::make_unique<yurn::Logger>(log.c_str());
  programLog_->setUnbuffered();
  programLog_->setTimestamp(false);
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7003, 7000, 4, 0, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, "
      "'seq 40000; echo done >&2');",
      {}, 1);
  queue(7003, 5001, now_);
  queue(7003, 5003, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  // Lines longer than the 256-byte line buffer would be cut; these are not.
  std::string numbers;
  for (int i = 1; numbers.size() < static_cast<std::size_t>(yurn::Process::KeptBytes); i++)
    numbers += std::to_string(i) + "\n";
  numbers.resize(yurn::Process::KeptBytes);
  auto logged = [](const std::string &pid) {
    return [pid](const std::string &what, const std::string &text) {
      std::string lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        lines += "Command: pid=" + pid + ": " + what + ": " + line + "\n";
      return lines;
    };
  };
  // Both programs, one after the other in the one place.
  ASSERT_TRUE(eventually([&] {
    std::string text = readFile(log);
    std::size_t first = text.find("exit status");
    return first != std::string::npos &&
           text.find("error: done\n", text.find("exit status", first + 1)) != std::string::npos;
  })) << readFile(log).substr(0, 200);
  std::istringstream all(readFile(log));
  std::string expected, pid;
  for (std::string line; std::getline(all, line);) {
    if (line.find(": exit status ") == std::string::npos) continue;
    pid = line.substr(std::string("Command: pid=").size());
    pid = pid.substr(0, pid.find(':'));
    auto entry = logged(pid);
    expected += "Command: pid=" + pid + ": exit status 0\n" + entry("output", numbers) +
                entry("error", "done\n");
  }
  EXPECT_EQ(readFile(log), expected);
  EXPECT_TRUE(eventually(noChildLeft));
}

// A burst of events for a program rule: never more programs alive than the
// default bound of 8, the others waiting their turn in the order the run
// read them, and every program gets its own event in its environment.
TEST_P(RuleActionsTest, ABurstOfProgramsKeepsTheBoundAndRunsEveryOneInTurn) {
  yurn::test::ReactorLoop loop;
  constexpr int kBound = 8, kEvents = kBound + 10;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script =
      write("burst.sh",
            "d=\"$1\"; touch \"$d/alive.$TAVRO_DESCRIPTION\"\n"
            "n=$(ls \"$d\" | grep -c '^alive\\.')\n"
            "echo \"$TAVRO_DESCRIPTION $n $TAVRO_HOST $TAVRO_EVENT\" >> \"$d/started\"\n"
            "sleep 1.5; rm \"$d/alive.$TAVRO_DESCRIPTION\"\n");
  build(programRows(script, dir, 0, kEvents));
  for (int i = 0; i < kEvents; i++) queue(7003, 5100 + i, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  const std::string started = dir + "/started";
  auto lines = [&] { return linesOf(started); };
  ASSERT_TRUE(eventually([&] { return lines().size() == static_cast<std::size_t>(kEvents); }))
      << readFile(started);
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
  const std::vector<std::string> all = lines();
  std::set<int> ran;
  for (int at = 0; at < kEvents; at++) {
    std::istringstream line(all[at]);
    std::string description, host, event;
    int alive = 0;
    line >> description >> alive >> host;
    std::getline(line >> std::ws, event);
    SCOPED_TRACE(all[at]);
    const int i = std::stoi(description.substr(1));
    ran.insert(i);
    // Programs started together may note their start in any order.
    EXPECT_LT(std::abs(i - at), kBound);
    EXPECT_LE(alive, kBound);
    EXPECT_EQ(host, "h1");
    EXPECT_EQ(event, "Checksum failed");
  }
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kEvents));
}

// Programs that find no free place stay rows of the queue, not commands
// held in memory: a run takes as many rows as the bound lets start, a
// repeating row taken comes back a repetition later, and the rest run in
// their order in later runs, none dropped.
TEST_P(RuleActionsTest, ProgramsBeyondTheBoundStayQueuedInTheTableAndRunInTurn) {
  yurn::test::ReactorLoop loop;
  constexpr int kBound = 2, kEvents = 10, kRepetition = 600;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("slow.sh",
                                   "d=\"$1\"; touch \"$d/alive.$TAVRO_DESCRIPTION\"\n"
                                   "n=$(ls \"$d\" | grep -c '^alive\\.')\n"
                                   "echo \"$TAVRO_DESCRIPTION $n\" >> \"$d/started\"\n"
                                   "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                                   "sleep 0.5; rm \"$d/alive.$TAVRO_DESCRIPTION\"\n");
  build(programRows(script, dir, kRepetition, kEvents), {}, kBound);
  const std::int64_t t = now_;
  // Queued in the order of the events' ids, due in the reverse: the due
  // time comes first, then the event's own time.
  for (int i = 0; i < kEvents; i++) queue(7003, 5100 + i, t - i);
  actions_->processCommand();
  std::set<std::tuple<long long, long long, long long>> expected;
  for (int i = 0; i < kEvents; i++)
    expected.emplace(7003, 5100 + i, i >= kEvents - kBound ? t + kRepetition : t - i);
  EXPECT_EQ(actionQueue(), expected);

  // The first programs hold their places until now: the end of one starts
  // the next at once.
  std::ofstream(dir + "/go").close();
  rules_->arm(RuleManager::Processor::Command, t);
  const std::string started = dir + "/started";
  auto lines = [&] { return linesOf(started); };
  ASSERT_TRUE(eventually([&] { return lines().size() == static_cast<std::size_t>(kEvents); }))
      << readFile(started);
  expected.clear();
  for (int i = 0; i < kEvents; i++) expected.emplace(7003, 5100 + i, t + kRepetition);
  EXPECT_TRUE(eventually([&] { return actionQueue() == expected; }));
  EXPECT_TRUE(eventually(noChildLeft));
  const std::vector<std::string> all = lines();
  std::set<int> ran;
  for (int at = 0; at < kEvents; at++) {
    std::istringstream line(all[at]);
    std::string description;
    int alive = 0;
    line >> description >> alive;
    SCOPED_TRACE(all[at]);
    const int i = std::stoi(description.substr(1));
    ran.insert(i);
    // The latest due first; programs started together may note their start
    // in any order.
    EXPECT_LT(std::abs((kEvents - 1 - i) - at), kBound);
    EXPECT_LE(alive, kBound);
  }
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kEvents));
}

// A program, given a directory, that notes "<name> <pid>" of itself in its
// file started and, while its file hold exists, goes on until it is killed;
// name is the event's description, or the variable A of its option when
// there is one.
constexpr const char *kHeldScript =
    "d=\"$1\"; echo \"${A:-$TAVRO_DESCRIPTION} $$\" >> \"$d/started\"\n"
    "if [ -e \"$d/hold\" ]; then exec sleep 600; fi\n";

// Ends the held programs noted in started, the event loop having let them
// go: each leads its own process group, whose leader is a child of this
// process that nothing reaps any more.
void endHeld(const std::vector<std::string> &started) {
  for (const std::string &line : started) {
    const pid_t pid = std::stoi(line.substr(line.find(' ') + 1));
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 0; i < 5 && stat >> field; i++) {
    }
    const pid_t group = std::stoi(field);
    kill(-group, SIGKILL);
    yurn::test::waitFor(group);
  }
}

std::vector<std::string> RuleActionsTest::restart(std::unique_ptr<yurn::test::ReactorLoop> &loop,
                                                  const std::string &dir, int bound, std::int64_t t,
                                                  std::size_t count,
                                                  const std::function<void()> &whileStopped) {
  const std::string started = dir + "/started";
  loop.reset();
  if (whileStopped) whileStopped();
  endHeld(linesOf(started));
  stop();
  std::filesystem::remove(dir + "/hold");
  loop = std::make_unique<yurn::test::ReactorLoop>();
  build("", {}, bound);
  rules_->arm(RuleManager::Processor::Command, t);
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() >= count; })) << readFile(started);
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
  std::vector<std::string> ran;
  for (const std::string &line : linesOf(started)) ran.push_back(line.substr(0, line.find(' ')));
  return ran;
}

// The server stops while its programs run: the places they free as the
// event loop lets them go start nothing, and a run at that moment takes no
// row, so the rows not started stay due and run at the next start, none
// dropped.
TEST_P(RuleActionsTest, AStopAsProgramsFreeTheirPlacesLeavesTheRowsNotStartedForTheNextStart) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  constexpr int kBound = 2, kEvents = 5;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  build(programRows(write("held.sh", kHeldScript), dir, 0, kEvents), {}, kBound);
  const std::int64_t t = now_;
  for (int i = 0; i < kEvents; i++) queue(7003, 5100 + i, t);
  actions_->processCommand();
  const std::string started = dir + "/started";
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == std::size_t{kBound}; }));
  std::set<std::tuple<long long, long long, long long>> waiting;
  for (int i = kBound; i < kEvents; i++) waiting.emplace(7003, 5100 + i, t);
  EXPECT_EQ(actionQueue(), waiting);

  const std::vector<std::string> ran = restart(loop, dir, kBound, t, kEvents, [&] {
    actions_->processCommand();
    EXPECT_EQ(actionQueue(), waiting);
  });
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}

// The event loop stops while no program runs, before the rule manager goes:
// a run then starts nothing, its rows stay due, and the next start runs
// them. The queue of programs learnt of the stop only from a program it let
// go, so such a run started programs nothing watched (no time-out, no end)
// and took their rows from the table.
TEST_P(RuleActionsTest, ARunAfterTheLoopStoppedWithNoProgramRunningLeavesItsRowsDue) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  constexpr int kBound = 2, kEvents = 2;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  build(programRows(write("held.sh", kHeldScript), dir, 0, kEvents), {}, kBound);
  const std::int64_t t = now_;
  std::set<std::tuple<long long, long long, long long>> waiting;
  for (int i = 0; i < kEvents; i++) waiting.emplace(7003, 5100 + i, t);
  const std::vector<std::string> ran = restart(loop, dir, kBound, t, kEvents, [&] {
    for (int i = 0; i < kEvents; i++) queue(7003, 5100 + i, t);
    actions_->processCommand();
    EXPECT_EQ(actionQueue(), waiting);
  });
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0", "e1"}));
}

// A row with more programs than the bound (two option values, one place)
// starts them together beyond it, as none runs, and leaves the table: a
// stop after that runs none of them again. Started one at a time, such a
// row stayed due after its first, so that a stop then had the next start
// run the first again.
TEST_P(RuleActionsTest, ARowWithMoreProgramsThanTheBoundStartsWholeAndAStopRepeatsNone) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  build(programRows(write("held.sh", kHeldScript), dir, 0, 1) +
            "INSERT INTO actionrowoption (actionrowid, name, value) VALUES "
            "(7003, 'environment', 'A=1'), (7003, 'environment', 'A=2');",
        {}, 1);
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  actions_->processCommand();
  const std::string started = dir + "/started";
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 2; })) << readFile(started);
  EXPECT_TRUE(actionQueue().empty());

  const std::vector<std::string> ran = restart(loop, dir, 1, t, 2);
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"1", "2"}));
}

// A program that cannot be started for want of descriptors leaves its row
// due, with the failure logged and the task armed again, and the next run
// starts it once: counted as started, the row was deleted and the alert
// lost without a trace. A program that starts but cannot be found ran and
// failed: its status is logged and its row goes.
TEST_P(RuleActionsTest, AProgramWithoutDescriptorsLeavesItsRowDueAndOneNotFoundRanAndFailed) {
  yurn::test::ReactorLoop loop;
  const std::string errors = path("error.log");
  yurn::Error::init(errors.c_str());
  const std::string log = path("programs.log");
  programLog_ = std::make_unique<yurn::Logger>(log.c_str());
  programLog_->setUnbuffered();
  programLog_->setTimestamp(false);
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(programRows(script, dir, 0, 1) +
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(7004, 7000, 4, 0, 0);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7004, '" +
        dir + "/missing');");
  // The command processor's first run, a second after the start, must not
  // take the row before the descriptors are held: it has fired, and the
  // pass waits for it to end.
  ASSERT_TRUE(
      eventually([&] { return rules_->task(RuleManager::Processor::Command).nextRun() == 0; }));
  actions_->processCommand();
  // Nor may the other processors' runs and the transmit thread open or close
  // a descriptor (a journal's) while they are held.
  for (const auto processor : {RuleManager::Processor::Smtp, RuleManager::Processor::Xmpp})
    rules_->setProcessor(processor, [](yurn::Task *) {});
  alerts_->stop();
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  {
    // Two of the three pipes of the program, not the third.
    yurn::test::DescriptorsHeld held(4);
    actions_->processCommand();
  }
  const std::set<std::tuple<long long, long long, long long>> due = {{7003, 5100, t}};
  EXPECT_EQ(actionQueue(), due);
  EXPECT_NE(readFile(errors).find("Command: cannot start '/bin/sh' -- Bad file descriptors -- "
                                  "Too many open files\n"),
            std::string::npos)
      << readFile(errors);
  EXPECT_NE(rules_->task(RuleManager::Processor::Command).nextRun(), 0);
  const std::string started = dir + "/started";
  EXPECT_FALSE(std::filesystem::exists(started));

  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  queue(7004, 5100, t);
  actions_->processCommand();
  EXPECT_TRUE(actionQueue().empty());
  EXPECT_TRUE(eventually([&] {
    return readFile(log).find("exit status 127\n") != std::string::npos;
  })) << readFile(log);
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), std::vector<std::string>{"e0"});
  yurn::Error::destroy();
}

// A row whose programs do not all find a place waits whole for a later
// pass: a stop after it started some of them left the row due, and the
// next start ran those again. Two rows of two programs each at a bound of
// three: the second starts none until two places are free, and after a
// stop every program has run once.
TEST_P(RuleActionsTest, ARowStartsOnlyWhenAllItsProgramsFindAPlace) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  constexpr int kBound = 3;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  const std::string script = write("held.sh",
                                   "d=\"$1\"; echo \"$TAVRO_DESCRIPTION-$A $$\" >> \"$d/started\"\n"
                                   "if [ -e \"$d/hold\" ]; then exec sleep 600; fi\n");
  build(programRows(script, dir, 0, 2) +
            "INSERT INTO actionrowoption (actionrowid, name, value) VALUES "
            "(7003, 'environment', 'A=1'), (7003, 'environment', 'A=2');",
        {}, kBound);
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  queue(7003, 5101, t);
  actions_->processCommand();
  const std::string started = dir + "/started";
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 2; }));
  const std::set<std::tuple<long long, long long, long long>> row = {{7003, 5101, t}};
  EXPECT_EQ(actionQueue(), row);
  actions_->processCommand();
  EXPECT_EQ(actionQueue(), row);

  const std::vector<std::string> ran = restart(loop, dir, kBound, t, 4);
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0-1", "e0-2", "e1-1", "e1-2"}));
}

// The end of a program starts the next due one at once, from the run that
// waited for its place: no later run of the processor is needed, so the
// next starts also while every other worker of the scheduler is busy.
TEST_P(RuleActionsTest, TheEndOfAProgramStartsTheNextDueOneAtOnce) {
  yurn::test::ReactorLoop loop;
  constexpr int kEvents = 3;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script =
      write("gated.sh",
            "d=\"$1\"; echo \"$TAVRO_DESCRIPTION\" >> \"$d/started\"\n"
            "while [ ! -e \"$d/go.$TAVRO_DESCRIPTION\" ]; do sleep 0.01; done\n");
  build(programRows(script, dir, 0, kEvents), {}, 1);
  for (int i = 0; i < kEvents; i++) queue(7003, 5100 + i, now_);
  rules_->arm(RuleManager::Processor::Command, now_);
  const std::string started = dir + "/started";
  auto lines = [&] { return linesOf(started); };
  ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Released however the test ends, so that the scheduler can go.
  struct Release {
    std::promise<void> &promise;
    ~Release() {
      try {
        promise.set_value();
      } catch (const std::future_error &) {
      }
    }
  } releaseAtEnd{release};
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; i++) {
    yurn::Task *task = scheduler_->task("busy %d", i);
    ASSERT_NE(task, nullptr);
    task->once(0);
    task->setWorker([&busy, released](yurn::Task *) {
      busy++;
      released.wait();
    });
    task->start();
  }
  ASSERT_TRUE(eventually([&] { return busy.load() > 0; }));
  for (int i = 0; i < kEvents; i++) {
    std::ofstream(dir + "/go.e" + std::to_string(i)).close();
    if (i + 1 < kEvents) {
      EXPECT_TRUE(eventually([&] { return lines().size() == static_cast<std::size_t>(i + 2); }))
          << readFile(started);
    }
  }
  release.set_value();
  EXPECT_EQ(lines(), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
}

// A pass that fails after a row's programs started, at a later row, leaves
// the started row to the settler: left due, the next pass started its
// program again.
TEST_P(RuleActionsTest, APassFailingAfterProgramsStartedDoesNotStartThemAgain) {
  if (GetParam() != dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "typed columns refuse a time that is no number";
  yurn::test::ReactorLoop loop;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(programRows(script, dir, 0, 1) +
        "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
        "event, state, action, message, active) VALUES (5101, 1000, 'soon', 0, 910, 3, 1, 1, 1, "
        "'e1', 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7008, 7000, 4, "
        "0, 0);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7008, 'true');");
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  queue(7008, 5101, t);
  const std::string started = dir + "/started";
  EXPECT_ANY_THROW(actions_->processCommand());
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == 1; })) << readFile(started);
  EXPECT_TRUE(eventually([&] { return !actionQueue().count({7003, 5100, t}); }));
  EXPECT_ANY_THROW(actions_->processCommand());
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), std::vector<std::string>{"e0"});
}

// A program row queued while a pass works, in a later second than the
// pass's own, for an event that the next report of its service has ended
// already (a batch of reports stores both): the pass leaves it, and the
// next runs its program once. The pass dropped it as a rescheduled row.
TEST_P(RuleActionsTest, AProgramRowQueuedAfterAPassBeganRunsAlsoWhenItsEventHasEnded) {
  yurn::test::ReactorLoop loop;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(programRows(script, dir, 0, 2) + "UPDATE event SET active=0 WHERE id=5101;");
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  queue(7003, 5101, t + 1);
  actions_->processCommand();
  const std::string started = dir + "/started";
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 1; }));
  const std::set<std::tuple<long long, long long, long long>> kept = {{7003, 5101, t + 1}};
  EXPECT_EQ(actionQueue(), kept);
  now_ = t + 1;
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 2; })) << readFile(started);
  EXPECT_EQ(linesOf(started), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
}

// The pid of the program noted as name in the lines of a file started.
pid_t pidOf(const std::vector<std::string> &started, const std::string &name) {
  for (const std::string &line : started)
    if (line.substr(0, line.find(' ')) == name) return std::stoi(line.substr(line.find(' ') + 1));
  return -1;
}

// The state letter of process pid, 0 once it is gone.
char stateOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name = stat.rfind(')');
  return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

// True while pid is a child of this process, ended or not: an ended one is
// no longer once the event loop has reaped it.
bool isChild(pid_t pid) {
  const std::string wanted = std::to_string(pid);
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;)
      if (child == wanted) return true;
  }
  return false;
}

// Whether the program pid, a child, ends by itself while a test waits, its
// status in status; else it is killed and reaped.
bool endsByItself(pid_t pid, int &status) { return yurn::test::reaped(pid, status); }

// The server stops while the alert programs of one event run or ran: one
// with a time-out still running, which the stop kills, one with a time-out
// that ended before the stop, and one without a time-out, which the stop
// lets live on. The killed one's row is queued again, due at once, and its
// program runs at the next start, also when its event has ended meanwhile;
// the others run once. The killed program's row had left the table when it
// started, so that its work was never done.
TEST_P(RuleActionsTest, AProgramTheStopKillsRunsAgainAtTheNextStartAndNoOtherDoes) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  // Action row id with a time-out, running line as the program itself, so
  // that the pid it notes is the one the stop kills or the loop reaps.
  auto program = [&](int id, const std::string &line) {
    const std::string n = std::to_string(id);
    return "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + n +
           ", 7000, 4, 0, 300);"
           "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" +
           n + ", '" + line + "');";
  };
  // 7003, without a time-out, is named by its event, e0.
  build(programRows(write("held.sh", kHeldScript), dir, 0, 1) +
        program(7004, "echo \"killed $$\" >> \"" + dir + "/killed\"; if [ -e \"" + dir +
                          "/hold\" ]; then exec sleep 600; fi") +
        program(7005, "echo \"ended $$\" >> \"" + dir + "/ended\""));
  const std::int64_t t = now_;
  for (const int row : {7003, 7004, 7005}) queue(row, 5100, t);
  actions_->processCommand();
  const std::string started = dir + "/started", killed = dir + "/killed", ended = dir + "/ended";
  for (const std::string &file : {started, killed, ended})
    ASSERT_TRUE(eventually([&] { return linesOf(file).size() == 1; })) << file;
  EXPECT_TRUE(actionQueue().empty());
  // Its end noticed before the stop.
  const pid_t endedPid = pidOf(linesOf(ended), "ended");
  ASSERT_TRUE(eventually([&] { return !isChild(endedPid); }));

  // The killed one, reaped by the stopping loop or not, is not among the
  // held programs restart ends.
  const std::vector<std::string> ran = restart(loop, dir, RuleActions::kPrograms, t, 1, [&] {
    const pid_t cut = pidOf(linesOf(killed), "killed"), free = pidOf(linesOf(started), "e0");
    EXPECT_TRUE(eventually([&] {
      const char state = stateOf(cut);
      return state == 'Z' || state == 0;
    }));
    const char state = stateOf(free);
    EXPECT_TRUE(state != 'Z' && state != 0) << state;
    pool_->getConnectionOrException()->execute("UPDATE event SET active=0 WHERE id=5100");
  });
  EXPECT_EQ(ran, std::vector<std::string>{"e0"});
  EXPECT_EQ(linesOf(killed).size(), 2u);
  EXPECT_EQ(linesOf(ended).size(), 1u);
}

// A repeating program's row moves on to its next repetition once the program
// started; when the stop kills it, that row is brought forward rather than
// joined by a second, which would have run the program twice each
// repetition for as long as the event stayed active.
TEST_P(RuleActionsTest, ARepeatingProgramTheStopKillsIsBroughtForwardNotQueuedTwice) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  const std::string ran = dir + "/ran";
  // The event, e0, from the rows of 7003, which stays unqueued.
  build(repeatingProgramRows(write("held.sh", kHeldScript), dir, ran));
  const std::int64_t t = now_;
  queue(7006, 5100, t);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const std::set<std::tuple<long long, long long, long long>> next = {{7006, 5100, t + 60}};
  EXPECT_EQ(actionQueue(), next);
  const pid_t pid = pidOf(linesOf(ran), "ran");

  loop.reset();
  stop();
  const std::set<std::tuple<long long, long long, long long>> due = {{7006, 5100, t}};
  EXPECT_EQ(actionQueue(), due);
  std::filesystem::remove(dir + "/hold");
  // Killed by the stop; no loop reaps it since.
  ASSERT_TRUE(eventually([&] {
    const char state = stateOf(pid);
    return state == 'Z' || state == 0;
  }));
  yurn::test::reaped(pid);
  EXPECT_TRUE(eventually(noChildLeft));
}

// The stop meets a repeating program whose next row another session holds:
// the put-back waits for it no longer than the bound, the row stays as it
// is (its program runs at its next repetition), the program is left to
// finish its work and the error log says so. The put-back waited with no
// bound (MariaDB's own, 50 s), and then after the program had been killed.
TEST_P(RuleActionsTest, AStopPuttingBackARunningProgramsHeldRowWaitsNoLongerThanTheBound) {
  constexpr auto kBound = std::chrono::seconds(2);
  writeWait_ = [kBound] { return std::chrono::milliseconds(kBound); };
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  const std::string ran = dir + "/ran";
  build(repeatingProgramRows(write("held.sh", kHeldScript), dir, ran));
  const std::int64_t t = now_;
  queue(7006, 5100, t);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const std::set<std::tuple<long long, long long, long long>> next = {{7006, 5100, t + 60}};
  ASSERT_EQ(actionQueue(), next);
  const pid_t pid = pidOf(linesOf(ran), "ran");
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  // An idle one is left for the stop to learn that the database answers.
  pool_->getConnectionOrException();
  holder->beginTransaction();
  hold(*holder, 7006, 5100);
  // Let go however the stop goes, so that one without a bound ends too.
  std::promise<void> early;
  auto letGo = std::async(std::launch::async, [&holder, kBound, done = early.get_future()] {
    done.wait_for(kBound * 5);
    holder->rollback();
  });

  const auto [state, took, logged] = stopWhileRunning(loop, pid);
  early.set_value();
  letGo.get();
  holder = {};
  EXPECT_LT(took, kBound * 2) << logged;
  EXPECT_NE(logged.find("1 alert programs running at the stop could not be queued again -- left "
                        "to finish"),
            std::string::npos)
      << logged;
  // The program's own line says why.
  EXPECT_NE(logged.find("pid=" + std::to_string(pid) +
                        " still runs at the stop -- left running, as it could not be queued "
                        "again -- " +
                        (GetParam() == dunnel::test::Dialect::SQLite
                             ? "database is locked"
                             : "another session holds its row -- ")),
            std::string::npos)
      << logged;
  EXPECT_TRUE(state != 'Z' && state != 0) << state;
  EXPECT_EQ(actionQueue(), next);
  std::filesystem::remove(dir + "/hold");
  // Left running, in a sleep that no hold ends.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(eventually(noChildLeft));
}

// The stop finds no database to queue a program's row again: the program
// is left to finish its work, as after a crash, rather than killed with its
// row gone, and prints on after the server has gone.
TEST_P(RuleActionsTest, AProgramWhoseRowCannotBeQueuedAgainAtTheStopIsLeftRunning) {
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran";
  const std::string go = dir + "/go";
  // The event, e0, from the rows of 7003, which stays unqueued.
  build(programRows(write("held.sh", kHeldScript), dir, 0, 1) +
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7006, 7000, 4, "
        "0, 300);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7006, 'echo \"ran $$\" >> \"" +
        ran + "\"; while [ ! -e \"" + go +
        "\" ]; do sleep 0.01; done; echo printed; echo end >> \"" + ran + "\"');");
  queue(7006, 5100, now_);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const pid_t pid = pidOf(linesOf(ran), "ran");
  ASSERT_TRUE(eventually([&] { return actionQueue().empty(); }));

  // Every connection, the one the processor's pass may still be giving
  // back too: a connection free at the stop would take the row.
  std::vector<dunnel::PooledConnection> taken = dunnel::test::everyConnection(*pool_);
  ASSERT_EQ(static_cast<int>(taken.size()), pool_->getMaxConnections());
  testing::internal::CaptureStderr();
  loop.reset();
  const std::string logged = testing::internal::GetCapturedStderr();
  const char state = stateOf(pid);
  EXPECT_TRUE(state != 'Z' && state != 0) << state;
  // The line says why: no connection waited for an answer.
  EXPECT_NE(logged.find("pid=" + std::to_string(pid) +
                        " still runs at the stop -- left running, as it could not be queued "
                        "again -- no database connection was idle, all " +
                        std::to_string(pool_->getMaxConnections()) + " in use\n"),
            std::string::npos)
      << logged;
  taken.clear();
  stop();
  EXPECT_TRUE(actionQueue().empty());
  // Left running, it outlives the server's ends of its pipes: what it
  // prints then does not end it before its end.
  yurn::test::writeFile(go, "");
  int status = 0;
  const bool ended = endsByItself(pid, status);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(linesOf(ran).size(), 2U);
  EXPECT_EQ(linesOf(ran).back(), "end");
  EXPECT_TRUE(eventually(noChildLeft));
}

// Another session keeps actionqueue from taking rows through the stop (on
// PostgreSQL a table lock, on MariaDB the gap lock of a read of the whole
// table for update, on SQLite the write lock): the row of a program still
// running cannot be put back, so the program is not killed and does its
// work, once. It was killed, its row put back too late and refused, and its
// alert lost.
TEST_P(RuleActionsTest, AProgramWhoseRowTheStopCannotPutBackIsLeftToFinishItsAlert) {
  constexpr auto kBound = std::chrono::seconds(1);
  writeWait_ = [kBound] { return std::chrono::milliseconds(kBound); };
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran", go = dir + "/go";
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7010, 7000, 4, 0, "
      "300);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7010, 'echo \"ran $$\" >> \"" +
      ran + "\"; " + untilExists(go) + "; echo end >> \"" + ran + "\"');");
  queue(7010, 5001, now_);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const pid_t pid = pidOf(linesOf(ran), "ran");
  ASSERT_TRUE(eventually([&] { return actionQueue().empty(); }));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  // An idle one is left for the stop to learn that the database answers.
  pool_->getConnectionOrException();
  holder->beginTransaction();
  switch (GetParam()) {
    case dunnel::test::Dialect::SQLite:
      holder->execute("UPDATE event SET active=active WHERE id=5001");
      break;
    case dunnel::test::Dialect::PostgreSQL:
      holder->execute("LOCK TABLE actionqueue IN SHARE MODE");
      break;
    default: {
      dunnel::ResultSet &r = holder->executeQuery("SELECT * FROM actionqueue FOR UPDATE");
      while (r.next()) {
      }
    }
  }

  const auto [state, took, logged] = stopWhileRunning(loop, pid);
  holder->rollback();
  holder = {};
  EXPECT_TRUE(state != 'Z' && state != 0) << state << "\n" << logged;
  EXPECT_LT(took, kBound * 4) << logged;
  EXPECT_NE(logged.find("the rows of 1 alert programs running at the stop could not be queued "
                        "again -- left to finish"),
            std::string::npos)
      << logged;
  yurn::test::writeFile(go, "");
  int status = 0;
  EXPECT_TRUE(endsByItself(pid, status));
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(linesOf(ran), (std::vector<std::string>{"ran " + std::to_string(pid), "end"}));
  EXPECT_TRUE(actionQueue().empty());
  EXPECT_TRUE(eventually(noChildLeft));
}

// On SQLite the server's own writers (a store run, the alert manager's) hold
// the one write lock a moment at a time, also late in the stop, when what
// is left of its bound may be a millisecond: the put-back of a running
// program's row and the last settling of a program that ran wait for them
// as the events' writes do, so that the killed program runs once at the
// next start and the one that ran does not run again. Both took a
// millisecond, the first program was lost and the second ran twice.
TEST_P(RuleActionsTest, AStopWaitsForTheServersOwnWritersOnSQLiteToPutBackAndSettleItsRows) {
  if (GetParam() != dunnel::test::Dialect::SQLite) GTEST_SKIP() << "one write lock on SQLite";
  constexpr auto kHeld = std::chrono::milliseconds(1500);
  Hosts &hosts = manager_->hosts();
  hosts.stopping();
  writeWait_ = [] { return std::chrono::milliseconds(1); };
  stopWrites_ = {[&hosts](const dunnel::Connection &con) { return hosts.eventWait(con); },
                 [&hosts](const dunnel::Connection &con) { hosts.failedAtStop(con); }};
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/hold").close();
  const std::string killed = dir + "/killed", ended = dir + "/ended";
  auto program = [&](int id, const std::string &line) {
    const std::string n = std::to_string(id);
    return "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + n +
           ", 7000, 4, 0, 300);"
           "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" +
           n + ", '" + line + "');";
  };
  build(program(7004, "echo \"killed $$\" >> \"" + killed + "\"; if [ -e \"" + dir +
                          "/hold\" ]; then exec sleep 600; fi") +
        program(7005, "echo \"ended $$\" >> \"" + ended + "\""));
  const std::int64_t t = now_;
  queue(7004, 5001, t);
  queue(7005, 5001, t + 1);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(killed).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return actionQueue().size() == 1; }));
  // The second program's cleanup meets the lock: its row is left to the
  // settler.
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE event SET active=active WHERE id=5001");
  now_ = t + 1;
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ended).size() == 1; }));
  const std::set<std::tuple<long long, long long, long long>> unsettled = {{7005, 5001, t + 1}};
  EXPECT_EQ(actionQueue(), unsettled);

  // The lock is let go a moment after each of the stop's two steps begins.
  auto letGoSoon = [&holder, kHeld] {
    return std::async(std::launch::async, [&holder, kHeld] {
      std::this_thread::sleep_for(kHeld);
      holder->rollback();
    });
  };
  auto first = letGoSoon();
  loop.reset();
  first.get();
  holder->beginTransaction();
  holder->execute("UPDATE event SET active=active WHERE id=5001");
  auto second = letGoSoon();
  stop();
  second.get();
  holder = {};
  const std::set<std::tuple<long long, long long, long long>> putBack = {{7004, 5001, t}};
  EXPECT_EQ(actionQueue(), putBack);
  const pid_t cut = pidOf(linesOf(killed), "killed");
  EXPECT_TRUE(eventually([&] {
    const char state = stateOf(cut);
    return state == 'Z' || state == 0;
  }));
  // Not waited for any longer: one the stop did not kill is in its sleep.
  yurn::test::reaped(cut, std::chrono::milliseconds(0));

  std::filesystem::remove(dir + "/hold");
  loop = std::make_unique<yurn::test::ReactorLoop>();
  build("");
  rules_->arm(RuleManager::Processor::Command, t + 1);
  EXPECT_TRUE(eventually([&] { return linesOf(killed).size() == 2; })) << readFile(killed);
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(killed).size(), 2u);
  EXPECT_EQ(linesOf(ended).size(), 1u);
}

// On SQLite the server's own writers (the settler's tries, a store run) may
// have every open connection out at the moment the stop puts back the row
// of a running program: SQLite has no network to wait for, so the stop
// opens one, puts the row back and kills the program. It found none idle
// and left the program running, its row out of the queue.
TEST_P(RuleActionsTest, AStopOnSQLiteWithEveryOpenConnectionOutOpensOneToPutBackAProgram) {
  if (GetParam() != dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "a connection may need a network";
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran";
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7004, 7000, 4, 0, "
      "300);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7004, 'echo \"ran $$\" >> \"" +
      ran + "\"; exec sleep 600');");
  const std::int64_t t = now_;
  queue(7004, 5001, t);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const pid_t pid = pidOf(linesOf(ran), "ran");
  ASSERT_TRUE(eventually([&] { return actionQueue().empty(); }));

  // Every open connection, the one the pass may still be giving back too,
  // with room in the pool for more.
  std::vector<dunnel::PooledConnection> out;
  ASSERT_TRUE(eventually([&] {
    while (pool_->active() < pool_->size()) out.push_back(pool_->getConnectionOrException());
    return pool_->active() == static_cast<int>(out.size());
  }));
  ASSERT_LT(pool_->size(), pool_->getMaxConnections());
  const std::string logged = stopWhileRunning(loop, pid).logged;
  out.clear();
  EXPECT_EQ(logged.find("could not be queued again"), std::string::npos) << logged;
  const std::set<std::tuple<long long, long long, long long>> putBack = {{7004, 5001, t}};
  EXPECT_EQ(actionQueue(), putBack);
  EXPECT_TRUE(eventually([&] {
    const char state = stateOf(pid);
    return state == 'Z' || state == 0;
  }));
  yurn::test::reaped(pid, std::chrono::milliseconds(0));
  EXPECT_TRUE(eventually(noChildLeft));
}

// The database's server goes and its address no longer answers while
// programs with a time-out run: the stop leaves them to finish, and, on the
// event loop's thread, asks for no connection, which would wait a connect
// time-out per program.
TEST_P(RuleActionsTest, AStopWhileTheDatabaseDoesNotAnswerLeavesTheProgramsWithoutWaiting) {
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no server to lose";
  constexpr std::size_t kRunning = 3;
  // The drivers' connect time-out.
  constexpr std::chrono::seconds kConnectTimeOut{10};
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran", go = dir + "/go";
  std::string rows;
  for (std::size_t i = 0; i < kRunning; i++) {
    const std::string id = std::to_string(7010 + i);
    rows += "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + id +
            ", 7000, 4, 0, 300);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (" +
            id + ", 'echo \"ran $$\" >> \"" + ran + "\"; " + untilExists(go) + "');";
  }
  // The processors alone reach the database through the proxy, from their
  // start: one replaced under a live rule manager may be in its first pass.
  std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 2);
  build(rows, {}, RuleActions::kPrograms, pool.get());
  StopAtEnd stopped{*this};
  for (std::size_t i = 0; i < kRunning; i++) queue(7010 + i, 5001, now_);
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == kRunning; }));
  EXPECT_TRUE(actionQueue().empty());
  std::vector<pid_t> pids;
  for (const std::string &line : linesOf(ran)) pids.push_back(std::stoi(line.substr(4)));

  proxy.setAway(true, /*silent=*/true);
  const auto begun = std::chrono::steady_clock::now();
  loop.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kConnectTimeOut);
  for (const pid_t pid : pids) {
    const char state = stateOf(pid);
    EXPECT_TRUE(state != 'Z' && state != 0) << state;
  }
  stop();
  EXPECT_TRUE(actionQueue().empty());
  yurn::test::writeFile(go, "");
  for (const pid_t pid : pids) {
    int status = 0;
    const bool ended = endsByItself(pid, status);
    EXPECT_TRUE(ended && WIFEXITED(status));
  }
  EXPECT_TRUE(eventually(noChildLeft));
}

// At the stop the database is asked once, within a bound, whether it can
// take the killed programs' rows again. Through a proxy that forwards, the
// programs are killed and their rows queued again. Behind one that drops
// every packet, the idle connections looking alive, the stop ends within
// its bound and leaves the programs to finish, where it killed them and
// then could not queue their rows again: no row is lost either way.
TEST_P(RuleActionsTest, AStopKillsTheProgramsOnlyWhenTheDatabaseAnswersWithinItsBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr std::size_t kRunning = 3;
  // The drivers' connect time-out, far beyond the stop's bound.
  constexpr std::chrono::seconds kConnectTimeOut{10};
  struct Case {
    const char *name;
    bool dropping;
    std::int64_t firstRow;
  } cases[] = {{"forwarding", false, 7010}, {"dropping", true, 7020}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxiedPrograms> run;
    ASSERT_NO_FATAL_FAILURE(runProxiedPrograms(c.name, c.firstRow, kRunning, run));
    auto &[loop, proxy, go, pool, stopped, pids] = *run;
    EXPECT_TRUE(actionQueue().empty());

    if (c.dropping) proxy->dropAll();
    const auto begun = std::chrono::steady_clock::now();
    loop.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kConnectTimeOut);
    for (const auto &[row, pid] : pids) {
      auto gone = [pid] {
        const char state = stateOf(pid);
        return state == 'Z' || state == 0;
      };
      if (c.dropping)
        EXPECT_FALSE(gone()) << row;
      else
        EXPECT_TRUE(eventually(gone)) << row;
    }
    yurn::test::writeFile(go, "");
    std::set<std::int64_t> endedThemselves;
    for (const auto &[row, pid] : pids) {
      int status = 0;
      // -1: reaped by the stopping loop.
      pid_t reaped = 0;
      if (!eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      } else if (reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        endedThemselves.insert(row);
      }
    }
    // The loss of the network is noticed at last: the stop's use of the
    // database then fails rather than waits.
    if (c.dropping) proxy.reset();
    stop();
    const std::set<std::tuple<long long, long long, long long>> queued = actionQueue();
    for (const auto &[row, pid] : pids)
      EXPECT_TRUE(endedThemselves.count(row) || queued.count({row, 5001, now_})) << row << " lost";
    EXPECT_EQ(endedThemselves.size(), c.dropping ? kRunning : 0);
    EXPECT_EQ(queued.size(), c.dropping ? 0 : kRunning);
    EXPECT_TRUE(eventually(noChildLeft));
    // Rows put back would run in the next case.
    pool_->getConnectionOrException()->execute("DELETE FROM actionqueue");
  }
}

// The stop's first steps have spent its bound (its writes wait a
// millisecond for a held row) when the event loop's end puts back the rows
// of the programs still running: the put-back checks its connection within
// a second of its own. A database a few milliseconds away takes the rows,
// and the programs are killed. One that answers later than that second
// leaves the programs to finish, each line saying why, and is not taken as
// not answering: the rest of the stop gets its connections. The missed
// check took the database as not answering for the rest of the stop, so
// that the statistics and the cache were not saved.
TEST_P(RuleActionsTest, APutBackWhoseCheckMissesItsSecondLeavesTheDatabaseServingTheStop) {
  using namespace std::chrono_literals;
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr std::size_t kRunning = 2;
  // The stop's bound on the database's answers, set as it was asked for.
  constexpr auto kBound = 10s;
  writeWait_ = [] { return 1ms; };
  stopWrites_ = {[](const dunnel::Connection &) { return 1ms; }, {}};
  struct Case {
    const char *name;
    std::chrono::milliseconds delay;
    bool killed;
    std::int64_t firstRow;
  } cases[] = {{"a few milliseconds away", 5ms, true, 7010},
               {"answering later than a second", 1500ms, false, 7020}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxiedPrograms> run;
    ASSERT_NO_FATAL_FAILURE(runProxiedPrograms(c.name, c.firstRow, kRunning, run));
    auto &[loop, proxy, go, pool, stopped, pids] = *run;
    EXPECT_TRUE(actionQueue().empty());

    pool->setAnswerBound(kBound);
    proxy->setDelay(c.delay);
    testing::internal::CaptureStderr();
    loop.reset();
    const std::string logged = testing::internal::GetCapturedStderr();
    for (const auto &[row, pid] : pids) {
      auto gone = [pid] {
        const char state = stateOf(pid);
        return state == 'Z' || state == 0;
      };
      if (c.killed) {
        EXPECT_TRUE(eventually(gone)) << row;
        continue;
      }
      EXPECT_FALSE(gone()) << row;
      EXPECT_NE(logged.find("pid=" + std::to_string(pid) +
                            " still runs at the stop -- left running, as it could not be queued "
                            "again -- no idle database connection answered within 1000 ms\n"),
                std::string::npos)
          << logged;
    }
    {
      // The rest of the stop.
      dunnel::PooledConnection con = pool->getConnectionOrException();
      dunnel::ResultSet &r = con->executeQuery("SELECT 7");
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.getInt(1), 7);
    }
    proxy->setDelay(0ms);
    const std::set<std::tuple<long long, long long, long long>> queued = actionQueue();
    yurn::test::writeFile(go, "");
    for (const auto &[row, pid] : pids) {
      int status = 0;
      // Killed by the stop, no loop reaps it since.
      if (c.killed)
        yurn::test::reaped(pid);
      else
        EXPECT_TRUE(endsByItself(pid, status) && WIFEXITED(status)) << row;
      EXPECT_EQ(queued.count({row, 5001, now_}), c.killed ? 1u : 0u) << row;
    }
    stop();
    pool->setAnswerBound(0ms);
    EXPECT_TRUE(eventually(noChildLeft));
    // Rows put back would run in the next case.
    pool_->getConnectionOrException()->execute("DELETE FROM actionqueue");
  }
}

// The stop meets a program whose pass has not cleaned up its row yet (the
// database refused it, the row is left to the settler): the row is still
// due, so the program is left to finish rather than killed, its line saying
// why, and the row's cleanup takes it once the database does: the program
// runs once. The line gave no reason.
TEST_P(RuleActionsTest, AProgramWhoseRowIsStillDueAtTheStopIsLeftToFinishAndItsLineSaysWhy) {
  using namespace std::chrono_literals;
  // The refusal is the one write lock's, which keeps the put-back from the
  // row too: the held row's case above.
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "rows held one by one";
  writeWait_ = [] { return 1ms; };
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran", go = dir + "/go";
  build(waitingPrograms(7010, 1, ran, go));
  queue(7010, 5001, now_);
  // Two idle ones are left: one for the stop to learn that the database
  // answers, one for a round of the settler, retrying the row, that the
  // stop may come in.
  {
    dunnel::PooledConnection one = pool_->getConnectionOrException(),
                             two = pool_->getConnectionOrException();
  }
  const Outage refusing = outage();
  actions_->processCommand();
  ASSERT_TRUE(eventually([&] { return linesOf(ran).size() == 1; }));
  const pid_t pid = programsOf(linesOf(ran)).at(7010);
  const std::set<std::tuple<long long, long long, long long>> due = {{7010, 5001, now_}};
  EXPECT_EQ(actionQueue(), due);

  endLoopLeavingRunning(loop, pid, "its row is still due, for a cleanup under way to take");
  outageOver();
  stop();
  EXPECT_TRUE(actionQueue().empty());
  yurn::test::writeFile(go, "");
  int status = 0;
  EXPECT_TRUE(endsByItself(pid, status) && WIFEXITED(status));
  EXPECT_EQ(linesOf(ran).size(), 1u);
  EXPECT_TRUE(eventually(noChildLeft));
}

// The network drops the database's packets after the stop's event loop has
// killed the programs: their rows were put back before, on the connection
// that answered its check, and the rest of the stop ends within its bound.
// Before, the put-back came after the kill, and then found no connection.
TEST_P(RuleActionsTest, APutBackBehindANetworkGoneSilentEndsWithinItsBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr std::size_t kRunning = 3;
  // The drivers' connect time-out, far beyond the stop's bound.
  constexpr std::chrono::seconds kConnectTimeOut{10};
  std::optional<ProxiedPrograms> run;
  ASSERT_NO_FATAL_FAILURE(runProxiedPrograms("programs", 7010, kRunning, run));
  auto &[loop, proxy, go, pool, stopped, pids] = *run;

  loop.reset();
  for (const auto &[row, pid] : pids)
    EXPECT_TRUE(eventually([pid] {
      const char state = stateOf(pid);
      return state == 'Z' || state == 0;
    })) << row;
  // No pass of the processors meets the silence: the rule manager goes
  // first, as at the server's stop.
  rules_.reset();
  proxy->dropAll();
  testing::internal::CaptureStderr();
  auto stopping = std::async(std::launch::async, [this] { stop(); });
  const bool ended = stopping.wait_for(kConnectTimeOut) == std::future_status::ready;
  // Else the proxy's end lets the stop go on.
  if (!ended) proxy.reset();
  stopping.get();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_EQ(std::string::npos, logged.find("could not be queued again")) << logged;
  const std::set<std::tuple<long long, long long, long long>> queued = actionQueue();
  for (const auto &[row, pid] : pids)
    EXPECT_TRUE(queued.count({row, 5001, now_})) << row << " lost";
  yurn::test::writeFile(go, "");
  for (const auto &[row, pid] : pids) yurn::test::reaped(pid);
  EXPECT_TRUE(eventually(noChildLeft));
  // The loss of the network is noticed at last: the pool's end closes the
  // connections left rather than waits on them.
  proxy.reset();
}

// The connection that answered the stop's check takes the put-back before
// any sweep of the idle connections (a pool that keeps none), and the rows
// are queued again.
TEST_P(RuleActionsTest, RowsKilledAtTheStopAreQueuedAgainAfterTheIdleConnectionsWereReaped) {
  constexpr std::size_t kRunning = 2;
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string ran = dir + "/ran", go = dir + "/go";
  std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(database_->url(), 0, 4);
  StopAtEnd stopped{*this};
  const std::map<std::int64_t, pid_t> pids =
      runWaitingPrograms(7030, kRunning, ran, go, pool.get());
  ASSERT_EQ(pids.size(), kRunning);

  // No pass of the processors has the one idle connection out meanwhile:
  // the put-back would find none idle and leave the programs running.
  rules_.reset();
  loop.reset();
  for (const auto &[row, pid] : pids) yurn::test::reaped(pid);
  pool->reapConnections();
  stop();
  const std::set<std::tuple<long long, long long, long long>> queued = actionQueue();
  for (const auto &[row, pid] : pids)
    EXPECT_TRUE(queued.count({row, 5001, now_})) << row << " lost";
  yurn::test::writeFile(go, "");
  EXPECT_TRUE(eventually(noChildLeft));
}

// The processors go while their programs run, before the event loop's stop
// (which the server's order never has, a test may): the stop kills none of
// them, as nothing would queue their rows again, and reaches no pool
// through the processors, whose pool may have gone with them.
TEST_P(RuleActionsTest, AStopAfterTheProcessorsWentLeavesTheirProgramsAndTheirPoolAlone) {
  struct Case {
    const char *name;
    bool poolGone;
    std::int64_t row;
  } cases[] = {{"pool kept", false, 7010}, {"pool gone", true, 7020}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = std::make_unique<yurn::test::ReactorLoop>();
    const std::string dir = path(c.name);
    std::filesystem::create_directory(dir);
    const std::string ran = dir + "/ran", go = dir + "/go";
    std::unique_ptr<dunnel::ConnectionPool> pool =
        dunnel::test::startedPool(database_->url(), 2, 2);
    const std::map<std::int64_t, pid_t> pids = runWaitingPrograms(c.row, 1, ran, go, pool.get());
    ASSERT_EQ(pids.size(), 1u);
    const pid_t pid = pids.at(c.row);

    stop();
    if (c.poolGone) pool.reset();
    endLoopLeavingRunning(loop, pid, "the alert processors had stopped before");
    yurn::test::writeFile(go, "");
    int status = 0;
    const bool ended = endsByItself(pid, status);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(actionQueue().empty());
    EXPECT_TRUE(eventually(noChildLeft));
  }
}

// The settling of started programs fails as the database ends the
// transaction itself (SQLite at an I/O error; here a trigger's ROLLBACK):
// the failure logged is that one, where the refused rollback after it
// ("cannot rollback - no transaction is active") hid it, and the row stays
// due until the database takes its settling, its program not run again. The
// pass raised the failure and the next ran the program again. Where only the
// statement fails (PostgreSQL, MySQL) the same holds.
TEST_P(RuleActionsTest, AFailedSettleLogsItsOwnFailureAndLeavesTheRowDueWithoutARunAgain) {
  yurn::test::ReactorLoop loop;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(programRows(script, dir, 0, 1));
  pool_->getConnectionOrException()->execute(dunnel::test::pick<std::string>(
      GetParam(),
      "CREATE TRIGGER outage BEFORE DELETE ON actionqueue BEGIN SELECT RAISE(ROLLBACK, "
      "'database outage'); END;",
      "CREATE FUNCTION outage() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'database outage'; "
      "END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER outage BEFORE DELETE ON actionqueue FOR EACH ROW EXECUTE FUNCTION outage();",
      "CREATE TRIGGER outage BEFORE DELETE ON actionqueue FOR EACH ROW SIGNAL SQLSTATE '45000' SET "
      "MESSAGE_TEXT='database outage'"));
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  testing::internal::CaptureStderr();
  actions_->processCommand();
  const std::string started = dir + "/started";
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == 1; }));
  // Passes and the settler's rounds meanwhile: were it too short, the test
  // would prove less, never fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  actions_->processCommand();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("database outage"), std::string::npos) << logged;
  const std::set<std::tuple<long long, long long, long long>> due = {{7003, 5100, t}};
  EXPECT_EQ(actionQueue(), due);

  pool_->getConnectionOrException()->execute(
      dunnel::test::pick<std::string>(GetParam(), "DROP TRIGGER outage",
                                      "DROP TRIGGER outage ON actionqueue", "DROP TRIGGER outage"));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  actions_->processCommand();
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), std::vector<std::string>{"e0"});
}

// Another session holds a program's row (a transaction left open at a
// database prompt; on SQLite the write lock): each place freed starts the
// next program behind it, and the held row's program runs once. Where rows
// are held one by one it waits for the row, as a mail does, and starts once
// let go; on SQLite, whose lock holds every row, it starts, and its row,
// once let go, is settled without its program running again. The pass
// waited for the row with no bound (MariaDB's own), leaving every place
// behind it free; on SQLite it failed and the next ran the program again.
TEST_P(RuleActionsTest, ProgramsBehindAHeldRowStartAndItsOwnRunsOnce) {
  yurn::test::ReactorLoop loop;
  constexpr std::size_t kEvents = 3;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  // Longer than the test waits for the programs behind the row.
  writeWait_ = [] { return std::chrono::milliseconds(60000); };
  build(programRows(script, dir, 0, kEvents), {}, 1);
  const std::int64_t t = now_;
  for (std::size_t i = 0; i < kEvents; i++) queue(7003, 5100 + static_cast<std::int64_t>(i), t);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  hold(*holder, 7003, 5100);
  rules_->arm(RuleManager::Processor::Command, t);
  const std::string started = dir + "/started";
  const bool oneByOne = GetParam() != dunnel::test::Dialect::SQLite;
  const std::size_t during = oneByOne ? kEvents - 1 : kEvents;
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == during; })) << readFile(started);
  // On SQLite the others wait for the lock too; on MariaDB a delete that
  // scans a table this small meets the held row as well.
  if (GetParam() == dunnel::test::Dialect::PostgreSQL) {
    const std::set<std::tuple<long long, long long, long long>> held = {{7003, 5100, t}};
    EXPECT_TRUE(eventually([&] { return actionQueue() == held; }));
  }
  if (oneByOne) {
    // A pass that meets the row again leaves it too.
    actions_->processCommand();
    EXPECT_TRUE(eventually(noChildLeft));
    EXPECT_EQ(linesOf(started).size(), during) << readFile(started);
  }
  holder->rollback();
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  actions_->processCommand();
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), oneByOne ? (std::vector<std::string>{"e1", "e2", "e0"})
                                       : (std::vector<std::string>{"e0", "e1", "e2"}));
}

// Another session holds the row of a program that started and whose
// cleanup the database refused, so that the settler tries again and again
// to settle it: meanwhile reports go on
// queueing new rows, each at once. On MariaDB the settler's statement
// waited for the held row the whole lock bound, and its lock waiting in
// line closed the gap before that row to new rows of a rule's action row
// listed before it: every report's event batch waited with it, and agents
// were taken for silent.
TEST_P(RuleActionsTest, RowsQueuedWhileTheSettlerRetriesAHeldRowGoInAtOnce) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  yurn::test::ReactorLoop loop;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  // Longer than the test queues rows.
  writeWait_ = [] { return std::chrono::milliseconds(60000); };
  // 7001: an action row listed before the program's.
  build(programRows(script, dir, 0, 8) +
        "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);");
  const std::int64_t t = now_;
  queue(7003, 5100, t);
  // The pass's cleanup refused, its row is the settler's; then held.
  const Outage refusing = outage();
  actions_->processCommand();
  const std::string started = dir + "/started";
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 1; })) << readFile(started);
  dunnel::PooledConnection holder = holdAlone(7003, 5100);
  outageOver();
  // Well within the settler's first wait for the held row, which begins
  // at its round after the outage.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (std::int64_t event = 6000; std::chrono::steady_clock::now() < until; event++) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->setLockWait(std::chrono::milliseconds(1000));
    try {
      con->execute(
          "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (7001, "
          "?, ?, ?)",
          event, t, t);
    } catch (const dunnel::SQLException &e) {
      ADD_FAILURE() << event << ": " << e.message();
      break;
    }
  }
  letGo(std::move(holder));
  EXPECT_TRUE(eventually([&] {
    for (const auto &row : actionQueue())
      if (std::get<1>(row) == 5100) return false;
    return true;
  }));
  EXPECT_EQ(linesOf(started), std::vector<std::string>{"e0"});
}

// On SQLite the one write lock is the server's own writers' too (an event
// batch, a statistics store): the pass's cleanup waits for it as they do,
// all of it in the pass, rather than failing at once and leaving every row
// to the settler, a transaction each, and the rest to the next pass.
TEST_P(RuleActionsTest, APassMeetingTheWriteLockBrieflyHeldOnSQLiteDoesItsWholeCleanup) {
  if (GetParam() != dunnel::test::Dialect::SQLite) GTEST_SKIP() << "one write lock on SQLite";
  yurn::test::ReactorLoop loop;
  constexpr std::int64_t kEvents = 3;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  // 7005: a program action without a program, handled by the cleanup.
  build(programRows(script, dir, 0, kEvents) +
        "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7005, 7000, 4, 0);");
  const std::int64_t t = now_;
  for (std::int64_t i = 0; i < kEvents; i++) queue(7003, 5100 + i, t);
  queue(7005, 5100, t);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  hold(*holder, 7003, 5100);
  auto letGo = std::async(std::launch::async, [&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder->rollback();
  });
  actions_->processCommand();
  // Read at once: the settler would settle the rows once the lock is let go.
  EXPECT_TRUE(actionQueue().empty());
  letGo.get();
  holder = {};
  const std::string started = dir + "/started";
  EXPECT_TRUE(eventually(noChildLeft));
  // Started together, they note themselves in any order.
  const std::vector<std::string> ran = linesOf(started);
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0", "e1", "e2"}));
}

// Another session holds the rows of programs that ran and ended, and whose
// cleanup the database refused, when the stop comes: the stop ends within
// its bound, logs that they run again at the next start, and leaves them
// due. The stop waited until the session let go (104 s on PostgreSQL,
// MariaDB's own 50 s).
TEST_P(RuleActionsTest, AStopWithTheHeldRowsOfProgramsThatEndedEndsWithinItsBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  yurn::test::ReactorLoop loop;
  constexpr auto kBound = std::chrono::seconds(2);
  // What is left of the stop's bound once it has begun, as the hosts give it.
  auto deadline = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  writeWait_ = [deadline, kBound] {
    const auto end = deadline->load();
    if (end == std::chrono::steady_clock::time_point{}) return std::chrono::milliseconds(kBound);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()));
  };
  constexpr std::int64_t kEvents = 3;
  const auto [started, due] = queueNotingPrograms(kEvents);
  const Outage refusing = outage();
  testing::internal::CaptureStderr();
  actions_->processCommand();
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == std::size_t{kEvents}; }));
  EXPECT_TRUE(eventually(noChildLeft));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  // An idle one is left for the settler and the stop to find answering.
  pool_->getConnectionOrException();
  holder->beginTransaction();
  for (std::int64_t i = 0; i < kEvents; i++) hold(*holder, 7003, 5100 + i);
  outageOver();
  std::promise<void> early;
  auto letGo = std::async(std::launch::async, [&holder, kBound, done = early.get_future()] {
    done.wait_for(kBound * 10);
    holder->rollback();
  });

  const auto began = std::chrono::steady_clock::now();
  deadline->store(began + kBound);
  stop();
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string logged = testing::internal::GetCapturedStderr();
  early.set_value();
  letGo.get();
  holder = {};
  // The settler's wait begun before the stop, then what is left of it.
  EXPECT_LT(took, kBound * 2) << logged;
  EXPECT_NE(logged.find("alert programs that ran could not be cleaned up -- they run again at the "
                        "next start"),
            std::string::npos)
      << logged;
  EXPECT_EQ(actionQueue(), due);
}

// Another session holds the queued rows of due programs (a transaction left
// open at a database prompt) when the stop comes: their programs wait for
// the rows, as mails do, the stop ends within its bound and leaves the rows
// due, and once they are let go the next start runs each program once. The
// programs started during the hold, and their rows, which the stop could
// not settle, ran them again after the start.
TEST_P(RuleActionsTest, ProgramsOfRowsHeldAcrossAStopRunOnceAfterTheStart) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  constexpr auto kBound = std::chrono::seconds(2);
  writeWait_ = [kBound] { return std::chrono::milliseconds(kBound); };
  constexpr std::int64_t kEvents = 3;
  const auto [started, due] = queueNotingPrograms(kEvents);
  dunnel::PooledConnection holder = holdAlone(7003, 5100);
  for (std::int64_t i = 1; i < kEvents; i++) hold(*holder, 7003, 5100 + i);
  // An idle one is left for the stop to find answering.
  pool_->getConnectionOrException();
  actions_->processCommand();
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_TRUE(linesOf(started).empty()) << readFile(started);

  loop.reset();
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound * 2);
  EXPECT_EQ(actionQueue(), due);
  letGo(std::move(holder));

  loop = std::make_unique<yurn::test::ReactorLoop>();
  build("");
  rules_->arm(RuleManager::Processor::Command, now_);
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() >= std::size_t{kEvents}; }));
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
  EXPECT_TRUE(eventually(noChildLeft));
  const std::vector<std::string> ran = linesOf(started);
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0", "e1", "e2"}));
}

// A program row another session held, let go while a backlog behind it
// runs, starts at the next place freed: a pass passes over a held row for a
// second only. It waited until the run of the task ended, with the whole
// backlog started.
TEST_P(RuleActionsTest, AHeldRowLetGoDuringABacklogStartsAtTheNextPlace) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  using namespace std::chrono_literals;
  yurn::test::ReactorLoop loop;
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string slow = dir + "/slow", started = dir + "/started";
  yurn::test::writeFile(slow, "");
  // Each keeps the one place until slow is gone.
  const std::string script = write("note.sh",
                                   "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n"
                                   "while [ -e \"$1/slow\" ]; do sleep 0.1; done\n");
  build(programRows(script, dir, 0, 4), {}, 1);
  for (std::int64_t i = 0; i < 4; i++) queue(7003, 5100 + i, now_);
  dunnel::PooledConnection holder = holdAlone(7003, 5100);
  rules_->arm(RuleManager::Processor::Command, now_);
  ASSERT_TRUE(eventually([&] { return linesOf(started).size() == 1; })) << readFile(started);
  const auto found = std::chrono::steady_clock::now();
  letGo(std::move(holder));
  // Past the pause a pass gives a held row: were it too short, the test
  // would prove less, never fail.
  EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - found > 1500ms; }));
  std::filesystem::remove(slow);
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == 4; })) << readFile(started);
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), (std::vector<std::string>{"e1", "e0", "e2", "e3"}));
}

// Another session holds a later row of a due program's alert (at a database
// prompt): the pass takes the due row, runs its program and settles the row
// by its whole key, so that a stop then leaves nothing to run again. On
// MariaDB the settling statement met the held row and left the started row
// to the settler, and after the stop its program ran again.
TEST_P(RuleActionsTest, AHeldLaterRowOfAnAlertLeavesItsDueRowToThePass) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  auto loop = std::make_unique<yurn::test::ReactorLoop>();
  const auto [started, due] = queueNotingPrograms(1);
  const std::int64_t later = now_ + 60;
  pool_->getConnectionOrException()->execute(
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (7003, 5100, "
      "?, ?)",
      now_.load(), later);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  if (GetParam() == dunnel::test::Dialect::MySQL)
    holder->execute("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  holder->beginTransaction();
  {
    dunnel::ResultSet &r = holder->executeQuery(
        "SELECT 1 FROM actionqueue WHERE actionrowid=7003 AND eventid=5100 AND process_at=? FOR "
        "UPDATE",
        later);
    while (r.next()) {
    }
  }
  actions_->processCommand();
  EXPECT_TRUE(eventually(noChildLeft));
  const std::set<std::tuple<long long, long long, long long>> left = {{7003, 5100, later}};
  EXPECT_EQ(actionQueue(), left);
  loop.reset();
  stop();
  letGo(std::move(holder));

  loop = std::make_unique<yurn::test::ReactorLoop>();
  build("");
  actions_->processCommand();
  EXPECT_TRUE(eventually(noChildLeft));
  EXPECT_EQ(linesOf(started), std::vector<std::string>{"e0"});
}

// Late in a stop what is left of its bound may be no wait at all: a mail
// run meeting a held row then still sends the alerts of the rows not held.
// On MariaDB its locking read failed ("Got error 1 ... during COMMIT") and
// it sent none.
TEST_P(RuleActionsTest, AMailRunWithNoWaitLeftSendsTheAlertsOfTheRowsNotHeld) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  writeWait_ = [] { return std::chrono::milliseconds(1); };
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');");
  queue(7001, 5001, now_);
  queue(7001, 5002, now_);
  dunnel::PooledConnection holder = holdAlone(7001, 5001);
  EXPECT_NO_THROW(actions_->processMail());
  EXPECT_EQ(awaitSent(mail_, 1).size(), 1u);
  const std::set<std::tuple<long long, long long, long long>> held = {{7001, 5001, now_}};
  EXPECT_EQ(actionQueue(), held);
  letGo(std::move(holder));
}

// A mail run meeting a row another session holds ends within the bound,
// its mail not sent: on SQLite, whose write lock it is, it fails; where rows
// are held one by one it leaves the row due. The run after the row is let
// go sends it once. The run waited with no bound (MariaDB's own, 50 s).
TEST_P(RuleActionsTest, AMailRunMeetingAHeldRowEndsWithinTheBoundAndTheNextSendsItOnce) {
  constexpr auto kBound = std::chrono::seconds(2);
  writeWait_ = [kBound] { return std::chrono::milliseconds(kBound); };
  build(
      "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');");
  queue(7001, 5001, now_);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  hold(*holder, 7001, 5001);
  // Let go however the run ends, so that a run without a bound ends too.
  std::promise<void> early;
  auto letGo = std::async(std::launch::async, [&holder, kBound, done = early.get_future()] {
    done.wait_for(kBound * 5);
    holder->rollback();
  });
  const auto began = std::chrono::steady_clock::now();
  if (GetParam() == dunnel::test::Dialect::SQLite)
    EXPECT_THROW(actions_->processMail(), dunnel::SQLException);
  else
    actions_->processMail();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound * 2);
  EXPECT_TRUE(mail_.sent().empty());
  EXPECT_EQ(actionQueue().size(), 1u);
  early.set_value();
  letGo.get();

  actions_->processMail();
  EXPECT_EQ(awaitSent(mail_, 1).at(0).recipients, std::vector<std::string>{"ops@example.com"});
  EXPECT_TRUE(actionQueue().empty());
}

// Another session holds the queued row of one of two events: the run sends
// the other event's alert while the row is held, and the held one's once it
// is let go, each once, for mail through a mail server and for chat, with a
// repeating row too. Each run waited for the held row until the bound and
// failed, its messages dropped, so that one held row stopped every alert of
// its kind.
TEST_P(RuleActionsTest, ARunSendsTheAlertsOfTheRowsNotHeldAndTheHeldOneOnceLetGo) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  test::MailPeer peer({});
  ASSERT_NE(peer.port(), 0) << peer.log();
  // Longer than the test waits for the mail of the row not held.
  writeWait_ = [] { return std::chrono::milliseconds(60000); };
  build(mailServerRow(peer.port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0), "
            "(7002, 7000, 1, 60), (7003, 7000, 3, 0);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'a@example.com'), "
            "(7002, 'b@example.com'), (7003, 'c@chat.example.com');",
        SMTP::factory({}));
  const std::string held = "Checksum failed -- svc&A on h1",
                    free = "Connection succeeded -- svc&A on h<2>";
  struct Case {
    const char *name;
    std::int64_t row;
    bool mail;
    // The queue once both are sent: 5001's repetition stays (5002 has ended).
    std::set<std::tuple<long long, long long, long long>> left;
    // 5001 has a rescheduled row due too, and only that one is held: the
    // pair waits whole, or its message would go again with the held row.
    bool twin = false;
  };
  const std::int64_t t = now_;
  const Case cases[] = {
      {"mail", 7001, true, {}},
      {"repeating mail", 7002, true, {{7002, 5001, t + 60}}},
      {"chat", 7003, false, {}},
      {"a repeating mail's rescheduled row", 7002, true, {{7002, 5001, t + 60}}, true},
  };
  std::size_t mails = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto subjects = [&] {
      std::vector<std::string> all;
      if (c.mail)
        for (const test::MailPeer::Mail &mail : peer.mails()) all.push_back(mail.subject);
      else
        for (const Sent &sent : instant_.sent()) all.push_back(sent.subject);
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.mail ? mails : 0));
      return all;
    };
    const auto processor = c.mail ? RuleManager::Processor::Smtp : RuleManager::Processor::Xmpp;
    queue(c.row, 5001, t);
    queue(c.row, 5002, t);
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    if (c.twin) {
      pool_->getConnectionOrException()->execute(
          "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (?, "
          "5001, ?, ?)",
          c.row, t - 61, t - 1);
      dunnel::ResultSet &r = holder->executeQuery(
          "SELECT 1 FROM actionqueue WHERE actionrowid=? AND eventid=5001 AND process_at=? FOR "
          "UPDATE",
          c.row, t - 1);
      while (r.next()) {
      }
    } else
      hold(*holder, c.row, 5001);
    rules_->arm(processor, t);
    EXPECT_TRUE(eventually([&] { return subjects().size() == 1; })) << peer.log();
    EXPECT_EQ(subjects(), std::vector<std::string>{"Ostrane: " + free});
    holder->rollback();
    // The next run, armed as a report's row arms it.
    rules_->arm(processor, t);
    EXPECT_TRUE(eventually([&] { return subjects().size() == 2; })) << peer.log();
    EXPECT_TRUE(eventually([&] { return actionQueue() == c.left; }));
    // No run sends either again.
    if (c.mail)
      actions_->processMail();
    else
      actions_->processInstant();
    EXPECT_TRUE(eventually([&] { return alerts_->queued() + alerts_->deferred() == 0; }));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Ostrane: " + free, "Ostrane: " + held}));
    pool_->getConnectionOrException()->execute("DELETE FROM actionqueue");
    mails = peer.mails().size();
  }
}

// One row of many of an action row held by its whole key, on MariaDB
// without a gap lock: the run's cleanup of the rows it took meets none but
// its own. Deleting them in one statement scanned the held row and waited
// for it, every mail held back with it.
TEST_P(RuleActionsTest, ARunsCleanupWaitsForNoRowBesideTheOnesItTook) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  test::MailPeer peer({});
  ASSERT_NE(peer.port(), 0) << peer.log();
  // Longer than the test waits for the mail of the rows not held.
  writeWait_ = [] { return std::chrono::milliseconds(60000); };
  build(mailServerRow(peer.port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, "
            "'a@example.com');" +
            mailEvents(5010, 8),
        SMTP::factory({}));
  // The command processor's first run, a second after the start, is over
  // before the row is held, so that only the mail run meets it.
  ASSERT_TRUE(
      eventually([&] { return rules_->task(RuleManager::Processor::Command).nextRun() == 0; }));
  actions_->processCommand();
  const std::int64_t t = now_;
  for (int i = 0; i < 8; i++) queue(7001, 5010 + i, t);
  dunnel::PooledConnection holder = holdAlone(7001, 5013);
  rules_->arm(RuleManager::Processor::Smtp, t);
  EXPECT_TRUE(eventually([&] { return peer.mails().size() == 1; })) << peer.log();
  const std::set<std::tuple<long long, long long, long long>> held = {{7001, 5013, t}};
  EXPECT_TRUE(eventually([&] { return actionQueue() == held; }));
  letGo(std::move(holder));
  rules_->arm(RuleManager::Processor::Smtp, t);
  EXPECT_TRUE(eventually([&] { return peer.mails().size() == 2; })) << peer.log();
  EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
}

// Another session holds one queued mail row, on MariaDB without a gap lock,
// while programs are due: the program pass runs its programs and settles
// its rows, those of a program action without a program and those of an
// ended event, and meets no mail row; the mail run then sends the alerts of
// every row not held, at once. The pass's cleanup scanned the queue's due
// range, locking the mail rows it met and failing at the held one, so that
// the rows without a program stayed while the hold lasted and mail runs
// skipped the rows it had locked.
TEST_P(RuleActionsTest, AProgramPassMeetsNoMailRowAnotherSessionHolds) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "the one write lock holds every row";
  yurn::test::ReactorLoop loop;
  test::MailPeer peer({});
  ASSERT_NE(peer.port(), 0) << peer.log();
  writeWait_ = [] { return std::chrono::milliseconds(60000); };
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  // 7005: a program action without a program, repeated; 5102 has ended.
  build(mailServerRow(peer.port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0), "
            "(7005, 7000, 4, 60);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, "
            "'a@example.com');" +
            mailEvents(5010, 8) + programRows(script, dir, 0, 3) +
            "UPDATE event SET active=0 WHERE id=5102;",
        SMTP::factory({}));
  ASSERT_TRUE(
      eventually([&] { return rules_->task(RuleManager::Processor::Command).nextRun() == 0; }));
  actions_->processCommand();
  const std::int64_t t = now_;
  // Mail rows first in the due range, around the held one.
  for (int i = 0; i < 8; i++) queue(7001, 5010 + i, t - 10);
  queue(7003, 5100, t);
  queue(7003, 5101, t);
  queue(7005, 5100, t);
  pool_->getConnectionOrException()->execute(
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (7005, "
      "5102, ?, ?)",
      t - 60, t + 60);
  dunnel::PooledConnection holder = holdAlone(7001, 5013);
  actions_->processCommand();
  const std::string started = dir + "/started";
  EXPECT_TRUE(eventually([&] { return linesOf(started).size() == 2; })) << readFile(started);
  // Read at once: the settler would settle the started rows later, but
  // nothing else the others.
  std::set<std::tuple<long long, long long, long long>> left = {{7005, 5100, t + 60}};
  for (int i = 0; i < 8; i++) left.emplace(7001, 5010 + i, t - 10);
  EXPECT_EQ(actionQueue(), left);
  rules_->arm(RuleManager::Processor::Smtp, t);
  EXPECT_TRUE(eventually([&] { return peer.mails().size() == 1; })) << peer.log();
  EXPECT_EQ(peer.mails().at(0).subject, "Ostrane: 7 events");
  letGo(std::move(holder));
  rules_->arm(RuleManager::Processor::Smtp, t);
  EXPECT_TRUE(eventually([&] { return peer.mails().size() == 2; })) << peer.log();
  // Started together, they note themselves in any order, each once.
  const std::vector<std::string> ran = linesOf(started);
  EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
            (std::multiset<std::string>{"e0", "e1"}));
}

// A run that met no database connection, or a statement that failed, armed
// nothing, so that rows due before an outage waited for an unrelated event
// to fire a rule. Each such run of mail and of programs is tried again
// until the database serves, with no new event; the run that handles the
// rows leaves nothing armed.
TEST_P(RuleActionsTest, ARunThatCannotUseTheDatabaseIsTriedAgainUntilItsRowsAreHandled) {
  yurn::test::ReactorLoop loop;
  test::MailPeer peer({});
  ASSERT_NE(peer.port(), 0) << peer.log();
  const std::string dir = path("programs");
  std::filesystem::create_directory(dir);
  const std::string script = write("note.sh", "echo \"$TAVRO_DESCRIPTION\" >> \"$1/started\"\n");
  build(mailServerRow(peer.port()) +
            "INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (7001, 7000, 1, 0);"
            "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7001, 'ops@example.com');" +
            programRows(script, dir, 0, 1),
        SMTP::factory({}));
  const std::string started = dir + "/started";
  // The command processor's first run, a second after the start, is over.
  ASSERT_TRUE(
      eventually([&] { return rules_->task(RuleManager::Processor::Command).nextRun() == 0; }));
  struct Case {
    const char *name;
    RuleManager::Processor processor;
    bool noConnection;  // else a statement fails
  };
  const Case cases[] = {
      {"mail without a connection", RuleManager::Processor::Smtp, true},
      {"mail with a failing statement", RuleManager::Processor::Smtp, false},
      {"programs without a connection", RuleManager::Processor::Command, true},
      {"programs with a failing statement", RuleManager::Processor::Command, false},
  };
  std::size_t mails = 0, programs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool mail = c.processor == RuleManager::Processor::Smtp;
    if (mail)
      queue(7001, 5001, now_);
    else
      queue(7003, 5100, now_);
    {
      std::vector<dunnel::PooledConnection> held;
      if (c.noConnection) {
        held = dunnel::test::everyConnection(*pool_);
      } else {
        pool_->getConnectionOrException()->execute("ALTER TABLE actionrowtarget RENAME TO parked");
      }
      auto run = [&] { mail ? actions_->processMail() : actions_->processCommand(); };
      if (c.noConnection)
        run();
      else
        EXPECT_THROW(run(), dunnel::SQLException);
      // Armed for the second after it, not for the next flush; on a loaded
      // machine that run may be under way, failing as this one did, and it
      // arms the next.
      time_t next = 0;
      EXPECT_TRUE(eventually([&] { return (next = rules_->task(c.processor).nextRun()) != 0; }));
      EXPECT_LE(next, time(nullptr) + 2);
      if (!c.noConnection)
        pool_->getConnectionOrException()->execute("ALTER TABLE parked RENAME TO actionrowtarget");
    }
    if (mail)
      EXPECT_TRUE(eventually([&] { return peer.mails().size() == mails + 1; })) << peer.log();
    else
      EXPECT_TRUE(eventually([&] { return linesOf(started).size() == programs + 1; }));
    EXPECT_TRUE(eventually([&] { return actionQueue().empty(); }));
    EXPECT_TRUE(eventually([&] { return rules_->task(c.processor).nextRun() == 0; }));
    mails = peer.mails().size();
    programs = linesOf(started).size();
  }
  EXPECT_EQ(mails, 2u);
  EXPECT_EQ(linesOf(started), (std::vector<std::string>{"e0", "e0"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, RuleActionsTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
