/*
 * Builds the head of an HTTP answer and decides how its body is framed. The header setters copy
 * their text into the arena and gather it in one map; commit() turns status and map into text
 * through Head and hands the finished chain to the output stream. The stream calls back through
 * StreamHook, so a commit may come from a body write as well as from finalize(), setFileMap(), a
 * redirect or an error, and committed_ lets just the first one through. Content-Length, Connection
 * and the request's protocol together choose between an exact length, chunks and a closing
 * connection. release() has to come last, because it lets go of what lies outside the arena.
 */
#include "http/HttpResponse.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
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
#include "net/InetAddress.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

// Builds a T in arena memory. Nothing here arranges for its destructor to run, so what T owns
// outside the arena must be let go by hand, as release() does for the response.
template <typename T, typename... Args>
T *make(Arena *arena, Args &&...args) {
  return new (ARENA_ALLOC(arena, sizeof(T))) T(std::forward<Args>(args)...);
}

// The bytes of a token: letters, digits and "!#$%&'*+-.^_`|~".
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = '0'; c <= '9'; c++) bytes[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) bytes[c] = bytes[c + 'a' - 'A'] = true;
  // The string_view leaves out the literal's closing NUL; a loop over the literal itself would
  // mark byte 0 as a token byte too.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) bytes[c] = true;
  return bytes;
}();

// The length of name when it is a token, else 0: a header name must be a
// token; anything else could end the line or the head early.
size_t tokenLength(const char *name) {
  // Read as unsigned so that a byte from 0x80 up indexes the upper half of the table instead of
  // becoming a negative index.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
  // One bad byte rejects the whole name: "X-Id" gives 4, while "X Id" gives 0, the same as an
  // empty name.
  for (; *p; p++)
    if (!kTokenBytes[*p]) return 0;
  return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(name));
}

// The reason phrases, by code.
struct Reason {
  int code;
  std::string_view phrase;  // a literal, so its data() ends in a NUL
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity too large"},
    {414, "Request URI too large"},
    {415, "Unsupported media type"},
    {416, "Range not satisfiable"},
    {417, "Expectation failed"},
    {500, "Internal Server error"},
    {501, "Not implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version not supported"},
};
constexpr std::string_view kUnknownReason = "Unknown status";

// The comparison is strict, so a code listed twice fails the build just as one out of order does.
// A new reason must therefore go in at its sorted place.
constexpr bool ascending(const Reason *from, const Reason *to) {
  for (const Reason *r = from + 1; r < to; r++)
    if (r[-1].code >= r->code) return false;
  return true;
}
static_assert(ascending(std::begin(kReasons), std::end(kReasons)),
              "reasons are looked up by halves");

std::string_view reasonOf(int code) {
  // Finds the first entry whose code is not below the one asked for, which need not be a match:
  // 306 lands on 307 and 600 on the end, and both then give the unknown phrase.
  const Reason *found = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                                         [](const Reason &r, int c) { return r.code < c; });
  return found != std::end(kReasons) && found->code == code ? found->phrase : kUnknownReason;
}

// The security headers every response carries, in the order commit() sets
// them in the header map; Strict-Transport-Security only for a client on a
// secure connection.
struct Fixed {
  std::string_view name, value;  // literals, so their data() ends in a NUL
  bool secureOnly;
};
constexpr Fixed kFixedHeaders[] = {
    {"X-Frame-Options", "SAMEORIGIN", false},
    {"Content-Security-Policy", "frame-ancestors 'self'", false},
    {"X-Content-Type-Options", "nosniff", false},
    {"Strict-Transport-Security", "max-age=63072000; includeSubDomains", true},
    {"X-XSS-Protection", "1; mode=block", false},
    {"Referrer-Policy", "same-origin", false},
    {"Permissions-Policy", "geolocation=(),microphone=()", false},
};

// The lines of the security headers as the header map would give them, the
// newest first, for a plain and for a secure connection; made once.
struct FixedLines {
  std::string plain, secure;
};
const FixedLines &fixedLines() {
  static const FixedLines lines = [] {
    FixedLines made;
    // Walks the table backwards because the map lists its newest entry first: Permissions-Policy,
    // set last, becomes the first line. This keeps the order the same whichever branch of commit()
    // writes these headers.
    for (auto fixed = std::rbegin(kFixedHeaders); fixed != std::rend(kFixedHeaders); ++fixed) {
      std::string line = std::string(fixed->name) + ": " + std::string(fixed->value) + "\r\n";
      if (!fixed->secureOnly) made.plain += line;
      made.secure += line;
    }
    return made;
  }();
  return lines;
}

// The head while it is assembled: text gathers here and goes to the chain in
// one write.
class Head {
 public:
  explicit Head(Chain &chain) : chain_(chain) {}
  Head(const Head &) = delete;
  Head &operator=(const Head &) = delete;

  // Text that does not fit in the room left first pushes out what is gathered, which keeps the
  // order. Text larger than the whole buffer then goes straight to the chain; anything else starts
  // the emptied buffer.
  void add(std::string_view text) {
    if (text.size() > sizeof buffer_ - used_) {
      flush();
      if (text.size() > sizeof buffer_) {
        chain_.write(text.data(), static_cast<int64_t>(text.size()));
        return;
      }
    }
    memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void add(long long number) {
    // The longest long long takes 20 characters with its sign, so the conversion cannot run out of
    // room. to_chars writes no NUL, hence the length from end.ptr.
    char digits[24];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    add(std::string_view(digits, static_cast<size_t>(end.ptr - digits)));
  }
  // "name: value\r\n" with every CR and LF of value made a blank, so that it
  // stays one line; an empty value for null.
  void addLine(std::string_view name, const char *value) {
    add(name);
    add(": ");
    // Each CR or LF becomes its own blank: "a\r\nb" is added as "a", a blank, an empty piece, a
    // blank and "b". A null value skips the loop and leaves "name: " with nothing after it.
    while (value) {
      size_t length = strcspn(value, "\r\n");
      add(std::string_view(value, length));
      if (value[length] == 0) break;
      add(" ");
      value += length + 1;
    }
    add("\r\n");
  }
  // The destructor does not do this, so the owner must flush before the chain is used or the
  // gathered text is lost.
  void flush() {
    chain_.write(buffer_, static_cast<int64_t>(used_));
    used_ = 0;
  }

 private:
  Chain &chain_;
  size_t used_ = 0;
  char buffer_[Chain::kNodeSize];
};

// Every header of map, names that are not tokens left out.
void printHeaders(const Map<> &map, Head &out) {
  map.map([&out](const char *name, const char *value) {
    size_t length = tokenLength(name);
    if (length > 0) out.addLine(std::string_view(name, length), value);
  });
}

// The decimal text of n in arena.
template <typename Integer>
const char *decimal(Arena *arena, Integer n) {
  // Enough for any 64-bit integer, signed or not: both extremes take 20 characters.
  char digits[24];
  std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
  return Str::ndup(arena, digits, static_cast<int>(end.ptr - digits));
}

// The tests run left to right and stop at the first failure, so a "%" or "%4" at the end of the
// text is not read past its NUL.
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
      // Holds "%", two hex digits and the NUL; the unsigned c keeps a high byte at two digits, so
      // 0xE9 becomes "%E9".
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
  // The test for empty keeps the null data() of a default string_view away from strncasecmp.
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// Whether the host of the authority at authority is exactly host.
bool isHost(const char *authority, std::string_view host) {
  if (host.empty()) return false;
  size_t length = strcspn(authority, "/?#");
  std::string hostPart(authority, length);
  size_t at = hostPart.rfind('@');
  if (at != std::string::npos) hostPart.erase(0, at + 1);
  // Brackets are handled before the port is cut, since an IPv6 address contains colons itself.
  // "[::1]:80" becomes "[::1]" with the inner text "::1", and host may be given in either form.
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

// The Keep-Alive count starts one below kKeepAlive because this request already uses up one of the
// connection's turns.
HttpResponse::HttpResponse(Arena *arena)
    : arena_(arena),
      keepAliveMax_(InetAddress::kKeepAlive - 1),
      protocol_("HTTP/1.1"),
      headers_(make<Map<>>(arena, arena)),
      serverPages_(make<Map<ServerPage *>>(arena, arena)),
      headerChain_(arena) {}

// Does not run the destructor, so both shared_ptr members are emptied by hand. Clearing the page
// map and taking fileMap_ out is what makes a second call find nothing to destroy or give back.
void HttpResponse::release(HttpResponse *response) noexcept {
  if (response == nullptr) return;
  if (serverPageOps) {
    response->serverPages_->map(
        [](const char *, ServerPage *page) { serverPageOps->destroy(page); });
  }
  response->serverPages_->clear();
  response->heldPlace_.reset();
  if (std::shared_ptr<FileMapping> map = std::exchange(response->fileMap_, nullptr)) {
    try {
      // An exception may not leave this noexcept function, so a failed return is only logged; the
      // local map still holds the mapping and its path for the message.
      response->fileCache_->giveBack(map);
    } catch (const Exception &e) {
      Error::error("HttpResponse: cannot return '%s' to the file cache -- %s\n", map->path(),
                   e.message());
    }
  }
}

// Installing hook_ is what lets the stream ask for the head when its buffer fills. The buffer size
// is set anew here, so a stream must be attached before holdUntil() raises its limit.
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

// A default string_view has a null data(); it becomes an empty string here, so the caller gets a
// real text.
const char *HttpResponse::copy(std::string_view s) const {
  return Str::ndup(arena_, s.data() ? s.data() : "", static_cast<int>(s.size()));
}

void HttpResponse::setProtocol(std::string_view protocol) { protocol_ = copy(protocol); }

// Passing true does not take back an earlier "Connection: close": while that header stands,
// commit() still closes the connection.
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

// The common way in for the public setters. Both texts are copied because callers pass
// temporaries, such as a number's text or a date buffer on the stack. A missing text is stored as
// null, which is different from removing the name.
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

// Checks the lock itself, although setHeader() does so too: otherwise contentLengthSet_ would
// become true for a length that was ignored.
void HttpResponse::setContentLength(uint64_t length) {
  if (locked()) return;
  setHeader("Content-Length", decimal(arena_, length));
  contentLengthSet_ = true;
}

void HttpResponse::setContentType(std::string_view type) { setHeader("Content-Type", type); }

void HttpResponse::removeHeader(std::string_view name) { headers_->remove(name); }

// Uses put rather than set so that several cookies can stand side by side, each with its own
// Set-Cookie line.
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
  // With open, the operations find the template and report its real path; without it, the path is
  // resolved here and create gets the result. A path that does not resolve leaves page null.
  if (serverPageOps->open) {
    page = serverPageOps->open(arena_, context_->getDocBase(), path, this, &realPath);
  } else if (std::optional<std::string> real = servletContext->getRealPath(path)) {
    realPath = Str::dup(arena_, real->c_str());
    page = serverPageOps->create(arena_, realPath, this);
  }
  // Added with put, so a second page for the same path does not push out the first, which
  // release() still has to destroy.
  if (page) serverPages_->put(realPath, page);
  return page;
}

void HttpResponse::reset() {
  if (locked()) return;
  if (outputStream_) outputStream_->clear();
  // The known-length mark goes together with the header it stands for; left true, it would
  // describe a length that is no longer in the map.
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
  // Asks with false so that rewriting a link does not start a session.
  HttpSession *session = request_->getSession(false);
  if (session == nullptr || request_->isRequestedSessionIdFromCookie()) return text;
  // The id must not travel to another host.
  const char *authority = authorityOf(text.c_str());
  // An unknown server name becomes "", which isHost() never matches, so an absolute URL then stays
  // without the id.
  if (authority && !isHost(authority, request_->getServerName().value_or(""))) return text;
  // With the id "abc", "/a?x=1" becomes "/a;ysessionid=abc?x=1", "/a#top" becomes
  // "/a;ysessionid=abc#top", and "/a" gets the parameter at its end.
  size_t cut = text.find('?');
  if (cut == std::string::npos) cut = std::min(text.find('#'), text.size());
  return text.insert(cut, std::string(";") + kSessionCookie + "=" + std::string(session->getId()));
}

const char *HttpResponse::status(int code) noexcept { return reasonOf(code).data(); }

bool HttpResponse::secureForClient() const {
  if (request_ && request_->isSecure()) return true;
  // The response's own connector comes first and the request's is the fallback; without either,
  // only the request itself can make the answer secure.
  HttpConnector *connector = connector_ ? connector_
                             : request_ ? request_->getConnector()
                                        : nullptr;
  return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

const char *HttpResponse::newSessionCookie() {
  if (request_ == nullptr || context_ == nullptr) return nullptr;
  HttpSession *session = request_->getSession(false);
  if (session == nullptr || !session->isNew()) return nullptr;
  // The names include the "=", so a cookie such as "ysessionid2=x" does not count as a session
  // cookie. One that is already set wins, and no second one is sent.
  if (auto set = headers_->gets("Set-Cookie"))
    for (const char *value : *set)
      for (const char *name : {"ysessionid=", "__Secure-ysessionid="})
        if (strncasecmp(value, name, strlen(name)) == 0) return nullptr;
  Cookie *cookie = Cookie::alloc(arena_, kSessionCookie, session->getId());
  const char *path = context_->getContextPath();
  cookie->setPath(path ? path : "");
  cookie->setHttpOnly(true);
  cookie->setSameSite(Cookie::kSameSiteStrict);
  cookie->setSecure(secureForClient());
  return Str::dup(arena_, cookie->toString().c_str());
}

void HttpResponse::commit() {
  if (committed_) return;
  // Set before anything is produced, so a call that comes back through the hook returns at once.
  // From here locked() is true and setHeader() would do nothing, which is why the code below
  // writes to headers_ directly.
  committed_ = true;
  Head out(headerChain_);
  out.add(protocol_);
  out.add(" ");
  out.add(static_cast<long long>(status_));
  out.add(" ");
  out.add(reasonOf(status_));
  out.add("\r\nDate: ");
  char date[Time::kStrSize];
  out.add(Time::httpDate(date));
  out.add("\r\nServer: ");
  out.add(Runtime::Name);
  out.add("/");
  out.add(Runtime::Version);
  out.add("\r\n");
  // Settles how the client finds the end of the body. A closing connection needs no framing, a
  // Content-Length is enough by itself, and chunks are what remains for a connection that stays
  // open. A "close" put in the map by a servlet or by vsendError() counts as much as the flag.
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
      out.add("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!containsHeader("Content-Type")) out.add("Content-Type: text/plain\r\n");
  const bool secure = secureForClient();
  // Only a servlet that set one of these names itself forces the way through the map. Otherwise
  // the prepared lines are added as they are, with the same resulting order.
  // Strict-Transport-Security does not count on a plain connection.
  bool servletSetFixed = false;
  for (const Fixed &fixed : kFixedHeaders)
    servletSetFixed |= (secure || !fixed.secureOnly) && containsHeader(fixed.name);
  const char *cookie = newSessionCookie();
  if (servletSetFixed) {
    // The fixed values replace the servlet's where they stand in the map.
    for (const Fixed &fixed : kFixedHeaders)
      if (secure || !fixed.secureOnly) headers_->set(fixed.name.data(), fixed.value.data());
    if (cookie) headers_->put("Set-Cookie", cookie);
  } else {
    // As the newest names the session cookie and the security headers come
    // before the servlet's, unless the session cookie joins the servlet's
    // cookies.
    if (cookie && containsHeader("Set-Cookie"))
      headers_->put("Set-Cookie", cookie);
    else if (cookie)
      out.addLine("Set-Cookie", cookie);
    out.add(secure ? fixedLines().secure : fixedLines().plain);
  }
  printHeaders(*headers_, out);
  // Tested only now because the framing choice above may have turned keepAlive_ off.
  if (keepAlive_) {
    out.add("Connection: keep-alive\r\nKeep-Alive: timeout=");
    out.add(static_cast<long long>(kKeepAliveTimeout));
    out.add(", max=");
    out.add(static_cast<long long>(keepAliveMax_));
    out.add("\r\n");
  }
  out.add("\r\n");
  // The tail of the head is still in the buffer, so it must reach the chain before the stream
  // takes the chain over.
  out.flush();
  if (outputStream_) outputStream_->commit(headerChain_);
}

void HttpResponse::setFileMap(std::shared_ptr<FileMapping> map, FileCache &cache) {
  if (!map) THROW(AssertException, "%s", "No file mapping given for the response");
  // One mapping per response: an earlier one goes back to its cache now.
  FileCache *earlierCache = std::exchange(fileCache_, &cache);
  // Moved, not copied: every count of a shared mapping is a write that the
  // loops sending the same file contend for.
  if (std::shared_ptr<FileMapping> earlier = std::exchange(fileMap_, std::move(map)))
    earlierCache->giveBack(earlier);
  // map was moved from above and is empty now, so the mapping is read through the member.
  const FileMapping &mapped = *fileMap_;
  // Written to the map directly, so an include being processed does not stop it. With the length
  // present, commit() does not choose chunks.
  headers_->set("Content-Length", decimal(arena_, mapped.length()));
  contentLengthSet_ = true;
  if (!containsHeader("Content-Type")) {
    ServletContext *servletContext = getServletContext();
    std::optional<std::string_view> type =
        servletContext ? servletContext->getMimeType(mapped.path()) : std::nullopt;
    if (type) headers_->set("Content-Type", copy(*type));
  }
  if (outputStream_) outputStream_->setFileMap(mapped);
  commit();
}

void HttpResponse::finalize() {
  // Comes before the test of committed_ because finishing the body may add bytes and even cause
  // the commit. The buffered count below is exact only after it.
  if (outputStream_) outputStream_->end();
  if (!committed_) {
    // A length removed after it was set would leave the body unframed.
    if (!contentLengthSet_ || !containsHeader("Content-Length")) {
      // Also replaces a Content-Length given through setHeader(), since only setContentLength()
      // and setFileMap() mark the length as known.
      uint64_t length = outputStream_ ? outputStream_->buffered() : 0;
      headers_->set("Content-Length", decimal(arena_, length));
      contentLengthSet_ = true;
    }
    if (outputStream_) outputStream_->setChunked(false);
    commit();
  }
  // Reached with chunking on only when the head went out earlier without a length; the last chunk
  // then tells the client that the body is complete.
  if (outputStream_ && outputStream_->isChunked()) outputStream_->endChunked();
}

void HttpResponse::holdUntil(std::chrono::steady_clock::time_point when,
                             std::shared_ptr<const void> place) {
  // The start value is the clock's epoch, so the first call always takes effect and an earlier
  // time cannot shorten a hold. A null place leaves the one already kept.
  heldUntil_ = std::max(heldUntil_, when);
  if (place) heldPlace_ = std::move(place);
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
    // A longer target is cut: to 1024 characters when it starts with "/", and to 1023 when it is
    // joined to the request's URI.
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
  // The body is empty but no length is set here, so on an open HTTP/1.1 connection the commit
  // usually chooses chunks and finalize() sends the closing one.
  status_ = 302;
  commit();
}

void HttpResponse::sendError(int status, const char *fmt, ...) {
  VA_CALL(ap, fmt, vsendError(status, fmt, ap));
}

// False means nothing has been written and the caller may print its own page. Once a page exists
// the answer is true, whatever add and write report.
bool HttpResponse::renderErrorPage(int code, const char *message) {
  const char *errorPage = context_ ? context_->getErrorPage(code) : nullptr;
  if (errorPage == nullptr) return false;
  ServerPage *page = getServerPage(errorPage);
  if (page == nullptr) return false;
  // serverPageOps needs no test here: getServerPage() returns null without it.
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
  // Escaped before either page receives it, so markup in the formatted text shows as text. Without
  // a format the message is null and the reason phrase stands in for it on the context's page.
  char *message = fmt ? Str::entityify(arena_, Str::vcat(arena_, fmt, ap)) : nullptr;
  if (outputStream_) outputStream_->clear();
  headers_->remove("Content-Encoding");
  headers_->set("Content-Type", "text/html");
  // Status and headers are complete before the page is rendered, because a page that overfills the
  // buffer commits through the hook while it is still being written. The commit() at the end then
  // does nothing.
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

// Goes past locked(), so the stream can still set its own headers while an include is processed.
// Both texts are copied into the arena and need not outlive the call.
void HttpResponse::StreamHook::setHeader(const char *name, const char *value) {
  response_->headers_->set(Str::dup(response_->arena_, name), Str::dup(response_->arena_, value));
}

void HttpResponse::StreamHook::removeHeader(const char *name) { response_->headers_->remove(name); }

}  // namespace yurn
