#pragma once
// URLs: parsing URL text into its parts, printing it back, and the escaping
// and path functions of the web server and its clients.
//
// Parsing never throws: a text without a scheme ("letters or digits" then
// "://", found anywhere, so "svn+ssh://x" has the scheme "ssh") or with a
// refused port gives no URL, and otherwise whatever the parser recognised
// before a byte it cannot place is kept. The authority ends at the first '/',
// '?' or '#'; a query or fragment is recognised only after a path. Blanks
// (space, tab, CR, LF) between the parts of the authority are skipped, and a
// later host name or port replaces an earlier one.
//
// Accessors return NULL for an absent part and "" for a part present but
// empty. User, password and path are kept unescaped, the query and the
// fragment raw. Parameters come from ";name=value" after the path and
// "name=value&..." in the query; they are kept newest first, names compared
// byte for byte, and a name may repeat.
//
// A URL is made and its cached text and name array are filled by one thread;
// after that it may be read by many. Its connection belongs to one thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yurn {

class InputStream;
class URLConnection;

class URL {
 public:
  // The URL of text; nullptr for a NULL or empty text, for a text without a
  // scheme and for a port that is not a number from 0 to 65535.
  static std::unique_ptr<URL> parse(const char *text);
  // parse() of the formatted text; nullptr for a NULL or empty format.
  static std::unique_ptr<URL> create(const char *format, ...) __attribute__((format(printf, 1, 2)));
  ~URL();
  URL(const URL &) = delete;
  URL &operator=(const URL &) = delete;

  // The scheme as written, case kept.
  const char *getProtocol() const noexcept { return protocol_; }
  const char *getUser() const noexcept { return get(user_); }
  const char *getPassword() const noexcept { return get(password_); }
  // The host without the brackets of an IPv6 address.
  const char *getHost() const noexcept { return get(host_); }
  // True if the host was written in brackets.
  bool isIPv6() const noexcept { return ipv6_; }
  // The port written in the text, else the scheme's default (http 80, https
  // 443, mysql 3306, ... compared case-insensitively), else -1.
  int getPort() const noexcept { return port_; }
  const char *getPath() const noexcept { return get(path_); }
  // The path as written, escapes kept (after setPath, the new path escaped,
  // '?' included): what a request line carries.
  const char *getRawPath() const noexcept { return get(rawPath_); }
  // The text after '?', up to '#' or a control character.
  const char *getQueryString() const noexcept { return get(query_); }
  // The text after '#', to the end.
  const char *getRef() const noexcept { return ref_; }

  // Each stores a copy (NULL allowed) and drops the cached text.
  void setUser(const char *user);
  void setPassword(const char *password);
  // The same; raises AssertException for NULL.
  void setPath(const char *path);

  // The URL's connection, made on first use and destroyed with the URL.
  // Raises IOException "Cannot create URLConnection -- Protocol '%s' not
  // supported" unless the scheme starts with "http" or is "file" (any case).
  URLConnection &getConnection();
  // getConnection().getInputStream(): the response body of a GET (or of the
  // method set on the connection before), or the file. Raises what both
  // raise.
  InputStream *getInputStream();

  // The value of the newest parameter called name; NULL when there is none or
  // it has no value. Raises AssertException for a NULL name.
  const char *getParameter(const char *name) const;
  // The parameter names, newest first, repeats included, NULL-terminated and
  // kept with the URL; NULL when there are none.
  const char **getParameterNames();
  // The URL as text without the fragment; the port only when the text gave
  // one. Kept with the URL until a setter changes it.
  const char *toString();

  // Decodes s in place ('+' as space, %XX as the byte) and returns it; a '%'
  // without two characters after it ends the text. NULL for NULL.
  static char *unescape(char *s);
  // The same, as the whole decoded text: a %00 leaves a NUL byte inside it,
  // where every reader of the NUL-terminated text would see its end. Empty
  // for NULL.
  static std::string_view unescapeWhole(char *s);
  // The same over the length bytes at s, which keep a NUL byte written as
  // such: a '%' before one is no escape. s[length] must be writable.
  static std::string_view unescapeWhole(char *s, std::size_t length);
  // A heap copy of s (freed with FREE) with every byte for which isunsafe()
  // holds written as %XX; meant for paths and whole URLs. NULL for NULL.
  static char *escape(const char *s);
  // The same for a query name or value: every byte but the letters, digits
  // and - . _ ~ is written as %XX, so that '&', '=', '+' and the other
  // reserved characters of the value stay in it.
  static char *escapeComponent(const char *s);
  // Normalises path in place: collapses runs of '/', removes "." segments and
  // ".." with the segment before it (never above the root, and a relative path
  // losing its first segment becomes absolute), keeps a trailing '/'. A path
  // starting with "./" or "../" is left as it is. Returns path, a constant "/"
  // for an empty path (there is no room for it in place), NULL for NULL.
  static const char *normalize(char *path);
  // True for the bytes escape() encodes: all but the letters, digits and
  // ! $ & ' ( ) * + , - . / : ; = ? @ _ ~
  static bool isunsafe(unsigned char c) noexcept;
  // True if s has a ':' after its first character and the first such ':' is
  // followed by "//". False for NULL.
  static bool isabsolute(const char *s) noexcept;

 private:
  URL() = default;
  static const char *get(const std::optional<std::string> &s) noexcept {
    return s ? s->c_str() : nullptr;
  }
  bool scan();
  void setScheme(char *begin, char *end);
  void setUserInfo(const char *begin, const char *end);
  void addParameter(char *name, char *value);
  void readQuery(char *query);

  struct Parameter {
    const char *name;
    const char *value;  // NULL for a name without '='
  };

  // The parsed copy of the text; scheme, fragment and parameters point into it.
  std::unique_ptr<char[]> buffer_;
  const char *protocol_ = nullptr;
  const char *ref_ = nullptr;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::string> path_;
  std::optional<std::string> rawPath_;
  std::optional<std::string> query_;
  int port_ = -1;
  bool explicitPort_ = false;
  bool ipv6_ = false;
  std::vector<Parameter> parameters_;  // in text order, so the newest is last
  std::optional<std::string> text_;    // toString()'s cache
  std::vector<const char *> names_;    // getParameterNames()' cache
  // Last, so that it goes first: it refers to the URL.
  std::unique_ptr<URLConnection> connection_;
};

}  // namespace yurn
