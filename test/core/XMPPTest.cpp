// The instant-message client against a real chat server (prosody, started by
// test/support/xmpp-peer.py with a receiving client that records what
// arrives) and against scripted servers on loopback that misbehave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlertManagerSupport.hpp"
#include "ChatPeerSupport.hpp"
#include "DatabaseSupport.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "core/AlertManager.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/SMTP.hpp"
#include "core/Sequence.hpp"
#include "core/XMPP.hpp"
#include "exceptions/Exception.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "util/Observable.hpp"

extern char **environ;

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using dunnel::test::Dialect;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using yurn::test::Fd;

using test::Received;

// The chat peer, one for the whole program, started by the first test that
// asks, with the client settings of the tests.
class ChatPeer : public test::ChatPeer {
 public:
  static ChatPeer *get() {
    ChatPeer &peer = instance();
    return peer.port() ? &peer : nullptr;
  }
  // Why get() gave none.
  static const std::string &failure() { return instance().test::ChatPeer::failure(); }

  // A client of the test's settings, trusting the peer's certificate.
  XMPP::Options options() {
    XMPP::Options options;
    // Shorter than in service, long enough for a loaded machine: an answer
    // that comes later than this is read as the next one.
    options.firstTimeout = 2000ms;
    options.timeout = 700ms;
    options.tls = &tls_;
    return options;
  }
  XMPP::Server server(const std::string &uname, const std::string &password = "secret") {
    return {"localhost", port(), uname, password, false};
  }

 private:
  ChatPeer() {
    if (port()) tls_.setCACertificatePath(ca().c_str());
  }
  static ChatPeer &instance() {
    static ChatPeer peer;
    return peer;
  }

  yurn::SSLClientConfig tls_;
};

#define CHAT_PEER()                                                            \
  ChatPeer *peer = ChatPeer::get();                                            \
  if (!peer && ChatPeer::failure().find("not installed") != std::string::npos) \
    GTEST_SKIP() << ChatPeer::failure();                                       \
  ASSERT_TRUE(peer) << ChatPeer::failure()

std::unique_ptr<Message> instant(std::vector<std::string> recipients, const std::string &body) {
  auto m = std::make_unique<Message>(Message::kInstant);
  for (const std::string &r : recipients) m->addRecipient(r);
  m->setBody(body);
  return m;
}

// A server on loopback that answers one connection with talk(fd), the
// descriptor blocking.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> talk)
      : listener_(yurn::test::listener()), port_(yurn::test::localPort(listener_.get())) {
    thread_ = std::thread([this, talk = std::move(talk)] {
      if (!yurn::test::pollFor(listener_.get(), POLLIN)) return;
      Fd client(accept(listener_.get(), nullptr, nullptr));
      if (client.get() >= 0) talk(client.get());
    });
  }
  ~ScriptedServer() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

  // Reads from fd until the text holds until, the client closes or a patient
  // wait passes; what was read.
  static std::string readUntil(int fd, const std::string &until) {
    std::string text;
    char buffer[512];
    while (text.find(until) == std::string::npos && yurn::test::pollFor(fd, POLLIN)) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  static void write(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  Fd listener_;
  int port_;
  std::thread thread_;
};

constexpr const char *kStreamHead =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='1' from='test' version='1.0'>";
// How the client's stream header ends.
constexpr const char *kClientHead = "version='1.0'>";
constexpr const char *kPlainFeatures =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";

XMPP::Options quick() {
  XMPP::Options options;
  options.firstTimeout = 500ms;
  options.timeout = 300ms;
  options.answerLimit = 2000ms;
  options.allowPlainText = true;
  return options;
}

// Logs in over STARTTLS, binds a resource of the server's choice (the
// configured one is never sent) and delivers to a user ("normal") and to a
// room ("groupchat", joined as OSTRANE); bodies arrive as written, markup and
// quotes escaped, characters XML forbids dropped, bytes that are no UTF-8
// replaced.
TEST(XMPPTest, DeliversToAUserAndToARoomOverStartTLS) {
  CHAT_PEER();
  XMPP client({peer->server("ostrane@localhost/desk")}, peer->options());
  client.open();
  ASSERT_TRUE(client.isOpen());
  std::string jid = client.jid();
  EXPECT_THAT(jid, StartsWith("ostrane@localhost/"));
  EXPECT_NE("ostrane@localhost/desk", jid);

  std::unique_ptr<Message> both = instant({"receiver@localhost", "alerts@conference.localhost"},
                                          "Host <www> & \"db\" are 'down' ]]> now");
  EXPECT_TRUE(client.send(*both));
  EXPECT_TRUE(peer->arrives({"normal", jid, both->body()}));
  EXPECT_TRUE(peer->arrives({"groupchat", "alerts@conference.localhost/OSTRANE", both->body()}));

  struct Case {
    std::string body, arrives;
  } cases[] = {
      {"a\x01"
       "b\x1f"
       "c\td",
       "abc\td"},
      {"caf\xc3\xa9 \xff!", "caf\xc3\xa9 \xef\xbf\xbd!"},
  };
  for (const Case &c : cases) {
    std::unique_ptr<Message> m = instant({"receiver@localhost"}, c.body);
    EXPECT_TRUE(client.send(*m));
    EXPECT_TRUE(peer->arrives({"normal", jid, c.arrives})) << c.arrives;
  }
  client.close();
  EXPECT_FALSE(client.isOpen());
}

// A recipient the server refuses is logged, recorded in the message and
// skipped; the next one is still served and taken off the message, which
// then waits for the refused one alone; the stream stays usable.
TEST(XMPPTest, SkipsARefusedRecipientAndServesTheOthers) {
  CHAT_PEER();
  XMPP client({peer->server("ostrane@localhost")}, peer->options());
  client.open();
  std::unique_ptr<Message> m =
      instant({"stranger@localhost", "receiver@localhost"}, "only one refused");
  EXPECT_FALSE(client.send(*m));
  EXPECT_EQ(std::vector<std::string>{"stranger@localhost"}, m->recipients());
  EXPECT_THAT(m->error(), StartsWith("XMPP: "));
  EXPECT_TRUE(peer->arrives({"normal", client.jid(), "only one refused"}));

  std::unique_ptr<Message> none = instant({"stranger@localhost"}, "nobody");
  EXPECT_FALSE(client.send(*none));
  client.close();
}

// SASL PLAIN carries the password in clear, so it is refused on a server
// without TLS unless the client allows plain text, for every server or for
// that server (host name in any case, and port) alone; the refusal says
// that the server offers no TLS and where to allow it.
TEST(XMPPTest, PlainLoginWithoutTLSOnlyWhenAllowed) {
  CHAT_PEER();
  const int port = peer->port();
  const std::string refusal =
      "[localhost]:" + std::to_string(port) +
      " Cannot authenticate -- the chat server offers no TLS, so the password would go out in "
      "clear text. To log in to it without TLS all the same, add localhost:" +
      std::to_string(port) +
      " to the parameter chatServersWithoutTLS of the Host in conf/server.xml and restart the "
      "server";
  struct Case {
    const char *name;
    bool all;
    std::vector<std::pair<std::string, int>> servers;
    bool allowed;
  } cases[] = {
      {"nothing allowed", false, {}, false},
      {"every server", true, {}, true},
      {"this server", false, {{"other.example", port}, {"LocalHost", port}}, true},
      {"another port", false, {{"localhost", port + 1}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XMPP::Options options = peer->options();
    options.allowPlainText = c.all;
    options.plainTextServers = c.servers;
    XMPP client({peer->server("ostrane@plain.localhost")}, options);
    if (c.allowed) {
      EXPECT_NO_THROW(client.open());
      EXPECT_TRUE(client.isOpen());
    } else {
      try {
        client.open();
        ADD_FAILURE() << "logged in without TLS";
      } catch (const yurn::IOException &e) {
        EXPECT_EQ(refusal, e.message());
      }
      EXPECT_TRUE(client.isFailed());
    }
    client.close();
  }
  // The form's test says the same.
  XMPP::Server plain = peer->server("ostrane@plain.localhost");
  EXPECT_EQ(refusal, XMPP::test(plain, peer->options()).value_or("logged in"));
  XMPP::Options allowed = peer->options();
  allowed.plainTextServers = {{"localhost", port}};
  EXPECT_EQ(std::nullopt, XMPP::test(plain, allowed));
}

// Failed logins name the server and the server's reason; a failed client
// does nothing until close() clears it.
TEST(XMPPTest, FailedLoginsNameServerAndReason) {
  CHAT_PEER();
  std::string server = "[localhost]:" + std::to_string(peer->port());
  struct Case {
    XMPP::Server server;
    std::string reason;
  } cases[] = {
      {peer->server("ostrane@localhost", "wrong"), server + " XMPP: not-authorized"},
      // The server ends the stream: it serves no such domain.
      {peer->server("ostrane@unknown.localhost"), server + " XMPP: host-unknown"},
  };
  for (const Case &c : cases) {
    XMPP client({c.server}, peer->options());
    try {
      client.open();
      ADD_FAILURE() << "logged in as " << c.server.uname;
    } catch (const yurn::IOException &e) {
      EXPECT_THAT(e.message(), StartsWith(c.reason));
    }
    EXPECT_TRUE(client.isFailed());
    EXPECT_NO_THROW(client.open());
    std::unique_ptr<Message> m = instant({"receiver@localhost"}, "never sent");
    EXPECT_FALSE(client.send(*m));
    client.close();
    EXPECT_FALSE(client.isFailed());
  }
  XMPP none(std::vector<XMPP::Server>{}, peer->options());
  EXPECT_FALSE(none.hasReceiver());
  EXPECT_THROW(none.open(), yurn::IOException);
}

// The administration form's test: none for a good login, else the reason.
TEST(XMPPTest, ServerTestGivesTheReasonOfAFailedLogin) {
  CHAT_PEER();
  EXPECT_EQ(std::nullopt, XMPP::test(peer->server("ostrane@localhost"), peer->options()));
  std::optional<std::string> wrong =
      XMPP::test(peer->server("ostrane@localhost", "wrong"), peer->options());
  ASSERT_TRUE(wrong);
  EXPECT_THAT(*wrong, HasSubstr("not-authorized"));
  int closed = yurn::test::freePort();
  std::optional<std::string> refused =
      XMPP::test({"localhost", closed, "ostrane@localhost", "secret", false}, peer->options());
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, StartsWith("[localhost]:" + std::to_string(closed) + " "));
}

// An empty password still makes a PLAIN token: NUL, local part, NUL.
TEST(XMPPTest, EmptyPasswordMakesAPlainToken) {
  std::string auth;
  std::optional<std::string> reason;
  int port;
  {
    ScriptedServer server([&](int fd) {
      ScriptedServer::readUntil(fd, kClientHead);
      ScriptedServer::write(fd, std::string(kStreamHead) + kPlainFeatures);
      auth = ScriptedServer::readUntil(fd, "</auth>");
      ScriptedServer::write(fd,
                            "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
                            "<text>no</text></failure>");
      ScriptedServer::readUntil(fd, "</stream:stream>");
    });
    port = server.port();
    reason = XMPP::test({"localhost", port, "ostrane@test/x", "", false}, quick());
  }
  EXPECT_EQ("[localhost]:" + std::to_string(port) + " XMPP: not-authorized : no", reason);
  // Base64 of "\0ostrane\0".
  EXPECT_THAT(auth, HasSubstr(">AG9zdHJhbmUA</auth>"));
}

// A server that misbehaves cannot hold the client: every answer is bounded
// in bytes, nesting and time, and bad XML is an error.
TEST(XMPPTest, MisbehavingServersFailTheLoginWithinBounds) {
  // What the client sent after the request a server left unanswered: the
  // login ends there, with no more than the end of the stream; before, the
  // step was taken as granted and the next one failed under another text.
  std::string late;
  // A step the server grants: what the client sends ends with until, and
  // the server answers it.
  struct Granted {
    const char *until;
    std::string answer;
  };
  // The server grants the steps, then leaves the request that ends with
  // request unanswered, or closes its side there.
  auto unanswered = [&late](std::vector<Granted> steps, const char *request, bool closes) {
    return [&late, steps, request, closes](int fd) {
      for (const Granted &step : steps) {
        ScriptedServer::readUntil(fd, step.until);
        ScriptedServer::write(fd, step.answer);
      }
      ScriptedServer::readUntil(fd, request);
      if (closes) shutdown(fd, SHUT_WR);
      late = ScriptedServer::readUntil(fd, "</stream:stream>");
    };
  };
  const std::vector<Granted> tlsOffered = {
      {kClientHead, std::string(kStreamHead) +
                        "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                        "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                        "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"}};
  constexpr const char *kStartTLS = "xmpp-tls'/>";
  const std::vector<Granted> plainOffered = {
      {kClientHead, std::string(kStreamHead) + kPlainFeatures}};
  // Logged in, on a new stream that offers resource binding and a session.
  std::vector<Granted> loggedIn = plainOffered;
  loggedIn.push_back({"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"});
  loggedIn.push_back({kClientHead, std::string(kStreamHead) +
                                       "<stream:features>"
                                       "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                                       "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
                                       "</stream:features>"});
  constexpr const char *kBind = "xmpp-bind'/></iq>";
  std::vector<Granted> bound = loggedIn;
  bound.push_back({kBind,
                   "<iq type='result' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                   "<jid>ostrane@test/x</jid></bind></iq>"});
  constexpr const char *kSession = "xmpp-session'/></iq>";
  struct Case {
    const char *name;
    std::function<void(int fd)> talk;
    std::string reason;
  } cases[] = {
      {"closes at once", [](int) {}, "XMPP: the server closed the connection without answering"},
      // Before, taken for a server without the PLAIN mechanism.
      {"says nothing", [](int fd) { ScriptedServer::readUntil(fd, "</stream:stream>"); },
       "XMPP: the server did not answer within 500 ms"},
      // Blanks are no answer either; before, taken for a server without the
      // PLAIN mechanism.
      {"says only blanks",
       [](int fd) {
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, " \r\n\t ");
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XMPP: the server did not answer within 500 ms"},
      {"says only blanks and closes",
       [](int fd) {
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, "\n \n");
       },
       "XMPP: the server closed the connection without answering"},
      {"says only blanks after the log-in",
       [](int fd) {
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, std::string(kStreamHead) + kPlainFeatures);
         ScriptedServer::readUntil(fd, "</auth>");
         ScriptedServer::write(fd, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, "  ");
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XMPP: the server did not answer within 300 ms"},
      // Before, logged in on a stream the server never opened.
      {"says nothing after the log-in",
       [](int fd) {
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, std::string(kStreamHead) + kPlainFeatures);
         ScriptedServer::readUntil(fd, "</auth>");
         ScriptedServer::write(fd, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XMPP: the server did not answer within 300 ms"},
      // Before, a TLS handshake failure.
      {"says nothing to starttls", unanswered(tlsOffered, kStartTLS, false),
       "XMPP: the server did not answer within 300 ms"},
      {"closes at starttls", unanswered(tlsOffered, kStartTLS, true),
       "XMPP: the server closed the connection without answering"},
      // Before, a stream header sent as if logged in.
      {"says nothing to the auth", unanswered(plainOffered, "</auth>", false),
       "XMPP: the server did not answer within 300 ms"},
      {"closes at the auth", unanswered(plainOffered, "</auth>", true),
       "XMPP: the server closed the connection without answering"},
      // Before, logged in without a resource, or without a session.
      {"says nothing to the resource binding", unanswered(loggedIn, kBind, false),
       "XMPP: the server did not answer within 300 ms"},
      {"closes at the resource binding", unanswered(loggedIn, kBind, true),
       "XMPP: the server closed the connection without answering"},
      {"says nothing to the session", unanswered(bound, kSession, false),
       "XMPP: the server did not answer within 300 ms"},
      {"closes at the session", unanswered(bound, kSession, true),
       "XMPP: the server closed the connection without answering"},
      {"oversized",
       [](int fd) {
         ScriptedServer::write(fd, std::string(kStreamHead) + "<stream:features><x>" +
                                       std::string(XMPP::kMaxAnswer, 'a') + "</x>");
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XMPP: the server's answer exceeds 65536 bytes"},
      {"nested",
       [](int fd) {
         std::string deep;
         for (int i = 0; i < XMPP::kMaxNesting + 1; i++) deep += "<a>";
         ScriptedServer::write(fd, kStreamHead + deep);
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XMPP: the server's answer nests deeper than 32 elements"},
      {"trickles",
       [](int fd) {
         ScriptedServer::readUntil(fd, kClientHead);
         ScriptedServer::write(fd, kStreamHead);
         // A byte every 100 ms, never quiet for the read time-out, until the
         // client closes.
         struct pollfd p = {fd, POLLIN, 0};
         while (poll(&p, 1, 100) == 0) ScriptedServer::write(fd, " ");
       },
       "XMPP: the server's answer did not end within 2000 ms"},
      {"no XML",
       [](int fd) {
         ScriptedServer::write(fd, "<stream:stream><<>>");
         ScriptedServer::readUntil(fd, "</stream:stream>");
       },
       "XML parse error -- "},
      {"stream error",
       [](int fd) {
         ScriptedServer::write(fd, std::string(kStreamHead) +
                                       "<stream:error><conflict/><text>replaced</text>"
                                       "</stream:error></stream:stream>");
       },
       "XMPP: conflict : replaced"},
  };
  for (const Case &c : cases) {
    late.clear();
    {
      ScriptedServer server(c.talk);
      XMPP client({{"localhost", server.port(), "ostrane@test", "secret", false}}, quick());
      auto start = std::chrono::steady_clock::now();
      try {
        client.open();
        ADD_FAILURE() << c.name << ": logged in";
      } catch (const yurn::Exception &e) {
        EXPECT_THAT(e.message(), HasSubstr(c.reason)) << c.name;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
      client.close();
    }
    EXPECT_THAT(late, testing::AnyOf("", "</stream:stream>")) << c.name;
  }
}

// A stream error while the second recipient is served: the first one,
// served before, is off the message when the error is raised.
TEST(XMPPTest, AStreamErrorLeavesOnTheMessageOnlyThoseNotServed) {
  ScriptedServer server([](int fd) {
    ScriptedServer::readUntil(fd, kClientHead);
    ScriptedServer::write(fd, std::string(kStreamHead) + kPlainFeatures);
    ScriptedServer::readUntil(fd, "</auth>");
    ScriptedServer::write(fd, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    ScriptedServer::readUntil(fd, kClientHead);
    ScriptedServer::write(fd, kStreamHead);
    ScriptedServer::readUntil(fd, "</iq>");
    ScriptedServer::write(fd, "<iq type='result' id='0'><query/></iq>");
    ScriptedServer::readUntil(fd, "/>");
    ScriptedServer::write(fd, "<presence/>");
    ScriptedServer::readUntil(fd, "</message>");
    ScriptedServer::write(fd, "<message/>");
    ScriptedServer::readUntil(fd, "</iq>");
    ScriptedServer::write(fd, "<stream:error><system-shutdown/></stream:error>");
    ScriptedServer::readUntil(fd, "</stream:stream>");
  });
  XMPP client({{"localhost", server.port(), "ostrane@test", "secret", false}}, quick());
  client.open();
  ASSERT_TRUE(client.isOpen());
  std::unique_ptr<Message> m = instant({"first@test", "second@test"}, "down");
  try {
    client.send(*m);
    ADD_FAILURE() << "sent";
  } catch (const yurn::IOException &e) {
    EXPECT_EQ("XMPP: system-shutdown", std::string(e.message()));
  }
  EXPECT_EQ(std::vector<std::string>{"second@test"}, m->recipients());
  client.close();
}

// On each database: the servers of "jabberserver", default first, and the
// failover from a server that refuses the connection to the next.
class XMPPServersTest : public testing::TestWithParam<Dialect> {};

TEST_P(XMPPServersTest, DefaultServerFirstAndFailoverToTheNext) {
  dunnel::test::SchemaDatabase database(GetParam());
  if (database.url().empty()) GTEST_SKIP() << "no server for this dialect";
  CHAT_PEER();
  int closed = yurn::test::freePort();
  auto pool = dunnel::test::startedPool(database.url(), 1, 1);
  dunnel::PooledConnection con = pool->getConnectionOrException();
  const char *insert =
      "INSERT INTO jabberserver(id, hostname, port, uname, password, isdefault) "
      "VALUES(?, ?, ?, ?, ?, ?);";
  con->execute(insert, 1, "localhost", peer->port(), "ostrane@localhost", "secret", 0);
  con->execute(insert, 2, "localhost", closed, "ostrane@localhost", "secret", 1);
  XMPP client(*con, peer->options());
  std::vector<std::pair<std::string, int>> order = {{"localhost", closed},
                                                    {"localhost", peer->port()}};
  EXPECT_EQ(order, client.servers());
  client.open();
  EXPECT_TRUE(client.isOpen());
  std::unique_ptr<Message> m = instant({"receiver@localhost"}, "after failover");
  EXPECT_TRUE(client.send(*m));
  EXPECT_TRUE(peer->arrives({"normal", client.jid(), "after failover"}));
  client.close();
}

// A message refused for one recipient and taken for another through the
// alert manager: the served one is off the message and off its stored rows,
// the refused one stays queued and is retried alone; the served one never
// gets the message again.
TEST_P(XMPPServersTest, ARefusedRecipientStaysQueuedAloneAndNoOneGetsTheMessageTwice) {
  dunnel::test::SchemaDatabase database(GetParam());
  if (database.url().empty()) GTEST_SKIP() << "no server for this dialect";
  CHAT_PEER();
  auto pool = dunnel::test::startedPool(database.url(), 1, 3);
  auto count = [&](const std::string &query) { return test::firstNumber(*pool, query); };
  pool->getConnectionOrException()->execute(
      "INSERT INTO jabberserver(id, hostname, port, uname, password, isdefault) "
      "VALUES(?, ?, ?, ?, ?, ?);",
      1, "localhost", peer->port(), "ostrane@localhost", "secret", 1);
  pool->getConnectionOrException()->execute("UPDATE messagequeue SET flush=3600;");
  test::LoadedFormats loaded(*pool);
  yurn::Observable observable;
  const XMPP::Options options = peer->options();
  Transport::Factory chat = [options](dunnel::Connection &con) -> std::unique_ptr<Transport> {
    return std::make_unique<XMPP>(con, options);
  };
  const std::string body = std::string("refused and taken ") +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::internal::CaptureStderr();
  {
    std::atomic<std::int64_t> now{1700000000};
    AlertManager manager(*pool, observable, loaded.formats, loaded.sequence, SMTP::factory({}),
                         chat, [&now] { return now.load(); });
    manager.start();
    std::unique_ptr<Message> message = manager.createMessage(Message::kInstant);
    message->setFromAddress("ostrane@mon.example");
    message->addRecipient("stranger@localhost");
    message->addRecipient("receiver@localhost");
    message->setBody(body);
    test::persist(manager, *message, *pool);
    manager.add(std::move(message));
    manager.transmit();
    auto arrived = [&] {
      int n = 0;
      for (const test::Received &r : peer->received()) n += r.body == body;
      return n;
    };
    EXPECT_TRUE(yurn::test::eventually([&] { return arrived() == 1; }));
    ASSERT_EQ(1u, manager.deferred());
    manager.mapDeferred([](const Message &m) {
      EXPECT_EQ(std::vector<std::string>{"stranger@localhost"}, m.recipients());
      EXPECT_THAT(m.error(), StartsWith("XMPP: "));
    });
    EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients"));
    EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients WHERE "
                       "recipient='stranger@localhost'"));

    // Retried when due: refused again, and the one served gets nothing more.
    EXPECT_EQ(2, test::retryWhenDue(manager, now));
    manager.stop();
    EXPECT_EQ(1, arrived());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count("SELECT count(*) FROM message"));
  EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients WHERE "
                     "recipient='stranger@localhost'"));
  EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients"));
}

// Holds the connection unanswered until the client closes it, two minutes
// at most.
void holdUnanswered(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[512];
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

// Answers the client's stream header with the server's own a byte every
// 200 ms, and blanks after it, until the client closes or two minutes pass:
// an answer that never ends, however long the client waits.
void trickle(int fd) {
  ScriptedServer::readUntil(fd, kClientHead);
  const std::string head = kStreamHead;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[512];
  for (std::size_t i = 0; std::chrono::steady_clock::now() < end; i++) {
    const char c = i < head.size() ? head[i] : ' ';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0 && read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

// Passes the bytes of the connection fd on to the chat server at port and
// back, until either side closes.
void relay(int fd, int port) {
  Fd server = yurn::test::connectTo(4, port);
  if (server.get() < 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {server.get(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
        return;
    }
  }
}

// The alert manager's stop during a chat session, on each database: the
// session ends within the stop's bound, and what it did not deliver is kept
// for the next start.
class XMPPStopTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    if (database_->url().empty()) GTEST_SKIP() << "no server for this dialect";
    pool_ = dunnel::test::startedPool(database_->url(), 1, 3);
    execute("UPDATE messagequeue SET flush=3600;");
    loaded_ = std::make_unique<test::LoadedFormats>(*pool_);
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }
  long long count(const std::string &query) { return test::firstNumber(*pool_, query); }

  // A manager whose chat client, of options, serves the server at port;
  // its stop has wait in all.
  std::unique_ptr<AlertManager> manager(int port, const XMPP::Options &options,
                                        std::chrono::milliseconds wait) {
    execute("DELETE FROM jabberserver;");
    execute(
        "INSERT INTO jabberserver(id, hostname, port, uname, password, isdefault) VALUES(1, "
        "'localhost', " +
        std::to_string(port) + ", 'ostrane@localhost', 'secret', 1);");
    Transport::Factory chat = [options](dunnel::Connection &con) -> std::unique_ptr<Transport> {
      return std::make_unique<XMPP>(con, options);
    };
    return std::make_unique<AlertManager>(
        *pool_, observable_, loaded_->formats, loaded_->sequence, SMTP::factory({}), chat,
        [this] { return now_.load(); }, [wait] { return wait; });
  }

  // Stores a message with body for receiver@localhost, as a producer does,
  // and hands it to m.
  void stored(AlertManager &m, const std::string &body) {
    std::unique_ptr<Message> message = m.createMessage(Message::kInstant);
    message->setFromAddress("ostrane@mon.example");
    message->addRecipient("receiver@localhost");
    message->setBody(body);
    test::persist(m, *message, *pool_);
    m.add(std::move(message));
    m.wakeup();
  }

  static int arrived(ChatPeer &peer, const std::string &body) {
    int n = 0;
    for (const test::Received &r : peer.received()) n += r.body == body;
    return n;
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  std::unique_ptr<test::LoadedFormats> loaded_;
  yurn::Observable observable_;
  std::atomic<std::int64_t> now_{1700000000};
};

// A chat server that takes the connection and never answers held a stop
// for the wait for the first answer, and one that trickles its answer for
// the bound of a whole answer, each well past the stop's bound. The session
// now ends where the bound does, and its message stays stored as it was, its
// retries untouched, to be delivered once after the next start. The cut is
// the stop's, no failure of the server's: it is not logged as an error.
TEST_P(XMPPStopTest, AStopDuringASessionWithAChatServerThatStallsEndsWithinItsBound) {
  CHAT_PEER();
  XMPP::Options patient = peer->options();
  patient.firstTimeout = 30s;
  patient.timeout = 30s;
  patient.answerLimit = 40s;
  struct Case {
    const char *name;
    std::function<void(int fd)> talk;
    const char *said;
  } cases[] = {
      {"never answers", holdUnanswered, "XMPP: the server did not answer before the stop"},
      {"trickles", trickle, "XMPP: the server's answer did not end before the stop"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    execute("DELETE FROM messagerecipients;");
    execute("DELETE FROM message;");
    std::atomic<bool> connected{false};
    ScriptedServer server([&](int fd) {
      connected = true;
      c.talk(fd);
    });
    const std::string body = std::string("after a server that ") + c.name + " " +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
    std::unique_ptr<AlertManager> m = manager(server.port(), patient, 500ms);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m->start();
    stored(*m, body);
    const bool reached = yurn::test::eventually([&] { return connected.load(); });
    const auto asked = std::chrono::steady_clock::now();
    m->stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached) << log;
    EXPECT_LT(took, 20s) << log;
    EXPECT_THAT(said, HasSubstr("Alert Manager: XMPP session ended by the stop -- "));
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_THAT(log, Not(HasSubstr(c.said)));
    EXPECT_EQ(1, count("SELECT count(*) FROM message"));
    EXPECT_EQ(0, count("SELECT retry FROM message"));
    EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients WHERE "
                       "recipient='receiver@localhost'"));

    m = manager(peer->port(), peer->options(), AlertManager::kStopBound);
    testing::internal::CaptureStderr();
    m->start();
    EXPECT_TRUE(yurn::test::eventually([&] { return arrived(*peer, body) == 1; }));
    EXPECT_TRUE(yurn::test::eventually([&] { return count("SELECT count(*) FROM message") == 0; }));
    m->stop();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, arrived(*peer, body));
  }
}

// A chat server that answers within the stop's bound still delivers the
// message of the session the stop came in: it is not kept to be sent again.
TEST_P(XMPPStopTest, AChatServerThatAnswersWithinTheBoundStillDelivers) {
  CHAT_PEER();
  std::atomic<bool> connected{false};
  ScriptedServer server([&](int fd) {
    connected = true;
    relay(fd, peer->port());
  });
  std::unique_ptr<AlertManager> m = manager(server.port(), peer->options(), 60s);
  const std::string body = std::string("answered within the bound ") +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::internal::CaptureStderr();
  m->start();
  stored(*m, body);
  const bool reached = yurn::test::eventually([&] { return connected.load(); });
  m->stop();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reached) << log;
  EXPECT_EQ(1, arrived(*peer, body)) << log;
  EXPECT_EQ(0, count("SELECT count(*) FROM message")) << log;
}

INSTANTIATE_TEST_SUITE_P(Databases, XMPPStopTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

INSTANTIATE_TEST_SUITE_P(Databases, XMPPServersTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
