#pragma once
// One parsed HTTP request. Its exchange (HttpExchange) makes it in the
// exchange's arena when a complete head has arrived, the lexer fills it, the
// engine and the context add the context, servlet path and path info;
// filters, the authenticator and servlets read it; the exchange ends it when
// it goes. All its memory, its strings and its maps are that arena: nothing
// is freed one by one. end() gives back what it holds outside the arena (the
// session and principal references and the body store).
//
// Header, parameter, attribute and cookie names match case-insensitively, and
// the newest value of a name comes first. Names given as a printf format
// (nameFmt) are formatted, cut at 255 characters, before the lookup. Absent
// data gives NULL, -1 or false; only the number parsers raise (on malformed
// numbers), and NULL arguments raise AssertException where stated.
//
// A request dispatcher's request is a copy of its caller: both share the maps,
// the linked objects, the session, the principal and the body with its parts,
// and only the caller is ended.
//
// One thread at a time (a worker, then the reactor thread); no locking. The
// session and the principal it references are shared with other requests and
// lock themselves.

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "util/List.hpp"
#include "util/Map.hpp"

namespace yurn {

class Arena;
class Context;
class Cookie;
class HttpConnector;
class HttpResponse;
class HttpSession;
class HttpStore;
class InetAddress;
class InputStream;
class Logger;
class Part;
class Principal;
class RequestDispatcher;
class ServletConfig;
class ServletContext;
class SessionManager;
class Wrapper;

class HttpRequest {
 public:
  // The request method numbers; any other number is no method.
  enum Method : int { kGet = 0, kPost, kHead, kPut, kDelete, kTrace, kOptions };
  // Content encodings of a request body, as the lexer classifies them.
  static constexpr int kIdentity = 0;
  static constexpr int kGzip = 1;
  // Longest path a request dispatcher accepts.
  static constexpr int kMaxPath = 4095;

  // A new request in arena: empty maps and part list, content length -1.
  // Raises AssertException when arena is null.
  static HttpRequest *alloc(Arena *arena);
  explicit HttpRequest(Arena *arena);
  HttpRequest(const HttpRequest &) = delete;
  HttpRequest &operator=(const HttpRequest &) = delete;

  // Releases the principal and session references and removes the body store
  // (spool file or buffer); the memory stays in the arena. Safe to repeat.
  void end() noexcept;

  // Construction and linking (connector, lexer, engine, context).

  // Sets the context and takes its session manager. Raises AssertException
  // when context is null.
  void setContext(Context *context);
  // Raises AssertException when response is null.
  void setResponse(HttpResponse *response);
  // Copies name and value into the arena and adds them; repeated names keep
  // every value. A parameter beyond the request's bound is dropped (see
  // setMaxParameters).
  void addHeader(const char *name, const char *value);
  void addParameter(const char *name, const char *value);
  // The most parameters (values, repeated names included) the request takes,
  // from the URL and the form body together; 0 for no bound. The connector's
  // maxParameters by default.
  void setMaxParameters(int max) noexcept;
  // Whether a parameter was dropped for the bound: the request is refused
  // with 413.
  bool hasTooManyParameters() const noexcept;
  // Adds under the cookie's name. Raises AssertException when cookie is null.
  void addCookie(Cookie *cookie);
  // Pushes in front of the part list. Raises AssertException when part is
  // null.
  void addPart(Part *part);
  // Each stores an arena copy (NULL stays NULL).
  void setRequestURI(const char *uri);
  void setProtocol(const char *protocol);
  void setPathInfo(const char *pathInfo);
  void setScheme(const char *scheme);
  void setAuthType(const char *authType);
  void setContextPath(const char *contextPath);
  void setServletPath(const char *servletPath);
  void setRequestSessionId(const char *id);
  // Stores an arena copy in lower case.
  void setServerName(const char *name);
  void setMethod(int method) noexcept { method_ = method; }
  void setServerPort(int port) noexcept { serverPort_ = port; }
  void setContentLength(int64_t length) noexcept { contentLength_ = length; }
  // Milliseconds since the epoch at which the head was parsed.
  void setTimestamp(int64_t timestamp) noexcept { timestamp_ = timestamp; }
  void setContentEncoding(int encoding) noexcept { contentEncoding_ = encoding; }
  // 1 when the client accepts a gzip body, else 0.
  void setAcceptEncoding(int accept) noexcept { acceptEncoding_ = accept ? 1 : 0; }
  void setSecure(bool secure) noexcept { secure_ = secure; }
  // Whether the requested session id came from the ";ysessionid=" path
  // parameter (else from a cookie).
  void setRequestedSessionURL(bool fromURL) noexcept;
  void setInetAddress(InetAddress *connection) noexcept { connection_ = connection; }
  void setInputStream(InputStream *in) noexcept { inputStream_ = in; }
  void setConnector(HttpConnector *connector) noexcept { connector_ = connector; }
  void setWrapper(Wrapper *wrapper) noexcept { wrapper_ = wrapper; }
  void setLogger(Logger *logger) noexcept { logger_ = logger; }
  void setServletConfig(ServletConfig *config) noexcept { servletConfig_ = config; }
  // Hands the request principal with the count the caller took on it,
  // which end() gives back; a principal held before is given back now.
  void setUserPrincipal(std::shared_ptr<Principal> principal) noexcept;
  // The finished body store, removed by end().
  void setStore(HttpStore *store) noexcept;
  // Parses a form-urlencoded body into parameters now; other bodies wait for
  // getPart/getParts. Each body is parsed once.
  void parseStore();

  // Request line, path and addresses.

  int method() const noexcept { return method_; }
  // "GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"; "?" for a
  // number outside 0 to 6.
  const char *getMethod() const noexcept;
  // URL-decoded and normalized, without query string and path parameters.
  const char *getRequestURI() const noexcept { return requestURI_; }
  // "HTTP/1.0" or "HTTP/1.1" as sent.
  const char *getProtocol() const noexcept { return protocol_; }
  const char *getContextPath() const noexcept { return contextPath_; }
  const char *getServletPath() const noexcept { return servletPath_; }
  const char *getPathInfo() const noexcept { return pathInfo_; }
  // The context's real path of a non-empty path info, computed once; else
  // NULL.
  const char *getPathTranslated();
  // NULL without parameters; else every value of every parameter as
  // name=value joined by "&" (values as stored, decoded), computed once.
  const char *getQueryString();
  // The scheme override (proxy scheme, forwarding header), else the
  // connector's scheme.
  const char *getScheme() const noexcept;
  // Lower case.
  const char *getServerName() const noexcept { return serverName_; }
  // The stored port; when 0, the connection's local port, stored then.
  int getServerPort() noexcept;
  // scheme://name, with ":port" unless the port is 80; computed once.
  const char *getServerURL();
  // The server URL followed by the request path with every space as "+";
  // computed once.
  const char *getRequestURL();
  // The connection's addresses; NULL or -1 without a connection.
  const char *getRemoteAddr();
  int getRemotePort() const noexcept;
  // The peer's name when the connector enables lookups, else its address.
  const char *getRemoteHost();
  const char *getLocalName();
  const char *getLocalAddr();
  int getLocalPort() const noexcept;
  // Whether the connection uses TLS; a proxy scheme does not change it.
  bool isSecure() const noexcept { return secure_; }
  InetAddress *getInetAddress() const noexcept { return connection_; }
  HttpConnector *getConnector() const noexcept { return connector_; }
  HttpResponse *getResponse() const noexcept { return response_; }
  Context *getContext() const noexcept { return context_; }
  Wrapper *getWrapper() const noexcept { return wrapper_; }
  ServletConfig *getServletConfig() const noexcept { return servletConfig_; }
  InputStream *getInputStream() const noexcept { return inputStream_; }
  Arena *getArena() const noexcept { return arena_; }
  Logger *getLogger() const noexcept { return logger_; }
  // The context's ServletContext; NULL without a context.
  ServletContext *getServletContext() const;
  int64_t getTimestamp() const noexcept { return timestamp_; }

  // Headers.

  // The newest value, or NULL.
  const char *getHeader(const char *name) const { return headers_->get(name); }
  // NULL-terminated array (in the arena) of every value, newest first; NULL
  // when the header is absent.
  const char **getHeaderValues(const char *name) const;
  // NULL-terminated array of the header names.
  const char **getHeaderNames() const;
  Map<> &getHeaderMap() const noexcept { return *headers_; }
  bool containsHeader(const char *name) const { return headers_->has(name); }
  // Whether some value of the header contains text (case-insensitive).
  bool containsHeaderValue(const char *name, const char *text) const;
  // -1 when absent. Raises NumberFormatException for a value that is not a
  // number.
  int getIntHeader(const char *name) const;
  // The value as an HTTP date in epoch seconds; -1 when absent or unusable.
  int64_t getDateHeader(const char *name) const;
  const char *getAuthorization() const { return getHeader("Authorization"); }
  const char *getContentType() const { return getHeader("Content-Type"); }
  // -1 when the request had none.
  int64_t getContentLength() const noexcept { return contentLength_; }
  int getContentEncoding() const noexcept { return contentEncoding_; }
  int getAcceptEncoding() const noexcept { return acceptEncoding_; }

  // Parameters (query and form body) and attributes.

  // The newest value, or NULL.
  // The parameter as the form body gave it, or NULL when only the URL named
  // it: for values that must never travel in a URL, such as passwords.
  const char *getBodyParameter(const char *name) const;
  const char *getParameter(const char *nameFmt, ...) const __attribute__((format(printf, 2, 3)));
  // The value when present and non-empty, else fallback.
  const char *getParameterDefault(const char *name, const char *fallback) const;
  // -1 when absent. Raise NumberFormatException for a value that is not a
  // number, an empty one included.
  int getIntParameter(const char *nameFmt, ...) const __attribute__((format(printf, 2, 3)));
  long long getLLongParameter(const char *nameFmt, ...) const __attribute__((format(printf, 2, 3)));
  // NULL-terminated array of every value, newest first; NULL when absent.
  const char **getParameterValues(const char *nameFmt, ...) const
      __attribute__((format(printf, 2, 3)));
  const char **getParameterNames() const;
  Map<> &getParameterMap() const noexcept { return *parameters_; }
  const char *getAttribute(const char *name) const { return attributes_->get(name); }
  const char **getAttributeValues(const char *name) const;
  const char **getAttributeNames() const;
  Map<> &getAttributeMap() const noexcept { return *attributes_; }
  // Adds the formatted value under name; nothing when name or fmt is NULL.
  void setAttribute(const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  // Removes every value of name.
  void removeAttribute(const char *name) { attributes_->remove(name); }

  // Cookies and body parts.

  // The newest cookie of that name, or NULL.
  Cookie *getCookie(const char *name) const { return cookies_->get(name); }
  // NULL-terminated array of every cookie.
  Cookie **getCookies() const;
  Map<Cookie *> &getCookieMap() const noexcept { return *cookies_; }
  // The newest part of that name (case-insensitive), parsing the body first
  // when not done yet; NULL when none. Raises AssertException when name is
  // null.
  Part *getPart(const char *name);
  // The parts, newest first, after parsing the body once.
  const List<Part *> &getParts();

  // Users, sessions, dispatch, logging.

  // The request's session: the one the client named, else with create a new
  // one (NULL when the manager refuses); NULL without a session manager. The
  // request holds one reference on it until end().
  HttpSession *getSession(bool create);
  // The id the client sent, or the id of the session found or created.
  const char *getRequestSessionId() const noexcept;
  bool isRequestedSessionIdFromURL() const noexcept;
  // Also true for the id of a session created by this request.
  bool isRequestedSessionIdFromCookie() const noexcept;
  // The principal set by the authenticator, else the session's (referenced
  // until end()); NULL without one. A principal purged from the realm
  // invalidates its session and gives NULL.
  Principal *getUserPrincipal();
  // The principal's name, or NULL.
  const char *getRemoteUser();
  // False without a principal.
  bool isUserInRole(const char *role);
  // The stored auth type, else the session's when it holds a principal.
  const char *getAuthType();
  // A dispatcher for a path ("/...") of the same context, or NULL for a NULL,
  // relative or unmapped path or one over kMaxPath characters.
  RequestDispatcher *getRequestDispatcher(const char *path);
  // A line to the context's logger; nothing without a logger or for NULL fmt.
  void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

 private:
  // What a dispatcher's copy shares with its caller besides the maps.
  struct Shared {
    std::shared_ptr<HttpSession> session;  // its count taken for the request
    std::shared_ptr<Principal> principal;  // its count taken for the request
    SessionManager *sessionManager = nullptr;
    const char *requestedSessionId = nullptr;
    bool requestedSessionIdFromURL = false;
    HttpStore *store = nullptr;
    bool partsParsed = false;
    List<Part *> parts;  // newest first
    bool parsingBody = false;
    Map<> bodyParameters;  // the form body's parameters alone
    int parameters = 0;    // values added
    int maxParameters = 0;  // 0: no bound
    bool tooManyParameters = false;
    explicit Shared(Arena *arena) : parts(arena), bodyParameters(arena) {}
  };

  // A dispatcher's copy of origin.
  HttpRequest(const HttpRequest &origin, Arena *arena);

  char *copy(const char *s) const;
  const char **array(const std::optional<std::pmr::vector<const char *>> &values) const;
  const char **names(const Map<> &map) const;
  void parseBody();
  HttpSession *lookupSession(bool create);

  Arena *arena_;
  Shared *shared_;
  Map<> *attributes_;
  Map<> *parameters_;
  Map<> *headers_;
  Map<Cookie *> *cookies_;
  const char *requestURL_ = nullptr;
  const char *requestURI_ = nullptr;
  const char *authType_ = nullptr;
  const char *pathInfo_ = nullptr;
  const char *protocol_ = nullptr;
  const char *serverURL_ = nullptr;
  const char *scheme_ = nullptr;
  const char *serverName_ = nullptr;
  const char *contextPath_ = nullptr;
  const char *servletPath_ = nullptr;
  const char *queryString_ = nullptr;
  const char *pathTranslated_ = nullptr;
  int method_ = kGet;
  int serverPort_ = 0;
  int contentEncoding_ = kIdentity;
  int acceptEncoding_ = 0;
  bool secure_ = false;
  int64_t contentLength_ = -1;
  int64_t timestamp_ = 0;
  InetAddress *connection_ = nullptr;
  InputStream *inputStream_ = nullptr;
  HttpConnector *connector_ = nullptr;
  HttpResponse *response_ = nullptr;
  Context *context_ = nullptr;
  Logger *logger_ = nullptr;
  Wrapper *wrapper_ = nullptr;
  ServletConfig *servletConfig_ = nullptr;
};

}  // namespace yurn
