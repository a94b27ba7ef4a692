/*
 * Lets administrators maintain the table of mail servers and try one out. Form reads and checks
 * the server's fields, while checkAccount() is a separate step because update() must first find
 * out whether the stored password is to be kept. An account is optional here: its two fields stay
 * null when authentication is off, and that null travels through the bound parameters into the
 * row. Both writes run in a transaction and are followed by changed(), while tryServer() passes
 * the typed values to SMTP::test() and stores nothing.
 */
#include "ostrane/AlertMailServlet.hpp"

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
// Without authentication the account is stored as NULL whatever was sent.
struct Form {
  explicit Form(const yurn::HttpRequest &req)
      : port(AlertServerServlet::integer(req, "port")),
        ssl(AlertServerServlet::integer(req, "enableSSL")),
        authentication(AlertServerServlet::integer(req, "enableAuthentication")),
        hostname(AlertServerServlet::text(req, "hostname")) {
    if (port < 1 || port > 65535) REFUSE(Refusal::kInvalid, "Invalid port: %d", port);
    // The flag is stored as sent, so it must be exactly 0 or 1; enableAuthentication is not
    // stored, and there every value but 0 means on.
    if (ssl != 0 && ssl != 1) REFUSE(Refusal::kInvalid, "Invalid SSL flag: %d", ssl);
    if (hostname.empty()) REFUSE(Refusal::kInvalid, "%s", "Hostname or IP is required");
    formLength("hostname", hostname, AlertServerServlet::kLongestText);
    // Only lengths are checked here. Whether the fields may be empty depends on the operation, so
    // checkAccount() must be called before the values are written.
    if (authentication != 0) {
      username = AlertServerServlet::text(req, "username");
      password = AlertServerServlet::text(req, "password");
      formLength("username", *username, AlertServerServlet::kLongestText);
      formLength("password", *password, AlertServerServlet::kLongestText);
    }
  }
  // Raises the refusal of an account without a user name or password;
  // keepPassword lets the password be empty.
  void checkAccount(bool keepPassword = false) const {
    // This return also guards the dereferences below: with authentication off both optionals hold
    // no value.
    if (authentication == 0) return;
    if (username->empty() || (password->empty() && !keepPassword))
      REFUSE(Refusal::kInvalid, "%s", "Username and password required");
  }

  int port;
  int ssl;
  int authentication;
  std::string hostname;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

}  // namespace

AlertMailServlet::AlertMailServlet(Service &runner, yurn::Observable &observable,
                                   Sequence &sequence, MessageFormats &formats,
                                   SMTP::Options options)
    : AlertServerServlet(runner, observable, sequence, "mailserver",
                         AlertManager::kMailServerChangeTopic),
      formats_(formats),
      options_(std::move(options)) {}

void AlertMailServlet::list(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // The password column is not read: it never leaves the server.
  dunnel::ResultSet &rows = ctx.connection->executeQuery(
      "SELECT id, hostname, port, uname, usessl FROM mailserver ORDER BY hostname");
  std::string out = "[";
  while (rows.next()) {
    if (out.size() > 1) out += ',';
    // Id and port are written as JSON numbers here, unlike in the chat server list, where they are
    // strings: row 7 on port 25 gives "id":7 and "port":25.
    yurn::Str::appendf(out, "{\"id\":%lld,\"hostname\":\"", rows.getLLong(1));
    String::appendJSON(out, rows.getString(2).value_or(""));
    yurn::Str::appendf(out, "\",\"port\":%d,\"username\":\"", rows.getInt(3));
    // A server stored without an account has a NULL user name, which is listed as an empty string.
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
  // Follows both form checks, so a refused form or account takes no number from the sequence.
  const std::int64_t id = sequence_.next();
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  con.execute(
      "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) VALUES(?, ?, ?, ?, ?, "
      "?);",
      id, form.hostname, form.port, form.username, form.password, form.ssl);
  // Comes after the INSERT so that the row is in place when the change is announced; the new id is
  // answered only after that.
  changed(ctx);
  answerId(ctx, id);
}

void AlertMailServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  Form form(ctx.req);
  const long long id = number(ctx.req, "id");
  // The form never shows the stored password, so an empty one keeps it.
  const bool keepPassword = form.password && form.password->empty();
  // With authentication off the password is null, not empty, so keepPassword is false and this
  // check returns at once. With it on, an empty password passes but an empty user name is still
  // refused.
  form.checkAccount(keepPassword);
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction();
  if (keepPassword) {
    // Checked in the same transaction as the UPDATE, which leaves the password column out so that
    // its value stays.
    requireStoredPassword(con, id);
    con.execute("UPDATE mailserver SET hostname=?, port=?, uname=?, usessl=? WHERE id=?;",
                form.hostname, form.port, form.username, form.ssl, id);
  } else {
    // Reached with a newly typed password or with authentication off. In the second case user name
    // and password are both bound as NULL, so switching authentication off erases the stored
    // account.
    con.execute(
        "UPDATE mailserver SET hostname=?, port=?, uname=?, password=?, usessl=? WHERE id=?;",
        form.hostname, form.port, form.username, form.password, form.ssl, id);
  }
  changed(ctx);
}

std::optional<std::string> AlertMailServlet::tryServer(const yurn::HttpRequest &req) {
  SMTP::Server server;
  server.port = integer(req, "port");
  // Absent means TLS: a test must not send an account in clear by default.
  server.useTLS = integer(req, "enableSSL") != 0;
  server.hostname = text(req, "hostname");
  server.username = text(req, "username");
  server.password = text(req, "password");
  // The outcome is handed back as it is, and the test uses the options given to the servlet at
  // construction.
  return SMTP::test(server, formats_, options_);
}

}  // namespace ostrane
