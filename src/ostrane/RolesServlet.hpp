#pragma once
// The roles servlet: an administrator keeps the roles that grant users
// rights, each with a name, a description, an admin and an active flag,
// rows of permission bits on hosts and host groups, and member users. The
// end of the request path (ignoring case) picks the operation:
//   GET  ".../list"         the roles as the access manager prints them,
//                           or the one role of "id";
//   GET  anything else      the page "/admin/roles/index.csp";
//   POST "create"           "name", "admin", "active", optional
//                           "description", the row form, repeated "userid":
//                           {"id":<new id>};
//   POST "update"           "id", "name", "description", "admin", "active",
//                           the row form: replaces the rows;
//   POST "delete"           "id", not of a built-in role;
//   POST "adduser"          "id", repeated "userid";
//   POST "removeuser"       "id", repeated "userid"; nobody takes himself
//                           out of the built-in admin role;
//   POST "updateactive"     "id", "active", not of a built-in role;
//   POST anything else      404 {"error":"No such service"}.
// The row form: "rolerowscount" rows, row i carrying the repeated
// "hosts<i>", "hostgroups<i>" and "permission<i>". Flags are true for
// "true", "on" or "1" in any case. The built-in administrator role keeps
// its admin and active flags.
//
// Every operation needs an administrator. Each change runs in one
// transaction on the request's pooled connection and then notifies "role
// change" with it, so that the access manager reads the roles again; a
// failure rolls back, notifies nothing and answers 500 {"error":"..."}.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own.

#include <cstdint>
#include <functional>

#include "kernel/Servlet.hpp"

namespace dunnel {
class Connection;
}

namespace yurn {
class Observable;
}

namespace ostrane {

class AccessManager;
class Sequence;
class Service;
struct ServiceContext;

class RolesServlet final : public yurn::Servlet {
 public:
  // Requests run through runner; access tells administrators and prints
  // the roles; changes are announced on observable; new ids come from
  // sequence. All must outlive the servlet.
  RolesServlet(Service &runner, AccessManager &access, yurn::Observable &observable,
               Sequence &sequence);
  RolesServlet(const RolesServlet &) = delete;
  RolesServlet &operator=(const RolesServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  // Runs steps in a transaction on the request's connection, commits and
  // notifies; rolls back and passes on what steps raised.
  void change(ServiceContext &ctx, const std::function<void(dunnel::Connection &con)> &steps);
  // The role rows of the request's row form for roleid.
  void insertRoleRows(ServiceContext &ctx, std::int64_t roleid);
  // The "userid" values as members of roleid; none is an error when
  // required.
  void insertMembers(ServiceContext &ctx, std::int64_t roleid, bool required);

  void create(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  void addUser(ServiceContext &ctx);
  void removeUser(ServiceContext &ctx);
  void updateActive(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  yurn::Observable &observable_;
  Sequence &sequence_;
};

}  // namespace ostrane
