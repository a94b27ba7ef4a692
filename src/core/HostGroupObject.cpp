/*
 * Keeps host groups in memory and carries their changes to the database later, on the operation
 * queue. A change sets marks on a group and queues its id once; synchronize() then lets take()
 * write the group's own row and list the membership rows, write() send those with no group
 * borrowed, and settle() put the outcome back on the memberships. remove() deletes at once on the
 * caller's thread and holds writing_, as the row writes do, so the two cannot overlap. byName_ and
 * nameOf_ follow what is cached, and reportGroups() asks them whether a group must be made.
 */
#include "core/HostGroupObject.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane {

namespace {

// The name and message of the exception being handled.
std::pair<const char *, const char *> describeCurrent() {
  // Rethrows the exception in flight to sort it by type, so it must be called from inside a
  // handler; with no exception being handled, the rethrow ends the program. The pointers returned
  // view the exception and are to be used before that handler ends.
  try {
    throw;
  } catch (const yurn::Exception &e) {
    return {e.name(), e.message()};
  } catch (const std::exception &e) {
    return {"std::exception", e.what()};
  } catch (...) {
    return {"unknown exception", ""};
  }
}

}  // namespace

bool HostGroupObject::addHost(std::int64_t hostid, Origin origin) {
  auto [member, added] = members.try_emplace(hostid);
  if (!added) {
    // No kMembersChanged is needed here. If the removal has not been taken yet, the mark it set is
    // still there, and take() finds a stored member with nothing to write; if its row is being
    // deleted, settle() sees the cleared mark and has the row written again.
    member->second->flags &= ~GroupedHostObject::kRemove;
    return false;
  }
  member->second = std::make_unique<GroupedHostObject>(*this, hostid, origin);
  flags |= kMembersChanged;
  return true;
}

bool HostGroupObject::removeHost(std::int64_t hostid, Origin origin) {
  auto member = members.find(hostid);
  if (member == members.end()) return false;
  if (origin != GroupedHostObject::kAnyOrigin && origin != member->second->origin) return false;
  // The membership stays in the map, since its row may still have to be deleted; take() or
  // settle() erases it. Marking one twice returns true again.
  member->second->flags |= GroupedHostObject::kRemove;
  flags |= kMembersChanged;
  return true;
}

HostGroups::HostGroups(dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
                       yurn::Observable &observable, Cache &cache, Sequence &sequence, Name &names)
    : database_(database),
      queue_(queue),
      observable_(observable),
      cache_(cache),
      sequence_(sequence),
      names_(names) {}

HostGroups::~HostGroups() = default;

void HostGroups::onload(dunnel::Connection &con) {
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT id, nameid, hostid, origin FROM hostgroup LEFT OUTER JOIN groupedhost ON id=groupid "
      "ORDER BY id;");
  // The rows of one group follow one another, so a new id closes the group before it. With rows
  // (5, host 10), (5, host 11), (6, NULL), group 5 gets two members and is cached when id 6
  // arrives; group 6 has none and is cached after the loop.
  std::unique_ptr<HostGroupObject> group;
  while (r.next()) {
    std::int64_t id = r.getLLong(1);
    if (!group || group->id != id) {
      if (group) cache(std::move(group));
      group = std::make_unique<HostGroupObject>(id, r.getLLong(2));
      group->flags = HostGroupObject::kStored;
    }
    if (r.isNull(3)) continue;
    std::int64_t hostid = r.getLLong(3);
    // Any stored origin but kAgent is read as kWeb, so a report does not remove such a membership.
    auto origin = r.getLLong(4) == GroupedHostObject::kAgent ? GroupedHostObject::kAgent
                                                             : GroupedHostObject::kWeb;
    group->members[hostid] =
        std::make_unique<GroupedHostObject>(*group, hostid, origin, GroupedHostObject::kStored);
  }
  if (group) cache(std::move(group));
}

void HostGroups::onunload() {
  std::vector<std::unique_ptr<HostGroupObject>> groups = cache_.removeAll();
  {
    std::lock_guard lock(mutex_);
    byName_.clear();
    nameOf_.clear();
  }
  for (auto &group : groups) {
    // With the queue stopped, an operation still waiting will not run, so the group is written
    // here directly. A group without pending marks costs no connection, as take() returns first.
    group->flags &= ~HostGroupObject::kSyncQueued;
    write(*group);
  }
}

std::unique_ptr<HostGroupObject> HostGroups::newGroup(std::string_view name) {
  return std::make_unique<HostGroupObject>(sequence_.next(), names_.id(name));
}

bool HostGroups::hasName(std::string_view name) const {
  // An empty name is not found, as remember() enters none.
  std::lock_guard lock(mutex_);
  return byName_.contains(std::string(name));
}

bool HostGroups::hasHost(std::int64_t groupid, std::int64_t hostid) {
  ReadBorrow group = cache_.getForRead(groupid);
  return group && group->isMember(hostid);
}

void HostGroups::scheduleSync(HostGroupObject &group) {
  if (group.flags & HostGroupObject::kSyncQueued) return;
  queueSync(group);
}

void HostGroups::save(std::unique_ptr<HostGroupObject> group) {
  ASSERT_MSG(group, "The host group to save is missing");
  group->flags |= HostGroupObject::kNameChanged;
  // Read before the group is moved away. A group that comes with kSyncQueued set has an operation
  // waiting that will find it by id, so no second one is added.
  bool queue = !(group->flags & HostGroupObject::kSyncQueued);
  group->flags |= HostGroupObject::kSyncQueued;
  std::int64_t id = group->id;
  // Cached before its synchronisation is queued, which would otherwise find
  // nothing and leave kSyncQueued set for good.
  cache(std::move(group));
  if (queue) queue_.add(std::make_unique<yurn::Operation>([this, id] { synchronize(id); }));
}

void HostGroups::save(WriteBorrow group) {
  ASSERT_MSG(group, "The host group to save is missing");
  // The name is marked even when only memberships changed: an unchanged name costs one more
  // UPDATE, while an unmarked new one would stay unwritten.
  group->flags |= HostGroupObject::kNameChanged;
  scheduleSync(*group);
  remember(group->id, group->nameid);
}

bool HostGroups::remove(std::int64_t id) {
  // Had before writing_, which is then not held while the pool is waited for.
  dunnel::PooledConnection con = database_.getConnection();
  // Before the group leaves the cache: membership rows of it being written
  // are settled on it first, and those taken from it before are written
  // only if it is still cached after.
  std::lock_guard writing(writing_);
  std::unique_ptr<HostGroupObject> group = cache_.remove(id);
  if (!group)
    THROW(yurn::ServletException, "Hostgroup not found (id=%lld)", static_cast<long long>(id));
  forget(id);
  // No row was written, so there is nothing to delete, and no observer is told.
  if (!(group->flags & HostGroupObject::kStored)) return true;
  try {
    // Checked this late so that a group without a row can go even when the pool gives no
    // connection. The throw lands in the handler below, which caches the group again.
    if (!con) THROW(dunnel::SQLException, "database connection not available");
    lockWait_.bound(*con);
    con->beginTransaction();
    // Whole role and rule rows go: a row that only lost the group would
    // cover every host. Roles and rules left without rows go with them.
    con->execute(
        "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING "
        "COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhostgroup WHERE "
        "rolerow.id=rolerowhostgroup.rolerowid AND rolerowhostgroup.hostgroupid=?);",
        id);
    // Comes after the roles, whose statement counts these rows: a role with the single row 3 that
    // names the group is found while row 3 exists. A role with rows 1 and 2, of which row 1 names
    // the group, keeps row 2 and stays.
    con->execute(
        "DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhostgroup WHERE "
        "hostgroupid=?);",
        id);
    con->execute(
        "DELETE FROM rulerow WHERE id IN (SELECT rulerowid FROM rulerowhostgroup WHERE "
        "hostgroupid=?);",
        id);
    con->execute("DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM rulerow);");
    // An id may be handed out again after a restart; its next owner must
    // not inherit these members.
    con->execute("DELETE FROM groupedhost WHERE groupid=?;", id);
    con->execute("DELETE FROM hostgroup WHERE id=?;", id);
    con->commit();
  } catch (...) {
    auto [name, message] = describeCurrent();
    if (con) con->rollbackAfterFailure();
    yurn::Error::error("HostGroup: delete from the database failed (hostgroupid=%lld) -- %s: %s\n",
                       static_cast<long long>(id), name, message);
    // Its queued synchronisation, if any, found nothing meanwhile.
    if (group->flags & HostGroupObject::kSyncQueued) {
      // Left set, the mark would make save() believe an operation is still waiting, and none would
      // be queued.
      group->flags &= ~HostGroupObject::kSyncQueued;
      save(std::move(group));
    } else {
      cache(std::move(group));
    }
    return false;
  }
  group.reset();
  // The deletion is committed by now, so an observer that reads the tables finds the group gone;
  // writing_ is held until this returns.
  observable_.notifyObservers(kChangeTopic, con.get());
  return true;
}

void HostGroups::reportGroups(std::int64_t hostid, const std::vector<std::string> &names) {
  std::set<std::int64_t> listed;
  // Agents of several hosts may name the same new group at once; it is made
  // once.
  std::unique_lock making(making_);
  for (const std::string &name : names) {
    if (hasName(name)) {
      listed.insert(names_.id(name));
      continue;
    }
    std::unique_ptr<HostGroupObject> group = newGroup(name);
    listed.insert(group->nameid);
    group->addHost(hostid, GroupedHostObject::kAgent);
    save(std::move(group));
  }
  making.unlock();
  // Compares by name id. With groups db and web cached and a report naming db alone, the host
  // joins db and leaves web, unless its membership in web came from another origin. A group made
  // above already has the host, so nothing changes there.
  cache_.mapWrite([&](HostGroupObject &group) {
    bool changed = listed.contains(group.nameid)
                       ? group.addHost(hostid, GroupedHostObject::kAgent)
                       : group.removeHost(hostid, GroupedHostObject::kAgent);
    if (changed) scheduleSync(group);
  });
}

void HostGroups::removeHostEverywhere(std::int64_t hostid) {
  cache_.mapWrite([&](HostGroupObject &group) {
    if (group.removeHost(hostid, GroupedHostObject::kAnyOrigin)) scheduleSync(group);
  });
}

void HostGroups::queueSync(HostGroupObject &group) {
  group.flags |= HostGroupObject::kSyncQueued;
  // The operation carries the id, not a pointer: the group may be deleted or replaced before the
  // operation runs, and synchronize() looks it up afresh.
  std::int64_t id = group.id;
  queue_.add(std::make_unique<yurn::Operation>([this, id] { synchronize(id); }));
}

void HostGroups::synchronize(std::int64_t id) {
  dunnel::PooledConnection con;
  MemberRows rows;
  const HostGroupObject *taken;
  {
    WriteBorrow group = cache_.getForWrite(id);
    if (!group) return;
    // Cleared before anything is taken, so a change made while the rows are being written queues
    // another synchronisation.
    group->flags &= ~HostGroupObject::kSyncQueued;
    if (!take(*group, con, rows)) return;
    taken = group.get();
  }
  // Held until the rows are settled, so that a delete of the group comes
  // before them or after them settled.
  std::lock_guard writing(writing_);
  {
    // Deleted since they were taken: its rows are gone, and these must not
    // follow them.
    ReadBorrow group = cache_.getForRead(id);
    // The address tells the group the rows came from apart from another one cached under the same
    // id; taken is compared and not read through.
    if (!group || group.get() != taken) return;
  }
  write(*con, id, rows);
  WriteBorrow group = cache_.getForWrite(id);
  if (group && group.get() == taken) settle(*group, rows);
}

void HostGroups::write(HostGroupObject &group) {
  dunnel::PooledConnection con;
  MemberRows rows;
  if (!take(group, con, rows)) return;
  std::lock_guard writing(writing_);
  write(*con, group.id, rows);
  settle(group, rows);
}

bool HostGroups::take(HostGroupObject &group, dunnel::PooledConnection &con, MemberRows &rows) {
  constexpr std::uint32_t kPending =
      HostGroupObject::kNameChanged | HostGroupObject::kMembersChanged;
  if (!(group.flags & kPending)) return false;
  con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException,
          "Cannot synchronize the hostgroup (id=%lld) -- database connection not available, will "
          "retry",
          static_cast<long long>(group.id));
  lockWait_.bound(*con);
  try {
    if (group.flags & HostGroupObject::kNameChanged) {
      // A name given after this write was queued is stored first: no row
      // may name a name without one, which a crash would then leave.
      if (names_.queued(group.nameid)) names_.storeQueued();
      if (group.flags & HostGroupObject::kStored) {
        con->execute("UPDATE hostgroup SET nameid=? WHERE id=?;", group.nameid, group.id);
      } else {
        con->execute("INSERT INTO hostgroup (id, nameid) VALUES (?, ?);", group.id, group.nameid);
        group.flags |= HostGroupObject::kStored;
      }
      group.flags &= ~HostGroupObject::kNameChanged;
    }
  } catch (...) {
    // Its members wait for its row.
    auto [name, message] = describeCurrent();
    yurn::Error::error(
        "HostGroup: synchronization of cached object with database failed (hostgroupid=%lld) -- "
        "%s: %s -- will retry\n",
        static_cast<long long>(group.id), name, message);
    return false;
  }
  if (!(group.flags & HostGroupObject::kMembersChanged)) return false;
  // Cleared before the walk; settle() sets it again for rows that failed. In the walk, an unstored
  // member is listed for insertion, a stored one marked kRemove for deletion, an unstored one
  // marked kRemove is erased here, and a stored one without the mark is left alone.
  group.flags &= ~HostGroupObject::kMembersChanged;
  for (auto member = group.members.begin(); member != group.members.end();) {
    GroupedHostObject &m = *member->second;
    if (m.flags & GroupedHostObject::kRemove) {
      // A membership without a row goes at once.
      if (!(m.flags & GroupedHostObject::kStored)) {
        member = group.members.erase(member);
        continue;
      }
      rows.deletes.push_back({m.hostid, m.origin, &m});
    } else if (!(m.flags & GroupedHostObject::kStored)) {
      rows.inserts.push_back({m.hostid, m.origin, &m});
    }
    ++member;
  }
  return !rows.inserts.empty() || !rows.deletes.empty();
}

void HostGroups::write(dunnel::Connection &con, std::int64_t groupid, MemberRows &rows) {
  try {
    if (!rows.inserts.empty()) {
      dunnel::BatchInsert batch("groupedhost", "groupid, hostid, origin", 3);
      for (const MemberRows::Row &row : rows.inserts)
        batch.add({groupid, row.hostid, static_cast<std::int64_t>(row.origin)});
      // The answer has one flag for each row, in the order the rows were added. The callback runs
      // for a refused row with its exception being handled, as describeCurrent() needs.
      std::vector<bool> in = batch.execute(con, [&](std::size_t row) {
        auto [name, message] = describeCurrent();
        yurn::Error::error(
            "GroupedHost: database insert error (groupid=%lld, hostid=%lld) -- %s: %s\n",
            static_cast<long long>(groupid), static_cast<long long>(rows.inserts[row].hostid), name,
            message);
      });
      for (std::size_t i = 0; i < rows.inserts.size(); i++) rows.inserts[i].done = in[i];
    }
    if (!rows.deletes.empty()) {
      dunnel::PreparedStatement &remove = GroupedHostObject::prepareDelete(con);
      for (MemberRows::Row &row : rows.deletes) {
        try {
          remove.setLLong(1, groupid);
          remove.setLLong(2, row.hostid);
          remove.execute();
          row.done = true;
        } catch (...) {
          auto [name, message] = describeCurrent();
          yurn::Error::error(
              "GroupedHost: database delete error (groupid=%lld, hostid=%lld) -- %s: %s\n",
              static_cast<long long>(groupid), static_cast<long long>(row.hostid), name, message);
        }
      }
    }
  } catch (...) {
    auto [name, message] = describeCurrent();
    yurn::Error::error(
        "HostGroup: synchronization of cached object with database failed (hostgroupid=%lld) -- "
        "%s: %s -- will retry\n",
        static_cast<long long>(groupid), name, message);
  }
}

void HostGroups::settle(HostGroupObject &group, const MemberRows &rows) {
  // Memberships leave only here, on the queue's thread: one found by its
  // host is the one taken.
  auto find = [&](const MemberRows::Row &row) -> GroupedHostObject * {
    auto member = group.members.find(row.hostid);
    return member != group.members.end() && member->second.get() == row.member
               ? member->second.get()
               : nullptr;
  };
  // A failed row restores the mark and waits for the group's next synchronisation; a member that
  // joined again also has one queued right away.
  bool failed = false, again = false;
  for (const MemberRows::Row &row : rows.inserts) {
    GroupedHostObject *m = find(row);
    if (!m) continue;
    if (row.done)
      m->flags |= GroupedHostObject::kStored;
    else
      failed = true;
  }
  for (const MemberRows::Row &row : rows.deletes) {
    GroupedHostObject *m = find(row);
    if (!m) continue;
    if (!row.done) {
      failed = true;
    } else if (m->flags & GroupedHostObject::kRemove) {
      group.members.erase(row.hostid);
    } else {
      // Joined again while its row went: written again.
      m->flags &= ~GroupedHostObject::kStored;
      again = true;
    }
  }
  if (failed || again) group.flags |= HostGroupObject::kMembersChanged;
  if (again) scheduleSync(group);
}

void HostGroups::cache(std::unique_ptr<HostGroupObject> group) {
  std::int64_t id = group->id, nameid = group->nameid;
  cache_.put(std::move(group));
  remember(id, nameid);
}

void HostGroups::remember(std::int64_t id, std::int64_t nameid) {
  // Looked up before mutex_ is taken, so that no other lock is asked for under it. A name id
  // without text gives an empty name, which is kept in nameOf_ but not in byName_.
  std::optional<std::string_view> text = names_.string(nameid);
  std::string name = text ? std::string(*text) : std::string();
  std::lock_guard lock(mutex_);
  if (auto known = nameOf_.find(id); known != nameOf_.end()) {
    if (known->second == name) return;
    // Groups can share a name, and byName_ then holds the one entered last: with 3 and 4 both
    // named db, it says 4. Renaming 3 must not take that entry away, hence the check of the id.
    if (auto entry = byName_.find(known->second); entry != byName_.end() && entry->second == id)
      byName_.erase(entry);
  }
  nameOf_[id] = name;
  if (!name.empty()) byName_[name] = id;
}

void HostGroups::forget(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto known = nameOf_.find(id);
  if (known == nameOf_.end()) return;
  if (auto entry = byName_.find(known->second); entry != byName_.end() && entry->second == id)
    byName_.erase(entry);
  nameOf_.erase(known);
}

}  // namespace ostrane
