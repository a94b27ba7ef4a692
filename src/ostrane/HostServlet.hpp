#pragma once
// The host administration servlet: the administrator's pages of the hosts
// and their JSON endpoints, dispatched on the end of the request path
// ignoring case:
//   GET  ".../list"    every cached host with its address and state;
//   GET  ".../get"     one host's settings, its agent password left out;
//   POST ".../update"  changes one host's settings, all of them or none;
//   POST ".../delete"  deletes hosts by "id", or those silent for longer
//                      than "inactive" seconds, and answers once the
//                      database has: a refused delete fails the request;
//   POST ".../test"    tries the agent's "/_ping" with the edit form's
//                      address and credentials (never a GET: the
//                      credentials must not travel in a URL);
//   POST ".../action"  asks a host's agent to start, stop, restart, monitor
//                      or unmonitor services.
// A GET ending in "/edit" renders "/admin/hosts/crud.csp", any other GET
// "/admin/hosts/index.csp"; a GET of ".../test" and a POST of another ending
// answer 404 {"error":"No such service"}.
//
// Everything but ".../action" is for administrators; an action needs the
// Service Actions permission on the host. Agent passwords are read from the
// form body only and are never printed. The servlet reads and changes the
// cached hosts only; it takes no database connection.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. "/get" and "/update" hold their one host while they work, the
// list and the inactive walk borrow each host in turn, and hosts are deleted
// only after the walk. An action marks the services with its host borrowed
// and gives the host back before it talks to the agent, so that a slow agent
// holds no lock.

#include <cstdint>

#include "kernel/Servlet.hpp"

namespace ostrane {

class AccessManager;
class HeartbeatTask;
class Hosts;
class Name;
class Service;
struct ServiceContext;

class HostServlet final : public yurn::Servlet {
 public:
  // Requests run through runner; hosts come from hosts with their names
  // from names, access tells administrators and permissions, and heartbeat
  // the default report skew. All must outlive the servlet.
  HostServlet(Service &runner, AccessManager &access, Hosts &hosts, Name &names,
              HeartbeatTask &heartbeat);
  HostServlet(const HostServlet &) = delete;
  HostServlet &operator=(const HostServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  // The form of "/update", checked before it runs; raises ServletException
  // naming the first field that fails.
  void check(ServiceContext &ctx);
  void list(ServiceContext &ctx);
  void get(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  void removeInactive(ServiceContext &ctx, std::int64_t cutoff);
  void test(ServiceContext &ctx);
  void action(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  Hosts &hosts_;
  Name &names_;
  HeartbeatTask &heartbeat_;
};

}  // namespace ostrane
