/*
 * Lets administrators maintain the table of chat servers and try out a login. create() and
 * update() pass the request through Form, whose constructor refuses bad input, then write the row
 * inside a transaction and call changed(). list() builds its JSON by hand from the rows, without
 * the password. tryServer() uses neither Form nor the table and hands the typed values straight to
 * XMPP::test().
 */
#include "ostrane/AlertJabberServlet.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Connection.hpp"
#include "core/AlertManager.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "ostrane/Service.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The create and update form, checked in the order the messages promise.
struct Form {
  // keepPassword lets the password be empty.
  Form(const yurn::HttpRequest &req, bool keepPassword)
      : port(AlertServerServlet::integer(req, "port")),
        hostname(AlertServerServlet::text(req, "hostname")),
        username(AlertServerServlet::text(req, "username")),
        password(AlertServerServlet::text(req, "password")) {
    // The first check that fails raises out of the constructor, so a Form that exists has passed
    // them all. Ports 0 and 65536 are refused, 1 and 65535 accepted.
    if (port < 1 || port > 65535) REFUSE(Refusal::kInvalid, "Invalid port: %d", port);
    if (hostname.empty()) REFUSE(Refusal::kInvalid, "%s", "Hostname or IP is required");
    formLength("hostname", hostname, AlertServerServlet::kLongestText);
    // keepPassword excuses an empty password only; an empty user name is refused either way.
    if (username.empty() || (password.empty() && !keepPassword))
      REFUSE(Refusal::kInvalid, "%s", "Username and password required");
    formLength("username", username, AlertServerServlet::kLongestText);
    formLength("password", password, AlertServerServlet::kLongestText);
  }

  int port;
  std::string hostname;
  std::string username;
  std::string password;
};

}  // namespace

AlertJabberServlet::AlertJabberServlet(Service &runner, yurn::Observable &observable,
                                       Sequence &sequence, XMPP::Options options)
    : AlertServerServlet(runner, observable, sequence, "jabberserver",
                         AlertManager::kJabberServerChangeTopic),
      options_(std::move(options)) {}

void AlertJabberServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The password column is not read: it never leaves the server.
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      "SELECT id, hostname, port, uname FROM jabberserver ORDER BY hostname");
  std::string out = "[";
  while (rows.next()) {
    // The text is just "[" before the first row, so its size of 1 means no comma yet; without rows
    // the result is "[]".
    if (out.size() > 1) out += ',';
    yurn::Str::appendf(out, "{\"id\":\"%lld\",\"hostname\":\"", rows.getLLong(1));
    // The quotes stand in the literals around this call, and a NULL column is shown as an empty
    // string.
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
  // Taken once the form has been accepted, so a refused form uses up no id.
  const std::int64_t id = sequence_.next();
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute(
      "INSERT INTO jabberserver(id, hostname, port, uname, password) VALUES(?, ?, ?, ?, ?);", id,
      form.hostname, form.port, form.username, form.password);
  // Must follow the INSERT: the alert manager rebuilds its client on this announcement and has to
  // find the new row. The id is answered last, after the change went through.
  changed(ctx);
  answerId(ctx, id);
}

void AlertJabberServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The form never shows the stored password, so an empty one keeps it.
  Form form(ctx.req, true);
  const long long id = number(ctx.req, "id");
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  if (form.password.empty()) {
    // Runs inside the transaction, ahead of an UPDATE that does not name the password column and
    // so leaves the stored value alone.
    requireStoredPassword(con, id);
    con.execute("UPDATE jabberserver SET hostname=?, port=?, uname=? WHERE id=?;", form.hostname,
                form.port, form.username, id);
  } else {
    con.execute("UPDATE jabberserver SET hostname=?, port=?, uname=?, password=? WHERE id=?;",
                form.hostname, form.port, form.username, form.password, id);
  }
  changed(ctx);
}

std::optional<std::string> AlertJabberServlet::tryServer(const yurn::HttpRequest &req) {
  XMPP::Server server;
  server.port = integer(req, "port");
  server.hostname = text(req, "hostname");
  server.uname = text(req, "username");
  // An empty field gives an empty string, not null, so a SASL token is still made and the chat
  // server decides on the login.
  server.password = text(req, "password");
  return XMPP::test(server, options_);
}

}  // namespace ostrane
