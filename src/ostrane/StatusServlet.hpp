#pragma once
// The host status servlet: the status pages of the web interface and three
// JSON endpoints over the cached model, dispatched on the end of the request
// path ignoring case:
//   ".../get"      one host with its agent and platform data, its services
//                  and their statistics;
//   ".../list"     the filtered, paged and sorted hosts;
//   ".../summary"  the hosts counted by state, for the dashboard's chart.
// Any other ending renders "/status/hosts/detail.csp" (a GET ending in
// "/detail" with a non-empty "id") or "/status/hosts/index.csp", and a POST
// to it answers 404 {"error":"No such service"}.
//
// Every signed-in user may call it; each host is cut by the access manager's
// View permission, and "serviceactions" tells Service Actions. It reads only
// the cached model and takes no database connection. The JSON answers ask
// for gzip before their first byte.
//
// Threads: connector workers, any number at once; the servlet keeps no state
// of its own. The list and the summary read the hosts the user may view
// from the access manager first, holding no host; the list then walks the
// hosts' listings in order, holding no lock (Hosts::mapSort), the
// summary borrows each host in turn, "/get" keeps its one host borrowed
// until the answer is built, and the host group filter borrows each named
// group in turn. Answers are built in memory and written
// after every lock is given back.

#include <string_view>

#include "kernel/Servlet.hpp"

namespace ostrane {

class AccessManager;
class HostGroups;
class Hosts;
class Name;
class Service;
struct ServiceContext;

class StatusServlet final : public yurn::Servlet {
 public:
  // Requests run through runner; hosts and groups are read from hosts and
  // hostGroups with their names from names, and access cuts them per user.
  // All must outlive the servlet.
  StatusServlet(Service &runner, AccessManager &access, Hosts &hosts, HostGroups &hostGroups,
                Name &names);
  StatusServlet(const StatusServlet &) = delete;
  StatusServlet &operator=(const StatusServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

  // The host sort field of a "sort" value by its first letter (l h e c m s,
  // either case): 0 led, 1 hostname, 2 events, 3 cpu, 4 mem, 5 status.
  // Raises Refusal kInvalid "Invalid 'sort' parameter value: %s" otherwise.
  static int parseHostSort(std::string_view value);
  // The name of a host sort field; AssertException outside 0..5.
  static std::string_view describeHostSort(int field);
  // The service sort field by first letter (l t n s e): 0 led, 1 type,
  // 2 name, 3 status, 4 events; Refusal as above otherwise.
  static int parseServiceSort(std::string_view value);
  // The name of a service sort field; AssertException outside 0..4.
  static std::string_view describeServiceSort(int field);

 private:
  void dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response, bool post);
  void list(ServiceContext &ctx);
  void get(ServiceContext &ctx);
  void summary(ServiceContext &ctx);
  // The host page only for a user who may view the host, and while it exists.
  void detailPage(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  Hosts &hosts_;
  HostGroups &hostGroups_;
  Name &names_;
};

}  // namespace ostrane
