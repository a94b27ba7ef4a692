#pragma once
// A named group of services of one host, as the host's agent declares it in
// its report. Members are service name ids, not services, so a group may
// name services its host no longer reports. Groups live in a list of their
// host, are rebuilt from every report and are written by the host's
// synchronisation into the tables servicegroup and groupedservices.
//
// The writes come in two steps: Statements prepares the four statements once
// per synchronisation run, and the execute calls bind and run them for one
// group. An execute never throws a database error: it logs one line per
// failed statement and returns false, and the group keeps its marks, so the
// host's next synchronisation repeats the write with the same id.
//
// No lock of its own: every group is used under its host's write lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "util/Bit.hpp"

namespace dunnel {
class Connection;
class PreparedStatement;
}  // namespace dunnel

namespace ostrane {

class Sequence;

class ServiceGroupObject {
 public:
  // The group has a row in servicegroup.
  static constexpr std::uint32_t kStored = 0x1;
  // Its row may exist: HostObject::kMaybeStored.
  static constexpr std::uint32_t kMaybeStored = 0x2;
  // The group goes at the host's next synchronisation.
  static constexpr std::uint32_t kDelete = 0x8;

  // The groups of one host, in the order the host keeps them.
  using List = std::vector<std::unique_ptr<ServiceGroupObject>>;

  // The statements of one synchronisation run, prepared on con; they live as
  // long as their connection holds them.
  struct Statements {
    explicit Statements(dunnel::Connection &con);
    dunnel::PreparedStatement &save;            // a group row
    dunnel::PreparedStatement &update;          // removes a group's member rows
    dunnel::PreparedStatement &remove;          // a group row
    dunnel::PreparedStatement &groupedservice;  // one member row
  };

  ServiceGroupObject() = default;
  ServiceGroupObject(const ServiceGroupObject &) = delete;
  ServiceGroupObject &operator=(const ServiceGroupObject &) = delete;

  // The statements, each raising the SQLException of its preparation.
  static dunnel::PreparedStatement &prepareSave(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareUpdate(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareDelete(dunnel::Connection &con);
  static dunnel::PreparedStatement &prepareGroupedservice(dunnel::Connection &con);

  // Inserts a group without a row, taking its id from sequence when it has
  // none, and then every member, also after a failed group insert. Nothing
  // for a stored group. True when every statement succeeded.
  bool executeSave(dunnel::PreparedStatement &servicegroup,
                   dunnel::PreparedStatement &groupedservice, Sequence &sequence);
  // Replaces the member rows of a stored group with its current members;
  // the group row stays as it is. True when the removal and every insert
  // succeeded.
  bool executeUpdate(dunnel::PreparedStatement &update, dunnel::PreparedStatement &groupedservice);
  // Deletes the member rows (with update) and the row of a stored group and
  // frees the group in every case. True on success.
  static bool executeDelete(std::unique_ptr<ServiceGroupObject> group,
                            dunnel::PreparedStatement &remove, dunnel::PreparedStatement &update);
  // The same for the rows alone, keeping the group: for a transaction,
  // whose rollback must find it again.
  bool executeDelete(dunnel::PreparedStatement &remove, dunnel::PreparedStatement &update) const;
  // The same for the rows of a group gone from memory, by its id.
  static bool executeDelete(std::int64_t id, dunnel::PreparedStatement &remove,
                            dunnel::PreparedStatement &update);
  // Inserts one member row; true on success.
  bool executeGroupedservice(dunnel::PreparedStatement &groupedservice, std::int64_t nameid) const;

  // The stored groups of host hostid that have members (a group without
  // member rows is not found by the join), marked stored. Raises the
  // SQLException of the query.
  static List load(dunnel::Connection &con, std::int64_t hostid);
  // The same with a statement of prepareLoad(), for loading many hosts.
  static dunnel::PreparedStatement &prepareLoad(dunnel::Connection &con);
  static List load(dunnel::PreparedStatement &load, std::int64_t hostid);

  // Before the groups of a report are read: every group loses its members
  // and every stored one is marked for deletion.
  static void beginReport(List &groups);
  // The group of nameid for a report that lists it, kept when the host has
  // it, else a new one at the end of the list.
  static ServiceGroupObject &reported(List &groups, std::int64_t nameid);
  // The group of nameid in the list, or null.
  static ServiceGroupObject *find(const List &groups, std::int64_t nameid);

  // Writes the groups of host hostid: first deletes the rows of dropped,
  // the ids of groups gone from memory, keeping those whose delete fails;
  // then, in list order, frees those marked for deletion, deleting their
  // rows (an id whose delete fails goes to dropped), rewrites the members
  // of stored ones and saves the others. True when every save and rewrite
  // succeeded; otherwise the marks left ask the next synchronisation to
  // repeat what failed.
  static bool synchronize(List &groups, std::vector<std::int64_t> &dropped, std::int64_t hostid,
                          Statements &statements, Sequence &sequence);

  std::uint32_t flags = 0;
  std::int64_t id = 0;  // 0 until the first insert
  std::int64_t nameid = 0;
  std::int64_t hostid = 0;  // set again before every write
  yurn::Bit members;        // service name ids

 private:
  bool insertMembers(dunnel::PreparedStatement &groupedservice) const;
};

}  // namespace ostrane
