#include "http/HttpConnector.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "ssl/TLSVersion.hpp"
#include "system/Net.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"
#include "system/Time.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Thread.hpp"
#include "util/Fmt.hpp"
#include "util/Str.hpp"

namespace yurn {

using Clock = std::chrono::steady_clock;

struct HttpConnector::Connection {
  Connection(HttpConnector *owner, std::unique_ptr<InetAddress> connection)
      : connector(owner), address(std::move(connection)), parked(1, this), node(parked.begin()) {}

  HttpConnector *connector;
  std::unique_ptr<InetAddress> address;
  // The request being served, from its head to the end of its response;
  // none between requests. Declared after the address, which it refers to,
  // so that it goes first.
  std::optional<HttpExchange> exchange;
  // Body bytes taken from the input stream (decoded from chunks, still
  // compressed for gzip).
  int64_t bodyRead = 0;
  bool chunkedBody = false;
  // The timer of a response held back (HttpResponse::holdUntil).
  ReactorKey hold = Reactor::NoKey;
  // After the last chunk: the trailer section is being read and dropped.
  bool inTrailer = false;
  int trailerBytes = 0;
  // Bytes of the trailer line being read, line ends aside.
  int trailerLine = 0;
  bool trailerFields = false;
  // Its place in the connector's list.
  std::list<Connection>::iterator self;
  // Its one node, for the connector's lists of idle connections: here while
  // it is on none of them, moved over (never copied) while it is.
  std::list<Connection *> parked;
  std::list<Connection *>::iterator node;
  std::list<Connection *> *waitList = nullptr;
  // When the head waited for must be complete, or the close end.
  Clock::time_point deadline;
  bool headStarted = false;
  // From queue() until it comes back through the pipe.
  bool withWorker = false;
  // Bytes thrown away while closing.
  int64_t drained = 0;
};

namespace {

constexpr const char kCancel[] = "[client %s] cancel the request -- the server is being stopped\n";

constexpr const char kRawReply[] =
    "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: Yurn/2.1.1\r\nContent-Type: "
    "text/html\r\n\r\n<html>\r\n<head><title>%d %s</title></head>\r\n<body "
    "bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n<hr>Yurn/2.1.1\r\n</body>\r\n</html>\r\n";

// "request handled in <duration>" of a request parsed at timestamp.
const char *handledIn(char *text, int64_t timestamp) {
  return Fmt::time2str(text, static_cast<double>(Time::milli() - timestamp));
}

// Bytes of a client's text that the error log shows: logged whole, refused
// heads of 8 KiB would let a client fill the disk in seconds.
constexpr size_t kLoggedText = 256;

// text, or its first kLoggedText bytes and "... (<size> bytes)" when it is
// longer; size is what the client sent, which may exceed the text shown.
std::string forLog(const char *text, size_t size) {
  size_t length = strlen(text);
  if (length <= kLoggedText && length == size) return text;
  return std::string(text, std::min(length, kLoggedText)) + "... (" + std::to_string(size) +
         " bytes)";
}

}  // namespace

HttpConnector::HttpConnector() : reactor_(Reactor::getInstance()) {}

HttpConnector::~HttpConnector() {
  stop();
  // Requests stop() gave up on use the pool, the pipe and their connections
  // until they end.
  if (dispatcher_) {
    dispatcher_.reset();
    for (;;) {
      Connection *connection;
      {
        std::lock_guard guard(connectionsMutex_);
        if (connections_.empty()) break;
        connection = &connections_.front();
      }
      abort(connection);
    }
    teardown();
  }
}

void HttpConnector::setPort(int port) {
  ASSERT(port >= 0);
  port_ = port;
}

void HttpConnector::setSecure(bool secure) noexcept { secure_ = secure; }

void HttpConnector::setBindAddress(const char *address) {
  if (!address || std::strcmp(address, "*") == 0)
    bindAddress_.reset();
  else
    bindAddress_ = address;
}

void HttpConnector::setProcessorThreads(int processors) {
  ASSERT(processors > 0);
  processors_ = processors;
}

void HttpConnector::setProcessorTimeout(int timeout) {
  ASSERT(timeout >= 0);
  processorTimeout_ = timeout;
}

void HttpConnector::setConnectionTimeout(int seconds) noexcept {
  connectionTimeout_ = static_cast<int64_t>(seconds) * 1000;
}

void HttpConnector::setRedirectPort(int redirectPort) {
  ASSERT(redirectPort >= 0);
  redirectPort_ = redirectPort;
}

void HttpConnector::setProxyScheme(const char *scheme) {
  if (scheme)
    proxyScheme_ = scheme;
  else
    proxyScheme_.reset();
}

void HttpConnector::setProxyName(const char *name) {
  if (name)
    proxyName_ = name;
  else
    proxyName_.reset();
}

void HttpConnector::setProxyPort(int proxyPort) {
  ASSERT(proxyPort >= 0);
  proxyPort_ = proxyPort;
}

void HttpConnector::setContentLengthLimit(int limit) {
  ASSERT(limit >= 0);
  contentLengthLimit_ = limit;
}

void HttpConnector::setContentLengthBufferLimit(int limit) {
  ASSERT(limit >= 0);
  contentLengthBufferLimit_ = limit;
}

void HttpConnector::setMaxHeaders(int max) {
  ASSERT_MSG(max > 0, "A request must be allowed some headers, not %d", max);
  maxHeaders_ = max;
}

void HttpConnector::setMaxParameters(int max) {
  ASSERT_MSG(max > 0, "A request must be allowed some parameters, not %d", max);
  maxParameters_ = max;
}

void HttpConnector::setCiphers(const char *ciphers) {
  if (!ciphers) THROW(AssertException, "%s", "No cipher list given");
  if (ciphers_ != ciphers) ciphers_ = ciphers;
}

void HttpConnector::setTLSVersion(const char *versions) {
  if (!versions) THROW(AssertException, "%s", "No TLS version range given");
  TLSVersion::parse(versions, minTLSVersion_, maxTLSVersion_);
}

int HttpConnector::getLocalPort() const noexcept {
  return serverSocket_ ? Net::getLocalPort(serverSocket_->getSocket()) : -1;
}

int HttpConnector::getConnectionCount() const {
  std::lock_guard guard(connectionsMutex_);
  return static_cast<int>(connections_.size());
}

// Start and stop

void HttpConnector::start() {
  if (isStarted()) THROW(AssertException, "%s", "Connector already started");
  Engine *engine = engine_;
  if (!engine) THROW(AssertException, "%s", "The connector has no engine to serve");
  reactor_ = Reactor::getInstance();
  descriptorLimit_ = reactor_->size();
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < static_cast<rlim_t>(descriptorLimit_))
    descriptorLimit_ = static_cast<int>(files.rlim_cur);
  abandoned_ = 0;
  Error::debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n",
               ipVersion_, getScheme(), bindAddress_ ? bindAddress_->c_str() : "*", port_,
               processors_);
  try {
    dispatcher_ = std::make_unique<Dispatcher<Connection>>(
        processors_, processorTimeout_, [this](Connection *connection) { process(connection); });
    if (pipe2(responsePipe_, O_CLOEXEC) != 0)
      THROW(IOException, "Cannot create response pipeline -- %s\n", System::getLastError());
    // The reactor never waits on the read end. A worker may wait on the write
    // end, but only while the reactor is behind: with room for one pointer
    // per connection the pipe never holds more than it can take.
    fcntl(responsePipe_[0], F_SETFL, O_NONBLOCK);
    int room = reactor_->size() * static_cast<int>(sizeof(Connection *));
    if (room > fcntl(responsePipe_[1], F_GETPIPE_SZ)) fcntl(responsePipe_[1], F_SETPIPE_SZ, room);
    if (secure_)
      sslServer_ =
          std::make_unique<SSLServer>(*engine, minTLSVersion_, maxTLSVersion_, ciphers_.c_str());
    serverSocket_ = std::make_unique<ServerSocket>(port_, getBindAddress(), ipVersion_);
    serverSocket_->setConnectionTimeout(
        static_cast<int>(std::min<int64_t>(connectionTimeout_, INT_MAX)));
    serverSocket_->setSecure(secure_);
    responseHandler_ = reactor_->createHandler(responsePipe_[0]);
    if (!responseHandler_) THROW(AssertException, "%s", "Could not create response handler");
    responseHandler_->setData(this);
    responseHandler_->setPersistent(true);
    responseHandler_->setPriority(1);
    responseHandler_->setHandler(processResponse);
    if (!reactor_->registerHandler(responseHandler_, EventHandler::Read))
      THROW(AssertException, "%s", "Could not register response handler");
    acceptHandler_ = reactor_->createHandler(serverSocket_->getSocket());
    if (!acceptHandler_) THROW(AssertException, "%s", "Could not create accept handler");
    acceptHandler_->setData(this);
    acceptHandler_->setPersistent(true);
    acceptHandler_->setPriority(1);
    acceptHandler_->setHandler(doAccept);
    if (!reactor_->registerHandler(acceptHandler_, EventHandler::Read))
      THROW(AssertException, "%s", "Could not register accept handler");
  } catch (...) {
    teardown();
    throw;
  }
}

void HttpConnector::stop() {
  if (!isStarted()) return;
  Error::debug("Stopping IPv%d Connector with scheme '%s' at %s:%d\n", ipVersion_, getScheme(),
               bindAddress_ ? bindAddress_->c_str() : "*", port_);
  serverSocket_->close();
  if (acceptHandler_) reactor_->removeHandler(acceptHandler_);
  acceptHandler_ = nullptr;
  if (responseHandler_) reactor_->removeHandler(responseHandler_);
  responseHandler_ = nullptr;
  // Requests running or queued may finish first; their connections then wait
  // in the pipe and are closed below with all the others.
  if (!dispatcher_->stop(std::chrono::seconds(processorTimeout_))) {
    for (Connection *connection : dispatcher_->takeQueued()) connection->withWorker = false;
  }
  Connection *ready[64];
  ssize_t n;
  while ((n = ::read(responsePipe_[0], ready, sizeof ready)) > 0 || (n < 0 && errno == EINTR))
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof ready[0]); i++)
      ready[i]->withWorker = false;
  std::vector<Connection *> open;
  {
    std::lock_guard guard(connectionsMutex_);
    for (Connection &connection : connections_)
      if (connection.withWorker)
        abandoned_++;
      else
        open.push_back(&connection);
  }
  for (Connection *connection : open) cancel(connection);
  if (abandoned_ > 0) {
    Error::error(
        "Connector at %s:%d stopped with %d request(s) still running after waiting %d seconds "
        "for them -- they are left to finish on their own\n",
        bindAddress_ ? bindAddress_->c_str() : "*", port_, abandoned_, processorTimeout_);
    // Their workers still use the pool, the pipe and TLS: only the
    // listening socket goes.
    serverSocket_.reset();
  } else {
    teardown();
  }
  Error::debug("Connector stopped\n");
}

void HttpConnector::teardown() noexcept {
  if (acceptHandler_) reactor_->removeHandler(acceptHandler_);
  if (responseHandler_) reactor_->removeHandler(responseHandler_);
  acceptHandler_ = responseHandler_ = nullptr;
  dispatcher_.reset();
  serverSocket_.reset();
  for (int &fd : responsePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  sslServer_.reset();
}

// Connections

HttpConnector::Connection *HttpConnector::open(std::unique_ptr<InetAddress> address) {
  std::lock_guard guard(connectionsMutex_);
  Connection &connection = connections_.emplace_back(this, std::move(address));
  connection.self = std::prev(connections_.end());
  return &connection;
}

void HttpConnector::forget(Connection *connection) noexcept {
  if (connection->hold != Reactor::NoKey) reactor_->cancelTimer(connection->hold);
  unpark(connection);
  // The connection goes outside the lock: its destructors end the request
  // (files, sessions) and shut TLS and the socket down.
  std::list<Connection> gone;
  {
    std::lock_guard guard(connectionsMutex_);
    gone.splice(gone.begin(), connections_, connection->self);
  }
}

void HttpConnector::close(Connection *connection) noexcept {
  InetAddress *address = connection->address.get();
  try {
    connection->exchange.reset();
    if (!address->getInputStream()->peerClosed()) {
      // The handler of the descriptor is disarmed here: its event or the
      // response pipe brought the connection.
      EventHandler *slot = reactor_->createHandler(address->getSocket());
      if (slot) {
        address->shutdownOutput();
        connection->drained = 0;
        connection->deadline = Clock::now() + std::chrono::milliseconds(kLingerTimeout);
        slot->setData(connection);
        slot->setHandler(drain);
        if (arm(slot, EventHandler::Read, kLingerTimeout)) {
          park(connection, closing_);
          return;
        }
      }
    }
  } catch (...) {
    // Closed at once, then.
  }
  forget(connection);
}

void HttpConnector::drain(EventHandler *handler, int events) {
  auto *connection = static_cast<Connection *>(handler->getData());
  HttpConnector *self = connection->connector;
  if ((events & EventHandler::Read) && Clock::now() < connection->deadline) {
    int fd = connection->address->getSocket();
    char bytes[kBodyChunk];
    for (;;) {
      ssize_t n = ::read(fd, bytes, sizeof bytes);
      if (n > 0) {
        connection->drained += n;
        if (connection->drained < kLingerBytes) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (self->armUntil(handler, connection)) return;
      }
      break;
    }
  }
  // The end of the client's bytes, of the wait or of the budget; on cleanup
  // nothing is left to cancel.
  self->forget(connection);
}

void HttpConnector::abort(Connection *connection) noexcept {
  // The request ends before the connection it refers to.
  connection->exchange.reset();
  InetAddress::abort(connection->address);
  forget(connection);
}

void HttpConnector::cancel(Connection *connection) noexcept {
  int fd = connection->address->getSocket();
  // The descriptor's slot may still hold a pending cleanup call for it.
  if (EventHandler *handler = reactor_->createHandler(fd)) reactor_->removeHandler(handler);
  // One closing has no request left to cancel.
  if (connection->waitList != &closing_)
    Error::warn(kCancel, connection->address->getRemoteHostAddress());
  abort(connection);
}

void HttpConnector::endOnEvent(Connection *connection, int events, const char *where) noexcept {
  if (events & EventHandler::Cleanup)
    Error::warn(kCancel, connection->address->getRemoteHostAddress());
  else
    Error::error("Unexpected event [%d] received in %s\n", events, where);
  abort(connection);
}

bool HttpConnector::arm(EventHandler *handler, int events, int64_t timeout) {
  handler->setTimeout(std::max<int64_t>(timeout, kShortestWait));
  return reactor_->registerHandler(handler, events);
}

bool HttpConnector::armUntil(EventHandler *handler, Connection *connection) {
  // Whole seconds, rounded up: the reactor's timer never fires before the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::seconds>(connection->deadline - Clock::now());
  return arm(handler, EventHandler::Read,
             std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

void HttpConnector::startHead(Connection *connection) {
  connection->headStarted = true;
  connection->deadline = Clock::now() + std::chrono::milliseconds(connectionTimeout_);
  park(connection, heads_);
}

void HttpConnector::park(Connection *connection, std::list<Connection *> &list) noexcept {
  unpark(connection);
  list.splice(list.end(), connection->parked, connection->node);
  connection->waitList = &list;
}

void HttpConnector::unpark(Connection *connection) noexcept {
  if (!connection->waitList) return;
  connection->parked.splice(connection->parked.end(), *connection->waitList, connection->node);
  connection->waitList = nullptr;
}

bool HttpConnector::shed() noexcept {
  for (std::list<Connection *> *list : {&closing_, &keptAlive_, &heads_}) {
    if (list->empty()) continue;
    Connection *connection = list->front();
    if (EventHandler *handler = reactor_->createHandler(connection->address->getSocket()))
      reactor_->removeHandler(handler);
    Error::debug("[client %s] idle connection closed to make room for new ones\n",
                 connection->address->getRemoteHostAddress());
    forget(connection);
    return true;
  }
  return false;
}

// A failure nobody expected (memory) must not strand the connection.
void HttpConnector::fail(Connection *connection, const char *where) noexcept {
  try {
    throw;
  } catch (const Exception &e) {
    Error::error("[client %s] %s: %s in %s -- connection aborted\n",
                 connection->address->getRemoteHostAddress(), e.name(), e.message(), where);
  } catch (const std::exception &e) {
    Error::error("[client %s] %s in %s -- connection aborted\n",
                 connection->address->getRemoteHostAddress(), e.what(), where);
  } catch (...) {
    Error::error("[client %s] unknown exception in %s -- connection aborted\n",
                 connection->address->getRemoteHostAddress(), where);
  }
  abort(connection);
}

// Accepting

void HttpConnector::doAccept(EventHandler *handler, int events) {
  auto *self = static_cast<HttpConnector *>(handler->getData());
  // On cleanup the reactor is being destroyed; stop() releases the rest.
  if (events & EventHandler::Read) self->accept();
}

void HttpConnector::accept() {
  for (;;) {
    std::unique_ptr<InetAddress> address = Net::accept(*serverSocket_, [this] { return shed(); });
    if (!address) return;
    // Descriptors are handed out lowest first: one this high means nearly all
    // are in use, and the next client will need one too. Once one is closed
    // the next accept takes its low number, so the count of connections
    // decides as well.
    int spare = descriptorLimit_ - OS::SPARE_DESCRIPTORS;
    if (address->getSocket() >= spare || getConnectionCount() >= spare) shed();
    address->setNonBlocking();
    address->setEnableLookups(enableLookups_);
    Connection *connection = open(std::move(address));
    InetAddress *inet = connection->address.get();
    connection->deadline = Clock::now() + std::chrono::milliseconds(connectionTimeout_);
    park(connection, heads_);
    EventHandler::Callback next = readRequest;
    int events = EventHandler::Read;
    int64_t timeout = connectionTimeout_;
    try {
      if (secure_) {
        inet->setSSL(sslServer_->newConnection(inet->getSocket(), inet->getRemoteHostAddress()));
        int step = SSL::accept(*inet->getSSL());
        if (step == SSL::kFailed) {
          abort(connection);
          continue;
        }
        if (step != SSL::kDone) {
          next = handlePendingSSLAccept;
          events = step == SSL::kWantRead ? EventHandler::Read : EventHandler::Write;
          timeout = kHandshakeTimeout;
        }
      }
      EventHandler *slot = reactor_->createHandler(inet->getSocket());
      if (slot) {
        slot->setData(connection);
        slot->setHandler(next);
      }
      if (!slot || !arm(slot, events, timeout)) {
        Error::error("Could not register a new connection with the Reactor -- %s\n",
                     System::getLastError());
        abort(connection);
        return;
      }
    } catch (...) {
      fail(connection, "accept");
    }
  }
}

void HttpConnector::handlePendingSSLAccept(EventHandler *handler, int events) {
  auto *connection = static_cast<Connection *>(handler->getData());
  HttpConnector *self = connection->connector;
  InetAddress *address = connection->address.get();
  if ((events & (EventHandler::Read | EventHandler::Write)) &&
      Clock::now() >= connection->deadline) {
    // A handshake in small steps has no more time than a head.
    Error::debug("[client %s] -- SSL accept timed out\n", address->getRemoteHostAddress());
    self->abort(connection);
  } else if (events & (EventHandler::Read | EventHandler::Write)) {
    int step = SSL::accept(*address->getSSL());
    if (step == SSL::kDone) {
      handler->setTimeout(std::max<int64_t>(self->connectionTimeout_, kShortestWait));
      handler->setHandler(readRequest);
      readRequest(handler, EventHandler::Read);
    } else if (step == SSL::kWantRead || step == SSL::kWantWrite) {
      int wanted = step == SSL::kWantRead ? EventHandler::Read : EventHandler::Write;
      if (!self->arm(handler, wanted, kHandshakeTimeout))
        self->sendError(connection, 500, "Could not register with Reactor");
    } else {
      self->abort(connection);
    }
  } else if (events & EventHandler::Timeout) {
    Error::debug("[client %s] -- SSL accept timed out\n", address->getRemoteHostAddress());
    self->abort(connection);
  } else {
    self->endOnEvent(connection, events, "_handlePendingSSLAccept");
  }
}

// Reading the request

void HttpConnector::readRequest(EventHandler *handler, int events) {
  auto *connection = static_cast<Connection *>(handler->getData());
  HttpConnector *self = connection->connector;
  InetAddress *address = connection->address.get();
  try {
    if (events & (EventHandler::Read | EventHandler::Write)) {
      char *head = nullptr;
      InputStream *in = address->getInputStream();
      int length = in->hasRequest(head);
      if (length == 0) {
        // The head's deadline runs from its first byte, however its bytes
        // trickle in: a client cannot hold the connection by sending slowly.
        if (!connection->headStarted && in->buffered() > 0) self->startHead(connection);
        if (Clock::now() < connection->deadline) {
          if (!self->armUntil(handler, connection))
            self->sendError(connection, 500, "Could not register with Reactor");
        } else {
          Error::error("[client %s] read request timed out -- partial or no request received\n",
                       address->getRemoteHostAddress());
          self->abort(connection);
        }
      } else {
        self->unpark(connection);
        self->takeHead(handler, connection, head, length);
      }
    } else if ((events & EventHandler::Timeout) && Clock::now() < connection->deadline) {
      // The reactor's timer runs in whole seconds.
      if (!self->armUntil(handler, connection))
        self->sendError(connection, 500, "Could not register with Reactor");
    } else if (events & EventHandler::Timeout) {
      if (address->getKeepAlive() == InetAddress::kKeepAlive)
        self->sendError(connection, 408, nullptr);
      else
        self->abort(connection);
    } else {
      self->endOnEvent(connection, events, "_readRequest");
    }
  } catch (...) {
    self->fail(connection, "_readRequest");
  }
}

void HttpConnector::takeHead(EventHandler *handler, Connection *connection, char *head,
                             int length) {
  InetAddress *address = connection->address.get();
  if (length == -1) {
    close(connection);
  } else if (length == -2) {
    size_t received = strlen(head);
    Error::error("[client %s] Request exceeded maximum size %d:\n---\n%s\n---\n",
                 address->getRemoteHostAddress(), InputStream::kBufferSize,
                 forLog(HttpLexer::hideCredentials(head), received).c_str());
    sendError(connection, 413, "Request too large");
  } else {
    parseRequest(handler, connection, head, length);
  }
}

void HttpConnector::parseRequest(EventHandler *handler, Connection *connection, char *head,
                                 int length) {
  InetAddress *address = connection->address.get();
  HttpExchange &exchange = connection->exchange.emplace(*address);
  HttpRequest *request = exchange.getRequest();
  request->setTimestamp(Time::milli());
  HttpLexerState state{};
  state.status = 200;
  state.cursor = head;
  state.limit = head + length;
  state.request = request;
  state.contentLengthLimit = contentLengthLimit_;
  state.maxHeaders = maxHeaders_;
  request->setMaxParameters(maxParameters_);
  if (HttpLexer::parse(&state) != 200) {
    sendError(connection, state.status, "%s", state.message);
    return;
  }
  exchange.open(state, this);
  Context *context = engine_->map(request);
  if (!context) {
    sendError(connection, 404, "No Context found");
    return;
  }
  if (proxyScheme_) request->setScheme(proxyScheme_->c_str());
  if (proxyName_) request->setServerName(proxyName_->c_str());
  if (proxyPort_ > 0) request->setServerPort(proxyPort_);
  request->setContext(context);
  exchange.getResponse()->setContext(context);
  if (!state.hasBody) {
    queue(connection);
    return;
  }
  // Servlets take the bodies of POST and PUT only. Any other body is read
  // and dropped all the same: left unread, it would pass for the next
  // request on the connection.
  int method = request->method();
  if (method == HttpRequest::kPost || method == HttpRequest::kPut) {
    // A chunked body tells its length at its end: room for the most it may be.
    int64_t length = state.chunked ? contentLengthLimit_ : state.contentLength;
    HttpStore *store = HttpStore::alloc(exchange, state.bodyType, length, contentLengthBufferLimit_,
                                        request->getContentEncoding(), contentLengthLimit_);
    if (!store) {
      sendError(connection, 500, "Cannot process POST data");
      return;
    }
    exchange.setUpload(store);
  }
  connection->bodyRead = 0;
  connection->chunkedBody = state.chunked;
  connection->inTrailer = false;
  connection->trailerBytes = 0;
  connection->trailerLine = 0;
  connection->trailerFields = false;
  handler->setHandler(handlePostData);
  handler->setTimeout(std::max<int64_t>(connectionTimeout_, kShortestWait));
  if (!sendContinue(connection)) return;
  // The body's first bytes came with the head and are buffered already.
  readBody(handler, connection);
}

bool HttpConnector::sendContinue(Connection *connection) {
  InetAddress *address = connection->address.get();
  HttpRequest *request = connection->exchange->getRequest();
  // An HTTP/1.0 client knows no interim answer; one that sent body bytes
  // already does not wait for it.
  std::optional<std::string_view> expect = request->getHeader("Expect");
  if (!Str::isEqual(std::string(request->getProtocol()).c_str(), "HTTP/1.1") || !expect ||
      !Str::isEqual(std::string(*expect).c_str(), "100-continue") ||
      address->getInputStream()->buffered() > 0)
    return true;
  // Not the exchange's stream: that one commits the response.
  OutputStream *out = address->getOutputStream();
  out->print("HTTP/1.1 100 Continue\r\n\r\n");
  int64_t sent = out->flush();
  if (out->buffered() == 0) return true;
  if (sent > 0) {
    // Half an interim answer before the final one would garble both.
    Error::error("[client %s] could not send 100 Continue -- connection was closed\n",
                 address->getRemoteHostAddress());
    abort(connection);
    return false;
  }
  // The socket takes nothing now: the client sends its body after its own wait.
  out->clear();
  return true;
}

void HttpConnector::handlePostData(EventHandler *handler, int events) {
  auto *connection = static_cast<Connection *>(handler->getData());
  HttpConnector *self = connection->connector;
  InetAddress *address = connection->address.get();
  try {
    if (events & (EventHandler::Read | EventHandler::Write)) {
      self->readBody(handler, connection);
    } else if (events & EventHandler::Timeout) {
      Error::error("[client %s] could not read request body -- read timed out\n",
                   address->getRemoteHostAddress());
      self->abort(connection);
    } else {
      self->endOnEvent(connection, events, "_handlePostData");
    }
  } catch (...) {
    self->fail(connection, "_handlePostData");
  }
}

void HttpConnector::readBody(EventHandler *handler, Connection *connection) {
  InetAddress *address = connection->address.get();
  InputStream *in = address->getInputStream();
  HttpStore *store = connection->exchange->getUpload();
  // A chunked body may take one byte more than the limit, to tell that it is
  // too large.
  int64_t length = connection->chunkedBody ? int64_t{contentLengthLimit_} + 1
                                           : connection->exchange->getRequest()->getContentLength();
  char buffer[kBodyChunk];
  for (;;) {
    if (connection->inTrailer) {
      readTrailer(handler, connection);
      return;
    }
    // Never past Content-Length: what follows belongs to the next request.
    int wanted = static_cast<int>(std::min<int64_t>(length - connection->bodyRead, kBodyChunk));
    int n = wanted > 0 ? in->readBytes(buffer, wanted) : 0;
    if (n < 0) {
      if (in->isMalformed()) {
        sendError(connection, 400, "Invalid chunked body");
        return;
      }
      Error::error("[client %s] could not read request body -- network error\n",
                   address->getRemoteHostAddress());
      abort(connection);
      return;
    }
    if (n == 0 && in->peerClosed()) {
      Error::error("[client %s] could not read request body -- peer closed connection\n",
                   address->getRemoteHostAddress());
      abort(connection);
      return;
    }
    if (connection->chunkedBody && connection->bodyRead + n > contentLengthLimit_) {
      sendError(connection, 413, "Request entity too large");
      return;
    }
    if (n > 0 && store && !store->write(buffer, n)) {
      if (store->isTooLarge()) {
        sendError(connection, 413, "Request entity too large");
      } else {
        Error::error("[client %s] could not process request body -- store write error\n",
                     address->getRemoteHostAddress());
        abort(connection);
      }
      return;
    }
    connection->bodyRead += n;
    if (connection->chunkedBody) {
      // The last chunk came: its trailer section ends the body.
      if (!in->isChunked()) {
        connection->inTrailer = true;
        continue;
      }
    } else if (connection->bodyRead >= length) {
      bodyComplete(connection);
      return;
    }
    if (n < wanted) {
      if (!arm(handler, EventHandler::Read, connectionTimeout_))
        sendError(connection, 500, "Could not register with Reactor");
      return;
    }
  }
}

void HttpConnector::readTrailer(EventHandler *handler, Connection *connection) {
  InetAddress *address = connection->address.get();
  InputStream *in = address->getInputStream();
  // Trailer fields up to an empty line, dropped: they are no request.
  for (int c; (c = in->read()) >= 0;) {
    if (++connection->trailerBytes > InputStream::kBufferSize) {
      sendError(connection, 413, "Request too large");
      return;
    }
    if (c == '\n') {
      if (connection->trailerLine == 0) {
        bodyComplete(connection);
        return;
      }
      connection->trailerLine = 0;
      connection->trailerFields = true;
    } else if (c != '\r') {
      connection->trailerLine++;
    }
  }
  if (in->isClosed() || in->peerClosed()) {
    Error::error("[client %s] could not read request body -- %s\n", address->getRemoteHostAddress(),
                 in->peerClosed() ? "peer closed connection" : "network error");
    abort(connection);
    return;
  }
  if (!arm(handler, EventHandler::Read, connectionTimeout_))
    sendError(connection, 500, "Could not register with Reactor");
}

void HttpConnector::bodyComplete(Connection *connection) {
  InetAddress *address = connection->address.get();
  HttpExchange &exchange = *connection->exchange;
  if (HttpStore *store = exchange.getUpload()) {
    if (!store->close()) {
      Error::error("[client %s] could not process request body -- store write error\n",
                   address->getRemoteHostAddress());
      abort(connection);
      return;
    }
    exchange.completeUpload();
  }
  // Trailer fields are dropped unread: the connection that sent them ends
  // with this response.
  if (connection->trailerFields) exchange.getResponse()->setKeepAlive(false);
  queue(connection);
}

void HttpConnector::queue(Connection *connection) {
  // From here on the connection belongs to a worker until it comes back
  // through the pipe.
  connection->withWorker = true;
  if (!dispatcher_->add(connection)) {
    connection->withWorker = false;
    sendError(connection, 500, "Could not add request to Dispatcher");
  }
}

// Working

void HttpConnector::process(Connection *connection) noexcept {
  HttpExchange &exchange = *connection->exchange;
  HttpRequest *request = exchange.getRequest();
  HttpResponse *response = exchange.getResponse();
  try {
    Thread::RequestArena = exchange.getArena();
    Context *context = request->getContext();
    Host *host = context->getHost();
    Thread::SSLClientConfig = host ? host->getSSLClientConfig() : nullptr;
    request->parseStore();
    if (request->hasTooManyParameters()) {
      response->sendError(413, "Too many request parameters");
    } else {
      exchange.setBlocking(true);
      context->invoke(request, response);
    }
  } catch (const Exception &e) {
    Error::error("%s: %s raised in %s at %s:%d when processing URL %s\n", e.name(), e.message(),
                 e.function(), e.file(), e.line(), std::string(request->getRequestURI()).c_str());
    try {
      response->sendError(500, "%s: %s", e.name(), e.message());
    } catch (...) {
      // Nothing more can be said to the client.
    }
  } catch (const std::bad_alloc &) {
    Error::error("%s: %s raised when processing URL %s\n", MemoryException::Name,
                 System::getError(ENOMEM), std::string(request->getRequestURI()).c_str());
    try {
      response->sendError(500, "%s: %s", MemoryException::Name, System::getError(ENOMEM));
    } catch (...) {
    }
  } catch (...) {
    Error::error("Unknown exception raised when processing URL %s\n",
                 std::string(request->getRequestURI()).c_str());
    try {
      response->sendError(500, "%s", "Unknown exception");
    } catch (...) {
    }
  }
  try {
    response->finalize();
  } catch (const Exception &e) {
    Error::error("%s: %s raised in %s at %s:%d when finalizing URL %s\n", e.name(), e.message(),
                 e.function(), e.file(), e.line(), std::string(request->getRequestURI()).c_str());
  } catch (...) {
    Error::error("Unknown exception raised when finalizing URL %s\n",
                 std::string(request->getRequestURI()).c_str());
  }
  exchange.setBlocking(false);
  // What the socket takes at once leaves from here, without waiting: the
  // reactor thread, which every connection shares, then only sends the rest.
  // A held response waits there for its time instead.
  if (response->getHeldUntil() <= std::chrono::steady_clock::now())
    response->getOutputStream()->flush();
  Thread::RequestArena = nullptr;
  Thread::SSLClientConfig = nullptr;
  ssize_t n;
  do {
    n = ::write(responsePipe_[1], &connection, sizeof connection);
  } while (n < 0 && errno == EINTR);
  if (n < 1) Error::error("Failed writing to Response Pipe\n");
}

// Sending the response

void HttpConnector::processResponse(EventHandler *handler, int events) {
  auto *self = static_cast<HttpConnector *>(handler->getData());
  if (!(events & EventHandler::Read)) return;
  // Pointers are written whole (8 bytes, atomic in a pipe), so a read of a
  // multiple of 8 returns whole pointers.
  Connection *ready[64];
  ssize_t n;
  do {
    n = ::read(self->responsePipe_[0], ready, sizeof ready);
  } while (n < 0 && errno == EINTR);
  if (n < 1) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Error::error("Failed reading from Response Pipe\n");
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(n) / sizeof ready[0]; i++) {
    Connection *connection = ready[i];
    connection->withWorker = false;
    try {
      if (self->holdBack(connection)) continue;
      EventHandler *slot = self->reactor_->createHandler(connection->address->getSocket());
      if (!slot) {
        self->sendError(connection, 500, "Could not create a new write handler");
        continue;
      }
      slot->setData(connection);
      slot->setHandler(sendResponse);
      slot->setTimeout(kSendTimeout);
      // The socket can almost always take the response at once: try before
      // waiting for writability.
      sendResponse(slot, EventHandler::Write);
    } catch (...) {
      self->fail(connection, "_processResponse");
    }
  }
}

bool HttpConnector::holdBack(Connection *connection) {
  auto until = connection->exchange->getResponse()->getHeldUntil();
  auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (wait.count() <= 0) return false;
  Timer *timer = reactor_->createTimer();
  timer->setData(connection);
  timer->setHandler(releaseResponse);
  connection->hold = reactor_->scheduleTimer(timer, static_cast<uint64_t>(wait.count()), 0);
  return true;
}

// The connection comes back as from a worker, through the pipe; a timer that
// fired early holds it again for the rest.
void HttpConnector::releaseResponse(Timer *timer) {
  auto *connection = static_cast<Connection *>(timer->getData());
  HttpConnector *self = connection->connector;
  connection->hold = Reactor::NoKey;
  ssize_t n;
  do {
    n = ::write(self->responsePipe_[1], &connection, sizeof connection);
  } while (n < 0 && errno == EINTR);
  if (n < 1) {
    Error::error("Failed writing to Response Pipe\n");
    self->abort(connection);
  }
}

void HttpConnector::sendResponse(EventHandler *handler, int events) {
  auto *connection = static_cast<Connection *>(handler->getData());
  HttpConnector *self = connection->connector;
  InetAddress *address = connection->address.get();
  try {
    if (events & (EventHandler::Read | EventHandler::Write)) {
      OutputStream *out = connection->exchange->getOutputStream();
      if (out->flush() >= 0) {
        if (out->buffered() == 0)
          self->endResponse(handler, connection);
        else if (!self->arm(handler, EventHandler::Write, kSendTimeout))
          self->sendError(connection, 500, "Could not register with Reactor");
      } else {
        HttpRequest *request = connection->exchange->getRequest();
        char duration[16];
        Error::error(
            "[client %s] could not send full response -- connection was closed (\"%s %s %s\" "
            "request handled in %s)\n",
            address->getRemoteHostAddress(), std::string(request->getMethod()).c_str(),
            std::string(request->getRequestURI()).c_str(),
            std::string(request->getProtocol()).c_str(),
            handledIn(duration, request->getTimestamp()));
        self->abort(connection);
      }
    } else if (events & EventHandler::Timeout) {
      Error::error("[client %s] could not send a full response -- write timed out\n",
                   address->getRemoteHostAddress());
      self->abort(connection);
    } else {
      self->endOnEvent(connection, events, "_sendResponse");
    }
  } catch (...) {
    self->fail(connection, "_sendResponse");
  }
}

void HttpConnector::endResponse(EventHandler *handler, Connection *connection) {
  InetAddress *address = connection->address.get();
  accessLog(connection);
  if (!connection->exchange->getResponse()->getKeepAlive()) {
    close(connection);
    return;
  }
  connection->exchange.reset();
  address->release();
  handler->setData(connection);
  handler->setHandler(readRequest);
  handler->setTimeout(kKeepAliveTimeout);
  connection->headStarted = false;
  connection->deadline = Clock::now() + std::chrono::milliseconds(kKeepAliveTimeout);
  // The client may have sent the next request already: no readable event
  // announces bytes that are buffered.
  InputStream *in = address->getInputStream();
  if (in->buffered() > 0) {
    char *head = nullptr;
    int length = in->hasRequest(head);
    if (length != 0) {
      takeHead(handler, connection, head, length);
      return;
    }
    startHead(connection);
  } else {
    park(connection, keptAlive_);
  }
  if (!armUntil(handler, connection)) {
    Error::error("Could not register keep-alive connection from [%s] with Reactor\n",
                 address->getRemoteHostAddress());
    abort(connection);
  }
}

void HttpConnector::accessLog(Connection *connection) {
  InetAddress *address = connection->address.get();
  HttpRequest *request = connection->exchange->getRequest();
  HttpResponse *response = connection->exchange->getResponse();
  Context *context = response->getContext();
  Host *host = context ? context->getHost() : nullptr;
  Logger *logger = host ? host->getAccessLogger() : nullptr;
  if (!logger) return;
  try {
    char date[64] = "";
    time_t now = static_cast<time_t>(Time::now());
    struct tm local;
    if (localtime_r(&now, &local)) strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S %z]", &local);
    std::string user(request->getRemoteUser().value_or("-"));
    std::string referer(request->getHeader("Referer").value_or("-"));
    std::string agent(request->getHeader("User-Agent").value_or("-"));
    // Only the reactor thread writes access lines: no lock needed.
    logger->flog(
        "%s - %s %s \"%s %s %s\" %d %lld \"%s\" \"%s\" %lld\n", address->getRemoteHostName(),
        user.c_str(), date, std::string(request->getMethod()).c_str(),
        std::string(request->getRequestURI()).c_str(), std::string(request->getProtocol()).c_str(),
        response->getStatus(), static_cast<long long>(response->getBytesWritten()), referer.c_str(),
        agent.c_str(), static_cast<long long>(Time::milli() - request->getTimestamp()));
  } catch (const Exception &e) {
    Error::error("Access log of %s failed -- %s: %s\n", host->getName(), e.name(), e.message());
  }
}

// Raw error replies

void HttpConnector::sendError(Connection *connection, int status, const char *format, ...) {
  InetAddress *address = connection->address.get();
  char message[HttpLexerState::kMessageSize] = "";
  if (format) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
  }
  const char *phrase = HttpResponse::status(status);
  char date[Time::kStrSize];
  Time::str(Time::now(), date);
  HttpExchange *exchange = connection->exchange ? &*connection->exchange : nullptr;
  OutputStream *out = exchange ? exchange->getOutputStream() : address->getOutputStream();
  // Whatever a response left buffered, and its framing, is not sent.
  out->setResponse(nullptr);
  out->clear();
  out->setChunked(false);
  out->print(kRawReply, status, phrase, date, status, phrase, phrase, message);
  out->flush();
  // A request whose head was accepted is named.
  if (exchange && exchange->getResponse()) {
    HttpRequest *request = exchange->getRequest();
    char duration[16];
    std::string_view uri = request->getRequestURI();
    Error::error("[client %s] HTTP %d %s %s -- \"%s %s %s\" request handled in %s\n",
                 address->getRemoteHostAddress(), status, phrase, message,
                 std::string(request->getMethod()).c_str(), forLog(uri.data(), uri.size()).c_str(),
                 std::string(request->getProtocol()).c_str(),
                 handledIn(duration, request->getTimestamp()));
  } else {
    Error::error("[client %s] HTTP %d %s %s\n", address->getRemoteHostAddress(), status, phrase,
                 message);
  }
  close(connection);
}

}  // namespace yurn
