#include "net/URLConnection.hpp"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "net/Socket.hpp"
#include "net/URL.hpp"
#include "system/Base64.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"

namespace yurn {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// The query as a request target: a space would end it there.
std::string requestQuery(const char *query) {
  std::string target;
  for (const char *p = query; *p; p++) {
    if (*p == ' ')
      target += "%20";
    else
      target += *p;
  }
  return target;
}

// The status line's second word as a number, or -1: the first word runs up to
// white space, and the code is digits only.
int statusOf(const char *line) {
  const char *p = line;
  while (*p && !isSpace(static_cast<unsigned char>(*p))) p++;
  while (isSpace(static_cast<unsigned char>(*p))) p++;
  if (*p < '0' || *p > '9') return -1;
  long status = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    status = status * 10 + (*p - '0');
    if (status > INT_MAX) return -1;
  }
  return static_cast<int>(status);
}

// The head's lines, each read whole into line (kMaxLineLength bytes and a
// NUL), so that a long line is one line and no piece of it can pass for the
// empty line that ends the head.
class HeadReader {
 public:
  explicit HeadReader(InputStream &in) : in_(in) {}

  // The next line with its line end; NULL when nothing came before the end of
  // the stream. NUL bytes are kept; length() counts them.
  char *next() {
    length_ = 0;
    for (;;) {
      int c = in_.read();
      if (c < 0) break;
      if (length_ == URLConnection::kMaxLineLength) THROW(IOException, "HTTP response too large");
      line_[length_++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    line_[length_] = 0;
    return length_ > 0 ? line_ : nullptr;
  }
  int length() const noexcept { return length_; }

 private:
  InputStream &in_;
  int length_ = 0;
  char line_[URLConnection::kMaxLineLength + 1];
};

}  // namespace

URLConnection::URLConnection(Key, URL &url) : url_(url) {}

URLConnection::~URLConnection() {
  fileStream_.reset();
  if (file_ >= 0) File::close(file_);
}

void URLConnection::setMethod(const char *method) {
  if (Str::isEqual(method, "GET"))
    method_ = Method::Get;
  else if (Str::isEqual(method, "POST"))
    method_ = Method::Post;
  else
    THROW(AssertException, "%s", "Method not supported");
}

const char *URLConnection::getMethod() const noexcept {
  return method_ == Method::Post ? "POST" : "GET";
}

void URLConnection::addHeader(const char *name, const char *format, ...) {
  ASSERT_MSG(name, "The header name is missing");
  std::string value;
  if (format) {
    VA_CALL(ap, format, value = Str::vformat(format, ap));
  }
  // Either would end the header's line and let the rest pass for another.
  if (strpbrk(name, "\r\n") || value.find_first_of("\r\n") != std::string::npos)
    THROW(AssertException, "%s", "Header must not contain CR or LF");
  const char *storedName = texts_.emplace_front(name).c_str();
  const char *storedValue = format ? texts_.emplace_front(std::move(value)).c_str() : nullptr;
  headers_.put(storedName, storedValue);
}

const char *URLConnection::getHeader(const char *name) const {
  ASSERT_MSG(name, "The header name is missing");
  return headers_.get(name);
}

InputStream *URLConnection::getInputStream() {
  const char *protocol = url_.getProtocol();
  if (Str::isEqual(protocol, "http") || Str::isEqual(protocol, "https")) return request();
  if (Str::isEqual(protocol, "file")) return openFile();
  THROW(IOException, "URL: Protocol not supported");
}

InputStream *URLConnection::request() {
  if (socket_) return socket_->getInputStream();
  const char *host = url_.getHost();
  if (host == nullptr || *host == 0) THROW(IOException, "Host not specified in the URL");
  const int port = url_.getPort();
  if (port < 0) THROW(IOException, "Port number not specified in the URL");
  // Checked before connecting: a request that cannot be made needs no peer.
  const std::string credentials = authorization();
  status_ = kNoStatus;
  // Kept only when the exchange succeeds: after a failure the next call asks
  // again instead of handing out a stream left inside the response head.
  auto socket = std::make_unique<Socket>(host, port, Str::isEqual(url_.getProtocol(), "https"));
  sendRequest(*socket, credentials);
  InputStream *in = socket->getInputStream();
  const ResponseHead head = readResponseHead(*in, host);
  status_ = head.status;
  if (status_ == 401) THROW(IOException, "Invalid username or password");
  in->setChunked(head.chunked);
  socket_ = std::move(socket);
  return in;
}

InputStream *URLConnection::openFile() {
  if (fileStream_) return fileStream_.get();
  const char *path = url_.getPath();
  if (path == nullptr) THROW(IOException, "The URL does not contain a file path");
  int fd = File::open(path, "r");
  if (fd < 0)
    THROW(IOException, "Cannot open the file '%s' for reading -- %s", path, System::getLastError());
  file_ = fd;
  fileStream_ = std::make_unique<InputStream>(fd);
  return fileStream_.get();
}

std::string URLConnection::authorization() const {
  const char *user = url_.getUser();
  const char *password = url_.getPassword();
  if (user == nullptr || *user == 0 || password == nullptr || *password == 0) return {};
  std::string credentials = Str::format("%s:%s", user, password);
  if (credentials.size() > kMaxCredentials) {
    explicit_bzero(credentials.data(), credentials.size());
    THROW(IOException, "Authentication failed: Username and password too long");
  }
  std::string encoded(Base64::encodedSize(credentials.size()), '\0');
  encoded.resize(Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  explicit_bzero(credentials.data(), credentials.size());
  return encoded;
}

void URLConnection::sendRequest(Socket &socket, const std::string &authorization) {
  OutputStream *out = socket.getOutputStream();
  const char *path = url_.getRawPath();
  if (path == nullptr || *path == 0) path = "/";
  const char *query = url_.getQueryString();
  if (method_ == Method::Get) {
    out->print("GET %s", path);
    if (query) out->print("?%s", requestQuery(query).c_str());
    out->print(" HTTP/1.1\r\n");
  } else {
    out->print("POST %s HTTP/1.1\r\n", path);
    out->print("Content-Type: application/x-www-form-urlencoded\r\n");
    out->print("Content-Length: %ld\r\n", query ? static_cast<long>(strlen(query)) : 0L);
  }
  if (!authorization.empty()) out->print("Authorization: Basic %s\r\n", authorization.c_str());
  headers_.map([out](const char *name, const char *value) {
    out->print("%s: %s\r\n", name, value ? value : "");
  });
  const int port = url_.getPort();
  const std::string portSuffix = port == 80 ? "" : Str::format(":%d", port);
  const bool ipv6 = url_.isIPv6();
  out->print("Host: %s%s%s%s\r\n", ipv6 ? "[" : "", url_.getHost(), ipv6 ? "]" : "",
             portSuffix.c_str());
  if (!headers_.has("Connection")) out->print("Connection: close\r\n");
  out->print("\r\n");
  if (method_ == Method::Post && query) out->write(query, static_cast<int64_t>(strlen(query)));
  // A request left partly in the buffer would only wait for an answer that
  // cannot come.
  if (out->flush() < 0 || out->buffered() > 0) THROW(IOException, "Cannot write to the connection");
}

URLConnection::ResponseHead URLConnection::readResponseHead(InputStream &in, const char *host) {
  HeadReader reader(in);
  char *line = reader.next();
  if (line == nullptr) THROW(IOException, "No response from %s", host);
  if (strncasecmp(line, "HTTP/1.", 7) != 0)
    THROW(IOException, "%s did not return a HTTP response", host);
  const int status = statusOf(line);
  if (status < 0) {
    Error::debug("%s returned '%s'\n", host, Str::chomp(line));
    THROW(IOException, "Cannot read HTTP status from %s", host);
  }
  ResponseHead head{status, false};
  for (int lines = 0; (line = reader.next()) != nullptr && !isLineEnd(line[0]);) {
    if (++lines > kMaxHeaderLines) THROW(IOException, "HTTP response too large");
    for (int i = 0; i < reader.length(); i++)
      if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] | 0x20);
    std::string_view text(line, static_cast<size_t>(reader.length()));
    constexpr std::string_view kTransferEncoding = "transfer-encoding";
    // Past "transfer-encoding:", so that the name itself does not count.
    constexpr size_t kValueStart = kTransferEncoding.size() + 1;
    if (text.starts_with(kTransferEncoding) && text.size() > kValueStart &&
        text.find("chunked", kValueStart) != std::string_view::npos)
      head.chunked = true;
  }
  return head;
}

}  // namespace yurn
