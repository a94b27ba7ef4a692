#include "ostrane/AlertJabberServlet.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Connection.hpp"
#include "core/AccessManager.hpp"
#include "core/AlertManager.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// A number parameter: -1 when absent; a present value that is no number, an
// empty one too, raises NumberFormatException.
long long number(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? yurn::Str::parseLLong(std::string(*value).c_str()) : -1;
}

int integer(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? yurn::Str::parseInt(std::string(*value).c_str()) : -1;
}

std::string text(const yurn::HttpRequest &req, std::string_view name) {
  return std::string(req.getParameter(name).value_or(""));
}

// The create and update form, checked in the order the messages promise.
struct Form {
  // keepPassword lets the password be empty.
  Form(const yurn::HttpRequest &req, bool keepPassword)
      : port(integer(req, "port")),
        hostname(text(req, "hostname")),
        username(text(req, "username")),
        password(text(req, "password")) {
    if (port < 1 || port > 65535) THROW(yurn::ServletException, "Invalid port: %d", port);
    if (hostname.empty()) THROW(yurn::ServletException, "%s", "Hostname or IP is required");
    if (username.empty() || (password.empty() && !keepPassword))
      THROW(yurn::ServletException, "%s", "Username and password required");
  }

  int port;
  std::string hostname;
  std::string username;
  std::string password;
};

void writeJSON(ServiceContext &ctx, const std::string &out) {
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace

AlertJabberServlet::AlertJabberServlet(Service &runner, yurn::Observable &observable,
                                       Sequence &sequence, XMPP::Options options)
    : runner_(runner), observable_(observable), sequence_(sequence), options_(std::move(options)) {}

void AlertJabberServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.service = [this](ServiceContext &c) { list(c); };
    runner_.doData(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertJabberServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  auto data = [&](void (AlertJabberServlet::*operation)(ServiceContext &)) {
    ctx.service = [this, operation](ServiceContext &c) { (this->*operation)(c); };
    runner_.doData(ctx);
  };
  if (yurn::Str::endsWithIgnoringCase(path, "/create")) {
    data(&AlertJabberServlet::create);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/update")) {
    data(&AlertJabberServlet::update);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/delete")) {
    data(&AlertJabberServlet::remove);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/test")) {
    // No connection: a login reads its answers for seconds.
    ctx.service = [this](ServiceContext &c) { test(c); };
    runner_.doService(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertJabberServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The password column is not read: it never leaves the server.
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      "SELECT id, hostname, port, uname FROM jabberserver ORDER BY hostname");
  std::string out = "[";
  while (rows.next()) {
    if (out.size() > 1) out += ',';
    yurn::Str::appendf(out, "{\"id\":\"%lld\",\"hostname\":\"", rows.getLLong(1));
    String::appendJSON(out, rows.getString(2).value_or(""));
    yurn::Str::appendf(out, "\",\"port\":\"%d\",\"username\":\"", rows.getInt(3));
    String::appendJSON(out, rows.getString(4).value_or(""));
    out += "\",\"password\":\"\"}";
  }
  out += ']';
  writeJSON(ctx, out);
}

void AlertJabberServlet::create(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  Form form(ctx.req, false);
  const std::int64_t id = sequence_.next();
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute(
      "INSERT INTO jabberserver(id, hostname, port, uname, password) VALUES(?, ?, ?, ?, ?);", id,
      form.hostname, form.port, form.username, form.password);
  changed(ctx);
  std::string out;
  yurn::Str::appendf(out, "{\"id\":%lld}", static_cast<long long>(id));
  writeJSON(ctx, out);
}

void AlertJabberServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The form never shows the stored password, so an empty one keeps it.
  Form form(ctx.req, true);
  const long long id = number(ctx.req, "id");
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  if (form.password.empty()) {
    dunnel::ResultSet &stored =
        con.executeQuery("SELECT password FROM jabberserver WHERE id=?", id);
    if (!stored.next() || stored.getString(1).value_or("").empty())
      THROW(yurn::ServletException, "%s", "Username and password required");
    con.execute("UPDATE jabberserver SET hostname=?, port=?, uname=? WHERE id=?;", form.hostname,
                form.port, form.username, id);
  } else {
    con.execute("UPDATE jabberserver SET hostname=?, port=?, uname=?, password=? WHERE id=?;",
                form.hostname, form.port, form.username, form.password, id);
  }
  changed(ctx);
}

void AlertJabberServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  const long long id = number(ctx.req, "id");
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute("DELETE FROM jabberserver WHERE id=?;", id);
  changed(ctx);
}

void AlertJabberServlet::test(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  XMPP::Server server;
  server.port = integer(ctx.req, "port");
  server.hostname = text(ctx.req, "hostname");
  server.uname = text(ctx.req, "username");
  server.password = text(ctx.req, "password");
  std::optional<std::string> error = XMPP::test(server, options_);
  std::string out = error ? "{\"status\":0,\"description\":\"" : "{\"status\":2,\"description\":\"";
  String::appendJSON(out, error ? std::string_view(*error) : std::string_view("OK"));
  out += "\"}";
  writeJSON(ctx, out);
}

void AlertJabberServlet::changed(ServiceContext &ctx) {
  ctx.connection->commit();
  observable_.notifyObservers(AlertManager::kJabberServerChangeTopic, ctx.connection);
}

}  // namespace ostrane
