#pragma once
// Message formats: what an outgoing alert looks like (sender, subjects, the
// header, body and footer of the text and of the HTML part, content type),
// one row of the table "messageformat" each, cached from start to shut-down.
// Three rows have fixed roles: kAlert, kTest and kOverLimits.
//
// The sender address may hold "$HOST", which stands for this machine's host
// name. The format keeps the template as stored; senderAddress() gives the
// address with the name put in, and nothing writes that form back, so a
// format moved to another machine or a renamed machine sends with the right
// name.
//
// Changes reach the database at once through update(), save() and remove();
// all formats are written once more at unload.
//
// Locking: each format is guarded by its cache entry's lock (ObjectCache);
// a reader holds a read borrow while it uses a format. The module's own
// fields are set at construction and onload() and only read afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/LockWait.hpp"
#include "core/ObjectCache.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace ostrane {

class Sequence;

struct MessageFormatObject {
  // Contents of a message, as the rule manager builds it.
  static constexpr int kTextOnly = 1;
  static constexpr int kHtmlOnly = 2;  // any other value: both parts

  int64_t id = 0;
  std::optional<std::string> description;
  std::optional<std::string> sendername;
  std::optional<std::string> senderaddress;  // "$HOST" kept as stored
  std::optional<std::string> subjectsingle;  // a message of one event
  std::optional<std::string> subjectmulti;   // a message of several events
  std::optional<std::string> txtheader;
  std::optional<std::string> txtbody;  // per event
  std::optional<std::string> txtfooter;
  std::optional<std::string> htmlheader;
  std::optional<std::string> htmlbody;  // per event
  std::optional<std::string> htmlfooter;
  int contenttype = 0;
  bool isdefault = false;

  bool operator==(const MessageFormatObject &) const = default;
};

class MessageFormats {
 public:
  using Cache = ObjectCache<MessageFormatObject>;
  using ReadBorrow = Cache::ReadBorrow;
  using WriteBorrow = Cache::WriteBorrow;

  // The formats every database holds.
  static constexpr int64_t kAlert = 1;       // alerts: sender of all mail, subjects, texts
  static constexpr int64_t kTest = 2;        // the test message of the alert settings
  static constexpr int64_t kOverLimits = 3;  // bodies of a message over the size or event limit
  // What senderaddress holds in place of this machine's name.
  static constexpr std::string_view kHostTemplate = "$HOST";

  // Formats live in cache, are stored through database and get new ids from
  // sequence; all must outlive the object.
  MessageFormats(Cache &cache, dunnel::ConnectionPool &database, Sequence &sequence);
  MessageFormats(const MessageFormats &) = delete;
  MessageFormats &operator=(const MessageFormats &) = delete;

  // Learns this machine's name and caches every stored format (one cached
  // under the same id is replaced). Raises the SQLException of the query.
  void onload(dunnel::Connection &con);
  // Writes every cached format on con and forgets them all; called inside
  // the unload transaction. A failing write ends the walk and is raised; the
  // formats are gone all the same.
  void onunload(dunnel::Connection &con);

  // The cached format of id, borrowed; empty when there is none.
  ReadBorrow getForRead(int64_t id) { return cache_.getForRead(id); }
  WriteBorrow getForWrite(int64_t id) { return cache_.getForWrite(id); }
  // apply(format) for every cached format under its read or write lock.
  // Raises AssertException without apply.
  void mapRead(const std::function<void(const MessageFormatObject &)> &apply) {
    cache_.mapRead(apply);
  }
  void mapWrite(const std::function<void(MessageFormatObject &)> &apply) { cache_.mapWrite(apply); }

  // format's sender address with this machine's name for "$HOST" (the
  // template unchanged when the name could not be had); none without one.
  std::optional<std::string> senderAddress(const MessageFormatObject &format) const;
  // This machine's name as onload() found it; empty when it could not.
  const std::string &hostName() const noexcept { return hostName_; }

  // Writes the borrowed format's row in a transaction and gives the borrow
  // back, in every case. Raises AssertException for an empty borrow,
  // SQLException "Cannot update message format -- Connection not
  // available" and that of the statements.
  void update(ReadBorrow &format);
  void update(WriteBorrow &format);
  // Stores format under a new id, caches it and returns the id. A failure
  // drops the format. Raises AssertException without a format, SQLException
  // "Cannot add new message format to Cache -- Connection not available"
  // and that of the statements.
  int64_t save(std::unique_ptr<MessageFormatObject> format);
  // Deletes the format of id from database and cache; on a failure it stays
  // cached. Raises SQLException "Cannot delete the message format (id=%lld)
  // -- Connection not available", ServletException "Message format not found
  // (id=%lld)" (no statement is run) and the SQLException of the statement.
  void remove(int64_t id);

  // The longest wait of a write for a lock another session holds; past it
  // the write fails.
  std::chrono::milliseconds lockWait() const { return lockWait_.get(); }
  // A bound of the tests' own.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }

 private:
  void update(const MessageFormatObject &format);
  // update of a borrowed format, which goes back whether or not it fails.
  template <class Borrow>
  void updateAndGiveBack(Borrow &format);

  Cache &cache_;
  dunnel::ConnectionPool &database_;
  Sequence &sequence_;
  std::string hostName_;
  LockWait lockWait_;
};

}  // namespace ostrane
