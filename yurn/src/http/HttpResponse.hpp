#pragma once
// The answer to one HttpRequest, made by the request's exchange
// (HttpExchange) in the exchange's arena once the head is accepted.
// Servlets, filters, the authenticator, static files and server pages set its
// status, headers and cookies and print the body into its output stream; the
// worker finalizes it; the connector writes it out; the exchange releases it
// when it goes.
//
// Status line and headers are produced exactly once, at commit, into a header
// chain that the output stream sends in front of the body in the same
// vectored write. Commit happens at the body's first write-out (8192 bytes
// buffered, or the connector's flush) or directly by a redirect, an error
// page, a mapped file or finalization. A response finalized before anything
// was written out gets an exact Content-Length; one committed while being
// written goes out chunked when the connection stays open (never to an
// HTTP/1.0 client: that connection closes instead). Every response carries
// the security headers, and a session created by the request is announced
// with a cookie at commit. Header values are cleaned of CR and LF and header
// names that are not tokens are dropped at commit, so that no text taken from
// a request can split the response.
//
// Locked means committed or processing an include: changes to headers, the
// buffered body and the status of an error or redirect are then ignored
// without notice (isCommited() tells a servlet).
//
// One thread at a time (the worker while the servlet runs, the reactor
// thread afterwards); no locking. The session consulted at commit locks
// itself.

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/Chain.hpp"
#include "io/OutputStream.hpp"
#include "util/Map.hpp"

namespace yurn {

class Arena;
class Context;
class Cookie;
class FileCache;
class FileMapping;
class HttpConnector;
class HttpRequest;
class ServerPage;
class ServletContext;

class HttpResponse {
 public:
  // Body bytes buffered before the first write-out (and so the commit).
  static constexpr uint64_t kBufferSize = 8192;
  // The Keep-Alive header's timeout: the connector's keep-alive wait in
  // seconds.
  static constexpr long kKeepAliveTimeout = 15;
  // The session cookie's name.
  static constexpr const char *kSessionCookie = "ysessionid";
  // Room encodeURL adds: ";ysessionid=", a 32-character id and a NUL.
  static constexpr int kSessionParameterRoom = 45;
  // Longest redirect location built from a path.
  static constexpr int kMaxLocation = 1024;

  // What the response needs of server pages (error pages, getServerPage).
  // The server pages module installs it; until then no page can be made and
  // errors get the built-in page.
  struct ServerPageOps {
    // A page for the template at path, or NULL.
    ServerPage *(*create)(Arena *arena, const char *path, HttpResponse *response);
    void (*destroy)(ServerPage *page) noexcept;
    void (*setErrorPage)(ServerPage *page);
    bool (*add)(ServerPage *page, const char *name, const char *value);
    // Renders the page into the response's body.
    bool (*write)(ServerPage *page);
    // A page for the template that path names below docBase, its real path
    // (in arena) in *realPath; NULL when there is none. When not given, the
    // path goes through ServletContext::getRealPath and create.
    ServerPage *(*open)(Arena *arena, const char *docBase, std::string_view path,
                        HttpResponse *response, const char **realPath) = nullptr;
  };
  static inline const ServerPageOps *serverPageOps = nullptr;

  // A new response in arena: status 200, keep-alive, protocol "HTTP/1.1", no
  // headers, an empty header chain. Raises AssertException when arena is
  // null.
  static HttpResponse *alloc(Arena *arena);
  explicit HttpResponse(Arena *arena);
  HttpResponse(const HttpResponse &) = delete;
  HttpResponse &operator=(const HttpResponse &) = delete;

  // Links out to this response both ways and sets its buffer to kBufferSize.
  void setOutputStream(OutputStream *out);
  OutputStream *getOutputStream() const noexcept { return outputStream_; }
  Arena *getArena() const noexcept { return arena_; }
  HttpRequest *getRequest() const noexcept { return request_; }
  void setRequest(HttpRequest *request) noexcept { request_ = request; }
  Context *getContext() const noexcept { return context_; }
  void setContext(Context *context) noexcept { context_ = context; }
  HttpConnector *getConnector() const noexcept { return connector_; }
  void setConnector(HttpConnector *connector) noexcept { connector_ = connector; }
  // The context's ServletContext; NULL without a context.
  ServletContext *getServletContext() const;
  // Stores an arena copy.
  void setProtocol(std::string_view protocol);
  std::string_view getProtocol() const noexcept { return protocol_; }
  // Not locked.
  void setStatus(int status) noexcept { status_ = status; }
  int getStatus() const noexcept { return status_; }
  // false also sets the header "Connection" to "close".
  void setKeepAlive(bool keepAlive);
  bool getKeepAlive() const noexcept { return keepAlive_; }
  // The requests the connection serves after this one, the Keep-Alive
  // header's max; the exchange sets it from the connection's budget, and a
  // response made without one assumes a fresh connection.
  void setKeepAliveMax(int max) noexcept { keepAliveMax_ = max; }
  int getKeepAliveMax() const noexcept { return keepAliveMax_; }
  // Whether status line and headers have been produced (one t, as spelled
  // by the servlets that call it).
  bool isCommited() const noexcept { return committed_; }
  // The request dispatcher's flags while it forwards or includes.
  void setProcessingForward(bool on) noexcept { processingForward_ = on; }
  bool isProcessingForward() const noexcept { return processingForward_; }
  void setProcessingInclude(bool on) noexcept { processingInclude_ = on; }
  bool isProcessingInclude() const noexcept { return processingInclude_; }
  // Body bytes written out so far (compressed bytes for gzip; no headers, no
  // chunk framing); 0 without a stream.
  int64_t getBytesWritten() const noexcept;

  // Headers. Setters do nothing when locked and store arena copies; a name
  // that is not a token is dropped at commit.

  // The newest value, or nullopt; the view stays valid until the request
  // ends.
  std::optional<std::string_view> getHeader(std::string_view name) const {
    const char *value = headers_->get(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
  }
  bool containsHeader(std::string_view name) const { return headers_->has(name); }
  // Whether some value contains text (case-insensitive); false for an empty
  // text.
  bool containsHeaderValue(std::string_view name, std::string_view text) const;
  Map<> &getHeaderMap() const noexcept { return *headers_; }
  // Replaces every value of name by value; nullopt leaves name without value
  // (sent as an empty value).
  void setHeader(std::string_view name, std::optional<std::string_view> value);
  // Adds a value; repeated names go out as repeated lines.
  void addHeader(std::string_view name, std::string_view value);
  void setIntHeader(std::string_view name, int value);
  void addIntHeader(std::string_view name, int value);
  // The RFC 1123 date of time (epoch seconds).
  void setDateHeader(std::string_view name, int64_t time);
  void addDateHeader(std::string_view name, int64_t time);
  // Sets "Content-Length" and remembers that the length is known.
  void setContentLength(uint64_t length);
  // Sets "Content-Type".
  void setContentType(std::string_view type);
  // Removes every value of name, also when locked (nothing more is sent
  // then).
  void removeHeader(std::string_view name);
  // Adds the cookie's Set-Cookie text. Raises AssertException when cookie is
  // null.
  void addCookie(Cookie *cookie);

  // A server page for a path relative to the context's document base, kept
  // (and freed) with the response; NULL when the path has no real path or
  // the page cannot be made.
  ServerPage *getServerPage(std::string_view path);
  // Unless locked: discards the buffered body, sets status 200 and removes
  // every header.
  void reset();
  // Unless locked: discards the buffered body.
  void resetBuffer();
  // url with ";ysessionid=<id>" in front of its query or fragment when the
  // request's session id did not come from a cookie and the url points at
  // the request's own host; else url itself.
  std::string encodeURL(std::string_view url);
  // The reason phrase of code; "Unknown status" for codes without one.
  static const char *status(int code) noexcept;

  // Produces status line and headers into the header chain and hands it to
  // the stream; nothing when already committed.
  void commit();
  // Sends map, taken from cache, as the body without copying: sets
  // Content-Length, the content type from the context's MIME map when none is
  // set, and commits. The map is given back to cache by release().
  void setFileMap(std::shared_ptr<FileMapping> map, FileCache &cache);
  // Ends the response after the servlet (also after an exception): finishes
  // gzip, then either commits with an exact Content-Length or asks for the
  // terminating chunk.
  void finalize();
  // Holds the whole response back until when: the connector sends nothing of
  // it before, and the body stays buffered, whatever its size, meanwhile.
  // The later of two times holds. The response keeps place, which counts it
  // among those held, until it goes, however it goes.
  void holdUntil(std::chrono::steady_clock::time_point when,
                 std::shared_ptr<const void> place = nullptr);
  // The time before which nothing is sent; the clock's epoch when not held.
  std::chrono::steady_clock::time_point getHeldUntil() const noexcept { return heldUntil_; }
  // Unless locked: a 302 to location ("" means "/"; a path relative to the
  // request path is resolved and normalized; the location is
  // percent-encoded), then commits.
  void sendRedirect(std::string_view location);
  // Unless locked: an error answer with status and the formatted message
  // (HTML-escaped), rendered through the context's error page for status or
  // the built-in page; closes the connection after it except for 404; then
  // commits.
  void sendError(int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  void vsendError(int status, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

 private:
  // The exchange releases the response.
  friend class HttpExchange;

  // Frees the server pages made through the response and gives the mapped
  // file back to the file cache; the memory stays in the arena. The exchange
  // calls it when it goes; nothing for NULL. Safe to repeat.
  static void release(HttpResponse *response) noexcept;

  // The stream's view of this response; a member of its own so that its
  // two-argument setHeader does not mix with the formatting one.
  class StreamHook final : public OutputStream::Response {
   public:
    explicit StreamHook(HttpResponse *response) : response_(response) {}
    void commit(OutputStream &stream) override;
    bool acceptsGzip() override;
    void setHeader(const char *name, const char *value) override;
    void removeHeader(const char *name) override;

   private:
    HttpResponse *response_;
  };

  bool locked() const noexcept { return committed_ || processingInclude_; }
  void putHeader(bool replace, std::string_view name, std::optional<std::string_view> value);
  const char *copy(std::string_view s) const;
  // Whether the connection is secure for the client: TLS or the proxy
  // scheme "https".
  bool secureForClient() const;
  // The session cookie's text when the request made a new session and no
  // session cookie is set yet (a login's, with its own lifetime), else null.
  const char *newSessionCookie();
  bool renderErrorPage(int status, const char *message);

  Arena *arena_;
  int status_ = 200;
  bool keepAlive_ = true;
  int keepAliveMax_;
  bool committed_ = false;
  bool contentLengthSet_ = false;
  bool processingForward_ = false;
  bool processingInclude_ = false;
  const char *protocol_;
  Map<> *headers_;
  Map<ServerPage *> *serverPages_;
  std::shared_ptr<FileMapping> fileMap_;
  FileCache *fileCache_ = nullptr;  // where fileMap_ goes back to
  Context *context_ = nullptr;
  HttpRequest *request_ = nullptr;
  HttpConnector *connector_ = nullptr;
  std::chrono::steady_clock::time_point heldUntil_{};
  std::shared_ptr<const void> heldPlace_;
  Chain headerChain_;
  OutputStream *outputStream_ = nullptr;
  StreamHook hook_{this};
};

}  // namespace yurn
