// The alert message settings servlet over the started application: the
// alert format and the queue settings as JSON, the checks of an update in
// their order with nothing written on a refusal, and an update that reaches
// the formats, the queue table and, through the change notice, the rule
// manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServletTestSupport.hpp"
#include "core/CacheManager.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/RuleManager.hpp"
#include "ostrane/AlertMessagesServlet.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// The servlet works on the application's own formats, rule manager and observable, so what a
// request changes can be seen through the same objects. sender() and senders() read the cache,
// while queue() reads the table.
class AlertMessagesServletTest : public test::StartedApplicationFixture {
 protected:
  void addServlets(yurn::Context &root) override {
    root.addServlet("AlertMessagesServlet", "/admin/alert/messages/*",
                    std::make_unique<AlertMessagesServlet>(
                        app_->runner(), formats(), app_->ruleManager(), app_->observable()));
  }

  MessageFormats &formats() { return app_->cacheManager().messageFormats(); }

  // A format's sender, content type and default flag.
  std::string sender(std::int64_t id) {
    // The borrow is empty for an unknown id, which gives "missing". The text is put together while
    // the borrow is held, so the caller gets a copy and no reference into the cache.
    MessageFormats::ReadBorrow format = formats().getForRead(id);
    if (!format) return "missing";
    return format->sendername.value_or("<null>") + " <" + format->senderaddress.value_or("") +
           "> " + std::to_string(format->contenttype) + (format->isdefault ? " default" : "");
  }

  // All three formats in one text, so a single comparison shows both a change that is missing and
  // one that went too far.
  std::string senders() { return sender(1) + " | " + sender(2) + " | " + sender(3); }

  std::string queue() {
    // The two settings as "flush maxmsgevents"; the seeded row reads "5 200".
    return column("messagequeue", "flush") + " " + column("messagequeue", "maxmsgevents");
  }
};

TEST_P(AlertMessagesServletTest, ListShowsTheAlertFormatAndTheQueueSettings) {
  {
    // The inner block ends the write borrow before the request is sent, because the servlet reads
    // this same format to answer it. The change is made in the cache only, so the list is shown to
    // come from there.
    MessageFormats::WriteBorrow format = formats().getForWrite(MessageFormats::kAlert);
    ASSERT_TRUE(format);
    format->sendername = "Night \"shift\"";
    format->subjectsingle = "$EVENT on $HOST";
    format->subjectmulti = "$COUNT events";
    format->txtheader = "Hello\n";
    format->txtbody = "$EVENT\t$SERVICE";
    // A null text must be listed as "" and not as null.
    format->txtfooter = std::nullopt;
    format->htmlheader = "<p>";
    format->htmlbody = "<b>$EVENT</b>";
    format->htmlfooter = "</p>";
    format->contenttype = 0;
  }
  // The raw strings hold the JSON as sent: a quote, line feed or tab becomes a backslash pair, and
  // the slash of a closing tag is written "\/". The address, maxsize, maxevents and flushinterval
  // are not set above, so their values are the ones the application started with.
  const std::string expected =
      R"({"format":{"sendername":"Night \"shift\"","senderaddress":"ostrane@$HOST",)"
      R"("subjectsingle":"$EVENT on $HOST","subjectmulti":"$COUNT events",)"
      R"("txtheader":"Hello\n","txtbody":"$EVENT\t$SERVICE","txtfooter":"",)"
      R"("htmlheader":"<p>","htmlbody":"<b>$EVENT<\/b>","htmlfooter":"<\/p>",)"
      R"("contenttype":0,"maxsize":1048576,"maxevents":200},"queue":{"flushinterval":5}})";
  Reply list = get("admin", "/admin/alert/messages/LIST");
  EXPECT_EQ(200, list.status);
  EXPECT_EQ("application/json", list.header("Content-Type"));
  EXPECT_EQ(expected, list.body);

  Reply zipped = get("admin", "/admin/alert/messages/list", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(200, zipped.status);
  EXPECT_EQ("gzip", zipped.header("Content-Encoding"));

  Reply refused = get("viewer", "/admin/alert/messages/list");
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ(R"({"error":"ServletException: Permission denied"})", refused.body);
  // A path without a service and a known service asked with the wrong method get the same answer.
  for (Reply missing :
       {get("admin", "/admin/alert/messages/"), post("admin", "/admin/alert/messages/list", "")}) {
    EXPECT_EQ(404, missing.status);
    EXPECT_EQ(R"({"error":"No such service"})", missing.body);
  }
}

// Each row spoils one thing in a form that is otherwise good, and the first sends a good form as a
// plain user. A missing number is read as -1 and fails its range check, while one sent empty is
// refused for having no value. 4294967296 is 2 to the power of 32 and must be refused, not cut
// down to 0. The long address has 250 + 12 = 262 characters, over the limit of 255.
TEST_P(AlertMessagesServletTest, UpdateRefusesBadValuesBeforeWritingAnything) {
  // Taken before the first post, to compare with the cache after the last one.
  const std::string before = senders();
  const std::string valid = "sendername=Ops&senderaddress=ops%40example.com";
  struct Case {
    const char *user;
    std::string form;
    const char *error;
  } cases[] = {
      {"viewer", "contenttype=1&flushinterval=1&maxevents=1&" + valid,
       "ServletException: Permission denied"},
      {"admin", "contenttype=3&flushinterval=1&maxevents=1&" + valid,
       "ServletException: Invalid content type: 3"},
      {"admin", "contenttype=&flushinterval=1&maxevents=1&" + valid,
       "ServletException: contenttype: require a value."},
      {"admin", "contenttype=1&flushinterval=soon&maxevents=1&" + valid,
       "ServletException: flushinterval: For input string soon"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=4294967296&" + valid,
       "ServletException: maxevents: For input string 4294967296"},
      {"admin", "contenttype=1&maxevents=1&" + valid,
       "ServletException: Invalid flush interval: -1"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=-4&" + valid,
       "ServletException: Invalid maximum events per message: -4"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=1&sendername=Ops",
       "ServletException: The sender address is required"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=1&senderaddress=",
       "ServletException: The sender address is required"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=1&senderaddress=ops.example.com",
       "ServletException: Invalid email address"},
      {"admin", "contenttype=1&flushinterval=1&maxevents=1&senderaddress=ops%40host%40example.com",
       "ServletException: Invalid email address"},
      // Bounded as the other forms bound names and addresses; over 64 KB
      // failed in MariaDB.
      {"admin",
       "contenttype=1&flushinterval=1&maxevents=1&senderaddress=ops%40example.com&sendername=" +
           std::string(70000, 'n'),
       "ServletException: sendername: Input too long (max 255 characters)"},
      {"admin",
       "contenttype=1&flushinterval=1&maxevents=1&senderaddress=" + std::string(250, 'o') +
           "%40example.com",
       "ServletException: senderaddress: Input too long (max 255 characters)"},
  };
  for (const Case &c : cases) {
    // Cut short, since one of the forms carries a name of 70000 characters.
    SCOPED_TRACE(c.form.substr(0, 80));
    Reply reply = post(c.user, "/admin/alert/messages/update", c.form);
    const std::string error = c.error;
    // Every refusal of the form is the user's error.
    EXPECT_EQ(error.ends_with("Permission denied") ? 403 : 400, reply.status);
    EXPECT_EQ(std::string("{\"error\":\"") + c.error + "\"}", reply.body);
  }
  // Checked once after all rows: a refused form that had written its sender or queue values would
  // show here, in the cache or in the table.
  EXPECT_EQ(before, senders());
  EXPECT_EQ("5 200", queue());
}

// The cases run one after the other on the same application, so the second also shows that the
// values of the first are replaced.
TEST_P(AlertMessagesServletTest, UpdateSetsTheSenderAndTheQueueAndTellsTheRuleManager) {
  // The sender goes to all three formats, but the content type only to the default one: posting 2
  // gives "2 default" for format 1 and leaves 1 on the others. The list takes its queue values
  // from the rule manager, not from the table. After 0 and 0 the table holds "0 0" while the list
  // shows 200 and 1; after 30 and 50 the list shows 30 and 50, which proves that the rule manager
  // heard of the change.
  struct Case {
    std::string form;
    std::string senders;
    std::string queue;
    std::string listed;  // the tail of the list afterwards
  } cases[] = {
      // "$HOST" in any case passes without the address expression and is
      // kept as posted; 0 is stored, and the rule manager reads its defaults.
      {"contenttype=2&flushinterval=0&maxevents=0&sendername=Night+shift"
       "&senderaddress=alerts%40%24host",
       "Night shift <alerts@$host> 2 default | Night shift <alerts@$host> 1 | "
       "Night shift <alerts@$host> 1",
       "0 0", R"("contenttype":2,"maxsize":1048576,"maxevents":200},"queue":{"flushinterval":1}})"},
      // A missing sender name is the empty text.
      {"contenttype=0&flushinterval=30&maxevents=50&senderaddress=ops%40mail.example.com",
       " <ops@mail.example.com> 0 default |  <ops@mail.example.com> 1 |  <ops@mail.example.com> 1",
       "30 50",
       R"("contenttype":0,"maxsize":1048576,"maxevents":50},"queue":{"flushinterval":30}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    Reply reply = post("admin", "/admin/alert/messages/update", c.form);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(R"({"status":2,"description":"OK"})", reply.body);
    EXPECT_EQ(c.senders, senders());
    EXPECT_EQ(c.queue, queue());
    std::string listed = get("admin", "/admin/alert/messages/list").body;
    // Compares from the content type to the end of the body. Without that key find() gives npos
    // and substr() throws, which also fails the test.
    EXPECT_EQ(c.listed, listed.substr(listed.find("\"contenttype\""))) << listed;
  }
  // The formats' rows hold what the cache does.
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  // Read from the table itself, because senders() sees only the cache and would not notice a
  // change that was never stored. The rows hold what the second case posted.
  dunnel::ResultSet &rows = con->executeQuery(
      "SELECT senderaddress, contenttype, isdefault FROM messageformat "
      "WHERE id IN (1, 2, 3) ORDER BY id;");
  std::string stored;
  while (rows.next())
    stored += std::string(rows.getString(1).value_or("")) + " " + std::to_string(rows.getInt(2)) +
              " " + std::to_string(rows.getInt(3)) + "|";
  EXPECT_EQ("ops@mail.example.com 0 1|ops@mail.example.com 1 0|ops@mail.example.com 1 0|", stored);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertMessagesServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
