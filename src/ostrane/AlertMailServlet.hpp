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
//                      reason, always with HTTP status 200;
//   anything else      404 {"error":"No such service"}.
// The form: "hostname", "port" (1 to 65535), "enableSSL" (0 or 1),
// "enableAuthentication" (0 stores no user name and password, anything else
// requires both), "username", "password". A stored password never goes back
// to the browser: the list shows it empty, and an update with an empty
// password keeps the stored one.
//
// Every operation needs an administrator ("Permission denied"); failures
// answer 500 {"error":"<name>: <message>"} through the runner. A change is
// committed on the runner's connection and then announced as "mailserver
// change" with that connection, on which the alert manager rebuilds its
// mail client. Every value reaches SQL as a bound parameter.
//
// Threads: connector workers, any number at once; the servlet keeps no
// state. The test talks to the server with a client of its own, with the
// options and time-outs of the alert manager's client.

#include "core/SMTP.hpp"
#include "kernel/Servlet.hpp"

namespace yurn {
class Observable;
}

namespace ostrane {

class MessageFormats;
class Sequence;
class Service;
struct ServiceContext;

class AlertMailServlet final : public yurn::Servlet {
 public:
  // Each collaborator must outlive the servlet: runner runs the requests,
  // and tells administrators, changes are announced on observable, new
  // rows take their ids from sequence, and the test sends as the alert
  // sender of formats with options.
  AlertMailServlet(Service &runner, yurn::Observable &observable, Sequence &sequence,
                   MessageFormats &formats, SMTP::Options options);
  AlertMailServlet(const AlertMailServlet &) = delete;
  AlertMailServlet &operator=(const AlertMailServlet &) = delete;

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
  MessageFormats &formats_;
  const SMTP::Options options_;
};

}  // namespace ostrane
