/*
 * Picks an operation from the end of the request path and hands it as a callback to the runner,
 * which identifies the user, borrows a connection and turns what the callback raises into an error
 * answer. The POST operations check for an administrator first and then pass their SQL to
 * change(), which runs it as one transaction and notifies the observers once it is committed. The
 * helpers for role rows and members write on that same connection, so they belong inside change(),
 * where a refusal halfway undoes the rows already written.
 */
#include "ostrane/RolesServlet.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/AccessManager.hpp"
#include "core/JSON.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The values of a repeated parameter in the order the request gave them.
std::vector<std::string_view> inRequestOrder(const ServiceContext &ctx, std::string_view name) {
  // The container hands the values over last first, so they are turned round; the inserts, and the
  // first bad value to be refused, then follow the form.
  std::vector<std::string_view> values = ctx.req.getParameterValues(name);
  std::reverse(values.begin(), values.end());
  return values;
}

// The number field name: -1 when missing; no number is refused.
long long formField(const ServiceContext &ctx, std::string_view name) {
  std::optional<std::string_view> value = ctx.req.getParameter(name);
  // A number that was sent comes back as it is, so a sent -1 looks the same as a missing field to
  // the callers.
  return value ? formNumber(name, *value) : -1;
}

// The view is copied because the parser wants a NUL-terminated text. The result is an int so that
// it can be bound to a statement as it stands: "on" gives 1.
int flag(std::string_view value) {
  return JSON::parseBoolParameterValue(std::string(value).c_str()) ? 1 : 0;
}

// A parameter that must be present, and not empty when filled.
std::string_view required(const ServiceContext &ctx, std::string_view name, bool filled = false) {
  std::optional<std::string_view> value = ctx.req.getParameter(name);
  // With filled left false an empty value passes, so "admin=" goes on to flag() while "name=" is
  // refused.
  if (!value || (filled && value->empty()))
    REFUSE(Refusal::kInvalid, "Missing required %.*s parameter", static_cast<int>(name.size()),
           name.data());
  return *value;
}

// The role's name and description as the page bounds them, which every
// database's column takes.
constexpr int kLongestText = 255;

// A role id that must be present and not negative.
long long roleId(const ServiceContext &ctx, const char *missing) {
  // A missing id arrives here as -1 and gets the same message as a negative one; 0 passes.
  long long id = formField(ctx, "id");
  if (id < 0) REFUSE(Refusal::kInvalid, "%s", missing);
  return id;
}

// A role or user the form names must exist: answering success for one that
// is not there would hide the administrator's mistake, and a membership of
// it would be refused by the database as a failure.
void requireRole(dunnel::Connection &con, long long id) {
  // No row from next() means no such role. The callers run this inside change(), so the refusal
  // also ends their transaction.
  if (!con.executeQuery("SELECT id FROM roles WHERE id=?;", id).next())
    REFUSE(Refusal::kNotFound, "Role id %lld not found", id);
}

// Checked for one user at a time inside the callers' loops: when the third of three ids is
// unknown, the two changes before it are rolled back.
void requireUser(dunnel::Connection &con, long long id) {
  if (!con.executeQuery("SELECT id FROM users WHERE id=?;", id).next())
    REFUSE(Refusal::kNotFound, "User id %lld not found", id);
}

}  // namespace

RolesServlet::RolesServlet(Service &runner, AccessManager &access, yurn::Observable &observable,
                           Sequence &sequence)
    : runner_(runner), access_(access), observable_(observable), sequence_(sequence) {}

void RolesServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/list")) {
    ctx.templatePath = "/admin/roles/index.csp";
    runner_.doAdminPage(ctx);
    return;
  }
  // Set before the runner starts, since even a failure to identify the user must be answered as
  // JSON.
  ctx.json = true;
  // The administrator check stands inside the callback because the runner fills in the user id
  // just before calling it. addressNumber is called for its refusal alone: its result is dropped,
  // and the access manager gets the whole request.
  ctx.service = [this](ServiceContext &c) {
    runner_.requireAdministrator(c);
    // The one role of an id, which must be a number.
    if (std::optional<std::string_view> id = c.req.getParameter("id"); id && !id->empty())
      addressNumber("id", *id);
    c.res.setContentType("application/json");
    access_.json(c.req, c.res);
  };
  runner_.doData(ctx);
}

void RolesServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  // None of the six names is the ending of another, so the order of the tests does not matter: a
  // path ending in "updateactive" does not end in "update".
  if (yurn::Str::endsWithIgnoringCase(path, "create"))
    ctx.service = [this](ServiceContext &c) { create(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "update"))
    ctx.service = [this](ServiceContext &c) { update(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "delete"))
    ctx.service = [this](ServiceContext &c) { remove(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "adduser"))
    ctx.service = [this](ServiceContext &c) { addUser(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "removeuser"))
    ctx.service = [this](ServiceContext &c) { removeUser(c); };
  else if (yurn::Str::endsWithIgnoringCase(path, "updateactive"))
    ctx.service = [this](ServiceContext &c) { updateActive(c); };
  else {
    // Answered without the runner, so an unknown operation takes no connection from the pool.
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  runner_.doData(ctx);
}

void RolesServlet::change(ServiceContext &ctx,
                          const std::function<void(dunnel::Connection &con)> &steps) {
  // The runner sets the connection just for the time the operation runs, so change() must be
  // called from within one that doData started.
  dunnel::Connection &con = *ctx.connection;
  // Begun before the try, so that a failure to begin is not followed by a rollback of a
  // transaction that never started.
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    steps(con);
    // Part of the try, so a failed commit is rolled back like a failed step.
    con.commit();
  } catch (...) {
    // The rollback comes before the exception travels on, since the runner answers the error and
    // then gives the connection back.
    con.rollbackAfterFailure();
    throw;
  }
  // Outside the try because the change is stored by now and a rollback could no longer undo it.
  // Observers that read through this connection see the new roles.
  observable_.notifyObservers(AccessManager::kRoleChangeTopic, &con);
}

void RolesServlet::insertRoleRows(ServiceContext &ctx, std::int64_t roleid) {
  // A missing count gives -1, which like 0 means no rows. A count of 2 reads the fields ending in
  // 0 and 1, and a "hosts2" is ignored.
  const int count = formRowCount(ctx.req, "rolerowscount");
  if (count < 1) return;
  dunnel::Connection &con = *ctx.connection;
  // The four statements are prepared once, ahead of the loop, and bound anew for each row.
  dunnel::PreparedStatement &row =
      con.prepareStatement("INSERT INTO rolerow(id, roleid) VALUES(?, ?);");
  dunnel::PreparedStatement &host =
      con.prepareStatement("INSERT INTO rolerowhost(rolerowid, hostid) VALUES(?, ?);");
  dunnel::PreparedStatement &group =
      con.prepareStatement("INSERT INTO rolerowhostgroup(rolerowid, hostgroupid) VALUES(?, ?);");
  dunnel::PreparedStatement &permission =
      con.prepareStatement("INSERT INTO rolerowpermission(rolerowid, permission) VALUES(?, ?);");
  auto insert = [](dunnel::PreparedStatement &statement, std::int64_t rowid, long long value) {
    statement.setLLong(1, rowid);
    statement.setLLong(2, value);
    statement.execute();
  };
  for (int i = 0; i < count; i++) {
    // The row's own id is drawn first, because the host, group and permission entries below refer
    // to it.
    std::int64_t rowid = sequence_.next();
    insert(row, rowid, roleid);
    // For i = 1 the fields are "hosts1", "hostgroups1" and "permission1"; sending hosts1=4 and
    // hosts1=9 stores two host entries under one row id.
    std::string index = std::to_string(i);
    for (std::string_view value : inRequestOrder(ctx, "hosts" + index))
      insert(host, rowid, formNumber("hosts" + index, value));
    for (std::string_view value : inRequestOrder(ctx, "hostgroups" + index))
      insert(group, rowid, formNumber("hostgroups" + index, value));
    // Permissions are read as int, so a number beyond int's range is refused here although
    // insert() would take it.
    for (std::string_view value : inRequestOrder(ctx, "permission" + index))
      insert(permission, rowid, formInt("permission" + index, value));
  }
}

void RolesServlet::insertMembers(ServiceContext &ctx, std::int64_t roleid, bool required) {
  std::vector<std::string_view> users = inRequestOrder(ctx, "userid");
  // Creating a role without members is fine, while adding users without naming one is refused.
  if (users.empty()) {
    if (required) REFUSE(Refusal::kInvalid, "%s", "missing required userid parameters");
    return;
  }
  dunnel::PreparedStatement &member =
      ctx.connection->prepareStatement("INSERT INTO userroles(userid, roleid) VALUES(?, ?);");
  for (std::string_view value : users) {
    const long long userid = formNumber("userid", value);
    requireUser(*ctx.connection, userid);
    // Parameter 1 is the user here, but the role in removeUser's statement.
    member.setLLong(1, userid);
    member.setLLong(2, roleid);
    member.execute();
  }
}

void RolesServlet::create(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  // Drawn ahead of the insert, so that the rows, the members and the answer can all use it. A
  // request refused further down may leave a gap in the ids.
  std::int64_t id = sequence_.next();
  // A role without a name could not be told apart in any list.
  std::string_view name = required(ctx, "name", true);
  // The length counts bytes: 255 pass and 256 are refused, and a letter that UTF-8 writes in two
  // bytes counts twice.
  formLength("name", name, kLongestText);
  int admin = flag(required(ctx, "admin"));
  int active = flag(required(ctx, "active"));
  if (access_.hasRole(name))
    REFUSE(Refusal::kInvalid, "%s", "Role already exist. Please choose another name");
  std::optional<std::string_view> description = ctx.req.getParameter("description");
  if (description) formLength("description", *description, kLongestText);
  // The statement fixes builtin at 0, so a role made here does not get the protection of the
  // built-in ones.
  change(ctx, [&](dunnel::Connection &con) {
    con.execute(
        "INSERT INTO roles(id, role, description, admin, active, builtin) VALUES(?, ?, ?, ?, ?, "
        "0);",
        id, name, description, admin, active);
    insertRoleRows(ctx, id);
    insertMembers(ctx, id, false);
  });
  // Written after change() has returned, so the client learns the id of a committed role, for
  // example {"id":42}.
  std::string out;
  yurn::Str::appendf(out, "{\"id\":%lld}", static_cast<long long>(id));
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

void RolesServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  long long id = roleId(ctx, "Missing required role id parameter");
  // A role without a name could not be told apart in any list.
  std::string_view name = required(ctx, "name", true);
  formLength("name", name, kLongestText);
  std::optional<std::string_view> description = ctx.req.getParameter("description");
  // Unlike in create, the description must be sent, because the UPDATE overwrites the column in
  // any case; an empty one is accepted.
  if (!description) REFUSE(Refusal::kInvalid, "%s", "Missing required description parameter");
  formLength("description", *description, kLongestText);
  int admin = flag(required(ctx, "admin"));
  int active = flag(required(ctx, "active"));
  // The stored flags are read in the same transaction that changes them, and before anything is
  // deleted.
  change(ctx, [&](dunnel::Connection &con) {
    dunnel::ResultSet &stored =
        con.executeQuery("SELECT admin, builtin FROM roles WHERE id=?;", id);
    // Answering success for a role that is not there would hide the
    // administrator's mistake.
    if (!stored.next()) REFUSE(Refusal::kNotFound, "Role id %lld not found", id);
    // Without it nobody could administer the server any more.
    if (stored.getInt(1) && stored.getInt(2) && !(admin && active))
      REFUSE(Refusal::kInvalid, "%s",
             "The built-in administrator role must stay active and keep its admin flag");
    // The rows are replaced as a whole, not compared, and the new ones get new ids. A form without
    // "rolerowscount" leaves the role with no rows; a bad value in a later row brings the old ones
    // back through the rollback.
    con.execute("DELETE FROM rolerow WHERE roleid=?;", id);
    con.execute("UPDATE roles SET role=?, description=?, admin=?, active=? WHERE id=?;", name,
                *description, admin, active, id);
    insertRoleRows(ctx, id);
  });
}

void RolesServlet::remove(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  long long id = roleId(ctx, "Missing required role id parameter");
  if (access_.isBuiltinRole(id)) REFUSE(Refusal::kInvalid, "%s", "Built-in role cannot be deleted");
  change(ctx, [&](dunnel::Connection &con) {
    // A DELETE that matches no row succeeds, so the role is looked up first.
    requireRole(con, id);
    con.execute("DELETE FROM roles WHERE id=?;", id);
  });
}

void RolesServlet::addUser(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  change(ctx, [&](dunnel::Connection &con) {
    long long id = formField(ctx, "id");
    // Only -1 is caught here; another negative id goes on to requireRole.
    if (id == -1) REFUSE(Refusal::kInvalid, "%s", "missing required role id parameter");
    requireRole(con, id);
    insertMembers(ctx, id, true);
  });
}

void RolesServlet::removeUser(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  change(ctx, [&](dunnel::Connection &con) {
    long long id = formField(ctx, "id");
    std::vector<std::string_view> users = inRequestOrder(ctx, "userid");
    if (id == -1 || users.empty()) REFUSE(Refusal::kInvalid, "%s", "missing required parameters");
    requireRole(con, id);
    dunnel::PreparedStatement &member =
        con.prepareStatement("DELETE FROM userroles WHERE roleid=? AND userid=?;");
    for (std::string_view value : users) {
      long long userid = formNumber("userid", value);
      requireUser(con, userid);
      // All three conditions must hold, so administrators may leave other roles and remove others
      // from this one. When user 3 sends userid=7 and userid=3, the removal of 7 is undone as
      // well.
      if (userid == ctx.userid && access_.isBuiltinRole(id) && access_.isAdminRole(id))
        REFUSE(Refusal::kInvalid, "%s", "You cannot remove yourself from the admin role");
      member.setLLong(1, id);
      member.setLLong(2, userid);
      // Removing a user who is not a member matches no row and still succeeds.
      member.execute();
    }
  });
}

void RolesServlet::updateActive(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  long long id = roleId(ctx, "Missing required id parameter");
  std::optional<std::string_view> active = ctx.req.getParameter("active");
  if (!active) REFUSE(Refusal::kInvalid, "%s", "Missing required active parameter");
  // Refused whatever "active" says, so even switching a built-in role on is turned down.
  if (access_.isBuiltinRole(id))
    REFUSE(Refusal::kInvalid, "%s", "Built-in role cannot be disabled");
  change(ctx, [&](dunnel::Connection &con) {
    requireRole(con, id);
    con.execute("UPDATE roles SET active=? WHERE id=?;", flag(*active), id);
  });
}

}  // namespace ostrane
