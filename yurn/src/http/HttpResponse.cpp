#include "http/HttpResponse.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpSession.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletContext.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

template <typename T, typename... Args>
T *make(Arena *arena, Args &&...args) {
  return new (ARENA_ALLOC(arena, sizeof(T))) T(std::forward<Args>(args)...);
}

// A header name must be a token; anything else could end the line or the
// head early.
bool isToken(const char *name) {
  if (*name == 0) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    if (!isalnum(*p) && !strchr("!#$%&'*+-.^_`|~", *p)) return false;
  return true;
}

// The value with every CR and LF made a blank, so that it stays one line.
const char *oneLine(Arena *arena, const char *value) {
  if (value == nullptr || value[strcspn(value, "\r\n")] == 0) return value;
  char *copy = Str::dup(arena, value);
  for (char *p = copy; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
  return copy;
}

bool isEscape(const char *p) { return p[0] == '%' && isxdigit(p[1]) && isxdigit(p[2]); }

// A Location value: every byte a URL may not carry as it is written as %XX,
// except the escapes already there, the fragment mark and the brackets of an
// IPv6 host.
const char *encodeLocation(Arena *arena, const char *location) {
  std::string out;
  for (const char *p = location; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!URL::isunsafe(c) || c == '#' || c == '[' || c == ']' || isEscape(p)) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      out.append(escaped);
    }
  }
  return Str::dup(arena, out.c_str());
}

// Whether url names an authority ("scheme://host..." or "//host...") and so
// possibly another host.
const char *authorityOf(const char *url) {
  if (URL::isabsolute(url)) return strstr(url, "://") + 3;
  if (url[0] == '/' && url[1] == '/') return url + 2;
  return nullptr;
}

// Whether a and b are the same text, ignoring ASCII case.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// Whether the host of the authority at authority is exactly host.
bool isHost(const char *authority, std::string_view host) {
  if (host.empty()) return false;
  size_t length = strcspn(authority, "/?#");
  std::string hostPart(authority, length);
  size_t at = hostPart.rfind('@');
  if (at != std::string::npos) hostPart.erase(0, at + 1);
  if (!hostPart.empty() && hostPart[0] == '[') {
    size_t close = hostPart.find(']');
    hostPart.erase(close == std::string::npos ? hostPart.size() : close + 1);
    std::string inner = hostPart.substr(1, hostPart.size() > 1 ? hostPart.size() - 2 : 0);
    return sameText(hostPart, host) || sameText(inner, host);
  }
  hostPart.erase(std::min(hostPart.find(':'), hostPart.size()));
  return sameText(hostPart, host);
}

}  // namespace

HttpResponse *HttpResponse::alloc(Arena *arena) {
  if (!arena) THROW(AssertException, "%s", "A response needs an arena");
  return make<HttpResponse>(arena, arena);
}

HttpResponse::HttpResponse(Arena *arena)
    : arena_(arena),
      protocol_("HTTP/1.1"),
      headers_(make<Map<>>(arena, arena)),
      serverPages_(make<Map<ServerPage *>>(arena, arena)),
      headerChain_(arena) {}

void HttpResponse::release(HttpResponse *response) noexcept {
  if (response == nullptr) return;
  if (serverPageOps) {
    response->serverPages_->map(
        [](const char *, ServerPage *page) { serverPageOps->destroy(page); });
  }
  response->serverPages_->clear();
  if (std::shared_ptr<FileMapping> map = std::exchange(response->fileMap_, nullptr)) {
    try {
      response->fileCache_->giveBack(map);
    } catch (const Exception &e) {
      Error::error("HttpResponse: cannot return '%s' to the file cache -- %s\n", map->path(),
                   e.message());
    }
  }
}

void HttpResponse::setOutputStream(OutputStream *out) {
  outputStream_ = out;
  if (out) {
    out->setResponse(&hook_);
    out->setBufferSize(kBufferSize);
  }
}

ServletContext *HttpResponse::getServletContext() const {
  return context_ ? context_->getServletContext() : nullptr;
}

const char *HttpResponse::copy(std::string_view s) const {
  return Str::ndup(arena_, s.data() ? s.data() : "", static_cast<int>(s.size()));
}

void HttpResponse::setProtocol(std::string_view protocol) { protocol_ = copy(protocol); }

void HttpResponse::setKeepAlive(bool keepAlive) {
  keepAlive_ = keepAlive;
  if (!keepAlive) headers_->set("Connection", "close");
}

int64_t HttpResponse::getBytesWritten() const noexcept {
  return outputStream_ ? outputStream_->getBytesWritten() : 0;
}

bool HttpResponse::containsHeaderValue(std::string_view name, std::string_view text) const {
  return headers_->hasValue(name, text);
}

void HttpResponse::putHeader(bool replace, std::string_view key,
                             std::optional<std::string_view> text) {
  if (locked()) return;
  const char *name = copy(key);
  const char *value = text ? copy(*text) : nullptr;
  if (replace)
    headers_->set(name, value);
  else
    headers_->put(name, value);
}

void HttpResponse::setHeader(std::string_view name, std::optional<std::string_view> value) {
  putHeader(true, name, value);
}

void HttpResponse::addHeader(std::string_view name, std::string_view value) {
  putHeader(false, name, value);
}

void HttpResponse::setIntHeader(std::string_view name, int value) {
  setHeader(name, std::to_string(value));
}

void HttpResponse::addIntHeader(std::string_view name, int value) {
  addHeader(name, std::to_string(value));
}

void HttpResponse::setDateHeader(std::string_view name, int64_t time) {
  char date[Time::kStrSize];
  setHeader(name, Time::str(time, date));
}

void HttpResponse::addDateHeader(std::string_view name, int64_t time) {
  char date[Time::kStrSize];
  addHeader(name, Time::str(time, date));
}

void HttpResponse::setContentLength(uint64_t length) {
  if (locked()) return;
  setHeader("Content-Length", std::to_string(length));
  contentLengthSet_ = true;
}

void HttpResponse::setContentType(std::string_view type) { setHeader("Content-Type", type); }

void HttpResponse::removeHeader(std::string_view name) { headers_->remove(name); }

void HttpResponse::addCookie(Cookie *cookie) {
  if (!cookie) THROW(AssertException, "%s", "No cookie given for the response");
  if (locked()) return;
  headers_->put("Set-Cookie", Str::dup(arena_, cookie->toString().c_str()));
}

ServerPage *HttpResponse::getServerPage(std::string_view path) {
  ServletContext *servletContext = getServletContext();
  if (serverPageOps == nullptr || servletContext == nullptr) return nullptr;
  const char *realPath = nullptr;
  ServerPage *page = nullptr;
  if (serverPageOps->open) {
    page = serverPageOps->open(arena_, context_->getDocBase(), path, this, &realPath);
  } else if (std::optional<std::string> real = servletContext->getRealPath(path)) {
    realPath = Str::dup(arena_, real->c_str());
    page = serverPageOps->create(arena_, realPath, this);
  }
  if (page) serverPages_->put(realPath, page);
  return page;
}

void HttpResponse::reset() {
  if (locked()) return;
  if (outputStream_) outputStream_->clear();
  status_ = 200;
  headers_->clear();
  contentLengthSet_ = false;
}

void HttpResponse::resetBuffer() {
  if (locked()) return;
  if (outputStream_) outputStream_->clear();
}

std::string HttpResponse::encodeURL(std::string_view url) {
  std::string text(url);
  if (text.empty() || request_ == nullptr) return text;
  HttpSession *session = request_->getSession(false);
  if (session == nullptr || request_->isRequestedSessionIdFromCookie()) return text;
  // The id must not travel to another host.
  const char *authority = authorityOf(text.c_str());
  if (authority && !isHost(authority, request_->getServerName().value_or(""))) return text;
  size_t cut = text.find('?');
  if (cut == std::string::npos) cut = std::min(text.find('#'), text.size());
  return text.insert(cut, std::string(";") + kSessionCookie + "=" + std::string(session->getId()));
}

const char *HttpResponse::status(int code) noexcept {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity too large";
    case 414:
      return "Request URI too large";
    case 415:
      return "Unsupported media type";
    case 416:
      return "Range not satisfiable";
    case 417:
      return "Expectation failed";
    case 500:
      return "Internal Server error";
    case 501:
      return "Not implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "Version not supported";
    default:
      return "Unknown status";
  }
}

bool HttpResponse::secureForClient() const {
  if (request_ && request_->isSecure()) return true;
  HttpConnector *connector = connector_ ? connector_
                             : request_ ? request_->getConnector()
                                        : nullptr;
  return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

void HttpResponse::addSessionCookie() {
  if (request_ == nullptr || context_ == nullptr) return;
  HttpSession *session = request_->getSession(false);
  if (session == nullptr || !session->isNew()) return;
  Cookie *cookie = Cookie::alloc(arena_, kSessionCookie, session->getId());
  const char *path = context_->getContextPath();
  cookie->setPath(path ? path : "");
  cookie->setHttpOnly(true);
  cookie->setSameSite(Cookie::kSameSiteStrict);
  cookie->setSecure(secureForClient());
  headers_->put("Set-Cookie", Str::dup(arena_, cookie->toString().c_str()));
}

void HttpResponse::printHeaders() {
  headers_->map([this](const char *name, const char *value) {
    if (!isToken(name)) return;
    headerChain_.print("%s: %s\r\n", name, value ? oneLine(arena_, value) : "");
  });
}

void HttpResponse::commit() {
  if (committed_) return;
  committed_ = true;
  Chain &out = headerChain_;
  out.print("%s %d %s\r\n", protocol_, status_, status(status_));
  char date[Time::kStrSize];
  out.print("Date: %s\r\n", Time::str(Time::now(), date));
  out.print("Server: %s/%s\r\n", Runtime::Name, Runtime::Version);
  if (!keepAlive_ || Str::isEqual(headers_->get("Connection"), "close")) {
    keepAlive_ = false;
  } else if (!containsHeader("Content-Length")) {
    if (request_ && sameText(request_->getProtocol(), "HTTP/1.0")) {
      // An HTTP/1.0 client does not read chunks: the end of the connection
      // ends the body instead.
      keepAlive_ = false;
      headers_->set("Connection", "close");
    } else {
      if (outputStream_) outputStream_->setChunked(true);
      out.print("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!containsHeader("Content-Type")) out.print("Content-Type: text/plain\r\n");
  headers_->set("X-Frame-Options", "SAMEORIGIN");
  headers_->set("Content-Security-Policy", "frame-ancestors 'self'");
  headers_->set("X-Content-Type-Options", "nosniff");
  if (secureForClient())
    headers_->set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  headers_->set("X-XSS-Protection", "1; mode=block");
  headers_->set("Referrer-Policy", "same-origin");
  headers_->set("Permissions-Policy", "geolocation=(),microphone=()");
  addSessionCookie();
  printHeaders();
  if (keepAlive_)
    out.print("Connection: keep-alive\r\nKeep-Alive: timeout=%ld, max=%d\r\n", kKeepAliveTimeout,
              kKeepAliveMax);
  out.print("\r\n");
  if (outputStream_) outputStream_->commit(out);
}

void HttpResponse::setFileMap(std::shared_ptr<FileMapping> map, FileCache &cache) {
  if (!map) THROW(AssertException, "%s", "No file mapping given for the response");
  // One mapping per response: an earlier one goes back to its cache now.
  FileCache *earlierCache = std::exchange(fileCache_, &cache);
  if (std::shared_ptr<FileMapping> earlier = std::exchange(fileMap_, map))
    earlierCache->giveBack(earlier);
  headers_->set("Content-Length", Str::cat(arena_, "%lld", static_cast<long long>(map->length())));
  contentLengthSet_ = true;
  if (!containsHeader("Content-Type")) {
    ServletContext *servletContext = getServletContext();
    std::optional<std::string_view> type =
        servletContext ? servletContext->getMimeType(map->path()) : std::nullopt;
    if (type) headers_->set("Content-Type", copy(*type));
  }
  if (outputStream_) outputStream_->setFileMap(*map);
  commit();
}

void HttpResponse::finalize() {
  if (outputStream_) outputStream_->end();
  if (!committed_) {
    // A length removed after it was set would leave the body unframed.
    if (!contentLengthSet_ || !containsHeader("Content-Length")) {
      uint64_t length = outputStream_ ? outputStream_->buffered() : 0;
      headers_->set("Content-Length",
                    Str::cat(arena_, "%llu", static_cast<unsigned long long>(length)));
      contentLengthSet_ = true;
    }
    if (outputStream_) outputStream_->setChunked(false);
    commit();
  }
  if (outputStream_ && outputStream_->isChunked()) outputStream_->endChunked();
}

void HttpResponse::holdUntil(std::chrono::steady_clock::time_point when) {
  heldUntil_ = std::max(heldUntil_, when);
  // Nothing may reach the client before the connector's time: no write-out
  // when the buffer fills.
  if (outputStream_) outputStream_->setBufferSize(UINT64_MAX);
}

void HttpResponse::sendRedirect(std::string_view location) {
  if (locked()) return;
  if (outputStream_) outputStream_->clear();
  const char *target = location.empty() ? "/" : copy(location);
  if (URL::isabsolute(target)) {
    headers_->set("Connection", "close");
    headers_->set("Location", encodeLocation(arena_, target));
  } else {
    char path[kMaxLocation + 1];
    if (target[0] == '/') {
      snprintf(path, sizeof path, "%s", target);
    } else {
      std::string base(request_ ? request_->getRequestURI() : "");
      snprintf(path, kMaxLocation, "%s/%s", base.c_str(), target);
    }
    const char *normalized = URL::normalize(path);
    std::string serverURL(request_ ? request_->getServerURL() : "");
    headers_->set("Location",
                  encodeLocation(arena_, Str::cat(arena_, "%s%s", serverURL.c_str(), normalized)));
  }
  status_ = 302;
  commit();
}

void HttpResponse::sendError(int status, const char *fmt, ...) {
  VA_CALL(ap, fmt, vsendError(status, fmt, ap));
}

bool HttpResponse::renderErrorPage(int code, const char *message) {
  const char *errorPage = context_ ? context_->getErrorPage(code) : nullptr;
  if (errorPage == nullptr) return false;
  ServerPage *page = getServerPage(errorPage);
  if (page == nullptr) return false;
  serverPageOps->setErrorPage(page);
  char number[16];
  snprintf(number, sizeof number, "%d", code);
  serverPageOps->add(page, "Error.status_code", number);
  serverPageOps->add(page, "Error.message", message);
  serverPageOps->write(page);
  return true;
}

void HttpResponse::vsendError(int code, const char *fmt, va_list ap) {
  if (locked()) return;
  char *message = fmt ? Str::entityify(arena_, Str::vcat(arena_, fmt, ap)) : nullptr;
  if (outputStream_) outputStream_->clear();
  headers_->remove("Content-Encoding");
  headers_->set("Content-Type", "text/html");
  status_ = code;
  if (code != 404) headers_->set("Connection", "close");
  if (!renderErrorPage(code, message ? message : status(code)) && outputStream_) {
    outputStream_->print(
        "<html>\r\n<head><title>%d %s</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>%s</h2>%s"
        "\r\n<hr>%s/%s\r\n</body>\r\n</html>\r\n",
        code, status(code), status(code), message ? message : "", Runtime::Name, Runtime::Version);
  }
  commit();
}

void HttpResponse::StreamHook::commit(OutputStream &) { response_->commit(); }

bool HttpResponse::StreamHook::acceptsGzip() {
  return response_->request_ && response_->request_->getAcceptEncoding();
}

void HttpResponse::StreamHook::setHeader(const char *name, const char *value) {
  response_->headers_->set(Str::dup(response_->arena_, name), Str::dup(response_->arena_, value));
}

void HttpResponse::StreamHook::removeHeader(const char *name) { response_->headers_->remove(name); }

}  // namespace yurn
