#include "http/Cookie.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/HttpRequest.hpp"
#include "http/Terminator.hpp"
#include "log/Error.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"

namespace yurn {

namespace {

constexpr const char *kInvalidHeader = "Invalid Cookie header";
constexpr const char *kInvalidVersion = "Invalid Cookie version";
constexpr const char *kInvalidPath = "Invalid Cookie path";
constexpr const char *kInvalidDomain = "Invalid Cookie domain";

// Names a client cannot give a cookie: the attribute names.
constexpr const char *kReservedNames[] = {"Comment", "Discard", "Domain",  "Expires",  "Max-Age",
                                          "Path",    "Secure",  "Version", "HttpOnly", "SameSite"};

// The session cookie's names; its id goes to the request instead.
constexpr const char *kSessionNames[] = {"ysessionid=", "__Secure-ysessionid="};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What an item is, from its (trimmed) name.
enum class Item { Cookie, Version, Path, Domain };

Item itemOf(const char *name) {
  if (Str::isEqual(name, "$Version")) return Item::Version;
  if (Str::isEqual(name, "$Path")) return Item::Path;
  if (Str::isEqual(name, "$Domain")) return Item::Domain;
  return Item::Cookie;
}

// The text of the 400 answer for a tab inside an item's value.
const char *tabError(Item item) {
  switch (item) {
    case Item::Version:
      return kInvalidVersion;
    case Item::Path:
      return kInvalidPath;
    case Item::Domain:
      return kInvalidDomain;
    case Item::Cookie:
      break;
  }
  return kInvalidHeader;
}

// The Cookie header rules over [p, end): items separated by ';', each a name,
// '=' and a value, on one or more lines joined by continuation line ends.
// Tokens are terminated in place for as long as they are handed on; the byte
// at end may be one of those terminators.
class CookieScanner {
 public:
  CookieScanner(HttpRequest *request, char *value, char *end) noexcept
      : request_(request), p_(value), end_(end) {}

  const char *run() {
    for (;;) {
      if (const char *error = skipBlanks()) return error;
      if (p_ == end_) return nullptr;
      if (sessionCookie()) continue;
      if (const char *error = item()) return error;
    }
  }

 private:
  // Length of the line end at q (CR LF or LF), 0 when there is none.
  size_t lineEnd(const char *q) const noexcept {
    if (q < end_ && *q == '\n') return 1;
    if (q + 1 < end_ && q[0] == '\r' && q[1] == '\n') return 2;
    return 0;
  }

  // Spaces and continuation line ends before an item.
  const char *skipBlanks() noexcept {
    while (p_ < end_) {
      if (*p_ == ' ') {
        p_++;
      } else if (size_t n = lineEnd(p_)) {
        // Only a continuation line (one starting with a space) goes on.
        if (p_ + n >= end_ || p_[n] != ' ') return kInvalidHeader;
        p_ += n;
      } else if (isControl(static_cast<unsigned char>(*p_))) {
        return kInvalidHeader;
      } else {
        break;
      }
    }
    return nullptr;
  }

  // "ysessionid=" or "__Secure-ysessionid=" and an id of letters and digits
  // that ends the item (at ';', a blank, a line end or the end): the
  // requested session id, from a cookie. Anything else is an ordinary item.
  bool sessionCookie() {
    for (const char *name : kSessionNames) {
      const size_t n = strlen(name);
      if (static_cast<size_t>(end_ - p_) <= n || strncasecmp(p_, name, n) != 0) continue;
      char *id = p_ + n;
      char *q = id;
      while (q < end_ && isAlnum(static_cast<unsigned char>(*q))) q++;
      if (q == id) return false;
      if (q < end_ && *q != ';' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n')
        return false;
      {
        Terminator t(q);
        request_->setRequestSessionId(id);
      }
      request_->setRequestedSessionURL(false);
      // The next item begins right after the id; only a ';' there separates.
      p_ = q < end_ && *q == ';' ? q + 1 : q;
      return true;
    }
    return false;
  }

  // One item from its name to the end of its value.
  const char *item() {
    char *name = p_;
    char *q = p_;
    // A name runs to the next '=', over ';' and spaces, but not over a line.
    while (q < end_ && *q != '=' && !isControl(static_cast<unsigned char>(*q))) q++;
    char *nameEnd = q;
    while (nameEnd > name && nameEnd[-1] == ' ') nameEnd--;
    Item kind;
    {
      Terminator t(nameEnd);
      kind = itemOf(name);
    }
    if (q == end_ || *q != '=') {
      // Only a last "$Path" or "$Domain" may lack the '=': it hands an empty
      // text on.
      if (q != end_ || (kind != Item::Path && kind != Item::Domain)) return kInvalidHeader;
      p_ = end_;
      char empty[] = "";
      return use(kind, name, empty);
    }
    p_ = q + 1;
    char *value;
    char *valueEnd;
    if (const char *error = scanValue(kind, value, valueEnd)) return error;
    const char *error;
    {
      Terminator tn(nameEnd);
      Terminator tv(valueEnd);
      error = use(kind, name, Str::unquote(value));
    }
    if (p_ < end_ && *p_ == ';') p_++;
    return error;
  }

  // The value after '=': optional spaces, then either a quoted text (to the
  // closing quote on the same line, ';' included) followed by more bytes, or
  // bytes up to ';' or the line end. Leaves p_ at the value's end.
  const char *scanValue(Item kind, char *&value, char *&valueEnd) {
    while (p_ < end_ && *p_ == ' ') p_++;
    value = p_;
    if (p_ < end_ && *p_ == '"') {
      for (p_++;; p_++) {
        if (p_ == end_ || *p_ == '\r' || *p_ == '\n') return kInvalidHeader;
        if (*p_ == '"') break;
        if (*p_ == '\t') return tabError(kind);
        if (isControl(static_cast<unsigned char>(*p_))) return kInvalidHeader;
      }
      p_++;
    }
    for (; p_ < end_ && *p_ != ';' && *p_ != '\r' && *p_ != '\n'; p_++) {
      if (*p_ == '\t') return tabError(kind);
      if (isControl(static_cast<unsigned char>(*p_))) return kInvalidHeader;
    }
    if (p_ < end_ && *p_ == '\r' && !lineEnd(p_)) return kInvalidHeader;
    valueEnd = p_;
    return nullptr;
  }

  // Acts on one item; name and value are terminated texts.
  const char *use(Item kind, const char *name, char *value) {
    switch (kind) {
      case Item::Version:
        return readVersion(value) ? nullptr : kInvalidVersion;
      case Item::Path:
        if (last_) last_->setPath(value);
        return nullptr;
      case Item::Domain:
        if (last_) last_->setDomain(value);
        return nullptr;
      case Item::Cookie:
        break;
    }
    if (*name == 0) return nullptr;
    if (!Cookie::isValidName(name)) {
      Error::debug("Invalid Cookie '%s' ignored\n", value);
      return nullptr;
    }
    Cookie *cookie = Cookie::alloc(request_->getArena(), name, value);
    cookie->setVersion(version_);
    request_->addCookie(cookie);
    last_ = cookie;
    return nullptr;
  }

  // The number at the start of value as "%d" reads it, values beyond an int
  // cut to its range; false when there is none.
  bool readVersion(const char *value) {
    const char *s = value;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    const char *digits = *s == '+' || *s == '-' ? s + 1 : s;
    if (*digits < '0' || *digits > '9') return false;
    const long long number = strtoll(s, nullptr, 10);
    version_ = static_cast<int>(number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number);
    return true;
  }

  HttpRequest *request_;
  char *p_;
  char *end_;
  int version_ = 0;
  Cookie *last_ = nullptr;
};

// Whether text can stand in a Set-Cookie value as it is.
bool isSafeAttribute(const char *text) noexcept {
  if (text == nullptr) return true;
  for (const char *p = text; *p; p++)
    if (*p == ';' || isControl(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

Cookie::Cookie(Arena *arena, std::string_view name, std::string_view value)
    : name_(copy(arena, name)), value_(copy(arena, value)), arena_(arena) {}

char *Cookie::copy(Arena *arena, std::string_view text) {
  char *s = static_cast<char *>(ARENA_ALLOC(arena, text.size() + 1));
  text.copy(s, text.size());
  s[text.size()] = 0;
  return s;
}

bool Cookie::isValidName(std::string_view name) noexcept {
  if (name.starts_with('$') || name.find_first_of(",; ") != std::string_view::npos) return false;
  for (std::string_view reserved : kReservedNames)
    if (name.size() == reserved.size() &&
        strncasecmp(name.data(), reserved.data(), name.size()) == 0)
      return false;
  return true;
}

Cookie *Cookie::alloc(Arena *arena, std::string_view name, std::string_view value) {
  if (!isValidName(name)) {
    const std::string text(name);
    THROW(AssertException, "Invalid Cookie name '%s'", text.c_str());
  }
  if (!arena) THROW(AssertException, "%s", "A cookie needs an arena");
  void *memory = ARENA_ALLOC(arena, sizeof(Cookie));
  return new (memory) Cookie(arena, name, value);
}

Cookie *Cookie::create(HttpRequest &request, std::string_view name, std::string_view value) {
  return alloc(request.getArena(), name, value);
}

void Cookie::setValue(std::string_view value) { value_ = copy(arena_, value); }

void Cookie::setComment(std::optional<std::string_view> comment) {
  comment_ = comment ? copy(arena_, *comment) : nullptr;
}

void Cookie::setDomain(std::optional<std::string_view> domain) {
  domain_ = domain ? Str::toLower(copy(arena_, *domain)) : nullptr;
}

void Cookie::setPath(std::string_view path) { path_ = copy(arena_, path.empty() ? "/" : path); }

std::string Cookie::toString() const {
  if (!isSafeAttribute(value_)) THROW(AssertException, "Invalid Cookie value for '%s'", name_);
  if (!isSafeAttribute(path_)) THROW(AssertException, "Invalid Cookie path for '%s'", name_);
  if (!isSafeAttribute(domain_)) THROW(AssertException, "Invalid Cookie domain for '%s'", name_);
  StringBuffer sb;
  const char *quote = version_ ? "\"" : "";
  sb.append("%s%s=%s%s%s", secure_ ? "__Secure-" : "", name_, quote, value_, quote);
  if (version_) {
    sb.append("; Version=\"%d\"", version_);
    if (comment_) sb.append("; Comment=\"%s\"", comment_);
  }
  if (domain_) sb.append("; Domain=%s%s%s", quote, domain_, quote);
  if (maxAge_ >= 0) {
    if (version_) {
      sb.append("; Max-Age=\"%lld\"", static_cast<long long>(maxAge_));
    } else if (maxAge_ > 0) {
      // A lifetime beyond the four-digit years of an HTTP date ends with them.
      constexpr int64_t kLastDate = 253402300799;  // 9999-12-31 23:59:59 UTC
      const int64_t now = Time::now();
      const int64_t expires = maxAge_ > kLastDate - now ? kLastDate : now + maxAge_;
      char date[Time::kStrSize];
      sb.append("; Expires=%s", Time::str(expires, date));
    } else {
      sb.append("; Expires=%s", kPastDate);
    }
  }
  if (path_) sb.append("; Path=%s%s%s", quote, path_, quote);
  if (secure_) sb.append("; Secure");
  if (httpOnly_) sb.append("; HttpOnly");
  if (sameSite_ == kSameSiteStrict) {
    sb.append("; SameSite=strict");
  } else if (sameSite_ == kSameSiteLax) {
    sb.append("; SameSite=lax");
  }
  return sb.toString();
}

const char *Cookie::parseHeader(HttpRequest *request, char *value, char *end) {
  return CookieScanner(request, value, end).run();
}

}  // namespace yurn
