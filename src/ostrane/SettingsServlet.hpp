#pragma once
// The server's settings, dispatched on the end of the request path ignoring
// case; administrators only ("Permission denied"):
//   GET  ".../get"      {"audit":{"defaultpassword":0|1,"md5password":0|1},
//                       "versioncheck":{"tavro":0|1,"ostrane":0|1,"status":
//                       "<outcome of the last release check>"},
//                       "dataretention":{"purgeevents":"<code>",
//                       "purgeanalytics":"<code>"},"hosts":{"defaultskew":
//                       "<skew>"}};
//   GET  anything else  the page "/admin/settings/index.csp";
//   POST ".../update"   sets the two password audits and the two release
//                       checks from "auditmd5password", "auditdefaultpassword",
//                       "versionchecktavro" and "versioncheckostrane" ("true",
//                       "on" or "1"; absent is off), then the event and
//                       analytics retention codes and the default report
//                       skew from "purgeevents", "purgeanalytics" and
//                       "defaultskew" when given and above 0; answers
//                       {"status":2,"description":"<outcome of the last
//                       release check>"};
//   POST anything else  404 "No such service".
// Each setting goes to the module that owns it, which stores its own column
// and takes its own connection. A failing step ends the request with the
// JSON error, the steps before it done.
//
// Threads: connector workers, any number at once; no state of its own.

#include "kernel/Servlet.hpp"

namespace ostrane {

class CheckUpdatesTask;
class HeartbeatTask;
class PurgeEventsTask;
class Service;
class StatisticsManager;
class Users;
struct ServiceContext;

class SettingsServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kTemplate = "/admin/settings/index.csp";

  // Requests run through runner, which tells administrators; the owners of
  // the settings are users (password audits), updates (release checks),
  // purge (event retention), statistics (analytics retention) and heartbeat
  // (default skew). All must outlive the servlet.
  SettingsServlet(Service &runner, Users &users, CheckUpdatesTask &updates, PurgeEventsTask &purge,
                  StatisticsManager &statistics, HeartbeatTask &heartbeat);
  SettingsServlet(const SettingsServlet &) = delete;
  SettingsServlet &operator=(const SettingsServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void get(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  // The release check's outcome, entity-encoded and JSON-escaped.
  const char *checkStatus(ServiceContext &ctx) const;

  Service &runner_;
  Users &users_;
  CheckUpdatesTask &updates_;
  PurgeEventsTask &purge_;
  StatisticsManager &statistics_;
  HeartbeatTask &heartbeat_;
};

}  // namespace ostrane
