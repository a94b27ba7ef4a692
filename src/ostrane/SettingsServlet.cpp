/*
 * Reads and changes the server-wide settings over HTTP while holding none of them: each value
 * lives in the owner object passed to the constructor. A GET gives either the settings as JSON or
 * the page around them, and a POST hands the submitted form to the owners. Each handler fills a
 * ServiceContext on its stack and passes it to the shared runner, which identifies the user and
 * turns exceptions into error answers. The JSON operations check for an administrator themselves,
 * before touching an owner.
 */
#include "ostrane/SettingsServlet.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/AccessManager.hpp"
#include "core/JSON.hpp"
#include "core/StatisticsManager.hpp"
#include "core/String.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "ostrane/Service.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// The view need not end in a NUL, so it is copied into a string before the C-style parser reads
// it.
bool flag(const yurn::HttpRequest &req, std::string_view name) {
  std::optional<std::string_view> value = req.getParameter(name);
  if (!value) return false;
  return JSON::parseBoolParameterValue(std::string(*value).c_str());
}

// A number field, -1 when absent; one that is no number is refused.
int number(const yurn::HttpRequest &req, std::string_view name) {
  // The -1 for an absent field fails the "above 0" tests in update, so the stored number stays.
  std::optional<std::string_view> value = req.getParameter(name);
  return value ? formInt(name, *value) : -1;
}

}  // namespace

SettingsServlet::SettingsServlet(Service &runner, Users &users, CheckUpdatesTask &updates,
                                 PurgeEventsTask &purge, StatisticsManager &statistics,
                                 HeartbeatTask &heartbeat)
    : runner_(runner),
      users_(users),
      updates_(updates),
      purge_(purge),
      statistics_(statistics),
      heartbeat_(heartbeat) {}

void SettingsServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  if (yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/get")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { get(c); };
    // The owners read from memory; no connection is held idle meanwhile.
    runner_.doService(ctx);
    return;
  }
  // ctx.json stays false on this path, so a failure answers with the HTML error page.
  ctx.templatePath = kTemplate;
  ctx.service = [this](ServiceContext &c) { runner_.requireAdministrator(c); };
  runner_.doAdminPage(ctx);
}

void SettingsServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  // Every POST here is JSON, a wrong path included.
  ctx.json = true;
  // Answered before the runner is involved, so a wrong path gets 404 without the user being
  // identified.
  if (!yurn::Str::endsWithIgnoringCase(request.getRequestURI(), "/update")) {
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  ctx.service = [this](ServiceContext &c) { update(c); };
  // Each owner takes its own connection to store its column.
  runner_.doService(ctx);
}

const char *SettingsServlet::checkStatus(ServiceContext &ctx) const {
  const std::string status = updates_.getStatus();
  yurn::Arena *arena = ctx.res.getArena();
  // Entities are encoded first, so the JSON escaping covers the text exactly as it is printed
  // between the quotes.
  return String::escapeJSON(arena, String::entityify(arena, status.c_str()));
}

void SettingsServlet::get(ServiceContext &ctx) {
  // doService admits any known user; this check limits the answer to administrators and throws
  // before output starts.
  runner_.requireAdministrator(ctx);
  ctx.res.setContentType("application/json");
  // Switches go out as bare 0 or 1, but retention codes and skew as quoted strings; a client sees
  // the difference, and the arguments must keep the format's order.
  ctx.res.getOutputStream()->print(
      "{\"audit\":{\"defaultpassword\":%d,\"md5password\":%d},"
      "\"versioncheck\":{\"tavro\":%d,\"ostrane\":%d,\"status\":\"%s\"},"
      "\"dataretention\":{\"purgeevents\":\"%d\",\"purgeanalytics\":\"%d\"},"
      "\"hosts\":{\"defaultskew\":\"%d\"}}",
      users_.getAuditDefaultPassword() ? 1 : 0, users_.getAuditMD5Password() ? 1 : 0,
      updates_.getTavro() ? 1 : 0, updates_.getOstrane() ? 1 : 0, checkStatus(ctx), purge_.get(),
      statistics_.getRetention(), heartbeat_.getDefaultSkew());
}

void SettingsServlet::update(ServiceContext &ctx) {
  runner_.requireAdministrator(ctx);
  const yurn::HttpRequest &req = ctx.req;
  // Read before anything changes, so that a refused number changes nothing.
  const int events = number(req, "purgeevents");
  const int analytics = number(req, "purgeanalytics");
  // With purgeevents=30 and defaultskew=abc, formInt throws here, before the 30 has reached its
  // owner.
  const int skew = number(req, "defaultskew");
  // A form that leaves a switch out turns it off.
  users_.setAuditMD5Password(flag(req, "auditmd5password"));
  users_.setAuditDefaultPassword(flag(req, "auditdefaultpassword"));
  updates_.setTavro(flag(req, "versionchecktavro"));
  updates_.setOstrane(flag(req, "versioncheckostrane"));
  // The numbers change only when given.
  if (events > 0) purge_.set(events);
  // A posted 0 or -5 parses as a number but is skipped here without an error.
  if (analytics > 0) statistics_.setRetention(analytics);
  if (skew > 0) heartbeat_.setDefaultSkew(skew);
  ctx.res.setContentType("application/json");
  // The status is fetched after the setters have run, so it is the outcome as it stands then.
  ctx.res.getOutputStream()->print("{\"status\":%d,\"description\":\"%s\"}", 2, checkStatus(ctx));
}

}  // namespace ostrane
