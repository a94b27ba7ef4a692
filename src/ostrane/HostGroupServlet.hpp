#pragma once
// The host group administration servlet: an administrator makes, renames
// and deletes host groups and adds hosts to or removes hosts from them. The
// end of the request path (ignoring case) picks the operation:
//   GET  ".../list"    {"hosts":[{"id","name"}...],"groups":[{"id","name",
//                      "hosts":[{"id","origin"}...]}...]}, hosts and groups
//                      in ascending id, members not marked for removal;
//   GET  anything else the page "/admin/groups/index.csp";
//   POST ".../create"  "name": the new group's id as a bare number;
//   POST ".../update"  "id", "name": renames the group;
//   POST ".../delete"  "id": the group with its role and rule rows;
//   POST ".../add"     "id", repeated "hostid": memberships made here;
//   POST ".../remove"  "id", repeated "hostid": takes back memberships made
//                      here, never one an agent's report made;
//   POST anything else 404 {"error":"No such service"}.
// Every operation needs an administrator. Failures answer {"error":"..."}.
//
// Only the cached groups change; their synchronisation writes the tables,
// and a change of members queues one. No connection is taken.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. Each group is borrowed for writing while it changes; the list
// copies ids and names out of each object in turn and writes the answer
// with nothing borrowed.

#include "kernel/Servlet.hpp"

namespace ostrane {

class HostGroups;
class Hosts;
class Name;
class Service;
struct ServiceContext;

class HostGroupServlet final : public yurn::Servlet {
 public:
  // Requests run through runner, which tells administrators; hosts and
  // hostGroups are the caches, names their names. All must outlive the
  // servlet.
  HostGroupServlet(Service &runner, Hosts &hosts, HostGroups &hostGroups, Name &names);
  HostGroupServlet(const HostGroupServlet &) = delete;
  HostGroupServlet &operator=(const HostGroupServlet &) = delete;

  // The longest group name in bytes.
  static constexpr std::size_t kLongestName = 256;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void list(ServiceContext &ctx);
  void create(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  // add or take back the memberships of "hostid" in group "id".
  void members(ServiceContext &ctx, bool add);

  Service &runner_;
  Hosts &hosts_;
  HostGroups &hostGroups_;
  Name &names_;
};

}  // namespace ostrane
