/*
 * Keeps the cached message formats and their table rows in step. update() writes a format while
 * its borrow is still held, save() inserts the row before the format enters the cache, and
 * remove() takes the format out of the cache before it deletes the row, putting it back on
 * failure. These three run transactions of their own, while loading and unloading work on the
 * connection passed in and begin none. The host name is filled into a copy of the sender address,
 * so the cached template stays as stored.
 */
#include "core/MessageFormatObject.hpp"

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "net/Socket.hpp"

namespace ostrane {

namespace {

// onload() reads these columns by position, from 1 for id to 14 for isdefault, so the order here
// and the numbers there must change together.
constexpr const char *kSelect =
    "SELECT id, description, sendername, senderaddress, subjectsingle, subjectmulti, txtheader, "
    "txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, isdefault FROM "
    "messageformat;";
// id is the last of the fourteen placeholders, where writeRow() binds it; kInsert has it first.
constexpr const char *kUpdate =
    "UPDATE messageformat SET description=?, sendername=?, senderaddress=?, subjectsingle=?, "
    "subjectmulti=?, txtheader=?, txtbody=?, txtfooter=?, htmlheader=?, htmlbody=?, "
    "htmlfooter=?, contenttype=?, isdefault=? WHERE id=?;";
constexpr const char *kInsert =
    "INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle, "
    "subjectmulti, txtheader, txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, "
    "isdefault) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

void writeRow(dunnel::Connection &con, const MessageFormatObject &f) {
  con.execute(kUpdate, f.description, f.sendername, f.senderaddress, f.subjectsingle,
              f.subjectmulti, f.txtheader, f.txtbody, f.txtfooter, f.htmlheader, f.htmlbody,
              f.htmlfooter, f.contenttype, f.isdefault ? 1 : 0, f.id);
}

}  // namespace

MessageFormats::MessageFormats(Cache &cache, dunnel::ConnectionPool &database, Sequence &sequence)
    : cache_(cache), database_(database), sequence_(sequence) {}

void MessageFormats::onload(dunnel::Connection &con) {
  char name[256];
  hostName_ = yurn::Socket::localhost(name, sizeof name) ? name : "";
  dunnel::ResultSet &row = con.executeQuery(kSelect);
  while (row.next()) {
    auto format = std::make_unique<MessageFormatObject>();
    format->id = row.getLLong(1);
    format->description = row.getText(2);
    format->sendername = row.getText(3);
    format->senderaddress = row.getText(4);
    format->subjectsingle = row.getText(5);
    format->subjectmulti = row.getText(6);
    format->txtheader = row.getText(7);
    format->txtbody = row.getText(8);
    format->txtfooter = row.getText(9);
    format->htmlheader = row.getText(10);
    format->htmlbody = row.getText(11);
    format->htmlfooter = row.getText(12);
    format->contenttype = row.getInt(13);
    format->isdefault = row.getInt(14) != 0;
    cache_.put(std::move(format));
  }
}

void MessageFormats::onunload(dunnel::Connection &con) {
  for (const std::unique_ptr<MessageFormatObject> &format : cache_.removeAll())
    writeRow(con, *format);
}

std::optional<std::string> MessageFormats::senderAddress(const MessageFormatObject &format) const {
  if (!format.senderaddress || hostName_.empty()) return format.senderaddress;
  std::string address = *format.senderaddress;
  // The search goes on behind the name just put in, so a host name that itself contains the
  // template is not expanded again and the loop ends. With "alert@$HOST" and the name "mx1", the
  // match at 6 gives "alert@mx1" and the next search starts at 9, its end.
  for (size_t at = address.find(kHostTemplate); at != std::string::npos;
       at = address.find(kHostTemplate, at + hostName_.size()))
    address.replace(at, kHostTemplate.size(), hostName_);
  return address;
}

void MessageFormats::update(const MessageFormatObject &format) {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s", "Cannot update message format -- Connection not available");
  lockWait_.bound(*con);
  con->beginTransaction();
  writeRow(*con, format);
  con->commit();
}

template <class Borrow>
void MessageFormats::updateAndGiveBack(Borrow &format) {
  // The write runs before the borrow goes back, so the format's lock covers it. *format is a
  // MessageFormatObject, so the call picks the private overload and does not come back here.
  try {
    update(*format);
  } catch (...) {
    format.giveBack();
    throw;
  }
  format.giveBack();
}

void MessageFormats::update(ReadBorrow &format) {
  ASSERT_MSG(format, "The message format to update is missing");
  updateAndGiveBack(format);
}

void MessageFormats::update(WriteBorrow &format) {
  ASSERT_MSG(format, "The message format to update is missing");
  updateAndGiveBack(format);
}

int64_t MessageFormats::save(std::unique_ptr<MessageFormatObject> format) {
  ASSERT_MSG(format, "The message format to save is missing");
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s",
          "Cannot add new message format to Cache -- Connection not available");
  lockWait_.bound(*con);
  MessageFormatObject &f = *format;
  // Drawn once a connection is there, so failing to get one uses up no id.
  f.id = sequence_.next();
  con->beginTransaction();
  con->execute(kInsert, f.id, f.description, f.sendername, f.senderaddress, f.subjectsingle,
               f.subjectmulti, f.txtheader, f.txtbody, f.txtfooter, f.htmlheader, f.htmlbody,
               f.htmlfooter, f.contenttype, f.isdefault ? 1 : 0);
  con->commit();
  con.close();
  // Copied before the format enters the cache, since from then on another thread may remove it and
  // leave f dangling.
  int64_t id = f.id;
  cache_.put(std::move(format));
  return id;
}

void MessageFormats::remove(int64_t id) {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException,
          "Cannot delete the message format (id=%lld) -- Connection not available",
          static_cast<long long>(id));
  lockWait_.bound(*con);
  // Taken out after the connection is had, so that failing to get one leaves the cache untouched.
  // From here until a failure puts the format back, a lookup of id finds nothing.
  std::unique_ptr<MessageFormatObject> format = cache_.remove(id);
  if (!format)
    THROW(yurn::ServletException, "Message format not found (id=%lld)", static_cast<long long>(id));
  try {
    con->beginTransaction();
    con->execute("DELETE FROM messageformat WHERE id=?;", id);
    con->commit();
  } catch (...) {
    cache_.put(std::move(format));
    throw;
  }
}

}  // namespace ostrane
