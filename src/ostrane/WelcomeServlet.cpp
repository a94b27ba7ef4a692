#include "ostrane/WelcomeServlet.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "authenticate/Realm.hpp"
#include "core/AccessManager.hpp"
#include "core/JSON.hpp"
#include "core/String.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/Service.hpp"
#include "serverpages/ServerPage.hpp"
#include "system/Crypto.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The session attributes of the welcome sequence: the two default accounts
// and the end of the sequence.
constexpr const char *kAdmin = "admin";
constexpr const char *kTavro = "tavro";
constexpr const char *kDone = "done";

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether token names the session, ignoring letter case; in constant time,
// as the id is a secret.
bool isSessionToken(std::string_view token, std::string_view id) {
  if (token.empty() || token.size() != id.size()) return false;
  std::string a = lowered(token), b = lowered(id);
  return yurn::Crypto::compare(a.data(), b.data(), a.size()) == 0;
}

yurn::HttpSession &requireSession(ServiceContext &ctx) {
  yurn::HttpSession *session = ctx.req.getSession(false);
  if (session == nullptr) THROW(yurn::ServletException, "%s", "Cannot obtain Session");
  return *session;
}

}  // namespace

WelcomeServlet::WelcomeServlet(Service &runner, AccessManager &access, Users &users,
                               yurn::Realm &realm, CheckUpdatesTask &updates)
    : runner_(runner), access_(access), users_(users), realm_(realm), updates_(updates) {}

void WelcomeServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "2.html")) {
    ctx.templatePath = kPasswords;
    ctx.service = [this](ServiceContext &c) { showPasswordProgress(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "3.html")) {
    ctx.templatePath = kSettings;
    ctx.service = [this](ServiceContext &c) { showSettingsProgress(c); };
  } else {
    Service::sendError(ctx, 404, "Not found\n");
    return;
  }
  runner_.doPage(ctx);
}

void WelcomeServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "2.html")) {
    ctx.templatePath = kPasswords;
    ctx.service = [this](ServiceContext &c) {
      updatePassword(c);
      showPasswordProgress(c);
    };
    runner_.doPage(ctx);
    return;
  }
  if (yurn::Str::endsWithIgnoringCase(path, "setostrane")) {
    ctx.service = [this](ServiceContext &c) { setCheck(c, "newostranenotification", true); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "settavro")) {
    ctx.service = [this](ServiceContext &c) { setCheck(c, "newtavronotification", false); };
  } else {
    Service::sendError(ctx, 404, "Not found\n");
    return;
  }
  ctx.json = true;
  // The switch takes its own connection; none is held idle meanwhile.
  runner_.doService(ctx);
}

void WelcomeServlet::showPasswordProgress(ServiceContext &ctx) {
  if (!access_.isAdminUser(ctx.userid)) return;
  yurn::ServerPage &page = *ctx.page;
  page.add("isadmin", "1");
  yurn::HttpSession &session = requireSession(ctx);
  if (session.hasAttribute(kDone)) {
    page.add(kDone, "1");
    page.add(kAdmin, "1");
    page.add(kTavro, "1");
  } else if (session.hasAttribute(kAdmin)) {
    page.add(kAdmin, "1");
    if (session.hasAttribute(kTavro)) {
      page.add(kTavro, "1");
      session.setAttribute(kDone, "1");
      page.add(kDone, "1");
    }
  } else if (session.hasAttribute(kTavro)) {
    page.add(kTavro, "1");
  }
}

void WelcomeServlet::showSettingsProgress(ServiceContext &ctx) {
  if (!access_.isAdminUser(ctx.userid)) return;
  ctx.page->add("isadmin", "1");
  // Without an address the page says where to set one and offers no check.
  if (!updates_.feed().empty()) ctx.page->add("releasefeed", "1");
}

void WelcomeServlet::updatePassword(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  yurn::HttpSession *found = ctx.req.getSession(false);
  std::optional<std::string_view> csrf = ctx.req.getParameter("csrf");
  // Refused as not allowed, as the container refuses a post to any other
  // form without its token: the user's error, not the server's.
  if (!csrf || csrf->empty() || found == nullptr || !isSessionToken(*csrf, found->getId()))
    REFUSE(Refusal::kNotAllowed, "%s", "Invalid or missing CSRF token");
  std::optional<std::string_view> uname = ctx.req.getParameter("uname");
  // Never read from the URL, where logs and histories would keep it.
  std::optional<std::string_view> password = ctx.req.getBodyParameter("password");
  if (!uname || uname->empty() || !password || password->empty())
    REFUSE(Refusal::kInvalid, "%s", "Missing required parameters");
  yurn::HttpSession &session = requireSession(ctx);
  if (session.hasAttribute(kDone)) return;

  std::optional<std::int64_t> id = users_.getId(*uname);
  if (!id) REFUSE(Refusal::kNotFound, "%s", "User not found");
  if (ctx.req.getUserPrincipal() == nullptr)
    THROW(yurn::ServletException, "%s", "Principal not found");
  char stored[yurn::Crypto::kPasswordSize];
  const std::string clear(*password);
  if (yurn::Crypto::shaPassword(clear.c_str(), stored) == nullptr)
    THROW(yurn::ServletException, "%s", "Cannot make the password hash");
  {
    Users::WriteBorrow user = users_.getForWrite(*id);
    if (!user) THROW(yurn::ServletException, "%s", "User not found");
    user->password = stored;
    // Writes the row, gives the user back on every path and makes the realm
    // forget the user: every login that holds the old principal ends.
    users_.update(user);
  }
  const std::string name(*uname);
  if (*id == ctx.userid && session.getPrincipal() != nullptr) {
    // This session keeps its login, with a principal that knows the new
    // password.
    std::shared_ptr<yurn::Principal> renewed = realm_.getPrincipal(name.c_str());
    if (renewed) session.setPrincipal(std::move(renewed));
  }
  users_.auditPassword(name);
  // Only the default accounts mark progress, so that no account name can
  // stand for "done" or overwrite another attribute of the session.
  if (name == kAdmin || name == kTavro) session.setAttribute(name, "1");
}

void WelcomeServlet::setCheck(ServiceContext &ctx, std::string_view parameter, bool server) {
  runner_.requireAdministrator(ctx);
  std::optional<std::string_view> value = ctx.req.getParameter(parameter);
  const std::string text(value.value_or(""));
  bool on = JSON::parseBoolParameterValue(value ? text.c_str() : nullptr);
  if (server)
    updates_.setOstrane(on);
  else
    updates_.setTavro(on);
  const std::string status = updates_.getStatus();
  yurn::Arena *arena = ctx.res.getArena();
  const char *description = String::escapeJSON(arena, String::entityify(arena, status.c_str()));
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->print("{\"status\":%d,\"description\":\"%s\"}", 2, description);
}

}  // namespace ostrane
