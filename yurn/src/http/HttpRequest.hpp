#pragma once
// One parsed HTTP request. Its exchange (HttpExchange) makes it in the
// exchange's arena when a complete head has arrived, the lexer fills it, the
// engine and the context add the context, servlet path and path info;
// filters, the authenticator and servlets read it; the exchange ends it when
// it goes. All its memory, its strings and its maps are that arena: nothing
// is freed one by one, and every view a getter returns stays valid until the
// request ends. Ending gives back what it holds outside the arena (the
// session and principal references and the body store).
//
// Header, parameter, attribute and cookie names match case-insensitively, and
// the newest value of a name comes first. Absent data gives nullopt, an empty
// list, NULL (for objects), -1 or false; only the number parsers raise (on
// malformed numbers), and NULL objects raise AssertException where stated.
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
#include <optional>
#include <string_view>
#include <vector>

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

  // Construction and linking (connector, lexer, engine, context).

  // Sets the context and takes its session manager. Raises AssertException
  // when context is null.
  void setContext(Context *context);
  // Raises AssertException when response is null.
  void setResponse(HttpResponse *response);
  // Copies name and value into the arena and adds them; repeated names keep
  // every value. A parameter beyond the request's bound is dropped (see
  // setMaxParameters). A value holding a NUL byte is kept up to it, and
  // the request notes the name (see getCutParameter).
  void addHeader(std::string_view name, std::string_view value);
  void addParameter(std::string_view name, std::string_view value);
  // The most parameters (values, repeated names included) the request takes,
  // from the URL and the form body together; 0 for no bound. The connector's
  // maxParameters by default.
  void setMaxParameters(int max) noexcept;
  int getMaxParameters() const noexcept;
  // Whether a parameter was dropped for the bound: the request is refused
  // with 413.
  bool hasTooManyParameters() const noexcept;
  // Adds under the cookie's name. Raises AssertException when cookie is null.
  void addCookie(Cookie *cookie);
  // Pushes in front of the part list. Raises AssertException when part is
  // null.
  void addPart(Part *part);
  // Each stores an arena copy.
  void setRequestURI(std::string_view uri);
  void setProtocol(std::string_view protocol);
  // nullopt: the servlet mapping leaves no path info.
  void setPathInfo(std::optional<std::string_view> pathInfo);
  void setScheme(std::string_view scheme);
  void setAuthType(std::string_view authType);
  void setContextPath(std::string_view contextPath);
  void setServletPath(std::string_view servletPath);
  void setRequestSessionId(std::string_view id);
  // Stores an arena copy in lower case.
  void setServerName(std::string_view name);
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
  // which the request gives back when it ends; a principal held before is
  // given back now.
  void setUserPrincipal(std::shared_ptr<Principal> principal) noexcept;
  // The finished body store, removed when the request ends.
  void setStore(HttpStore *store) noexcept;
  // Parses a form-urlencoded body into parameters now; other bodies wait for
  // getPart/getParts. Each body is parsed once.
  void parseStore();

  // Request line, path and addresses. Every view points into the request's
  // arena and stays valid until the request ends.

  int method() const noexcept { return method_; }
  // "GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"; "?" for a
  // number outside 0 to 6.
  std::string_view getMethod() const noexcept;
  // URL-decoded and normalized, without query string and path parameters;
  // "" until set.
  std::string_view getRequestURI() const noexcept { return view(requestURI_); }
  // "HTTP/1.0" or "HTTP/1.1" as sent; "" until set.
  std::string_view getProtocol() const noexcept { return view(protocol_); }
  // "" for the root context and until set.
  std::string_view getContextPath() const noexcept { return view(contextPath_); }
  // "" until set.
  std::string_view getServletPath() const noexcept { return view(servletPath_); }
  // nullopt when the servlet mapping leaves none.
  std::optional<std::string_view> getPathInfo() const noexcept { return optional(pathInfo_); }
  // The context's real path of a non-empty path info, computed once; else
  // nullopt.
  std::optional<std::string_view> getPathTranslated();
  // nullopt without parameters; else every value of every parameter as
  // name=value joined by "&" (values as stored, decoded), computed once.
  std::optional<std::string_view> getQueryString();
  // The scheme override (proxy scheme, forwarding header), else the
  // connector's scheme.
  std::string_view getScheme() const noexcept;
  // Lower case; nullopt until the Host header, a proxy or the engine sets it.
  std::optional<std::string_view> getServerName() const noexcept { return optional(serverName_); }
  // The stored port; when 0, the connection's local port, stored then.
  int getServerPort() noexcept;
  // scheme://name, with ":port" unless the port is 80; computed once.
  std::string_view getServerURL();
  // The server URL followed by the request path with every space as "+";
  // computed once.
  std::string_view getRequestURL();
  // The connection's addresses, each read once; "" or -1 without a
  // connection.
  std::string_view getRemoteAddr();
  int getRemotePort() const noexcept;
  // The peer's name when the connector enables lookups, else its address.
  std::string_view getRemoteHost();
  std::string_view getLocalName();
  std::string_view getLocalAddr();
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

  // The newest value, or nullopt.
  std::optional<std::string_view> getHeader(std::string_view name) const {
    return optional(headers_->get(name));
  }
  // Every value, newest first; empty when the header is absent.
  std::vector<std::string_view> getHeaderValues(std::string_view name) const;
  // The header names, newest first.
  std::vector<std::string_view> getHeaderNames() const;
  Map<> &getHeaderMap() const noexcept { return *headers_; }
  bool containsHeader(std::string_view name) const { return headers_->has(name); }
  // Whether some value of the header contains text (case-insensitive); false
  // for an empty text.
  bool containsHeaderValue(std::string_view name, std::string_view text) const;
  // -1 when absent. Raises NumberFormatException for a value that is not a
  // number.
  int getIntHeader(std::string_view name) const;
  // The value as an HTTP date in epoch seconds; -1 when absent or unusable.
  int64_t getDateHeader(std::string_view name) const;
  std::optional<std::string_view> getAuthorization() const { return getHeader("Authorization"); }
  std::optional<std::string_view> getContentType() const { return getHeader("Content-Type"); }
  // -1 when the request had none.
  int64_t getContentLength() const noexcept { return contentLength_; }
  int getContentEncoding() const noexcept { return contentEncoding_; }
  int getAcceptEncoding() const noexcept { return acceptEncoding_; }

  // Parameters (query and form body) and attributes.

  // The newest value, or nullopt when absent ("" when present and empty).
  std::optional<std::string_view> getParameter(std::string_view name) const {
    return optional(parameters_->get(name));
  }
  // The parameter as the form body gave it, or nullopt when only the URL
  // named it: for values that must never travel in a URL, such as passwords.
  // Like every parameter value, a text in the arena that ends with a NUL.
  std::optional<std::string_view> getBodyParameter(std::string_view name) const;
  // The value when present and non-empty, else fallback.
  std::string_view getParameterDefault(std::string_view name, std::string_view fallback) const;
  // -1 when absent. Raise NumberFormatException for a value that is not a
  // number, an empty one included.
  int getIntParameter(std::string_view name) const;
  long long getLLongParameter(std::string_view name) const;
  // Every value, newest first; empty when absent.
  std::vector<std::string_view> getParameterValues(std::string_view name) const;
  std::vector<std::string_view> getParameterNames() const;
  // The name of the first parameter whose value held a NUL byte (a %00):
  // every reader sees that value cut off there, so that what is checked is
  // not what was sent; nullopt when none did.
  std::optional<std::string_view> getCutParameter() const noexcept {
    return optional(shared_->cutParameter);
  }
  Map<> &getParameterMap() const noexcept { return *parameters_; }
  // The newest value, or nullopt.
  std::optional<std::string_view> getAttribute(std::string_view name) const {
    return optional(attributes_->get(name));
  }
  // Every value, newest first; empty when absent.
  std::vector<std::string_view> getAttributeValues(std::string_view name) const;
  std::vector<std::string_view> getAttributeNames() const;
  Map<> &getAttributeMap() const noexcept { return *attributes_; }
  // Adds an arena copy of value under name.
  void setAttribute(std::string_view name, std::string_view value);
  // Adds the decimal text of value under name.
  void setIntAttribute(std::string_view name, long long value);
  // Removes every value of name.
  void removeAttribute(std::string_view name) { attributes_->remove(name); }

  // Cookies and body parts.

  // The newest cookie of that name, or NULL.
  Cookie *getCookie(std::string_view name) const { return cookies_->get(name); }
  // Every cookie, newest name first.
  std::vector<Cookie *> getCookies() const;
  Map<Cookie *> &getCookieMap() const noexcept { return *cookies_; }
  // The newest part of that name (case-insensitive), parsing the body first
  // when not done yet; NULL when none.
  Part *getPart(std::string_view name);
  // The parts, newest first, after parsing the body once.
  const List<Part *> &getParts();

  // Users, sessions, dispatch, logging.

  // The request's session: the one the client named, else with create a new
  // one (NULL when the manager refuses); NULL without a session manager. The
  // request holds one reference on it until it ends.
  HttpSession *getSession(bool create);
  // The id the client sent, or the id of the session found or created;
  // nullopt when neither.
  std::optional<std::string_view> getRequestSessionId() const noexcept;
  bool isRequestedSessionIdFromURL() const noexcept;
  // Also true for the id of a session created by this request.
  bool isRequestedSessionIdFromCookie() const noexcept;
  // The principal set by the authenticator, else the session's (referenced
  // until the request ends); NULL without one. A principal purged from the
  // realm invalidates its session and gives NULL.
  Principal *getUserPrincipal();
  // The principal's name, or nullopt.
  std::optional<std::string_view> getRemoteUser();
  // False without a principal.
  bool isUserInRole(std::string_view role);
  // The stored auth type, else the session's when it holds a principal;
  // nullopt when neither.
  std::optional<std::string_view> getAuthType();
  // A dispatcher for a path ("/...") of the same context, or NULL for a
  // relative or unmapped path or one over kMaxPath characters.
  RequestDispatcher *getRequestDispatcher(std::string_view path);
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
    Map<> bodyParameters;   // the form body's parameters alone
    int parameters = 0;     // values added
    int maxParameters = 0;  // 0: no bound
    bool tooManyParameters = false;
    const char *cutParameter = nullptr;  // the first whose value held a NUL
    explicit Shared(Arena *arena) : parts(arena), bodyParameters(arena) {}
  };

  // The exchange ends the request.
  friend class HttpExchange;

  // A dispatcher's copy of origin.
  HttpRequest(const HttpRequest &origin, Arena *arena);

  // Releases the principal and session references and removes the body store
  // (spool file or buffer); the memory stays in the arena. Safe to repeat.
  void end() noexcept;
  // Releases the session reference alone. Safe to repeat.
  void endSession() noexcept;

  static std::string_view view(const char *s) noexcept { return s ? s : std::string_view(); }
  static std::optional<std::string_view> optional(const char *s) noexcept {
    return s ? std::optional<std::string_view>(s) : std::nullopt;
  }
  char *copy(std::string_view s) const;
  // The connection's text from read, copied into the arena on first use.
  std::string_view connectionText(const char *&cached, const char *(InetAddress::*read)());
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
  const char *remoteAddr_ = nullptr;
  const char *remoteHost_ = nullptr;
  const char *localName_ = nullptr;
  const char *localAddr_ = nullptr;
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
