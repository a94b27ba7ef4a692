/*
 * Holds one web application's settings and carries a request from its URI to the servlet that
 * answers it. invoke() has map() prepare the request and cut off the context path, mapPath() finds
 * the best pattern through match(), and servletFor() turns that pattern into a servlet name and
 * then a wrapper, which runs behind the filters in a FilterChain. isNonBlocking() repeats the
 * matching without touching the request. Paths, patterns, names and error pages are copied into
 * the context's arena, while host, login configuration and constraints are kept as plain pointers.
 */
#include "kernel/Context.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "exceptions/Exception.hpp"
#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/File.hpp"
#include "kernel/Host.hpp"
#include "kernel/Loader.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/URL.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

// createDefaultMapping() turns a name into the pattern "/name", so the characters that divide
// paths and extensions are refused, as is the empty name.
bool isValidServletName(const char *name) {
  if (*name == '\0') return false;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
    if (*c == '.' || *c == '/' || URL::isunsafe(*c)) return false;
  return true;
}

// Two forms pass: "*.do", with no slash after it, and anything that starts with a slash. "shop",
// "*" and the empty text are refused.
bool isValidPattern(const char *pattern) {
  if (Str::startsWith(pattern, "*.")) return strchr(pattern, '/') == nullptr;
  return pattern[0] == '/';
}

}  // namespace

Context::Context()
    : mappings_(5, Str::cmp, Str::hash, &arena_),
      errorPages_(2, Str::cmp, Str::hash, &arena_),
      filters_(&arena_),
      constraints_(&arena_),
      csrfConstraints_(&arena_),
      servletContext_(std::make_unique<ServletContext>(&arena_)),
      loader_(std::make_unique<Loader>(this)) {
  // The servlet context needs its way back to this object before start() has it read the
  // configuration.
  servletContext_->setContext(this);
}

// Members go in reverse order: the session manager, then the loader with its
// servlets (whose destroy may still log through the servlet context), then
// the servlet context, the filters and the arena.
Context::~Context() = default;

// The empty path is allowed. "/shop/" is kept as "/shop" with length 5, the number of characters
// map() and dispatch() cut from a URI.
void Context::setContextPath(const char *path) {
  if (path == nullptr) THROW(AssertException, "%s", "Context path is missing");
  if (path[0] != '\0' && path[0] != '/')
    THROW(AssertException, "Context path '%s' must be empty or start with '/'", path);
  char *copy = File::removeTrailingSeparator(Str::dup(&arena_, path));
  contextPath_ = copy;
  contextPathLength_ = static_cast<int>(strlen(copy));
}

void Context::setDocBase(const char *docBase) {
  if (docBase == nullptr) THROW(AssertException, "%s", "Document base is missing");
  docBase_ = File::removeTrailingSeparator(Str::dup(&arena_, docBase));
}

// The pointer is kept without ownership. Until it is set, vlog() drops its messages and requests
// are given no logger.
void Context::setHost(Host *parent) {
  if (parent == nullptr) THROW(AssertException, "%s", "The context is given no host");
  host_ = parent;
}

// Call this before start(), which passes the timeout and the save setting to a manager that exists
// by then and starts it. A second call keeps the first manager.
void Context::activateSessionManager() {
  if (!sessionManager_) sessionManager_ = std::make_unique<SessionManager>(this);
}

int Context::getActiveSessions() const {
  return sessionManager_ ? sessionManager_->getActiveSessions() : 0;
}

int Context::getMaxActiveSessions() const {
  return sessionManager_ ? sessionManager_->getMaxActiveSessions() : 0;
}

void Context::setErrorPage(int status, const char *errorPage) {
  if (errorPage == nullptr) THROW(AssertException, "%s", "Error page location is missing");
  // The table is keyed by text, so 404 is stored under "404". Sixteen bytes hold any 32-bit number
  // with sign and terminator.
  char key[16];
  snprintf(key, sizeof key, "%d", status);
  const char *location = Str::dup(&arena_, errorPage);
  // A repeated status needs no new copy of its key. The first time, the key must move to the
  // arena, as the buffer ends with this call.
  if (errorPages_.has(key))
    errorPages_.put(key, location);
  else
    errorPages_.put(Str::dup(&arena_, key), location);
}

const char *Context::getErrorPage(int status) const {
  char key[16];
  snprintf(key, sizeof key, "%d", status);
  return errorPages_.get(key);
}

Filter *Context::addFilter(std::unique_ptr<Filter> filter) {
  if (filter == nullptr) THROW(AssertException, "%s", "The filter object is missing");
  // The pointer is taken before the move, which leaves filter empty. ownedFilters_ keeps the
  // object alive, and filters_ is the list handed to the filter chain.
  Filter *added = filter.get();
  ownedFilters_.push_back(std::move(filter));
  filters_.append(added);
  return added;
}

Wrapper *Context::addServlet(const char *name, const char *pattern,
                             std::unique_ptr<Servlet> servlet, unsigned handlers) {
  if (name == nullptr) THROW(AssertException, "%s", "Servlet name is missing");
  if (pattern == nullptr) THROW(AssertException, "%s", "URL pattern is missing");
  if (!isValidServletName(name))
    THROW(AssertException, "Servlet name '%s' contains invalid characters", name);
  // The loader must know the servlet before addServletMapping() runs, as that looks the name up.
  // The pointer returned to the caller carries no share of the ownership.
  std::shared_ptr<Wrapper> held = loader_->createServlet(name, std::move(servlet), handlers);
  held->setContext(this);
  addServletMapping(name, pattern);
  return held.get();
}

// An unknown servlet gives false, while a malformed pattern raises. The name is looked up first,
// so an unknown name with a bad pattern gives false.
bool Context::addServletMapping(const char *name, const char *pattern) {
  if (name == nullptr) THROW(AssertException, "%s", "Servlet name is missing");
  if (pattern == nullptr) THROW(AssertException, "%s", "URL pattern is missing");
  if (loader_->lookup(name) == nullptr) return false;
  if (!isValidPattern(pattern)) THROW(AssertException, "Invalid URL pattern '%s'\n", pattern);
  // The table holds the servlet's name and not its wrapper, so the loader is asked again for each
  // request. Mapping a pattern a second time hands it to the new servlet.
  const char *servletName = Str::dup(&arena_, name);
  if (mappings_.has(pattern))
    mappings_.put(pattern, servletName);
  else
    mappings_.put(Str::dup(&arena_, pattern), servletName);
  return true;
}

// Maps "hello" to "/hello". A NULL name, or one the loader does not know, adds nothing and raises
// nothing.
void Context::createDefaultMapping(const char *name) {
  if (name == nullptr) return;
  char pattern[Loader::kPathSize];
  snprintf(pattern, sizeof pattern, "/%s", name);
  addServletMapping(name, pattern);
}

const char *Context::getServletMapping(const char *pattern) const {
  return pattern ? mappings_.get(pattern) : nullptr;
}

void Context::setLoginConfig(LoginConfig *config) {
  if (config == nullptr) THROW(AssertException, "%s", "The login configuration is missing");
  loginConfig_ = config;
}

void Context::addSecurityConstraint(SecurityConstraint *constraint) {
  if (constraint == nullptr) THROW(AssertException, "%s", "The security constraint is missing");
  constraints_.push(constraint);
  // The question is asked once, here; a constraint that gains its protection later does not enter
  // the second list.
  if (constraint->containsCSRFProtection()) csrfConstraints_.push(constraint);
}

void Context::log(const char *m, ...) {
  if (m == nullptr) THROW(AssertException, "%s", "Log format is missing");
  VA_CALL(ap, m, vlog(m, ap));
}

void Context::vlog(const char *m, va_list ap) {
  if (m == nullptr) THROW(AssertException, "%s", "Log format is missing");
  // Without a host or a logger the message is dropped silently.
  Logger *logger = host_ ? host_->getLogger() : nullptr;
  if (logger) logger->vlog(m, ap);
}

std::shared_ptr<Wrapper> Context::servletFor(const char *pattern, const char *path) {
  // The pattern must be one that match() returned, so that it has a name in the table. The shared
  // pointer keeps the wrapper alive for the caller.
  std::shared_ptr<Wrapper> servlet = loader_->lookup(mappings_.get(pattern));
  if (servlet == nullptr)
    Error::debug("Warning: [Context %s] Cannot load servlet for URL '%s'\n", contextPath_, path);
  return servlet;
}

// Tries the whole path, then prefixes from longest to shortest, then the extension, then "/". The
// path must end in NUL at length, and work needs room for length + 4 bytes. The result may point
// into path or work, so both must outlive it.
Context::Match Context::match(const char *path, size_t length, char *work) const {
  if (length > 1) {
    if (mappings_.has(path)) return {path, length, nullptr};
    memcpy(work, path, length);
    memcpy(work + length, "/*", 3);
    if (mappings_.has(work)) return {work, length, ""};
    for (size_t k = length - 1; k >= 2; k--) {
      if (path[k] != '/') continue;
      memcpy(work + k, "/*", 3);
      if (mappings_.has(work)) return {work, k, path + k};
    }
    // The extension runs from the first dot to the next slash: "/a/report.do/x" looks for "*.do"
    // and gives the servlet path "/a/report.do" with the path info "/x". Starting at path + 1
    // keeps dot[-1] inside the path.
    if (const char *dot = strchr(path + 1, '.')) {
      const char *slash = strchr(dot, '/');
      size_t extension = slash ? static_cast<size_t>(slash - dot) : strlen(dot);
      // A dot file (/.hidden) has no extension: "*" is no pattern.
      if (dot[-1] == '/') extension = 0;
      work[0] = '*';
      memcpy(work + 1, dot, extension);
      work[extension + 1] = '\0';
      if (mappings_.has(work)) {
        if (slash) return {work, static_cast<size_t>(slash - path), slash};
        return {work, length, nullptr};
      }
    }
  }
  // The default servlet gets the whole path as its servlet path and no path info. A null pattern
  // means that nothing matched.
  return {mappings_.has("/") ? "/" : nullptr, length, nullptr};
}

std::shared_ptr<Wrapper> Context::mapPath(HttpRequest *request, const char *path) {
  size_t length = strlen(path);
  // The candidates are built in one buffer of the path's size plus "/*" and
  // the terminator, on the stack for every path the lexer lets through.
  char stack[kMaxPath + 4];
  std::unique_ptr<char[]> heap;
  char *work = stack;
  // A path of exactly kMaxPath still fits the stack buffer; a longer one moves to the heap, which
  // is freed on return.
  if (length > static_cast<size_t>(kMaxPath)) {
    heap = std::make_unique<char[]>(length + 4);
    work = heap.get();
  }
  Match found = match(path, length, work);
  // Both values are set even when no pattern was found; the servlet path is then the whole path.
  request->setServletPath(std::string_view(path, found.servletPath));
  request->setPathInfo(found.pathInfo ? std::optional<std::string_view>(found.pathInfo)
                                      : std::nullopt);
  if (found.pattern == nullptr) {
    Error::debug("Warning: [Context %s] Cannot load servlet for URL '%s'\n", contextPath_, path);
    return nullptr;
  }
  return servletFor(found.pattern, path);
}

std::shared_ptr<Wrapper> Context::map(HttpRequest *request, HttpResponse *response) {
  request->setContextPath(contextPath_);
  request->setLogger(host_ ? host_->getLogger() : nullptr);
  // A forwarded or included pass is no second access of the session.
  bool dispatching =
      response && (response->isProcessingInclude() || response->isProcessingForward());
  if (!dispatching) {
    // Passing false looks for an existing session without creating one; an invalid session is not
    // touched.
    if (HttpSession *session = request->getSession(false); session && session->isValid())
      session->access();
  }
  // The copy gives the path the terminator that mapPath() needs. The prefix is cut by length and
  // not compared, so the request must already belong to this context: "/shop/cart" under "/shop"
  // becomes "/cart". A URI shorter than the prefix becomes the empty path.
  std::string uri(request->getRequestURI());
  return mapPath(request, uri.size() >= static_cast<size_t>(contextPathLength_)
                              ? uri.c_str() + contextPathLength_
                              : "");
}

bool Context::isNonBlocking(const HttpRequest &request) const {
  // Asked on an event loop, where nothing may be raised: what cannot be
  // answered is no.
  try {
    return nonBlocking(request);
  } catch (...) {
    return false;
  }
}

// Each test that fails answers no, so yes needs a mapped servlet outside a module and the consent
// of both filters and servlet. The request is only read.
bool Context::nonBlocking(const HttpRequest &request) const {
  // Finding the session a request names may load it from the session store.
  if (sessionManager_ && request.getRequestSessionId()) return false;
  std::string_view uri = request.getRequestURI();
  if (uri.size() < static_cast<size_t>(contextPathLength_))
    uri = {};
  else
    uri.remove_prefix(contextPathLength_);
  char path[kMaxPath + 1], work[kMaxPath + 4];
  // Works on the stack alone: a path too long for the buffers is answered with no, where mapPath()
  // would take memory from the heap.
  if (uri.size() > static_cast<size_t>(kMaxPath)) return false;
  memcpy(path, uri.data(), uri.size());
  path[uri.size()] = '\0';
  // A servlet is asked only when its servlet path will be the whole path,
  // as it cannot see the mapping's outcome on the request.
  Match found = match(path, uri.size(), work);
  if (found.pattern == nullptr || found.servletPath != uri.size()) return false;
  std::shared_ptr<Wrapper> servlet = loader_->find(mappings_.get(found.pattern));
  // A module may be reloaded on the way.
  if (servlet == nullptr || servlet->getModule()) return false;
  // One filter that may block is enough for a no, as the request would pass through the filters
  // before the servlet.
  for (const Filter *filter : filters_)
    if (!filter->isNonBlocking(request)) return false;
  return servlet->getServlet().isNonBlocking(request);
}

void Context::invoke(HttpRequest *req, HttpResponse *res) {
  if (req == nullptr) THROW(AssertException, "%s", "The request is missing");
  if (res == nullptr) THROW(AssertException, "%s", "The response is missing");
  // This shared pointer must live until the chain is done, as the chain is given only the plain
  // pointer.
  std::shared_ptr<Wrapper> servlet = map(req, res);
  if (servlet == nullptr) {
    res->sendError(404, "The requested URL was not found on this server");
    return;
  }
  // Set before the chain starts, so that the filters find the servlet's configuration on the
  // request too.
  req->setServletConfig(servlet->getServletConfig());
  FilterChain chain(filters_, servlet.get());
  chain.doFilter(*req, *res);
}

// Maps as map() does but leaves context path, logger and session alone, and runs neither filters
// nor servlet. The caller gets the wrapper, or null when nothing matched.
std::shared_ptr<Wrapper> Context::dispatch(HttpRequest *req) {
  if (req == nullptr) THROW(AssertException, "%s", "The request is missing");
  std::string uri(req->getRequestURI());
  return mapPath(req, uri.size() >= static_cast<size_t>(contextPathLength_)
                          ? uri.c_str() + contextPathLength_
                          : "");
}

void Context::start() {
  Error::debug("Context '%s' for Host '%s' started\n", contextPath_,
               host_ && host_->getName() ? host_->getName() : "?");
  // The loader starts before the configuration is read, and sessions come last. The manager gets
  // its settings before its own start; a timeout of 0 or less leaves its interval as it is.
  loader_->start();
  servletContext_->parseConf();
  if (sessionManager_) {
    if (sessionTimeout_ > 0) sessionManager_->setMaxInactiveInterval(sessionTimeout_);
    sessionManager_->saveSessions(saveSessions_);
    sessionManager_->start();
  }
}

void Context::stop() {
  // The reverse of start(): sessions are stopped while the loader is still running.
  if (sessionManager_) sessionManager_->stop();
  loader_->stop();
  Error::debug("Context '%s' for Host '%s' stopped\n", contextPath_,
               host_ && host_->getName() ? host_->getName() : "?");
}

}  // namespace yurn
