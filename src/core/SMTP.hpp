#pragma once
// The mail transport of the alert manager: the servers of table "mailserver"
// (the default one first), one SMTP connection opened on the first of them
// that takes it, the alert mails delivered over it, and QUIT when the batch
// is done. The dialogue is the submission part of RFC 5321 with STARTTLS
// (RFC 3207, the server's certificate verified with the calling thread's
// outgoing TLS settings) and AUTH PLAIN and LOGIN (RFC 4954).
//
// A hostile or dead server cannot hold the calling thread: a whole reply
// must come within the reply timeout, a reply line keeps at most 255 bytes
// and a reply at most kMaxReplyLines lines; connecting, the TLS handshake and
// writing wait within the socket layer's bounds. After a step that got no
// reply the connection is dropped, so that the next send answers false at
// once. A wait for a reply also ends at the manager's cut-off (Transport),
// within a tenth of a second of it, as one that got no reply; past it, open()
// tries no further server.
//
// The header takes the message's own header texts (folded within the line
// limit, non-ASCII text as RFC 2047 words); the body goes out with CRLF line
// ends and dot-stuffed: as it is (8bit), or, where a line is longer than the
// 998 octets a server must take, with the parts that hold one
// quoted-printable (MailBody::encode()). An address that fails
// Message::isValidAddress() is never put into a command or a header: a bad
// recipient is logged and skipped.
//
// States: closed (no socket), open, failed (every server failed, or none is
// configured; open() and send() do nothing until close()).
//
// One thread at a time uses a client (the alert manager serialises it); it
// has no lock. test() works on a client of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Transport.hpp"

namespace dunnel {
class Connection;
}

namespace yurn {
class Socket;
}

namespace ostrane {

class Message;
class MessageFormats;

// How an SMTP client waits and what it writes into every mail.
struct SMTPOptions {
  // The longest wait for one whole reply.
  std::chrono::milliseconds replyTimeout{30000};
  // The version in the X-Mailer header.
  std::string version;
  // Epoch seconds of the Date header; the real clock when empty.
  std::function<int64_t()> now;
  // Ports of submission in clear text, where use TLS means STARTTLS; on any
  // other port use TLS means TLS from the first byte (as on 465).
  std::vector<int> startTLSPorts{25, 587};
};

class SMTP : public Transport {
 public:
  // One row of "mailserver".
  struct Server {
    std::string hostname;
    int port = 25;
    std::string username;  // empty: no authentication
    std::string password;
    bool useTLS = false;  // STARTTLS or TLS from the start, by port (SMTPOptions)
    bool isDefault = false;
  };
  using Options = SMTPOptions;

  // Texts of a server entry are cut at this many bytes.
  static constexpr size_t kMaxField = 256;
  // Bytes of a reply line kept; the rest of a longer line is read and dropped.
  static constexpr size_t kMaxReplyLine = 255;
  // Lines of one multi-line reply before the server counts as not answering.
  static constexpr int kMaxReplyLines = 100;

  // The servers of "mailserver" read on con; raises the SQLException of the
  // query.
  static std::vector<Server> load(dunnel::Connection &con);

  // What the alert manager builds its mail client with: an SMTP client with
  // options over the servers read on the connection it is given.
  static Transport::Factory factory(Options options);

  explicit SMTP(dunnel::Connection &con, Options options = {});
  explicit SMTP(std::vector<Server> servers, Options options = {});
  // Closes an open connection.
  ~SMTP() override;
  SMTP(const SMTP &) = delete;
  SMTP &operator=(const SMTP &) = delete;

  // Whether a server is configured; mail cannot be sent without one.
  bool hasReceiver() const override { return !servers_.empty(); }
  // Opens a connection up to authentication, trying the servers in order;
  // does nothing when one is open or the client failed. Raises IOException
  // "No SMTP servers specified -- cannot send mail" and, when the last server
  // failed too, "Cannot establish connection to [%s]:%d %s"; the client is
  // failed then. A reply to EHLO or HELO that ends the dialogue is logged
  // first, as send() logs a refused step.
  void open() override;
  // Sends message over the open connection: true when the server took it for
  // every recipient. When it took it for some and refused others, those it
  // took are removed from the message, the last refusal is the message's
  // error and the answer is false, so that a retry goes to the others only.
  // A refused step leaves the server's reply as the message's error and
  // resets the transaction; a permanent refusal (5xx) at the end of the
  // data is logged and answered true as well, so that the message is not
  // sent again only to be refused again. False at once when the client
  // failed or has no usable connection. Raises IOException "Alert Manager
  // SMTP: Error writing to server [%s] -- %s" when writing fails.
  bool send(Message &message) override;
  // Says QUIT without waiting for the answer and drops the connection; clears
  // the failed flag.
  void close() noexcept override;

  bool isOpen() const noexcept { return socket_ != nullptr; }
  bool hasFailed() const noexcept { return failed_; }
  // The code of the last reply (0 when no line could be read or parsed) and
  // its last line, line end included, or "No response from server".
  int replyCode() const noexcept { return code_; }
  const std::string &reply() const noexcept { return reply_; }
  // The server the last open() tried or holds; null before.
  const Server *current() const noexcept { return current_; }
  const std::vector<Server> &servers() const noexcept { return servers_; }

  // Checks a server typed into the administration form (the form's
  // "enableSSL" absent or not 0 means use TLS; the password may be empty):
  // opens it as open() does and tries MAIL FROM and RCPT TO with the alert
  // sender (message format 1) without sending a mail, then QUIT. Nothing
  // when it worked, else the text of the failure: "Cannot establish
  // connection to [%s]:%d %s", "Message format id=1 not found", or the
  // server's refusing reply and "\n".
  static std::optional<std::string> test(const Server &server, MessageFormats &formats,
                                         Options options = {});

 private:
  void connect(const Server &server);
  // Logs the reply that ends the opening dialogue with its step ("in reply
  // to EHLO command"), as send() logs a refused step, and raises it as
  // AssertException.
  [[noreturn]] void failOpen(const std::string &step);
  // Logs a failed step as an error; one whose reply the stop's cut-off
  // ended is no failure of the server's, and goes to the debug log.
  void logFailure(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void authenticate(const Server &server);
  // Reads one reply; its code.
  int readReply();
  // Notes STARTTLS and the AUTH mechanisms from a line of an EHLO reply
  // (after its code).
  void noteCapability(std::string_view line);
  // Reads one line within deadline into reply_; false unless its line feed
  // came.
  bool readLine(std::chrono::steady_clock::time_point deadline, size_t &budget);
  // Sends a command and reads the reply; its code.
  int request(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Writes out what is buffered; raises IOException when it cannot.
  void flush();
  void ehlo();
  // The host name that EHLO and Message-id give for this side.
  std::string localName() const;
  bool isSecure() const noexcept;
  // encoding: the body's Content-Transfer-Encoding.
  void writeHeader(const Message &message, const std::vector<std::string_view> &to,
                   const char *encoding);
  // Writes body with CRLF line ends, dot-stuffed; whether it ended with a
  // line end (or was empty).
  bool writeBody(std::string_view body);
  // A refused step: error (the server's reply when none) becomes the
  // message's error, then RSET; the connection is dropped when the server
  // did not answer the step or the RSET. False.
  bool refused(Message &message, const char *error = nullptr);
  // Ends the connection at once, without a word to the server.
  void drop() noexcept;

  std::vector<Server> servers_;
  Options options_;
  const Server *current_ = nullptr;
  std::unique_ptr<yurn::Socket> socket_;
  std::string hostName_;  // this side's name on the open connection
  int code_ = 0;
  bool failed_ = false;
  bool startTLS_ = false;
  bool authPlain_ = false;
  bool authLogin_ = false;
  std::string reply_;
};

}  // namespace ostrane
