#include "ostrane/AlertMailServlet.hpp"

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
// Without authentication the account is stored as NULL whatever was sent.
struct Form {
  explicit Form(const yurn::HttpRequest &req)
      : port(integer(req, "port")),
        ssl(integer(req, "enableSSL")),
        authentication(integer(req, "enableAuthentication")),
        hostname(text(req, "hostname")) {
    if (port < 1 || port > 65535) THROW(yurn::ServletException, "Invalid port: %d", port);
    if (ssl != 0 && ssl != 1) THROW(yurn::ServletException, "Invalid SSL flag: %d", ssl);
    if (hostname.empty()) THROW(yurn::ServletException, "%s", "Hostname or IP is required");
    if (authentication != 0) {
      username = text(req, "username");
      password = text(req, "password");
    }
  }
  // Raises the refusal of an account without a user name or password;
  // keepPassword lets the password be empty.
  void checkAccount(bool keepPassword = false) const {
    if (authentication == 0) return;
    if (username->empty() || (password->empty() && !keepPassword))
      THROW(yurn::ServletException, "%s", "Username and password required");
  }

  int port;
  int ssl;
  int authentication;
  std::string hostname;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

void writeJSON(ServiceContext &ctx, const std::string &out) {
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace

AlertMailServlet::AlertMailServlet(Service &runner, yurn::Observable &observable,
                                   Sequence &sequence, MessageFormats &formats,
                                   SMTP::Options options)
    : runner_(runner),
      observable_(observable),
      sequence_(sequence),
      formats_(formats),
      options_(std::move(options)) {}

void AlertMailServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.service = [this](ServiceContext &c) { list(c); };
    runner_.doData(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertMailServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  auto data = [&](void (AlertMailServlet::*operation)(ServiceContext &)) {
    ctx.service = [this, operation](ServiceContext &c) { (this->*operation)(c); };
    runner_.doData(ctx);
  };
  if (yurn::Str::endsWithIgnoringCase(path, "/create")) {
    data(&AlertMailServlet::create);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/update")) {
    data(&AlertMailServlet::update);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/delete")) {
    data(&AlertMailServlet::remove);
  } else if (yurn::Str::endsWithIgnoringCase(path, "/test")) {
    // No connection: the test may wait long on a slow server.
    ctx.service = [this](ServiceContext &c) { test(c); };
    runner_.doService(ctx);
  } else {
    Service::sendError(ctx, 404, "No such service\n");
  }
}

void AlertMailServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The password column is not read: it never leaves the server.
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      "SELECT id, hostname, port, uname, usessl FROM mailserver ORDER BY hostname");
  std::string out = "[";
  while (rows.next()) {
    if (out.size() > 1) out += ',';
    yurn::Str::appendf(out, "{\"id\":%lld,\"hostname\":\"", rows.getLLong(1));
    String::appendJSON(out, rows.getString(2).value_or(""));
    yurn::Str::appendf(out, "\",\"port\":%d,\"username\":\"", rows.getInt(3));
    String::appendJSON(out, rows.getString(4).value_or(""));
    yurn::Str::appendf(out, "\",\"password\":\"\",\"enableSSL\":%d}", rows.getInt(5));
  }
  out += ']';
  writeJSON(ctx, out);
}

void AlertMailServlet::create(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  Form form(ctx.req);
  form.checkAccount();
  const std::int64_t id = sequence_.next();
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute(
      "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) VALUES(?, ?, ?, ?, ?, "
      "?);",
      id, form.hostname, form.port, form.username, form.password, form.ssl);
  changed(ctx);
  std::string out;
  yurn::Str::appendf(out, "{\"id\":%lld}", static_cast<long long>(id));
  writeJSON(ctx, out);
}

void AlertMailServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  Form form(ctx.req);
  const long long id = number(ctx.req, "id");
  // The form never shows the stored password, so an empty one keeps it.
  const bool keepPassword = form.password && form.password->empty();
  form.checkAccount(keepPassword);
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  if (keepPassword) {
    dunnel::ResultSet &stored = con.executeQuery("SELECT password FROM mailserver WHERE id=?", id);
    if (!stored.next() || stored.getString(1).value_or("").empty())
      THROW(yurn::ServletException, "%s", "Username and password required");
    con.execute("UPDATE mailserver SET hostname=?, port=?, uname=?, usessl=? WHERE id=?;",
                form.hostname, form.port, form.username, form.ssl, id);
  } else {
    con.execute(
        "UPDATE mailserver SET hostname=?, port=?, uname=?, password=?, usessl=? WHERE id=?;",
        form.hostname, form.port, form.username, form.password, form.ssl, id);
  }
  changed(ctx);
}

void AlertMailServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  const long long id = number(ctx.req, "id");
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute("DELETE FROM mailserver WHERE id=?;", id);
  changed(ctx);
}

void AlertMailServlet::test(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  SMTP::Server server;
  server.port = integer(ctx.req, "port");
  // Absent means TLS: a test must not send an account in clear by default.
  server.useTLS = integer(ctx.req, "enableSSL") != 0;
  server.hostname = text(ctx.req, "hostname");
  server.username = text(ctx.req, "username");
  server.password = text(ctx.req, "password");
  std::optional<std::string> error = SMTP::test(server, formats_, options_);
  std::string out = error ? "{\"status\":0,\"description\":\"" : "{\"status\":2,\"description\":\"";
  String::appendJSON(out, error ? std::string_view(*error) : std::string_view("OK"));
  out += "\"}";
  writeJSON(ctx, out);
}

void AlertMailServlet::changed(ServiceContext &ctx) {
  ctx.connection->commit();
  observable_.notifyObservers(AlertManager::kMailServerChangeTopic, ctx.connection);
}

}  // namespace ostrane
