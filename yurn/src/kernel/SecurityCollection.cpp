/*
 * Decides which URL pattern, plain or CSRF-protected, governs a URI, and keeps one flag for each
 * HTTP method named. add normalises a pattern and stores it in the table; match builds candidate
 * strings from the URI and looks them up there, and findPattern and isPathCSRFProtected are two
 * readings of its single result. Methods and patterns are tested apart, so a caller has to combine
 * them. Nothing here locks, so filling must end before threads share the object.
 */
#include "kernel/SecurityCollection.hpp"

#include <strings.h>

#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Size of the table of patterns.
constexpr int kPatternBuckets = 15;

}  // namespace

SecurityCollection *SecurityCollection::alloc(Arena *arena) {
  // Checked ahead of the constructor's own check because the allocation already uses the arena.
  if (arena == nullptr) THROW(AssertException, "%s", "The descriptor object is given no arena");
  return new (ARENA_ALLOC(arena, sizeof(SecurityCollection))) SecurityCollection(arena);
}

SecurityCollection::SecurityCollection(Arena *arena)
    : arena_(arena), patterns_(kPatternBuckets, Str::cmp, Str::hash, arena) {
  if (arena == nullptr) THROW(AssertException, "%s", "The descriptor object is given no arena");
}

void SecurityCollection::add(const char *pattern, Kind kind) {
  if (pattern == nullptr) THROW(AssertException, "%s", "URL pattern is missing");
  // match skips candidates longer than kMaxPattern, which is right only because no longer pattern
  // gets into the table; one of exactly 4096 characters is accepted.
  if (strlen(pattern) > static_cast<size_t>(kMaxPattern))
    THROW(AssertException, "url-pattern too long, max length = %d", kMaxPattern);
  // "/" is what the last candidate of every match looks up.
  if (strcmp(pattern, "/*") == 0) pattern = "/";
  // Only a pattern not yet present is copied, so adding one again takes no further arena memory
  // for its text.
  if (patterns_.has(pattern))
    patterns_.put(pattern, kind);
  else
    patterns_.put(Str::dup(arena_, pattern), kind);
}

void SecurityCollection::addPattern(const char *pattern) { add(pattern, Kind::Plain); }

void SecurityCollection::addPatternWithCSRFProtection(const char *pattern) {
  add(pattern, Kind::CSRF);
  csrf_ = true;
}

void SecurityCollection::addMethod(const char *method) {
  if (method == nullptr) THROW(AssertException, "%s", "HTTP method is missing");
  hasMethods_ = true;
  if (strcasecmp(method, "GET") == 0)
    get_ = true;
  else if (strcasecmp(method, "POST") == 0)
    post_ = true;
  else if (strcasecmp(method, "HEAD") == 0)
    head_ = true;
  else if (strcasecmp(method, "PUT") == 0)
    put_ = true;
  else if (strcasecmp(method, "DELETE") == 0)
    delete_ = true;
  else if (strcasecmp(method, "TRACE") == 0)
    trace_ = true;
  else if (strcasecmp(method, "OPTIONS") == 0)
    options_ = true;
  else
    THROW(AssertException, "Invalid HTTP method '%s'", method);
}

// The request lexer accepts only the seven method names, so the first
// letters (the second for the two starting with 'P') tell them apart.
bool SecurityCollection::findMethod(const char *method) const noexcept {
  if (method == nullptr) return false;
  switch (method[0]) {
    case 'D':
      return delete_;
    case 'G':
      return get_;
    case 'H':
      return head_;
    case 'O':
      return options_;
    case 'T':
      return trace_;
    case 'P':
      if (method[1] == 'O') return post_;
      if (method[1] == 'U') return put_;
      return false;
    default:
      return false;
  }
}

SecurityCollection::Kind SecurityCollection::match(const char *uri) const {
  // The leading "/" also guarantees a length of at least 1, so length - 1 below cannot wrap
  // around.
  if (uri == nullptr || uri[0] != '/') return Kind::None;
  if (Kind kind = patterns_.get(uri); kind != Kind::None) return kind;
  // Candidates longer than the longest pattern cannot be present and are
  // skipped, so the whole URI takes part however long it is.
  char work[kMaxPattern + 1];
  size_t length = strlen(uri);
  if (length + 2 <= static_cast<size_t>(kMaxPattern)) {
    memcpy(work, uri, length);
    memcpy(work + length, "/*", 3);
    if (Kind kind = patterns_.get(work); kind != Kind::None) return kind;
  }
  for (size_t k = length - 1; k > 0; k--) {
    if (uri[k] != '/' || k + 2 > static_cast<size_t>(kMaxPattern)) continue;
    memcpy(work, uri, k + 1);
    memcpy(work + k + 1, "*", 2);
    if (Kind kind = patterns_.get(work); kind != Kind::None) return kind;
  }
  // For /page.csp/info the dot is at 5 and the next slash at 9, so four characters are copied and
  // "*.csp" is tried. The search starts at the second character, which keeps dot[-1] within the
  // URI.
  if (const char *dot = uri[1] ? strchr(uri + 1, '.') : nullptr) {
    // A dot file (/.hidden, /dir/.csp) has no extension: its candidate is "*".
    size_t extension = 0;
    if (dot[-1] != '/') {
      const char *slash = strchr(dot, '/');
      extension = slash ? static_cast<size_t>(slash - dot) : strlen(dot);
    }
    if (extension + 1 <= static_cast<size_t>(kMaxPattern)) {
      work[0] = '*';
      memcpy(work + 1, dot, extension);
      work[extension + 1] = '\0';
      if (Kind kind = patterns_.get(work); kind != Kind::None) return kind;
    }
  }
  return patterns_.get("/");
}

bool SecurityCollection::findPattern(const char *uri) const { return match(uri) != Kind::None; }

bool SecurityCollection::isPathCSRFProtected(const char *uri) const {
  return match(uri) == Kind::CSRF;
}

void SecurityCollection::setName(const char *name) { name_ = Str::dup(arena_, name); }

void SecurityCollection::setDescription(const char *description) {
  description_ = Str::dup(arena_, description);
}

}  // namespace yurn
