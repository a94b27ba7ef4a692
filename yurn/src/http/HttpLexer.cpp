#include "http/HttpLexer.hpp"

#include <strings.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/HttpRequest.hpp"
#include "http/Part.hpp"
#include "http/Terminator.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Byte classes of the request head.
enum ByteClass : uint8_t {
  kPathByte = 1,          // printable ASCII but space, '#', ';' and '?'
  kParameterByte = 2,     // 0x21-0xFF but '#', '&', '/', ';', '=', '?'
  kQueryNameByte = 4,     // 0x21-0xFF but '#', '&', '='
  kQueryValueByte = 8,    // 0x21-0xFF but '#', '&'
  kFragmentByte = 16,     // 0x21-0xFF
  kHeaderNameByte = 32,   // 0x21-0xFF but ':' and '?'
  kHeaderValueByte = 64,  // HT and 0x20-0xFF
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; c++) {
    uint8_t bits = 0;
    if (c == 0x21 || c == 0x22 || (c >= 0x24 && c <= 0x3A) || (c >= 0x3C && c <= 0x3E) ||
        (c >= 0x40 && c <= 0x7E))
      bits |= kPathByte;
    if (c >= 0x21) {
      bits |= kFragmentByte;
      if (c != '#' && c != '&' && c != '/' && c != ';' && c != '=' && c != '?')
        bits |= kParameterByte;
      if (c != '#' && c != '&' && c != '=') bits |= kQueryNameByte;
      if (c != '#' && c != '&') bits |= kQueryValueByte;
      if (c != ':' && c != '?') bits |= kHeaderNameByte;
    }
    if (c == '\t' || c >= 0x20) bits |= kHeaderValueByte;
    classes[c] = bits;
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kClasses = makeClasses();

// The method words, at the index of their HttpRequest::Method number.
constexpr const char *kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};

// A byte taken past the head's end.
constexpr int kEnd = -1;

bool isBlank(int c) { return c == ' ' || c == '\t'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(int c) { return isDigit(c) || isAlpha(c); }
// Control bytes of the body texts (form data).
bool isControl(int c) { return c < 0x20 || c == 0x7F; }

// Reads an integer at the start of s as sscanf "%d" and "%ld" do: 1 with the
// number (cut to the range of long long), 0 when s holds no number, -1 when s
// is empty or only white space.
int scanNumber(const char *s, long long &number) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  if (*s == 0) return -1;
  const char *digits = *s == '+' || *s == '-' ? s + 1 : s;
  if (!isDigit(static_cast<unsigned char>(*digits))) return 0;
  number = strtoll(s, nullptr, 10);
  return 1;
}

// A Content-Length value: one or more digits and nothing else, within the
// range of int64_t.
bool parseLength(const char *s, int64_t &length) {
  if (!isDigit(static_cast<unsigned char>(*s))) return false;
  int64_t n = 0;
  for (; isDigit(static_cast<unsigned char>(*s)); s++) {
    const int digit = *s - '0';
    if (n > (INT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (*s) return false;
  length = n;
  return true;
}

// A byte of an authority without user info (RFC 3986): unreserved,
// percent-encoded, sub-delims, ':' and the brackets of an IP literal.
bool isAuthorityByte(int c) {
  return isAlnum(c) || (c != 0 && strchr("-._~%!$&'()*+,;=:[]", c) != nullptr);
}

// The recognised headers; any other name is an ordinary header.
enum class Header {
  Ordinary,
  Host,
  Connection,
  ContentLength,
  ContentType,
  ContentEncoding,
  TransferEncoding,
  AcceptEncoding,
  Cookie
};

struct Recognised {
  const char *name;
  Header header;
  // The 400 text for an empty or bad value.
  const char *invalid;
};

constexpr Recognised kRecognised[] = {
    {"Host", Header::Host, "Invalid Host header"},
    {"Connection", Header::Connection, "Invalid Connection header"},
    {"Content-Length", Header::ContentLength, "Invalid Content-Length header"},
    {"Content-Type", Header::ContentType, "Invalid Content-Type header"},
    {"Content-Encoding", Header::ContentEncoding, "Invalid Transfer-Encoding header"},
    {"Transfer-Encoding", Header::TransferEncoding, "Invalid Transfer-Encoding header"},
    {"Accept-Encoding", Header::AcceptEncoding, "Invalid Accept-Encoding header"},
    {"Cookie", Header::Cookie, "Invalid Cookie header"},
};

// The body types a Content-Type begins with.
struct BodyPrefix {
  const char *prefix;
  HttpBodyType type;
};
constexpr BodyPrefix kBodyPrefixes[] = {{"application/x-www-form-urlencoded", kBodyForm},
                                        {"multipart/form-data", kBodyMultipart},
                                        {"text/xml", kBodyXml},
                                        {"application/json", kBodyJson}};

// The scanner of one request head: one state per part of the head, each
// consuming its token and naming the next state. Every failure sets status
// and message and ends the run.
class Lexer {
 public:
  explicit Lexer(HttpLexerState *state) noexcept
      : S_(state), request_(state->request), p_(state->cursor), end_(state->limit) {}

  int run() {
    State state = State::RequestLine;
    while (state != State::Done) {
      switch (state) {
        case State::RequestLine:
          state = requestLine();
          break;
        case State::Method:
          state = method();
          break;
        case State::Target:
          state = target();
          break;
        case State::AbsoluteTarget:
          state = absoluteTarget();
          break;
        case State::Path:
          state = path();
          break;
        case State::AfterPath:
          state = afterPath();
          break;
        case State::PathParameter:
          state = pathParameter();
          break;
        case State::Query:
          state = query();
          break;
        case State::Fragment:
          state = fragment();
          break;
        case State::Protocol:
          state = protocol();
          break;
        case State::HeaderLine:
          state = headerLine();
          break;
        case State::End:
          state = endOfHead();
          break;
        case State::Done:
          break;
      }
    }
    S_->cursor = p_;
    return S_->status;
  }

 private:
  enum class State {
    RequestLine,     // before the method
    Method,          // the method word
    Target,          // before the request target
    AbsoluteTarget,  // scheme, user info, host and port of an absolute target
    Path,            // the path, from its '/'
    AfterPath,       // the byte after the path
    PathParameter,   // a ';' item after the path
    Query,           // after '?'
    Fragment,        // after '#'
    Protocol,        // "HTTP/" and the version, to the line end
    HeaderLine,      // the start of a header line
    End,             // after the empty line
    Done,
  };

  // The byte at q, kEnd at the head's end.
  int at(const char *q) const noexcept { return q < end_ ? static_cast<unsigned char>(*q) : kEnd; }
  int peek() const noexcept { return at(p_); }
  bool is(int c, ByteClass byteClass) const noexcept {
    return c != kEnd && (kClasses[c] & byteClass);
  }
  // The length of a line end (CR LF or LF) at q, 0 for none.
  size_t lineEnd(const char *q) const noexcept {
    if (q < end_ && *q == '\n') return 1;
    if (q + 1 < end_ && q[0] == '\r' && q[1] == '\n') return 2;
    return 0;
  }
  // Whether word (in any case) begins at p_; *shortOfIt when the head ends
  // before it could tell.
  bool startsWith(const char *word, bool &shortOfIt) const noexcept {
    const size_t n = strlen(word);
    const size_t left = static_cast<size_t>(end_ - p_);
    shortOfIt = left < n && strncasecmp(p_, word, left) == 0;
    return left >= n && strncasecmp(p_, word, n) == 0;
  }

  State fail(int status, const char *message) noexcept {
    S_->status = status;
    snprintf(S_->message, sizeof S_->message, "%s", message);
    return State::Done;
  }
  // The head ended where the next token should begin.
  State incomplete() noexcept { return fail(400, ""); }
  State tooManyParameters() noexcept { return fail(413, "Too many request parameters"); }

  State requestLine() {
    for (;;) {
      const int c = peek();
      if (c == kEnd) return incomplete();
      if (isAlpha(c)) return State::Method;
      if (isBlank(c) || c == '\n') {
        p_++;
      } else if (c == '\r' && at(p_ + 1) == '\n') {
        p_ += 2;
      } else if (c == '\r' && at(p_ + 1) == kEnd) {
        return incomplete();
      } else {
        return fail(400, "Invalid HTTP request");
      }
    }
  }

  State method() {
    S_->token = p_;
    while (isAlpha(peek())) p_++;
    if (peek() == kEnd) return incomplete();
    const size_t n = static_cast<size_t>(p_ - S_->token);
    if (peek() == ' ') {
      for (int m = 0; m < static_cast<int>(std::size(kMethods)); m++) {
        if (strlen(kMethods[m]) == n && strncasecmp(S_->token, kMethods[m], n) == 0) {
          S_->method = m;
          request_->setMethod(m);
          p_++;
          return State::Target;
        }
      }
    }
    return fail(501, "");
  }

  State target() {
    while (isBlank(peek())) p_++;
    switch (peek()) {
      case kEnd:
        return incomplete();
      case '*':
        if (S_->method != HttpRequest::kOptions) return fail(400, "Invalid path");
        request_->setRequestURI("*");
        p_++;
        return State::AfterPath;
      case '/':
        return State::Path;
      case 'h':
      case 'H':
        return State::AbsoluteTarget;
      default:
        return fail(400, "Invalid path");
    }
  }

  // "http://" or "https://", an optional user info ending in '@', a host of
  // letters, digits, '-' and '.', an optional ':' and port; only the path
  // that must follow is used.
  State absoluteTarget() {
    bool shortOfHttps;
    bool shortOfHttp;
    if (startsWith("https://", shortOfHttps)) {
      p_ += 8;
    } else if (startsWith("http://", shortOfHttp)) {
      p_ += 7;
    } else {
      return shortOfHttps || shortOfHttp ? incomplete() : fail(400, "Invalid path");
    }
    // A user info runs over printable bytes to the first '@'.
    const char *q = p_;
    while (q<end_ && * q> 0x20 && *q < 0x7F && *q != '@') q++;
    if (q > p_ && at(q) == '@') p_ = const_cast<char *>(q) + 1;
    const char *host = p_;
    while (isAlnum(peek()) || peek() == '-' || peek() == '.') p_++;
    if (peek() == kEnd) return incomplete();
    if (p_ == host) return fail(400, "Invalid path");
    if (peek() == ':') {
      const char *port = ++p_;
      while (isDigit(peek())) p_++;
      if (peek() == kEnd) return incomplete();
      if (p_ == port) return fail(400, "Invalid path");
    }
    return peek() == '/' ? State::Path : fail(400, "Invalid path");
  }

  State path() {
    char *path = S_->token = p_;
    while (is(peek(), kPathByte)) {
      if (p_ - path >= HttpLexer::kMaxPath) return fail(414, "Path too long");
      p_++;
    }
    if (peek() == kEnd) return incomplete();
    // Decoded before it is normalised, so that %2E%2E goes like "..". A %00
    // would end the path where every reader stops, so that /a%00.csp reads
    // as /a: what is mapped and checked is then not what was asked for.
    Terminator t(p_);
    std::string_view decoded = URL::unescapeWhole(path);
    if (decoded.find('\0') != std::string_view::npos) return fail(400, "Invalid path");
    request_->setRequestURI(URL::normalize(path));
    return State::AfterPath;
  }

  State afterPath() {
    const int c = peek();
    if (c == kEnd) return incomplete();
    if (isBlank(c)) return State::Protocol;
    if (c == ';') return State::PathParameter;
    if (c == '?') return State::Query;
    if (c == '#') return State::Fragment;
    return fail(400, "Invalid query part");
  }

  // One ';' item: the session id, a name=value parameter, or an ignored name.
  State pathParameter() {
    char *name = ++p_;
    while (is(peek(), kParameterByte)) p_++;
    char *nameEnd = p_;
    if (peek() == '=') {
      char *value = p_ + 1;
      if (nameEnd - name == 10 && strncasecmp(name, "ysessionid", 10) == 0 && isAlnum(at(value))) {
        p_ = value;
        while (isAlnum(peek())) p_++;
        const int c = peek();
        if (c == kEnd) return incomplete();
        if (c != ';' && c != '?' && c != '#' && !isBlank(c)) return fail(400, "Invalid query part");
        Terminator t(p_);
        request_->setRequestSessionId(value);
        request_->setRequestedSessionURL(true);
      } else {
        p_ = value;
        while (is(peek(), kParameterByte)) p_++;
        if (peek() == kEnd) return incomplete();
        Terminator tn(nameEnd);
        Terminator tv(p_);
        request_->addParameter(URL::unescape(name), URL::unescapeWhole(value));
        if (request_->hasTooManyParameters()) return tooManyParameters();
      }
      // Further '=' items after a value have no name and are ignored.
      while (peek() == '=') {
        p_++;
        while (is(peek(), kParameterByte)) p_++;
      }
    }
    const int c = peek();
    if (c == kEnd) return incomplete();
    if (c == ';') return State::PathParameter;
    if (isBlank(c)) return State::Protocol;
    if (c == '?') return State::Query;
    if (c == '#') return State::Fragment;
    return fail(400, "Invalid query part");
  }

  // name=value pairs separated by '&'.
  State query() {
    p_++;
    for (;;) {
      int c = peek();
      if (c == kEnd) return incomplete();
      if (isBlank(c)) return State::Protocol;
      if (c == '#') return State::Fragment;
      if (c == '=') {
        // A value without a name is dropped.
        p_++;
        while (is(peek(), kQueryValueByte)) p_++;
      } else if (is(c, kQueryNameByte)) {
        char *name = p_;
        while (is(peek(), kQueryNameByte)) p_++;
        char *nameEnd = p_;
        c = peek();
        if (c == '=') {
          char *value = ++p_;
          while (is(peek(), kQueryValueByte)) p_++;
          if (peek() == kEnd) return incomplete();
          Terminator tn(nameEnd);
          Terminator tv(p_);
          request_->addParameter(URL::unescape(name), URL::unescapeWhole(value));
          if (request_->hasTooManyParameters()) return tooManyParameters();
        } else if (c == kEnd) {
          return incomplete();
        } else if (isBlank(c) || c == '#') {
          // A last name without '=' is dropped.
          continue;
        } else {
          return fail(400, "Invalid ref part");
        }
      } else {
        // '&' where a pair should begin, or a byte that is no query byte.
        return fail(400, "Invalid ref part");
      }
      c = peek();
      if (c == '&') {
        p_++;
        // A single trailing '&' is allowed, an empty pair is not.
        if (peek() == '&') return fail(400, "Invalid ref part");
      } else if (c == kEnd) {
        return incomplete();
      } else if (!isBlank(c) && c != '#') {
        return fail(400, "Invalid ref part");
      }
    }
  }

  State fragment() {
    p_++;
    while (is(peek(), kFragmentByte)) p_++;
    return State::Protocol;
  }

  State protocol() {
    while (isBlank(peek())) p_++;
    bool shortOfIt;
    if (!startsWith("HTTP/", shortOfIt))
      return shortOfIt ? incomplete() : fail(400, "Invalid protocol part");
    p_ += 5;
    const char *version = p_;
    if (peek() == kEnd) return incomplete();
    if (!isDigit(peek()) && peek() != '.') return fail(400, "Invalid protocol part");
    while (isDigit(peek()) || peek() == '.') p_++;
    const size_t n = static_cast<size_t>(p_ - version);
    const bool http10 = n == 3 && memcmp(version, "1.0", 3) == 0;
    const bool http11 = n == 3 && memcmp(version, "1.1", 3) == 0;
    while (isBlank(peek())) p_++;
    if (peek() == kEnd || (peek() == '\r' && at(p_ + 1) == kEnd)) {
      if (http10 || http11) return incomplete();
    }
    const size_t eol = lineEnd(p_);
    if (!(http10 || http11) || eol == 0) return fail(505, "");
    p_ += eol;
    request_->setProtocol(http11 ? "HTTP/1.1" : "HTTP/1.0");
    S_->keepAlive = http11;
    S_->hostRequired = http11;
    return State::HeaderLine;
  }

  State headerLine() {
    // A line that starts with a blank continues a header (obsolete line
    // folding) or hides one: a party in front of us may read it either way,
    // or as nothing, so it could be handed a header that we do not see or
    // the other way round.
    if (isBlank(peek())) return fail(400, "Invalid request header");
    const int c = peek();
    if (c == kEnd) return incomplete();
    if (size_t eol = lineEnd(p_)) {
      p_ += eol;
      return State::End;
    }
    if (c == '\r' && at(p_ + 1) == kEnd) return incomplete();
    if (S_->maxHeaders > 0 && ++S_->headers > S_->maxHeaders)
      return fail(413, "Too many request headers");
    if (c == ':') return header(p_, p_);
    if (!is(c, kHeaderNameByte)) return fail(400, "Invalid request header");
    char *name = S_->token = p_;
    while (is(peek(), kHeaderNameByte)) p_++;
    char *nameEnd = p_;
    if (peek() == kEnd) return incomplete();
    // No blank between name and colon: a peer that takes "Host :" for
    // another header than we do could be handed a different request.
    if (peek() != ':') return fail(400, "Invalid request header");
    return header(name, nameEnd);
  }

  // The header [name, nameEnd) with p_ at its ':'.
  State header(char *name, char *nameEnd) {
    p_++;
    const Recognised *recognised = nullptr;
    const size_t n = static_cast<size_t>(nameEnd - name);
    for (const Recognised &r : kRecognised)
      if (strlen(r.name) == n && strncasecmp(name, r.name, n) == 0) recognised = &r;
    if (recognised == nullptr) return ordinaryHeader(name, nameEnd);
    char *value = p_;
    const bool cookie = recognised->header == Header::Cookie;
    if (scanValue() == nullptr) return incomplete();
    if (p_ == value || !lineEnd(p_)) return fail(400, recognised->invalid);
    char *lineEndAt = p_;
    p_ += lineEnd(p_);
    if (cookie) {
      if (const char *error = Cookie::parseHeader(request_, value, lineEndAt))
        return fail(400, error);
      return State::HeaderLine;
    }
    char *valueEnd = trim(value, lineEndAt);
    Terminator t(valueEnd);
    return recognisedHeader(recognised->header, value);
  }

  // Scans value bytes from p_ to the line end, leaving p_ there or at the
  // first byte that is no value byte. Returns p_, or NULL when the head ends
  // first.
  char *scanValue() {
    while (is(peek(), kHeaderValueByte)) p_++;
    if (peek() == kEnd || (peek() == '\r' && at(p_ + 1) == kEnd)) return nullptr;
    return p_;
  }

  // Leaves out the bytes 0x00-0x20 at both ends of [value, end); returns the
  // new end and moves value.
  static char *trim(char *&value, char *end) noexcept {
    while (value < end && static_cast<unsigned char>(*value) <= 0x20) value++;
    while (end > value && static_cast<unsigned char>(end[-1]) <= 0x20) end--;
    return end;
  }

  State ordinaryHeader(char *name, char *nameEnd) {
    char *value = p_;
    if (scanValue() == nullptr) return incomplete();
    // At least one value byte, and nothing but value bytes to the line end.
    if (p_ == value || !lineEnd(p_)) return fail(400, "Invalid request header");
    char *lineEndAt = p_;
    p_ += lineEnd(p_);
    // A line that starts with ':' has no name and is dropped.
    if (nameEnd == name) return State::HeaderLine;
    char *valueEnd = trim(value, lineEndAt);
    Terminator tn(nameEnd);
    Terminator tv(valueEnd);
    request_->addHeader(name, value);
    if (Str::startsWith(name, "X-Forwarded-Proto")) {
      if (Str::isEqual(value, "https")) {
        request_->setScheme("https");
      } else if (Str::isEqual(value, "http")) {
        request_->setScheme("http");
      }
    } else if (Str::startsWith(name, "X-Forwarded-Port") && isDigit(*value)) {
      // A port beyond an int is no port: the header is ignored.
      try {
        request_->setServerPort(Str::parseInt(value));
      } catch (const NumberFormatException &) {
      }
    }
    return State::HeaderLine;
  }

  // value is terminated.
  State recognisedHeader(Header header, char *value) {
    switch (header) {
      case Header::Host:
        return host(value);
      case Header::Connection:
        if (Str::isEqual(value, "close")) {
          S_->keepAlive = false;
        } else if (Str::isEqual(value, "keep-alive")) {
          S_->keepAlive = true;
        }
        request_->addHeader("Connection", value);
        break;
      case Header::ContentLength: {
        // Two lengths that differ frame the body two ways.
        int64_t length = 0;
        if (!parseLength(value, length) || (S_->contentLengthSeen && length != S_->contentLength))
          return fail(400, "Invalid Content-Length");
        S_->contentLength = length;
        S_->contentLengthSeen = true;
        request_->addHeader("Content-Length", value);
        break;
      }
      case Header::ContentType:
        request_->addHeader("Content-Type", value);
        S_->contentType = request_->getHeaderMap().get("Content-Type");
        for (const BodyPrefix &body : kBodyPrefixes)
          if (Str::startsWith(value, body.prefix)) S_->bodyType = body.type;
        break;
      case Header::ContentEncoding:
        request_->addHeader("Content-Encoding", value);
        request_->setContentEncoding(Str::sub(value, "gzip") ? HttpRequest::kGzip
                                                             : HttpRequest::kIdentity);
        break;
      case Header::TransferEncoding:
        return transferEncoding(value);
      case Header::AcceptEncoding:
        request_->addHeader("Accept-Encoding", value);
        request_->setAcceptEncoding(*value == '*' || Str::sub(value, "gzip"));
        break;
      case Header::Ordinary:
      case Header::Cookie:
        break;
    }
    return State::HeaderLine;
  }

  // The codings of a Transfer-Encoding header, a comma-separated list of
  // tokens with optional parameters, added to those of earlier ones. Only a
  // body whose last coding is chunked, and that has no other, can be read.
  State transferEncoding(char *value) {
    S_->transferEncoding = true;
    bool named = false;
    for (const char *q = value; *q;) {
      while (*q == ' ' || *q == '\t' || *q == ',') q++;
      if (*q == 0) break;
      named = true;
      const char *coding = q;
      while (*q && *q != ',' && *q != ';' && *q != ' ' && *q != '\t') q++;
      const bool chunked = q - coding == 7 && strncasecmp(coding, "chunked", 7) == 0;
      // Parameters and anything else up to the next element.
      while (*q && *q != ',') q++;
      if (chunked && S_->chunked) return fail(400, "Invalid Transfer-Encoding header");
      if (!chunked) S_->otherCoding = true;
      S_->chunked = chunked;
    }
    if (!named) return fail(400, "Invalid Transfer-Encoding header");
    request_->addHeader("Transfer-Encoding", value);
    return State::HeaderLine;
  }

  // Server name and port: a bracketed name ("[::1]:8080") or the text before
  // the last ':'. One Host only, and one that names nothing but an authority:
  // a path, query or user info in it would be read differently by each
  // party in front of us.
  State host(char *value) {
    if (S_->host) return fail(400, "Invalid Host header");
    for (const char *q = value; *q; q++)
      if (!isAuthorityByte(static_cast<unsigned char>(*q))) return fail(400, "Invalid Host header");
    char *open = strchr(value, '[');
    char *close = open ? strchr(open, ']') : nullptr;
    char *colon = strrchr(close ? close : value, ':');
    if (colon) {
      long long port = 0;
      const int scanned = scanNumber(colon + 1, port);
      if (scanned == 0) return fail(400, "Invalid port in Host header");
      // An empty port text gives 0; there is no range check.
      S_->hostPort = scanned == 1 ? static_cast<int>(port) : 0;
      request_->setServerPort(S_->hostPort);
    }
    {
      char *name = close ? open + 1 : value;
      char *nameEnd = close ? close : colon ? colon : nullptr;
      if (nameEnd) {
        Terminator t(nameEnd);
        request_->setServerName(name);
      } else {
        request_->setServerName(name);
      }
    }
    request_->addHeader("Host", value);
    S_->host = request_->getHeaderMap().get("Host");
    return State::HeaderLine;
  }

  State endOfHead() {
    if (S_->hostRequired && S_->host == nullptr) return fail(400, "Host required");
    if (S_->transferEncoding) {
      // Two framings of one body: whichever a peer in front of us chose, the
      // rest of the connection cannot be trusted.
      if (S_->contentLengthSeen)
        return fail(400, "Content-Length not allowed with Transfer-Encoding");
      if (S_->otherCoding) return fail(501, "");
    }
    const bool post = S_->method == HttpRequest::kPost || S_->method == HttpRequest::kPut;
    if (post && !S_->contentLengthSeen && !S_->chunked) return fail(400, "Content-Length required");
    if (S_->contentLength > S_->contentLengthLimit) return fail(413, "Request entity too large");
    S_->hasBody = S_->chunked || S_->contentLength > 0;
    if (S_->method == HttpRequest::kPut && request_->containsHeader("Content-Range"))
      return fail(400, "Content-Range not allowed in PUT request");
    request_->setContentLength(S_->contentLengthSeen ? S_->contentLength : -1);
    S_->status = 200;
    return State::Done;
  }

  HttpLexerState *S_;
  HttpRequest *request_;
  char *p_;
  char *end_;
};

// The multipart/form-data scanner over [text, text + length) with the
// boundary [boundary, boundary + boundaryLength).
class MultipartScanner {
 public:
  MultipartScanner(HttpRequest *request, char *text, int64_t length, const char *boundary,
                   size_t boundaryLength) noexcept
      : request_(request),
        p_(text),
        end_(text + length),
        boundary_(boundary),
        boundaryLength_(boundaryLength) {}

  void run() {
    switch (firstDelimiter()) {
      case First::Delimiter:
        break;
      case First::Malformed:
        Error::debug("Invalid multipart/form-data format\n");
        return;
      case First::OtherBoundary:
        // There is no part to fill: a later delimiter cannot end one.
        return;
    }
    Part *part = Part::alloc(request_->getArena());
    for (;;) {
      switch (headers(part)) {
        case Headers::Content:
          break;
        case Headers::Stop:
          return;
        case Headers::NoName:
          Error::debug("Invalid header format\n");
          return;
        case Headers::Mixed:
          Error::debug("multipart/mixed is not supported\n");
          return;
      }
      char *delimiter = findDelimiter(p_);
      // A part the body ends in is dropped.
      if (delimiter == nullptr) return;
      *delimiter = 0;
      part->setContent(p_, delimiter - p_);
      const char *name = part->getName();
      const char *fileName = part->getFileName();
      if (*name && (!part->isaFile() || (fileName && *fileName))) {
        request_->addPart(part);
        part = Part::alloc(request_->getArena());
      } else {
        part->reset();
      }
      if (!afterDelimiter(delimiter + 4 + boundaryLength_)) return;
    }
  }

 private:
  enum class Headers { Content, Stop, NoName, Mixed };

  bool startsWithBoundary(const char *q) const noexcept {
    return static_cast<size_t>(end_ - q) >= boundaryLength_ &&
           memcmp(q, boundary_, boundaryLength_) == 0;
  }

  enum class First { Delimiter, Malformed, OtherBoundary };

  // Blank lines, then "--", the boundary and the rest of a line of bytes
  // 0x20-0xFF ending in CR LF.
  First firstDelimiter() {
    while (p_ < end_) {
      if (*p_ == ' ' || *p_ == '\t' || *p_ == '\n') {
        p_++;
      } else if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') {
        p_ += 2;
      } else {
        break;
      }
    }
    if (end_ - p_ < 2 || p_[0] != '-' || p_[1] != '-') return First::Malformed;
    char *line = p_ + 2;
    char *q = line;
    while (q < end_ && static_cast<unsigned char>(*q) >= 0x20) q++;
    if (q == line || end_ - q < 2 || q[0] != '\r' || q[1] != '\n') return First::Malformed;
    if (static_cast<size_t>(q - line) < boundaryLength_ || !startsWithBoundary(line))
      return First::OtherBoundary;
    p_ = q + 2;
    return First::Delimiter;
  }

  // The part's header lines up to the line that ends them; p_ is left at
  // the content.
  Headers headers(Part *part) {
    for (;;) {
      if (p_ == end_) return Headers::Stop;
      char *newline = static_cast<char *>(memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
      if (newline == nullptr) return Headers::Stop;
      char *lineEnd = newline > p_ && newline[-1] == '\r' ? newline - 1 : newline;
      char *line = p_;
      p_ = newline + 1;
      bool known = false;
      if (lineEnd > line) {
        const char *disposition = nullptr;
        const char *type = nullptr;
        for (char *q = line; q < lineEnd && !disposition && !type; q++) {
          if (matches(q, lineEnd, "Content-Disposition")) {
            disposition = q;
          } else if (matches(q, lineEnd, "Content-Type")) {
            type = q;
          }
        }
        if (disposition) {
          char *q = const_cast<char *>(disposition) + strlen("Content-Disposition");
          char *value = skip(q, lineEnd, " :");
          if (value > q && matches(value, lineEnd, "form-data;")) {
            attributes(part, value + strlen("form-data;"), lineEnd);
            known = true;
          }
        } else if (type) {
          char *q = const_cast<char *>(type) + strlen("Content-Type");
          char *value = skip(q, lineEnd, " :");
          if (value > q) {
            if (matches(value, lineEnd, "multipart/mixed")) return Headers::Mixed;
            // The type ends at the line's first CR or LF.
            char *cut = value;
            while (*cut != '\r' && *cut != '\n') cut++;
            *cut = 0;
            part->setContentType(Str::trim(value));
            known = true;
          }
        }
      }
      if (lineEnd == line || !known) {
        // An empty line, or any other line, ends the headers.
        if (part->getName() == nullptr) return Headers::NoName;
        return Headers::Content;
      }
    }
  }

  // Whether word (in any case) begins at q, before end.
  static bool matches(const char *q, const char *end, const char *word) noexcept {
    const size_t n = strlen(word);
    return static_cast<size_t>(end - q) >= n && strncasecmp(q, word, n) == 0;
  }

  static char *skip(char *q, const char *end, const char *set) noexcept {
    while (q < end && strchr(set, *q) && *q) q++;
    return q;
  }

  // name="..." and filename="..." anywhere in [q, end).
  void attributes(Part *part, char *q, char *end) {
    while (q < end) {
      const bool isFileName = matches(q, end, "filename");
      if (!isFileName && !matches(q, end, "name")) {
        q++;
        continue;
      }
      q = skip(q + (isFileName ? 8 : 4), end, " \t");
      if (q == end || *q != '=') continue;
      q = skip(q + 1, end, " \t");
      // Only a quoted value counts; it has no escapes.
      if (q == end || *q != '"') continue;
      char *value = q + 1;
      char *close = static_cast<char *>(memchr(value, '"', static_cast<size_t>(end - value)));
      if (close == nullptr) return;
      *close = 0;
      if (isFileName) {
        part->setFileName(value);
      } else {
        part->setName(value);
      }
      q = close + 1;
      if (q < end && *q == ';') q++;
    }
  }

  // The CR of the next CR LF "--" and boundary from q, or NULL.
  char *findDelimiter(char *q) const noexcept {
    while (q < end_) {
      q = static_cast<char *>(memmem(q, static_cast<size_t>(end_ - q), "\r\n--", 4));
      if (q == nullptr) return nullptr;
      if (startsWithBoundary(q + 4)) return q;
      q++;
    }
    return nullptr;
  }

  // The rest of a delimiter line from q: false after the close delimiter
  // ("--" before the line end) or at the end of the body.
  bool afterDelimiter(char *q) {
    char *newline = static_cast<char *>(memchr(q, '\n', static_cast<size_t>(end_ - q)));
    char *lineEnd = newline ? (newline > q && newline[-1] == '\r' ? newline - 1 : newline) : end_;
    if (lineEnd - q >= 2 && lineEnd[-1] == '-' && lineEnd[-2] == '-') return false;
    if (newline == nullptr) return false;
    p_ = newline + 1;
    return true;
  }

  HttpRequest *request_;
  char *p_;
  char *end_;
  const char *boundary_;
  size_t boundaryLength_;
};

bool isFormSkip(int c) { return isControl(c) || c == ' ' || c == '#' || c == '&'; }
bool isFormName(int c) { return !isFormSkip(c) && c != '='; }
// Browsers send a space as '+', but a form written by hand may hold it raw:
// it stays in the value, which goes on to its '&'.
bool isFormValue(int c) { return c == ' ' || !isFormSkip(c); }

}  // namespace

namespace HttpLexer {

int parse(HttpLexerState *state) {
  if (!state || !state->request)
    THROW(AssertException, "%s", "The lexer needs a state with a request to fill");
  return Lexer(state).run();
}

void parseUrlencoded(HttpRequest *request, char *text, int64_t length) {
  char *p = text;
  char *end = text + length;
  char *pending = nullptr;
  while (p < end) {
    const int c = static_cast<unsigned char>(*p);
    if (c == '=') {
      char *equals = p++;
      char *value = p;
      while (p < end && isFormValue(static_cast<unsigned char>(*p))) p++;
      if (pending == nullptr) {
        // A value without a name is skipped with its '&'.
        if (p < end && *p == '&') p++;
        continue;
      }
      *equals = 0;
      if (p < end && *p == '&') {
        *p++ = 0;
        request->addParameter(pending, URL::unescapeWhole(value));
        // The rest would be dropped one by one.
        if (request->hasTooManyParameters()) return;
        pending = nullptr;
        continue;
      }
      // A value that ends otherwise takes the rest of the text, a NUL byte
      // in it included: cut there, the rest would be lost unnoticed.
      *end = 0;
      request->addParameter(pending,
                            URL::unescapeWhole(value, static_cast<std::size_t>(end - value)));
      return;
    }
    if (isFormSkip(c)) {
      p++;
      continue;
    }
    // A later name replaces a pending one; bytes skipped after it stay in it.
    pending = p;
    while (p < end && isFormName(static_cast<unsigned char>(*p))) p++;
  }
}

void parseMultipart(HttpRequest *request, char *text, int64_t length) {
  const char *contentType = request->getHeaderMap().get("Content-Type");
  const char *word = Str::sub(contentType, "boundary");
  if (word == nullptr) {
    Error::debug("Invalid Content-Type, boundary token not found\n");
    return;
  }
  // The word and the byte after it, then white space and '=', all within the
  // header's text.
  const char *boundary = word + strlen("boundary");
  if (*boundary) boundary++;
  while (*boundary == '=' || *boundary == ' ' || (*boundary >= '\t' && *boundary <= '\r'))
    boundary++;
  // The header stays as it is: the boundary is a view up to ';' or the end.
  MultipartScanner(request, text, length, boundary, strcspn(boundary, ";")).run();
}

char *hideCredentials(char *head) noexcept {
  if (head == nullptr) return head;
  char *r = head;
  char *w = head;
  bool hiding = false;
  while (*r) {
    char *line = r;
    char *newline = strchr(r, '\n');
    char *next = newline ? newline + 1 : r + strlen(r);
    const bool continuation =
        (*line == ' ' || *line == '\t') && line + strspn(line, " \t\r\n") < next;
    if (hiding && continuation) {
      r = next;
      continue;
    }
    hiding = false;
    char *name = line + strspn(line, " \t");
    size_t n = 0;
    if (strncasecmp(name, "Authorization", 13) == 0) {
      n = 13;
    } else if (strncasecmp(name, "Cookie", 6) == 0) {
      n = 6;
    }
    char *colon = n ? name + n + strspn(name + n, " \t") : nullptr;
    if (colon && *colon == ':') {
      const size_t keep = static_cast<size_t>(colon + 1 - line);
      memmove(w, line, keep);
      w += keep;
      if (newline) {
        const char *eol = newline > colon && newline[-1] == '\r' ? newline - 1 : newline;
        const size_t eolLength = static_cast<size_t>(next - eol);
        memmove(w, eol, eolLength);
        w += eolLength;
      }
      hiding = true;
    } else {
      memmove(w, line, static_cast<size_t>(next - line));
      w += next - line;
    }
    r = next;
  }
  *w = 0;
  return head;
}

}  // namespace HttpLexer

}  // namespace yurn
