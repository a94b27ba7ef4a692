#pragma once
// The runner of every servlet of the web interface and of the JSON API. A
// servlet's handler describes the request in a ServiceContext on its own
// stack, picks the operation and hands the context to one runner, which
// identifies the user, lends a pooled database connection or loads a server
// page as the runner's kind asks, runs the operation and turns every failure
// into exactly one error answer: the container's HTML error page, or
// {"error":"..."} for a JSON endpoint.
//
// Runners run on connector worker threads, any number at once; the runner
// object keeps no state of its own beyond its two collaborators, which must
// outlive it, and the bound of its connections' lock waits. Each call takes
// its own pooled connection, whose statements wait for a lock another
// session holds no longer than that bound (LockWait): past it the request
// fails with the database's text instead of holding its worker for good.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/LockWait.hpp"
#include "exceptions/Exception.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
}  // namespace dunnel

namespace yurn {
class HttpRequest;
class HttpResponse;
class ServerPage;
}  // namespace yurn

namespace ostrane {

class AccessManager;

// One entry of a servlet's form validation table. The servlet's prepare
// operation walks the table; the usual rule is that a non-empty value longer
// than maximum, or an empty value of a required entry, throws
// ServletException naming the field.
struct FormField {
  std::string_view name;                  // the request parameter
  std::optional<std::string_view> value;  // nullopt when absent
  bool required = false;
  int maximum = 0;              // longest accepted value in bytes
  std::string_view errorKey{};  // the field's error slot on a form page; empty for none
};

// One runner call's record, on the handler's stack.
struct ServiceContext {
  using Operation = std::function<void(ServiceContext &ctx)>;
  // Validates the request before the operation; false rejects it.
  using Check = std::function<bool(ServiceContext &ctx)>;

  ServiceContext(yurn::HttpRequest &request, yurn::HttpResponse &response)
      : req(request), res(response) {}
  ServiceContext(const ServiceContext &) = delete;
  ServiceContext &operator=(const ServiceContext &) = delete;

  yurn::HttpRequest &req;
  yurn::HttpResponse &res;
  // Context-relative path of the server page template, for the runners that
  // load one.
  std::string templatePath;
  // Where doPost sends the client after a successful form post.
  std::string redirect;
  // The work to do; every runner but doPage requires it.
  Operation service;
  Check prepare;
  std::span<FormField> form;
  // Failures answer {"error":"..."} instead of the HTML error page.
  bool json = false;

  // Set by the runner for the call.
  std::int64_t userid = -1;
  // Loaded from templatePath by the runner; belongs to the response.
  yurn::ServerPage *page = nullptr;
  // Lent by the runner for the call; the operation must not close it.
  dunnel::Connection *connection = nullptr;
};

// A request refused for good: asked again it gets the same answer. What it
// names does not exist (kNotFound), the user may not see or change it
// (kNotAllowed), or its address holds a value the servlet does not take
// (kInvalid). The runner answers with that status: a JSON endpoint with
// {"error":"ServletException: <message>"} as for any ServletException, a
// page with the container's error page holding the message, which is then
// written for people.
class Refusal : public yurn::ServletException {
 public:
  static constexpr int kInvalid = 400;
  static constexpr int kNotAllowed = 403;
  static constexpr int kNotFound = 404;

  Refusal(int status, const char *function, const char *file, int line, const char *format,
          ...) noexcept __attribute__((format(printf, 6, 7)));
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// REFUSE(Refusal::kNotFound, "Host %lld not found", id);
#define REFUSE(status, ...) \
  throw ::ostrane::Refusal(status, __func__, __FILE__, __LINE__, __VA_ARGS__)

// The number that text, the value of the address's parameter name, holds: a
// value that is no whole number (digits with an optional sign, nothing
// more), or one beyond 64 bits or, for addressInt, 32 bits, raises Refusal
// kInvalid "Invalid '<name>' parameter: <text>".
long long addressNumber(std::string_view name, std::string_view text);
int addressInt(std::string_view name, std::string_view text);
// addressNumber for a parameter that names a record: a negative value is
// refused the same way, for no record has one.
long long addressId(std::string_view name, std::string_view text);
// The id that the address's parameter name gives to a page that shows
// nothing chosen without one: nullopt when the parameter is absent or
// empty; a value addressId does not take is refused as it refuses it, so
// that the page never shows "nothing chosen" for an id it was given.
std::optional<long long> pageAddressId(const yurn::HttpRequest &req, std::string_view name);

// The number that text, the value of the posted form field name, holds: a
// value that is no whole number, or one beyond 64 bits or, for formInt, 32 bits,
// is the user's error and raises Refusal kInvalid "<name>: For input string
// <text>" ("<name>: require a value." for an empty one), which the pages
// show beside the field the name gives.
long long formNumber(std::string_view name, std::string_view text);
int formInt(std::string_view name, std::string_view text);
// Raises Refusal kInvalid "<name>: Input too long (max <maximum> characters)"
// when text, the value of the posted form field name, holds more than
// maximum bytes: each text is bounded by its column and the form's field,
// and a longer one would fail in the database as the server's error.
void formLength(std::string_view name, std::string_view text, int maximum);
// The number of rows that the posted form field name announces, -1 when
// absent; a value formInt does not take is refused as it refuses it. Every
// announced row is written even when no parameter fills it, so a count is
// bounded by the parameters the request may hold (its maxParameters, else
// the connector's default) and one above is refused with Refusal kInvalid
// "<name>: Invalid value <count> (at most <bound>)".
int formRowCount(const yurn::HttpRequest &req, std::string_view name);
// The bytes a TEXT column holds in MariaDB, the least of the databases: the
// bound of a text that no form field bounds tighter.
inline constexpr int kTextColumn = 65535;

class Service {
 public:
  // Users are identified and administrators told through access, database
  // connections come from pool.
  Service(AccessManager &access, dunnel::ConnectionPool &pool) : access_(access), pool_(pool) {}
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // A bound of the tests' own for the lent connections' lock waits.
  void setLockWait(std::chrono::milliseconds wait) { lockWait_.set(wait); }

  // Each runner first sets ctx.userid; a request without a user the model
  // knows answers 500 "ServletException: Cannot get authenticated user".
  // Loading a page answers 500 "ServletException: Cannot load server page"
  // when the template does not resolve; taking a connection answers 500
  // "SQLException: Connection not available" when the pool has none free.
  // After those steps any exception answers 500 "<name>: <message>", and the
  // connection goes back to the pool in every case; a Refusal answers its
  // own status instead of 500. Nothing is raised but
  // AssertException for a missing operation or template.

  // A page: load it, run service when set, write the page.
  void doPage(ServiceContext &ctx);
  // doPage for administrators; any other user gets the error page 403.
  void doAdminPage(ServiceContext &ctx);
  // No connection, no page: prepare when set (its result is not used; a
  // prepare that rejects input must throw), then service.
  void doService(ServiceContext &ctx);
  // doService with a connection in ctx.connection.
  void doData(ServiceContext &ctx);
  // A form post with a connection: when prepare is unset or accepts, service
  // and a redirect to ctx.redirect; when prepare rejects, the page with
  // "Has_Error" = "true".
  void doPost(ServiceContext &ctx);
  // A page with a connection: load the page, take the connection, run
  // service, write the page.
  void doDataPage(ServiceContext &ctx);

  // Raises Refusal kNotAllowed "Permission denied" unless the user of ctx is
  // an administrator.
  void requireAdministrator(const ServiceContext &ctx) const;

  // The one way a servlet or runner reports a failure: the message goes to
  // the context's log, then to the client as the container's error page, or
  // with ctx.json as {"error":"..."} with the buffered output dropped, the
  // message without trailing white space, entity-encoded and JSON-escaped.
  // Sets no content type for JSON. Once the response is committed only the
  // log line is written.
  static void sendError(ServiceContext &ctx, int status, const char *format, ...)
      __attribute__((format(printf, 3, 4)));
  // Ends the request's session, if it has one, and redirects to "/"; without
  // a session it does nothing.
  static void logout(ServiceContext &ctx);

 private:
  // Sets ctx.userid; false, having answered, when there is no user.
  bool identify(ServiceContext &ctx);
  // Loads ctx.page with the user's values; false, having answered, when it
  // cannot.
  bool loadPage(ServiceContext &ctx);
  // Runs steps, answering any exception they raise.
  static void guarded(ServiceContext &ctx, const std::function<void()> &steps);
  // Runs steps guarded with a pooled connection lent in ctx; answers 500
  // when the pool has none.
  void withConnection(ServiceContext &ctx, const std::function<void()> &steps);

  AccessManager &access_;
  dunnel::ConnectionPool &pool_;
  LockWait lockWait_;
};

}  // namespace ostrane
