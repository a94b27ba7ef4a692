// The alert rules servlet behind a real connector with Basic login, over the
// rule manager and the alert manager of a scratch database of each dialect:
// a rule's way through create, list, update, switching and delete with the
// rows it leaves, the refusals that store nothing, the test message through
// a real mail server, and the test program as an alert program runs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/MailPeerSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/AlertManager.hpp"
#include "core/RuleManager.hpp"
#include "core/SMTP.hpp"
#include "core/XMPP.hpp"
#include "ostrane/AlertServlet.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;
using yurn::test::Reply;

const std::string kAdmin = basic("admin:secret");
const std::string kViewer = basic("viewer:secret");
constexpr long long kViewerId = 10;

// The admin (7, of the built-in administrator role) and a viewer without a
// role; a rule "Seeded" (id 50) with a mail action (51) that has two
// actions queued; a program time-out of one second.
std::string seed() {
  const std::string sha = shaForm("secret");
  return "UPDATE users SET password='" + sha +
         "' WHERE id=7;"
         "INSERT INTO users (id, uname, password, email) VALUES (10, 'viewer', '" +
         sha +
         "', 'viewer@example.com');"
         "UPDATE ostrane SET programtimeout=1;"
         "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
         "(50, 1, 1, 'Seeded', 1, 0);"
         "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
         "(51, 50, 1, 0, -1);"
         "INSERT INTO actionrowtarget (actionrowid, target) VALUES (51, 'ops@example.com');"
         "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES "
         "(51, 1, 1, 1), (51, 2, 1, 1);";
}

std::string encode(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A form body of name=value pairs in order; a name may repeat.
using Form = std::vector<std::pair<std::string, std::string>>;

std::string body(const Form &form) {
  std::string out;
  for (const auto &[name, value] : form)
    out += (out.empty() ? "" : "&") + name + "=" + encode(value);
  return out;
}

class AlertServletTest : public test::ServletFixture {
 protected:
  AlertServletTest() : ServletFixture(seed(), 4) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::MailPeer::Settings mail;
    mail.refuse = {"nobody@example.com"};
    peer_ = std::make_unique<test::MailPeer>(mail);
    ASSERT_NE(peer_->port(), 0) << peer_->log();
    execute(
        "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
        "VALUES (60, '127.0.0.1', " +
        std::to_string(peer_->port()) + ", NULL, NULL, 0, 1);");
    scheduler_ = std::make_unique<yurn::Scheduler>(1);
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, *scheduler_, manager_->hosts());
    alerts_ = std::make_unique<AlertManager>(
        *pool_, observable_, manager_->messageFormats(), sequence_, SMTP::factory({}),
        [](dunnel::Connection &con) -> std::unique_ptr<Transport> {
          return std::make_unique<XMPP>(con);
        });

    std::filesystem::create_directories(path("admin/alerts"));
    yurn::test::writeFile(path("admin/alerts/index.csp"),
                          "alerts admin=<?cs var:Request.Param.IsAdmin ?>");
    // Started programs end through the reactor's child watcher.
    serve(path(), {"/admin/*"}, [this](yurn::Context &root) {
      root.addServlet(
          "AlertServlet", "/admin/alerts/*",
          std::make_unique<AlertServlet>(*runner_, *rules_, *alerts_, manager_->messageFormats(),
                                         manager_->users(), observable_, sequence_));
    });
  }

  void TearDown() override {
    stopServing();
    alerts_.reset();
    rules_.reset();
    scheduler_.reset();
    peer_.reset();
    ServletFixture::TearDown();
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  // The rows of query, columns joined by '|', rows ended by '\n'.
  std::string rows(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(query);
    std::string out;
    while (r.next()) {
      for (int i = 1; i <= r.getColumnCount(); i++)
        out += (i > 1 ? "|" : "") + std::string(r.getString(i).value_or("NULL"));
      out += '\n';
    }
    return out;
  }

  Reply post(const std::string &path, const Form &form, const std::string &user = kAdmin) {
    return postForm(path, user, body(form));
  }
  Reply get(const std::string &path, const std::string &user = kAdmin) {
    return request("GET", path, user);
  }
  // A post that starts a program: its answer may wait as long as the
  // servlet's own output wait, longer than ask() waits.
  Reply postToProgram(const std::string &path, const Form &form) {
    yurn::test::Fd client = yurn::test::connectTo(4, port_);
    const std::string sent = body(form);
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + kAdmin +
        test::kFormType + "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
    EXPECT_EQ(static_cast<ssize_t>(request.size()),
              ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL));
    std::string raw;
    char buffer[65536];
    for (;;) {
      struct pollfd p = {client.get(), POLLIN, 0};
      int ready = poll(&p, 1, 60000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) break;
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    return Reply(raw);
  }

  std::unique_ptr<test::MailPeer> peer_;
  std::unique_ptr<yurn::Scheduler> scheduler_;
  std::unique_ptr<RuleManager> rules_;
  std::unique_ptr<AlertManager> alerts_;
};

// A rule of two condition rows, a mail action with two addresses and a
// program with two environment options.
const Form kRule = {
    {"description", "Disk trouble"},
    {"rulerowscount", "2"},
    {"hosts0", "201"},
    {"hosts0", "202"},
    {"states0", "1"},
    {"events0", "2"},
    {"hostgroups1", "601"},
    {"services1", "111"},
    {"servicegroups1", "121"},
    {"actionrowscount", "3"},
    {"action0", "1"},
    {"repetition0", "300"},
    {"timeout0", "-1"},
    {"targets0", "b@example.com"},
    {"targets0", "a@example.com"},
    {"action1", "4"},
    {"timeout1", "20"},
    {"targets1", "/usr/local/bin/page"},
    {"options1", "A=1"},
    {"options1", "B=2"},
    {"action2", "3"},
    {"targets2", "chat.example.com"},
};

TEST_P(AlertServletTest, RuleIsCreatedListedUpdatedAndDeletedWithItsRows) {
  Reply created = post("/admin/alerts/create", kRule);
  ASSERT_EQ(200, created.status) << created.body;
  ASSERT_EQ(0u, created.body.rfind("{\"id\":", 0)) << created.body;
  const std::string id = created.body.substr(6, created.body.size() - 7);
  // The rule manager has reloaded the committed rule.
  EXPECT_EQ(std::stoll(id), rules_->getRuleId("Disk trouble"));
  // Without an operator the rule never fires: -1, as the form reads it.
  EXPECT_EQ("Disk trouble|1|-1\n",
            rows("SELECT description, active, operator FROM rule WHERE id=" + id));
  const std::string members =
      "SELECT h.hostid, g.hostgroupid, s.service_nameid, sg.servicegroup_nameid, st.eventstate, "
      "e.eventid FROM rulerow r LEFT JOIN rulerowhost h ON h.rulerowid=r.id LEFT JOIN "
      "rulerowhostgroup g ON g.rulerowid=r.id LEFT JOIN rulerowservice s ON s.rulerowid=r.id "
      "LEFT JOIN rulerowservicegroup sg ON sg.rulerowid=r.id LEFT JOIN rulerowstate st ON "
      "st.rulerowid=r.id LEFT JOIN rulerowevent e ON e.rulerowid=r.id WHERE r.ruleid=" +
      id + " ORDER BY r.id, h.hostid";
  EXPECT_EQ("201|NULL|NULL|NULL|1|2\n202|NULL|NULL|NULL|1|2\nNULL|601|111|121|NULL|NULL\n",
            rows(members));
  const std::string actions =
      "SELECT a.action, a.repetition, a.timeout, t.target, o.name, o.value FROM actionrow a "
      "LEFT JOIN actionrowtarget t ON t.actionrowid=a.id LEFT JOIN actionrowoption o ON "
      "o.actionrowid=a.id WHERE a.ruleid=" +
      id + " ORDER BY a.id, t.target, o.value";
  EXPECT_EQ(
      "1|300|-1|a@example.com|NULL|NULL\n1|300|-1|b@example.com|NULL|NULL\n"
      "4|-1|20|/usr/local/bin/page|environment|A=1\n4|-1|20|/usr/local/bin/page|environment|B=2\n"
      "3|-1|-1|chat.example.com|NULL|NULL\n",
      rows(actions));
  // The list names the targets in the order posted.
  Reply one = get("/admin/alerts/list?id=" + id);
  EXPECT_EQ(200, one.status);
  EXPECT_NE(std::string::npos, one.header("Content-Type").find("application/json"));
  EXPECT_NE(std::string::npos,
            one.body.find("{\"action\":\"1\",\"repetition\":300,\"timeout\":-1,\"targets\":["
                          "\"b@example.com\",\"a@example.com\"],\"options\":[]}"))
      << one.body;
  EXPECT_EQ(0u, one.body.find("[{\"id\":" + id + ",\"description\":\"Disk trouble\"")) << one.body;
  EXPECT_NE(std::string::npos, get("/admin/alerts/list").body.find("\"Seeded\""));
  // An id that is no number names no rule: refused as a value the list does
  // not take, not failed as the server's fault.
  for (const char *bad : {"abc", "99999999999999999999"}) {
    Reply refused = get(std::string("/admin/alerts/list?id=") + bad);
    EXPECT_EQ(400, refused.status);
    EXPECT_EQ(std::string(R"({"error":"ServletException: Invalid &#39;id&#39; parameter: )") + bad +
                  "\"}",
              refused.body);
  }

  // A second rule may not take the name; the rule itself may keep it.
  Reply taken = post("/admin/alerts/create", {{"description", "Seeded"}});
  EXPECT_EQ(400, taken.status);
  EXPECT_EQ(R"({"error":"ServletException: Rule exists already. Please choose another name"})",
            taken.body);
  Reply stolen = post("/admin/alerts/update", {{"id", id}, {"description", "Seeded"}});
  EXPECT_EQ(taken.body, stolen.body);
  execute("UPDATE rule SET active=0, operator=1 WHERE id=" + id);
  Reply updated = post("/admin/alerts/update", {{"id", id},
                                                {"description", "Disk trouble"},
                                                {"rulerowscount", "1"},
                                                {"hosts0", "203"},
                                                {"actionrowscount", "1"},
                                                {"action0", "0"},
                                                {"targets0", std::to_string(kViewerId)}});
  EXPECT_EQ(200, updated.status) << updated.body;
  EXPECT_EQ("", updated.body);
  // Without an operator the update stores what create stores, never NULL;
  // the switch and the creation time stay.
  EXPECT_EQ("Disk trouble|0|-1|1\n", rows("SELECT description, active, operator, CASE WHEN "
                                          "created_at > 1 THEN 1 ELSE 0 END FROM rule WHERE id=" +
                                          id));
  EXPECT_EQ("203|NULL|NULL|NULL|NULL|NULL\n", rows(members));
  EXPECT_EQ("0|-1|-1|10|NULL|NULL\n", rows(actions));

  Reply deleted = post("/admin/alerts/delete", {{"id", id}});
  EXPECT_EQ(200, deleted.status) << deleted.body;
  EXPECT_EQ("0|0|0\n", rows("SELECT (SELECT count(*) FROM rule WHERE id=" + id +
                            "), (SELECT count(*) FROM rulerow WHERE ruleid=" + id +
                            "), (SELECT count(*) FROM actionrow WHERE ruleid=" + id + ")"));
  EXPECT_EQ(-1, rules_->getRuleId("Disk trouble"));
}

TEST_P(AlertServletTest, RefusedRequestsStoreNothing) {
  auto with = [](Form form, std::initializer_list<std::pair<std::string, std::string>> more) {
    form.insert(form.end(), more);
    return form;
  };
  const Form named = {{"description", "New"}, {"actionrowscount", "1"}};
  struct Case {
    const char *name;
    std::string path;
    Form form;
    const std::string &user;
    int status;
    const char *error;
  } cases[] = {
      {"not an administrator", "/admin/alerts/create", kRule, kViewer, 403,
       "ServletException: Permission denied"},
      {"no name",
       "/admin/alerts/create",
       {{"rulerowscount", "0"}},
       kAdmin,
       400,
       "ServletException: Please set the rule name"},
      {"mail to a word", "/admin/alerts/create",
       with(named, {{"action0", "1"}, {"targets0", "admin"}}), kAdmin, 400,
       "ServletException: Invalid email address"},
      {"unknown user", "/admin/alerts/create", with(named, {{"action0", "2"}, {"targets0", "999"}}),
       kAdmin, 400, "ServletException: Invalid user"},
      {"user that is no number", "/admin/alerts/create",
       with(named, {{"action0", "0"}, {"targets0", "viewer"}}), kAdmin, 400,
       "ServletException: targets0: For input string viewer"},
      {"chat address with a blank", "/admin/alerts/create",
       with(named, {{"action0", "3"}, {"targets0", "a b@chat.example.com"}}), kAdmin, 400,
       "ServletException: Invalid jabber id"},
      {"empty program", "/admin/alerts/create", with(named, {{"action0", "4"}, {"targets0", ""}}),
       kAdmin, 400, "ServletException: Invalid program"},
      // Bounded as the page and the columns bound them; over 64 KB failed
      // in MariaDB.
      {"long name",
       "/admin/alerts/create",
       {{"description", std::string(256, 'r')}},
       kAdmin,
       400,
       "ServletException: description: Input too long (max 255 characters)"},
      {"long name on update",
       "/admin/alerts/update",
       {{"id", "50"}, {"description", std::string(70000, 'r')}},
       kAdmin,
       400,
       "ServletException: description: Input too long (max 255 characters)"},
      {"long program", "/admin/alerts/create",
       with(named, {{"action0", "4"}, {"targets0", "/bin/true " + std::string(70000, 'a')}}),
       kAdmin, 400, "ServletException: targets0: Input too long (max 65535 characters)"},
      {"long environment", "/admin/alerts/create",
       with(named,
            {{"action0", "4"}, {"targets0", "/bin/true"}, {"options0", std::string(70000, 'e')}}),
       kAdmin, 400, "ServletException: options0: Input too long (max 65535 characters)"},
      {"unknown action without targets", "/admin/alerts/create", with(named, {{"action0", "7"}}),
       kAdmin, 400, "ServletException: Invalid action: 7"},
      {"no action", "/admin/alerts/create", named, kAdmin, 400,
       "ServletException: Invalid action: -1"},
      {"host that is no number",
       "/admin/alerts/create",
       {{"description", "New"}, {"rulerowscount", "1"}, {"hosts0", "alpha"}},
       kAdmin,
       400,
       "ServletException: hosts0: For input string alpha"},
      {"state beyond an int",
       "/admin/alerts/create",
       {{"description", "New"}, {"rulerowscount", "1"}, {"states0", "4294967296"}},
       kAdmin,
       400,
       "ServletException: states0: For input string 4294967296"},
      {"empty operator",
       "/admin/alerts/create",
       {{"description", "New"}, {"operator", ""}},
       kAdmin,
       400,
       "ServletException: operator: require a value."},
      {"row count that is no number",
       "/admin/alerts/create",
       {{"description", "New"}, {"rulerowscount", "two"}},
       kAdmin,
       400,
       "ServletException: rulerowscount: For input string two"},
      // Every announced rule row is written, filled or not: a count is
      // bounded by the parameters a request may hold.
      {"rule rows beyond the request",
       "/admin/alerts/create",
       {{"description", "New"}, {"rulerowscount", "2000000000"}},
       kAdmin,
       400,
       "ServletException: rulerowscount: Invalid value 2000000000 (at most 10000)"},
      {"rule rows one beyond the request",
       "/admin/alerts/update",
       {{"id", "50"}, {"description", "Seeded"}, {"rulerowscount", "10001"}},
       kAdmin,
       400,
       "ServletException: rulerowscount: Invalid value 10001 (at most 10000)"},
      {"rule rows as many as the request holds",
       "/admin/alerts/create",
       {{"description", "New"}, {"rulerowscount", "10000"}, {"hosts0", "alpha"}},
       kAdmin,
       400,
       "ServletException: hosts0: For input string alpha"},
      {"action rows beyond the request", "/admin/alerts/create",
       {{"description", "New"}, {"actionrowscount", "2147483647"}}, kAdmin, 400,
       "ServletException: actionrowscount: Invalid value 2147483647 (at most 10000)"},
      {"action rows as many as the request holds", "/admin/alerts/create",
       {{"description", "New"}, {"actionrowscount", "10000"}, {"action0", "9"}}, kAdmin, 400,
       "ServletException: Invalid action: 9"},
      {"repetition that is no number", "/admin/alerts/create",
       with(named, {{"action0", "1"}, {"targets0", "a@example.com"}, {"repetition0", "1h"}}),
       kAdmin, 400, "ServletException: repetition0: For input string 1h"},
      {"timeout that is no number", "/admin/alerts/create",
       with(named, {{"action0", "1"}, {"targets0", "a@example.com"}, {"timeout0", "-"}}), kAdmin,
       400, "ServletException: timeout0: For input string -"},
      {"update with an id that is no number",
       "/admin/alerts/update",
       {{"id", "50x"}, {"description", "Seeded"}},
       kAdmin,
       400,
       "ServletException: id: For input string 50x"},
      {"update without id",
       "/admin/alerts/update",
       {{"description", "Seeded"}},
       kAdmin,
       400,
       "ServletException: Missing required rule id parameter"},
      {"update without name",
       "/admin/alerts/update",
       {{"id", "50"}},
       kAdmin,
       400,
       "ServletException: Please set the rule name"},
      {"update failing half way",
       "/admin/alerts/update",
       {{"id", "50"},
        {"description", "Seeded"},
        {"actionrowscount", "2"},
        {"action0", "1"},
        {"targets0", "ok@example.com"},
        {"action1", "1"},
        {"targets1", "bad"}},
       kAdmin,
       400,
       "ServletException: Invalid email address"},
      {"delete without id",
       "/admin/alerts/delete",
       {},
       kAdmin,
       400,
       "ServletException: Missing required rule id parameter"},
      {"delete by a viewer",
       "/admin/alerts/delete",
       {{"id", "50"}},
       kViewer,
       403,
       "ServletException: Permission denied"},
      {"switch without id",
       "/admin/alerts/updateactive",
       {{"active", "0"}},
       kAdmin,
       400,
       "Missing required rule id"},
      {"switch to a state that is no number",
       "/admin/alerts/updateactive",
       {{"id", "50"}, {"active", "off"}},
       kAdmin,
       400,
       "ServletException: active: For input string off"},
      {"test of an action that is no number",
       "/admin/alerts/testmessage",
       {{"action", "mail"}, {"targets", "a@example.com"}},
       kAdmin,
       400,
       "ServletException: action: For input string mail"},
      {"no such word", "/admin/alerts/rename", {{"id", "50"}}, kAdmin, 404, "No such service"},
      {"test by a viewer",
       "/admin/alerts/testprogram",
       {{"program", "echo hi"}},
       kViewer,
       403,
       "ServletException: Permission denied"},
  };
  const std::string before = rows("SELECT id, description, operator, active FROM rule") +
                             rows("SELECT id, action FROM actionrow") +
                             rows("SELECT count(*) FROM actionqueue");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post(c.path, c.form, c.user);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(std::string("{\"error\":\"") + c.error + "\"}", reply.body);
  }
  EXPECT_EQ(before, rows("SELECT id, description, operator, active FROM rule") +
                        rows("SELECT id, action FROM actionrow") +
                        rows("SELECT count(*) FROM actionqueue"));
  EXPECT_EQ("0\n", rows("SELECT count(*) FROM rulerow"));
  Reply list = get("/admin/alerts/list", kViewer);
  EXPECT_EQ(403, list.status);
  EXPECT_EQ(R"({"error":"ServletException: Permission denied"})", list.body);
  // The page is the administrators'; a viewer learns only that.
  Reply page = get("/admin/alerts/", kViewer);
  EXPECT_EQ(403, page.status);
  EXPECT_NE(std::string::npos, page.body.find("Only administrators may open this page."))
      << page.body;
  EXPECT_EQ("alerts admin=1", get("/admin/alerts/index.csp").body);
}

TEST_P(AlertServletTest, SwitchingARuleOffDropsItsQueuedActions) {
  struct Case {
    const char *active;
    const char *rule;  // active and whether it was touched
    const char *queued;
  } cases[] = {
      {"1", "1|1\n", "2\n"},
      {"0", "0|1\n", "0\n"},
      {"1", "1|1\n", "0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.active);
    Reply reply = post("/admin/alerts/updateActive", {{"id", "50"}, {"active", c.active}});
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("", reply.body);
    EXPECT_EQ(
        c.rule,
        rows("SELECT active, CASE WHEN updated_at > 1 THEN 1 ELSE 0 END FROM rule WHERE id=50"));
    EXPECT_EQ(c.queued, rows("SELECT count(*) FROM actionqueue"));
  }
}

TEST_P(AlertServletTest, TestMessageReportsEachDeliveryOutcome) {
  struct Case {
    const char *name;
    Form form;
    int status;
    std::string answer;
  } cases[] = {
      {"two addresses",
       {{"action", "1"}, {"targets", "ops@example.com"}, {"targets", "dev@example.com"}},
       200,
       "Message sent to ops@example.com, dev@example.com:\nSuccess"},
      {"an address the message refuses",
       {{"action", "0"}, {"targets", "ops@example.com"}, {"targets", "a\r\nb@example.com"}},
       200,
       "Message sent to ops@example.com, a\r\nb@example.comInvalid address"},
      {"an address the server refuses",
       {{"action", "1"}, {"targets", "nobody@example.com"}},
       200,
       "Message sent to nobody@example.com:\n"},
      {"no chat server",
       {{"action", "3"}, {"targets", "a@chat.example.com"}},
       200,
       "Error: cannot send a test message, please check your server settings\n"},
      {"unsupported kind",
       {{"action", "5"}},
       400,
       R"({"error":"ServletException: Unsupported action type: 5"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("/admin/alerts/testmessage", c.form);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(0u, reply.body.rfind(c.answer, 0)) << reply.body;
  }
  // The server's refusal is the answer's outcome.
  EXPECT_NE(std::string::npos,
            post("/admin/alerts/testmessage", {{"action", "1"}, {"targets", "nobody@example.com"}})
                .body.find("550"));
  // Only the first message reached the server, as the test format makes it.
  std::vector<test::MailPeer::Mail> mails = peer_->mails();
  ASSERT_EQ(1u, mails.size());
  EXPECT_NE(std::string::npos, mails[0].data.find("Subject: Ostrane test message\r\n"));
  EXPECT_NE(std::string::npos, mails[0].data.find("This is a test message from Ostrane."));
  EXPECT_NE(std::string::npos, mails[0].data.find("From: \"Ostrane\" <ostrane@"));
  EXPECT_NE(std::string::npos, mails[0].envelope.find("dev@example.com"));
}

TEST_P(AlertServletTest, TestProgramAnswersItsOutputAsAnAlertProgramRuns) {
  struct Case {
    const char *name;
    Form form;
    std::string answer;
  } cases[] = {
      {"600 lines", {{"program", "seq 600"}}, ""},
      {"error output only",
       {{"program", "echo failed >&2; echo again >&2; exit 3"}},
       "failed\nagain\n"},
      {"silent", {{"program", "true"}}, "[No output]\r\n"},
      // Nobody writes to its input: a program reading it meets its end.
      {"reads its input", {{"program", "cat; echo read"}}, "read\n"},
      // The option pairs come after the example event and may replace it,
      // as in a real run; nothing of the server's environment is passed.
      {"environment",
       {{"program", "echo \"$TAVRO_HOST|$TAVRO_SERVICE|$FOO|$HOME|$PATH\""},
        {"environment", " FOO = bar ; TAVRO_HOST = web1 "}},
       "web1|The name of the service generating the event|bar||"
       "/bin:/usr/bin:/usr/local/bin:/opt/csw/bin:/usr/sfw/bin\n"},
      // The program is killed after the time-out of alert programs, which
      // ends its output while its own child still sleeps.
      {"time-out", {{"program", "echo early; sleep 3 >/dev/null; echo late"}}, "early\n"},
  };
  for (int line = 1; line <= 500; line++) cases[0].answer += std::to_string(line) + "\n";
  cases[0].answer += "\r\n[Output truncated after 500 lines]\r\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = postToProgram("/admin/alerts/testprogram", c.form);
    EXPECT_EQ(200, reply.status);
    EXPECT_NE(std::string::npos, reply.header("Content-Type").find("text/plain"));
    EXPECT_EQ(c.answer, reply.body);
  }
}

// The copy ends after 500 lines, the program does not: what it prints on
// is read and dropped, so that it runs to its end instead of waiting on its
// full output until the time-out kills it.
TEST_P(AlertServletTest, TestProgramPrintingOnPastTheCopyRunsToItsEnd) {
  const std::string done = path("done");
  Reply reply =
      postToProgram("/admin/alerts/testprogram", {{"program", "seq 50000; touch '" + done + "'"}});
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(0u, reply.body.rfind("1\n2\n3\n", 0));
  EXPECT_NE(std::string::npos, reply.body.find("[Output truncated after 500 lines]"));
  EXPECT_TRUE(yurn::test::eventually([&] { return access(done.c_str(), F_OK) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
