#pragma once
// One web application of a host: a context path (the URI prefix it serves;
// empty for the host's default application), a document base, the servlet
// loader, the URL patterns that map request paths to servlets by name, the
// filters run before every servlet, error pages, the security constraints and
// login configuration of its deployment descriptor, an optional session
// manager with the user directory its saved sessions need, and the
// ServletContext. A context is born empty: the front of the container gives
// every context it makes its built-in servlets and the authentication filter
// (server/Builtins.hpp) before anything else is added.
//
// URL patterns: an exact path ("/index.csp"), a prefix ending in "/*"
// ("/admin/*"), an extension ("*.csp", no "/") or "/" (the default servlet).
// The mappings name servlets, and the servlet is fetched from the loader at
// each request, so a reloaded or unloaded servlet is seen at once.
//
// Configuration (paths, servlets, mappings, filters, error pages, security
// constraints, login configuration, user directory) happens on the main
// thread before the context starts; afterwards connector workers map and
// invoke requests concurrently against tables that no longer change. The
// loader and the session manager guard themselves.

#include <cstdarg>
#include <memory>
#include <vector>

#include "kernel/Servlet.hpp"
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
class UserDirectory;
class Wrapper;

class Context {
 public:
  // Longest request path the mapping looks at; the request lexer allows no
  // longer one.
  static constexpr int kMaxPath = 4095;

  // Session timeout -1 (not configured), no servlets and no filters.
  Context();
  // Frees the session manager, the servlet context, the loader with every
  // servlet, and the filters.
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  // Stores a copy without trailing separators and white space; set it before
  // the context is added to a host, which files it under this path. Raises
  // AssertException "Context path is missing" and "Context path '%s' must be
  // empty or start with '/'".
  void setContextPath(const char *path);
  const char *getContextPath() const noexcept { return contextPath_; }
  // Copy without trailing separators and white space; NULL until set.
  // Raises AssertException "Document base is missing".
  void setDocBase(const char *docBase);
  const char *getDocBase() const noexcept { return docBase_; }
  // The parent host. Raises AssertException "The context is given no host".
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
  // Where saved sessions are kept and their users found; it must outlive
  // the context. NULL (the default) keeps no session across restarts.
  void setUserDirectory(UserDirectory *users) noexcept { users_ = users; }
  UserDirectory *getUserDirectory() const noexcept { return users_; }
  // The manager's counts; 0 without a manager.
  int getActiveSessions() const;
  int getMaxActiveSessions() const;
  // The error page location for an HTTP status; setting a status again
  // replaces it. Raises AssertException "Error page location is missing".
  void setErrorPage(int status, const char *errorPage);
  // NULL when the status has none.
  const char *getErrorPage(int status) const;
  Loader *getLoader() const noexcept { return loader_.get(); }
  ServletContext *getServletContext() const noexcept { return servletContext_.get(); }
  // Appends a filter, run after those already there; the context owns it.
  // Raises AssertException "The filter object is missing".
  Filter *addFilter(std::unique_ptr<Filter> filter);
  // In run order.
  const List<Filter *> &getFilters() const noexcept { return filters_; }

  // Holds servlet as the in-process servlet name of this context (replacing
  // one of that name) and maps it at pattern; its handlers are those its
  // class S overrides. Raises AssertException "Servlet name is missing",
  // "URL pattern is missing", "The servlet object is missing", "Servlet name
  // '%s' contains invalid characters" (empty, "." or "/", or a byte unsafe in
  // a URL) and "Invalid URL pattern '%s'\n".
  template <class S>
  Wrapper *addServlet(const char *name, const char *pattern, std::unique_ptr<S> servlet) {
    return addServlet(name, pattern, std::unique_ptr<Servlet>(std::move(servlet)),
                      Servlet::handlersOf<S>());
  }
  // The same with the servlet's own handlers given (Servlet::Handler bits).
  Wrapper *addServlet(const char *name, const char *pattern, std::unique_ptr<Servlet> servlet,
                      unsigned handlers);
  // Maps pattern to the loader's servlet name (a pattern mapped before now
  // names it); false, changing nothing, when the loader has no such servlet.
  // Raises AssertException "Servlet name is missing", "URL pattern is
  // missing" and "Invalid URL pattern '%s'\n" (pattern neither "/..." nor
  // "*." without "/").
  bool addServletMapping(const char *name, const char *pattern);
  // Maps "/" + name to the servlet name when the loader knows it.
  void createDefaultMapping(const char *name);
  // The servlet name mapped at exactly pattern, or NULL.
  const char *getServletMapping(const char *pattern) const;

  // The login configuration from the deployment descriptor. Raises
  // AssertException "The login configuration is missing".
  void setLoginConfig(LoginConfig *config);
  LoginConfig *getLoginConfig() const noexcept { return loginConfig_; }
  // Puts the constraint (in the context's arena) in front of the
  // constraints, and in front of the CSRF-protecting ones when it holds a
  // CSRF-protected pattern. Raises AssertException "The security constraint
  // is missing".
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
  // AssertException "Log format is missing".
  void log(const char *m, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char *m, va_list ap) __attribute__((format(printf, 2, 0)));

  // Gives the request its context path and logger, touches its valid session
  // (not while forwarding or including), maps its path to a servlet and sets
  // its servlet path and path info. NULL when no servlet serves the path.
  std::shared_ptr<Wrapper> map(HttpRequest *request, HttpResponse *response);
  // Maps the request, then runs the filters and the servlet's handler for the
  // method; 404 "The requested URL was not found on this server" without a
  // servlet. What filters and servlets raise goes on. Raises AssertException
  // "The request is missing" and "The response is missing".
  void invoke(HttpRequest *req, HttpResponse *res);
  // Whether invoke() would serve the request without waiting: the request
  // names no session of a context that keeps sessions (finding one may reach
  // the session store), its path maps to an in-process servlet whose servlet
  // path is the whole path within the context, and every filter and the
  // servlet say so (asked before the request is mapped: its context is set,
  // its servlet path not yet). Cheap and safe on any thread while the
  // context serves; a request that calls for a change of state (a reload) is
  // not non-blocking.
  bool isNonBlocking(const HttpRequest &request) const;
  // Only the servlet mapping (servlet path and path info), for a request
  // dispatcher's request. Raises AssertException "The request is missing".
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
  // What the mapping makes of a path: the key of the mapping that serves it
  // (NULL for none), the bytes of the path that are the servlet path, and
  // the path info (into the path or "", NULL for none).
  struct Match {
    const char *pattern;
    size_t servletPath;
    const char *pathInfo;
  };
  // path is length bytes, terminated; work has room for length + 4 bytes and
  // may hold the pattern found.
  Match match(const char *path, size_t length, char *work) const;
  bool nonBlocking(const HttpRequest &request) const;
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
  UserDirectory *users_ = nullptr;
  std::unique_ptr<ServletContext> servletContext_;
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<SessionManager> sessionManager_;
};

}  // namespace yurn
