#include "core/SMTP.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <utility>

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "core/MailBody.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "net/InetAddress.hpp"
#include "net/Socket.hpp"
#include "system/Base64.hpp"
#include "system/Crypto.hpp"
#include "system/SASL.hpp"
#include "system/System.hpp"
#include "system/Time.hpp"

namespace ostrane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kNoResponse[] = "No response from server";
// Bytes one reply may have in all, however its lines are cut.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// The longest wait for a byte of a reply before the cut-off is looked at again.
constexpr std::chrono::milliseconds kReadSlice{100};

std::string cut(std::optional<std::string_view> text) {
  if (!text) return {};
  return std::string(text->substr(0, SMTP::kMaxField));
}

// text for a log line: control characters shown as "?".
std::string printable(std::string_view text) {
  std::string shown(text);
  for (char &c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

std::string base64(std::string_view text) {
  std::string encoded(yurn::Base64::encodedSize(text.size()), '\0');
  encoded.resize(yurn::Base64::encode(encoded.data(), text.data(), text.size()));
  return encoded;
}

// Wipes the bytes of a secret when it goes, also when a command throws.
class Wiped {
 public:
  Wiped(void *secret, size_t size) noexcept : secret_(secret), size_(size) {}
  ~Wiped() { explicit_bzero(secret_, size_); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;

 private:
  void *secret_;
  size_t size_;
};

bool isDomainName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::vector<SMTP::Server> SMTP::load(dunnel::Connection &con) {
  std::deque<Server> servers;
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT hostname, port, uname, password, usessl, isdefault FROM mailserver ORDER BY id;");
  while (r.next()) {
    Server server;
    server.hostname = cut(r.getString(1));
    server.port = r.getInt(2);
    server.username = cut(r.getString(3));
    server.password = cut(r.getString(4));
    server.useTLS = r.getInt(5) != 0;
    server.isDefault = r.getInt(6) != 0;
    // Of several default rows, the last one read is tried first.
    if (server.isDefault)
      servers.push_front(std::move(server));
    else
      servers.push_back(std::move(server));
  }
  return {std::make_move_iterator(servers.begin()), std::make_move_iterator(servers.end())};
}

Transport::Factory SMTP::factory(Options options) {
  return [options = std::move(options)](dunnel::Connection &con) -> std::unique_ptr<Transport> {
    return std::make_unique<SMTP>(con, options);
  };
}

SMTP::SMTP(dunnel::Connection &con, Options options) : SMTP(load(con), std::move(options)) {}

SMTP::SMTP(std::vector<Server> servers, Options options)
    : servers_(std::move(servers)), options_(std::move(options)) {
  for (Server &server : servers_) {
    for (std::string *field : {&server.hostname, &server.username, &server.password})
      if (field->size() > kMaxField) field->resize(kMaxField);
  }
}

SMTP::~SMTP() { close(); }

void SMTP::open() {
  if (socket_ || failed_) return;
  if (servers_.empty()) {
    failed_ = true;
    THROW(yurn::IOException, "No SMTP servers specified -- cannot send mail");
  }
  for (size_t i = 0; i < servers_.size(); i++) {
    current_ = &servers_[i];
    try {
      connect(*current_);
      return;
    } catch (const yurn::Exception &e) {
      drop();
      // At the stop the next server would be given no time to answer.
      if (i + 1 < servers_.size() && !cutOff()) {
        yurn::Error::debug("Alert Manager SMTP: Cannot establish connection to [%s]:%d %s: %s\n",
                           current_->hostname.c_str(), current_->port, e.name(), e.message());
        continue;
      }
      failed_ = true;
      THROW(yurn::IOException, "Cannot establish connection to [%s]:%d %s",
            current_->hostname.c_str(), current_->port, e.message());
    }
  }
}

void SMTP::connect(const Server &server) {
  const std::vector<int> &plain = options_.startTLSPorts;
  bool secure = server.useTLS && std::find(plain.begin(), plain.end(), server.port) == plain.end();
  socket_ = std::make_unique<yurn::Socket>(server.hostname.c_str(), server.port, secure);
  hostName_ = localName();
  // Connected, but no greeting came: the server did not answer.
  if (readReply() == 0)
    failOpen(cutOff() ? std::string("no greeting before the stop")
                      : "no greeting within " + std::to_string(options_.replyTimeout.count()) +
                            " ms of the connection");
  if (code_ != 220) THROW(yurn::AssertException, "%s", reply_.c_str());
  ehlo();
  // No answer, or one out of step: HELO would only be answered by the rest.
  if (code_ == 0) failOpen("in reply to EHLO command");
  if (code_ != 250) {
    if (server.useTLS && !isSecure())
      THROW(yurn::AssertException, "STARTTLS failed -- extended SMTP not supported by server");
    if (!server.username.empty())
      THROW(yurn::AssertException, "Cannot authenticate -- extended SMTP not supported by server");
    if (request("HELO %s\r\n", hostName_.c_str()) != 250) failOpen("in reply to HELO command");
  }
  if (server.useTLS && !isSecure()) {
    if (!startTLS_)
      THROW(yurn::AssertException, "STARTTLS required but it is not supported by server");
    if (request("STARTTLS\r\n") != 220)
      THROW(yurn::AssertException, "STARTTLS failed -- %s", reply_.c_str());
    socket_->starttls();
    ehlo();
    if (code_ != 250)
      THROW(yurn::AssertException, "EHLO failed after STARTTLS negotiation --  %s", reply_.c_str());
  }
  if (!server.username.empty()) authenticate(server);
}

void SMTP::failOpen(const std::string &step) {
  // The server was reached: the open's failure alone would read as if it was not.
  logFailure("Alert Manager SMTP: Host [%s] %s (%s)\n", current_->hostname.c_str(), reply_.c_str(),
             step.c_str());
  THROW(yurn::AssertException, "%s", reply_.c_str());
}

void SMTP::logFailure(const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (code_ == 0 && cutOff())
    yurn::Error::debug("%s", line);
  else
    yurn::Error::error("%s", line);
}

void SMTP::ehlo() {
  startTLS_ = authPlain_ = authLogin_ = false;
  request("EHLO %s\r\n", hostName_.c_str());
}

void SMTP::authenticate(const Server &server) {
  if (!isSecure())
    yurn::Error::warn(
        "Alert Manager SMTP: Authenticating to [%s]:%d without TLS -- the password crosses the "
        "network in clear text\n",
        server.hostname.c_str(), server.port);
  if (authPlain_) {
    // Made also for an empty password: the server decides whether that is one.
    char token[yurn::SASL::kPlainSize];
    Wiped wiped(token, sizeof token);
    yurn::SASL::plain(server.username.c_str(), server.password.c_str(), token);
    int code = request("AUTH PLAIN %s\r\n", token);
    if (code < 200 || code > 299)
      THROW(yurn::AssertException, "Authentication failed -- %s", reply_.c_str());
    return;
  }
  if (authLogin_) {
    std::string user = base64(server.username);
    std::string password = base64(server.password);
    Wiped wiped(password.data(), password.size());
    bool accepted = request("AUTH LOGIN\r\n") == 334 && request("%s\r\n", user.c_str()) == 334 &&
                    request("%s\r\n", password.c_str()) == 235;
    if (!accepted) THROW(yurn::AssertException, "Authentication failed -- %s", reply_.c_str());
    return;
  }
  THROW(yurn::AssertException,
        "Authentication failed -- no supported authentication methods found");
}

bool SMTP::readLine(Clock::time_point deadline, size_t &budget) {
  yurn::InputStream *in = socket_->getInputStream();
  reply_.clear();
  while (budget > 0) {
    // In slices, so that a stop's cut-off set meanwhile ends the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(bounded(deadline) - Clock::now());
    if (left.count() <= 0) break;
    in->setTimeout(std::min(left, kReadSlice).count());
    int c = in->read();
    if (c < 0 && !in->isClosed() && !in->peerClosed()) continue;
    if (c < 0) break;
    budget--;
    if (reply_.size() < kMaxReplyLine) reply_.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // A line the server did not end, cut off by the deadline, the budget or the
  // end of the stream, is no reply: its rest would be read as the next one.
  return false;
}

void SMTP::noteCapability(std::string_view line) {
  // Words of the line, split at blanks and at the "=" of older servers'
  // "AUTH=" form.
  std::vector<std::string_view> words;
  size_t end = line.find_first_of("\r\n");
  line = line.substr(0, end);
  for (size_t at = 0; at < line.size();) {
    size_t start = line.find_first_not_of(" =", at);
    if (start == std::string_view::npos) break;
    at = std::min(line.find_first_of(" =", start), line.size());
    words.push_back(line.substr(start, at - start));
  }
  auto is = [](std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() &&
           strncasecmp(word.data(), keyword.data(), word.size()) == 0;
  };
  if (words.empty()) return;
  if (is(words[0], "STARTTLS")) startTLS_ = true;
  if (!is(words[0], "AUTH")) return;
  for (std::string_view word : words) {
    if (is(word, "PLAIN")) authPlain_ = true;
    if (is(word, "LOGIN")) authLogin_ = true;
  }
}

int SMTP::readReply() {
  Clock::time_point deadline = Clock::now() + options_.replyTimeout;
  size_t budget = kMaxReplyBytes;
  for (int lines = 0; lines < kMaxReplyLines; lines++) {
    code_ = 0;
    if (!readLine(deadline, budget)) {
      reply_ = kNoResponse;
      return code_;
    }
    if (reply_.size() < 4 || !std::isdigit(static_cast<unsigned char>(reply_[0]))) return code_;
    for (size_t i = 0; i < 9 && std::isdigit(static_cast<unsigned char>(reply_[i])); i++)
      code_ = code_ * 10 + (reply_[i] - '0');
    if (code_ == 250) noteCapability(std::string_view(reply_).substr(4));
    if (reply_[3] != '-') return code_;
  }
  code_ = 0;
  reply_ = kNoResponse;
  return code_;
}

int SMTP::request(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  socket_->getOutputStream()->vprint(format, ap);
  va_end(ap);
  flush();
  // What came unasked is no answer to this command.
  socket_->getInputStream()->clear();
  return readReply();
}

void SMTP::flush() {
  yurn::OutputStream *out = socket_->getOutputStream();
  int stalls = 0;
  while (out->buffered() > 0 || out->isClosed()) {
    int64_t written = out->flush();
    if (written < 0 || (written == 0 && ++stalls >= yurn::OutputStream::kMaxStalls))
      THROW(yurn::IOException, "Alert Manager SMTP: Error writing to server [%s] -- %s",
            current_->hostname.c_str(), yurn::System::getLastError());
  }
}

std::string SMTP::localName() const {
  yurn::InetAddress *inet = socket_->getInetAddress();
  const char *name = inet->getLocalHostName();
  if (name && isDomainName(name)) return name;
  // An address literal where the name cannot go into EHLO (RFC 5321 4.1.3).
  const char *address = inet->getLocalHostAddress();
  std::string literal = address && *address ? address : "127.0.0.1";
  return literal.find(':') != std::string::npos ? "[IPv6:" + literal + "]" : "[" + literal + "]";
}

bool SMTP::isSecure() const noexcept { return socket_ && socket_->getInetAddress()->isSecure(); }

bool SMTP::send(Message &message) {
  if (failed_ || !socket_ || socket_->isClosed()) return false;
  const char *host = current_->hostname.c_str();
  const std::string &from = message.fromAddress();
  if (!Message::isValidAddress(from)) {
    yurn::Error::error("Alert Manager SMTP: Refusing the sender address <%s> -- invalid address\n",
                       printable(from).c_str());
    message.setError("Invalid sender address");
    return false;
  }
  if (request("MAIL FROM: <%s>\r\n", from.c_str()) != 250) {
    logFailure("Alert Manager SMTP: Host [%s] %s (in reply to MAIL FROM <%s> command)\n", host,
               reply_.c_str(), from.c_str());
    return refused(message);
  }
  std::vector<std::string_view> to;
  std::vector<std::string> accepted;
  std::string refusal;  // the reply to the last refused recipient
  bool trying = true;   // false once a transient refusal ended the RCPT TO commands
  for (const std::string &recipient : message.recipients()) {
    if (!Message::isValidAddress(recipient)) {
      yurn::Error::error("Alert Manager SMTP: Skipping the recipient <%s> -- invalid address\n",
                         printable(recipient).c_str());
      continue;
    }
    to.push_back(recipient);
    if (!trying) continue;
    if (request("RCPT TO: <%s>\r\n", recipient.c_str()) == 250) {
      accepted.push_back(recipient);
      continue;
    }
    logFailure("Alert Manager SMTP: Host [%s] %s (in reply to RCPT TO <%s> command)\n", host,
               reply_.c_str(), recipient.c_str());
    if (code_ == 0) return refused(message);
    refusal = reply_;
    // 550 to 554 refuse this mailbox only; a lower code refuses for now.
    if (code_ <= 549) trying = false;
  }
  if (to.empty()) return refused(message, "No valid recipient address");
  if (accepted.empty()) return refused(message);
  if (request("DATA\r\n") != 354) {
    logFailure("Alert Manager SMTP: Host [%s] %s (in reply to DATA command)\n", host,
               reply_.c_str());
    return refused(message);
  }
  std::optional<MailBody::Encoded> encoded =
      MailBody::encode(message.contentType(), message.body());
  writeHeader(message, to, encoded && encoded->quotedPrintable ? "quoted-printable" : "8bit");
  if (!writeBody(encoded ? encoded->body : message.body()))
    socket_->getOutputStream()->write("\r\n", 2);
  if (request(".\r\n") != 250) {
    logFailure("Alert Manager SMTP: Host [%s] %s (in reply to end of DATA command)\n", host,
               reply_.c_str());
    // A permanent refusal of the mail itself would only come again: the
    // message is done with, not retried.
    const bool permanent = code_ >= 500 && code_ <= 599;
    refused(message);
    if (!permanent) return false;
    yurn::Error::warn("Alert Manager SMTP: Dropping message - refused for good by [%s]\n", host);
    return true;
  }
  if (accepted.size() == to.size()) return true;
  // Delivered to some: they are done with, and the message waits for the
  // others only.
  message.removeRecipients(accepted);
  message.setError(refusal);
  return false;
}

void SMTP::writeHeader(const Message &message, const std::vector<std::string_view> &to,
                       const char *encoding) {
  yurn::OutputStream *out = socket_->getOutputStream();
  out->print("From: %s\r\n", message.fromHeader().c_str());
  // Folded between addresses so that no header line grows past 78 bytes.
  std::string line = "To: ";
  for (size_t i = 0; i < to.size(); i++) {
    if (i > 0) {
      line += ',';
      if (line.size() + 1 + to[i].size() > 78) {
        out->print("%s\r\n", line.c_str());
        line.clear();
      }
      line += ' ';
    }
    line += to[i];
  }
  out->print("%s\r\n", line.c_str());
  out->print("Subject: %s\r\n", message.subjectHeader().c_str());
  char date[64];
  int64_t now = options_.now ? options_.now() : yurn::Time::now();
  out->print("Date: %s\r\n", yurn::Time::fmt(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", now));
  if (options_.version.empty())
    out->print("X-Mailer: Ostrane\r\n");
  else
    out->print("X-Mailer: Ostrane %s\r\n", options_.version.c_str());
  out->print("Mime-Version: 1.0\r\n");
  std::string_view type = message.contentType();
  out->write(type.data(), static_cast<int64_t>(type.size()));
  out->print("\r\nContent-Transfer-Encoding: %s\r\n", encoding);
  char id[33];
  out->print("Message-id: <%s@%s>\r\n\r\n", yurn::Crypto::sessionId(id), hostName_.c_str());
}

bool SMTP::writeBody(std::string_view body) {
  yurn::OutputStream *out = socket_->getOutputStream();
  bool lineStart = true;
  size_t run = 0;  // start of the bytes not written yet
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      // CR LF, a bare CR and a bare LF all end a line with CR LF.
      out->write(body.data() + run, static_cast<int64_t>(i - run));
      out->write("\r\n", 2);
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') i++;
      run = i + 1;
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') {
      // Transparency (RFC 5321 4.5.2): the dot goes out twice.
      out->write(body.data() + run, static_cast<int64_t>(i - run));
      out->write(".", 1);
      run = i;
    }
    lineStart = false;
  }
  out->write(body.data() + run, static_cast<int64_t>(body.size() - run));
  return lineStart;
}

bool SMTP::refused(Message &message, const char *error) {
  message.setError(error ? error : reply_);
  if (code_ == 0) {
    // Out of step with a server that did not answer: start afresh next time.
    drop();
    return false;
  }
  socket_->getOutputStream()->print("RSET\r\n");
  flush();
  socket_->getInputStream()->clear();
  if (readReply() != 250) drop();
  return false;
}

void SMTP::drop() noexcept {
  if (socket_) yurn::Socket::abort(socket_);
}

void SMTP::close() noexcept {
  if (socket_) {
    yurn::OutputStream *out = socket_->getOutputStream();
    out->print("QUIT\r\n");
    // The socket writes out what it still holds as it goes.
    socket_.reset();
  }
  failed_ = false;
}

std::optional<std::string> SMTP::test(const Server &server, MessageFormats &formats,
                                      Options options) {
  SMTP client({server}, std::move(options));
  std::optional<std::string> error;
  try {
    client.open();
    std::optional<std::string> sender;
    {
      MessageFormats::ReadBorrow format = formats.getForRead(MessageFormats::kAlert);
      if (!format) THROW(yurn::AssertException, "Message format id=1 not found");
      sender = formats.senderAddress(*format);
    }
    if (!sender || !Message::isValidAddress(*sender))
      THROW(yurn::AssertException, "Invalid sender address");
    if (client.request("MAIL FROM: <%s>\r\n", sender->c_str()) != 250 ||
        client.request("RCPT TO: <%s>\r\n", sender->c_str()) != 250)
      THROW(yurn::AssertException, "%s\n", client.reply_.c_str());
  } catch (const yurn::Exception &e) {
    error = e.message();
  }
  client.close();
  return error;
}

}  // namespace ostrane
