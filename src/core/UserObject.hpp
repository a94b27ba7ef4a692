#pragma once
// The accounts of the web interface (table "users"), cached from start to
// shut-down with a lookup from login name to id, and the password audit.
//
// Every change reaches the database at once: save(), update() and remove()
// write their rows and then notify kChangeTopic on the Observable with the
// open dunnel::Connection as data, so that observers re-read on it. A change
// of login name or password drops the user's principal from the realm's
// cache, so that the next login checks the new password and sessions that
// still hold the old principal end.
//
// The audit flags, as a system notice keyed by the user's id, a password
// stored in the old 32-character MD5 form and one that is still a default
// password. The defaults are a setting given at construction; the seed rows
// hold them only in the salted form, so the audit checks each against the
// stored form as the realm's login does.
//
// Locking: each user is guarded by its cache entry's lock (ObjectCache);
// mutex_ guards the name lookup and the texts of the notices set. It
// may be taken while a user is held; no user is borrowed, and neither the
// realm nor the system notices are called, while it is held. The realm and
// the notices take their own locks after a user's. The audit flags are
// atomics read without a lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/LockWait.hpp"
#include "core/ObjectCache.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class Observable;
class Realm;
}  // namespace yurn

namespace ostrane {

class Sequence;
class SystemMessages;

struct UserObject {
  int64_t id = 0;
  std::string uname;                    // login name, case-sensitive
  std::optional<std::string> password;  // stored form: salted SHA-256, a hash string or old MD5
  std::optional<std::string> fullname;
  std::optional<std::string> title;
  std::optional<std::string> email;  // mail alerts to the user go here
  std::optional<std::string> phone;
  std::optional<std::string> mobile;
  std::optional<std::string> imname;  // instant-messaging address
  std::optional<std::string> imtype;  // instant-messaging kind
  std::optional<std::string> image;   // avatar file in <home>/docroot/uploads/
  int refresh = 0;                    // kept for the row; nothing reads it

 private:
  friend class Users;
  // Login name and password as the database holds them, so that a change of
  // either reaches the realm.
  std::string storedUname_;
  std::optional<std::string> storedPassword_;
};

class Users {
 public:
  using Cache = ObjectCache<UserObject>;
  using ReadBorrow = Cache::ReadBorrow;
  using WriteBorrow = Cache::WriteBorrow;

  // The topic of every change; the data is the dunnel::Connection.
  static constexpr const char *kChangeTopic = "user change";

  // The passwords the default accounts are made with (kDefaultAccounts),
  // which the default-password audit tries unless it is given others.
  static const std::vector<std::string> &builtInDefaultPasswords();

  // Users live in cache, are stored through database with ids from sequence;
  // changes are told on observable, the audit's notices go to messages, and
  // realm forgets changed users; avatars are files under home. All but home
  // and defaultPasswords must outlive the object.
  Users(Cache &cache, dunnel::ConnectionPool &database, Sequence &sequence,
        yurn::Observable &observable, SystemMessages &messages, yurn::Realm &realm,
        std::filesystem::path home,
        std::vector<std::string> defaultPasswords = builtInDefaultPasswords());
  Users(const Users &) = delete;
  Users &operator=(const Users &) = delete;

  // Reads the audit settings, then caches and audits every stored user (one
  // cached under the same id is replaced). Raises AssertException "Cannot
  // initialize the password audit state" without a settings row, and the
  // SQLException of the queries.
  void onload(dunnel::Connection &con);
  // Writes every cached user on con, removes their notices and forgets them
  // all; called inside the unload transaction. A failing write ends the walk
  // and is raised; the users are gone all the same.
  void onunload(dunnel::Connection &con);

  // The cached user of id, borrowed; empty when there is none.
  ReadBorrow getForRead(int64_t id) { return cache_.getForRead(id); }
  WriteBorrow getForWrite(int64_t id) { return cache_.getForWrite(id); }
  // apply(user) for every cached user under its read or write lock. Raises
  // AssertException without apply.
  void mapRead(const std::function<void(const UserObject &)> &apply) { cache_.mapRead(apply); }
  void mapWrite(const std::function<void(UserObject &)> &apply) { cache_.mapWrite(apply); }
  bool has(int64_t id) { return cache_.has(id); }
  // The id of the user with exactly this login name; none when there is no
  // such user (letter case counts).
  std::optional<int64_t> getId(std::string_view uname) const;
  bool hasUname(std::string_view uname) const { return getId(uname).has_value(); }
  // Whether a user other than except has a login name equal to uname
  // ignoring letter case (ASCII), so that no name passes for another's.
  bool hasUnameIgnoringCase(std::string_view uname, int64_t except = -1) const;
  // Whether the login name of a user other than except looks like uname
  // (LoginName::looksLikeAny). Raises AssertException when that fails.
  bool hasUnameLookingLike(std::string_view uname, int64_t except = -1) const;
  // Enters user's login name in the lookup after a rename and drops oldName's
  // entry; nothing when oldName is empty. update() does the same on its own.
  void reloadCache(const UserObject &user, std::string_view oldName);

  // Stores user under a new id, caches it, notifies and returns the id. The
  // new user is not audited; the caller runs auditPassword(). A failure
  // drops the user. Raises AssertException without a user, SQLException
  // "Cannot add new user to Cache -- Connection not available" and that of
  // the statement.
  int64_t save(std::unique_ptr<UserObject> user);
  // Writes the borrowed user's row, gives the borrow back in every case and
  // notifies; a changed login name is re-keyed and the realm forgets the
  // user when its login name or password changed. The caller re-audits.
  // Raises AssertException for an empty borrow, SQLException "Cannot update
  // user -- Connection not available" and "Cannot update user (id=%lld) --
  // %s" with the database's text of a write that failed, such as one that
  // waited for a row another session holds past the bound. A user that was
  // not written goes back as unchanged holds it (when given), so that a
  // refused change is not shown, nor used, as if it were stored.
  void update(WriteBorrow &user, const UserObject *unchanged = nullptr);
  // Deletes the user of id with the action rows that only it is the target
  // of and the rules left without action rows, drops it from the realm,
  // deletes its avatar file, removes its notice and notifies; on a failure
  // the user stays cached. Role memberships stay. Raises SQLException
  // "Cannot delete the user -- Connection not available", ServletException
  // "User not found" (no statement is run) and that of the statements.
  void remove(int64_t id);

  // Audits the user of exactly this login name; nothing when there is none.
  void auditPassword(std::string_view uname);
  bool getAuditMD5Password() const noexcept { return auditMD5_.load(); }
  bool getAuditDefaultPassword() const noexcept { return auditDefault_.load(); }
  // Stores the setting when it changes, then audits every user, changed or
  // not. A failure leaves the setting as it was and audits nobody. Raises
  // SQLException "Cannot update the password audit settings -- Database
  // connection not available" and that of the statement.
  void setAuditMD5Password(bool on);
  void setAuditDefaultPassword(bool on);

  // The longest wait of a write (on a request's thread, a user borrowed
  // meanwhile) for a lock another session holds; past it the write fails.
  std::chrono::milliseconds lockWait() const { return lockWait_.get(); }
  // A bound of the tests' own.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }

 private:
  void setAudit(const char *sql, std::atomic<bool> &flag, bool on);
  // Whether the realm's login would accept one of the default passwords.
  bool isDefaultPassword(const UserObject &user) const;
  // Sets, replaces or removes user's notice by what its password is.
  void audit(const UserObject &user);
  // With mutex_ held: enters user's login name.
  void enterName(const UserObject &user);
  // With mutex_ held: drops the entry of uname when it names id.
  void dropName(const std::string &uname, int64_t id);
  // Caches user, as loaded or saved, keeping the lookup in step.
  void cache(std::unique_ptr<UserObject> user);
  // Removes the notice of a user that goes.
  void forget(const UserObject &user);

  Cache &cache_;
  dunnel::ConnectionPool &database_;
  Sequence &sequence_;
  yurn::Observable &observable_;
  SystemMessages &messages_;
  yurn::Realm &realm_;
  const std::filesystem::path home_;
  const std::vector<std::string> defaultPasswords_;
  std::atomic<bool> auditMD5_ = false;
  std::atomic<bool> auditDefault_ = false;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> lookup_;  // guarded by mutex_
  // Guarded by mutex_: the text of each notice the audit has set.
  std::unordered_map<int64_t, std::string> notices_;
  LockWait lockWait_;
};

}  // namespace ostrane
