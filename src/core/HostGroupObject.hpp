#pragma once
// Host groups: named sets of hosts shared by all users. The web interface
// makes, renames and deletes groups and adds or removes hosts; an agent may
// list in its report the groups its host belongs to. Each membership keeps
// its origin (GroupedHostObject), so a report never undoes what the web
// interface did and the web interface never what a report did.
//
// HostGroupObject is one group; HostGroups keeps every group in the
// host-group cache from start to shut-down and writes them to the tables
// hostgroup and groupedhost. Writes are deferred: a change marks the group
// and one synchronisation carrying its id is queued on the operation queue,
// whose single thread runs it: the group's row under the group's write lock,
// its membership rows without it, settled on it when it is held again. A
// synchronisation that fails is logged and leaves its marks, so the group's
// next queued synchronisation (or the unload at shut-down) repeats what
// failed. Every write, queued or a delete on a request's thread, waits for a
// lock another session holds no longer than its bound (LockWait), and then
// fails as a refused one does.
//
// Locking: the cache guards each group (a write borrow to change it, a read
// borrow to look at it); HostGroups::mutex_ guards the name lookup alone and
// no other lock is taken while it is held. Synchronisations run on the
// queue's single thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/GroupedHostObject.hpp"
#include "core/LockWait.hpp"
#include "core/ObjectCache.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
class PooledConnection;
}  // namespace dunnel

namespace yurn {
class Observable;
class OperationQueue;
}  // namespace yurn

namespace ostrane {

class Name;
class Sequence;

class HostGroupObject {
 public:
  // The group has a row in hostgroup.
  static constexpr std::uint32_t kStored = 0x1;
  // A synchronisation is queued and has not started.
  static constexpr std::uint32_t kSyncQueued = 0x4;
  // The name is to be written.
  static constexpr std::uint32_t kNameChanged = 0x40;
  // Memberships are to be written.
  static constexpr std::uint32_t kMembersChanged = 0x80;

  using Origin = GroupedHostObject::Origin;

  HostGroupObject(std::int64_t id, std::int64_t nameid) : id(id), nameid(nameid) {}
  HostGroupObject(const HostGroupObject &) = delete;
  HostGroupObject &operator=(const HostGroupObject &) = delete;

  // Makes hostid a member from origin and marks the memberships changed;
  // false when it is a member already, whose removal mark is then cleared
  // and whose origin stays.
  bool addHost(std::int64_t hostid, Origin origin);
  // Marks the membership of hostid for removal when origin is kAnyOrigin or
  // the membership's own; false, with nothing changed, otherwise.
  bool removeHost(std::int64_t hostid, Origin origin);
  // Whether the group has a membership for hostid, whatever its marks.
  bool hasHost(std::int64_t hostid) const { return members.contains(hostid); }
  // Whether hostid is a member not marked for removal: a removal counts at
  // once, as an addition does, not when its row is deleted.
  bool isMember(std::int64_t hostid) const {
    auto member = members.find(hostid);
    return member != members.end() && !(member->second->flags & GroupedHostObject::kRemove);
  }

  const std::int64_t id;  // the cache key
  std::int64_t nameid;
  std::uint32_t flags = 0;
  // Host id to its membership.
  std::unordered_map<std::int64_t, std::unique_ptr<GroupedHostObject>> members;
};

class HostGroups {
 public:
  using Cache = ObjectCache<HostGroupObject>;
  using ReadBorrow = Cache::ReadBorrow;
  using WriteBorrow = Cache::WriteBorrow;

  // The topic of the notification sent after a group was deleted, with the
  // connection that deleted it.
  static constexpr const char *kChangeTopic = "hostgroup change";

  // Writes through database on queue, notifies observable, keeps the groups
  // in cache, and takes new ids from sequence and names from names; all
  // must outlive the object.
  HostGroups(dunnel::ConnectionPool &database, yurn::OperationQueue &queue,
             yurn::Observable &observable, Cache &cache, Sequence &sequence, Name &names);
  ~HostGroups();
  HostGroups(const HostGroups &) = delete;
  HostGroups &operator=(const HostGroups &) = delete;

  // Loads every stored group with its memberships on con into the cache (a
  // cached group of the same id is replaced). The names must be loaded
  // first. Raises the SQLException of the query.
  void onload(dunnel::Connection &con);
  // Writes what every group still has pending, each on a connection of its
  // own, and empties the cache. The queue must be stopped before. Raises
  // SQLException when a group with pending writes cannot get a connection.
  void onunload();

  // A new group, not yet cached, named name, with a fresh id; save() it.
  std::unique_ptr<HostGroupObject> newGroup(std::string_view name);

  // The cached group of id, borrowed; empty when there is none.
  WriteBorrow getForWrite(std::int64_t id) { return cache_.getForWrite(id); }
  ReadBorrow getForRead(std::int64_t id) { return cache_.getForRead(id); }
  int number() { return cache_.size(); }
  // apply for every group, each borrowed while apply runs; apply must not
  // borrow from, put into or remove from the cache.
  void mapRead(const std::function<void(const HostGroupObject &)> &apply) { cache_.mapRead(apply); }
  void mapWrite(const std::function<void(HostGroupObject &)> &apply) { cache_.mapWrite(apply); }

  // Whether a cached group has exactly that name.
  bool hasName(std::string_view name) const;
  // Whether group groupid is cached and hostid is its member (isMember).
  bool hasHost(std::int64_t groupid, std::int64_t hostid);

  // Queues a synchronisation of the group, held for writing, unless one is
  // queued already.
  void scheduleSync(HostGroupObject &group);
  // Caches a new group (replacing one of the same id) and queues its
  // synchronisation, which writes its name and memberships.
  void save(std::unique_ptr<HostGroupObject> group);
  // Gives back a cached group whose name or memberships changed and queues
  // its synchronisation. The name lookup follows a changed nameid.
  void save(WriteBorrow group);
  void update(WriteBorrow group) { save(std::move(group)); }

  // Deletes group id with its memberships and the role and rule rows that
  // name it, in one transaction, then notifies kChangeTopic with the
  // connection. A group never written goes from memory only. False, with
  // the failure logged and the group cached again, when the database refused
  // or no connection could be had. Raises ServletException "Hostgroup not
  // found (id=%lld)" when it is not cached. The caller holds no borrow of
  // the cache.
  bool remove(std::int64_t id);

  // Applies the group names of an agent's report to hostid: the host joins
  // each listed group (made when no cached group has its name) from the
  // agent and leaves every other group it joined from an agent; the groups
  // changed are synchronised.
  void reportGroups(std::int64_t hostid, const std::vector<std::string> &names);
  // Removes hostid from every group, whatever the origin, for a deleted host.
  void removeHostEverywhere(std::int64_t hostid);

  // The longest wait of a write for a lock another session holds.
  std::chrono::milliseconds lockWait() const { return lockWait_.get(); }
  // A bound of the tests' own.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }

 private:
  void queueSync(HostGroupObject &group);
  // The queued operation's step.
  void synchronize(std::int64_t id);
  // The membership rows of one synchronisation, taken from the group while
  // it is held, written without holding it, and settled on it when it is
  // held again: a report that changes the group meanwhile waits for no round
  // trip.
  struct MemberRows {
    struct Row {
      std::int64_t hostid;
      std::int32_t origin;
      const GroupedHostObject *member;  // whose row: compared, never read through
      bool done = false;
    };
    std::vector<Row> inserts;
    std::vector<Row> deletes;
  };
  // Writes what group, held by the caller, has pending: writes its name
  // (its members wait for its row) and takes the memberships to write into
  // rows; false when there are none. Logs a failure and leaves its marks.
  // Raises SQLException when no connection can be had.
  bool take(HostGroupObject &group, dunnel::PooledConnection &con, MemberRows &rows);
  // Writes rows for group groupid on con, with writing_ held and no group;
  // logs each failure.
  void write(dunnel::Connection &con, std::int64_t groupid, MemberRows &rows);
  // With group held again: marks the rows written, keeps the marks of those
  // that failed.
  void settle(HostGroupObject &group, const MemberRows &rows);
  // take, write and settle on a group the caller holds.
  void write(HostGroupObject &group);
  void cache(std::unique_ptr<HostGroupObject> group);
  // The name lookup: remembers or forgets the name of group id.
  void remember(std::int64_t id, std::int64_t nameid);
  void forget(std::int64_t id);

  dunnel::ConnectionPool &database_;
  yurn::OperationQueue &queue_;
  yurn::Observable &observable_;
  Cache &cache_;
  Sequence &sequence_;
  Name &names_;
  // Serialises the making of groups for agents' reports; taken before the
  // cache's lock, never while a group is borrowed.
  std::mutex making_;
  // Held while membership rows are written without their group held, until
  // they are settled on it, and by remove() from before the group leaves
  // the cache to its delete or return, so that no row of a deleted group is
  // written after the delete and a group put back has its rows settled.
  // Taken before the cache's lock, never while a group is borrowed.
  std::mutex writing_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: the name of every cached group and back.
  std::unordered_map<std::string, std::int64_t> byName_;
  std::unordered_map<std::int64_t, std::string> nameOf_;
  LockWait lockWait_;
};

}  // namespace ostrane
