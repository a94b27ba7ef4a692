/*
 * Runs the requests that the server servlets share and leaves what differs to the subclass's
 * virtual methods. doGet() and doPost() match the path ending and give the runner a lambda,
 * through doData() for the table operations and doService() for the test. A change starts a
 * transaction on the context's connection and ends in changed(), as remove() shows, so the commit
 * comes before the notification.
 */
#include "ostrane/AlertServerServlet.hpp"

#include "Connection.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

AlertServerServlet::AlertServerServlet(Service &runner, yurn::Observable &observable,
                                       Sequence &sequence, const char *table, const char *topic)
    : runner_(runner), sequence_(sequence), observable_(observable), table_(table), topic_(topic) {}

void AlertServerServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.service = [this](ServiceContext &c) { list(c); };
    runner_.doData(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertServerServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  // A pointer to a virtual method still dispatches on the object, so &AlertServerServlet::create
  // reaches the subclass's create(). The pointer is copied into the stored lambda.
  auto data = [&](void (AlertServerServlet::*operation)(ServiceContext &)) {
    ctx.service = [this, operation](ServiceContext &c) { (this->*operation)(c); };
    runner_.doData(ctx);
  };
  if (yurn::Str::endsWithIgnoringCase(path, "/create")) {
    data(&AlertServerServlet::create);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/update")) {
    data(&AlertServerServlet::update);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/delete")) {
    data(&AlertServerServlet::remove);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/test")) {
    ctx.service = [this](ServiceContext &c) { test(c); };
    runner_.doService(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertServerServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  const long long id = number(ctx.req, "id");
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  // A table name cannot be a bound parameter, so it is formatted into the SQL; it comes from the
  // constructor, not from the request. An id without a row deletes nothing and is still announced.
  con.execute(yurn::Str::format("DELETE FROM %s WHERE id=?;", table_), id);
  changed(ctx);
}

void AlertServerServlet::test(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  std::optional<std::string> error = tryServer(ctx.req);
  std::string out = error ? "{\"status\":0,\"description\":\"" : "{\"status\":2,\"description\":\"";
  // The reason is free text and may hold quotes, hence the escaping. Both arms need one type,
  // hence the explicit views.
  String::appendJSON(out, error ? std::string_view(*error) : std::string_view("OK"));
  out += "\"}";
  writeJSON(ctx, out);
}

void AlertServerServlet::changed(ServiceContext &ctx) {
  // The commit has to come first: observers get this same connection and should read the rows as
  // committed.
  ctx.connection->commit();
  observable_.notifyObservers(topic_, ctx.connection);
}

void AlertServerServlet::answerId(ServiceContext &ctx, std::int64_t id) {
  std::string out;
  yurn::Str::appendf(out, "{\"id\":%lld}", static_cast<long long>(id));
  writeJSON(ctx, out);
}

void AlertServerServlet::requireStoredPassword(dunnel::Connection &con, long long id) const {
  dunnel::ResultSet &stored =
      con.executeQuery(yurn::Str::format("SELECT password FROM %s WHERE id=?", table_), id);
  // The column is read only after next() has found a row. A missing row, a NULL and an empty
  // password all end in the same refusal.
  if (!stored.next() || stored.getString(1).value_or("").empty())
    REFUSE(Refusal::kInvalid, "%s", "Username and password required");
}

void AlertServerServlet::writeJSON(ServiceContext &ctx, const std::string &out) {
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

long long AlertServerServlet::number(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formNumber(name, *value) : -1;
}

int AlertServerServlet::integer(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formInt(name, *value) : -1;
}

std::string AlertServerServlet::text(const yurn::HttpRequest &req, std::string_view name) {
  return std::string(req.getParameter(name).value_or(""));
}

}  // namespace ostrane
