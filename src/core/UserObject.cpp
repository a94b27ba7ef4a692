/*
 * Holds the user accounts in memory, writes their changes to the database and posts a notice for
 * accounts with a weak password. cache_ owns the users, lookup_ leads from a name to an id, and
 * notices_ remembers the text last posted for each id; mutex_ guards the last two. Adding and
 * updating write the row first and touch the lookup after it, while removing takes the user out of
 * memory first and puts it back when the deletion fails. The stored name and password in each user
 * tell an update what has changed since the last write, and so whether logins must end. Observers
 * are notified last, on the same connection.
 */
#include "core/UserObject.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "authenticate/Realm.hpp"
#include "core/LoginName.hpp"
#include "core/Sequence.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "http/Principal.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"
#include "util/DefaultAccounts.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr const char *kSelectSettings =
    "SELECT auditdefaultpasswords, auditmd5passwords FROM ostrane;";
// onload() reads the columns by position, so a change of their order must be made there too.
constexpr const char *kSelect =
    "SELECT id, uname, password, fullname, title, email, phone, mobile, imname, imtype, image, "
    "refresh FROM users;";
// Here refresh comes before image, while kInsert has image before refresh; the arguments in
// writeRow() and save() follow their own statement.
constexpr const char *kUpdate =
    "UPDATE users SET uname=?, password=?, fullname=?, title=?, email=?, phone=?, mobile=?, "
    "imname=?, imtype=?, refresh=?, image=? WHERE id=?;";
constexpr const char *kInsert =
    "INSERT INTO users (id, uname, password, fullname, title, email, phone, mobile, imname, "
    "imtype, image, refresh) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
// In this order: action rows whose only target is the user, the user's
// targets, rules left without action rows, the user.
constexpr const char *kDelete[] = {
    "DELETE FROM actionrow WHERE id IN (SELECT actionrowid FROM actionrowtarget GROUP BY "
    "actionrowid HAVING COUNT(*)=1) AND id IN (SELECT actionrowid FROM actionrowtarget WHERE "
    "target=?);",
    "DELETE FROM actionrowtarget WHERE target=?;",
    "DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM actionrow);",
    "DELETE FROM users WHERE id=?;",
};
constexpr const char *kSetAuditMD5 = "UPDATE ostrane SET auditmd5passwords=?;";
constexpr const char *kSetAuditDefault = "UPDATE ostrane SET auditdefaultpasswords=?;";

// Of the stored forms only the old MD5 one, 32 hexadecimal digits, has this
// length.
constexpr size_t kMD5Length = 32;

void writeRow(dunnel::Connection &con, const UserObject &u) {
  con.execute(kUpdate, u.uname, u.password, u.fullname, u.title, u.email, u.phone, u.mobile,
              u.imname, u.imtype, u.refresh, u.image, u.id);
}

// A plain file name, which cannot lead out of the uploads directory.
bool isFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

const std::vector<std::string> &Users::builtInDefaultPasswords() {
  // Built on the first call, which the language makes safe between threads, and kept until the
  // program ends, so the returned reference stays valid.
  static const std::vector<std::string> passwords = [] {
    std::vector<std::string> all;
    for (const DefaultAccount &account : kDefaultAccounts) all.emplace_back(account.password);
    return all;
  }();
  return passwords;
}

Users::Users(Cache &cache, dunnel::ConnectionPool &database, Sequence &sequence,
             yurn::Observable &observable, SystemMessages &messages, yurn::Realm &realm,
             std::filesystem::path home, std::vector<std::string> defaultPasswords)
    : cache_(cache),
      database_(database),
      sequence_(sequence),
      observable_(observable),
      messages_(messages),
      realm_(realm),
      home_(std::move(home)),
      defaultPasswords_(std::move(defaultPasswords)) {}

void Users::onload(dunnel::Connection &con) {
  dunnel::ResultSet &settings = con.executeQuery(kSelectSettings);
  ASSERT_MSG(settings.next(), "%s", "Cannot initialize the password audit state");
  // Both flags are loaded before the users, because audit() reads them for each row below.
  auditDefault_.store(settings.getInt(1) != 0);
  auditMD5_.store(settings.getInt(2) != 0);
  dunnel::ResultSet &row = con.executeQuery(kSelect);
  while (row.next()) {
    auto user = std::make_unique<UserObject>();
    user->id = row.getLLong(1);
    // A null name becomes an empty one.
    user->uname = row.getString(2).value_or("");
    user->password = row.getText(3);
    user->fullname = row.getText(4);
    user->title = row.getText(5);
    user->email = row.getText(6);
    user->phone = row.getText(7);
    user->mobile = row.getText(8);
    user->imname = row.getText(9);
    user->imtype = row.getText(10);
    user->image = row.getText(11);
    user->refresh = row.getInt(12);
    // Before cache(), which takes the user away.
    audit(*user);
    cache(std::move(user));
  }
}

void Users::onunload(dunnel::Connection &con) {
  {
    // The names go first, so that getId() finds nobody while the users are being written out.
    std::lock_guard lock(mutex_);
    lookup_.clear();
  }
  std::vector<std::unique_ptr<UserObject>> users = cache_.removeAll();
  try {
    // The first failed write ends the loop and leaves the later users unwritten; the notices of
    // all of them are still withdrawn before the exception goes on.
    for (const auto &user : users) writeRow(con, *user);
  } catch (...) {
    for (const auto &user : users) forget(*user);
    throw;
  }
  for (const auto &user : users) forget(*user);
}

std::optional<int64_t> Users::getId(std::string_view uname) const {
  std::lock_guard lock(mutex_);
  auto found = lookup_.find(std::string(uname));
  if (found == lookup_.end()) return std::nullopt;
  return found->second;
}

bool Users::hasUnameIgnoringCase(std::string_view uname, int64_t except) const {
  std::lock_guard lock(mutex_);
  // The entry of the id except is passed over, so that a user's own present name does not count as
  // taken.
  for (const auto &[name, id] : lookup_)
    if (id != except && yurn::Str::equalIgnoringCase(name, uname)) return true;
  return false;
}

bool Users::hasUnameLookingLike(std::string_view uname, int64_t except) const {
  std::vector<std::string> others;
  {
    // The names are copied under the lock and compared after it is released, so a long comparison
    // holds nobody up. The views passed on below point into others, which outlives the call.
    std::lock_guard lock(mutex_);
    for (const auto &[name, id] : lookup_)
      if (id != except) others.push_back(name);
  }
  return LoginName::looksLikeAny(uname,
                                 std::vector<std::string_view>(others.begin(), others.end()));
}

void Users::reloadCache(const UserObject &user, std::string_view oldName) {
  if (oldName.empty()) return;
  std::lock_guard lock(mutex_);
  // Dropping and entering under one lock means that no reader finds the user without a name in
  // between. An unchanged name is simply entered again.
  dropName(std::string(oldName), user.id);
  enterName(user);
}

// Takes no lock itself, so the caller must hold mutex_; the same goes for dropName().
void Users::enterName(const UserObject &user) { lookup_[user.uname] = user.id; }

void Users::dropName(const std::string &uname, int64_t id) {
  auto found = lookup_.find(uname);
  // The id is checked because the name may have passed to another user: if user 5 gave up "ann"
  // and user 7 now holds it, dropping "ann" for 5 must leave the entry of 7.
  if (found != lookup_.end() && found->second == id) lookup_.erase(found);
}

void Users::cache(std::unique_ptr<UserObject> user) {
  // The callers come from a load or an insert, so these fields match the row in the database.
  // update() compares against them later.
  user->storedUname_ = user->uname;
  user->storedPassword_ = user->password;
  // The id and the name are copied because user is empty after the move below.
  int64_t id = user->id;
  std::string uname = user->uname;
  std::unique_ptr<UserObject> replaced = cache_.put(std::move(user));
  // The replaced user's notice is keyed by the same id, so it stays with the
  // new one.
  std::lock_guard lock(mutex_);
  // The old name goes before the new one is entered; the other way round, a user replaced under
  // the same name would lose its entry.
  if (replaced) dropName(replaced->uname, id);
  lookup_[uname] = id;
}

void Users::forget(const UserObject &user) {
  {
    // The lock ends before messages_ is called, which takes a lock of its own, so the two are not
    // nested.
    std::lock_guard lock(mutex_);
    notices_.erase(user.id);
  }
  messages_.unset(user.id);
}

int64_t Users::save(std::unique_ptr<UserObject> user) {
  ASSERT_MSG(user, "%s", "The user to save is missing");
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s", "Cannot add new user to Cache -- Connection not available");
  lockWait_.bound(*con);
  UserObject &u = *user;
  // Any id that the caller had set is overwritten.
  u.id = sequence_.next();
  // A failed insert throws here, before the cache and the lookup know the user.
  con->execute(kInsert, u.id, u.uname, u.password, u.fullname, u.title, u.email, u.phone, u.mobile,
               u.imname, u.imtype, u.image, u.refresh);
  // Kept for the return value, since cache() takes ownership and u must not be used after it.
  int64_t id = u.id;
  cache(std::move(user));
  observable_.notifyObservers(kChangeTopic, con.get());
  return id;
}

// The borrowed user already carries the new values; unchanged, when given, is a copy from before
// the edit. On success and on failure alike the borrow is given back here, so the caller must not
// go on using it.
void Users::update(WriteBorrow &user, const UserObject *unchanged) {
  ASSERT_MSG(user, "%s", "The user to update is missing");
  // Stays empty when no login has to end.
  std::string loggedOut;
  dunnel::PooledConnection con;
  try {
    con = database_.getConnection();
    if (!con) THROW(dunnel::SQLException, "%s", "Cannot update user -- Connection not available");
    lockWait_.bound(*con);
    try {
      // The row is written before the lookup changes, so a refused update, such as one the
      // database rejects, leaves the old name findable.
      writeRow(*con, *user);
    } catch (const dunnel::SQLException &e) {
      THROW(dunnel::SQLException, "Cannot update user (id=%lld) -- %s",
            static_cast<long long>(user->id), e.message());
    }
    // Compared with the stored name, because uname was edited in place and the old one is found
    // nowhere else.
    bool renamed = user->uname != user->storedUname_;
    if (renamed) {
      std::lock_guard lock(mutex_);
      dropName(user->storedUname_, user->id);
      enterName(*user);
    }
    // Must come before the stored fields are overwritten. It keeps the old name, under which the
    // user logged in: after a change from "ann" to "bob" it holds "ann".
    if (renamed || user->password != user->storedPassword_) loggedOut = user->storedUname_;
    user->storedUname_ = user->uname;
    user->storedPassword_ = user->password;
  } catch (...) {
    // Restored while the borrow is still held, so that no other borrower sees the failed edit.
    // Without a copy the edited values stay in the cached user.
    if (unchanged) *user = *unchanged;
    user.giveBack();
    throw;
  }
  // The borrow ends before the realm and the observers are called, so neither runs while this call
  // still holds the user for writing.
  user.giveBack();
  // The next login reads the user again; sessions that hold the old
  // principal end.
  if (!loggedOut.empty()) realm_.invalidate(loggedOut.c_str());
  observable_.notifyObservers(kChangeTopic, con.get());
}

void Users::remove(int64_t id) {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) THROW(dunnel::SQLException, "%s", "Cannot delete the user -- Connection not available");
  lockWait_.bound(*con);
  // Ownership passes to this function, which lets the handler below put the user back if the
  // deletion fails.
  std::unique_ptr<UserObject> user = cache_.remove(id);
  if (!user) THROW(yurn::ServletException, "%s", "User not found");
  {
    std::lock_guard lock(mutex_);
    dropName(user->uname, id);
    // The two names differ when uname was edited but not written by update(). When they are equal,
    // this second call finds nothing.
    dropName(user->storedUname_, id);
  }
  try {
    con->beginTransaction();
    // A target is a text (a user's id or an address): compared as text, so
    // that no database reads an address as a number.
    std::string target = std::to_string(id);
    // This has to run while the targets still exist, as it counts them. When user 7 is removed, a
    // row with the single target 7 is deleted, while a row with targets 7 and 9 stays and only
    // loses 7 in the next statement.
    con->execute(kDelete[0], target);
    con->execute(kDelete[1], target);
    con->execute(kDelete[2]);
    con->execute(kDelete[3], id);
    con->commit();
  } catch (...) {
    // Copied first, since the user is moved back into the cache on the next line.
    std::string uname = user->uname;
    cache_.put(std::move(user));
    std::lock_guard lock(mutex_);
    lookup_[uname] = id;
    throw;
  }
  // Only after the commit, so a failed deletion logs nobody out. The stored name is the one last
  // written to the database.
  realm_.invalidate(user->storedUname_.c_str());
  if (user->image && isFileName(*user->image)) {
    std::error_code ignored;
    // The error code form does not throw for a missing or locked file: the account is already
    // gone, so the removal counts as done.
    std::filesystem::remove(home_ / "docroot" / "uploads" / *user->image, ignored);
  }
  forget(*user);
  // After the last use of the user, so it is freed before the observers run.
  user.reset();
  observable_.notifyObservers(kChangeTopic, con.get());
}

void Users::auditPassword(std::string_view uname) {
  // An unknown name is ignored without an error.
  std::optional<int64_t> id = getId(uname);
  if (!id) return;
  // The user may have been removed since the name was looked up; then the borrow is empty and
  // nothing is audited.
  if (ReadBorrow user = cache_.getForRead(*id)) audit(*user);
}

void Users::setAuditMD5Password(bool on) { setAudit(kSetAuditMD5, auditMD5_, on); }

void Users::setAuditDefaultPassword(bool on) { setAudit(kSetAuditDefault, auditDefault_, on); }

void Users::setAudit(const char *sql, std::atomic<bool> &flag, bool on) {
  // The row and the flag are written only when the value changes, but the audit below runs in both
  // cases, so setting the same value again still checks each cached user.
  if (on != flag.load()) {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot update the password audit settings -- Database connection not available");
    lockWait_.bound(*con);
    con->execute(sql, on ? 1 : 0);
    // After the statement, so that a failed write leaves the flag as the database has it.
    flag.store(on);
  }
  cache_.mapRead([this](const UserObject &user) { audit(user); });
}

bool Users::isDefaultPassword(const UserObject &user) const {
  if (!user.password || user.password->empty()) return false;
  // The check of the realm's login, on the cached form: no database read,
  // and the realm's cache keeps the principals of those who log in.
  yurn::Principal stored(user.uname, *user.password);
  // One check for each default password until one matches, so a user with none of them costs the
  // whole list.
  for (const std::string &password : defaultPasswords_)
    if (stored.authenticate(password.c_str())) return true;
  return false;
}

void Users::audit(const UserObject &user) {
  const char *problem = nullptr;
  // The MD5 check comes first and a user gets one notice at most: an old hash of a default
  // password is reported as old MD5 only.
  if (auditMD5_.load() && user.password && user.password->size() == kMD5Length) {
    problem =
        "is using old MD5 password hash. Simply update the account to use the new password "
        "scheme";
  } else if (auditDefault_.load() && isDefaultPassword(user)) {
    problem = "is using a default password";
  }
  std::string text;
  if (problem) {
    // Needed only until format() has put the escaped name into text.
    yurn::Arena arena;
    std::string name = user.uname;
    text = yurn::Str::format("The account <a href=\"./admin/users/edit?id=%lld\">%s</a> %s",
                             static_cast<long long>(user.id),
                             yurn::Str::entityify(&arena, name.data()), problem);
  }
  bool changed;
  {
    std::lock_guard lock(mutex_);
    auto found = notices_.find(user.id);
    // With no earlier notice, only a problem counts as a change. With one, the texts are compared,
    // and text is empty when the problem is gone, so a solved problem counts as a change and the
    // same problem found again does not.
    changed = found == notices_.end() ? problem != nullptr : found->second != text;
    if (!problem)
      notices_.erase(user.id);
    else
      notices_[user.id] = text;
  }
  // The notices keep the text of a notice set again within the same second:
  // a new text replaces the notice.
  if (!changed) return;
  messages_.unset(user.id);
  if (problem) messages_.set(user.id, SystemMessages::Warning, yurn::Time::now(), text);
}

}  // namespace ostrane
