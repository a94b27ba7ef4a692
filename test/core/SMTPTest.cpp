// The mail client against a real mail server (aiosmtpd on loopback): mails
// read back byte for byte, STARTTLS and TLS from the first byte with a
// verified certificate, AUTH PLAIN and LOGIN, refused recipients, a server
// that knows only HELO, servers that drop the connection or misbehave, the
// failover over the configured servers, and the server test of the
// administration form.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "AlertManagerSupport.hpp"
#include "DatabaseSupport.hpp"
#include "MailPeerSupport.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "core/AlertManager.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/SMTP.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "runtime/Runtime.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/Base64.hpp"
#include "thread/Thread.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

using test::MailPeer;
using yurn::test::messageOf;

const testing::Environment *const started = yurn::test::beforeAllTests([] {
  signal(SIGPIPE, SIG_IGN);
  yurn::SSL::start();
});

// Tue, 14 Nov 2023 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

// A certificate for 127.0.0.1, made once; null when openssl cannot make it.
const yurn::test::Certificates *certificate() {
  static yurn::test::Certificates certificates;
  static const bool made = certificates.make("peer", "/CN=localhost", "IP:127.0.0.1");
  return made ? &certificates : nullptr;
}

SMTP::Server server(int port) {
  SMTP::Server s;
  s.hostname = "127.0.0.1";
  s.port = port;
  return s;
}

SMTPOptions options() {
  SMTPOptions o;
  o.version = "1.2.3";
  o.now = [] { return kNow; };
  return o;
}

std::unique_ptr<Message> mail(std::vector<std::string> to, std::string subject = "Service down",
                              std::string body = "") {
  auto message = std::make_unique<Message>(Message::kMail);
  message->setFromName("Ostrane Alerts");
  message->setFromAddress("ostrane@mon.example");
  for (const std::string &address : to) message->addRecipient(address);
  message->setSubject(subject);
  message->setBody(body);
  return message;
}

// data with its Message-id checked and replaced by "<ID>".
std::string withoutMessageId(std::string data) {
  static const std::regex id("Message-id: <[0-9a-f]{32}@[^>\r\n]+>\r\n");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(data, found, id)) << data;
  return std::regex_replace(data, id, "Message-id: <ID>\r\n");
}

std::string header(const std::string &subject, const std::string &to) {
  return "From: \"Ostrane Alerts\" <ostrane@mon.example>\r\n"
         "To: " +
         to +
         "\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
         "X-Mailer: Ostrane 1.2.3\r\n"
         "Mime-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "Message-id: <ID>\r\n"
         "\r\n";
}

class SMTPTest : public testing::Test {
 protected:
  // A peer with settings, which must start.
  MailPeer &peer(const MailPeer::Settings &settings = {}) {
    peer_ = std::make_unique<MailPeer>(settings);
    EXPECT_NE(0, peer_->port()) << peer_->log();
    return *peer_;
  }
  MailPeer::Settings tls(bool implicit) {
    MailPeer::Settings settings;
    settings.certificate = certificate()->path("peer");
    settings.key = certificate()->key("peer");
    settings.implicitTLS = implicit;
    return settings;
  }
  void trustPeer() {
    trust_.setCACertificatePath(certificate()->path("peer").c_str());
    yurn::Thread::SSLClientConfig = &trust_;
  }
  void TearDown() override { yurn::Thread::SSLClientConfig = nullptr; }

  std::unique_ptr<MailPeer> peer_;
  yurn::SSLClientConfig trust_;
};

TEST_F(SMTPTest, DeliversMailsOverOneConnectionByteForByte) {
  MailPeer &p = peer();
  SMTP client({server(p.port())}, options());
  ASSERT_TRUE(client.hasReceiver());
  // Bare LF and bare CR end lines too; dots open lines (one alone on its
  // line) and must survive the dialogue's end marker.
  auto first =
      mail({"ops@example.org", "oncall@example.org"}, "Service down", "a\n.b\r\nc\r\n.\r\n..\rend");
  auto second = mail({"ops@example.org"}, "Empty", "");
  client.open();
  EXPECT_TRUE(client.send(*first));
  EXPECT_TRUE(client.send(*second));
  client.close();

  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ(header("Service down", "ops@example.org, oncall@example.org") +
                "a\r\n.b\r\nc\r\n.\r\n..\r\nend\r\n",
            withoutMessageId(mails[0].data));
  EXPECT_EQ(R"({"from": "ostrane@mon.example", "to": ["ops@example.org", "oncall@example.org"], )"
            R"("mechanism": null})",
            mails[0].envelope);
  EXPECT_EQ(header("Empty", "ops@example.org"), withoutMessageId(mails[1].data));
  EXPECT_EQ("", first->error());
}

TEST_F(SMTPTest, HeaderTextsCannotAddHeadersAndCarryNonAsciiAsEncodedWords) {
  MailPeer &p = peer();
  SMTP client({server(p.port())}, options());
  auto injected = mail({"ops@example.org"}, "Disk full\r\nBcc: victim@example.org\r\n");
  injected->setFromName("Ops \"Team\"\n\\");
  const std::string subject = "Überlast auf dem Rechner ß — 100 % ausgelastet, bitte prüfen";
  auto encoded = mail({"ops@example.org"}, subject);
  client.open();
  ASSERT_TRUE(client.send(*injected));
  ASSERT_TRUE(client.send(*encoded));
  client.close();

  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ(0u, mails[0].data.find("From: \"Ops \\\"Team\\\"\\\\\" <ostrane@mon.example>\r\n"))
      << mails[0].data;
  EXPECT_NE(std::string::npos,
            mails[0].data.find("\r\nSubject: Disk fullBcc: victim@example.org\r\n"));
  EXPECT_EQ(std::string::npos, mails[0].data.find("\nBcc:"));
  EXPECT_EQ(std::string::npos, mails[0].envelope.find("victim"));

  // The subject comes back from its folded encoded words.
  std::smatch words;
  ASSERT_TRUE(std::regex_search(
      mails[1].data, words, std::regex("\r\nSubject: ((=\\?UTF-8\\?B\\?[^?]+\\?=(\r\n )?)+)\r\n")))
      << mails[1].data;
  std::string decoded;
  std::string folded = words[1];
  const std::regex word("=\\?UTF-8\\?B\\?([^?]+)\\?=");
  for (std::sregex_iterator i(folded.begin(), folded.end(), word); i != std::sregex_iterator();
       ++i) {
    std::string text = (*i)[1];
    EXPECT_LE(i->length(), 75);
    std::string bytes(yurn::Base64::decodedLength(text.c_str()) + 1, '\0');
    bytes.resize(yurn::Base64::decode(bytes.data(), text.c_str()));
    decoded += bytes;
  }
  EXPECT_EQ(subject, decoded);
}

// A subject that reads like encoded words reaches the reader as it was
// written; before, "=?UTF-8?B?SGk=?= alert" went out as it was and read as
// "Hi alert".
TEST_F(SMTPTest, ASubjectThatLooksEncodedReadsAsWritten) {
  MailPeer &p = peer();
  const std::string subjects[] = {
      "=?UTF-8?B?SGk=?= alert",
      "Disk full =?ISO-8859-1?Q?=E9?= on web1",
      "load=95% ?= 1+1=2?",
  };
  SMTP client({server(p.port())}, options());
  client.open();
  for (const std::string &subject : subjects)
    EXPECT_TRUE(client.send(*mail({"ops@example.org"}, subject)));
  client.close();
  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(std::size(subjects), mails.size()) << p.log();
  for (std::size_t i = 0; i < mails.size(); i++) EXPECT_EQ(subjects[i], mails[i].subject);
  // Text without the opening of a word goes as it is.
  EXPECT_NE(std::string::npos, mails[2].data.find("\r\nSubject: load=95% ?= 1+1=2?\r\n"));
}

// A sender name that reads like encoded words reaches the reader as it was
// written; before, "=?UTF-8?B?SGk=?= Alerts" went out between quotes and
// read as "Hi Alerts".
TEST_F(SMTPTest, ASenderNameThatLooksEncodedReadsAsWritten) {
  MailPeer &p = peer();
  const std::string names[] = {
      "=?UTF-8?B?SGk=?= Alerts",
      "Ops =?ISO-8859-1?Q?=E9?= \"Team\"",
      "load=95% ?= Ops",
  };
  SMTP client({server(p.port())}, options());
  client.open();
  for (const std::string &name : names) {
    auto message = mail({"ops@example.org"});
    message->setFromName(name);
    EXPECT_TRUE(client.send(*message));
  }
  client.close();
  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(std::size(names), mails.size()) << p.log();
  for (std::size_t i = 0; i < mails.size(); i++) {
    EXPECT_EQ(names[i], mails[i].sender);
    EXPECT_NE(std::string::npos, mails[i].data.find(" <ostrane@mon.example>\r\n"));
  }
  // A name without the opening of a word goes between quotes as it is.
  EXPECT_EQ(0u, mails[2].data.find("From: \"load=95% ?= Ops\" <ostrane@mon.example>\r\n"))
      << mails[2].data;
}

// data split into its lines, without their CR LF.
std::vector<std::string> linesOf(const std::string &data) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = std::min(data.find("\r\n", at), data.size());
    lines.push_back(data.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Mails with lines past the 998 octets that the server keeps to: a part
// that has one goes quoted-printable, the others as they are, and a long
// subject folds or goes as encoded words. Each arrives over the one
// connection and reads as it was sent; before, the server refused each
// mail with a long line.
TEST_F(SMTPTest, LongLinesGoQuotedPrintableAndLongSubjectsFold) {
  MailPeer &p = peer();
  const std::string fits(998, 'f');
  const std::string dotted = "." + std::string(997, 'f');
  std::string words, mixed;
  for (int i = 0; i < 40; i++) words += "disk full on web" + std::to_string(i) + " ";
  while (mixed.size() < 3000) mixed += "load=95% \xc3\xa9\xe2\x82\xac . ";
  const std::string plain = "Content-Type: text/plain; charset=\"UTF-8\"";
  const std::string html = "Content-Type: text/html; charset=\"UTF-8\"";
  const std::string boundary = "ostrane0123456789abcdef0123456789abcdef";
  const std::string plainPart =
      "\r\n\r\n--" + boundary + "\r\n" + plain + "\r\n\r\nshort\n\r\n\r\n--" + boundary + "\r\n";
  struct Case {
    const char *name;
    std::string contentType, body, subject;
    std::string encoding;            // of the mail
    std::vector<std::string> parts;  // as a reader decodes them
  } cases[] = {
      {"a line of 998 octets",
       plain,
       fits + "\n.end",
       "Disk full",
       "8bit",
       {fits + "\r\n.end\r\n"}},
      {"a longer line",
       plain,
       "Description: " + mixed + "\n",
       words,
       "quoted-printable",
       {"Description: " + mixed + "\r\n"}},
      // Doubled for transparency, its dot makes it one octet too long.
      {"a line of 998 octets opening with a dot",
       plain,
       dotted,
       "Disk " + std::string(1500, 'r'),
       "quoted-printable",
       {dotted + "\r\n"}},
      {"HTML",
       html,
       "<p>" + mixed + "</p>\n",
       mixed,
       "quoted-printable",
       {"<p>" + mixed + "</p>\r\n"}},
      {"the HTML part of two",
       "Content-Type: multipart/alternative; boundary=" + boundary,
       plainPart + html + "\r\n\r\n<p>" + mixed + "</p>\n\r\n\r\n--" + boundary + "--",
       "Disk full",
       "8bit",
       {"short\r\n\r\n", "<p>" + mixed + "</p>\r\n\r\n"}},
  };
  SMTP client({server(p.port())}, options());
  client.open();
  for (const Case &c : cases) {
    auto message = mail({"ops@example.org"}, c.subject, c.body);
    message->setContentType(c.contentType);
    EXPECT_TRUE(client.send(*message)) << c.name << ": " << message->error();
  }
  client.close();

  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(mails.size(), std::size(cases)) << p.log();
  for (std::size_t i = 0; i < mails.size(); i++) {
    const Case &c = cases[i];
    const MailPeer::Mail &m = mails[i];
    SCOPED_TRACE(c.name);
    std::size_t headerEnd = m.data.find("\r\n\r\n") + 2;
    std::string header = m.data.substr(0, headerEnd);
    EXPECT_NE(header.find("\r\nContent-Transfer-Encoding: " + c.encoding + "\r\n"),
              std::string::npos);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.parts, c.parts);
    // The subject's lines keep to 78 characters; a quoted-printable body's
    // lines to 76.
    std::size_t subject = header.find("\r\nSubject: ") + 2;
    for (const std::string &line :
         linesOf(header.substr(subject, header.find("\r\nDate:") - subject)))
      EXPECT_LE(line.size(), 78u) << line;
    std::size_t widest = 0;
    for (const std::string &line : linesOf(m.data.substr(headerEnd + 2)))
      widest = std::max(widest, line.size());
    EXPECT_EQ(widest, c.encoding == "8bit" && c.parts.size() == 1 ? 998u : 76u) << m.data;
  }
  // The plain part of two stays as it was, its line ends made CR LF.
  std::string sent = plainPart;
  sent.replace(sent.find("short\n"), 6, "short\r\n");
  EXPECT_NE(mails.back().data.find(sent + html +
                                   "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"),
            std::string::npos)
      << mails.back().data;
}

TEST_F(SMTPTest, SpeaksTLSWithAVerifiedServerOnly) {
  if (!certificate()) GTEST_SKIP() << "no openssl command to make a certificate";
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "TLS from the first byte" : "STARTTLS");
    MailPeer::Settings settings = tls(implicit);
    settings.user = "alerts";
    settings.password = "secret";
    MailPeer &p = peer(settings);
    SMTPOptions o = options();
    if (!implicit) o.startTLSPorts.push_back(p.port());
    SMTP::Server s = server(p.port());
    s.useTLS = true;
    s.username = "alerts";
    s.password = "secret";

    SMTP untrusted({s}, o);
    EXPECT_NE(std::string::npos,
              messageOf<yurn::IOException>([&] { untrusted.open(); }).find("SSL connect error"));
    untrusted.close();

    trustPeer();
    SMTP client({s}, o);
    testing::internal::CaptureStderr();
    client.open();
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, p.mails().size());
    yurn::Thread::SSLClientConfig = nullptr;
  }
}

TEST_F(SMTPTest, TLSRequiredOfAServerWithoutSTARTTLSFails) {
  MailPeer &p = peer();
  SMTPOptions o = options();
  o.startTLSPorts.push_back(p.port());
  SMTP::Server s = server(p.port());
  s.useTLS = true;
  SMTP client({s}, o);
  EXPECT_EQ("Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port()) +
                " STARTTLS required but it is not supported by server",
            messageOf<yurn::IOException>([&] { client.open(); }));
}

TEST_F(SMTPTest, AServerWithoutExtendedSMTPGetsHeloUnlessTLSOrALogInIsNeeded) {
  MailPeer::Settings settings;
  settings.noEhlo = true;
  MailPeer &p = peer(settings);
  const std::string where =
      "Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port());

  SMTP plain({server(p.port())}, options());
  plain.open();
  EXPECT_TRUE(plain.send(*mail({"ops@example.org"}, "Service down", "body")));
  plain.close();
  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(header("Service down", "ops@example.org") + "body\r\n",
            withoutMessageId(mails[0].data));

  SMTP::Server withLogIn = server(p.port());
  withLogIn.username = "alerts";
  withLogIn.password = "secret";
  SMTP loggingIn({withLogIn}, options());
  EXPECT_EQ(where + " Cannot authenticate -- extended SMTP not supported by server",
            messageOf<yurn::IOException>([&] { loggingIn.open(); }));

  SMTPOptions o = options();
  o.startTLSPorts.push_back(p.port());
  SMTP::Server withTLS = server(p.port());
  withTLS.useTLS = true;
  withTLS.username = "alerts";
  SMTP secured({withTLS}, o);
  EXPECT_EQ(where + " STARTTLS failed -- extended SMTP not supported by server",
            messageOf<yurn::IOException>([&] { secured.open(); }));
  EXPECT_EQ(1u, p.mails().size());
}

TEST_F(SMTPTest, LogsInWithPlainOrLoginAndRefusesAWrongPassword) {
  struct Case {
    const char *offered;
    const char *password;
    const char *given;
    const char *used;  // null: the log-in fails
  } cases[] = {
      {"PLAIN,LOGIN", "secret", "secret", "PLAIN"},
      {"LOGIN", "secret", "secret", "LOGIN"},
      {"PLAIN", "", "", "PLAIN"},
      {"PLAIN,LOGIN", "secret", "wrong", nullptr},
      {"LOGIN", "secret", "wrong", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " password '" + c.given + "'");
    MailPeer::Settings settings;
    settings.user = "alerts";
    settings.password = c.password;
    settings.mechanisms = c.offered;
    MailPeer &p = peer(settings);
    SMTP::Server s = server(p.port());
    s.username = "alerts";
    s.password = c.given;
    SMTP client({s}, options());
    auto message = mail({"ops@example.org"});
    testing::internal::CaptureStderr();
    if (c.used) {
      client.open();
      EXPECT_TRUE(client.send(*message));
      client.close();
      ASSERT_EQ(1u, p.mails().size());
      EXPECT_NE(std::string::npos,
                p.mails()[0].envelope.find(std::string("\"mechanism\": \"") + c.used + "\""));
    } else {
      EXPECT_EQ("Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port()) +
                    " Authentication failed -- 535 5.7.8 Authentication credentials invalid\r\n",
                messageOf<yurn::IOException>([&] { client.open(); }));
      EXPECT_TRUE(client.hasFailed());
      EXPECT_FALSE(client.send(*message));
      client.close();
      EXPECT_FALSE(client.hasFailed());
    }
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Alert Manager SMTP: Authenticating to [127.0.0.1]:" +
                                     std::to_string(p.port()) + " without TLS"));
  }
}

TEST_F(SMTPTest, ARefusedRecipientIsSkippedAndTheOthersGetTheMail) {
  MailPeer::Settings settings;
  settings.refuse = {"bad@example.org"};
  settings.defer = {"later@example.org"};
  MailPeer &p = peer(settings);
  SMTP client({server(p.port())}, options());
  auto refused = mail({"a@example.org", "bad@example.org", "c@example.org"});
  auto deferred = mail({"a@example.org", "later@example.org", "c@example.org"});
  auto onlyBad = mail({"bad@example.org"});
  auto after = mail({"c@example.org"});
  testing::internal::CaptureStderr();
  client.open();
  // Sent to the others, who are off the message: it waits for bad alone.
  EXPECT_FALSE(client.send(*refused));
  EXPECT_EQ(std::vector<std::string>{"bad@example.org"}, refused->recipients());
  EXPECT_EQ("550 5.1.1 <bad@example.org>: Recipient address rejected\r\n", refused->error());
  // A transient refusal ends the RCPT TO commands: c is not tried and waits
  // too.
  EXPECT_FALSE(client.send(*deferred));
  EXPECT_EQ((std::vector<std::string>{"later@example.org", "c@example.org"}),
            deferred->recipients());
  EXPECT_FALSE(client.send(*onlyBad));
  // The transaction was reset: the connection serves the next mail.
  EXPECT_TRUE(client.send(*after));
  client.close();
  std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ("550 5.1.1 <bad@example.org>: Recipient address rejected\r\n", onlyBad->error());
  EXPECT_NE(std::string::npos,
            logged.find("Alert Manager SMTP: Host [127.0.0.1] 550 5.1.1 <bad@example.org>: "
                        "Recipient address rejected\r\n (in reply to RCPT TO <bad@example.org> "
                        "command)\n"));
  std::vector<MailPeer::Mail> mails = p.mails();
  ASSERT_EQ(3u, mails.size());
  EXPECT_EQ(R"({"from": "ostrane@mon.example", "to": ["a@example.org", "c@example.org"], )"
            R"("mechanism": null})",
            mails[0].envelope);
  EXPECT_NE(std::string::npos,
            mails[0].data.find("\r\nTo: a@example.org, bad@example.org, c@example.org\r\n"));
  EXPECT_NE(std::string::npos, mails[1].envelope.find(R"("to": ["a@example.org"])"));
  EXPECT_NE(std::string::npos, mails[2].envelope.find(R"("to": ["c@example.org"])"));
}

// A mail refused at the end of its data: for good (5xx) it is done with and
// not sent again, which would only be refused again; for now (4xx) it stays
// to be retried. Either way the refusal is its error and the connection
// serves the next mail. Before, a 5xx was retried as often as a 4xx.
TEST_F(SMTPTest, AMailRefusedForGoodAtTheEndOfDataIsNotRetried) {
  struct Case {
    const char *reply;
    bool done;
  } cases[] = {
      {"554 5.7.1 Refused as spam", true},
      {"552 5.3.4 Message too big", true},
      {"451 4.3.0 Try again later", false},
  };
  for (const Case &c : cases) {
    MailPeer::Settings settings;
    settings.dataReply = c.reply;
    MailPeer &p = peer(settings);
    SMTP client({server(p.port())}, options());
    auto first = mail({"ops@example.org"});
    auto second = mail({"ops@example.org"});
    testing::internal::CaptureStderr();
    client.open();
    EXPECT_EQ(c.done, client.send(*first)) << c.reply;
    EXPECT_EQ(std::string(c.reply) + "\r\n", first->error());
    EXPECT_EQ(std::vector<std::string>{"ops@example.org"}, first->recipients());
    EXPECT_TRUE(client.isOpen()) << c.reply;
    EXPECT_EQ(c.done, client.send(*second)) << c.reply;
    client.close();
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              logged.find("Alert Manager SMTP: Host [127.0.0.1] " + std::string(c.reply) +
                          "\r\n (in reply to end of DATA command)\n"))
        << logged;
    EXPECT_EQ(c.done, logged.find("Alert Manager SMTP: Dropping message - refused for good by "
                                  "[127.0.0.1]\n") != std::string::npos)
        << logged;
    EXPECT_EQ(0u, p.mails().size());
  }
}

TEST_F(SMTPTest, ServersThatDropOrMisbehaveFailTheOpenWithinBounds) {
  struct Case {
    const char *mode;
    const char *failure;
  } cases[] = {
      {"drop", "No response from server"},
      {"silent", "No response from server"},
      {"babble", "No response from server"},  // an endless multi-line greeting
      {"longline", "No response from server"},
  };
  SMTPOptions o = options();
  o.replyTimeout = std::chrono::milliseconds(500);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    MailPeer::Settings settings;
    settings.mode = c.mode;
    MailPeer &p = peer(settings);
    SMTP client({server(p.port())}, o);
    EXPECT_EQ(
        "Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port()) + " " + c.failure,
        messageOf<yurn::IOException>([&] { client.open(); }));
    EXPECT_FALSE(client.isOpen());
  }
  int port = yurn::test::freePort();
  SMTP client({server(port)}, o);
  EXPECT_EQ(
      "Cannot establish connection to [127.0.0.1]:" + std::to_string(port) + " Connection refused",
      messageOf<yurn::IOException>([&] { client.open(); }));
}

// A server that takes the connection and never greets, or ends it without a
// greeting, is logged as one that did not answer, not only as a connection
// that could not be made; the open fails as before. A connection refused
// logs nothing of its own.
TEST_F(SMTPTest, AServerThatNeverGreetsIsLoggedAsNotAnswering) {
  SMTPOptions o = options();
  o.replyTimeout = std::chrono::milliseconds(500);
  const std::string silent = "Alert Manager SMTP: Host [127.0.0.1] No response from server (no "
                             "greeting within 500 ms of the connection)\n";
  struct Case {
    const char *mode;  // null: nothing listens
    std::string failure, logged;
  } cases[] = {
      {"silent", "No response from server", silent},
      {"drop", "No response from server", silent},
      {nullptr, "Connection refused", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "refused");
    int port = yurn::test::freePort();
    if (c.mode) {
      MailPeer::Settings settings;
      settings.mode = c.mode;
      port = peer(settings).port();
    }
    SMTP client({server(port)}, o);
    testing::internal::CaptureStderr();
    EXPECT_EQ("Cannot establish connection to [127.0.0.1]:" + std::to_string(port) + " " +
                  c.failure,
              messageOf<yurn::IOException>([&] { client.open(); }));
    EXPECT_EQ(c.logged, testing::internal::GetCapturedStderr());
    EXPECT_FALSE(client.isOpen());
  }
}

// A reply whose line the server did not end before the deadline is no
// answer: the open or the mail fails and the connection is dropped, rather
// than the rest of the line being read as the answer to the next command
// (before, a log read "ELP (in reply to MAIL FROM ...)" and a mail whose end
// of data got half a reply counted as delivered).
TEST_F(SMTPTest, AReplyCutOffByTheDeadlineFailsTheStepAndNoLaterOneIsOutOfStep) {
  struct Case {
    const char *cut;      // where the peer's reply stops
    bool opens;           // false: the open fails
    const char *inReply;  // the step that fails
    size_t taken;         // mails the peer took
  } cases[] = {
      {"250-S", false, "EHLO", 0},  // a line of the EHLO reply: no HELO after it
      {"250 H", false, "EHLO", 0},  // the EHLO reply's last line
      {"250 O", true, "MAIL FROM <ostrane@mon.example>", 0},
      // The server took the mail, which the client cannot know: it is retried.
      {"250 OK q", true, "end of DATA", 1},
  };
  SMTPOptions o = options();
  o.replyTimeout = std::chrono::milliseconds(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cut);
    MailPeer::Settings settings;
    settings.cut = c.cut;
    MailPeer &p = peer(settings);
    SMTP client({server(p.port())}, o);
    auto first = mail({"ops@example.org"});
    auto second = mail({"ops@example.org"});
    second->setError("untouched");
    testing::internal::CaptureStderr();
    if (!c.opens) {
      EXPECT_EQ("Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port()) +
                    " No response from server",
                messageOf<yurn::IOException>([&] { client.open(); }));
    } else {
      client.open();
      EXPECT_FALSE(client.send(*first));
      EXPECT_EQ("No response from server", first->error());
      EXPECT_FALSE(client.isOpen());
      EXPECT_FALSE(client.send(*second));
      EXPECT_EQ("untouched", second->error());
    }
    client.close();
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              logged.find(std::string("Alert Manager SMTP: Host [127.0.0.1] No response from "
                                      "server (in reply to ") +
                          c.inReply + " command)\n"))
        << logged;
    EXPECT_EQ(c.taken, p.mails().size());
  }
}

// A server reached that ends the opening dialogue is logged at the step it
// ended, not only as a connection that could not be made.
TEST_F(SMTPTest, AServerLostInTheOpeningDialogueIsLoggedAtItsStep) {
  struct Case {
    const char *name;
    MailPeer::Settings settings;
    const char *inReply;
  } cases[] = {
      {"closed at EHLO", {.dropAt = "EHLO"}, "EHLO"},
      {"closed at HELO", {.dropAt = "HELO", .noEhlo = true}, "HELO"},
      {"HELO reply cut", {.noEhlo = true, .cut = "250 m"}, "HELO"},
  };
  SMTPOptions o = options();
  o.replyTimeout = std::chrono::milliseconds(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MailPeer &p = peer(c.settings);
    SMTP client({server(p.port())}, o);
    testing::internal::CaptureStderr();
    EXPECT_EQ("Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port()) +
                  " No response from server",
              messageOf<yurn::IOException>([&] { client.open(); }));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string("Alert Manager SMTP: Host [127.0.0.1] No response from server (in "
                          "reply to ") +
                  c.inReply + " command)\n",
              logged);
    EXPECT_FALSE(client.isOpen());
  }
}

TEST_F(SMTPTest, AConnectionDroppedInTheDialogueFailsTheMailAndTheNextAtOnce) {
  for (const char *at : {"MAIL", "DATA"}) {
    SCOPED_TRACE(at);
    MailPeer::Settings settings;
    settings.dropAt = at;
    MailPeer &p = peer(settings);
    SMTP client({server(p.port())}, options());
    auto first = mail({"ops@example.org"});
    auto second = mail({"ops@example.org"});
    second->setError("untouched");
    testing::internal::CaptureStderr();
    client.open();
    EXPECT_FALSE(client.send(*first));
    EXPECT_EQ("No response from server", first->error());
    EXPECT_FALSE(client.send(*second));
    EXPECT_EQ("untouched", second->error());
    client.close();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(p.mails().empty());
  }
}

// The configured servers in table "mailserver" on each database.
class SMTPServerTableTest : public testing::TestWithParam<dunnel::test::Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 2);
  }
  void addServer(long long id, int port, int isDefault) {
    pool_->getConnectionOrException()->execute(
        "INSERT INTO mailserver(id, hostname, port, uname, password, usessl, isdefault) "
        "VALUES(?, ?, ?, ?, ?, ?, ?);",
        id, "127.0.0.1", port, "", "", 0, isDefault);
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
};

TEST_P(SMTPServerTableTest, TriesTheDefaultServerFirstAndFailsOverToTheNext) {
  MailPeer p({});
  ASSERT_NE(0, p.port()) << p.log();
  int dead = yurn::test::freePort();
  addServer(10, p.port(), 0);
  addServer(11, dead, 1);
  SMTP client(*pool_->getConnectionOrException(), options());
  ASSERT_EQ(2u, client.servers().size());
  EXPECT_EQ(dead, client.servers()[0].port);

  yurn::test::AbortCapture keepDebug;  // restores the debug level
  yurn::Runtime::Debug = 1;
  testing::internal::CaptureStdout();
  client.open();
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            logged.find("Alert Manager SMTP: Cannot establish connection to [127.0.0.1]:" +
                        std::to_string(dead) + " IOException: Connection refused\n"))
      << logged;
  EXPECT_EQ(p.port(), client.current()->port);
  auto message = mail({"ops@example.org"});
  EXPECT_TRUE(client.send(*message));
  client.close();
  EXPECT_EQ(1u, p.mails().size());
}

TEST_P(SMTPServerTableTest, WithoutServersOpenFailsOnceUntilClosed) {
  // Built as the alert manager builds its mail client.
  std::unique_ptr<Transport> client = SMTP::factory(options())(*pool_->getConnectionOrException());
  EXPECT_FALSE(client->hasReceiver());
  const char *none = "No SMTP servers specified -- cannot send mail";
  EXPECT_EQ(none, messageOf<yurn::IOException>([&] { client->open(); }));
  EXPECT_EQ(yurn::test::kNothingRaised, messageOf<yurn::IOException>([&] { client->open(); }));
  auto message = mail({"ops@example.org"});
  EXPECT_FALSE(client->send(*message));
  client->close();
  EXPECT_EQ(none, messageOf<yurn::IOException>([&] { client->open(); }));
}

TEST_P(SMTPServerTableTest, TestsAServerWithoutSendingAMail) {
  test::LoadedFormats loaded(*pool_);
  MessageFormats &formats = loaded.formats;
  std::string sender;
  {
    MessageFormats::ReadBorrow alert = formats.getForRead(MessageFormats::kAlert);
    sender = formats.senderAddress(*alert).value_or("");
  }
  ASSERT_TRUE(Message::isValidAddress(sender)) << sender;

  MailPeer::Settings settings;
  settings.user = "alerts";
  settings.password = "secret";
  MailPeer p(settings);
  ASSERT_NE(0, p.port()) << p.log();
  MailPeer::Settings refuseSender;
  refuseSender.refuse = {sender};
  MailPeer refusing(refuseSender);
  ASSERT_NE(0, refusing.port()) << refusing.log();

  SMTP::Server good = server(p.port());
  good.username = "alerts";
  good.password = "secret";
  SMTP::Server wrong = good;
  wrong.password = "wrong";
  SMTP::Server tls = good;
  tls.useTLS = true;
  SMTPOptions startTLS = options();
  startTLS.startTLSPorts.push_back(p.port());
  std::string at = "Cannot establish connection to [127.0.0.1]:" + std::to_string(p.port());

  testing::internal::CaptureStderr();
  EXPECT_EQ(std::nullopt, SMTP::test(good, formats, options()));
  EXPECT_EQ(at + " Authentication failed -- 535 5.7.8 Authentication credentials invalid\r\n",
            SMTP::test(wrong, formats, options()));
  EXPECT_EQ(at + " STARTTLS required but it is not supported by server",
            SMTP::test(tls, formats, startTLS));
  EXPECT_EQ("550 5.1.1 <" + sender + ">: Recipient address rejected\r\n\n",
            SMTP::test(server(refusing.port()), formats, options()));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(p.mails().empty());
  EXPECT_TRUE(refusing.mails().empty());
}

// A mail refused for one recipient and taken for another through the alert
// manager: the taken one is off the message and off its stored rows, the
// refused one stays queued, is retried as any failed mail and is kept over a
// stop; the taken one never gets it again.
TEST_P(SMTPServerTableTest, ARefusedRecipientStaysQueuedAloneAndNoOneGetsTheMailTwice) {
  MailPeer::Settings settings;
  settings.refuse = {"bad@example.org"};
  MailPeer p(settings);
  ASSERT_NE(0, p.port()) << p.log();
  addServer(10, p.port(), 1);
  pool_->getConnectionOrException()->execute("UPDATE messagequeue SET flush=3600;");
  test::LoadedFormats loaded(*pool_);
  yurn::Observable observable;
  auto count = [&](const std::string &query) { return test::firstNumber(*pool_, query); };
  testing::internal::CaptureStderr();
  {
    std::atomic<std::int64_t> now{kNow};
    AlertManager manager(*pool_, observable, loaded.formats, loaded.sequence,
                         SMTP::factory(options()), SMTP::factory(options()),
                         [&now] { return now.load(); });
    manager.start();
    std::unique_ptr<Message> message = manager.createMessage(Message::kMail);
    message->setFromAddress("ostrane@mon.example");
    message->setSubject("Service down");
    message->addRecipient("good@example.org");
    message->addRecipient("bad@example.org");
    test::persist(manager, *message, *pool_);
    const std::int64_t id = message->id();
    manager.add(std::move(message));
    manager.transmit();
    ASSERT_EQ(1u, p.mails().size());
    EXPECT_NE(std::string::npos, p.mails()[0].envelope.find(R"("to": ["good@example.org"])"));
    ASSERT_EQ(1u, manager.deferred());
    manager.mapDeferred([](const Message &m) {
      EXPECT_EQ(std::vector<std::string>{"bad@example.org"}, m.recipients());
      EXPECT_EQ("550 5.1.1 <bad@example.org>: Recipient address rejected\r\n", m.error());
    });
    EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients WHERE messageid=" +
                       std::to_string(id) + " AND recipient='bad@example.org'"));
    EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients"));

    // Retried when due: refused again, and the one served gets nothing more.
    EXPECT_EQ(2, test::retryWhenDue(manager, now));
    EXPECT_EQ(1u, p.mails().size());
    manager.stop();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count("SELECT count(*) FROM message"));
  EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients WHERE recipient='bad@example.org'"));
  EXPECT_EQ(1, count("SELECT count(*) FROM messagerecipients"));
}

INSTANTIATE_TEST_SUITE_P(Databases, SMTPServerTableTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
