#pragma once
// A URL opened as an input stream: for http and https one HTTP/1.1 GET or
// POST with "Connection: close" whose response body is the stream, for file
// URLs the file. No redirects are followed and the only request body is the
// URL's query sent as a form; the URL's user and password, when both are
// given, go as HTTP Basic authorization. Made on demand by URL::getConnection
// and owned by its URL.
//
// The request line carries the path as written in the URL, escapes kept, so
// that an escaped CR or LF in it cannot end the line; a space in the query is
// sent as %20. Credentials never appear in messages.
//
// A connection belongs to the thread of its URL.

#include <cstdarg>
#include <forward_list>
#include <memory>
#include <string>

#include "util/Map.hpp"

namespace yurn {

class InputStream;
class Socket;
class URL;

class URLConnection {
 public:
  // Only a URL makes its connection.
  class Key {
    friend class URL;
    Key() = default;
  };

  // The status until a response has been read.
  static constexpr int kNoStatus = 503;
  // Header lines a response may have; the next one is refused.
  static constexpr int kMaxHeaderLines = 49;
  // Bytes a line of the response head may have, its line end included.
  static constexpr int kMaxLineLength = 8192;
  // User, colon and password whose Base64 leaves room for a NUL in 255 bytes.
  static constexpr int kMaxCredentials = 189;

  // What the head of a response says about its body.
  struct ResponseHead {
    int status;
    bool chunked;
  };

  // For URL::getConnection.
  URLConnection(Key, URL &url);
  // Closes the socket (pending output written out first) or the file.
  ~URLConnection();
  URLConnection(const URLConnection &) = delete;
  URLConnection &operator=(const URLConnection &) = delete;

  // "GET" (the default) or "POST", any case. Raises AssertException "Method
  // not supported" for another.
  void setMethod(const char *method);
  // "GET" or "POST".
  const char *getMethod() const noexcept;
  // Adds a request header with a printf-style value (a null format sends an
  // empty one); name and value are copied. Headers go out newest name first.
  // Raises AssertException for a NULL name, and "Header must not contain CR or LF"
  // when the name or value would break the request's lines.
  void addHeader(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
  // The value of the request header name (any case; the latest added wins),
  // or NULL. Raises AssertException for a NULL name.
  const char *getHeader(const char *name) const;
  // The response body of an http or https URL, the request being made on the
  // first call (or again after a call that raised), the file's stream for a
  // file URL; later calls return the same stream. The body ends when the
  // server closes, or for a chunked body when the stream's isChunked() turns
  // false (the trailer follows as plain bytes); reads wait up to 3000 ms
  // each. Raises IOException "URL: Protocol not supported", "Host not
  // specified in the URL", "Port number not specified in the URL",
  // "Authentication failed: Username and password too long", "Cannot write to
  // the connection", what readResponseHead raises, "Invalid username or
  // password" for status 401, and the Socket's connection and TLS errors; for
  // a file URL "The URL does not contain a file path" and "Cannot open the
  // file '%s' for reading -- %s".
  InputStream *getInputStream();
  // The status of the response read, kNoStatus before one was read. Only 401
  // raises; 3xx and 5xx are for the caller to judge.
  int status() const noexcept { return status_; }

  // Reads the status line and the header lines up to an empty line or the end
  // of in, leaving in at the body; a 401 is the caller's to refuse. Raises
  // IOException "No response from %s", "%s did not return a HTTP response",
  // "Cannot read HTTP status from %s" (host), and "HTTP response too large"
  // for a line over kMaxLineLength bytes or more than kMaxHeaderLines header
  // lines.
  static ResponseHead readResponseHead(InputStream &in, const char *host);

 private:
  enum class Method { Get, Post };

  InputStream *request();
  InputStream *openFile();
  std::string authorization() const;
  void sendRequest(Socket &socket, const std::string &authorization);

  URL &url_;
  int file_ = -1;
  // The copies of the names and values headers_ points to.
  std::forward_list<std::string> texts_;
  Map<> headers_;
  std::unique_ptr<Socket> socket_;
  Method method_ = Method::Get;
  int status_ = kNoStatus;
  // The stream of a file URL.
  std::unique_ptr<InputStream> fileStream_;
};

}  // namespace yurn
