#pragma once
// The administrator's mail servers: the rows of table "mailserver" that the
// alert manager sends its mail through. The end of the request path,
// compared ignoring letter case, picks the operation:
//   GET  ".../list"    [{"id":N,"hostname":"..","port":N,"username":"..",
//                      "password":"","enableSSL":N},...] by host name;
//   POST ".../create"  a new row from the form; {"id":N};
//   POST ".../update"  the row "id" from the form; empty body;
//   POST ".../delete"  the row "id"; empty body;
//   POST ".../test"    the server of the form, stored nowhere:
//                      {"status":2,"description":"OK"}, or status 0 and the
//                      reason, always with HTTP status 200.
// The form: "hostname", "port" (1 to 65535), "enableSSL" (0 or 1),
// "enableAuthentication" (0 stores no user name and password, anything else
// requires both), "username", "password". A stored password never goes back
// to the browser: the list shows it empty, and an update with an empty
// password keeps the stored one.
//
// A change is announced as "mailserver change" with the connection that
// committed it, on which the alert manager rebuilds its mail client. Every
// value reaches SQL as a bound parameter. The rest, administrators only,
// is AlertServerServlet's.
//
// Threads: connector workers, any number at once; the servlet keeps no
// state. The test talks to the server with a client of its own, with the
// options and time-outs of the alert manager's client.

#include "core/SMTP.hpp"
#include "ostrane/AlertServerServlet.hpp"

namespace ostrane {

class MessageFormats;

class AlertMailServlet final : public AlertServerServlet {
 public:
  // Each collaborator must outlive the servlet: runner runs the requests,
  // and tells administrators, changes are announced on observable, new
  // rows take their ids from sequence, and the test sends as the alert
  // sender of formats with options.
  AlertMailServlet(Service &runner, yurn::Observable &observable, Sequence &sequence,
                   MessageFormats &formats, SMTP::Options options);

 private:
  void list(ServiceContext &ctx) override;
  void create(ServiceContext &ctx) override;
  void update(ServiceContext &ctx) override;
  std::optional<std::string> tryServer(const yurn::HttpRequest &req) override;

  MessageFormats &formats_;
  const SMTP::Options options_;
};

}  // namespace ostrane
