/*
 * Delivers messages over XMPP by logging in to the first Jabber server that accepts the client,
 * then sending to each recipient on that one stream. open() tries the entries in order through
 * login(), send() calls deliver() for each recipient, and close() ends the stream and permits
 * another open(). Each step is a strict exchange: sendRequest() writes one request, then
 * readAnswer() gathers the reply with readBytes() and parses it through a small state machine.
 * What a login learns (features, the bound address, the next stanza id) stays in the server's
 * Entry and shapes later requests.
 */
#include "core/XMPP.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "core/Failure.hpp"
#include "core/Message.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "net/Socket.hpp"
#include "system/SASL.hpp"
#include "system/System.hpp"
#include "thread/Thread.hpp"
#include "xml/XMLParser.hpp"

namespace ostrane {

namespace {

using Clock = std::chrono::steady_clock;

// Holds exactly one %s, to be filled with a value that is already escaped. The element is left
// open on purpose: it spans the whole connection and is closed only by kStreamEnd.
constexpr const char *kStreamHeader =
    "<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
constexpr const char *kStreamEnd = "</stream:stream>";
// The port of servers that speak TLS from the first byte.
constexpr int kSecurePort = 5223;
// The longest wait for a byte of an answer before the cut-off is looked at again.
constexpr std::chrono::milliseconds kReadSlice{100};
// The nickname under which the client joins rooms.
constexpr const char *kNickname = "OSTRANE";

// Response states.
enum : int {
  // One set of states serves every kind of answer. An answer starts at kStart and moves only on
  // the elements its Handlers value expects; no transition leaves kComplete, so elements after a
  // finished one are passed over.
  kStart = 0,
  kComplete = 1,
  kBind = 2,
  kError = 3,
  kFailure = 4,
  kFeature = 5,
  kFeatures = 6,
  kIdentity = 7,
  kIq = 8,
  kMechanisms = 10,
  kMessage = 11,
  kPresence = 12,
  kQuery = 13,
  kStream = 14,
  kStreamError = 15,
  kSuccess = 16,
};

// Element names are compared with their prefix as written, such as "stream:error", ignoring letter
// case; namespaces are not looked at.
bool is(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// The limit counts bytes, not characters; shorter text is returned whole.
std::string cut(std::string_view text) { return std::string(text.substr(0, XMPP::kMaxName)); }

// Length of the well-formed UTF-8 sequence at s[i] that XML allows, 0 when
// there is none.
std::size_t xmlCharacter(std::string_view s, std::size_t i) {
  // Plain char may be signed, and a byte such as 0xC3 would then be negative and fail the range
  // checks below; the cast keeps it at 195.
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = byte(i);
  // Of the control characters below 0x20 only tab, line feed and carriage return are allowed in
  // XML 1.0.
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  std::size_t length;
  // The range of the second byte is narrowed for some lead bytes. After 0xE0 and 0xF0 it shuts out
  // overlong forms, after 0xF4 anything above U+10FFFF. The bytes ED A0 80, which would be the
  // surrogate U+D800, fail because 0xA0 is above 0x9F.
  unsigned low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, the always overlong leads 0xC0 and 0xC1, and 0xF5 and above end
    // here.
    return 0;
  }
  // Must come before the reads below: a sequence cut short by the end of the text would otherwise
  // be read past its end.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; k++)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  // U+FFFE and U+FFFF are no characters of XML.
  if (c == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;
  return length;
}

// text as XML character data or attribute value: markup and quotes escaped,
// characters XML does not allow dropped and bytes that are no UTF-8 replaced
// by U+FFFD, so that no value can end an element or break the stream.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // A whole sequence is copied and skipped at once, so the switch sees only the first byte
        // of a character.
        if (std::size_t n = xmlCharacter(text, i)) {
          out.append(text, i, n);
          i += n;
          continue;
        }
        // Only one byte is given up, so the byte after a broken lead is looked at afresh: 0xC3
        // followed by '<' gives U+FFFD and then "&lt;". A forbidden control character adds
        // nothing.
        if (static_cast<unsigned char>(text[i]) >= 0x80) out += "\xEF\xBF\xBD";
    }
    i++;
  }
  return out;
}

// The format must hold a single %s and no other conversion. The buffer always suffices, since the
// two characters of %s make way for the value; the surplus is trimmed by the resize, and a failed
// snprintf gives an empty string.
std::string format(const char *format, const std::string &value) {
  std::string out(std::strlen(format) + value.size(), '\0');
  int n = snprintf(out.data(), out.size() + 1, format, value.c_str());
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

}  // namespace

// One server with its login data and what earlier logins learned about it. It lives as long as the
// client, so stanza ids go on counting across reconnects.
struct XMPP::Entry {
  int port = 0;
  // Taken and incremented by each bind, session and discovery request.
  int stanzaId = 0;
  std::string hostname;
  std::string local;
  std::string domain;
  // Starts as the configured name without its resource; a bind answer replaces it with the full
  // address the server assigned, which deliver() then uses as the sender.
  std::string jid;
  // The SASL PLAIN token; none without a password, or when tokenError says
  // why it could not be made.
  std::optional<std::string> token;
  std::string tokenError;
  bool isDefault = false;
  // Features seen on this server; they accumulate, so a server once seen
  // offering STARTTLS is always asked for it.
  bool starttls = false;
  bool bind = false;
  bool session = false;
  bool plain = false;

  // Splits the user name: "a@b/c" gives jid "a@b", local "a" and domain "b". Without an '@' the
  // whole name serves as both local part and domain. With alwaysToken a missing password is
  // treated as an empty one.
  Entry(const Server &server, bool alwaysToken)
      : port(server.port), hostname(cut(server.hostname)), isDefault(server.isDefault) {
    std::string_view uname = server.uname;
    jid = cut(uname.substr(0, uname.find('/')));
    std::size_t at = jid.find('@');
    local = at == std::string::npos ? jid : jid.substr(0, at);
    domain = at == std::string::npos ? jid : jid.substr(at + 1);
    if (!server.password && !alwaysToken) return;
    try {
      char buffer[yurn::SASL::kPlainSize];
      token = yurn::SASL::plain(local.c_str(), server.password.value_or("").c_str(), buffer);
    } catch (const yurn::Exception &e) {
      // Kept rather than raised, so that one unusable account does not prevent the client from
      // being built; login() reports it when this server's turn comes.
      tokenError = e.message();
    }
  }
};

// Selects which transitions readAnswer() applies. Auth serves both the STARTTLS request and the
// SASL login, Iq serves bind, session and discovery.
enum class XMPP::Handlers { Stream, Auth, Iq, Presence, Message };

// Whether an answer of nothing or blanks fails the request: the server
// itself answers each request of the login. A delivery's requests go on to
// the recipient, maybe through another server: a subscription request gets
// no answer at all, and the others may come late.
enum class XMPP::Silence { Fails, Passes };

// The outcome of parsing one reply. A Stanza refusal concerns the single request, so deliver() can
// go on with the next recipient; a Stream refusal means the connection is of no more use.
struct XMPP::Answer {
  enum class Refusal { None, Stanza, Stream };

  int state = kStart;
  bool conference = false;
  std::string error;
  int depth = 0;
  // The first error the server answered with; later elements are ignored.
  Refusal refusal = Refusal::None;

  // Builds the reason from the elements inside an error, taking the content of a text element and
  // the name of any other. A conflict element followed by a text element holding "Replaced" gives
  // "conflict : Replaced".
  void collect(const char *name, const char *text) {
    if (!error.empty()) error += " : ";
    error += is(name, "text") && text ? text : name;
  }
  void refuse(Refusal kind) { refusal = kind; }
  // Raises IOException "XMPP: reason" when the server refused.
  void check() const {
    if (refusal != Refusal::None) THROW(yurn::IOException, "XMPP: %s", error.c_str());
  }
};

XMPP::XMPP(dunnel::Connection &con, Options options) : options_(options) {
  dunnel::ResultSet &r =
      con.executeQuery("SELECT hostname, port, uname, password, isdefault FROM jabberserver;");
  while (r.next()) {
    Server server;
    server.hostname = r.getText(1).value_or("");
    server.port = r.getInt(2);
    server.uname = r.getText(3).value_or("");
    // Left unset when there is none, unlike the other columns: login() then reports the missing
    // password instead of sending an empty one.
    server.password = r.getText(4);
    server.isDefault = r.getInt(5) != 0;
    auto entry = std::make_unique<Entry>(server, false);
    // Default servers go to the front because open() tries the entries in order. With several
    // defaults, the one read last is tried first.
    if (entry->isDefault)
      entries_.insert(entries_.begin(), std::move(entry));
    else
      entries_.push_back(std::move(entry));
  }
}

// Keeps the given order; isDefault does not move a server here.
XMPP::XMPP(std::vector<Server> servers, Options options) : options_(options) {
  for (const Server &server : servers) entries_.push_back(std::make_unique<Entry>(server, false));
}

XMPP::~XMPP() {
  // Reached with a socket only when close() was not called; the stream end tag is not sent then.
  if (socket_) yurn::Socket::abort(socket_);
}

// Names the server tried last, even after close(), since current_ is not reset. Before the first
// open() it is the first server's, and empty without servers.
std::string XMPP::jid() const {
  if (current_) return current_->jid;
  return entries_.empty() ? std::string() : entries_.front()->jid;
}

std::vector<std::pair<std::string, int>> XMPP::servers() const {
  std::vector<std::pair<std::string, int>> list;
  for (const auto &entry : entries_) list.emplace_back(entry->hostname, entry->port);
  return list;
}

void XMPP::open() {
  // After a failure of all servers, further calls return quietly and send() gives false, so a run
  // of messages does not repeat the whole round of logins. close() clears this.
  if (socket_ || failed_) return;
  if (entries_.empty()) {
    failed_ = true;
    THROW(yurn::IOException, "No Jabber servers specified -- cannot send jabber messages");
  }
  for (std::size_t i = 0; i < entries_.size(); i++) {
    Entry &entry = *entries_[i];
    // Set before login(), because sendRequest() takes the host name for its error from it.
    current_ = &entry;
    try {
      login(entry);
      return;
    } catch (...) {
      // Captured before the stream is dropped, while the exception is still the one being handled.
      Failure f = Failure::current();
      dropStream(true);
      failed_ = false;
      // At the stop the next server would be given no time to answer.
      if (i + 1 < entries_.size() && !cutOff()) {
        yurn::Error::debug("XMPP: [%s]:%d %s: %s\n", entry.hostname.c_str(), entry.port,
                           f.name.c_str(), f.message.c_str());
        continue;
      }
      // Reached for the last server, or for an earlier one once the cut-off has come; only this
      // server's reason is raised, the earlier ones are in the debug log.
      failed_ = true;
      THROW(yurn::IOException, "[%s]:%d %s", entry.hostname.c_str(), entry.port, f.message.c_str());
    }
  }
}

// Runs header, optional STARTTLS, PLAIN, then bind and session when offered. The order matters:
// each step depends on the features read in the one before, and any refusal is raised by check().
// On an exception the socket is left for open() to drop.
void XMPP::login(Entry &entry) {
  secure_ = entry.port == kSecurePort;
  // The first reply on a new connection gets firstTimeout as its quiet time instead of the
  // ordinary timeout.
  firstAnswer_ = true;
  {
    yurn::Thread::SSLClientScope tls(options_.tls);
    socket_ = std::make_unique<yurn::Socket>(entry.hostname.c_str(), entry.port, secure_);
  }
  sendStreamHeader(entry);
  readAnswer(Handlers::Stream, entry, Silence::Fails).check();
  if (entry.starttls) {
    sendRequest("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    // The server's go-ahead matches no transition of Auth and leaves the state at kStart; check()
    // raises for a failure element or a stream error.
    readAnswer(Handlers::Auth, entry, Silence::Fails).check();
    try {
      yurn::Thread::SSLClientScope tls(options_.tls);
      socket_->starttls();
    } catch (const yurn::Exception &e) {
      THROW(yurn::IOException, "TLS negiotion failed -- %s", e.message());
    }
    secure_ = true;
    // XMPP starts a new stream after the TLS handshake, and the server announces its features
    // again on it, which may now include PLAIN.
    sendStreamHeader(entry);
    readAnswer(Handlers::Stream, entry, Silence::Fails).check();
  }
  if (!entry.plain)
    THROW(yurn::IOException,
          "Cannot authenticate -- Ostrane requires PLAIN SASL mechanism support");
  // The token is the password in clear text.
  if (!secure_ && !options_.allowPlainText) {
    // The connection is still unencrypted here, so the server must be listed with both its host
    // name, in any letter case, and its port. The test stands before the token is sent; afterwards
    // the password would already be out.
    bool allowed = false;
    for (const auto &[name, port] : options_.plainTextServers)
      if (port == entry.port && strcasecmp(name.c_str(), entry.hostname.c_str()) == 0)
        allowed = true;
    if (!allowed) THROW(yurn::IOException, kNoTLS, entry.hostname.c_str(), entry.port);
  }
  if (!entry.token)
    THROW(yurn::IOException, "Cannot authenticate -- %s",
          entry.tokenError.empty() ? "no password configured" : entry.tokenError.c_str());
  sendRequest("<auth mechanism='PLAIN' xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + *entry.token +
              "</auth>");
  readAnswer(Handlers::Auth, entry, Silence::Fails).check();
  // Authentication restarts the stream once more. The features of this third kind of header are
  // where bind and session are normally offered, so they are tested only after it.
  sendStreamHeader(entry);
  readAnswer(Handlers::Stream, entry, Silence::Fails).check();
  if (entry.bind) {
    sendRequest("<iq type='set' id='" + std::to_string(entry.stanzaId++) +
                "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
    // The request names no resource, so the server chooses one; the parser stores the resulting
    // address in entry.jid.
    readAnswer(Handlers::Iq, entry, Silence::Fails).check();
  }
  if (entry.session) {
    sendRequest("<iq to='" + escape(entry.domain) + "' type='set' id='" +
                std::to_string(entry.stanzaId++) +
                "'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>");
    readAnswer(Handlers::Iq, entry, Silence::Fails).check();
  }
}

// True when every recipient was served, in which case the message keeps its recipient list. False
// without an open stream or when someone was refused; the list then holds, after a partial
// delivery, only those still to be served.
bool XMPP::send(Message &message) {
  if (failed_ || !socket_) return false;
  ASSERT_MSG(current_, "XMPP: no current server");
  // A copy: the served ones are taken off the message at the end.
  const std::vector<std::string> recipients = message.recipients();
  std::vector<std::string> served;
  bool refused = false;
  try {
    for (const std::string &recipient : recipients) {
      if (deliver(*current_, recipient, message.body(), message))
        served.push_back(recipient);
      else
        refused = true;
    }
  } catch (...) {
    // Those served before the stream failed are done with.
    message.removeRecipients(served);
    throw;
  }
  if (!refused) return true;
  // Served to some: the message waits for the refused ones only.
  message.removeRecipients(served);
  return false;
}

// Asks what the recipient is, joins the room or requests a subscription, then sends the text.
// Returns false when discovery or the message itself is refused, and raises when the stream is.
bool XMPP::deliver(Entry &entry, const std::string &recipient, const std::string &body,
                   Message &message) {
  // A refusal of this recipient is logged and recorded; one of the stream
  // ends the delivery.
  auto refused = [&](const Answer &answer) {
    if (answer.refusal == Answer::Refusal::None) return false;
    // check() always raises here, so the lines below see only refusals of the stanza.
    if (answer.refusal == Answer::Refusal::Stream) answer.check();
    yurn::Error::error("XMPP: cannot deliver to %s -- %s\n", recipient.c_str(),
                       answer.error.c_str());
    message.setError("XMPP: " + answer.error);
    return true;
  };
  std::string from = escape(entry.jid);
  std::string to = escape(recipient);
  sendRequest("<iq from='" + from + "' id='" + std::to_string(entry.stanzaId++) + "' to='" + to +
              "' type='get'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
  Answer discovery = readAnswer(Handlers::Iq, entry, Silence::Passes);
  if (refused(discovery)) return false;
  // With no answer to the discovery request conference stays false, and the recipient is addressed
  // as a person.
  const char *type = discovery.conference ? "groupchat" : "normal";
  if (discovery.conference)
    sendRequest("<presence to='" + to + "/" + kNickname +
                "'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  else
    sendRequest("<presence from='" + from + "' to='" + to + "' type='subscribe'/>");
  // The Presence handlers never record a stanza refusal, so this raises only for a stream error; a
  // declined subscription does not stop the message.
  readAnswer(Handlers::Presence, entry, Silence::Passes).check();
  sendRequest("<message to='" + to + "' from='" + from + "' xml:lang='en' type='" + type +
              "'><body>" + escape(body) + "</body></message>");
  return !refused(readAnswer(Handlers::Message, entry, Silence::Passes));
}

void XMPP::close() noexcept {
  dropStream(true);
  failed_ = false;
}

// Leaves socket_ for the abort below whenever the polite end did not complete, for instance when
// the write to a broken connection raises. No exception gets out, so it can be used in a catch
// block.
void XMPP::dropStream(bool polite) noexcept {
  if (!socket_) return;
  try {
    if (polite) {
      yurn::OutputStream *out = socket_->getOutputStream();
      out->write(kStreamEnd, static_cast<int64_t>(std::strlen(kStreamEnd)));
      out->flush();
      socket_.reset();
    }
  } catch (...) {
  }
  if (socket_) yurn::Socket::abort(socket_);
}

std::optional<std::string> XMPP::test(const Server &server, const Options &options) {
  XMPP client(std::vector<Server>{}, options);
  // The token is made even without a password, so the server itself judges the login rather than
  // login() stopping at "no password configured".
  client.entries_.push_back(std::make_unique<Entry>(server, true));
  std::optional<std::string> reason;
  try {
    client.open();
  } catch (...) {
    // An empty result means that the login succeeded; otherwise it is the text open() raised, with
    // host and port in front.
    reason = Failure::current().message;
  }
  client.close();
  return reason;
}

void XMPP::sendStreamHeader(Entry &entry) {
  sendRequest(format(kStreamHeader, escape(entry.domain)));
}

void XMPP::sendRequest(const std::string &request) {
  // Clears input left from an earlier exchange, such as a late reply to a delivery request, which
  // would otherwise be parsed as the answer to this one.
  socket_->getInputStream()->clear();
  yurn::OutputStream *out = socket_->getOutputStream();
  out->write(request.data(), static_cast<int64_t>(request.size()));
  // Bytes still buffered after the flush count as a failure too: the server would wait for the
  // rest of the request while the client waits for its answer.
  if (out->flush() < 0 || out->isClosed() || out->buffered() > 0)
    THROW(yurn::IOException, "Error writing to server [%s] %s", current_->hostname.c_str(),
          yurn::System::getLastError());
}

// Reads until the server has been quiet for the set time or has closed the connection; nothing is
// parsed here, so even a complete answer costs one quiet period. Returns an empty string when
// nothing came. Raises at the overall limit, the cut-off or the size limit.
std::string XMPP::readBytes() {
  yurn::InputStream *in = socket_->getInputStream();
  const std::chrono::milliseconds quiet = firstAnswer_ ? options_.firstTimeout : options_.timeout;
  firstAnswer_ = false;
  const Clock::time_point deadline = Clock::now() + options_.answerLimit;
  Clock::time_point quietEnd = Clock::now() + quiet;
  std::string bytes;
  for (;;) {
    // The clock is consulted only when a read might block. A sender that keeps the buffer filled
    // is bounded by kMaxAnswer instead.
    if (in->buffered() == 0) {
      const Clock::time_point now = Clock::now();
      // The quiet time ends the answer before the deadline does.
      if (quietEnd <= now) break;
      if (deadline <= now)
        THROW(yurn::IOException, "XMPP: the server's answer did not end within %lld ms",
              static_cast<long long>(options_.answerLimit.count()));
      // What came so far may be no more than part of an answer.
      if (cutOff())
        THROW(yurn::IOException, "%s",
              bytes.empty() ? "XMPP: the server did not answer before the stop"
                            : "XMPP: the server's answer did not end before the stop");
      // In slices, so that a stop's cut-off set meanwhile ends the wait.
      in->setTimeout(std::chrono::ceil<std::chrono::milliseconds>(
                         std::min({quietEnd - now, deadline - now, Clock::duration(kReadSlice)}))
                         .count());
    }
    int c = in->read();
    // Without a closed connection this is just the end of a slice; the loop goes back to the time
    // checks.
    if (c < 0) {
      if (in->peerClosed() || in->isClosed()) break;
      continue;
    }
    // Tested before the byte is added: an answer of exactly kMaxAnswer bytes passes, one more
    // raises.
    if (bytes.size() == kMaxAnswer)
      THROW(yurn::IOException, "XMPP: the server's answer exceeds %zu bytes", kMaxAnswer);
    bytes.push_back(static_cast<char>(c));
    // Each byte restarts the quiet time but not the deadline, so a server sending a byte now and
    // then cannot hold the client beyond answerLimit.
    quietEnd = Clock::now() + quiet;
  }
  return bytes;
}

XMPP::Answer XMPP::readAnswer(Handlers handlers, Entry &entry, Silence silence) {
  // Taken before readBytes(), which resets firstAnswer_; otherwise the message below would name
  // the wrong timeout for the first answer.
  const std::chrono::milliseconds quiet = firstAnswer_ ? options_.firstTimeout : options_.timeout;
  // The whole answer is read first, within the bounds, and then parsed.
  std::string bytes = readBytes();
  // Every stream header is answered with the server's own; without it there
  // is no stream to log in on, whatever features an earlier login saw. A
  // request of the login unanswered is no more granted than refused.
  // Blanks between elements are allowed to keep a stream alive, and alone
  // they are no answer either.
  if (silence == Silence::Fails && bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    yurn::InputStream *in = socket_->getInputStream();
    if (in->peerClosed() || in->isClosed())
      THROW(yurn::IOException, "XMPP: the server closed the connection without answering");
    THROW(yurn::IOException, "XMPP: the server did not answer within %lld ms",
          static_cast<long long>(quiet.count()));
  }
  Answer answer;
  // The handlers hold answer and entry by reference; that is sound because parse() runs them
  // before this function returns.
  std::unique_ptr<yurn::XMLParser> parser =
      yurn::XMLParser::createFromBuffer(bytes.c_str(), nullptr);
  parser->setStartDocumentHandler([&](void *) { answer.state = kStart; });
  // An open stream element is expected at the end of input, but only in state kStream: an answer
  // that breaks off inside the features is still in kFeatures or kMechanisms and raises. Once a
  // refusal is known, parse errors no longer matter.
  parser->setErrorHandler([&](const char *reason, void *) {
    // The server's stream element stays open as long as the connection.
    if (answer.refusal != Answer::Refusal::None ||
        (answer.state == kStream && std::strstr(reason, "unexpected $end")))
      return;
    THROW(yurn::AssertException, "XML parse error -- %s", reason);
  });
  parser->setStartElementHandler(
      [&](const char *name, const char *const *attributes, const char *text, void *) {
        // Counted before the refusal test, so the nesting limit also holds for elements that are
        // otherwise ignored.
        if (++answer.depth > kMaxNesting)
          THROW(yurn::IOException, "XMPP: the server's answer nests deeper than %d elements",
                kMaxNesting);
        if (answer.refusal != Answer::Refusal::None) return;
        int &state = answer.state;
        // On a stream opened earlier the error arrives as an outermost element, whatever kind of
        // answer was awaited; hence it is handled ahead of the switch.
        if (state == kStart && is(name, "stream:error")) {
          state = kStreamError;
          return;
        }
        if (state == kStreamError) {
          answer.collect(name, text);
          return;
        }
        switch (handlers) {
          case Handlers::Stream:
            if (state == kStart && is(name, "stream:stream")) {
              state = kStream;
            } else if (state == kStream && is(name, "stream:features")) {
              state = kFeatures;
            } else if (state == kStream && is(name, "stream:error")) {
              state = kStreamError;
            } else if (state == kFeatures) {
              if (is(name, "starttls")) entry.starttls = true;
              if (is(name, "bind")) entry.bind = true;
              if (is(name, "session")) entry.session = true;
              // Mechanism names count only inside this element; its end tag leads back to
              // kFeatures, so features listed after it are still seen.
              if (is(name, "mechanisms")) state = kMechanisms;
            } else if (state == kMechanisms && is(name, "mechanism") && text && is(text, "PLAIN")) {
              entry.plain = true;
            }
            break;
          case Handlers::Auth:
            if (state == kStart && is(name, "success"))
              state = kSuccess;
            else if (state == kStart && is(name, "failure"))
              state = kFailure;
            else if (state == kFailure)
              answer.collect(name, text);
            break;
          case Handlers::Iq:
            if (state == kStart && is(name, "iq")) {
              state = kIq;
            } else if (state == kIq && is(name, "query")) {
              state = kQuery;
            } else if (state == kIq && is(name, "bind")) {
              state = kBind;
            } else if (state == kIq && is(name, "error")) {
              state = kError;
              // The code comes first in the reason: an error with code 404 holding item-not-found
              // gives "code=404 : item-not-found".
              if (const char *code = yurn::XMLParser::getAttribute("code", attributes))
                answer.error += std::string(answer.error.empty() ? "" : " : ") + "code=" + code;
            } else if (state == kBind && is(name, "jid")) {
              if (text) entry.jid = cut(text);
            } else if (state == kQuery && is(name, "identity")) {
              state = kIdentity;
              const char *category = yurn::XMLParser::getAttribute("category", attributes);
              // Overwritten by each identity in the answer, so the last one listed decides.
              answer.conference = category && is(category, "conference");
            } else if (state == kQuery && is(name, "feature")) {
              state = kFeature;
            } else if (state == kError) {
              answer.collect(name, text);
            }
            break;
          case Handlers::Presence:
            if (state == kStart && is(name, "presence")) state = kPresence;
            break;
          case Handlers::Message:
            if (state == kStart && is(name, "message"))
              state = kMessage;
            else if (state == kMessage && is(name, "error"))
              state = kError;
            else if (state == kError)
              answer.collect(name, text);
            break;
        }
      });
  parser->setEndElementHandler([&](const char *name, void *) {
    // Must be lowered even after a refusal, to match the count in the start handler.
    answer.depth--;
    if (answer.refusal != Answer::Refusal::None) return;
    int &state = answer.state;
    if (state == kStreamError) {
      if (is(name, "stream:error")) {
        state = handlers == Handlers::Stream ? kStream : kComplete;
        // Refusals are recorded at the end tag. The start handler ignores everything once one is
        // set, so recording it at the start tag would lose the reason inside.
        answer.refuse(Answer::Refusal::Stream);
      }
      return;
    }
    switch (handlers) {
      case Handlers::Stream:
        // Back to kStream, the state in which the parser's complaint about the unclosed stream
        // element is accepted.
        if (state == kFeatures && is(name, "stream:features"))
          state = kStream;
        else if (state == kMechanisms && is(name, "mechanisms"))
          state = kFeatures;
        else if (state == kStream && is(name, "stream:stream"))
          state = kComplete;
        break;
      case Handlers::Auth:
        if (state == kSuccess && is(name, "success")) {
          state = kComplete;
        } else if (state == kFailure && is(name, "failure")) {
          state = kComplete;
          answer.refuse(Answer::Refusal::Stanza);
        }
        break;
      case Handlers::Iq:
        if (state == kBind && is(name, "bind")) {
          state = kIq;
        } else if (state == kError && is(name, "error")) {
          state = kIq;
          answer.refuse(Answer::Refusal::Stanza);
        } else if (state == kFeature && is(name, "feature")) {
          state = kQuery;
        } else if (state == kIdentity && is(name, "identity")) {
          state = kQuery;
        } else if (state == kIq) {
          // An empty result, as for a session request, goes straight from kIq to here.
          state = kComplete;
        } else if (state == kQuery && is(name, "query")) {
          state = kIq;
        }
        break;
      case Handlers::Presence:
        if (state == kPresence && is(name, "presence")) state = kComplete;
        break;
      case Handlers::Message:
        if (state == kMessage) {
          state = kComplete;
        } else if (state == kError && is(name, "error")) {
          state = kMessage;
          answer.refuse(Answer::Refusal::Stanza);
        }
        break;
    }
  });
  parser->parse();
  return answer;
}

}  // namespace ostrane
