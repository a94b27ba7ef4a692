/*
 * Keeps a host's service groups in step between memory and the tables servicegroup and
 * groupedservices. A report passes through beginReport(), which marks the stored groups, and
 * reported(), which unmarks or creates the listed ones; synchronize() then turns the marks into
 * deletes, rewrites and inserts. Database writes run through guarded(), which turns a failure into
 * a log line and false, so one failed statement does not stop the run. load() goes the other way
 * and folds joined rows back into groups.
 */
#include "core/ServiceGroupObject.hpp"

#include <algorithm>
#include <exception>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"

namespace ostrane {

namespace {

// Runs write; a failure is logged with log(name, message) and gives false.
template <typename Write, typename Log>
bool guarded(Write &&write, Log &&log) {
  // A write may set its own marks as its last step: a throw before that skips them. Exceptions of
  // other types pass through to the caller.
  try {
    write();
    return true;
  } catch (const yurn::Exception &e) {
    log(e.name(), e.message());
  } catch (const std::exception &e) {
    log("std::exception", e.what());
  }
  return false;
}

}  // namespace

ServiceGroupObject::Statements::Statements(dunnel::Connection &con)
    : save(prepareSave(con)),
      update(prepareUpdate(con)),
      remove(prepareDelete(con)),
      groupedservice(prepareGroupedservice(con)) {}

dunnel::PreparedStatement &ServiceGroupObject::prepareSave(dunnel::Connection &con) {
  return con.prepareStatement("INSERT INTO servicegroup (id, nameid, hostid) VALUES (?, ?, ?);");
}

// Despite the name it deletes: members are rewritten by removing their rows and inserting the
// current ones. executeDelete() uses the same statement.
dunnel::PreparedStatement &ServiceGroupObject::prepareUpdate(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM groupedservices WHERE servicegroupid=?;");
}

dunnel::PreparedStatement &ServiceGroupObject::prepareDelete(dunnel::Connection &con) {
  return con.prepareStatement("DELETE FROM servicegroup WHERE id=?;");
}

dunnel::PreparedStatement &ServiceGroupObject::prepareGroupedservice(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (?, ?);");
}

bool ServiceGroupObject::executeGroupedservice(dunnel::PreparedStatement &groupedservice,
                                               std::int64_t nameid) const {
  return guarded(
      [&] {
        groupedservice.setLLong(1, id);
        groupedservice.setLLong(2, nameid);
        groupedservice.execute();
      },
      [&](const char *name, const char *message) {
        yurn::Error::error(
            "ServiceGroup: database error, cannot insert service members to the group "
            "(servicegroupid=%lld, service member nameid=%lld) -- %s: %s\n",
            static_cast<long long>(id), static_cast<long long>(nameid), name, message);
      });
}

// Goes on after a failed row, so one bad member does not cost those behind it.
bool ServiceGroupObject::insertMembers(dunnel::PreparedStatement &groupedservice) const {
  bool all = true;
  members.map([&](std::uint64_t nameid) {
    if (!executeGroupedservice(groupedservice, static_cast<std::int64_t>(nameid))) all = false;
  });
  return all;
}

bool ServiceGroupObject::executeSave(dunnel::PreparedStatement &servicegroup,
                                     dunnel::PreparedStatement &groupedservice,
                                     Sequence &sequence) {
  if (flags & kStored) return true;
  bool saved = guarded(
      [&] {
        // A number drawn once is kept: a group that gets 17 and fails is inserted as 17 next time.
        if (id == 0) id = sequence.next();
        servicegroup.setLLong(1, id);
        servicegroup.setLLong(2, nameid);
        servicegroup.setLLong(3, hostid);
        servicegroup.execute();
        // Comes after execute(), so a group whose insert threw does not pass for stored. When only
        // a member insert fails later, the mark stays and the next run rewrites the members
        // through executeUpdate().
        flags = (flags | kStored) & ~kMaybeStored;
      },
      [&](const char *name, const char *message) {
        yurn::Error::error(
            "ServiceGroup: database insert error (hostid=%lld, servicegroupid=%lld) -- %s: %s\n",
            static_cast<long long>(hostid), static_cast<long long>(id), name, message);
      });
  // insertMembers() stands on the left because && would skip it after a failed group insert.
  return insertMembers(groupedservice) && saved;
}

bool ServiceGroupObject::executeUpdate(dunnel::PreparedStatement &update,
                                       dunnel::PreparedStatement &groupedservice) {
  bool removed = guarded(
      [&] {
        update.setLLong(1, id);
        update.execute();
      },
      [&](const char *name, const char *message) {
        yurn::Error::error(
            "ServiceGroup: database update error, cannot remove members from the group "
            "(servicegroupid=%lld) -- %s: %s\n",
            static_cast<long long>(id), name, message);
      });
  return insertMembers(groupedservice) && removed;
}

bool ServiceGroupObject::executeDelete(std::unique_ptr<ServiceGroupObject> group,
                                       dunnel::PreparedStatement &remove,
                                       dunnel::PreparedStatement &update) {
  ASSERT_MSG(group, "The service group to delete is missing");
  return group->executeDelete(remove, update);
}

bool ServiceGroupObject::executeDelete(dunnel::PreparedStatement &remove,
                                       dunnel::PreparedStatement &update) const {
  if (!(flags & kStored)) return true;
  return executeDelete(id, remove, update);
}

bool ServiceGroupObject::executeDelete(std::int64_t id, dunnel::PreparedStatement &remove,
                                       dunnel::PreparedStatement &update) {
  return guarded(
      [&] {
        // The members go too: an id may be handed out again after a restart,
        // and its next group must not inherit them.
        update.setLLong(1, id);
        // If this throws, the group row is not touched. A retry runs both deletes again, which
        // works after half a success too, since deleting absent rows is no error in SQL.
        update.execute();
        remove.setLLong(1, id);
        remove.execute();
      },
      [&](const char *name, const char *message) {
        yurn::Error::error("ServiceGroup: database delete error (servicegroupid=%lld) -- %s: %s\n",
                           static_cast<long long>(id), name, message);
      });
}

namespace {

// read() fetches these columns by position, 1 to 4, and needs the order by a.id because it
// compares a row only with the last group made.
constexpr const char *kLoad =
    "SELECT a.id, a.nameid, a.hostid, b.service_nameid FROM servicegroup a, groupedservices b "
    "WHERE a.id=b.servicegroupid AND a.hostid=? ORDER BY a.id;";

// Turns one row per member into one group per id. Rows with ids 5, 5, 7 and service name ids 11,
// 12, 11 give group 5 with 11 and 12, and group 7 with 11.
ServiceGroupObject::List read(dunnel::ResultSet &r) {
  ServiceGroupObject::List groups;
  while (r.next()) {
    std::int64_t id = r.getLLong(1);
    if (groups.empty() || groups.back()->id != id) {
      auto group = std::make_unique<ServiceGroupObject>();
      group->flags = ServiceGroupObject::kStored;
      group->id = id;
      group->nameid = r.getLLong(2);
      group->hostid = r.getLLong(3);
      groups.push_back(std::move(group));
    }
    groups.back()->members.put(static_cast<std::uint64_t>(r.getLLong(4)));
  }
  return groups;
}

}  // namespace

ServiceGroupObject::List ServiceGroupObject::load(dunnel::Connection &con, std::int64_t hostid) {
  return read(con.executeQuery(kLoad, hostid));
}

dunnel::PreparedStatement &ServiceGroupObject::prepareLoad(dunnel::Connection &con) {
  return con.prepareStatement(kLoad);
}

ServiceGroupObject::List ServiceGroupObject::load(dunnel::PreparedStatement &load,
                                                  std::int64_t hostid) {
  load.setLLong(1, hostid);
  return read(load.executeQuery());
}

// With stored groups of nameid 3 and 4 and a report naming only 4, both are marked here,
// reported() unmarks 4 and synchronize() deletes 3. Must run before the first reported() of a
// report, or it would wipe members already read.
void ServiceGroupObject::beginReport(List &groups) {
  for (auto &group : groups) {
    group->members.clear();
    if (group->flags & kStored) group->flags |= kDelete;
  }
}

ServiceGroupObject *ServiceGroupObject::find(const List &groups, std::int64_t nameid) {
  auto found = std::find_if(groups.begin(), groups.end(),
                            [&](const auto &group) { return group->nameid == nameid; });
  return found == groups.end() ? nullptr : found->get();
}

// A nameid listed twice gives the same group, so its members are joined. The reference survives
// growth of the list, which holds pointers, but not the group's deletion in synchronize().
ServiceGroupObject &ServiceGroupObject::reported(List &groups, std::int64_t nameid) {
  if (ServiceGroupObject *known = find(groups, nameid)) {
    known->flags &= ~kDelete;
    return *known;
  }
  auto group = std::make_unique<ServiceGroupObject>();
  group->nameid = nameid;
  groups.push_back(std::move(group));
  return *groups.back();
}

bool ServiceGroupObject::synchronize(List &groups, std::vector<std::int64_t> &dropped,
                                     std::int64_t hostid, Statements &statements,
                                     Sequence &sequence) {
  // Runs before the loop, so an id added to dropped below waits for the next run. The predicate
  // itself does the delete: true erases the id, false keeps it.
  std::erase_if(dropped, [&](std::int64_t id) {
    return executeDelete(id, statements.remove, statements.update);
  });
  bool all = true;
  // No increment here: erase() already gives the next element, and a further step would skip it.
  for (auto group = groups.begin(); group != groups.end();) {
    (*group)->hostid = hostid;
    if ((*group)->flags & kDelete) {
      // Gone from memory at once, whatever the database answers; rows left
      // behind are deleted by the next write. A group reported again later
      // is a new one, with an id of its own.
      std::unique_ptr<ServiceGroupObject> gone = std::move(*group);
      group = groups.erase(group);
      // Read before the move: executeDelete() frees the group, and a failure still needs the id.
      const std::int64_t id = gone->id;
      if (!executeDelete(std::move(gone), statements.remove, statements.update))
        dropped.push_back(id);
      continue;
    }
    // A group whose row went in while a member insert failed is stored by now, so it takes the
    // rewrite, which first removes its partial member rows.
    bool written =
        ((*group)->flags & kStored)
            ? (*group)->executeUpdate(statements.update, statements.groupedservice)
            : (*group)->executeSave(statements.save, statements.groupedservice, sequence);
    if (!written) all = false;
    ++group;
  }
  return all;
}

}  // namespace ostrane
