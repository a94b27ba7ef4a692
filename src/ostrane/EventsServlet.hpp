#pragma once
// The events report: the pages "/reports/events/index.csp" and
// "details.csp", and the JSON endpoints read straight from the database:
// "/list" (filtered, sorted and paged events), "/get" (one event with its
// notes), "/summary" (the last 24 hours in half-hour slots, one series per
// state), "/dismiss" (hides an event for the current user) and "/notice"
// (adds a note to an event). The endpoint is the end of the request path,
// compared ignoring letter case.
//
// A user sees the events of the hosts the access manager grants "View" on;
// dismissing and noting an event need "View" on its host too, and both
// change rows only by POST: a GET of "/dismiss" answers 405. Every value of
// the request reaches SQL as a bound parameter; the only text formatted into
// a statement is the access manager's host filter, whose ids the server made.
//
// Failures of the JSON endpoints answer {"error":"<name>: <message>"}
// through the runner. The servlet keeps no state of its own; its requests
// run on connector workers, any number at once, each on its own pooled
// connection.

#include <cstdint>
#include <functional>
#include <string_view>

#include "kernel/Servlet.hpp"
#include "ostrane/Service.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace ostrane {

class AccessManager;

class EventsServlet final : public yurn::Servlet {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // access and pool must outlive the servlet; now gives the time of the
  // summary and of a note.
  EventsServlet(AccessManager &access, dunnel::ConnectionPool &pool, Clock now = nullptr);
  EventsServlet(const EventsServlet &) = delete;
  EventsServlet &operator=(const EventsServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

  // The sort fields of the list: 0 "date", 1 "hostname", 2 "servicename",
  // 3 "event", 4 "note". parseSortField takes the first letter of a name, in
  // either case, and raises Refusal kInvalid "Invalid 'sort' parameter
  // value: %s" for another; describeSortField raises AssertException outside
  // 0 to 4.
  static int parseSortField(std::string_view name);
  static std::string_view describeSortField(int field);

 private:
  void dispatch(yurn::HttpRequest &request, yurn::HttpResponse &response, bool post);

  void list(ServiceContext &ctx);
  void get(ServiceContext &ctx);
  void summary(ServiceContext &ctx);
  void dismiss(ServiceContext &ctx);
  void notice(ServiceContext &ctx);
  // Raises Refusal kNotFound "Event with id %lld doesn't exist" unless the
  // event exists on a host the user may view.
  void checkEventVisible(ServiceContext &ctx, long long eventid);

  AccessManager &access_;
  Service runner_;
  Clock now_;
};

}  // namespace ostrane
