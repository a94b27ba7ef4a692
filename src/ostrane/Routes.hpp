#pragma once
// The routes of the web interface and of the JSON API: which servlet answers
// which URL pattern of the default context. The server makes the servlets
// in the order of kServlets while it starts, each with its collaborators
// (the Maker), maps the welcome servlet's further pages, makes the collector
// on its own context, and then maps the JSON API's aliases under "/api/2/".
//
// Patterns are the container's: an exact path, or a prefix ending in "/*",
// of which the longest that matches wins ("/reports/uptime/host/list" goes
// to HostUptimeServlet, not UptimeServlet). Each servlet dispatches on the
// end of the request path, so an alias answers as its original.
//
// Runs on the main thread while the context is configured, before it serves.

#include <functional>

namespace yurn {
class Context;
}

namespace ostrane::Routes {

// What answers a route; the server maps each to its servlet class.
enum class Endpoint {
  Dashboard,
  Map,
  Session,
  StatusHost,
  Analytics,
  Events,
  Uptime,
  HostUptime,
  Admin,
  AdminHost,
  HostGroup,
  User,
  Roles,
  Settings,
  Alert,
  AlertMessages,
  AlertMail,
  AlertJabber,
  Welcome,
};

struct Route {
  Endpoint endpoint;
  const char *servlet;  // the servlet's name in the context
  const char *pattern;  // where it is made
};

// A further pattern of a servlet made before.
struct Mapping {
  const char *servlet;
  const char *pattern;
};

// The servlets, in the order they are made.
inline constexpr Route kServlets[] = {
    {Endpoint::Dashboard, "DashboardServlet", "/index.csp"},
    {Endpoint::Map, "MapServlet", "/map/*"},
    {Endpoint::Session, "SessionServlet", "/session/*"},
    {Endpoint::StatusHost, "StatusHostServlet", "/status/hosts/*"},
    {Endpoint::Analytics, "AnalyticsServlet", "/reports/analytics/*"},
    {Endpoint::Events, "EventsServlet", "/reports/events/*"},
    {Endpoint::Uptime, "UptimeServlet", "/reports/uptime/*"},
    {Endpoint::HostUptime, "HostUptimeServlet", "/reports/uptime/host/*"},
    {Endpoint::Admin, "AdminServlet", "/admin/general/*"},
    {Endpoint::AdminHost, "HostServlet", "/admin/hosts/*"},
    {Endpoint::HostGroup, "HostGroupServlet", "/admin/groups/*"},
    {Endpoint::User, "UserServlet", "/admin/users/*"},
    {Endpoint::Roles, "RolesServlet", "/admin/roles/*"},
    {Endpoint::Settings, "SettingsServlet", "/admin/settings/*"},
    {Endpoint::Alert, "AlertServlet", "/admin/alerts/*"},
    {Endpoint::AlertMessages, "AlertMessagesServlet", "/admin/alert/messages/*"},
    {Endpoint::AlertMail, "AlertMailServlet", "/admin/alert/mail/*"},
    {Endpoint::AlertJabber, "AlertJabberServlet", "/admin/alert/jabber/*"},
    {Endpoint::Welcome, "WelcomeServlet", "/welcome/2.html"},
};

// The welcome servlet's further pages, mapped after every servlet is made.
inline constexpr Mapping kWelcomePages[] = {
    {"WelcomeServlet", "/welcome/3.html"},
    {"WelcomeServlet", "/welcome/settavro"},
    {"WelcomeServlet", "/welcome/setostrane"},
};

// The JSON API's aliases, mapped after the collector is made.
inline constexpr Mapping kAliases[] = {
    {"StatusHostServlet", "/api/2/status/hosts/*"},
    {"HostUptimeServlet", "/api/2/reports/uptime/host/*"},
    {"EventsServlet", "/api/2/reports/events/*"},
    {"HostServlet", "/api/2/admin/hosts/*"},
    {"HostGroupServlet", "/api/2/admin/groups/*"},
    {"UserServlet", "/api/2/admin/users/*"},
    {"MapServlet", "/api/2/map/*"},
    {"SessionServlet", "/api/2/session/*"},
};

// Makes the servlet of route on context, named route.servlet and mapped at
// route.pattern (Context::addServlet).
using Maker = std::function<void(yurn::Context &context, const Route &route)>;

// Makes the servlets of kServlets in order through make, then maps
// kWelcomePages. Raises AssertException "The servlet %s was not made" when
// make did not add one, and what make and the context raise.
void addServlets(yurn::Context &context, const Maker &make);
// Maps kAliases. Raises AssertException "No servlet %s for %s" when a
// servlet is missing.
void addAliases(yurn::Context &context);

}  // namespace ostrane::Routes
