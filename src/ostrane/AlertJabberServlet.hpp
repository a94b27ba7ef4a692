#pragma once
// The administrator's chat servers: the rows of table "jabberserver" that
// the alert manager sends its instant messages through. The end of the
// request path, compared ignoring letter case, picks the operation:
//   GET  ".../list"    [{"id":"N","hostname":"..","port":"N",
//                      "username":"..","password":""},...] by host name
//                      (the numbers as strings);
//   POST ".../create"  a new row from the form; {"id":N};
//   POST ".../update"  the row "id" from the form; empty body;
//   POST ".../delete"  the row "id"; empty body;
//   POST ".../test"    logs in on the server of the form, stored nowhere:
//                      {"status":2,"description":"OK"}, or status 0 and the
//                      reason, always with HTTP status 200;
//   anything else      404 {"error":"No such service"}.
// The form: "hostname", "port" (1 to 65535), "username" (the account's
// JID) and "password", both required. A stored password never goes back to
// the browser: the list shows it empty, and an update with an empty
// password keeps the stored one.
//
// Every operation needs an administrator ("Permission denied"); failures
// answer 500 {"error":"<name>: <message>"} through the runner. A change is
// committed on the runner's connection and then announced as "jabberserver
// change" with that connection, on which the alert manager rebuilds its
// chat client. Every value reaches SQL as a bound parameter.
//
// Threads: connector workers, any number at once; the servlet keeps no
// state. The test logs in with a client of its own, with the options and
// time-outs of the alert manager's client.

#include "core/XMPP.hpp"
#include "kernel/Servlet.hpp"

namespace yurn {
class Observable;
}

namespace ostrane {

class Sequence;
class Service;
struct ServiceContext;

class AlertJabberServlet final : public yurn::Servlet {
 public:
  // Each collaborator must outlive the servlet: runner runs the requests,
  // and tells administrators, changes are announced on observable and
  // new rows take their ids from sequence; the test logs in with options.
  AlertJabberServlet(Service &runner, yurn::Observable &observable, Sequence &sequence,
                     XMPP::Options options);
  AlertJabberServlet(const AlertJabberServlet &) = delete;
  AlertJabberServlet &operator=(const AlertJabberServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void list(ServiceContext &ctx);
  void create(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  void test(ServiceContext &ctx);
  // Commits the change begun on the context's connection and announces it.
  void changed(ServiceContext &ctx);

  Service &runner_;
  yurn::Observable &observable_;
  Sequence &sequence_;
  const XMPP::Options options_;
};

}  // namespace ostrane
