#pragma once
// The session servlet: a small key-value store that the pages keep in the
// signed-in user's HTTP session, and the CSRF token they send with every
// POST. A store entry is the session attribute "session.<key>" (the whole
// name cut to 255 bytes); the end of the request path (ignoring case) picks
// the operation, for GET and POST alike:
//   ".../get"        {"<key>":"<value>",...}: every entry, or with repeated
//                    "key" only those keys (compared ignoring case), in the
//                    session's attribute order. "CSRFToken" is always among
//                    them and always holds the session's current id, which
//                    is what the login filter's CSRF check compares with;
//   ".../put"        stores every request parameter under its name (the last
//                    value of a repeated one); empty body. A value over 8192
//                    bytes, or more than 32 entries in all, stores nothing
//                    and answers 413 {"error":"..."};
//   ".../delete"     removes the entries of the repeated "key", or every
//                    entry without one; empty body;
//   ".../invalidate" ends the session and redirects to "/";
//   anything else    405 {"error":"No such service"}.
// A request without a session answers 404 {"error":"Session not found"};
// one without a user the model knows answers 500 as every runner does.
//
// Threads: connector workers, any number at once; the servlet keeps no
// state. The session guards its own attributes; the listing runs under the
// session's lock and only copies text.

#include "kernel/Servlet.hpp"

namespace ostrane {

class Service;
struct ServiceContext;

class SessionServlet final : public yurn::Servlet {
 public:
  // Requests run through runner, which must outlive the servlet.
  explicit SessionServlet(Service &runner);
  SessionServlet(const SessionServlet &) = delete;
  SessionServlet &operator=(const SessionServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void serve(ServiceContext &ctx);

  Service &runner_;
};

}  // namespace ostrane
