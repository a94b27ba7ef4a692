#pragma once
// A web resource collection of a security constraint: URL patterns, each
// plain or CSRF-protected, and the HTTP methods the collection covers (every
// method when it names none). Made in its context's arena while the
// deployment descriptor is read, read-only afterwards, so worker threads read
// it without a lock; it goes with the arena and is never freed on its own.
//
// A URI is matched against the patterns by trying candidates in order, the
// first one present deciding: the URI itself; the URI + "/*"; for each "/"
// from the right (the leading one excepted) the URI up to it + "*", so /a/b/c
// tries /a/b/c/*, /a/b/*, /a/*; the extension from the URI's first "." (from
// its second character on) up to the next "/" as "*.ext", or "*" alone when
// that "." follows a "/"; and last "/", which also stands for "/*".

#include "util/Arena.hpp"
#include "util/Table.hpp"

namespace yurn {

class SecurityCollection {
 public:
  // Longest URL pattern.
  static constexpr int kMaxPattern = 4096;

  // An empty collection in arena. Raises AssertException "The descriptor
  // object is given no arena".
  static SecurityCollection *alloc(Arena *arena);
  explicit SecurityCollection(Arena *arena);
  SecurityCollection(const SecurityCollection &) = delete;
  SecurityCollection &operator=(const SecurityCollection &) = delete;

  // Adds a plain pattern ("/*" is stored as "/"); a pattern added again takes
  // the new kind. Raises AssertException "URL pattern is missing" and
  // "url-pattern too
  // long, max length = 4096".
  void addPattern(const char *pattern);
  // The same for a CSRF-protected pattern; sets containsCSRFProtectedPaths.
  void addPatternWithCSRFProtection(const char *pattern);
  // Adds GET, POST, HEAD, PUT, DELETE, TRACE or OPTIONS, in any case, and
  // marks the collection as naming methods. Raises AssertException "HTTP
  // method is missing" and "Invalid HTTP method '%s'" (the mark is set all
  // the same).
  void addMethod(const char *method);
  // Whether a method was added; without one the collection covers all.
  bool hasMethods() const noexcept { return hasMethods_; }
  // Whether the collection names the request's method, an upper-case name
  // as the request gives it; false for NULL and unknown names.
  bool findMethod(const char *method) const noexcept;
  // Whether a pattern matches uri; false for NULL and for a URI not starting
  // with "/".
  bool findPattern(const char *uri) const;
  // Whether the pattern that decides the match of uri is CSRF-protected: a
  // more specific plain pattern hides a less specific protected one.
  bool isPathCSRFProtected(const char *uri) const;
  // Whether a CSRF-protected pattern was added.
  bool containsCSRFProtectedPaths() const noexcept { return csrf_; }

  // Copies in the arena; NULL until set.
  void setName(const char *name);
  const char *getName() const noexcept { return name_; }
  void setDescription(const char *description);
  const char *getDescription() const noexcept { return description_; }

 private:
  enum class Kind { None = 0, Plain, CSRF };

  void add(const char *pattern, Kind kind);
  // The kind of the candidate deciding uri's match; None without a match.
  Kind match(const char *uri) const;

  Arena *arena_;
  const char *name_ = nullptr;
  const char *description_ = nullptr;
  bool get_ = false;
  bool post_ = false;
  bool head_ = false;
  bool put_ = false;
  bool delete_ = false;
  bool trace_ = false;
  bool options_ = false;
  bool hasMethods_ = false;
  bool csrf_ = false;
  Table<const char *, Kind> patterns_;
};

}  // namespace yurn
