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
//                      reason, always with HTTP status 200.
// The form: "hostname", "port" (1 to 65535), "username" (the account's
// JID) and "password", both required. A stored password never goes back to
// the browser: the list shows it empty, and an update with an empty
// password keeps the stored one.
//
// A change is announced as "jabberserver change" with the connection that
// committed it, on which the alert manager rebuilds its chat client. Every
// value reaches SQL as a bound parameter. The rest, administrators only,
// is AlertServerServlet's.
//
// Threads: connector workers, any number at once; the servlet keeps no
// state. The test logs in with a client of its own, with the options and
// time-outs of the alert manager's client.

#include "core/XMPP.hpp"
#include "ostrane/AlertServerServlet.hpp"

namespace ostrane {

class AlertJabberServlet final : public AlertServerServlet {
 public:
  // Each collaborator must outlive the servlet: runner runs the requests,
  // and tells administrators, changes are announced on observable and
  // new rows take their ids from sequence; the test logs in with options.
  AlertJabberServlet(Service &runner, yurn::Observable &observable, Sequence &sequence,
                     XMPP::Options options);

 private:
  void list(ServiceContext &ctx) override;
  void create(ServiceContext &ctx) override;
  void update(ServiceContext &ctx) override;
  std::optional<std::string> tryServer(const yurn::HttpRequest &req) override;

  const XMPP::Options options_;
};

}  // namespace ostrane
