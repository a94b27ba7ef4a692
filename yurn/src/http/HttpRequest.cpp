/*
 * Holds the data of one HTTP request and answers questions about it. The setters copy their texts
 * into the request's arena, and many getters hand out views of those copies. The maps and the
 * Shared block (session, principal, body store, parameter count) are held by pointer, so the copy
 * made for a dispatch works on the same state as its origin. Costly answers, such as URLs, body
 * parts and the session, are worked out on first use and kept. setContext() must precede session
 * lookups and dispatches, setStore() must precede body parsing, and end() gives back what the
 * request holds.
 */
#include "http/HttpRequest.hpp"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "exceptions/Exception.hpp"
#include "filter/RequestDispatcher.hpp"
#include "http/Cookie.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpSession.hpp"
#include "http/HttpStore.hpp"
#include "http/Part.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/InetAddress.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

// Placement new builds the object inside arena memory, so the result must not be passed to delete
// and is valid no longer than that memory.
template <typename T, typename... Args>
T *make(Arena *arena, Args &&...args) {
  return new (ARENA_ALLOC(arena, sizeof(T))) T(std::forward<Args>(args)...);
}

// Each end step on its own, so that one failing does not keep the others
// from giving back what they hold.
template <typename F>
void guarded(const char *what, F &&f) noexcept {
  // An exception leaving a noexcept function terminates the process, so a failed release is logged
  // and dropped, and the caller goes on with its next step.
  try {
    f();
  } catch (const Exception &e) {
    Error::error("HttpRequest: releasing the %s failed -- %s: %s\n", what, e.name(), e.message());
  } catch (const std::exception &e) {
    Error::error("HttpRequest: releasing the %s failed -- %s\n", what, e.what());
  }
}

}  // namespace

HttpRequest *HttpRequest::alloc(Arena *arena) {
  if (!arena) THROW(AssertException, "%s", "A request needs an arena");
  // The arena is passed twice: make() takes its memory from the first, and the second is the
  // constructor's argument, from which the request makes its later copies.
  return make<HttpRequest>(arena, arena);
}

// A new request gets its own Shared block and maps, while the copy constructor below takes over
// the origin's pointers.
HttpRequest::HttpRequest(Arena *arena)
    : arena_(arena),
      shared_(make<Shared>(arena, arena)),
      attributes_(make<Map<>>(arena, arena)),
      parameters_(make<Map<>>(arena, arena)),
      headers_(make<Map<>>(arena, arena)),
      cookies_(make<Map<Cookie *>>(arena, arena)) {
  // This bound holds until setMaxParameters() replaces it.
  shared_->maxParameters = HttpConnector::kDefaultMaxParameters;
}

// Shares maps, objects and the session, principal and body state; the caches
// that depend on the path or the parameters are computed anew.
HttpRequest::HttpRequest(const HttpRequest &origin, Arena *arena)
    : arena_(arena),
      shared_(origin.shared_),
      attributes_(origin.attributes_),
      parameters_(origin.parameters_),
      headers_(origin.headers_),
      cookies_(origin.cookies_),
      requestURI_(origin.requestURI_),
      authType_(origin.authType_),
      pathInfo_(origin.pathInfo_),
      protocol_(origin.protocol_),
      serverURL_(origin.serverURL_),
      scheme_(origin.scheme_),
      serverName_(origin.serverName_),
      contextPath_(origin.contextPath_),
      servletPath_(origin.servletPath_),
      method_(origin.method_),
      serverPort_(origin.serverPort_),
      contentEncoding_(origin.contentEncoding_),
      acceptEncoding_(origin.acceptEncoding_),
      secure_(origin.secure_),
      contentLength_(origin.contentLength_),
      timestamp_(origin.timestamp_),
      connection_(origin.connection_),
      inputStream_(origin.inputStream_),
      connector_(origin.connector_),
      response_(origin.response_),
      context_(origin.context_),
      logger_(origin.logger_),
      wrapper_(origin.wrapper_),
      servletConfig_(origin.servletConfig_) {}

// Each pointer is set to null before its object is released, so a second call finds nothing and
// cannot give the same count back twice. As Shared is common to a request and its dispatched
// copies, one call ends the state for them all.
void HttpRequest::end() noexcept {
  Shared &s = *shared_;
  if (std::shared_ptr<Principal> principal = std::exchange(s.principal, nullptr))
    principal->decrement();
  endSession();
  if (HttpStore *store = std::exchange(s.store, nullptr))
    guarded("body store", [store] { store->remove(); });
}

// Gives back the use count that came with the session from the session manager. The requested id
// stays in place, so a later lookupSession() can find the session again and take a new count.
void HttpRequest::endSession() noexcept {
  if (std::shared_ptr<HttpSession> session = std::exchange(shared_->session, nullptr))
    guarded("session", [&session] { session->decrement(); });
}

// A view without data becomes an empty text, not a null pointer. Callers rely on this, since a
// null member stands for "not set" in the getters.
char *HttpRequest::copy(std::string_view s) const {
  return Str::ndup(arena_, s.data() ? s.data() : "", static_cast<int>(s.size()));
}

// The session manager goes into Shared, so dispatched copies use it too. Until this has run,
// lookupSession() has no manager to ask and returns null.
void HttpRequest::setContext(Context *context) {
  if (!context) THROW(AssertException, "%s", "No context given for the request");
  context_ = context;
  shared_->sessionManager = context->getSessionManager();
}

void HttpRequest::setResponse(HttpResponse *response) {
  if (!response) THROW(AssertException, "%s", "No response given for the request");
  response_ = response;
}

void HttpRequest::addHeader(std::string_view name, std::string_view value) {
  headers_->put(copy(name), copy(value));
}

void HttpRequest::addParameter(std::string_view name, std::string_view value) {
  Shared &s = *shared_;
  // A bound of 0 or less means no bound. With a bound of 3, the calls for the first three
  // parameters store them, and the fourth sets the flag and stores nothing. The count is in
  // Shared, so parameters from the URI, the body and a dispatch path all add to it.
  if (s.maxParameters > 0 && s.parameters >= s.maxParameters) {
    s.tooManyParameters = true;
    return;
  }
  s.parameters++;
  char *storedName = copy(name);
  char *storedValue = copy(value);
  parameters_->put(storedName, storedValue);
  // Values are read back as C strings, which end at the first NUL: "ab\0cd" would read as "ab".
  // The name of the first parameter with such a value is remembered, and later ones do not replace
  // it.
  if (s.cutParameter == nullptr && value.find('\0') != std::string_view::npos)
    s.cutParameter = storedName;
  // While parseBody() runs, parameters are entered a second time in a map of their own, so that
  // getBodyParameter() can tell them from those of the URI.
  if (shared_->parsingBody) shared_->bodyParameters.put(storedName, storedValue);
}

void HttpRequest::setMaxParameters(int max) noexcept { shared_->maxParameters = max; }

int HttpRequest::getMaxParameters() const noexcept { return shared_->maxParameters; }

bool HttpRequest::hasTooManyParameters() const noexcept { return shared_->tooManyParameters; }

// This does not start a parse: before parseBody() or parseStore() has run, it finds nothing.
std::optional<std::string_view> HttpRequest::getBodyParameter(std::string_view name) const {
  return optional(shared_->bodyParameters.get(name));
}

// Only the name is copied. The map keeps the pointer to the cookie, which must therefore stay
// valid as long as the request is used.
void HttpRequest::addCookie(Cookie *cookie) {
  if (!cookie) THROW(AssertException, "%s", "No cookie given for the request");
  cookies_->put(copy(cookie->getName()), cookie);
}

void HttpRequest::addPart(Part *part) {
  if (!part) THROW(AssertException, "%s", "No body part given for the request");
  shared_->parts.push(part);
}

void HttpRequest::setRequestURI(std::string_view uri) { requestURI_ = copy(uri); }
void HttpRequest::setProtocol(std::string_view protocol) { protocol_ = copy(protocol); }
// No value clears the path info to null, while an empty one is stored as an empty text.
// getPathTranslated() treats both as nothing to translate.
void HttpRequest::setPathInfo(std::optional<std::string_view> pathInfo) {
  pathInfo_ = pathInfo ? copy(*pathInfo) : nullptr;
}
void HttpRequest::setScheme(std::string_view scheme) { scheme_ = copy(scheme); }
void HttpRequest::setAuthType(std::string_view authType) { authType_ = copy(authType); }
void HttpRequest::setContextPath(std::string_view contextPath) { contextPath_ = copy(contextPath); }
void HttpRequest::setServletPath(std::string_view servletPath) { servletPath_ = copy(servletPath); }
void HttpRequest::setRequestSessionId(std::string_view id) {
  shared_->requestedSessionId = copy(id);
}
// The copy is made first, so the lower-casing changes the request's own text and leaves the
// caller's alone.
void HttpRequest::setServerName(std::string_view name) { serverName_ = Str::toLower(copy(name)); }

void HttpRequest::setRequestedSessionURL(bool fromURL) noexcept {
  shared_->requestedSessionIdFromURL = fromURL;
}

void HttpRequest::setUserPrincipal(std::shared_ptr<Principal> principal) noexcept {
  // The caller's count becomes the request's; one held before would
  // otherwise never be given back.
  if (std::shared_ptr<Principal> held = std::exchange(shared_->principal, std::move(principal)))
    held->decrement();
}

// The store is kept as a plain pointer and is removed by end(), so it must stay valid until then.
void HttpRequest::setStore(HttpStore *store) noexcept { shared_->store = store; }

void HttpRequest::parseBody() {
  Shared &s = *shared_;
  // Without a store the call returns before the mark is set, so a store that is set later can
  // still be parsed.
  if (s.partsParsed || s.store == nullptr) return;
  // Marked first: a parse that fails half way must not add its parameters
  // twice on the next call.
  s.partsParsed = true;
  s.parsingBody = true;
  try {
    s.store->parse(this);
  } catch (...) {
    // The flag must be cleared on failure as well, or parameters added later, for example from a
    // dispatch path, would be recorded as body parameters.
    s.parsingBody = false;
    throw;
  }
  s.parsingBody = false;
}

// Parses a form body so that its values are among the parameters. Other kinds of body are left
// until getPart() or getParts() asks for them.
void HttpRequest::parseStore() {
  if (shared_->store && shared_->store->getContentType() == kBodyForm) parseBody();
}

std::string_view HttpRequest::getMethod() const noexcept {
  // The table is indexed by the method number, so its order must match the Method enum. A new
  // method needs its name here and the upper bound below moved along.
  static constexpr const char *kNames[] = {"GET",    "POST",  "HEAD",   "PUT",
                                           "DELETE", "TRACE", "OPTIONS"};
  return method_ >= kGet && method_ <= kOptions ? kNames[method_] : "?";
}

// The result is kept once there is one. When the context gives no real path nothing is stored, so
// the next call asks again.
std::optional<std::string_view> HttpRequest::getPathTranslated() {
  if (pathTranslated_ == nullptr && pathInfo_ && *pathInfo_) {
    if (ServletContext *servletContext = getServletContext()) {
      if (std::optional<std::string> real = servletContext->getRealPath(pathInfo_))
        pathTranslated_ = copy(*real);
    }
  }
  return optional(pathTranslated_);
}

std::optional<std::string_view> HttpRequest::getQueryString() {
  if (queryString_ == nullptr && parameters_->length() > 0) {
    // Joined in the arena: a form body's values may be large, and a copy on
    // the heap would stay with the thread after the request.
    size_t length = 0;
    // Counts two extra bytes for each pair, the '=' and the '&'. For a=1 and b=2 that is (1+1+2) *
    // 2 = 8 bytes.
    parameters_->map([&length](const char *name, const char *value) {
      length += strlen(name) + (value ? strlen(value) : 0) + 2;
    });
    char *query = static_cast<char *>(ARENA_ALLOC(arena_, static_cast<int64_t>(length)));
    char *end = query;
    parameters_->map([&end](const char *name, const char *value) {
      // stpcpy() returns the position of the NUL it wrote, and the separator then overwrites that
      // NUL. This way the writing stays within the counted length.
      end = stpcpy(end, name);
      *end++ = '=';
      end = stpcpy(end, value ? value : "");
      *end++ = '&';
    });
    // The '&' after the last pair becomes the terminator: the 8 bytes "a=1&b=2&" end up as
    // "a=1&b=2" and its NUL. The outer check for at least one parameter keeps end[-1] inside the
    // block.
    end[-1] = 0;
    queryString_ = query;
  }
  return optional(queryString_);
}

// A scheme set on the request wins over the connector's, and the secure flag decides only when
// neither is there.
std::string_view HttpRequest::getScheme() const noexcept {
  if (scheme_) return scheme_;
  if (connector_) return connector_->getScheme();
  return secure_ ? "https" : "http";
}

int HttpRequest::getServerPort() noexcept {
  // 0 stands for a port not yet known. The connection's local port is then taken over and kept.
  if (serverPort_ == 0 && connection_) serverPort_ = connection_->getLocalHostPort();
  return serverPort_;
}

std::string_view HttpRequest::getServerURL() {
  if (serverURL_ == nullptr) {
    int port = getServerPort();
    char suffix[16] = "";
    if (port != 80) snprintf(suffix, sizeof suffix, ":%d", port);
    std::string_view scheme = getScheme();
    serverURL_ = Str::cat(arena_, "%.*s://%s%s", static_cast<int>(scheme.size()), scheme.data(),
                          serverName_ ? serverName_ : "", suffix);
  }
  return serverURL_;
}

std::string_view HttpRequest::getRequestURL() {
  if (requestURL_ == nullptr) {
    // Called for its side effect: it fills serverURL_, which the next line reads.
    getServerURL();
    char *url = Str::cat(arena_, "%s%s", serverURL_, requestURI_ ? requestURI_ : "");
    requestURL_ = Str::replaceChar(url, ' ', '+');
  }
  return requestURL_;
}

// The connection rewrites its texts on every read; the request keeps its own
// copy so that a view handed out stays as it was.
std::string_view HttpRequest::connectionText(const char *&cached,
                                             const char *(InetAddress::*read)()) {
  // cached refers to the caller's own member, so the copy is kept there for the next call. Without
  // a connection nothing is stored, and a later call can still fill it.
  if (cached == nullptr && connection_) cached = copy((connection_->*read)());
  return view(cached);
}

std::string_view HttpRequest::getRemoteAddr() {
  return connectionText(remoteAddr_, &InetAddress::getRemoteHostAddress);
}

int HttpRequest::getRemotePort() const noexcept {
  return connection_ ? connection_->getRemoteHostPort() : -1;
}

std::string_view HttpRequest::getRemoteHost() {
  return connectionText(remoteHost_, &InetAddress::getRemoteHostName);
}

std::string_view HttpRequest::getLocalName() {
  return connectionText(localName_, &InetAddress::getLocalHostName);
}

std::string_view HttpRequest::getLocalAddr() {
  return connectionText(localAddr_, &InetAddress::getLocalHostAddress);
}

int HttpRequest::getLocalPort() const noexcept {
  return connection_ ? connection_->getLocalHostPort() : -1;
}

ServletContext *HttpRequest::getServletContext() const {
  return context_ ? context_->getServletContext() : nullptr;
}

namespace {

// Only the pointers go into the result. The characters stay in the request's arena, so the views
// must not be used after the request.
std::vector<std::string_view> views(const std::optional<std::pmr::vector<const char *>> &values) {
  if (!values) return {};
  return {values->begin(), values->end()};
}

// The key vector is a local that goes away on return, but the views point at the key texts
// themselves, not into that vector.
std::vector<std::string_view> names(const Map<> &map) {
  std::pmr::vector<const char *> keys = map.keys();
  return {keys.begin(), keys.end()};
}

}  // namespace

std::vector<std::string_view> HttpRequest::getHeaderValues(std::string_view name) const {
  return views(headers_->gets(name));
}

std::vector<std::string_view> HttpRequest::getHeaderNames() const { return names(*headers_); }

bool HttpRequest::containsHeaderValue(std::string_view name, std::string_view text) const {
  return headers_->hasValue(name, text);
}

// -1 stands for a missing header, so a header whose value is -1 cannot be told from it.
// getIntParameter() and getLLongParameter() work the same way.
int HttpRequest::getIntHeader(std::string_view name) const {
  const char *value = headers_->get(name);
  return value ? Str::parseInt(value) : -1;
}

int64_t HttpRequest::getDateHeader(std::string_view name) const {
  return Time::parse(headers_->get(name));
}

std::string_view HttpRequest::getParameterDefault(std::string_view name,
                                                  std::string_view fallback) const {
  const char *value = parameters_->get(name);
  // An empty value counts as missing: for "a=" and the fallback "x" the result is "x".
  return value && *value ? std::string_view(value) : fallback;
}

int HttpRequest::getIntParameter(std::string_view name) const {
  const char *value = parameters_->get(name);
  return value ? Str::parseInt(value) : -1;
}

long long HttpRequest::getLLongParameter(std::string_view name) const {
  const char *value = parameters_->get(name);
  return value ? Str::parseLLong(value) : -1;
}

std::vector<std::string_view> HttpRequest::getParameterValues(std::string_view name) const {
  return views(parameters_->gets(name));
}

std::vector<std::string_view> HttpRequest::getParameterNames() const { return names(*parameters_); }

std::vector<std::string_view> HttpRequest::getAttributeValues(std::string_view name) const {
  return views(attributes_->gets(name));
}

std::vector<std::string_view> HttpRequest::getAttributeNames() const { return names(*attributes_); }

void HttpRequest::setAttribute(std::string_view name, std::string_view value) {
  attributes_->put(copy(name), copy(value));
}

// The number is stored as decimal text, like any other attribute, so it is read back as a string.
void HttpRequest::setIntAttribute(std::string_view name, long long value) {
  attributes_->put(copy(name), Str::cat(arena_, "%lld", value));
}

std::vector<Cookie *> HttpRequest::getCookies() const {
  std::pmr::vector<Cookie *> all = cookies_->values();
  return {all.begin(), all.end()};
}

Part *HttpRequest::getPart(std::string_view name) {
  parseBody();
  // Names are compared by the rule the maps use. Parts without a name are passed over, and when
  // several share one, the first in the list is returned.
  for (Part *part : shared_->parts)
    if (part->getName() && detail::sameMapName(part->getName(), name)) return part;
  return nullptr;
}

const List<Part *> &HttpRequest::getParts() {
  parseBody();
  return shared_->parts;
}

// Finds the request's session in up to three steps: the one already held, then the one with the
// requested id, and last, if create is set, a new one. Later calls return the held session without
// asking the manager, so its count is taken once.
HttpSession *HttpRequest::lookupSession(bool create) {
  Shared &s = *shared_;
  if (s.session || s.sessionManager == nullptr) return s.session.get();
  // The manager hands the session out with the request's count already taken
  // under its lock, so no other thread can drop it in between.
  if (s.requestedSessionId) {
    s.session = s.sessionManager->findSession(s.requestedSessionId);
    if (s.session) {
      // From here on the requested id is the one of the session in use, so getRequestSessionId()
      // agrees with it.
      s.requestedSessionId = copy(s.session->getId());
      return s.session.get();
    }
  }
  if (!create) return nullptr;
  // Behind a proxy every client comes from the proxy's address, which
  // tells none apart.
  HttpConnector *connector = getConnector();
  bool proxied = connector && connector->getProxyScheme() != nullptr;
  // Behind a proxy an empty address is passed instead of the proxy's. The manager may return no
  // session, in which case the requested id stays as it was.
  s.session = s.sessionManager->createSession(proxied ? std::string_view() : getRemoteAddr());
  if (s.session) {
    s.requestedSessionId = copy(s.session->getId());
    // Its id goes to the client in the session cookie.
    s.requestedSessionIdFromURL = false;
  }
  return s.session.get();
}

HttpSession *HttpRequest::getSession(bool create) { return lookupSession(create); }

std::optional<std::string_view> HttpRequest::getRequestSessionId() const noexcept {
  return optional(shared_->requestedSessionId);
}

// Without a requested id both this and isRequestedSessionIdFromCookie() are false, so the two are
// not each other's opposite.
bool HttpRequest::isRequestedSessionIdFromURL() const noexcept {
  return shared_->requestedSessionId && shared_->requestedSessionIdFromURL;
}

bool HttpRequest::isRequestedSessionIdFromCookie() const noexcept {
  return shared_->requestedSessionId && !shared_->requestedSessionIdFromURL;
}

// Takes the principal set on the request or else the one of an existing session; no session is
// created for it. The purge check is made when the principal is taken from the session, and after
// that it is held for the rest of the request.
Principal *HttpRequest::getUserPrincipal() {
  Shared &s = *shared_;
  if (s.principal) return s.principal.get();
  HttpSession *session = lookupSession(false);
  if (session == nullptr) return nullptr;
  std::shared_ptr<Principal> principal = session->getPrincipal();
  if (principal == nullptr) return nullptr;
  if (principal->isPurged()) {
    // Its user was removed or changed in the realm: the login is over.
    session->invalidate();
    return nullptr;
  }
  // This count belongs to the request and is given back by end() or when setUserPrincipal()
  // replaces the principal.
  principal->increment();
  s.principal = std::move(principal);
  return s.principal.get();
}

std::optional<std::string_view> HttpRequest::getRemoteUser() {
  Principal *principal = getUserPrincipal();
  if (principal == nullptr) return std::nullopt;
  return principal->getName();
}

bool HttpRequest::isUserInRole(std::string_view role) {
  Principal *principal = getUserPrincipal();
  return principal && principal->hasRole(role);
}

std::optional<std::string_view> HttpRequest::getAuthType() {
  if (authType_ == nullptr) {
    HttpSession *session = lookupSession(false);
    // The session's type counts only while a principal is logged in there. It arrives as a local
    // string, so it is copied into the arena before that string goes away.
    if (session && session->getPrincipal()) {
      std::string type = session->getAuthType();
      if (!type.empty()) authType_ = copy(type);
    }
  }
  return optional(authType_);
}

// Prepares a request for another path of the same context. Null means that the path is empty, too
// long or does not start with '/', that no context is set, or that the context's dispatch()
// refused it.
RequestDispatcher *HttpRequest::getRequestDispatcher(std::string_view path) {
  if (path.empty() || path[0] != '/') return nullptr;
  if (path.size() > static_cast<size_t>(kMaxPath)) {
    Error::debug("HttpRequest_getRequestDispatcher: path length exceeds PATH_MAX\n");
    return nullptr;
  }
  if (context_ == nullptr) return nullptr;
  std::string_view contextPath = view(contextPath_);
  // The context path is put in front unless the path starts with it already. With the context
  // "/app", both "/x?a=1" and "/app/x?a=1" give "/app/x?a=1".
  char *target =
      contextPath.empty() || (path.size() >= contextPath.size() &&
                              strncasecmp(path.data(), contextPath.data(), contextPath.size()) == 0)
          ? copy(path)
          : Str::cat(arena_, "%.*s%.*s", static_cast<int>(contextPath.size()), contextPath.data(),
                     static_cast<int>(path.size()), path.data());
  auto *wrapped = new (ARENA_ALLOC(arena_, sizeof(HttpRequest))) HttpRequest(*this, arena_);
  // Cuts the target at the '?': "/app/x?a=1" leaves "/app/x" as the URI and "a=1" as form text.
  // The parameters go into the map shared with this request, so both see them, and they count
  // towards the same bound.
  if (char *query = strchr(target, '?')) {
    *query++ = 0;
    HttpLexer::parseUrlencoded(wrapped, query, static_cast<int>(strlen(query)));
  }
  // dispatch() is given nothing but the new request, so its URI must be in place first. The target
  // is in the arena already and needs no further copy.
  wrapped->requestURI_ = target;
  if (!context_->dispatch(wrapped)) return nullptr;
  return RequestDispatcher::alloc(this, wrapped);
}

void HttpRequest::log(const char *fmt, ...) { VA_CALL(ap, fmt, vlog(fmt, ap)); }

void HttpRequest::vlog(const char *fmt, va_list ap) {
  // Without a logger or a format the message is dropped silently, so logging is possible before a
  // logger is set.
  if (logger_ && fmt) logger_->vlog(fmt, ap);
}

}  // namespace yurn
