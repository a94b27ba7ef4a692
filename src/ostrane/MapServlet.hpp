#pragma once
// The map servlet: the dictionaries the pages and API clients need to show
// and filter the other views, as one JSON object {"map":{...}}. The end of
// the request path (ignoring case) picks what is printed, in this order of
// tests:
//   ".../map"                 every dictionary both ways, then the event,
//                             user, service and service group lists;
//   ".../map/event"           the event types of the service types named by
//                             "servicetypeid" (all types when absent);
//   ".../map/user"            the users with mail and chat addresses, for an
//                             administrator only (others get []);
//   ".../map/user/remote"     the signed-in user's login name;
//   ".../map/service"         service names with their types, and
//   ".../map/servicegroup"    service group names, both of the host "hostid"
//                             or the host group "hostgroupid" or of every
//                             host the user may view;
//   contains "/map/id"        dictionaries code -> text ("/id/<key>" for one);
//   contains "/map/name"      dictionaries text -> code ("/name/<key>" for
//                             one);
//   anything else             nothing: {"map":{}}.
// The dictionaries: range, servicetype, statisticstype, statetype, action,
// operator, host, hostgroup, hoststatus, hostplatform, hostmachine and
// permission; codes are printed as quoted strings both ways.
//
// Hosts, host groups, platforms, machines, services and service groups are
// cut by the View permission of the signed-in user. GET and POST answer
// alike; every request runs through the runner with a pooled connection, and
// a failure (a "hostid" that is not a number, a database error) answers 500
// {"error":"..."}. The answer is built whole before its first byte, which
// asks for gzip.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. The host and host-group walks copy ids and names out of the
// caches and ask the access manager only after each object is given back;
// SQL runs on the request's own connection with no model object held.

#include "kernel/Servlet.hpp"

namespace ostrane {

class AccessManager;
class HostGroups;
class Hosts;
class Name;
class Service;
struct ServiceContext;

class MapServlet final : public yurn::Servlet {
 public:
  // Requests run through runner; hosts and host groups are read from hosts
  // and hostGroups with their names from names, and access cuts them per
  // user. All must outlive the servlet.
  MapServlet(Service &runner, AccessManager &access, Hosts &hosts, HostGroups &hostGroups,
             Name &names);
  MapServlet(const MapServlet &) = delete;
  MapServlet &operator=(const MapServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  class Printer;

  void serve(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  Hosts &hosts_;
  HostGroups &hostGroups_;
  Name &names_;
};

}  // namespace ostrane
