#pragma once
// One web application of a host: a context path (the URI prefix it serves;
// empty for the host's default application), a document base, the servlet
// loader, the URL patterns that map request paths to servlets by name, the
// filters run before every servlet (the authentication filter first), error
// pages, the security constraints and login configuration of its deployment
// descriptor, an optional session manager and the ServletContext. Every context is
// born with the servlet "DefaultServlet" on "/" and "ServerPageServlet" on
// "*.csp".
//
// URL patterns: an exact path ("/index.csp"), a prefix ending in "/*"
// ("/admin/*"), an extension ("*.csp", no "/") or "/" (the default servlet).
// The mappings name servlets, and the servlet is fetched from the loader at
// each request, so a reloaded or unloaded servlet is seen at once.
//
// Configuration (paths, servlets, mappings, filters, error pages, security
// constraints, login configuration) happens on
// the main thread before the context starts; afterwards connector workers map
// and invoke requests concurrently against tables that no longer change. The
// loader and the session manager guard themselves.

#include <cstdarg>
#include <memory>
#include <vector>

#include "util/Arena.hpp"
#include "util/List.hpp"
#include "util/Table.hpp"

namespace yurn {

class Filter;
class Host;
class HttpRequest;
class HttpResponse;
class Loader;
class LoginConfig;
class SecurityConstraint;
class ServletContext;
class SessionManager;
class Wrapper;

class Context {
 public:
  // Longest request path the mapping looks at; the request lexer allows no
  // longer one.
  static constexpr int kMaxPath = 4095;

  // Session timeout -1 (not configured), the two built-in servlets and the
  // authentication filter.
  Context();
  // Frees the session manager, the servlet context, the loader with every
  // servlet, and the filters.
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  // Stores a copy without trailing separators and white space; set it before
  // the context is added to a host, which files it under this path. Raises
  // AssertException "path" and "(path[0] == '\0') || (path[0] == '/')".
  void setContextPath(const char *path);
  const char *getContextPath() const noexcept { return contextPath_; }
  // Copy without trailing separators and white space; NULL until set.
  // Raises AssertException "docBase".
  void setDocBase(const char *docBase);
  const char *getDocBase() const noexcept { return docBase_; }
  // The parent host. Raises AssertException "parent".
  void setHost(Host *parent);
  Host *getHost() const noexcept { return host_; }
  // Whether servlet modules are reloaded when their file changes.
  void setReloadable(bool reloadable) noexcept { reloadable_ = reloadable; }
  bool getReloadable() const noexcept { return reloadable_; }
  // Seconds; -1 when never set.
  void setSessionTimeout(int seconds) noexcept { sessionTimeout_ = seconds; }
  int getSessionTimeout() const noexcept { return sessionTimeout_; }
  void setSaveSessions(bool save) noexcept { saveSessions_ = save; }
  bool getSaveSessions() const noexcept { return saveSessions_; }
  // Creates the session manager unless there is one.
  void activateSessionManager();
  // NULL without sessions.
  SessionManager *getSessionManager() const noexcept { return sessionManager_.get(); }
  // The manager's counts; 0 without a manager.
  int getActiveSessions() const;
  int getMaxActiveSessions() const;
  // The error page location for an HTTP status; setting a status again
  // replaces it. Raises AssertException "errorPage".
  void setErrorPage(int status, const char *errorPage);
  // NULL when the status has none.
  const char *getErrorPage(int status) const;
  Loader *getLoader() const noexcept { return loader_.get(); }
  ServletContext *getServletContext() const noexcept { return servletContext_.get(); }
  // Appends a filter, run after those already there. Raises AssertException
  // "filter".
  Filter *addFilter(std::unique_ptr<Filter> filter);
  // In run order.
  const List<Filter *> &getFilters() const noexcept { return filters_; }

  // A new in-process servlet bound to this context (replacing one of that
  // name) and mapped at pattern; the caller installs its handlers. Raises
  // AssertException "name", "pattern", "Servlet name '%s' contains invalid
  // characters" (empty, "." or "/", or a byte unsafe in a URL) and "Invalid
  // URL pattern '%s'\n".
  Wrapper *createServlet(const char *name, const char *pattern);
  // Maps pattern to the loader's servlet name (a pattern mapped before now
  // names it); false, changing nothing, when the loader has no such servlet.
  // Raises AssertException "name", "pattern" and "Invalid URL pattern '%s'\n"
  // (pattern neither "/..." nor "*." without "/").
  bool addServletMapping(const char *name, const char *pattern);
  // Maps "/" + name to the servlet name when the loader knows it.
  void createDefaultMapping(const char *name);
  // The servlet name mapped at exactly pattern, or NULL.
  const char *getServletMapping(const char *pattern) const;

  // The login configuration from the deployment descriptor. Raises
  // AssertException "config".
  void setLoginConfig(LoginConfig *config);
  LoginConfig *getLoginConfig() const noexcept { return loginConfig_; }
  // Puts the constraint (in the context's arena) in front of the
  // constraints, and in front of the CSRF-protecting ones when it holds a
  // CSRF-protected pattern. Raises AssertException "constraint".
  void addSecurityConstraint(SecurityConstraint *constraint);
  // Newest first.
  const List<SecurityConstraint *> &getSecurityConstraints() const noexcept { return constraints_; }
  // The constraints with a CSRF-protected pattern, newest first.
  const List<SecurityConstraint *> &getSecurityConstraintsWithCSRFProtection() const noexcept {
    return csrfConstraints_;
  }
  // Whether a constraint has a CSRF-protected pattern.
  bool containsCSRFProtection() const noexcept { return csrfConstraints_.length() > 0; }

  // A line in the host's application log; nothing without one. Raises
  // AssertException "m" for a NULL format.
  void log(const char *m, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char *m, va_list ap) __attribute__((format(printf, 2, 0)));

  // Gives the request its context path and logger, touches its valid session
  // (not while forwarding or including), maps its path to a servlet and sets
  // its servlet path and path info. NULL when no servlet serves the path.
  std::shared_ptr<Wrapper> map(HttpRequest *request, HttpResponse *response);
  // Maps the request, then runs the filters and the servlet's handler for the
  // method; 404 "The requested URL was not found on this server" without a
  // servlet. What filters and servlets raise goes on. Raises AssertException
  // "req", "res".
  void invoke(HttpRequest *req, HttpResponse *res);
  // Only the servlet mapping (servlet path and path info), for a request
  // dispatcher's request. Raises AssertException "req".
  std::shared_ptr<Wrapper> dispatch(HttpRequest *req);

  // Loads and initialises the servlets, reads the deployment descriptor
  // (ServletContext::parseConf, whose AssertException ends the start), then
  // starts the session manager.
  void start();
  // Stops the session manager, then destroys and unloads every servlet. Safe
  // without a start and when repeated.
  void stop();

  Arena *getArena() noexcept { return &arena_; }

 private:
  // The servlet for path (servlet path and path info set on request).
  std::shared_ptr<Wrapper> mapPath(HttpRequest *request, const char *path);
  std::shared_ptr<Wrapper> servletFor(const char *pattern, const char *path);

  Arena arena_;  // texts and tables of the context
  Table<const char *, const char *> mappings_;
  Table<const char *, const char *> errorPages_;
  List<Filter *> filters_;
  List<SecurityConstraint *> constraints_;
  List<SecurityConstraint *> csrfConstraints_;
  std::vector<std::unique_ptr<Filter>> ownedFilters_;
  const char *docBase_ = nullptr;
  const char *contextPath_ = "";
  int contextPathLength_ = 0;
  Host *host_ = nullptr;
  bool reloadable_ = false;
  bool saveSessions_ = false;
  int sessionTimeout_ = -1;
  LoginConfig *loginConfig_ = nullptr;
  std::unique_ptr<ServletContext> servletContext_;
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<SessionManager> sessionManager_;
};

}  // namespace yurn
