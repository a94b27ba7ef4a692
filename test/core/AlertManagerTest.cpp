// The alert manager with fake clients: back-off and retry limits under a
// moved clock, the deferred size limit, flush, the synchronous send, client
// rebuilds on the server notifications, the sender restamp, the queue
// surviving restarts on each database, and producers, rebuilds, synchronous
// sends and the transmit thread all at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AlertManagerSupport.hpp"
#include "DatabaseProxy.hpp"
#include "MailPeerSupport.hpp"
#include "PortSupport.hpp"
#include "TestSupport.hpp"
#include "core/SMTP.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
using yurn::test::eventually;

template <typename F>
std::string errorsOf(F &&f) {
  testing::internal::CaptureStderr();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStderr();
}

// On SQLite alone: the queue in memory.
class AlertQueueTest : public test::AlertManagerFixture {
 protected:
  // One failing mail under these settings, retried each time it is due:
  // the back-off before each retry and the attempts until it is dropped.
  struct Case {
    int minBackoff, maxBackoff, retry;
    std::vector<int> waits;
    std::string dropped;
  };
};

TEST_P(AlertQueueTest, BackoffGrowsWithinLimitsUntilRetriesRunOut) {
  const Case cases[] = {
      {60, 3600, 8, {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}, "tried 9 times"},
      {60, 0, 2, {30, 30, 30}, "tried 3 times"},
      {0, 5, 3, {2, 4, 5, 5}, "tried 4 times"},
      {1, 10, 1, {0, 0}, "tried 2 times"},
      {100, 40, 0, {50}, "tried 1 times"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.minBackoff << "/" << c.maxBackoff << "/" << c.retry);
    execute("UPDATE messagequeue SET minbackoff=" + std::to_string(c.minBackoff) +
            ", maxbackoff=" + std::to_string(c.maxBackoff) + ", retry=" + std::to_string(c.retry) +
            ", deferredsize=-1");
    AlertManager &m = build();
    mail_.accepting = false;
    int attempts = mail_.attempts();
    queue(Message::kMail, "down", {"ops@example.com"});
    std::vector<int> waits;
    std::string log;
    while (true) {
      std::int64_t before = now_;
      log = errorsOf([&] { m.transmit(); });
      if (m.deferred() == 0) break;
      std::int64_t due = 0;
      m.mapDeferred([&](const Message &msg) { due = msg.nextRetry(); });
      waits.push_back(static_cast<int>(due - before));
      // Not yet due: left alone.
      now_ = due - 1;
      int tried = mail_.attempts();
      if (due > before) m.transmit();
      EXPECT_EQ(tried, mail_.attempts());
      now_ = due;
    }
    EXPECT_EQ(c.waits, waits);
    EXPECT_EQ(c.retry + 2, mail_.attempts() - attempts);
    EXPECT_NE(std::string::npos, log.find("Dropping message - too many retries (" + c.dropped))
        << log;
  }
}

TEST_P(AlertQueueTest, DeferredListKeepsOneMoreThanItsSize) {
  for (int size : {0, 2}) {
    execute("UPDATE messagequeue SET deferredsize=" + std::to_string(size));
    AlertManager &m = build();
    mail_.accepting = false;
    for (int i = 0; i < 5; i++) queue(Message::kMail, "m" + std::to_string(i), {"a@b.c"});
    std::string log = errorsOf([&] { m.transmit(); });
    EXPECT_EQ(static_cast<std::size_t>(size + 1), m.deferred());
    EXPECT_NE(std::string::npos,
              log.find("Dropping message - deferred message queue too large (current size = " +
                       std::to_string(size + 1) + ")"))
        << log;
  }
}

TEST_P(AlertQueueTest, FlushSendsEveryDeferredMessageInOneBatchWithRetriesReset) {
  AlertManager &m = build();
  mail_.accepting = false;
  for (int i = 0; i < 3; i++) {
    queue(Message::kMail, "m" + std::to_string(i), {"a@b.c"});
    m.transmit();  // each fails once more than the one after it
    now_ += 7;
  }
  ASSERT_EQ(3u, m.deferred());
  m.flush();
  m.transmit();
  m.mapDeferred([&](const Message &msg) {
    EXPECT_EQ(1, msg.retries()) << msg.subject();
    EXPECT_EQ(2 * m.initialBackoff(), msg.backoff()) << msg.subject();
  });

  mail_.accepting = true;
  m.flush();
  m.transmit();
  EXPECT_EQ(0u, m.deferred());
  std::vector<test::Delivery> sent = mail_.deliveries();
  ASSERT_EQ(3u, sent.size());
  for (const test::Delivery &d : sent) EXPECT_EQ(sent[0].batch, d.batch) << d.subject;
  EXPECT_EQ(0, mail_.misuses());
}

TEST_P(AlertQueueTest, FailedSendKeepsItsErrorForTheList) {
  AlertManager &m = build();
  mail_.refusing = true;
  queue(Message::kMail, "a \"quoted\" subject", {"one@example.com", "two@example.com"});
  std::string log = errorsOf([&] { m.transmit(); });
  EXPECT_NE(std::string::npos, log.find("Alert Manager: IOException: connection refused")) << log;
  EXPECT_EQ("connection refused", m.lastError());
  std::string expected =
      "{\"records\":[{\"date\":\"" + std::to_string(now_.load()) +
      "\",\"subject\":\"a \\\"quoted\\\" subject\",\"retry\":\"1\",\"nextretry\":\"" +
      std::to_string(now_.load() + 2 * m.initialBackoff()) +
      "\",\"error\":\"connection refused\",\"recipients\":[\"one@example.com\","
      "\"two@example.com\"]}],\"totalRecords\":1}";
  EXPECT_EQ(expected, m.listJSON());
  m.purge();
  EXPECT_EQ("{\"records\":[],\"totalRecords\":0}", m.listJSON());
}

TEST_P(AlertQueueTest, SynchronousSendLeavesTheOutcomeInTheMessage) {
  AlertManager &m = build();
  auto message = [&](int type) {
    std::unique_ptr<Message> msg = m.createMessage(type);
    msg->setFromAddress("ostrane@example.com");
    msg->addRecipient("ops@example.com");
    return msg;
  };
  std::unique_ptr<Message> ok = message(Message::kInstant);
  m.send(*ok);
  EXPECT_EQ("", ok->error());
  EXPECT_EQ(now_.load(), ok->created());
  EXPECT_EQ(1u, instant_.delivered());

  mail_.accepting = false;
  std::unique_ptr<Message> refused = message(Message::kMail);
  m.send(*refused);
  EXPECT_EQ("451 try again later", refused->error());

  mail_.refusing = true;
  std::unique_ptr<Message> unreachable = message(Message::kMail);
  m.send(*unreachable);
  EXPECT_EQ("connection refused", unreachable->error());

  Message noSender(Message::kMail);
  noSender.addRecipient("ops@example.com");
  EXPECT_THROW(m.send(noSender), yurn::AssertException);
  Message noRecipient(Message::kMail);
  noRecipient.setFromAddress("ostrane@example.com");
  EXPECT_THROW(m.add(std::make_unique<Message>(Message::kMail)), yurn::AssertException);
  EXPECT_THROW(m.send(noRecipient), yurn::AssertException);
  EXPECT_EQ(0u, m.queued());
  EXPECT_EQ(0, mail_.misuses() + instant_.misuses());
}

TEST_P(AlertQueueTest, ServerNotificationsRebuildTheirClient) {
  execute("UPDATE messagequeue SET flush=3600");
  AlertManager &m = build();
  m.start();
  ASSERT_EQ(1, mail_.generations());
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    EXPECT_TRUE(observable_.notifyObservers(AlertManager::kMailServerChangeTopic, con.get()));
  }
  EXPECT_EQ(2, mail_.generations());
  EXPECT_EQ(1, instant_.generations());
  EXPECT_EQ(1, mail_.live());
  queue(Message::kMail, "after", {"a@b.c"});
  m.wakeup();
  ASSERT_TRUE(eventually([&] { return mail_.delivered() == 1; }));
  EXPECT_EQ(2, mail_.deliveries()[0].generation);

  // A failed build keeps the client there is.
  instant_.failingBuild = true;
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    errorsOf([&] {
      EXPECT_FALSE(observable_.notifyObservers(AlertManager::kJabberServerChangeTopic, con.get()));
    });
  }
  queue(Message::kInstant, "kept", {"a@b.c"});
  m.wakeup();
  ASSERT_TRUE(eventually([&] { return instant_.delivered() == 1; }));
  EXPECT_EQ(1, instant_.deliveries()[0].generation);

  // A client without servers: no message of its type is made.
  mail_.hasReceiver = false;
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    EXPECT_TRUE(observable_.notifyObservers(AlertManager::kMailServerChangeTopic, con.get()));
  }
  try {
    m.createMessage(Message::kMail);
    ADD_FAILURE() << "made a mail without a server";
  } catch (const yurn::IOException &e) {
    EXPECT_STREQ("No Mail Servers defined -- cannot create message", e.message());
  }
  EXPECT_EQ(0, mail_.misuses() + instant_.misuses());
}

TEST_P(AlertQueueTest, MessageSettingsChangeRestampsDeferredSenders) {
  AlertManager &m = build();
  m.start();
  mail_.accepting = false;
  queue(Message::kMail, "late", {"a@b.c"});
  m.transmit();
  ASSERT_EQ(1u, m.deferred());
  execute("UPDATE messageformat SET senderaddress='alerts@example.org' WHERE id=1");
  formats_->onload(*pool_->getConnectionOrException());
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    EXPECT_TRUE(observable_.notifyObservers(AlertManager::kMessageSettingsChangeTopic, con.get()));
  }
  m.mapDeferred([](const Message &msg) { EXPECT_EQ("alerts@example.org", msg.fromAddress()); });

  // An address that fails the rule changes nothing.
  execute("UPDATE messageformat SET senderaddress='bad<x>@example.org' WHERE id=1");
  formats_->onload(*pool_->getConnectionOrException());
  EXPECT_THROW(m.updateSender(*pool_->getConnectionOrException()), yurn::AssertException);
  m.mapDeferred([](const Message &msg) { EXPECT_EQ("alerts@example.org", msg.fromAddress()); });
}

// Producers fill and hand over messages while the transmit thread sends
// them, the mail client is rebuilt again and again and the test function
// sends at once: each message arrives once, and no client is used unopened
// or after it was replaced (the sanitizers see a freed one).
TEST_P(AlertQueueTest, ProducersRebuildsAndTransmitRunTogether) {
  execute("UPDATE messagequeue SET flush=1");
  AlertManager &m = build();
  m.start();
  constexpr int kProducers = 4, kEach = 100;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        queue(i % 3 ? Message::kMail : Message::kInstant,
              std::to_string(p) + "/" + std::to_string(i), {"a@b.c", "A@B.C", "d@e.f"});
        if (i % 10 == 9) m.wakeup();
      }
    });
  std::thread rebuilds([&] {
    while (!done) {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      observable_.notifyObservers(AlertManager::kMailServerChangeTopic, con.get());
      observable_.notifyObservers(AlertManager::kJabberServerChangeTopic, con.get());
    }
  });
  std::thread tests([&] {
    while (!done) {
      std::unique_ptr<Message> msg = m.createMessage(Message::kMail);
      msg->setFromAddress("ostrane@example.com");
      msg->addRecipient("admin@example.com");
      msg->setSubject("test");
      m.send(*msg);
      EXPECT_EQ("", msg->error());
    }
  });
  for (std::thread &t : threads) t.join();
  m.wakeup();
  EXPECT_TRUE(eventually([&] {
    std::size_t queued = 0;
    for (const test::Delivery &d : mail_.deliveries()) queued += d.subject != "test";
    return queued + instant_.delivered() == kProducers * kEach;
  }));
  done = true;
  rebuilds.join();
  tests.join();
  m.stop();

  std::set<std::string> once;
  for (test::FakeServer *server : {&mail_, &instant_})
    for (const test::Delivery &d : server->deliveries()) {
      if (d.subject == "test") continue;
      EXPECT_TRUE(once.insert(d.subject).second) << d.subject << " sent twice";
      EXPECT_EQ(2u, d.recipients.size());
    }
  EXPECT_EQ(static_cast<std::size_t>(kProducers * kEach), once.size());
  EXPECT_EQ(0, mail_.misuses() + instant_.misuses());
  EXPECT_GT(mail_.generations(), 1);
  EXPECT_EQ(0, count("message"));
}

INSTANTIATE_TEST_SUITE_P(SQLite, AlertQueueTest, testing::Values(Dialect::SQLite),
                         dunnel::test::DialectName());

// On each database: the stored queue.
class AlertManagerTest : public test::AlertManagerFixture {};

// Stored at stop, read back at start in id order with the current sender and
// their retries, kept in the tables until sent, sent once.
TEST_P(AlertManagerTest, QueueSurvivesARestartAndIsSentOnce) {
  execute("UPDATE messagequeue SET flush=3600");
  {
    AlertManager &m = build();
    m.start();
    mail_.accepting = false;
    queue(Message::kMail, "first", {"a@example.com", "b@example.com"});
    m.transmit();  // fails once: stored with retry 1
    queue(Message::kInstant, "second", {"c@example.com"});
    queue(Message::kMail, "third", {"d@example.com"});
    m.stop();
  }
  EXPECT_EQ(3, count("message"));
  EXPECT_EQ(4, count("messagerecipients"));
  manager_.reset();

  // Read back, failing at once: still stored, as nothing was sent.
  AlertManager &m = build();
  instant_.accepting = false;
  m.start();
  ASSERT_TRUE(eventually([&] { return m.deferred() == 3; }));
  std::vector<std::string> order;
  m.mapDeferred([&](const Message &msg) {
    order.push_back(msg.subject());
    EXPECT_EQ("ostrane@" + formats_->hostName(), msg.fromAddress());
    EXPECT_EQ("Ostrane", msg.fromName());
    EXPECT_EQ(msg.subject() == "first" ? 2 : 1, msg.retries()) << msg.subject();
    EXPECT_EQ(now_.load(), msg.created());
  });
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), order);
  EXPECT_EQ(3, count("message"));

  mail_.accepting = true;
  instant_.accepting = true;
  m.flush();
  ASSERT_TRUE(eventually([&] { return mail_.delivered() + instant_.delivered() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"first", "third"}), subjects(mail_));
  EXPECT_EQ((std::vector<std::string>{"a@example.com", "b@example.com"}),
            mail_.deliveries()[0].recipients);
  EXPECT_TRUE(eventually([&] { return count("message") == 0; }));
  EXPECT_EQ(0, count("messagerecipients"));
  m.stop();
  manager_.reset();

  build().start();
  manager_->transmit();
  EXPECT_EQ(3u, mail_.delivered() + instant_.delivered());
}

// A client that served some recipients of a stored message and then
// failed: the served ones are off the message and off its stored rows, so
// that only the others get it when it is retried.
TEST_P(AlertManagerTest, ServedRecipientsOfAFailedSendAreOffTheStoredRows) {
  execute("UPDATE messagequeue SET flush=3600");
  AlertManager &m = build();
  m.start();
  std::unique_ptr<Message> msg = m.createMessage(Message::kInstant);
  msg->setFromAddress("ostrane@example.com");
  msg->setSubject("down");
  msg->addRecipient("a@example.com");
  msg->addRecipient("b@example.com");
  test::persist(m, *msg, *pool_);
  m.add(std::move(msg));
  instant_.breakingAfterFirst = true;
  testing::internal::CaptureStderr();
  m.transmit();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, m.deferred());
  m.mapDeferred([](const Message &left) {
    EXPECT_EQ(std::vector<std::string>{"b@example.com"}, left.recipients());
    EXPECT_EQ("stream broke", left.error());
  });
  EXPECT_EQ(1, count("messagerecipients"));
  EXPECT_EQ(1, count("messagerecipients WHERE recipient='b@example.com'"));

  instant_.breakingAfterFirst = false;
  m.flush();
  ASSERT_TRUE(eventually([&] { return instant_.delivered() == 2; }));
  EXPECT_EQ(std::vector<std::string>{"b@example.com"}, instant_.deliveries()[1].recipients);
  EXPECT_TRUE(eventually([&] { return count("message") == 0; }));
  m.stop();
}

// A producer stores its messages in its own transaction: an undone one
// stores nothing, a committed one outlives a server killed before it
// stopped, whether the message was queued or not yet handed over, and is
// sent once after the next start; a stop writes a stored message again
// under its own id, never a second time.
TEST_P(AlertManagerTest, PersistedMessagesOutliveAKillAndAreSentOnce) {
  execute("UPDATE messagequeue SET flush=3600");
  auto made = [&](AlertManager &m, const std::string &subject) {
    std::unique_ptr<Message> msg = m.createMessage(Message::kMail);
    msg->setFromAddress("ostrane@example.com");
    msg->setSubject(subject);
    msg->addRecipient(subject + "@example.com");
    m.prepare(*msg);
    return msg;
  };
  {
    // Never started, so its end stores nothing: what a kill leaves.
    AlertManager &killed = build();
    mail_.accepting = false;
    std::unique_ptr<Message> undone = made(killed, "undone");
    std::unique_ptr<Message> queued = made(killed, "queued");
    std::unique_ptr<Message> unqueued = made(killed, "unqueued");
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->beginTransaction();
    killed.persist(*undone, *con);
    con->rollback();
    con->beginTransaction();
    killed.persist(*queued, *con);
    killed.persist(*unqueued, *con);
    con->commit();
    EXPECT_LT(queued->id(), unqueued->id());
    killed.add(std::move(queued));
    killed.transmit();
    ASSERT_EQ(1u, killed.deferred());
  }
  manager_.reset();
  EXPECT_EQ(2, count("message"));
  EXPECT_EQ(2, count("messagerecipients"));

  AlertManager &failing = build();
  failing.start();
  ASSERT_TRUE(eventually([&] { return failing.deferred() == 2; }));
  failing.stop();
  EXPECT_EQ(2, count("message"));
  EXPECT_EQ(2, count("messagerecipients"));
  manager_.reset();

  mail_.accepting = true;
  build().start();
  ASSERT_TRUE(eventually([&] { return mail_.delivered() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"queued", "unqueued"}), subjects(mail_));
  EXPECT_TRUE(eventually([&] { return count("message") == 0; }));
  EXPECT_EQ(0, count("messagerecipients"));
  manager_.reset();
  build().start();
  manager_->transmit();
  EXPECT_EQ(2u, mail_.delivered());
}

// A batch's messages leave the stored queue one by one as their server
// accepts them, mail and instant messages alike: a kill while the server
// holds the third of five (the stored rows then are what the kill leaves)
// finds only the three not accepted stored, and the next start sends those
// alone, each once. The rows of the whole batch used to go at its end, so
// that every message accepted before a kill was sent again.
TEST_P(AlertManagerTest, AKillInTheMiddleOfABatchSendsAgainOnlyWhatWasNotAccepted) {
  execute("UPDATE messagequeue SET flush=3600");
  const std::vector<std::string> all = {"r0@example.com", "r1@example.com", "r2@example.com",
                                        "r3@example.com", "r4@example.com"};
  const std::vector<std::string> unsent(all.begin() + 2, all.end());
  auto stored = [&] {
    std::vector<std::string> recipients;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT r.recipient FROM message m, messagerecipients r WHERE r.messageid=m.id ORDER BY "
        "r.recipient");
    while (r.next()) recipients.emplace_back(*r.getString(1));
    return recipients;
  };
  for (int type : {Message::kMail, Message::kInstant}) {
    SCOPED_TRACE(type);
    test::FakeServer &server = type == Message::kMail ? mail_ : instant_;
    const std::size_t before = server.delivered();
    {
      // Never started, so its end stores nothing: what a kill leaves.
      AlertManager &killed = build();
      for (const std::string &recipient : all) {
        std::unique_ptr<Message> m = killed.createMessage(type);
        m->setFromAddress("ostrane@example.com");
        m->setSubject(recipient);
        m->addRecipient(recipient);
        test::persist(killed, *m, *pool_);
        killed.add(std::move(m));
      }
      server.stallAfter = static_cast<int>(before) + 2;
      std::thread batch([&] { killed.transmit(); });
      const bool stalled = server.awaitStall();
      EXPECT_TRUE(stalled);
      // The moment of the kill.
      EXPECT_EQ(stored(), unsent);
      server.accepting = false;
      server.release();
      batch.join();
      ASSERT_TRUE(stalled);
    }
    manager_.reset();
    server.stallAfter = -1;
    server.accepting = true;
    EXPECT_EQ(stored(), unsent);

    build().start();
    ASSERT_TRUE(eventually([&] { return server.delivered() == before + all.size(); }));
    std::vector<std::string> sent;
    for (const test::Delivery &d : server.deliveries()) sent.push_back(d.subject);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
              (std::vector<std::string>{all[0], all[1], all[2], all[3], all[4]}));
    EXPECT_TRUE(eventually([&] { return count("message") == 0; }));
    manager_->stop();
    manager_.reset();
  }
}

// A message that cannot be loaded keeps its row and waits for the next
// start; the others are sent and their rows go, so they never come again.
// Bad recipient rows are skipped; a message with none left is dropped.
TEST_P(AlertManagerTest, FailedLoadKeepsOnlyThatMessage) {
  execute("UPDATE messagequeue SET flush=3600");
  AlertManager &first = build();
  first.start();
  queue(Message::kInstant, "chat", {"c@example.com"});
  queue(Message::kMail, "mail", {"m@example.com"});
  first.stop();
  execute(
      "INSERT INTO message (id, type, subject, body, created, retry) VALUES "
      "(900000001, 0, 'bad rows', 'x', 5, 0), (900000002, 0, 'no one', 'x', 5, 0);"
      "INSERT INTO messagerecipients VALUES (900000001, 'evil@example.com>'), "
      "(900000001, 'ok@example.com'), (900000002, 'x\r\n@example.com');");

  instant_.hasReceiver = false;
  AlertManager &second = build();
  std::string log = errorsOf([&] { second.start(); });
  EXPECT_NE(std::string::npos, log.find("No XMPP server defined -- cannot create message")) << log;
  EXPECT_NE(std::string::npos, log.find("skipping an invalid recipient")) << log;
  EXPECT_NE(std::string::npos, log.find("no valid recipient")) << log;
  ASSERT_TRUE(eventually([&] { return mail_.delivered() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"mail", "bad rows"}), subjects(mail_));
  EXPECT_EQ((std::vector<std::string>{"ok@example.com"}), mail_.deliveries()[1].recipients);
  EXPECT_TRUE(eventually([&] { return count("message") == 1; }));
  second.stop();
  EXPECT_EQ(1, count("message"));

  instant_.hasReceiver = true;
  build().start();
  ASSERT_TRUE(eventually([&] { return instant_.delivered() == 1; }));
  EXPECT_EQ("chat", instant_.deliveries()[0].subject);
  EXPECT_TRUE(eventually([&] { return count("message") == 0; }));
  EXPECT_EQ(2u, mail_.delivered());
}

// The database goes away while a real mail server takes the stored
// messages: through a proxy that ends every connection and refuses new
// ones on the servers, by triggers that refuse every delete of the stored
// queue on SQLite.
class AlertOutageTest : public test::AlertManagerFixture {
 protected:
  void SetUp() override {
    test::AlertManagerFixture::SetUp();
    if (IsSkipped()) return;
    execute("UPDATE messagequeue SET flush=3600");
    if (GetParam() != Dialect::SQLite) {
      proxy_ =
          std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
      ASSERT_NE(proxy_->port(), 0);
      outagePool_ = dunnel::test::startedPool(proxy_->url(), 1, 6);
    }
  }

  void TearDown() override {
    test::AlertManagerFixture::TearDown();
    outagePool_.reset();
    proxy_.reset();
  }

  // The pool the manager uses: the one the outage reaches.
  dunnel::ConnectionPool &outagePool() { return outagePool_ ? *outagePool_ : *pool_; }

  void setAway(bool away) {
    if (proxy_) return proxy_->setAway(away);
    for (const char *table : {"message", "messagerecipients"})
      execute(away ? dunnel::test::refusing(GetParam(), std::string("outage_") + table, "DELETE",
                                            table, "database outage")
                   : dunnel::test::notRefusing(GetParam(), std::string("outage_") + table, table));
  }

  // A manager over the outage's pool with a real mail client, which serves
  // the mail server stored for peer.
  std::unique_ptr<AlertManager> mailManager(const test::MailPeer &peer) {
    execute("DELETE FROM mailserver");
    execute(
        "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
        "(8000, '127.0.0.1', " +
        std::to_string(peer.port()) + ", '', '', 0, 1)");
    return std::make_unique<AlertManager>(outagePool(), observable_, *formats_, sequence_,
                                          SMTP::factory({}), instant_.factory(),
                                          [this] { return now_.load(); });
  }

  // A mail (or a message of type) stored as a producer stores it, then
  // handed to m.
  void stored(AlertManager &m, const std::string &subject,
              const std::vector<std::string> &recipients, int type = Message::kMail) {
    std::unique_ptr<Message> msg = m.createMessage(type);
    msg->setFromAddress("ostrane@example.com");
    msg->setSubject(subject);
    msg->setBody("body of " + subject);
    for (const std::string &r : recipients) msg->addRecipient(r);
    test::persist(m, *msg, *pool_);
    m.add(std::move(msg));
  }

  // A mail to ops@example.com with subject, not stored yet.
  static std::unique_ptr<Message> mailToOps(AlertManager &m, const std::string &subject) {
    std::unique_ptr<Message> msg = m.createMessage(Message::kMail);
    msg->setFromAddress("ostrane@example.com");
    msg->setSubject(subject);
    msg->addRecipient("ops@example.com");
    return msg;
  }

  // "subject to recipients" of each mail peer took, in the order taken.
  static std::vector<std::string> received(const test::MailPeer &peer) {
    std::vector<std::string> all;
    for (const test::MailPeer::Mail &mail : peer.mails()) {
      const std::size_t to = mail.envelope.find("\"to\": [");
      all.push_back(mail.subject + " to " +
                    (to == std::string::npos
                         ? mail.envelope
                         : mail.envelope.substr(to + 7, mail.envelope.find(']', to) - to - 7)));
    }
    return all;
  }

  // (message subject, recipient) of the stored queue.
  std::vector<std::string> storedRows() {
    std::vector<std::string> rows;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT m.subject, r.recipient FROM message m, messagerecipients r WHERE r.messageid=m.id "
        "ORDER BY m.subject, r.recipient");
    while (r.next())
      rows.push_back(std::string(*r.getString(1)) + " to " + std::string(*r.getString(2)));
    return rows;
  }

  std::unique_ptr<dunnel::test::DatabaseProxy> proxy_;
  std::unique_ptr<dunnel::ConnectionPool> outagePool_;
};

// Mails the server accepted while the database was away had their stored
// rows left, and the next start sent them again. Their deletes, and the
// removal of a served recipient of a mail another recipient of which must
// wait, are kept until the database is back and written then: a kill after
// that, and the next start, send only the mail still due, to the recipient
// still due, once. An instant message shares the stored queue and is kept
// alike.
TEST_P(AlertOutageTest, MailsSentWhileTheDatabaseIsAwayAreNotSentAgainAfterIt) {
  test::MailPeer::Settings deferring;
  deferring.defer = {"later@example.com"};
  deferring.port = yurn::test::listenPort();
  test::MailPeer peer(deferring);
  ASSERT_NE(peer.port(), 0) << peer.log();
  {
    // Never started, so its end stores nothing: what a kill leaves.
    std::unique_ptr<AlertManager> killed = mailManager(peer);
    stored(*killed, "one", {"one@example.com"});
    stored(*killed, "two", {"two@example.com"});
    stored(*killed, "both", {"now@example.com", "later@example.com"});
    stored(*killed, "chat", {"chat@example.com"}, Message::kInstant);
    setAway(true);
    std::string log = errorsOf([&] { killed->transmit(); });
    EXPECT_EQ(received(peer),
              (std::vector<std::string>{"one to \"one@example.com\"", "two to \"two@example.com\"",
                                        "both to \"now@example.com\""}))
        << peer.log();
    EXPECT_NE(std::string::npos, log.find("removed once the database is back")) << log;
    EXPECT_EQ((std::vector<std::string>{"chat"}), subjects(instant_));
    EXPECT_EQ(4u, killed->finishedStored());
    EXPECT_EQ(1u, killed->deferred());

    setAway(false);
    // The next pass writes them first; the deferred mail is not due yet.
    log = errorsOf([&] { killed->transmit(); });
    EXPECT_EQ(0u, killed->finishedStored()) << log;
    EXPECT_EQ(storedRows(), std::vector<std::string>{"both to later@example.com"});
  }

  test::MailPeer::Settings taking;
  taking.port = yurn::test::listenPort();
  test::MailPeer next(taking);
  ASSERT_NE(next.port(), 0) << next.log();
  std::unique_ptr<AlertManager> restarted = mailManager(next);
  restarted->start();
  ASSERT_TRUE(eventually([&] { return !next.mails().empty(); })) << next.log();
  EXPECT_TRUE(eventually([&] { return storedRows().empty(); }));
  restarted->stop();
  EXPECT_EQ(received(next), std::vector<std::string>{"both to \"later@example.com\""});
  EXPECT_EQ(3u, peer.mails().size());
  EXPECT_EQ(1u, instant_.delivered());
}

// The transmit thread writes the deletes it kept once the database is back,
// with no new message to wake it. A stop while the database is still away
// says that the mails it could not take off the stored queue go again at
// the next start (at least once, none lost); a start of the same manager
// after the database came back skips them and writes their deletes.
TEST_P(AlertOutageTest, TheDeletesKeptInAnOutageAreWrittenOnceTheDatabaseIsBack) {
  test::MailPeer::Settings taking;
  taking.port = yurn::test::listenPort();
  test::MailPeer peer(taking);
  ASSERT_NE(peer.port(), 0) << peer.log();
  std::unique_ptr<AlertManager> m = mailManager(peer);
  m->start();
  std::string log = errorsOf([&] {
    setAway(true);
    stored(*m, "first", {"first@example.com"});
    m->wakeup();
    ASSERT_TRUE(eventually([&] { return m->finishedStored() == 1; }));
    setAway(false);
    EXPECT_TRUE(eventually([&] { return m->finishedStored() == 0; }));
    EXPECT_TRUE(storedRows().empty());

    setAway(true);
    stored(*m, "second", {"second@example.com"});
    m->wakeup();
    ASSERT_TRUE(eventually([&] { return m->finishedStored() == 1; }));
    m->stop();
  });
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 1 delivered messages stay in the stored queue, and the "
                     "next start sends them again -- "))
      << log;
  setAway(false);
  EXPECT_EQ(storedRows(), std::vector<std::string>{"second to second@example.com"});
  m->start();
  EXPECT_TRUE(eventually([&] { return storedRows().empty(); }));
  // Let go once its delete has committed.
  EXPECT_TRUE(eventually([&] { return m->finishedStored() == 0; }));
  m->stop();
  m.reset();

  // Nothing is left for another start.
  build().start();
  manager_->transmit();
  EXPECT_EQ(received(peer), (std::vector<std::string>{"first to \"first@example.com\"",
                                                      "second to \"second@example.com\""}));
}

// The test message of the settings page is sent between two messages of a
// batch, not after the batch's writes of the stored queue: here a delete
// that a lock holds up. On the servers alone: SQLite gives a held lock up
// after its busy time-out.
TEST_P(AlertOutageTest, ATestMessageDoesNotWaitForTheWritesOfTheStoredQueue) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no lock held for as long as the test wants";
  AlertManager &m = build();
  std::unique_ptr<Message> msg = mailToOps(m, "held");
  test::persist(m, *msg, *pool_);
  const std::string id = std::to_string(msg->id());
  m.add(std::move(msg));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->executeQuery("SELECT id FROM message WHERE id=" + id + " FOR UPDATE");
  std::future<void> batch = std::async(std::launch::async, [&] { m.transmit(); });
  ASSERT_TRUE(eventually([&] { return mail_.delivered() == 1; }));
  const std::string waiting = dunnel::test::pick<std::string>(
      GetParam(), "",
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database() AND "
      "wait_event_type='Lock' AND query LIKE 'DELETE FROM message %'",
      "SELECT COUNT(*) FROM information_schema.processlist WHERE db=DATABASE() AND info LIKE "
      "'DELETE FROM message %'");
  EXPECT_TRUE(eventually([&] { return test::firstNumber(*pool_, waiting) == 1; }));

  std::unique_ptr<Message> test = m.createMessage(Message::kMail);
  test->setFromAddress("ostrane@example.com");
  test->addRecipient("admin@example.com");
  test->setSubject("test");
  std::future<void> sent = std::async(std::launch::async, [&] { m.send(*test); });
  EXPECT_TRUE(eventually(
      [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(std::future_status::timeout, batch.wait_for(std::chrono::seconds(0)));
  holder->rollback();
  sent.get();
  batch.get();
  EXPECT_EQ("", test->error());
  EXPECT_EQ(subjects(mail_), (std::vector<std::string>{"held", "test"}));
  EXPECT_EQ(0, count("message"));
}

// A mail server that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(yurn::test::listenPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    for (int fd : taken_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;

  int port() const { return port_; }
  // Whether a client has connected; its connection is held, unanswered.
  bool connected() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) taken_.push_back(fd);
    return !taken_.empty();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

// The stop of the manager: it ends within what is left of the server's stop
// bound, mail session and stored queue included, and keeps what is unsent.
class AlertStopTest : public AlertOutageTest {
 protected:
  // A manager over the outage's pool whose real mail client serves the
  // mail server at port.
  std::unique_ptr<AlertManager> mailManager(int port, SMTP::Options options,
                                            AlertManager::StopWait wait = {}) {
    execute("DELETE FROM mailserver");
    execute(
        "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES "
        "(8000, '127.0.0.1', " +
        std::to_string(port) + ", '', '', 0, 1)");
    return std::make_unique<AlertManager>(
        outagePool(), observable_, *formats_, sequence_, SMTP::factory(std::move(options)),
        instant_.factory(), [this] { return now_.load(); }, std::move(wait));
  }

  // A started manager whose mail client waits a minute for each reply of the
  // mail server at port, its stop's bound half a second.
  std::unique_ptr<AlertManager> patientManager(int port) {
    SMTP::Options patient;
    patient.replyTimeout = std::chrono::seconds(60);
    std::unique_ptr<AlertManager> m =
        mailManager(port, patient, [] { return std::chrono::milliseconds(500); });
    m->start();
    return m;
  }

  // A manager over the outage's pool with the fake clients.
  std::unique_ptr<AlertManager> fakeManager(AlertManager::StopWait wait = {}) {
    return std::make_unique<AlertManager>(
        outagePool(), observable_, *formats_, sequence_, mail_.factory(), instant_.factory(),
        [this] { return now_.load(); }, std::move(wait));
  }

  // The statement that makes the database refuse to store the message with
  // subject, and the one that takes that away.
  std::string refusingSubject(const std::string &subject) {
    const std::string on = " BEFORE INSERT ON message FOR EACH ROW ";
    const std::string test = "NEW.subject = '" + subject + "'";
    return dunnel::test::pick<std::string>(
        GetParam(),
        "CREATE TRIGGER refuse_subject" + on + "WHEN " + test +
            " BEGIN SELECT RAISE(ABORT, 'refused subject'); END;",
        "CREATE FUNCTION refuse_subject() RETURNS trigger AS $$ BEGIN IF " + test +
            " THEN RAISE EXCEPTION 'refused subject'; END IF; RETURN NEW; END $$ LANGUAGE "
            "plpgsql; CREATE TRIGGER refuse_subject" +
            on + "EXECUTE FUNCTION refuse_subject();",
        "CREATE TRIGGER refuse_subject" + on + "IF " + test +
            " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused subject'; END IF;");
  }

  struct Stopped {
    bool inTime;
    std::string log;
  };

  // m's stop while another session holds the stored row of the message
  // whose id is heldId, let go once the stop ended or 20 s passed: whether
  // it ended by then, and what it logged.
  Stopped stopWhileHeld(AlertManager &m, const std::string &heldId) {
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    holder->executeQuery("SELECT id FROM message WHERE id=" + heldId + " FOR UPDATE");
    std::string log;
    std::future<void> stopped =
        std::async(std::launch::async, [&] { log = errorsOf([&] { m.stop(); }); });
    const bool inTime = eventually(
        [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(20));
    holder->rollback();
    stopped.get();
    return {inTime, log};
  }
};

// A mail server that takes the connection and never greets held the stop
// for the client's reply time-out, well past the stop's bound. The session
// now ends where the bound does, and its mail stays stored as it was, its
// retries untouched, to be sent once after the next start. The cut is the
// stop's, no failure of the server's: it is not logged as an error, and the
// message keeps the error it had.
TEST_P(AlertStopTest, AStopDuringASessionWithAServerThatNeverGreetsEndsWithinItsBound) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  std::unique_ptr<AlertManager> m = patientManager(silent.port());
  stored(*m, "cut short", {"ops@example.com"});
  m->wakeup();
  ASSERT_TRUE(eventually([&] { return silent.connected(); }));
  const auto asked = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const std::string log = errorsOf([&] { m->stop(); });
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << log;
  EXPECT_NE(std::string::npos, said.find("SMTP session ended by the stop")) << said;
  EXPECT_EQ("", log);
  EXPECT_EQ("", m->lastError());
  EXPECT_EQ(storedRows(), std::vector<std::string>{"cut short to ops@example.com"});
  EXPECT_EQ(0, test::firstNumber(*pool_, "SELECT retry FROM message"));
  m.reset();

  test::MailPeer::Settings taking;
  taking.port = yurn::test::listenPort();
  test::MailPeer peer(taking);
  ASSERT_NE(peer.port(), 0) << peer.log();
  m = AlertOutageTest::mailManager(peer);
  m->start();
  EXPECT_TRUE(eventually([&] { return storedRows().empty(); }));
  m->stop();
  EXPECT_EQ(received(peer), std::vector<std::string>{"cut short to \"ops@example.com\""});
}

// A server that answers slowly, but within what is left of the bound, still
// delivers: the mail is not kept to be sent again.
TEST_P(AlertStopTest, AMailServerThatAnswersSlowlyWithinTheBoundStillDelivers) {
  test::MailPeer::Settings slow;
  slow.dataDelay = 1500;
  slow.port = yurn::test::listenPort();
  test::MailPeer peer(slow);
  ASSERT_NE(peer.port(), 0) << peer.log();
  std::unique_ptr<AlertManager> m = mailManager(peer.port(), {});
  m->start();
  stored(*m, "slow", {"ops@example.com"});
  m->wakeup();
  ASSERT_TRUE(eventually([&] { return peer.delaying(); }));
  m->stop();
  EXPECT_EQ(received(peer), std::vector<std::string>{"slow to \"ops@example.com\""});
  EXPECT_TRUE(storedRows().empty());
}

// Each unsent mail used to be stored in a transaction of its own: through a
// database a few milliseconds away, a few hundred of them outlasted the
// stop's bound. They go in one transaction now, those stored before under
// their own ids, and the next start sends each once.
TEST_P(AlertStopTest, ManyUnsentMailsAreKeptWithinTheBoundThroughASlowDatabase) {
  std::unique_ptr<AlertManager> m = fakeManager();
  m->start();
  constexpr int kMails = 300;
  for (int i = 0; i < kMails; i++) {
    std::unique_ptr<Message> msg = m->createMessage(Message::kMail);
    msg->setFromAddress("ostrane@example.com");
    msg->setSubject("mail " + std::to_string(i));
    msg->setBody("body of mail " + std::to_string(i));
    msg->addRecipient("ops@example.com");
    msg->addRecipient("dev" + std::to_string(i) + "@example.com");
    // Half of them stored by their producer already.
    if (i % 2) test::persist(*m, *msg, *pool_);
    m->add(std::move(msg));
  }
  if (proxy_) proxy_->setDelay(std::chrono::milliseconds(5));
  const auto asked = std::chrono::steady_clock::now();
  const std::string log = errorsOf([&] { m->stop(); });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, AlertManager::kStopBound) << log;
  if (proxy_) proxy_->setDelay(std::chrono::milliseconds(0));
  EXPECT_EQ(kMails, count("message")) << log;
  EXPECT_EQ(2 * kMails, count("messagerecipients"));
  m.reset();

  build().start();
  manager_->transmit();
  std::multiset<std::string> sent;
  for (const test::Delivery &d : mail_.deliveries()) sent.insert(d.subject);
  EXPECT_EQ(static_cast<std::size_t>(kMails), sent.size());
  EXPECT_EQ(static_cast<std::size_t>(kMails),
            std::set<std::string>(sent.begin(), sent.end()).size());
  EXPECT_EQ(0, count("message"));
}

// A store the database refuses says how many mails it did not keep; a
// message it refuses costs only itself, and the rest are kept. One stored
// by its producer keeps its earlier rows when its rewrite is refused, and
// the line says so rather than count it lost. So does a stop that finds
// the database out of reach. A refusal comes at once: past the bound, spent
// before the store began, the halves are tried still, where one refused
// message cost every new one.
TEST_P(AlertStopTest, ARefusedStoreSaysHowManyMailsItDidNotKeep) {
  struct Case {
    const char *name;
    std::string refusing;  // the trigger; none: the database is away
    std::vector<std::string> kept;
    std::string said;
    AlertManager::StopWait wait = {};
  } cases[] = {
      {"every message refused",
       dunnel::test::refusing(GetParam(), "refuse_subject", "INSERT", "message", "refused"),
       {"mail 0 to ops@example.com"},
       "Alert Manager: 4 of 5 unsent messages not kept, 1 others left as stored before -- "},
      {"one message refused",
       refusingSubject("mail 2"),
       {"mail 0 to ops@example.com", "mail 1 to ops@example.com", "mail 3 to ops@example.com",
        "mail 4 to ops@example.com"},
       "Alert Manager: 1 of 5 unsent messages not kept, 0 others left as stored before -- "},
      {"one message refused, the bound spent",
       refusingSubject("mail 2"),
       {"mail 0 to ops@example.com", "mail 1 to ops@example.com", "mail 3 to ops@example.com",
        "mail 4 to ops@example.com"},
       "Alert Manager: 1 of 5 unsent messages not kept, 0 others left as stored before -- ",
       [] { return std::chrono::milliseconds(1); }},
      {"database away",
       "",
       {"mail 0 to ops@example.com"},
       "Alert Manager: 4 of 5 unsent messages not kept, 1 others left as stored before -- "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SQLite's outage refuses deletes only.
    if (c.refusing.empty() && !proxy_) continue;
    execute("DELETE FROM messagerecipients");
    execute("DELETE FROM message");
    std::unique_ptr<AlertManager> m = fakeManager(c.wait);
    m->start();
    for (int i = 0; i < 5; i++) {
      std::unique_ptr<Message> msg = mailToOps(*m, "mail " + std::to_string(i));
      if (i == 0) test::persist(*m, *msg, *pool_);
      m->add(std::move(msg));
    }
    if (c.refusing.empty())
      proxy_->setAway(true);
    else
      execute(c.refusing);
    const std::string log = errorsOf([&] { m->stop(); });
    if (c.refusing.empty())
      proxy_->setAway(false);
    else
      execute(dunnel::test::notRefusing(GetParam(), "refuse_subject", "message"));
    EXPECT_NE(std::string::npos, log.find(c.said)) << log;
    EXPECT_EQ(c.kept, storedRows()) << log;
  }
}

// SQLite's one lock, held by another process, is waited for its busy
// time-out by each try: past the bound a try that waited ends the store,
// and the rewrites are not tried, their messages keeping their earlier
// rows. The new messages and then the rewrites each waited the whole
// time-out; with the bound left at the start, the halves of the new ones
// too.
TEST_P(AlertStopTest, SQLitesLockHeldElsewhereCostsTheStopOneWaitPastItsBound) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  constexpr auto kBound = std::chrono::seconds(1);
  std::unique_ptr<AlertManager> m = fakeManager([] { return kBound; });
  m->start();
  for (int i = 0; i < 5; i++) {
    std::unique_ptr<Message> msg = mailToOps(*m, "mail " + std::to_string(i));
    if (i == 0) test::persist(*m, *msg, *pool_);
    m->add(std::move(msg));
  }
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("DELETE FROM messagerecipients WHERE messageid = -1");
  const auto asked = std::chrono::steady_clock::now();
  const std::string log = errorsOf([&] { m->stop(); });
  const auto took = std::chrono::steady_clock::now() - asked;
  holder->rollback();
  holder = {};
  // The busy time-out is 5 s: one wait from before the bound's end, not two.
  EXPECT_LT(took, kBound + std::chrono::seconds(7)) << log;
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 4 of 5 unsent messages not kept, 1 others left as stored "
                     "before -- "))
      << log;
  EXPECT_EQ(storedRows(), std::vector<std::string>{"mail 0 to ops@example.com"});
}

// A row of the stored queue another session holds costs the stop what is
// left of its bound, not the database's own lock wait (none on PostgreSQL),
// and only the rewrite of its message, whose earlier rows stay: the new
// mails are kept.
TEST_P(AlertStopTest, AHeldRowOfTheStoredQueueCostsOnlyTheBoundAndItsRewrite) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  std::unique_ptr<AlertManager> m = fakeManager([] { return std::chrono::milliseconds(1000); });
  m->start();
  std::string heldId;
  for (const char *subject : {"held", "new 1", "new 2"}) {
    std::unique_ptr<Message> msg = mailToOps(*m, subject);
    if (heldId.empty()) {
      test::persist(*m, *msg, *pool_);
      heldId = std::to_string(msg->id());
    }
    m->add(std::move(msg));
  }
  const auto [inTime, log] = stopWhileHeld(*m, heldId);
  EXPECT_TRUE(inTime);
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 0 of 3 unsent messages not kept, 1 others left as stored "
                     "before -- "))
      << log;
  EXPECT_EQ(storedRows(),
            (std::vector<std::string>{"held to ops@example.com", "new 1 to ops@example.com",
                                      "new 2 to ops@example.com"}));
}

// The rows of mails sent while the database was away, and those of the
// served recipients of mails that wait for others, were deleted at the stop
// one transaction each: through a database a few milliseconds away, a few
// hundred of them outlasted the stop's bound. They go in one transaction now,
// and the next start sends only what is still due, once.
TEST_P(AlertStopTest, TheRowsOfManySentMailsAreDeletedWithinTheBoundThroughASlowDatabase) {
  std::unique_ptr<AlertManager> m = fakeManager();
  m->start();
  constexpr int kMails = 400;
  // Every other mail reaches its first recipient only, and waits for the
  // second.
  for (int i = 0; i < kMails; i++) {
    const std::string n = std::to_string(i);
    if (i % 2)
      stored(*m, "mail " + n, {"first" + n + "@example.com", "second" + n + "@example.com"});
    else
      stored(*m, "mail " + n, {"ops@example.com"});
  }
  mail_.breakingAfterFirst = true;
  setAway(true);
  errorsOf([&] { m->transmit(); });
  setAway(false);
  mail_.breakingAfterFirst = false;
  ASSERT_EQ(static_cast<std::size_t>(kMails), m->finishedStored());
  if (proxy_) proxy_->setDelay(std::chrono::milliseconds(5));
  const auto asked = std::chrono::steady_clock::now();
  const std::string log = errorsOf([&] { m->stop(); });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, AlertManager::kStopBound) << log;
  if (proxy_) proxy_->setDelay(std::chrono::milliseconds(0));
  EXPECT_EQ(std::string::npos, log.find("stay in the stored queue")) << log;
  EXPECT_EQ(kMails / 2, count("message"));
  EXPECT_EQ(kMails / 2, count("messagerecipients"));
  EXPECT_EQ(0, count("messagerecipients WHERE recipient NOT LIKE 'second%'"));
  m.reset();

  build().start();
  manager_->transmit();
  std::multiset<std::string> again;
  for (const test::Delivery &d : mail_.deliveries())
    for (const std::string &r : d.recipients) again.insert(d.subject + " to " + r);
  EXPECT_EQ(static_cast<std::size_t>(kMails + kMails / 2), again.size());
  EXPECT_EQ(again.size(), std::set<std::string>(again.begin(), again.end()).size());
  EXPECT_EQ(0, count("message"));
}

// The deletes still get their turn once a session has used the whole bound:
// with no row held, a bound spent costs them nothing, and the mail of the
// session is kept.
TEST_P(AlertStopTest, TheRowsOfSentMessagesAreDeletedAfterASessionUsedTheBound) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  std::unique_ptr<AlertManager> m = patientManager(silent.port());
  setAway(true);
  stored(*m, "chat", {"chat@example.com"}, Message::kInstant);
  stored(*m, "cut short", {"ops@example.com"});
  std::string log = errorsOf([&] {
    m->wakeup();
    ASSERT_TRUE(eventually([&] { return silent.connected() && m->finishedStored() == 1; }));
    setAway(false);
    m->stop();
  });
  EXPECT_EQ(std::string::npos, log.find("stay in the stored queue")) << log;
  EXPECT_EQ(storedRows(), std::vector<std::string>{"cut short to ops@example.com"}) << log;
}

// A sent mail's row another session holds held the stop for the database's
// own lock wait (none on PostgreSQL); now it costs what is left of the
// stop's bound. The other sent mail's rows are deleted after it; the delete
// that could not be written is said, its mail read back at the next start
// and sent again (at least once), and the unsent mail of the same stop is
// kept and sent once.
TEST_P(AlertStopTest, AHeldRowOfASentMailCostsTheStopOnlyItsBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  std::unique_ptr<AlertManager> m = fakeManager([] { return std::chrono::milliseconds(1000); });
  m->start();
  stored(*m, "held", {"ops@example.com"});
  stored(*m, "free", {"ops@example.com"});
  setAway(true);
  errorsOf([&] { m->transmit(); });
  setAway(false);
  ASSERT_EQ(2u, m->finishedStored());
  m->add(mailToOps(*m, "unsent"));
  const std::string heldId =
      std::to_string(test::firstNumber(*pool_, "SELECT id FROM message WHERE subject='held'"));
  const auto [inTime, log] = stopWhileHeld(*m, heldId);
  EXPECT_TRUE(inTime);
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 1 delivered messages stay in the stored queue, and the next "
                     "start sends them again -- "))
      << log;
  EXPECT_EQ(storedRows(),
            (std::vector<std::string>{"held to ops@example.com", "unsent to ops@example.com"}));
  m.reset();

  build().start();
  manager_->transmit();
  std::multiset<std::string> sent;
  for (const test::Delivery &d : mail_.deliveries()) sent.insert(d.subject);
  EXPECT_EQ(sent, (std::multiset<std::string>{"free", "held", "held", "unsent"}));
  EXPECT_EQ(0, count("message"));
}

INSTANTIATE_TEST_SUITE_P(Databases, AlertStopTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

INSTANTIATE_TEST_SUITE_P(Databases, AlertOutageTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

INSTANTIATE_TEST_SUITE_P(Databases, AlertManagerTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// A row of the stored queue another session holds outside a stop, as a
// transaction left open at a database prompt does. The transmit thread's
// delete of a sent mail's rows waited for it the database's own lock wait
// (none on PostgreSQL, 50 s on MariaDB), and every mail after it waited as
// long; the delete now waits the server's lock bound and is written once
// the row is let go. On SQLite the other session holds the whole database,
// which its busy time-out waits for a bounded time already.
class AlertHeldRowTest : public AlertStopTest {
 protected:
  static constexpr std::chrono::milliseconds kBound{1000};

  // A mail stored as its producer stores it, not yet handed over.
  std::unique_ptr<Message> storedMail(AlertManager &m, const std::string &subject,
                                      const std::vector<std::string> &recipients) {
    std::unique_ptr<Message> msg = m.createMessage(Message::kMail);
    msg->setFromAddress("ostrane@example.com");
    msg->setSubject(subject);
    msg->setBody("body of " + subject);
    for (const std::string &r : recipients) msg->addRecipient(r);
    test::persist(m, *msg, *pool_);
    return msg;
  }

  // Another session's open transaction holding the row query selects; on
  // SQLite the database's one write lock.
  dunnel::PooledConnection hold(const std::string &query) {
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    if (GetParam() == Dialect::SQLite)
      holder->execute("DELETE FROM messagerecipients WHERE messageid = -1");
    else
      holder->executeQuery(query + " FOR UPDATE");
    return holder;
  }

  // A sent mail "held" whose row another session then holds, and two mails
  // sent after it, "after 1" and "after 2", each to ops@example.com; the
  // holder, once m has sent all three.
  dunnel::PooledConnection sendDuringAHold(AlertManager &m) {
    const std::size_t before = mail_.delivered();
    std::unique_ptr<Message> held = storedMail(m, "held", {"ops@example.com"});
    std::vector<std::unique_ptr<Message>> after;
    for (const char *subject : {"after 1", "after 2"})
      after.push_back(storedMail(m, subject, {"ops@example.com"}));
    dunnel::PooledConnection holder =
        hold("SELECT id FROM message WHERE id=" + std::to_string(held->id()));
    m.add(std::move(held));
    m.wakeup();
    EXPECT_TRUE(eventually([&] { return mail_.delivered() == before + 1; }));
    for (std::unique_ptr<Message> &msg : after) m.add(std::move(msg));
    m.wakeup();
    EXPECT_TRUE(
        eventually([&] { return mail_.delivered() == before + 3; }, std::chrono::seconds(20)));
    return holder;
  }

  // "subject to recipient" of each mail the fake server took, from the
  // first'th on.
  std::vector<std::string> sentSince(std::size_t first) {
    std::vector<std::string> all;
    const std::vector<test::Delivery> deliveries = mail_.deliveries();
    for (std::size_t i = first; i < deliveries.size(); i++)
      for (const std::string &r : deliveries[i].recipients)
        all.push_back(deliveries[i].subject + " to " + r);
    return all;
  }
};

// The held row is the sent mail's own, or that of the recipient a mail
// reached before the server broke off, the mail then waiting for its other
// one. The mails after it are sent while it is held, each once; once let
// go, the rows of what was sent are gone, and the next start sends only
// what is still due.
TEST_P(AlertHeldRowTest, MailsAfterAHeldRowGoOutAndItsDeleteIsWrittenOnceLetGo) {
  struct Case {
    const char *name;
    std::vector<std::string> recipients;  // of the mail "held"
    std::string took;                     // what the server took of it
    std::string row;                      // selects the held row by the mail's id
    std::vector<std::string> left;        // stored rows once let go
    std::vector<std::string> restart;     // what the next start sends
  } cases[] = {
      {"a sent mail's row",
       {"ops@example.com"},
       "held to ops@example.com",
       "SELECT id FROM message WHERE id=",
       {},
       {}},
      {"a served recipient's row",
       {"first@example.com", "second@example.com"},
       "held to first@example.com",
       "SELECT recipient FROM messagerecipients WHERE recipient='first@example.com' AND "
       "messageid=",
       {"held to second@example.com"},
       {"held to second@example.com"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    execute("DELETE FROM messagerecipients");
    execute("DELETE FROM message");
    std::unique_ptr<AlertManager> m = fakeManager([] { return kBound; });
    m->start();
    const std::size_t before = mail_.delivered();
    std::unique_ptr<Message> held = storedMail(*m, "held", c.recipients);
    std::vector<std::unique_ptr<Message>> after;
    for (const char *subject : {"after 1", "after 2"})
      after.push_back(storedMail(*m, subject, {"ops@example.com"}));
    dunnel::PooledConnection holder = hold(c.row + std::to_string(held->id()));
    mail_.breakingAfterFirst = c.recipients.size() > 1;
    const std::string log = errorsOf([&] {
      m->add(std::move(held));
      m->wakeup();
      ASSERT_TRUE(eventually([&] { return mail_.delivered() == before + 1; }));
      for (std::unique_ptr<Message> &msg : after) m->add(std::move(msg));
      m->wakeup();
      // Not the database's own wait: well within MariaDB's.
      EXPECT_TRUE(
          eventually([&] { return mail_.delivered() == before + 3; }, std::chrono::seconds(20)));
      holder->rollback();
      EXPECT_TRUE(eventually([&] { return m->finishedStored() == 0 && storedRows() == c.left; }));
      m->stop();
    });
    holder = {};
    mail_.breakingAfterFirst = false;
    EXPECT_NE(std::string::npos, log.find("kept in memory")) << log;
    EXPECT_EQ(std::string::npos, log.find("stay in the stored queue")) << log;
    EXPECT_EQ(sentSince(before), (std::vector<std::string>{c.took, "after 1 to ops@example.com",
                                                           "after 2 to ops@example.com"}))
        << log;
    m.reset();

    const std::size_t stopped = mail_.delivered();
    build().start();
    manager_->transmit();
    EXPECT_EQ(sentSince(stopped), c.restart);
    EXPECT_EQ(0, count("message"));
    manager_.reset();
  }
}

// A sent mail's row held by another session: the rows of the mails sent
// during the hold are deleted meanwhile, one by one, so that a crash then
// sends again only the held mail. They stayed until the hold ended, all in
// the one refused delete.
TEST_P(AlertHeldRowTest, DuringAHoldOnlyTheHeldMailsRowsStayStored) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  std::unique_ptr<AlertManager> m = fakeManager([] { return kBound; });
  m->start();
  dunnel::PooledConnection holder = sendDuringAHold(*m);
  EXPECT_TRUE(eventually(
      [&] { return storedRows() == std::vector<std::string>{"held to ops@example.com"}; },
      std::chrono::seconds(20)))
      << testing::PrintToString(storedRows());
  holder->rollback();
  holder = {};
  EXPECT_TRUE(eventually([&] { return m->finishedStored() == 0 && storedRows().empty(); }));
  m->stop();
}

// A sent mail's row held for long: the transmit thread waits its bound for
// it once, and the mails of each later pass go out without that wait, each
// once. Each pass waited the whole bound again, so that every mail of the
// hold went out a bound late.
TEST_P(AlertHeldRowTest, AHeldRowCostsTheMailsAfterItItsBoundOnce) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  constexpr std::chrono::seconds kLong{8};
  std::unique_ptr<AlertManager> m = fakeManager([kLong] { return kLong; });
  m->start();
  std::unique_ptr<Message> held = storedMail(*m, "held", {"ops@example.com"});
  dunnel::PooledConnection holder =
      hold("SELECT id FROM message WHERE id=" + std::to_string(held->id()));
  const std::string log = errorsOf([&] {
    m->add(std::move(held));
    m->wakeup();
    ASSERT_TRUE(eventually([&] { return mail_.delivered() == 1; }));
    // Sent once the first pass's wait for the row has ended.
    m->add(storedMail(*m, "after 1", {"ops@example.com"}));
    m->wakeup();
    ASSERT_TRUE(eventually([&] { return mail_.delivered() == 2; }, 3 * kLong));
    for (const char *subject : {"after 2", "after 3"}) {
      m->add(storedMail(*m, subject, {"ops@example.com"}));
      m->wakeup();
      EXPECT_TRUE(
          eventually([&] { return mail_.deliveries().back().subject == subject; }, kLong / 2))
          << subject;
    }
  });
  holder->rollback();
  holder = {};
  EXPECT_TRUE(eventually([&] { return m->finishedStored() == 0 && storedRows().empty(); }));
  m->stop();
  EXPECT_EQ(subjects(mail_), (std::vector<std::string>{"held", "after 1", "after 2", "after 3"}))
      << log;
}

// A stop that comes while the transmit thread waits for a held row ends
// within the bounds, not with the database's wait: the mail whose delete
// it could not write is sent again after the next start (at least once),
// and the unsent one it stores is sent once.
TEST_P(AlertHeldRowTest, AStopWhileTheTransmitThreadWaitsForAHeldRowEnds) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  std::unique_ptr<AlertManager> m = fakeManager([] { return kBound; });
  m->start();
  std::unique_ptr<Message> held = storedMail(*m, "held", {"ops@example.com"});
  dunnel::PooledConnection holder =
      hold("SELECT id FROM message WHERE id=" + std::to_string(held->id()));
  m->add(std::move(held));
  m->wakeup();
  ASSERT_TRUE(eventually([&] { return mail_.delivered() == 1; }));
  std::unique_ptr<Message> unsent = m->createMessage(Message::kMail);
  unsent->setFromAddress("ostrane@example.com");
  unsent->setSubject("unsent");
  unsent->addRecipient("ops@example.com");
  m->add(std::move(unsent));
  std::string log;
  std::future<void> stopped =
      std::async(std::launch::async, [&] { log = errorsOf([&] { m->stop(); }); });
  const bool inTime = eventually(
      [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(20));
  holder->rollback();
  stopped.get();
  EXPECT_TRUE(inTime);
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 1 delivered messages stay in the stored queue, and the next "
                     "start sends them again -- "))
      << log;
  EXPECT_EQ(storedRows(),
            (std::vector<std::string>{"held to ops@example.com", "unsent to ops@example.com"}));
  m.reset();

  build().start();
  manager_->transmit();
  EXPECT_EQ(subjects(mail_), (std::vector<std::string>{"held", "held", "unsent"}));
  EXPECT_EQ(0, count("message"));
}

// A stop during a hold of a sent mail's row, right after the mails of a
// later pass went out: their rows are deleted one by one, so that the next
// start sends again only the held mail. All were left to the stop's one
// refused delete, and the next start sent them all again.
TEST_P(AlertHeldRowTest, AStopDuringAHoldLeavesOnlyTheHeldMailToBeSentAgain) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one lock for the whole database";
  std::unique_ptr<AlertManager> m = fakeManager([] { return kBound; });
  m->start();
  dunnel::PooledConnection holder = sendDuringAHold(*m);
  const std::string log = errorsOf([&] { m->stop(); });
  holder->rollback();
  holder = {};
  EXPECT_NE(std::string::npos,
            log.find("Alert Manager: 1 delivered messages stay in the stored queue, and the next "
                     "start sends them again -- "))
      << log;
  EXPECT_EQ(storedRows(), std::vector<std::string>{"held to ops@example.com"});
  m.reset();

  const std::size_t stopped = mail_.delivered();
  build().start();
  manager_->transmit();
  EXPECT_EQ(sentSince(stopped), std::vector<std::string>{"held to ops@example.com"});
  EXPECT_EQ(0, count("message"));
}

INSTANTIATE_TEST_SUITE_P(Databases, AlertHeldRowTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
