#pragma once
// The instant-message client of the alert manager: it logs in on the first
// of the chat servers of table "jabberserver" that accepts (the default
// server first) over an XML stream with STARTTLS and SASL PLAIN, binds a
// resource and opens a session, and delivers each message to every
// recipient, a user or a multi-user chat room (told apart by service
// discovery; a room is joined with the nickname OSTRANE).
//
// Every answer of the server is read until the server has been quiet for
// the read time-out (firstTimeout for the first answer of a connection,
// timeout after that), so that each exchange costs at least one time-out.
// A request of the login (stream header, starttls, auth, resource binding,
// session) that gets no answer at all, or blanks only, fails the login: the
// server did not answer.
// An answer is bounded in bytes (kMaxAnswer), in element nesting
// (kMaxNesting) and in time (answerLimit), and connecting, TLS handshakes
// and writes wait at most 3000 ms each, so a hostile or dead server cannot
// hold the calling thread. A wait for an answer also ends at the manager's
// cut-off (Transport), within a tenth of a second of it, as a failure of the
// request, even when the request was a message already written (at least
// once); past it, open() tries no further server.
//
// The SASL PLAIN token goes out only inside TLS (STARTTLS, or a server on
// port 5223, which speaks TLS from the first byte) unless allowPlainText is
// set or the server is one of plainTextServers (the administrator's opt-in,
// kNoTLS otherwise tells where to give it), and a server once seen offering
// STARTTLS is asked for it at every
// later login of the client. The TLS peer is verified with the settings of
// Options::tls, or of the calling thread when that is null. Every value
// written into the stream, the message body included, is XML-escaped;
// characters XML does not allow are dropped and bytes that are no UTF-8
// become U+FFFD.
//
// One thread at a time uses a client (the alert manager's lock); it has no
// lock of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Transport.hpp"

namespace dunnel {
class Connection;
}

namespace yurn {
class Socket;
class SSLClientConfig;
}  // namespace yurn

namespace ostrane {

struct XMPPOptions {
  // SASL PLAIN may go out on a connection without TLS. The table
  // "jabberserver" has no column for it, so it holds for every server of
  // the client.
  bool allowPlainText = false;
  // The servers, as host name (compared ignoring case) and port, to which
  // SASL PLAIN may go out without TLS.
  std::vector<std::pair<std::string, int>> plainTextServers;
  std::chrono::milliseconds firstTimeout{5000};
  std::chrono::milliseconds timeout{1000};
  // The longest one answer may take in all, however slowly it trickles.
  std::chrono::milliseconds answerLimit{15000};
  // Not owned; must outlive the client. Null uses the calling thread's.
  yurn::SSLClientConfig *tls = nullptr;
};

// A server as configured: uname is the account's JID, user@domain with
// an optional "/resource", which is never sent.
struct XMPPServer {
  std::string hostname;
  int port = 5222;
  std::string uname;
  // Null makes no SASL token (the login then fails); an empty password
  // makes one.
  std::optional<std::string> password;
  bool isDefault = false;
};

class XMPP : public Transport {
 public:
  // Bytes an answer of the server may have.
  static constexpr std::size_t kMaxAnswer = 64 * 1024;
  // Levels of elements an answer may nest, the stream's own element included.
  static constexpr int kMaxNesting = 32;
  // Characters of a host name and of a JID; longer values are cut.
  static constexpr std::size_t kMaxName = 256;
  // Why a login without TLS is refused, with the server's host name and
  // port.
  static constexpr const char *kNoTLS =
      "Cannot authenticate -- the chat server offers no TLS, so the password would go out in "
      "clear text. To log in to it without TLS all the same, add %s:%d to the parameter "
      "chatServersWithoutTLS of the Host in conf/server.xml and restart the server";

  using Options = XMPPOptions;
  using Server = XMPPServer;

  // The client over the servers of table "jabberserver" read on con, default
  // servers first (the last default read first of all). Raises the
  // SQLException of the query.
  explicit XMPP(dunnel::Connection &con, Options options = {});
  // The same over servers, in that order.
  explicit XMPP(std::vector<Server> servers, Options options = {});
  // Drops an open stream without a word.
  ~XMPP() override;
  XMPP(const XMPP &) = delete;
  XMPP &operator=(const XMPP &) = delete;

  bool hasReceiver() const override { return !entries_.empty(); }
  // Logs in on the first server that accepts; when a stream is open or the
  // client failed, returns at once. A server that fails is logged at debug
  // level and the next one tried. Raises IOException "No Jabber servers
  // specified -- cannot send jabber messages" without servers, and
  // "[host]:port reason" with the last server's failure; the client is
  // failed then until close().
  void open() override;
  // Sends the body of message to each recipient in turn: false at once when
  // no stream is open. A recipient the server refuses (an error answer to
  // discovery or to the message) is logged, recorded with
  // Message::setError() and skipped; the others are still served. True when
  // every recipient was served; otherwise false, with the served ones taken
  // off the message, so that it is retried for the refused ones only.
  // Raises IOException for a broken stream or a stream error ("XMPP:
  // reason"), AssertException "XML parse error -- ..." for an answer that
  // is no XML, and IOException for an answer over the bounds, after taking
  // the recipients served until then off the message.
  bool send(Message &message) override;
  // Ends an open stream and clears the failed state.
  void close() noexcept override;

  bool isOpen() const noexcept { return socket_ != nullptr; }
  bool isFailed() const noexcept { return failed_; }
  // The sender's JID on the current server: the configured one without its
  // resource until a resource was bound, then the full JID the server gave.
  // Empty without servers.
  std::string jid() const;
  // The servers in the order they are tried, as host name and port.
  std::vector<std::pair<std::string, int>> servers() const;

  // The test of a server typed into the administration form: logs in on
  // server with a client of its own and ends the stream. None when the login
  // succeeded, else the reason.
  static std::optional<std::string> test(const Server &server, const Options &options = {});

 private:
  struct Entry;
  struct Answer;
  enum class Handlers;
  enum class Silence;

  void login(Entry &entry);
  // Whether the server took the message for recipient; false when it
  // refused that recipient.
  bool deliver(Entry &entry, const std::string &recipient, const std::string &body,
               Message &message);
  void sendStreamHeader(Entry &entry);
  void sendRequest(const std::string &request);
  Answer readAnswer(Handlers handlers, Entry &entry, Silence silence);
  std::string readBytes();
  void dropStream(bool polite) noexcept;

  Options options_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unique_ptr<yurn::Socket> socket_;
  bool failed_ = false;
  // Whether the open stream runs over TLS.
  bool secure_ = false;
  // Whether the next answer is the first of the connection.
  bool firstAnswer_ = true;
  Entry *current_ = nullptr;
};

}  // namespace ostrane
