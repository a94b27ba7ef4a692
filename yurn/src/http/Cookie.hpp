#pragma once
// An HTTP cookie: one item of a client's Cookie header, or a cookie the server
// sets, which the response turns into a Set-Cookie value with toString(). Both
// the Netscape form (version 0, with Expires) and the versioned form (version
// 1, with quoted Version, Max-Age and Comment) are written, plus Secure,
// HttpOnly and SameSite.
//
// A cookie and all its texts live in an arena (a request's): nothing is freed
// on its own. It belongs to the one thread that serves the request; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yurn {

class Arena;
class HttpRequest;

class Cookie {
 public:
  // maxAge of a session cookie: neither Expires nor Max-Age is written.
  static constexpr int64_t kSessionAge = -1;
  // The SameSite values written; others write nothing.
  static constexpr int kSameSiteNone = 0;
  static constexpr int kSameSiteStrict = 1;
  static constexpr int kSameSiteLax = 2;
  // The Expires date of a version 0 cookie with maxAge 0.
  static constexpr const char *kPastDate = "Sun, 21 Feb 1993 00:29:55 GMT";

  // A new cookie in arena with a copy of name and of value and maxAge -1.
  // Raises AssertException "Invalid Cookie name '%s'" for a name
  // isValidName() refuses, then one for a null arena.
  static Cookie *alloc(Arena *arena, std::string_view name, std::string_view value);
  // The same in the arena of request, for a cookie the application sets on
  // the request's response.
  static Cookie *create(HttpRequest &request, std::string_view name, std::string_view value);
  Cookie(const Cookie &) = delete;
  Cookie &operator=(const Cookie &) = delete;

  // False for a name holding a comma, a semicolon or a space, beginning with
  // "$", or equal (ignoring case) to an attribute name such as "Path" or
  // "Max-Age".
  static bool isValidName(std::string_view name) noexcept;

  std::string_view getName() const noexcept { return name_; }
  // Copies.
  void setValue(std::string_view value);
  std::string_view getValue() const noexcept { return value_; }
  // Copies; written in the versioned form only; nullopt removes it.
  void setComment(std::optional<std::string_view> comment);
  std::optional<std::string_view> getComment() const noexcept { return optional(comment_); }
  // Copies in lower case; nullopt removes it.
  void setDomain(std::optional<std::string_view> domain);
  std::optional<std::string_view> getDomain() const noexcept { return optional(domain_); }
  // Seconds; -1 for a session cookie, 0 to delete the cookie at the client.
  void setMaxAge(int64_t maxAge) noexcept { maxAge_ = maxAge; }
  int64_t getMaxAge() const noexcept { return maxAge_; }
  // Copies; an empty path becomes "/". Absent until set.
  void setPath(std::string_view path);
  std::optional<std::string_view> getPath() const noexcept { return optional(path_); }
  // Secure also writes the name with the prefix "__Secure-".
  void setSecure(bool secure) noexcept { secure_ = secure; }
  bool getSecure() const noexcept { return secure_; }
  // 0 for the Netscape form; any other number selects the versioned form.
  void setVersion(int version) noexcept { version_ = version; }
  int getVersion() const noexcept { return version_; }
  void setHttpOnly(bool httpOnly) noexcept { httpOnly_ = httpOnly; }
  bool getHttpOnly() const noexcept { return httpOnly_; }
  // kSameSiteStrict or kSameSiteLax; other values write nothing.
  void setSameSite(int sameSite) noexcept { sameSite_ = sameSite; }
  int getSameSite() const noexcept { return sameSite_; }
  Arena *getArena() const noexcept { return arena_; }

  // The Set-Cookie header value. Value, path
  // and domain are written as they are, without escaping, so one holding a
  // ";" or a control character (CR and LF included), which would add
  // attributes or lines of its own, is refused: raises AssertException
  // "Invalid Cookie value for '%s'", "Invalid Cookie path for '%s'" or
  // "Invalid Cookie domain for '%s'" with the cookie's name.
  std::string toString() const;

  // The Cookie header rules: reads the value of one Cookie request header,
  // [value, end), in place (it may write terminators into it). Adds each
  // cookie to request (version from the "$Version" item, path and domain from
  // the "$Path" and "$Domain" items after it), hands a session cookie's id to
  // the request as the requested session id (from a cookie) and skips cookies
  // with invalid names. The value may hold continuation lines (a line end
  // followed by a blank). Returns NULL, or the text of the 400 answer for a
  // malformed header ("Invalid Cookie header", "Invalid Cookie version",
  // "Invalid Cookie path", "Invalid Cookie domain"), keeping what it added
  // before. Reads nothing beyond end; the byte at end must be writable, as
  // it may serve as a terminator for a moment (it is put back). Raises only
  // MemoryException.
  static const char *parseHeader(HttpRequest *request, char *value, char *end);

 private:
  Cookie(Arena *arena, std::string_view name, std::string_view value);

  // A terminated copy of text in arena.
  static char *copy(Arena *arena, std::string_view text);
  static std::optional<std::string_view> optional(const char *text) noexcept {
    return text ? std::optional<std::string_view>(text) : std::nullopt;
  }

  bool secure_ = false;
  int version_ = 0;
  const char *path_ = nullptr;
  const char *name_;
  const char *value_;
  const char *domain_ = nullptr;
  bool httpOnly_ = false;
  const char *comment_ = nullptr;
  int64_t maxAge_ = kSessionAge;
  Arena *arena_;
  int sameSite_ = kSameSiteNone;
};

}  // namespace yurn
