#pragma once
// One outgoing mail or instant message: sender, recipients, subject, body,
// content type and its delivery state in the alert manager's queue.
//
// Producers (the rule processors, the test-message function) get a message
// from AlertManager::createMessage(), fill it and hand it back with
// AlertManager::add() or AlertManager::send(); the mail and chat clients
// read it when they send it and record a refusal with setError().
//
// Every address enters through addRecipient() or setFromAddress() and is
// checked there, so an address held by a message never carries a control
// character or any of <>'"&. Header texts built from the message
// (fromHeader(), toHeader(), subjectHeader()) hold no control characters
// but the CR LF of their folds, and no line over 998 octets; non-ASCII text,
// and a subject that readers would take for encoded words, is encoded per
// RFC 2047. The mail client writes them as they are.
//
// A message has no lock: one thread at a time fills, sends or reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dunnel {
class Connection;
}

namespace ostrane {

class AlertManager;
class Sequence;

class Message {
 public:
  // Types, as stored in the column "type" of "message".
  static constexpr int kMail = 0;
  static constexpr int kInstant = 1;
  // What contentType() gives when none was set.
  static constexpr std::string_view kDefaultContentType =
      "Content-Type: text/plain; charset=\"UTF-8\"";

  // An empty message of type kMail or kInstant. Raises AssertException
  // "Message type '%d' not supported" for another type.
  explicit Message(int type);
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

  int type() const noexcept { return type_; }

  // Whether address is one of user@host: a user part without "@" or blank,
  // then a host of letters, digits, "-" and single dots not starting with a
  // dot; and no control character or any of <>'"& anywhere.
  static bool isValidAddress(std::string_view address) noexcept;

  // Appends address unless an equal one (ignoring ASCII case) is present.
  // Raises AssertException "Invalid address" when it fails isValidAddress().
  void addRecipient(std::string_view address);
  // Whether an equal recipient (ignoring ASCII case) is present.
  bool hasRecipient(std::string_view recipient) const;
  // In the order added.
  const std::vector<std::string> &recipients() const noexcept { return recipients_; }
  // Removes each of served present (compared ignoring ASCII case), keeping
  // the order of the others.
  void removeRecipients(const std::vector<std::string> &served);

  void setFromName(std::string_view name) { fromName_ = name; }
  // Empty when none.
  const std::string &fromName() const noexcept { return fromName_; }
  // Raises AssertException "Invalid address" when it fails isValidAddress();
  // the sender is then unchanged.
  void setFromAddress(std::string_view address);
  // Empty when none.
  const std::string &fromAddress() const noexcept { return fromAddress_; }

  // An empty subject is none.
  void setSubject(std::string_view subject) { subject_ = subject; }
  const std::string &subject() const noexcept { return subject_; }

  // The complete body as the client sends it; producers fill it directly.
  void setBody(std::string_view text) { body_ = text; }
  std::string &body() noexcept { return body_; }
  const std::string &body() const noexcept { return body_; }

  // The last error: a server's negative reply or an exception's message.
  void setError(std::string_view text) { error_ = text; }
  // Empty when none.
  const std::string &error() const noexcept { return error_; }

  // A complete header line such as kDefaultContentType, without the line
  // end; its control characters are dropped. Empty means the default.
  void setContentType(std::string_view line);
  // The line set, or kDefaultContentType.
  std::string_view contentType() const noexcept {
    return contentType_.empty() ? kDefaultContentType : std::string_view(contentType_);
  }

  // Characters before the value on the first line of the From and the
  // Subject field ("From: ", "Subject: ").
  static constexpr std::size_t kFromColumn = 6;
  static constexpr std::size_t kSubjectColumn = 9;

  // The text of a mail header field for value, whose first line column
  // characters begin: control characters (CR and LF among them) dropped;
  // ASCII folded before blanks (CR LF and the blank), lines kept to 78
  // characters where a blank allows; else, with a byte of 0x80 or above, a
  // "=?" (which readers would take for the start of an encoded word) or a
  // line that would pass 998, the whole as RFC 2047 "=?UTF-8?B?...?="
  // words of at most 75 characters, one to a line of at most 78, never
  // splitting a UTF-8 sequence.
  static std::string headerValue(std::string_view value, std::size_t column);
  // The value of the From field, folded as headerValue(): "\"name\"
  // <address>" (quotes and backslashes of the name escaped; or the name as
  // encoded words, when it is not ASCII or holds a "=?") with a sender name,
  // else the address.
  std::string fromHeader() const;
  // The value of the To field: every recipient, separated by ", ".
  std::string toHeader() const;
  // The value of the Subject field: headerValue(subject(), kSubjectColumn).
  std::string subjectHeader() const { return headerValue(subject_, kSubjectColumn); }

  // Delivery state, kept by the alert manager.
  // The row id in "message" while the message is stored; 0 otherwise.
  std::int64_t id() const noexcept { return id_; }
  // Failed attempts so far.
  int retries() const noexcept { return retries_; }
  // Seconds to wait before the next attempt.
  int backoff() const noexcept { return backoff_; }
  // Epoch second it was handed over (or the stored value); 0 until then.
  std::int64_t created() const noexcept { return created_; }
  // Epoch second a deferred message is next due; 0 for a new one.
  std::int64_t nextRetry() const noexcept { return nextRetry_; }

 private:
  friend class AlertManager;
  friend class MessageStore;

  int type_;
  std::int64_t id_ = 0;
  std::string fromName_;
  std::string fromAddress_;
  std::string subject_;
  std::string body_;
  std::string error_;
  std::string contentType_;
  std::vector<std::string> recipients_;
  // The recipients in lower case, for the duplicate check.
  std::unordered_set<std::string> recipientKeys_;
  int retries_ = 0;
  int backoff_ = 0;
  std::int64_t created_ = 0;
  std::int64_t nextRetry_ = 0;
};

// The stored queue: the tables "message" and "messagerecipients", which
// hold the messages not yet delivered while the server is down. A stored
// message keeps its row until its delivery ends (sent, or dropped by the
// alert manager), so neither a crash after start-up nor a failed load
// delivers it twice or loses it; rows are deleted only by their ids, never
// wholesale or by time. Every value is a bound parameter.
class MessageStore {
 public:
  // One stored message as read; the sender is not read (the alert manager
  // takes it from the alert message format at load time).
  struct Row {
    std::int64_t id = 0;
    int type = 0;
    std::optional<std::string> contentType;
    std::string subject;
    std::string body;
    std::int64_t created = 0;
    int retries = 0;
    // In no particular order; may hold invalid addresses.
    std::vector<std::string> recipients;
  };

  // Every stored message, in ascending id, with its recipients (none for a
  // message row without recipient rows). Raises the SQLException of the
  // query.
  static std::vector<Row> read(dunnel::Connection &con);
  // Writes message and its recipients in one transaction on con: under its
  // own id when it has one (its earlier rows replaced), else under a new
  // id from sequence, which the message then carries. Raises the
  // SQLException of a statement, with nothing of the message written.
  static void write(dunnel::Connection &con, Sequence &sequence, Message &message);
  // The same for many messages, in one transaction on con and a few
  // statements: a round trip for many rows rather than several a message.
  // Raises the SQLException of a statement, with none of them written and
  // none given an id.
  static void writeAll(dunnel::Connection &con, Sequence &sequence,
                       const std::vector<Message *> &messages);
  // Writes a message without an id under a new one from sequence, inside
  // the transaction the caller has begun on con, so that it is stored
  // together with the caller's own changes or not at all. The message
  // carries the id once the rows are written; when the transaction is
  // undone it must not be queued. Raises AssertException for a message that
  // has an id, and the SQLException of a statement.
  static void insert(dunnel::Connection &con, Sequence &sequence, Message &message);
  // Deletes the recipient rows of recipients of the message stored under id
  // (compared as stored), in one transaction. Raises the SQLException of a
  // statement.
  static void removeRecipients(dunnel::Connection &con, std::int64_t id,
                               const std::vector<std::string> &recipients);
  // Deletes the rows of the message stored under id, in one transaction.
  // Raises the SQLException of a statement.
  static void remove(dunnel::Connection &con, std::int64_t id);
  // The same for the messages under ids and the recipients of served, each
  // a stored message's id and recipients, all in one transaction on con and
  // a few statements. Raises the SQLException of a statement, with nothing
  // deleted.
  static void removeAll(
      dunnel::Connection &con, const std::vector<std::int64_t> &ids,
      const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served);

 private:
  // The rows of message under id, on con as it is.
  static void insertRows(dunnel::Connection &con, std::int64_t id, const Message &message);
};

}  // namespace ostrane
