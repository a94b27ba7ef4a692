#include "net/URL.hpp"

#include <strings.h>

#include <cstdarg>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "net/URLConnection.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

constexpr int kPortLimit = 65535;

struct DefaultPort {
  const char *scheme;
  int port;
};

constexpr DefaultPort kDefaultPorts[] = {
    {"ftp", 21},     {"ssh", 22},          {"telnet", 23}, {"gopher", 70}, {"http", 80},
    {"feed", 80},    {"pop", 110},         {"nntp", 119},  {"imap", 143},  {"ldap", 389},
    {"https", 443},  {"ldaps", 636},       {"imaps", 993}, {"pops", 995},  {"oracle", 1521},
    {"mysql", 3306}, {"postgresql", 5432},
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool isIn(unsigned char c, const char *set) { return c != 0 && strchr(set, c) != nullptr; }
bool isLabel(unsigned char c) { return isAlnum(c) || c == '-'; }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// '/', '?' and '#' end the authority, so a path or query holding '@' cannot
// pass for user information and send the credentials to another host.
bool isUserInfo(unsigned char c) { return !isControl(c) && !isIn(c, "@[]/?#"); }
bool isIPv6Address(unsigned char c) { return isAlnum(c) || isIn(c, "%-.:"); }
bool isPath(unsigned char c) { return !isControl(c) && !isIn(c, " #;?[]"); }
bool isParameter(unsigned char c) { return !isControl(c) && !isIn(c, " #&/;=?"); }
bool endsPort(unsigned char c) { return c == 0 || isIn(c, "/?#") || isBlank(c); }
bool isUnreserved(unsigned char c) { return isAlnum(c) || isIn(c, "-._~"); }

// Escapes are decoded without validation: a letter counts from 'A' as 10.
int hexValue(unsigned char c) { return c > '@' ? (c & ~0x20) - 55 : c - 48; }

void unescapeString(std::string &s) {
  URL::unescape(s.data());
  s.resize(strlen(s.c_str()));
}

char *encode(const char *s, bool (*unsafe)(unsigned char)) {
  if (s == nullptr) return nullptr;
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t length = 1;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
    length += unsafe(*p) ? 3 : 1;
  char *t = static_cast<char *>(ALLOC(static_cast<int64_t>(length)));
  char *w = t;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (unsafe(*p)) {
      *w++ = '%';
      *w++ = kHex[*p >> 4];
      *w++ = kHex[*p & 15];
    } else {
      *w++ = static_cast<char>(*p);
    }
  }
  *w = 0;
  return t;
}

}  // namespace

std::unique_ptr<URL> URL::parse(const char *text) {
  if (text == nullptr || *text == 0) return nullptr;
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<URL> url(new URL());
  size_t size = strlen(text) + 1;
  url->buffer_ = std::make_unique<char[]>(size);
  memcpy(url->buffer_.get(), text, size);
  if (!url->scan()) return nullptr;
  return url;
}

std::unique_ptr<URL> URL::create(const char *format, ...) {
  if (format == nullptr || *format == 0) return nullptr;
  std::string text;
  VA_CALL(ap, format, text = Str::vformat(format, ap));
  return parse(text.c_str());
}

URL::~URL() = default;

// One pass over the buffer. Tokens of the authority and the path are copied
// out; parameter names and values are terminated in place. The only look-ahead
// is for user information, whose '@' decides between it and host and port;
// where it failed, no position before its stop is tried again.
bool URL::scan() {
  enum class State {
    Scheme,
    Authority,
    Host,
    IPv6,
    Port,
    Path,
    ParameterName,
    ParameterValue,
    Query,
  };
  State state = State::Scheme;
  char *p = buffer_.get();
  char *token = nullptr;  // where the token being read starts
  char *name = nullptr;   // the path parameter whose value is being read
  const char *noUserInfoBefore = p;
  int port = 0;
  // After a path or a path parameter: ';', '?' and '#' go on, all else ends.
  auto afterPath = [&](unsigned char c) {
    token = p + 1;
    if (c == ';') {
      state = State::ParameterName;
    } else if (c == '?') {
      state = State::Query;
    } else {
      if (c == '#') ref_ = p + 1;
      return false;
    }
    return true;
  };
  for (;; p++) {
    const unsigned char c = *p;
    switch (state) {
      case State::Scheme:
        // The alphanumeric run right before the first "://" that follows one.
        if (c == 0) return false;
        if (isAlnum(c)) {
          if (token == nullptr) token = p;
        } else if (c == ':' && token && p[1] == '/' && p[2] == '/') {
          setScheme(token, p);
          p += 2;
          state = State::Authority;
        } else {
          token = nullptr;
        }
        break;
      case State::Authority:
        if (c == 0) return true;
        if (isBlank(c)) break;
        if (c == '/') {
          token = p;
          state = State::Path;
          break;
        }
        if ((c == '@' || isUserInfo(c)) && p >= noUserInfoBefore) {
          char *at = p;
          while (isUserInfo(*at)) at++;
          if (*at == '@') {
            setUserInfo(p, at);
            p = at;
            break;
          }
          noUserInfoBefore = at;
        }
        token = p;
        if (isLabel(c)) {
          state = State::Host;
        } else if (c == '[') {
          state = State::IPv6;
        } else if (c == ':') {
          port = 0;
          state = State::Port;
        } else {
          return true;
        }
        break;
      case State::Host:
        // Labels joined by single dots; a dot that does not continue the name
        // is left to end parsing.
        if (isLabel(c) || (c == '.' && isLabel(p[-1]) && isLabel(p[1]))) break;
        host_.emplace(token, p);
        ipv6_ = false;
        state = State::Authority;
        p--;
        break;
      case State::IPv6:
        if (isIPv6Address(c)) break;
        if (c != ']' || p - token < 2) return true;
        host_.emplace(token + 1, p);
        ipv6_ = true;
        state = State::Authority;
        break;
      case State::Port:
        if (c >= '0' && c <= '9') {
          port = port * 10 + (c - '0');
          if (port > kPortLimit) return false;
          break;
        }
        if (p - token < 2 || !endsPort(c)) return false;
        port_ = port;
        explicitPort_ = true;
        state = State::Authority;
        p--;
        break;
      case State::Path:
        if (isPath(c)) break;
        rawPath_.emplace(token, p);
        path_.emplace(token, p);
        unescapeString(*path_);
        if (!afterPath(c)) return true;
        break;
      case State::ParameterName:
        if (isParameter(c)) break;
        *p = 0;
        if (c == '=') {
          name = token;
          token = p + 1;
          state = State::ParameterValue;
          break;
        }
        addParameter(token, nullptr);
        if (!afterPath(c)) return true;
        break;
      case State::ParameterValue:
        if (isParameter(c)) break;
        // Terminated wherever it ends, also where it ends parsing.
        *p = 0;
        addParameter(name, unescape(token));
        if (!afterPath(c)) return true;
        break;
      case State::Query:
        if (c >= 0x20 && c != '#') break;
        query_.emplace(token, p);
        *p = 0;
        readQuery(token);
        if (c == '#') ref_ = p + 1;
        return true;
    }
  }
}

void URL::setScheme(char *begin, char *end) {
  *end = 0;
  protocol_ = begin;
  port_ = -1;
  for (const DefaultPort &d : kDefaultPorts) {
    if (strcasecmp(d.scheme, begin) == 0) {
      port_ = d.port;
      break;
    }
  }
}

void URL::setUserInfo(const char *begin, const char *end) {
  auto colon = static_cast<const char *>(memchr(begin, ':', end - begin));
  user_.emplace(begin, colon ? colon : end);
  unescapeString(*user_);
  if (colon) {
    password_.emplace(colon + 1, end);
    unescapeString(*password_);
  } else {
    password_.reset();
  }
}

void URL::addParameter(char *name, char *value) {
  if (*name) parameters_.push_back({name, value});
}

// The query is terminated and holds no control characters. Names run up to
// '=' ('&' belongs to them) and are recorded only with one; values run up to
// '&'. A name reaching a space or the end stops reading.
void URL::readQuery(char *query) {
  enum class State { Name, Value };
  State state = State::Name;
  char *name = query;
  char *value = nullptr;
  for (char *p = query;; p++) {
    const unsigned char c = *p;
    switch (state) {
      case State::Name:
        if (c > 0x20 && c != '=') break;
        if (c != '=') return;
        *p = 0;
        value = p + 1;
        state = State::Value;
        break;
      case State::Value:
        if (c != 0 && c != '&') break;
        *p = 0;
        addParameter(name, unescape(value));
        if (c == 0) return;
        name = p + 1;
        state = State::Name;
        break;
    }
  }
}

void URL::setUser(const char *user) {
  if (user)
    user_.emplace(user);
  else
    user_.reset();
  text_.reset();
}

void URL::setPassword(const char *password) {
  if (password)
    password_.emplace(password);
  else
    password_.reset();
  text_.reset();
}

void URL::setPath(const char *path) {
  ASSERT_MSG(path, "The path is missing");
  // A '?' of the path would start the query in a request line.
  std::unique_ptr<char, void (*)(void *)> raw(
      encode(path, [](unsigned char c) { return isunsafe(c) || c == '?'; }), Mem::free);
  rawPath_.emplace(raw.get());
  path_.emplace(path);
  text_.reset();
}

URLConnection &URL::getConnection() {
  if (!Str::startsWith(protocol_, "http") && !Str::isEqual(protocol_, "file"))
    THROW(IOException, "Cannot create URLConnection -- Protocol '%s' not supported", protocol_);
  if (!connection_) connection_ = std::make_unique<URLConnection>(URLConnection::Key(), *this);
  return *connection_;
}

InputStream *URL::getInputStream() { return getConnection().getInputStream(); }

const char *URL::getParameter(const char *name) const {
  ASSERT_MSG(name, "The parameter name is missing");
  for (auto p = parameters_.rbegin(); p != parameters_.rend(); ++p)
    if (strcmp(p->name, name) == 0) return p->value;
  return nullptr;
}

const char **URL::getParameterNames() {
  if (parameters_.empty()) return nullptr;
  if (names_.empty()) {
    names_.reserve(parameters_.size() + 1);
    for (auto p = parameters_.rbegin(); p != parameters_.rend(); ++p) names_.push_back(p->name);
    names_.push_back(nullptr);
  }
  return names_.data();
}

const char *URL::toString() {
  if (!text_) {
    std::string port = explicitPort_ ? Str::format(":%d", port_) : "";
    // The '@' also follows a password alone, or it would run into the host.
    text_ = Str::format(
        "%s://%s%s%s%s%s%s%s%s%s%s%s", protocol_, user_ ? user_->c_str() : "", password_ ? ":" : "",
        password_ ? password_->c_str() : "", user_ || password_ ? "@" : "", ipv6_ ? "[" : "",
        host_ ? host_->c_str() : "", ipv6_ ? "]" : "", port.c_str(), path_ ? path_->c_str() : "",
        query_ ? "?" : "", query_ ? query_->c_str() : "");
  }
  return text_->c_str();
}

char *URL::unescape(char *s) {
  unescapeWhole(s);
  return s;
}

std::string_view URL::unescapeWhole(char *s) {
  if (s == nullptr) return {};
  return unescapeWhole(s, strlen(s));
}

std::string_view URL::unescapeWhole(char *s, std::size_t length) {
  if (s == nullptr) return {};
  char *w = s;
  const char *end = s + length;
  for (const char *r = s; r < end; r++) {
    if (*r == '+') {
      *w++ = ' ';
    } else if (*r == '%') {
      if (end - r < 3) break;
      // The NUL must reach the value, where it is noticed.
      if (r[1] == 0 || r[2] == 0) {
        *w++ = *r;
        continue;
      }
      int byte = hexValue(static_cast<unsigned char>(r[1])) * 16 +
                 hexValue(static_cast<unsigned char>(r[2]));
      *w++ = static_cast<char>(static_cast<unsigned char>(byte));
      r += 2;
    } else {
      *w++ = *r;
    }
  }
  *w = 0;
  return {s, static_cast<std::size_t>(w - s)};
}

char *URL::escape(const char *s) { return encode(s, isunsafe); }

char *URL::escapeComponent(const char *s) {
  return encode(s, [](unsigned char c) { return !isUnreserved(c); });
}

const char *URL::normalize(char *path) {
  if (path == nullptr) return nullptr;
  if (*path == 0) return "/";
  // ".", "..", "./..." and "../..." are relative to something unknown here.
  if (path[0] == '.') {
    const char *rest = path[1] == '.' ? path + 2 : path + 1;
    if (*rest == 0 || *rest == '/') return path;
  }
  const bool trailingSlash = path[strlen(path) - 1] == '/';
  bool absolute = path[0] == '/';
  char *w = path;
  if (absolute) *w++ = '/';
  char *root = w;
  int segments = 0;
  for (const char *r = path; *r;) {
    while (*r == '/') r++;
    if (*r == 0) break;
    const char *segment = r;
    while (*r && *r != '/') r++;
    const size_t length = r - segment;
    if (length == 1 && segment[0] == '.') continue;
    if (length == 2 && segment[0] == '.' && segment[1] == '.') {
      if (segments == 0) continue;  // at the root
      while (w > root && w[-1] != '/') w--;
      if (--segments > 0) {
        w--;
      } else if (!absolute) {
        // Writes behind the reader: it is past "x/.." by now.
        absolute = true;
        path[0] = '/';
        w = root = path + 1;
      }
      continue;
    }
    if (segments++ > 0) *w++ = '/';
    memmove(w, segment, length);
    w += length;
  }
  if (trailingSlash && segments > 0) *w++ = '/';
  *w = 0;
  return path;
}

bool URL::isunsafe(unsigned char c) noexcept {
  return !isAlnum(c) && !isIn(c, "!$&'()*+,-./:;=?@_~");
}

bool URL::isabsolute(const char *s) noexcept {
  if (s == nullptr || *s == 0) return false;
  const char *colon = strchr(s + 1, ':');
  return colon && colon[1] == '/' && colon[2] == '/';
}

}  // namespace yurn
