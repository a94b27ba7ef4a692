#pragma once
// Who may do what: every role with its rows and members, held in memory and
// answering the permission questions of the servlets, the collector and the
// alert delivery without touching the database.
//
// A role row grants its permission bits (kCollectorAccess, kView,
// kServiceActions) on the hosts it names, on the members of the host groups
// it names, or on every host when it names neither. Members of an active
// admin role may do everything; an inactive role grants nothing.
//
// The roles are read from the tables roles, rolerow, rolerowhost,
// rolerowhostgroup, rolerowpermission and userroles, which the roles and
// users servlets and the deletes of hosts and host groups write. After such a
// change its notifier sends "host change", "hostgroup change", "user change"
// or "role change" with the connection it committed on, and the manager
// reads every role again on that connection, on the notifier's thread.
// Until then the old roles answer.
//
// Locking: one mutex guards the roles; every query holds it for its whole
// run, so a refresh waits for running queries and queries wait for a
// refresh. Lock order: this mutex, then a host group's cache lock (the host
// tests read group memberships); getUserid() takes neither.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/Bit.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class HttpRequest;
class HttpResponse;
class Observable;
}  // namespace yurn

namespace ostrane {

class HostGroups;
class Users;

// One row of a role: its permission bits on a set of hosts.
struct RoleRow {
  std::int64_t id = 0;
  yurn::Bit hosts;
  yurn::Bit hostgroups;
  yurn::Bit permissions;

  // A row naming neither hosts nor host groups covers every host.
  bool coversAllHosts() const noexcept { return hosts.length() == 0 && hostgroups.length() == 0; }
};

struct Role {
  std::int64_t id = 0;
  std::string role;         // the name; letter case counts
  std::string description;  // empty when the database holds none
  bool admin = false;
  bool active = false;
  bool builtin = false;       // the roles servlet neither disables nor deletes it
  std::vector<RoleRow> rows;  // in ascending row id
  yurn::Bit members;          // user ids
};

class AccessManager {
 public:
  // The permission bits of a role row.
  static constexpr int kCollectorAccess = 1;  // an agent account may report for the host
  static constexpr int kView = 2;             // see the host, its events and statistics
  static constexpr int kServiceActions = 4;   // start, stop, restart, (un)monitor services

  // The member of listAllowedHosts() that stands for every host, -1 as an
  // unsigned set member.
  static constexpr std::uint64_t kAllHosts = static_cast<std::uint64_t>(-1);

  // The topic the roles and users servlets notify after changing roles or
  // role memberships, with the connection that committed the change.
  static constexpr const char *kRoleChangeTopic = "role change";

  // Reads the roles on a connection of database in one transaction, then
  // observes the four change topics on observable. Host groups answer the
  // group-membership questions; users map login names to ids. All must
  // outlive the object. Raises AssertException "AccessManager: cannot
  // initialize roles, aborting -- no db connection available" when the pool
  // gives no connection, and the SQLException of a query.
  AccessManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
                HostGroups &hostGroups, Users &users);
  // Stops observing. No query or notification may run any more.
  ~AccessManager();
  AccessManager(const AccessManager &) = delete;
  AccessManager &operator=(const AccessManager &) = delete;

  // Drops every role and reads them again on con, which has just committed
  // a change (the update of the four topics). A failing query is raised and
  // leaves the roles read up to it, until the next refresh.
  void refresh(dunnel::Connection &con);

  // Whether userid may do permission (one bit) on host hostid: an active
  // admin role holding the user, or a row of an active role holding the user
  // that has the bit and covers all hosts, names the host or names a cached
  // host group the host is a member of. hostid -1 asks for any host at all,
  // including one not yet known: only a row covering all hosts answers.
  bool checkHostPermission(std::int64_t hostid, std::int64_t userid, int permission);
  // Whether userid may do permission on host group hostgroupid: an active
  // admin role, or a row naming the group with the bit. A row covering all
  // hosts does not count here.
  bool checkHostgroupPermission(std::int64_t hostgroupid, std::int64_t userid, int permission);
  // Whether userid is a member of an active admin role.
  bool isAdminUser(std::int64_t userid);
  // Whether userid is a member of an active built-in role named "collector"
  // in any letter case.
  bool isCollectorUser(std::int64_t userid);
  // Whether role roleid exists and is built in, active or not.
  bool isBuiltinRole(std::int64_t roleid);
  // Whether role roleid exists, is active and is admin.
  bool isAdminRole(std::int64_t roleid);
  // Whether a role has exactly this name (letter case counts).
  bool hasRole(std::string_view name);
  // The ids of every role, active or not, that has userid as a member.
  yurn::Bit listAssignedRolesForUser(std::int64_t userid);
  // The hosts checkHostPermission grants userid permission on, as they stand
  // now: {kAllHosts} for an active admin role or a row covering all hosts;
  // else every host a row with the bit names and every current member of
  // the cached groups such rows name. One read of the roles answers for a
  // whole walk of the hosts.
  yurn::Bit listAllowedHosts(std::int64_t userid, int permission);
  // Whether a set from listAllowedHosts() stands for every host.
  static bool isAllHosts(const yurn::Bit &hosts) noexcept { return hosts.member(kAllHosts); }
  // Appends to sql the condition on column that keeps the hosts userid may do
  // permission on: nothing for an administrator or all hosts, else
  // " column IN (1,2,...)" in ascending order, or " 1=0" when no host is
  // allowed. column is the caller's own SQL text, never an outside value.
  // One read of the roles answers both questions. Returns sql.
  std::string &getHostFilterForSql(std::int64_t userid, int permission, std::string_view column,
                                   std::string &sql);
  // The same condition as a new string.
  std::string getHostFilterForSql(std::int64_t userid, int permission, std::string_view column);

  // The id of the request's authenticated user by login name (letter case
  // counts); -1 without a remote user or when no cached user has the name.
  std::int64_t getUserid(yurn::HttpRequest &request);

  // Writes the roles as a JSON array into the response, gzip-compressed when
  // the client accepts it: only the role of the request parameter "id" when
  // it is present and not empty ("[]" when no role has it), else every role
  // in ascending id. Raises NumberFormatException for an "id" that is not a
  // number.
  void json(yurn::HttpRequest &request, yurn::HttpResponse &response);

 private:
  // With mutex_ held.
  void load(dunnel::Connection &con);
  bool isAdminUserLocked(std::int64_t userid) const;
  yurn::Bit allowedHostsLocked(std::int64_t userid, int permission) const;
  bool groupHasHost(std::int64_t groupid, std::int64_t hostid) const;
  void printRole(std::string &out, const Role &role) const;

  yurn::Observable &observable_;
  HostGroups &hostGroups_;
  Users &users_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Role> roles_;  // guarded by mutex_, by role id
};

}  // namespace ostrane
