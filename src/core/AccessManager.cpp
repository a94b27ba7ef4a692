/*
 * Keeps the roles in a map in memory and decides from it what a user may do on hosts and host
 * groups. The constructor and each change notification fill the map through load(), which needs
 * mutex_ held. A permission question takes the mutex, skips roles that are inactive or lack the
 * user, lets an admin role settle the answer and otherwise examines the role's rows. The same rule
 * is written twice, as a test of one host in checkHostPermission() and as a set in
 * allowedHostsLocked(), so a change to one must be matched in the other. The SQL filter is built
 * from that set, while json() prints the roles themselves.
 */
#include "core/AccessManager.hpp"

#include <strings.h>

#include <exception>
#include <optional>
#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/HostGroupObject.hpp"
#include "core/String.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr const char *kSelectRoles =
    "SELECT id, role, description, admin, active, builtin FROM roles ORDER BY id;";
// The three joins multiply: a row with 2 hosts, no group and 3 permissions comes back as 2 * 1 * 3
// = 6 records, with NULL for the group. LEFT OUTER keeps a row that names no host or group, which
// is the one that covers every host. load() relies on the ORDER BY to find the records of one row
// next to each other.
constexpr const char *kSelectRows =
    "SELECT rolerow.id, rolerowhost.hostid, rolerowhostgroup.hostgroupid, "
    "rolerowpermission.permission FROM rolerow "
    "LEFT OUTER JOIN rolerowhost ON rolerow.id=rolerowhost.rolerowid "
    "LEFT OUTER JOIN rolerowhostgroup ON rolerow.id=rolerowhostgroup.rolerowid "
    "LEFT OUTER JOIN rolerowpermission ON rolerow.id=rolerowpermission.rolerowid "
    "WHERE rolerow.roleid=? ORDER BY rolerow.id;";
constexpr const char *kSelectMembers = "SELECT userid FROM userroles WHERE roleid=?;";

// The topics whose changes may alter what a role grants.
constexpr const char *kTopics[] = {"host change", "hostgroup change", "user change",
                                   AccessManager::kRoleChangeTopic};

// Ids are stored as signed 64-bit numbers; sets hold them unsigned.
std::uint64_t member(std::int64_t id) { return static_cast<std::uint64_t>(id); }

// Serves permissions as well as ids: a row's permission set holds the bit's value itself as a
// member, so 4 is looked up as member 4 and not as a mask.
bool isMember(const yurn::Bit &set, std::int64_t id) { return set.member(member(id)); }

// "name":["1","2"] in ascending order.
void appendArray(std::string &out, const char *name, const yurn::Bit &set) {
  // The name is written unescaped, so it must be plain text such as the literals printRole()
  // passes. An empty set gives "hosts":[].
  out += '"';
  out += name;
  out += "\":[";
  bool first = true;
  set.map([&](std::uint64_t id) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // Back to signed, the reverse of member(), so that an id stored as -1 would print as -1 and
    // not as 18446744073709551615.
    out += std::to_string(static_cast<long long>(id));
    out += '"';
  });
  out += ']';
}

const char *boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

AccessManager::AccessManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
                             HostGroups &hostGroups, Users &users)
    : observable_(observable), hostGroups_(hostGroups), users_(users) {
  {
    dunnel::PooledConnection con = database.getConnection();
    ASSERT_MSG(con,
               "AccessManager: cannot initialize roles, aborting -- no db connection available");
    // No other thread can know the object yet, but load() is written for a held mutex. The block
    // ends before the observers are added, so the mutex is free again by then.
    std::lock_guard lock(mutex_);
    con->beginTransaction();
    try {
      load(*con);
      con->commit();
    } catch (...) {
      // Ends the transaction before the connection leaves this block; the exception then goes on
      // to the caller, and no manager comes into being.
      con->rollbackAfterFailure();
      throw;
    }
  }
  // The manager itself is the observer: it lives until its destructor
  // removes it, unlike the roles a refresh replaces.
  try {
    for (const char *topic : kTopics)
      observable_.addObserver(this, topic, [this](void *, void *data) {
        ASSERT_MSG(data, "con");
        refresh(*static_cast<dunnel::Connection *>(data));
      });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so topics already registered must
    // be removed here, or a later notification would call into a dead object.
    observable_.removeObserver(this);
    throw;
  }
}

AccessManager::~AccessManager() { observable_.removeObserver(this); }

void AccessManager::refresh(dunnel::Connection &con) {
  std::lock_guard lock(mutex_);
  roles_.clear();
  load(con);
}

void AccessManager::load(dunnel::Connection &con) {
  // The ids are collected so that the role query is read to its end before the per-role statements
  // run on the same connection.
  std::vector<std::int64_t> ids;
  dunnel::ResultSet &result = con.executeQuery(kSelectRoles);
  while (result.next()) {
    Role role;
    role.id = result.getLLong(1);
    role.role = result.getText(2).value_or(std::string());
    role.description = result.getText(3).value_or(std::string());
    role.admin = result.getInt(4) != 0;
    role.active = result.getInt(5) != 0;
    role.builtin = result.getInt(6) != 0;
    ids.push_back(role.id);
    roles_.insert_or_assign(role.id, std::move(role));
  }
  dunnel::PreparedStatement &rows = con.prepareStatement(kSelectRows);
  dunnel::PreparedStatement &members = con.prepareStatement(kSelectMembers);
  for (std::int64_t id : ids) {
    Role &role = roles_.at(id);
    rows.setLLong(1, id);
    dunnel::ResultSet &joined = rows.executeQuery();
    while (joined.next()) {
      std::int64_t rowid = joined.getLLong(1);
      // A new row begins where the id changes. Records with row ids 5, 5, 8 give two rows: the
      // second record adds to row 5, and the third opens row 8.
      if (role.rows.empty() || role.rows.back().id != rowid) role.rows.emplace_back().id = rowid;
      RoleRow &row = role.rows.back();
      // Values repeated by the joins fall together in the sets. The NULL of an empty join must be
      // skipped: a member put for it would make the row name a host, and it would no longer cover
      // all hosts.
      if (!joined.isNull(2)) row.hosts.put(member(joined.getLLong(2)));
      if (!joined.isNull(3)) row.hostgroups.put(member(joined.getLLong(3)));
      if (!joined.isNull(4)) row.permissions.put(member(joined.getInt(4)));
    }
    members.setLLong(1, id);
    dunnel::ResultSet &users = members.executeQuery();
    while (users.next()) role.members.put(member(users.getLLong(1)));
  }
}

bool AccessManager::groupHasHost(std::int64_t groupid, std::int64_t hostid) const {
  return hostGroups_.hasHost(groupid, hostid);
}

bool AccessManager::checkHostPermission(std::int64_t hostid, std::int64_t userid, int permission) {
  std::lock_guard lock(mutex_);
  for (const auto &[id, role] : roles_) {
    if (!role.active || !isMember(role.members, userid)) continue;
    if (role.admin) return true;
    for (const RoleRow &row : role.rows) {
      if (!isMember(row.permissions, permission)) continue;
      if (row.coversAllHosts()) return true;
      // Has to follow the test for all hosts, which is the one grant that can answer for -1; the
      // host and group lookups below need a real id.
      if (hostid == -1) continue;
      if (isMember(row.hosts, hostid)) return true;
      bool grouped = false;
      row.hostgroups.map([&](std::uint64_t group) {
        // map() visits every group whatever the callback finds, so the flag spares the remaining
        // lookups after the first hit.
        if (!grouped) grouped = groupHasHost(static_cast<std::int64_t>(group), hostid);
      });
      if (grouped) return true;
    }
  }
  return false;
}

bool AccessManager::checkHostgroupPermission(std::int64_t hostgroupid, std::int64_t userid,
                                             int permission) {
  std::lock_guard lock(mutex_);
  for (const auto &[id, role] : roles_) {
    if (!role.active || !isMember(role.members, userid)) continue;
    if (role.admin) return true;
    // Compares ids alone and reads no group from the cache, so the answer does not depend on the
    // group being cached.
    for (const RoleRow &row : role.rows)
      if (isMember(row.permissions, permission) && isMember(row.hostgroups, hostgroupid))
        return true;
  }
  return false;
}

// Needs mutex_ held by the caller. It is apart from isAdminUser() because std::mutex cannot be
// locked again by the thread that holds it, and getHostFilterForSql() asks this under its own
// lock.
bool AccessManager::isAdminUserLocked(std::int64_t userid) const {
  for (const auto &[id, role] : roles_)
    if (role.active && role.admin && isMember(role.members, userid)) return true;
  return false;
}

bool AccessManager::isAdminUser(std::int64_t userid) {
  std::lock_guard lock(mutex_);
  return isAdminUserLocked(userid);
}

bool AccessManager::isCollectorUser(std::int64_t userid) {
  std::lock_guard lock(mutex_);
  for (const auto &[id, role] : roles_)
    if (role.active && role.builtin && strcasecmp(role.role.c_str(), "collector") == 0 &&
        isMember(role.members, userid))
      return true;
  return false;
}

bool AccessManager::isBuiltinRole(std::int64_t roleid) {
  std::lock_guard lock(mutex_);
  // Looked up with find(), as operator[] would add an empty role for an unknown id.
  auto found = roles_.find(roleid);
  return found != roles_.end() && found->second.builtin;
}

bool AccessManager::isAdminRole(std::int64_t roleid) {
  std::lock_guard lock(mutex_);
  auto found = roles_.find(roleid);
  return found != roles_.end() && found->second.active && found->second.admin;
}

bool AccessManager::hasRole(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (const auto &[id, role] : roles_)
    if (role.role == name) return true;
  return false;
}

yurn::Bit AccessManager::listAssignedRolesForUser(std::int64_t userid) {
  std::lock_guard lock(mutex_);
  yurn::Bit assigned;
  for (const auto &[id, role] : roles_)
    if (isMember(role.members, userid)) assigned.put(member(id));
  return assigned;
}

yurn::Bit AccessManager::allowedHostsLocked(std::int64_t userid, int permission) const {
  yurn::Bit allowed;
  // Throws away the hosts gathered so far, so the result holds the marker alone: {3,7} becomes
  // {kAllHosts}. Callers must test isAllHosts() before they read the members as host ids.
  auto all = [&allowed] {
    allowed.clear();
    allowed.put(kAllHosts);
    return std::move(allowed);
  };
  for (const auto &[id, role] : roles_) {
    if (!role.active || !isMember(role.members, userid)) continue;
    if (role.admin) return all();
    for (const RoleRow &row : role.rows) {
      if (!isMember(row.permissions, permission)) continue;
      if (row.coversAllHosts()) return all();
      row.hosts.map([&](std::uint64_t host) { allowed.put(host); });
      row.hostgroups.map([&](std::uint64_t groupid) {
        HostGroups::ReadBorrow group = hostGroups_.getForRead(static_cast<std::int64_t>(groupid));
        // Leaves only this callback: a group that is not cached adds no hosts, and the walk goes
        // on with the next one.
        if (!group) return;
        for (const auto &[host, membership] : group->members)
          if (!(membership->flags & GroupedHostObject::kRemove)) allowed.put(member(host));
      });
    }
  }
  return allowed;
}

yurn::Bit AccessManager::listAllowedHosts(std::int64_t userid, int permission) {
  std::lock_guard lock(mutex_);
  return allowedHostsLocked(userid, permission);
}

std::string &AccessManager::getHostFilterForSql(std::int64_t userid, int permission,
                                                std::string_view column, std::string &sql) {
  std::lock_guard lock(mutex_);
  // Nothing is appended here or for all hosts, so the caller's statement must be valid with and
  // without the condition. No joining AND is written either.
  if (isAdminUserLocked(userid)) return sql;
  yurn::Bit allowed = allowedHostsLocked(userid, permission);
  if (isAllHosts(allowed)) return sql;
  // An empty IN list is no valid SQL everywhere; this matches no row.
  if (allowed.length() == 0) return sql += " 1=0";
  sql += ' ';
  sql += column;
  sql += " IN (";
  bool first = true;
  // With hosts 2 and 5 and the column "hostid" the text becomes " hostid IN (2,5)". The values are
  // printed from numbers, so they need no quoting.
  allowed.map([&](std::uint64_t host) {
    if (!first) sql += ',';
    first = false;
    sql += std::to_string(static_cast<long long>(host));
  });
  sql += ')';
  return sql;
}

std::string AccessManager::getHostFilterForSql(std::int64_t userid, int permission,
                                               std::string_view column) {
  std::string sql;
  getHostFilterForSql(userid, permission, column, sql);
  return sql;
}

std::int64_t AccessManager::getUserid(yurn::HttpRequest &request) {
  std::optional<std::string_view> uname = request.getRemoteUser();
  if (!uname) return -1;
  // Reads the user cache and not the roles, so mutex_ is not taken. An unknown name gives the same
  // -1 as a missing one, and callers cannot tell the two apart.
  return users_.getId(*uname).value_or(-1);
}

// Appends one object without a separator; the caller writes the commas and holds mutex_. The
// role's id is printed as a number, but the ids in the arrays as strings, and the key of the
// permission array is the singular "permission".
void AccessManager::printRole(std::string &out, const Role &role) const {
  out += "{\"id\":";
  out += std::to_string(role.id);
  out += ",\"name\":\"";
  String::appendJSON(out, role.role);
  out += "\",\"description\":\"";
  String::appendJSON(out, role.description);
  out += "\",\"admin\":";
  out += boolean(role.admin);
  out += ",\"active\":";
  out += boolean(role.active);
  out += ",\"builtin\":";
  out += boolean(role.builtin);
  out += ",\"rolerows\":[";
  bool first = true;
  for (const RoleRow &row : role.rows) {
    if (!first) out += ',';
    first = false;
    out += '{';
    appendArray(out, "hosts", row.hosts);
    out += ',';
    appendArray(out, "hostgroups", row.hostgroups);
    out += ',';
    appendArray(out, "permission", row.permissions);
    out += '}';
  }
  out += "],\"members\":{";
  appendArray(out, "users", role.members);
  out += "}}";
}

void AccessManager::json(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  std::optional<std::int64_t> only;
  // Parsed before anything is locked or written, so a bad id raises with the response still
  // untouched. The copy into a string supplies the terminating NUL that a string_view does not
  // promise.
  if (std::optional<std::string_view> id = request.getParameter("id"); id && !id->empty())
    only = yurn::Str::parseLLong(std::string(*id).c_str());
  // Printed into a string first, so that no client is waited for while the
  // roles are locked.
  std::string out = "[";
  {
    std::lock_guard lock(mutex_);
    if (only) {
      auto found = roles_.find(*only);
      if (found != roles_.end()) printRole(out, found->second);
    } else {
      bool first = true;
      for (const auto &[id, role] : roles_) {
        if (!first) out += ',';
        first = false;
        printRole(out, role);
      }
    }
  }
  out += ']';
  yurn::OutputStream *stream = response.getOutputStream();
  ASSERT_MSG(stream, "res");
  stream->startCompress(6);
  stream->write(out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace ostrane
