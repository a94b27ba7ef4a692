#pragma once
// One listening HTTP or HTTPS endpoint, and the cycle of every connection it
// accepts: TLS handshake, reading the request head, parsing it, reading the
// body, running the request on a worker, writing the response and the
// access-log line, then waiting for the next request on the same connection
// or closing it.
//
// The work is spread over event loops, one per core by default (eventLoops),
// each on a thread of its own; one of them also accepts and hands each new
// connection to the loop that holds the fewest (in turn among equals). A
// connection stays on its loop for its life: the loop does its TLS handshake,
// reads, parses, writes and logs it, with one I/O watcher registered once (its
// interest changes only between reading and writing) and one timer that is
// reset, not remade. A request whose servlet may block runs on a pool of
// workers (at most `processors`), taken context by context in turn; one
// context's requests never hold the last eighth of them (kKeptShare), which
// so serve the other contexts while every request of a flooded one waits. The
// requests a loop hands over in one iteration go in one batch, and a worker
// hands its request back through the loop's queue with one wake-up for all
// that come back meanwhile, after writing what the socket takes of the
// response at once. A request the context can
// serve without blocking (a static file from the cache) and without a body runs
// on its loop, with no hand-over. A connection thus belongs to one thread at a
// time and nothing of it is locked. The access-log lines a loop writes in one
// iteration go to their files before it waits again, not at the log's timed
// flush.
//
// A response held back until a time (HttpResponse::holdUntil, which slows
// password guessing) is not written by its worker: the loop keeps the
// connection on its timer until then, and no worker waits. The request gives
// its session back when the hold begins, so that it can give way meanwhile.
// Meanwhile the loop still reads what the client sends, behind what is
// buffered for the next request, and drops the connection as soon as the
// client has closed it, or has sent more than the read buffer holds (it
// could no longer see the client go). Held connections keep their
// descriptors and no idle shedding takes them, so a connector holds at most
// getMaxHeldResponses() at once, a quarter of the descriptors connections
// may take; a response beyond those is sent at once.
//
// A request body, whatever the method, is read up to its Content-Length or
// to the end of its last chunk and trailer section, and no further: what
// follows (requests a client sent without waiting for the answers, a line end
// after a body) stays buffered for the next request on the connection, and
// such requests are answered in order. Only POST and PUT bodies are kept for
// the servlet; any other is dropped as it arrives. A client that sent
// "Expect: 100-continue" gets "100 Continue" once its head is accepted. A head
// already complete in the buffer is parsed as soon as the previous response
// is sent, without a wait.
//
// Each request is an HttpExchange, made when its head has come in and
// destroyed when its response is sent or its connection ends, whichever way
// (orderly close, abort, raw reply, the server's stop): what a request holds
// outside its arena is given back there and nowhere else.
//
// Raw error replies (status line, a small HTML page, "Connection: close") are
// sent where no response object can be used: 408 for a first request head
// that does not come in time, 413 "Request too large" for a head over 8192
// bytes, the lexer's status and message for a rejected head, 404 "No Context
// found", 400 "Invalid chunked body" for broken chunk framing, 413 "Request
// entity too large" for a chunked body or a gzip body that inflates past
// contentLengthLimit, 413 "Request too large" for a trailer section over 8192
// bytes, 503 "Too many uploads in progress" for a body that would need a
// descriptor the connector has not got (below), and 500 for internal
// failures. A form body with more parameters than maxParameters gets 413 "Too
// many request parameters" as the response.
//
// A request head has a deadline, not a wait per read: connectionTimeout from
// its first byte (from the accept while a new connection sends nothing, or
// kKeepAliveTimeout from the last response on a kept-alive one), however its
// bytes trickle in. Its timer counts whole seconds from the last byte, so a
// client still trickling bytes at the deadline is cut off at its next byte
// without a reply, while a first head that stops coming gets 408. A
// kept-alive connection that waits with nothing buffered gives its stream
// buffers back meanwhile: idle clients may be many. A connection that closes
// in order after a response shuts its sending side down and reads and throws
// away what the client still sends, for at most kLingerTimeout and
// kLingerBytes, before it closes: a close with unread bytes would reset the
// connection and take responses not yet delivered with it. A client that has
// closed TLS as well sends nothing more, and its connection closes at once.
//
// Descriptors are a shared budget that idle clients could use up. The
// connections and spool files of every connector of the process together
// take at most the descriptor limit less OS::SPARE_DESCRIPTORS, kept for the
// server's own files, and less the descriptors reserved for the
// application's (setReservedDescriptors: the pipes of the programs it runs).
// When an accept finds no descriptor left, or the one it gets comes within
// the spare ones of the limit, or the connections and spool files have taken
// their share, the connector closes an idle connection to make room: first
// one lingering in its close, then a kept-alive one waiting for its next
// request, then one whose head has not come in whole, the longest waiting
// first. Each loop keeps its own lists of idle connections; the accepting
// loop sheds from its own first and, when it has none and a descriptor must
// be had, asks the others in turn and waits for the answer (loops never wait
// for the accepting one, so this cannot deadlock). A new connection beyond
// the share for which no idle one gives way is refused (closed at once, and
// logged): busy connections never take what is kept. A request body to be
// spooled takes a descriptor of its own until its request ends: when the
// spool files already take a quarter of the share (kSpoolShare), or the
// connections and spool files all of it and none of the loop's idle
// connections can be closed for it, the request is refused with 503 "Too
// many uploads in progress". So clients sending large bodies slowly cannot
// take the descriptors the rest of the process needs, nor, with their
// connections, more than half of the share: the other connections (agents'
// reports, sign-ins) keep the rest.
//
// Settings are written before start() and only read afterwards. Each loop
// keeps the connections it owns in a list of its own (stop() closes every
// one of them once the loops no longer run, before the engine they point
// into goes); the count of connections is shared and atomic.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssl/SSL.hpp"
#include "util/Arena.hpp"

// The event library's, for the loops' callbacks.
struct ev_loop;
struct ev_io;
struct ev_timer;
struct ev_prepare;

namespace yurn {

class Engine;
class InetAddress;
class ServerSocket;
template <typename Item>
class Dispatcher;

class HttpConnector {
 public:
  static constexpr int kDefaultPort = 8080;
  static constexpr int kDefaultProcessors = 128;
  // Seconds.
  static constexpr int kDefaultProcessorTimeout = 30;
  // Milliseconds.
  static constexpr int kDefaultConnectionTimeout = 30000;
  static constexpr int kDefaultContentLengthLimit = 51200000;
  static constexpr int kDefaultContentLengthBufferLimit = 32768;
  // Header lines of one request head, and parameters of one request (URL and
  // form body together): far above what a browser or an agent sends.
  static constexpr int kDefaultMaxHeaders = 100;
  static constexpr int kDefaultMaxParameters = 10000;
  static constexpr int kDefaultMinTLSVersion = 0x0303;
  // The wait for the next request on a kept-alive connection, and for a
  // socket that takes no response bytes, in milliseconds.
  static constexpr int kKeepAliveTimeout = 15000;
  static constexpr int kSendTimeout = 15000;
  // The wait for each step of a TLS handshake, in milliseconds.
  static constexpr int kHandshakeTimeout = 3000;
  // Every wait for a request head or body lasts at least this long (ms): a
  // connectionTimeout of 0 must not refuse a client before it could send.
  static constexpr int kShortestWait = 1000;
  // How long, and for how many bytes, a connection closing in order reads
  // what its client still sends.
  static constexpr int kLingerTimeout = 2000;
  static constexpr int kLingerBytes = 65536;
  // Bytes of request body read at once.
  static constexpr int kBodyChunk = 8192;
  // Held responses take at most one in this many of the descriptors
  // connections may take, and so do spool files.
  static constexpr int kHeldShare = 4;
  static constexpr int kSpoolShare = 4;
  // One context's requests run on all the workers but processors /
  // kKeptShare (none kept below that many processors).
  static constexpr int kKeptShare = 8;

  // A stopped connector with the defaults.
  HttpConnector();
  // Stops the connector if it runs (see stop()).
  ~HttpConnector();
  HttpConnector(const HttpConnector &) = delete;
  HttpConnector &operator=(const HttpConnector &) = delete;

  // Starts the worker pool, the listening socket and the event loops. Any
  // thread. For a secure connector the engine's hosts provide the
  // certificates. Raises AssertException without an engine and "Connector
  // already started", and what ServerSocket, SSLServer and EventLoop raise.
  // Nothing stays open after a failure.
  void start();
  // Stops accepting and the event loops, waits at most processorTimeout
  // seconds for the requests running or queued on workers to finish, sends
  // the responses of the requests that ran (within kSendTimeout in all) and
  // closes their connections in order, closes every other connection still
  // open (a waiting one is dropped with the warning
  // "[client %s] cancel the request -- the server is being stopped\n") and
  // frees the worker pool and the loops. Requests still running after that
  // wait are left to their workers, with their connections, the pool and the
  // loops, and the error log says so; getAbandonedRequests() counts them,
  // and the destructor waits for them. It waits for workers, so call it
  // before the engine's contexts are destroyed, never from a servlet. Nothing
  // when stopped.
  void stop();
  // Requests the last stop() gave up waiting for. While any may still run,
  // the engine's hosts and contexts must stay.
  int getAbandonedRequests() const noexcept { return abandoned_; }
  // Responses held back now. Any thread.
  int getHeldResponses() const noexcept { return held_.load(std::memory_order_relaxed); }
  // The descriptors the connections and spool files of the process's
  // connectors may take together, as the last start() found the limit.
  int getDescriptorShare() const noexcept { return share_; }
  // The most held back at once, as the last start() found the descriptors.
  int getMaxHeldResponses() const noexcept { return maxHeld_; }
  bool isStarted() const noexcept { return serverSocket_ != nullptr; }
  // The port listened on while started (the system's choice for port 0);
  // -1 when stopped.
  int getLocalPort() const noexcept;
  // Connections accepted and not yet closed. Any thread.
  int getConnectionCount() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Those of them on one event loop (0 to the loops started less one); -1
  // for no such loop. Any thread, while started.
  int getConnectionCount(int loop) const noexcept;
  // Requests waiting for a worker; 0 when stopped. Any thread, while
  // started.
  int getQueuedRequests() const;

  int getPort() const noexcept { return port_; }
  // Raises AssertException "port >= 0" or "port <= 65535"; 0 lets the
  // system choose.
  void setPort(int port);
  bool getSecure() const noexcept { return secure_; }
  // Also sets the scheme: "https" when secure, else "http".
  void setSecure(bool secure) noexcept;
  const char *getScheme() const noexcept { return secure_ ? "https" : "http"; }
  int getIPVersion() const noexcept { return ipVersion_; }
  // 4 or 6; start() refuses anything else.
  void setIPVersion(int version) noexcept { ipVersion_ = version; }
  // Null when listening on every interface.
  const char *getBindAddress() const noexcept { return text(bindAddress_); }
  // "*" or null listen on every interface; any other text is copied.
  void setBindAddress(const char *address);
  bool getEnableLookups() const noexcept { return enableLookups_; }
  // Whether remote host names are found by reverse lookup.
  void setEnableLookups(bool enable) noexcept { enableLookups_ = enable; }
  int getProcessorThreads() const noexcept { return processors_; }
  // The largest number of workers. Raises AssertException "processors > 0".
  void setProcessorThreads(int processors);
  // Descriptors kept for the application's own files beside the spare ones
  // (0 by default): the limit is taken as Runtime::Concurrency plus these
  // (the system's limit when lower), and connections and spool files leave
  // them free. Read by start().
  int getReservedDescriptors() const noexcept { return reservedDescriptors_; }
  // Raises AssertException "reserved >= 0".
  void setReservedDescriptors(int reserved);
  // The event loops the connections are spread over; 0 for one per CPU the
  // process may run on.
  int getEventLoops() const noexcept { return eventLoops_; }
  // Raises AssertException "loops >= 0".
  void setEventLoops(int loops);
  // Seconds after which an idle worker ends, and the longest stop() waits
  // for the requests still running.
  int getProcessorTimeout() const noexcept { return processorTimeout_; }
  // Raises AssertException "timeout >= 0".
  void setProcessorTimeout(int timeout);
  // The wait for a request head or body, in whole seconds.
  int getConnectionTimeout() const noexcept { return static_cast<int>(connectionTimeout_ / 1000); }
  // Kept in milliseconds (seconds x 1000).
  void setConnectionTimeout(int seconds) noexcept;
  // Where requests that need a confidential transport are redirected.
  int getRedirectPort() const noexcept { return redirectPort_; }
  // Raises AssertException "redirectPort >= 0".
  void setRedirectPort(int redirectPort);
  // The scheme, server name and port requests report instead of their own;
  // null and 0 for none.
  const char *getProxyScheme() const noexcept { return text(proxyScheme_); }
  void setProxyScheme(const char *scheme);
  const char *getProxyName() const noexcept { return text(proxyName_); }
  void setProxyName(const char *name);
  int getProxyPort() const noexcept { return proxyPort_; }
  // Raises AssertException "proxyPort >= 0".
  void setProxyPort(int proxyPort);
  // The largest request body accepted, in bytes; for a gzip body also the
  // largest inflated size.
  int getContentLengthLimit() const noexcept { return contentLengthLimit_; }
  // Raises AssertException "limit >= 0".
  void setContentLengthLimit(int limit);
  // The largest request body kept in memory; bigger ones are spooled.
  int getContentLengthBufferLimit() const noexcept { return contentLengthBufferLimit_; }
  // Raises AssertException "limit >= 0".
  void setContentLengthBufferLimit(int limit);
  // The most header lines one request may carry; more are refused with 413.
  int getMaxHeaders() const noexcept { return maxHeaders_; }
  // Raises AssertException for a bound below 1.
  void setMaxHeaders(int max);
  // The most parameters one request may carry, from its URL and its form
  // body; more are refused with 413.
  int getMaxParameters() const noexcept { return maxParameters_; }
  // Raises AssertException for a bound below 1.
  void setMaxParameters(int max);
  // The cipher list of TLS accepts.
  const char *getCiphers() const noexcept { return ciphers_.c_str(); }
  // Raises AssertException when ciphers is null.
  void setCiphers(const char *ciphers);
  // The TLS protocol range of accepts (0x0303 TLS 1.2, 0x0304 TLS 1.3, 0 no
  // bound).
  int getMinTLSVersion() const noexcept { return minTLSVersion_; }
  int getMaxTLSVersion() const noexcept { return maxTLSVersion_; }
  // Sets the range from its text form ("1.2", "1.2:", ":1.3", "1.2:1.3").
  // Raises AssertException when versions is null and what TLSVersion::parse
  // raises.
  void setTLSVersion(const char *versions);
  // The container tree that maps requests to hosts and contexts.
  Engine *getEngine() const noexcept { return engine_; }
  void setEngine(Engine *engine) noexcept { engine_ = engine; }

  // Defined in the source only, where its helpers name them. One accepted
  // connection (InetAddress), the exchange (HttpExchange) of the request it
  // serves, and what its loop keeps of it between events; one event loop
  // with the connections it owns.
  struct Connection;
  struct Loop;

 private:
  static const char *text(const std::optional<std::string> &value) noexcept {
    return value ? value->c_str() : nullptr;
  }

  // The loops' callbacks and tasks, each a catch-all edge.
  static void onAccept(struct ev_loop *loop, struct ev_io *watcher, int events) noexcept;
  static void onIo(struct ev_loop *loop, struct ev_io *watcher, int events) noexcept;
  static void onTimer(struct ev_loop *loop, struct ev_timer *watcher, int events) noexcept;
  static void onPrepare(struct ev_loop *loop, struct ev_prepare *watcher, int events) noexcept;
  static void adopt(void *connection) noexcept;
  static void handBack(void *connection) noexcept;
  static void shedTask(void *request) noexcept;
  // Worker handler.
  void process(Connection *connection) noexcept;
  // Runs the request's filters and servlet and finalizes its response, on a
  // worker or on the loop.
  void serve(Connection *connection) noexcept;

  void accept(Loop &loop);
  Loop &homeForNext() noexcept;
  void handshake(Connection *connection);
  void readRequest(Connection *connection, bool timedOut);
  void parseRequest(Connection *connection, char *head, int length);
  // Sends 100 (Continue) to a client that waits for it before its body;
  // false when the connection had to be dropped.
  bool sendContinue(Connection *connection);
  void readBody(Connection *connection);
  // The trailer section after a chunked body's last chunk.
  void readTrailer(Connection *connection);
  // Waits for more of the body until its deadline, then refuses it: every
  // kBodyChunk bytes of a body have the time a whole head has, so that a
  // client cannot hold the connection by dribbling, while one that keeps
  // sending is never cut.
  void awaitBody(Connection *connection);
  // Gives the body's next kBodyChunk bytes connectionTimeout from now.
  void paceBody(Connection *connection) noexcept;
  void bodyComplete(Connection *connection);
  void queue(Connection *connection);
  // What InputStream::hasRequest said: parses a complete head (length > 0),
  // refuses one too large (-2) or closes (-1).
  void takeHead(Connection *connection, char *head, int length);
  // The response is ready (from a worker, the loop or its hold): holds it
  // back or sends it.
  void respond(Connection *connection);
  // The client of a held response sent something: its bytes are kept for
  // the next request; its close, or more than the buffer holds, drops the
  // connection.
  void watchHeld(Connection *connection);
  // The connection's response is held no longer.
  void unhold(Connection *connection) noexcept;
  void sendResponse(Connection *connection);
  void endResponse(Connection *connection);
  void drain(Connection *connection);
  void accessLog(Connection *connection);
  void sendError(Connection *connection, int status, const char *format, ...)
      __attribute__((format(printf, 4, 5)));
  // Sets what the connection's watcher waits for, and its timer to ms.
  void want(Connection *connection, int events) noexcept;
  void arm(Connection *connection, int64_t ms) noexcept;
  // Arms the timer until the connection's deadline, rounded up to whole
  // seconds.
  void armUntil(Connection *connection) noexcept;
  // The first bytes of a head have come: its deadline starts.
  void startHead(Connection *connection);

  // Closes the idle connection of loop that matters least; false when none
  // is idle.
  bool shed(Loop &loop) noexcept;
  // On the accepting loop: sheds from its own connections or, when wait is
  // set, from the other loops' in turn.
  bool makeRoom(bool wait) noexcept;
  // On loop: whether a spool file fits beside the connections and spool
  // files open, after shedding an idle connection of loop if need be.
  bool roomToSpool(Loop &loop) noexcept;
  // The descriptors of every connector of the process: connections and
  // request bodies' spool files.
  static int descriptorsInUse() noexcept;

  // Both end the request, if any; close() then closes in order (the sending
  // side first, then the rest once the client has stopped sending), abort()
  // with a reset.
  void close(Connection *connection) noexcept;
  void abort(Connection *connection) noexcept;
  // Aborts with the cancel warning.
  void cancel(Connection *connection) noexcept;
  // At the stop: sends the rest of the response of a request that ran,
  // waiting until at most until, and closes in order; cancels when it
  // cannot.
  void finish(Connection *connection, std::chrono::steady_clock::time_point until) noexcept;
  // Logs the exception in flight and aborts.
  void fail(Connection *connection, const char *where) noexcept;
  // Takes the connection off its loop's lists and frees it.
  void forget(Connection *connection) noexcept;
  // Stops and joins the loops.
  void stopLoops() noexcept;
  // Frees what start() made.
  void teardown() noexcept;

  int port_ = kDefaultPort;
  bool secure_ = false;
  int ipVersion_ = 4;
  std::optional<std::string> bindAddress_;
  bool enableLookups_ = false;
  int processors_ = kDefaultProcessors;
  int eventLoops_ = 0;
  int reservedDescriptors_ = 0;
  int processorTimeout_ = kDefaultProcessorTimeout;
  int64_t connectionTimeout_ = kDefaultConnectionTimeout;  // ms
  int redirectPort_ = 0;
  std::optional<std::string> proxyScheme_;
  std::optional<std::string> proxyName_;
  int proxyPort_ = 0;
  int contentLengthLimit_ = kDefaultContentLengthLimit;
  int contentLengthBufferLimit_ = kDefaultContentLengthBufferLimit;
  int maxHeaders_ = kDefaultMaxHeaders;
  int maxParameters_ = kDefaultMaxParameters;
  std::string ciphers_ = SSL::kDefaultCiphers;
  int minTLSVersion_ = kDefaultMinTLSVersion;
  int maxTLSVersion_ = 0;
  Engine *engine_ = nullptr;

  // The mapped chunks of requests' arenas, for the next requests; before
  // everything that holds a request, so that it goes last.
  ChunkCache chunks_;
  std::unique_ptr<Dispatcher<Connection>> dispatcher_;
  std::unique_ptr<ServerSocket> serverSocket_;
  std::unique_ptr<SSLServer> sslServer_;
  // The first loop accepts.
  std::vector<std::unique_ptr<Loop>> loops_;
  // The accepting loop's: the loop the next connection goes to among those
  // with the fewest, and the loop asked next to make room.
  size_t nextLoop_ = 0;
  size_t nextShed_ = 1;
  // Open descriptors the process may have: Runtime::Concurrency and the
  // reserved ones, or fewer when the system allows fewer; set by start().
  int descriptorLimit_ = 0;
  int abandoned_ = 0;
  // Set by start() from descriptorLimit_.
  int share_ = 0;
  int maxHeld_ = 0;
  std::atomic<int> count_{0};
  std::atomic<int> held_{0};
};

}  // namespace yurn
