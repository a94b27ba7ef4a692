#pragma once
// What the administrator's mail and chat server servlets share: the
// dispatch on the end of the request path (compared ignoring letter case),
// the deletion of a row, the answer of a server test, and the commit and
// announcement of a change. Each servlet gives its table's list, its form
// and its test:
//   GET  ".../list"    the rows, by the servlet's list();
//   POST ".../create"  create(); ".../update" update();
//   POST ".../delete"  the row "id" of the table; empty body;
//   POST ".../test"    tryServer() on the request's form:
//                      {"status":2,"description":"OK"}, or status 0 and the
//                      reason, always with HTTP status 200;
//   anything else      404 {"error":"No such service"}.
// Every operation needs an administrator ("Permission denied"); failures
// answer 500 {"error":"<name>: <message>"} through the runner. The test
// runs without a pooled connection, since it may wait long on a slow server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/Servlet.hpp"

namespace dunnel {
class Connection;
}

namespace yurn {
class HttpRequest;
class Observable;
}  // namespace yurn

namespace ostrane {

class Sequence;
class Service;
struct ServiceContext;

class AlertServerServlet : public yurn::Servlet {
 public:
  AlertServerServlet(const AlertServerServlet &) = delete;
  AlertServerServlet &operator=(const AlertServerServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

  // The longest host name, user name and password of a server's form, as
  // the page bounds them.
  static constexpr int kLongestText = 255;

  // The form's parameters. A number: -1 when absent; a present value that
  // is no number, an empty one too, is refused as the user's error.
  static long long number(const yurn::HttpRequest &req, std::string_view name);
  static int integer(const yurn::HttpRequest &req, std::string_view name);
  // A text: empty when absent.
  static std::string text(const yurn::HttpRequest &req, std::string_view name);

 protected:
  // Each collaborator must outlive the servlet: runner runs the requests
  // and tells administrators, new rows take their ids from sequence, and a
  // change is announced as topic on observable. table is the servers'
  // table, a constant of the servlet.
  AlertServerServlet(Service &runner, yurn::Observable &observable, Sequence &sequence,
                     const char *table, const char *topic);

  virtual void list(ServiceContext &ctx) = 0;
  virtual void create(ServiceContext &ctx) = 0;
  virtual void update(ServiceContext &ctx) = 0;
  // Tries the server that the request's form names, storing nothing: the
  // reason it failed, or nothing when it answered as it should.
  virtual std::optional<std::string> tryServer(const yurn::HttpRequest &req) = 0;

  // Commits the change begun on the context's connection and announces it.
  void changed(ServiceContext &ctx);
  // Answers the id of a row just created: {"id":N}.
  static void answerId(ServiceContext &ctx, std::int64_t id);
  // Raises "Username and password required" unless the row id holds a
  // password, which an update with an empty password keeps.
  void requireStoredPassword(dunnel::Connection &con, long long id) const;
  static void writeJSON(ServiceContext &ctx, const std::string &out);

  Service &runner_;
  Sequence &sequence_;

 private:
  void remove(ServiceContext &ctx);
  void test(ServiceContext &ctx);

  yurn::Observable &observable_;
  const char *const table_;
  const char *const topic_;
};

}  // namespace ostrane
