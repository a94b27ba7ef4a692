/*
 * Builds the header texts of a message and keeps messages with their recipients in two database
 * tables. Addresses are checked as they are set; headerValue and fromHeader then try plain text
 * folded at blanks, and turn to Base64 encoded words when it is not ASCII, holds "=?" or cannot be
 * folded within the limit. The recipient list goes with a set of lower-case keys, and both must
 * change together. An id of 0 marks a message not stored yet, and the store sets the id only once
 * the rows are written. Store methods that change rows run in one transaction of their own, except
 * insert, which leaves that to its caller.
 */
#include "core/Message.hpp"

#include <algorithm>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "system/Base64.hpp"

namespace ostrane {

namespace {

// Tab, CR and LF count as controls too, so a text without controls is a single line. Bytes of 0x80
// and above do not count, which leaves UTF-8 sequences whole.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// ASCII only, whatever the locale: a host name in another script passes only in its ASCII form.
bool isHostCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Changes A to Z alone, so UTF-8 bytes stay as they are, and two addresses that differ in the case
// of an accented letter remain different keys.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!isControl(static_cast<unsigned char>(c))) out += c;
  return out;
}

// True for an empty text, which therefore takes the folding path in headerValue and comes out
// empty.
bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Bytes of the UTF-8 sequence at text[at]; 1 for a byte that starts none.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms, so
  // these count as single bytes.
  std::size_t length = lead >= 0xF0 && lead <= 0xF7   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 1;
  // A sequence cut off by the end of the text counts byte by byte; the result is at least 1, so a
  // caller that adds it up moves forward.
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; i++)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}

// Header lines keep to 78 characters where they can, and never pass 998
// (RFC 5322 2.1.1).
constexpr std::size_t kHeaderLine = 78;
constexpr std::size_t kMaxHeaderLine = 998;

// "=?UTF-8?B?" and "?=" around 60 Base64 characters make 72, within the
// 75 of RFC 2047; 60 characters carry 45 bytes.
constexpr std::size_t kWordBytes = 45;

// Bytes of the first word on a line that column characters begin, so that
// the line keeps to kHeaderLine; never too few for one character.
std::size_t firstWordBytes(std::size_t column) {
  // The 12 are the characters around the Base64, which comes in groups of 4 for 3 bytes. At column
  // 9, 78 - 9 - 12 leaves 57, thus 14 groups or 42 bytes, and the line ends at 9 + 12 + 56 = 77.
  // From column 58 on the floor of 8 gives 6 bytes, enough for the longest sequence of 4, even if
  // the line then passes 78.
  const std::size_t encoded = column + 12 + 8 < kHeaderLine ? kHeaderLine - column - 12 : 8;
  return std::min(kWordBytes, encoded / 4 * 3);
}

// text as encoded words, one to a line, the first after column characters.
std::string encodedWords(std::string_view text, std::size_t column) {
  std::string out;
  char encoded[yurn::Base64::encodedSize(kWordBytes)];
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t most = out.empty() ? firstWordBytes(column) : kWordBytes;
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t length = sequenceLength(text, end);
      // Words are cut between characters because each one is decoded by itself. As most is at
      // least 6 and a character at most 4 bytes, each word takes in at least one, and the outer
      // loop ends.
      if (end + length - start > most) break;
      end += length;
    }
    // The blank makes this a continuation line of the header; readers drop the break and the blank
    // between two adjacent encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out.append(encoded, yurn::Base64::encode(encoded, text.data() + start, end - start));
    out += "?=";
    start = end;
  }
  return out;
}

// text folded before blanks (CR LF goes in, the blank stays) so that its
// lines keep to kHeaderLine where a blank allows, the first after column
// characters; none when a line stays over kMaxHeaderLine. Only the first
// blank of a run with more text after it is a fold, so that no line is
// blank.
std::optional<std::string> folded(std::string_view text, std::size_t column) {
  const std::size_t last = text.find_last_not_of(' ');
  auto fold = [&](std::size_t at) {
    // text[at - 1] is within the text because the search for a fold starts at start + 1. Trailing
    // blanks are no fold, since a line made of them alone would be blank.
    return text[at] == ' ' && text[at - 1] != ' ' && last != std::string_view::npos && at < last;
  };
  std::string out;
  std::size_t width = column;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start + 1;
    while (end < text.size() && !fold(end)) end++;
    // A piece brings its leading blank along. At width 70 a piece of 8 characters still fits with
    // 78, while one of 9 starts a new line. The first piece never gets a break before it, as it
    // follows the header's name.
    if (start > 0 && width + (end - start) > kHeaderLine) {
      out += "\r\n";
      width = 0;
    }
    out += text.substr(start, end - start);
    width += end - start;
    // Reached by a piece without a usable blank that is too long even on a line of its own; the
    // callers then use encoded words, which can be cut between any two characters.
    if (width > kMaxHeaderLine) return std::nullopt;
    start = end;
  }
  return out;
}

// Bodies may be long: a statement of this many rows stays well within what
// a server takes in one packet.
constexpr std::size_t kRows = 64;

// Deletes the messages of ids and their recipients, a few statements for
// many rows, inside the caller's transaction.
void removeRows(dunnel::Connection &con, const std::vector<std::int64_t> &ids) {
  // 130 ids go in rounds of 64, 64 and 2, and no ids run no statement. The placeholders are
  // rebuilt for each round because the last may be shorter.
  for (std::size_t at = 0; at < ids.size(); at += kRows) {
    const std::size_t count = std::min(kRows, ids.size() - at);
    std::string in = "?";
    for (std::size_t i = 1; i < count; i++) in += ", ?";
    // Recipients go before the messages they refer to.
    for (const char *sql : {"DELETE FROM messagerecipients WHERE messageid IN (%s);",
                            "DELETE FROM message WHERE id IN (%s);"}) {
      dunnel::PreparedStatement &remove = con.prepareStatementFormat(sql, in.c_str());
      for (std::size_t i = 0; i < count; i++) remove.setLLong(static_cast<int>(i + 1), ids[at + i]);
      remove.execute();
    }
  }
}

}  // namespace

Message::Message(int type) : type_(type) {
  ASSERT_MSG(type == kMail || type == kInstant, "Message type '%d' not supported", type);
}

bool Message::isValidAddress(std::string_view address) noexcept {
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    // These characters are refused in the whole address, so it can stand between angle brackets in
    // a header line without ending it.
    if (isControl(u) || c == '<' || c == '>' || c == '\'' || c == '"' || c == '&') return false;
  }
  std::size_t at = address.find('@');
  // Also refuses an empty address, in which no "@" is found.
  if (at == 0 || at == std::string_view::npos) return false;
  std::string_view user = address.substr(0, at);
  if (user.find(' ') != std::string_view::npos) return false;
  std::string_view host = address.substr(at + 1);
  if (host.empty() || host.front() == '.') return false;
  for (std::size_t i = 0; i < host.size(); i++) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      // i is at least 1 here, since a host that starts with a dot was refused above.
      if (host[i - 1] == '.') return false;
    } else if (!isHostCharacter(c)) {
      // A second "@" ends up here, as the split is at the first one.
      return false;
    }
  }
  return true;
}

void Message::addRecipient(std::string_view address) {
  ASSERT_MSG(isValidAddress(address), "Invalid address");
  // The first spelling given is the one kept and sent to; the same address in another case adds
  // nothing.
  if (recipientKeys_.insert(lowerCase(address)).second) recipients_.emplace_back(address);
}

bool Message::hasRecipient(std::string_view recipient) const {
  return recipientKeys_.count(lowerCase(recipient)) > 0;
}

void Message::removeRecipients(const std::vector<std::string> &served) {
  for (const std::string &address : served) {
    const std::string key = lowerCase(address);
    // The keys tell whether the address is a recipient at all, which spares a pass over the list
    // for the others.
    if (recipientKeys_.erase(key) == 0) continue;
    std::erase_if(recipients_, [&](const std::string &r) { return lowerCase(r) == key; });
  }
}

void Message::setFromAddress(std::string_view address) {
  ASSERT_MSG(isValidAddress(address), "Invalid address");
  fromAddress_ = address;
}

// Line ends and tabs go too, so a content type folded over several lines becomes one line.
void Message::setContentType(std::string_view line) { contentType_ = withoutControls(line); }

std::string Message::headerValue(std::string_view value, std::size_t column) {
  std::string clean = withoutControls(value);
  // Text with the opening of an RFC 2047 word would be decoded by readers as
  // one, so it goes as encoded words itself.
  if (isAscii(clean) && clean.find("=?") == std::string::npos)
    if (std::optional<std::string> lines = folded(clean, column)) return *lines;
  return encodedWords(clean, column);
}

std::string Message::fromHeader() const {
  std::string name = withoutControls(fromName_);
  if (name.empty()) return fromAddress_;
  // Readers decode what looks like an encoded word even between quotes.
  if (isAscii(name) && name.find("=?") == std::string::npos) {
    // In a quoted string only the quote and the backslash need a backslash before them: a"b
    // becomes "a\"b".
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\" <" + fromAddress_ + '>';
    if (std::optional<std::string> lines = folded(quoted, kFromColumn)) return *lines;
  }
  std::string out = encodedWords(name, kFromColumn);
  const std::size_t lineStart = out.rfind('\n');
  // Characters on the last line so far, which the header's name shares only while there is a
  // single word.
  const std::size_t width =
      lineStart == std::string::npos ? kFromColumn + out.size() : out.size() - lineStart - 1;
  // The 3 are the blank and the two angle brackets. After 50 characters an address of 25 still
  // fits with 78; one of 26 goes to a line of its own.
  out += width + 3 + fromAddress_.size() > kHeaderLine ? "\r\n <" : " <";
  out += fromAddress_;
  out += '>';
  return out;
}

std::string Message::toHeader() const {
  std::string out;
  for (const std::string &recipient : recipients_) {
    if (!out.empty()) out += ", ";
    out += recipient;
  }
  return out;
}

std::vector<MessageStore::Row> MessageStore::read(dunnel::Connection &con) {
  std::vector<Row> rows;
  // The join repeats the message columns for each recipient, and a message without any still gives
  // one row, its recipient null.
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT m.id, m.type, m.contenttype, m.subject, m.body, m.created, m.retry, r.recipient "
      "FROM message m LEFT JOIN messagerecipients r ON r.messageid = m.id ORDER BY m.id;");
  while (r.next()) {
    std::int64_t id = r.getLLong(1);
    // Comparing with the last message is enough only because the query orders by id. Message 7
    // with two recipients and message 8 with none arrive as three rows and become two entries.
    if (rows.empty() || rows.back().id != id) {
      Row &row = rows.emplace_back();
      row.id = id;
      row.type = r.getInt(2);
      row.contentType = r.getText(3);
      row.subject = r.getText(4).value_or("");
      row.body = r.getText(5).value_or("");
      row.created = r.getLLong(6);
      row.retries = r.getInt(7);
    }
    if (std::optional<std::string> recipient = r.getText(8))
      rows.back().recipients.push_back(std::move(*recipient));
  }
  return rows;
}

// Opens no transaction: write wraps it in its own, and insert relies on its caller's.
void MessageStore::insertRows(dunnel::Connection &con, std::int64_t id, const Message &message) {
  std::optional<std::string_view> contentType;
  // An empty content type is passed as no value rather than as an empty text.
  if (!message.contentType_.empty()) contentType = message.contentType_;
  con.execute(
      "INSERT INTO message(id, type, contenttype, sendername, senderaddress, subject, body, "
      "created, retry) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);",
      id, message.type_, contentType, message.fromName_, message.fromAddress_, message.subject_,
      message.body_, message.created_, message.retries_);
  dunnel::PreparedStatement &recipient =
      con.prepareStatement("INSERT INTO messagerecipients VALUES(?, ?);");
  for (const std::string &address : message.recipients_) {
    recipient.setLLong(1, id);
    recipient.setString(2, address);
    recipient.execute();
  }
}

// Replaces a stored message by deleting and inserting it under the same id; a new one takes its id
// from the sequence.
void MessageStore::write(dunnel::Connection &con, Sequence &sequence, Message &message) {
  std::int64_t id = message.id_ ? message.id_ : sequence.next();
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    if (message.id_) {
      con.execute("DELETE FROM messagerecipients WHERE messageid=?;", id);
      con.execute("DELETE FROM message WHERE id=?;", id);
    }
    insertRows(con, id, message);
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
  // Set only after the commit, so that a new message whose write failed still counts as not stored
  // and can be written again.
  message.id_ = id;
}

void MessageStore::writeAll(dunnel::Connection &con, Sequence &sequence,
                            const std::vector<Message *> &messages) {
  // ids runs parallel to messages, by index; stored holds only the ids whose old rows must be
  // deleted first.
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> stored;
  for (const Message *message : messages) {
    ids.push_back(message->id_ ? message->id_ : sequence.next());
    if (message->id_) stored.push_back(message->id_);
  }
  dunnel::BatchInsert rows(
      "message", "id, type, contenttype, sendername, senderaddress, subject, body, created, retry",
      9, kRows);
  dunnel::BatchInsert recipients("messagerecipients", "messageid, recipient", 2);
  for (std::size_t i = 0; i < messages.size(); i++) {
    const Message &message = *messages[i];
    std::optional<std::string_view> contentType;
    if (!message.contentType_.empty()) contentType = message.contentType_;
    rows.add({ids[i], message.type_, contentType, message.fromName_, message.fromAddress_,
              message.subject_, message.body_, message.created_, message.retries_});
    for (const std::string &address : message.recipients_) recipients.add({ids[i], address});
  }
  // A refused row fails them all: the caller decides what to keep.
  auto refused = [] { throw; };
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    // The old rows must be gone before the new ones go in under the same ids.
    removeRows(con, stored);
    rows.execute(con, nullptr, refused);
    recipients.execute(con, nullptr, refused);
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
  for (std::size_t i = 0; i < messages.size(); i++) messages[i]->id_ = ids[i];
}

void MessageStore::insert(dunnel::Connection &con, Sequence &sequence, Message &message) {
  // A message that has an id must go through write, which deletes its old rows first.
  ASSERT_MSG(message.id_ == 0, "Message %lld is stored already", (long long)message.id_);
  std::int64_t id = sequence.next();
  insertRows(con, id, message);
  // Set before the caller's commit; a later rollback there does not set it back to 0.
  message.id_ = id;
}

void MessageStore::remove(dunnel::Connection &con, std::int64_t id) {
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    con.execute("DELETE FROM messagerecipients WHERE messageid=?;", id);
    con.execute("DELETE FROM message WHERE id=?;", id);
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
}

// Deletes the messages of ids whole and, of those in served, only the addresses listed, all in one
// transaction.
void MessageStore::removeAll(
    dunnel::Connection &con, const std::vector<std::int64_t> &ids,
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> &served) {
  // Flattened so that one statement can span several messages: three with 30 addresses each make
  // 90 pairs, deleted as 64 and 26. The pointers refer into served.
  std::vector<std::pair<std::int64_t, const std::string *>> recipients;
  for (const auto &[id, addresses] : served)
    for (const std::string &address : addresses) recipients.emplace_back(id, &address);
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    for (std::size_t at = 0; at < recipients.size(); at += kRows) {
      const std::size_t count = std::min(kRows, recipients.size() - at);
      std::string pairs = "(messageid=? AND recipient=?)";
      for (std::size_t i = 1; i < count; i++) pairs += " OR (messageid=? AND recipient=?)";
      dunnel::PreparedStatement &remove =
          con.prepareStatementFormat("DELETE FROM messagerecipients WHERE %s;", pairs.c_str());
      for (std::size_t i = 0; i < count; i++) {
        // Parameters count from 1, two to a pair: pair 0 takes 1 and 2, pair 63 takes 127 and 128.
        remove.setLLong(static_cast<int>(2 * i + 1), recipients[at + i].first);
        remove.setString(static_cast<int>(2 * i + 2), *recipients[at + i].second);
      }
      remove.execute();
    }
    removeRows(con, ids);
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
}

// The message row stays even when its last recipient goes. Addresses are matched by the database's
// comparison, not through lowerCase.
void MessageStore::removeRecipients(dunnel::Connection &con, std::int64_t id,
                                    const std::vector<std::string> &recipients) {
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    for (const std::string &recipient : recipients)
      con.execute("DELETE FROM messagerecipients WHERE messageid=? AND recipient=?;", id,
                  recipient);
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
}

}  // namespace ostrane
