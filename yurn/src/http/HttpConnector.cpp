#include "http/HttpConnector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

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
#include "system/System.hpp"
#include "system/Time.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Thread.hpp"
#include "util/Fmt.hpp"

namespace yurn {

struct HttpConnector::Connection {
  Connection(HttpConnector *owner, std::unique_ptr<InetAddress> connection)
      : connector(owner), address(std::move(connection)) {}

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
  // Its place in the connector's list.
  std::list<Connection>::iterator self;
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

HttpConnector::~HttpConnector() { stop(); }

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
  // Requests running or queued finish first; their connections then wait in
  // the pipe and are closed below with all the others.
  dispatcher_.reset();
  for (;;) {
    Connection *connection;
    {
      std::lock_guard guard(connectionsMutex_);
      if (connections_.empty()) break;
      connection = &connections_.front();
    }
    cancel(connection);
  }
  teardown();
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
  // The connection goes outside the lock: its destructors end the request
  // (files, sessions) and shut TLS and the socket down.
  std::list<Connection> gone;
  {
    std::lock_guard guard(connectionsMutex_);
    gone.splice(gone.begin(), connections_, connection->self);
  }
}

void HttpConnector::close(Connection *connection) noexcept { forget(connection); }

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
    std::unique_ptr<InetAddress> address = Net::accept(*serverSocket_);
    if (!address) return;
    address->setNonBlocking();
    address->setEnableLookups(enableLookups_);
    Connection *connection = open(std::move(address));
    InetAddress *inet = connection->address.get();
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
  if (events & (EventHandler::Read | EventHandler::Write)) {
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
      int length = address->getInputStream()->hasRequest(head);
      if (length == 0) {
        // Each incomplete read costs a second of the wait, however long it
        // took: a client trickling its head in cannot hold the connection.
        int64_t timeout = handler->getTimeout();
        if (timeout > kShortestWait) {
          if (!self->arm(handler, EventHandler::Read, timeout - kShortestWait))
            self->sendError(connection, 500, "Could not register with Reactor");
        } else {
          Error::error("[client %s] read request timed out -- partial or no request received\n",
                       address->getRemoteHostAddress());
          self->abort(connection);
        }
      } else {
        self->takeHead(handler, connection, head, length);
      }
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
  HttpStore *store =
      HttpStore::alloc(exchange, state.bodyType, state.contentLength, contentLengthBufferLimit_,
                       request->getContentEncoding(), contentLengthLimit_);
  if (!store) {
    sendError(connection, 500, "Cannot process POST data");
    return;
  }
  exchange.setUpload(store);
  connection->bodyRead = 0;
  connection->chunkedBody = address->getInputStream()->isChunked();
  handler->setHandler(handlePostData);
  handler->setTimeout(std::max<int64_t>(connectionTimeout_, kShortestWait));
  // The body's first bytes came with the head and are buffered already.
  readBody(handler, connection);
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
  int64_t length = connection->exchange->getRequest()->getContentLength();
  char buffer[kBodyChunk];
  for (;;) {
    // Never past Content-Length: what follows belongs to the next request.
    int wanted = static_cast<int>(std::min<int64_t>(length - connection->bodyRead, kBodyChunk));
    int n = wanted > 0 ? in->readBytes(buffer, wanted) : 0;
    if (n < 0) {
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
    if (n > 0 && !store->write(buffer, n)) {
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
    // A chunked body ends with its last chunk, even short of Content-Length.
    bool lastChunk = connection->chunkedBody && !in->isChunked();
    if (connection->bodyRead >= length || lastChunk) {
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

void HttpConnector::bodyComplete(Connection *connection) {
  InetAddress *address = connection->address.get();
  HttpExchange &exchange = *connection->exchange;
  InputStream *in = address->getInputStream();
  if (!exchange.getUpload()->close()) {
    Error::error("[client %s] could not process request body -- store write error\n",
                 address->getRemoteHostAddress());
    abort(connection);
    return;
  }
  exchange.completeUpload();
  // Chunk framing still unread after Content-Length bytes (the last chunk,
  // or more data than declared) would be taken for the next request: read
  // the last chunk if it is there, else close the connection after this
  // response.
  if (connection->chunkedBody && in->isChunked() && (in->read() != -1 || in->isChunked()))
    exchange.getResponse()->setKeepAlive(false);
  // Trailer fields after the last chunk are no request either; the empty
  // line that ends the body is leading white space of the next head.
  if (connection->chunkedBody && in->peek() != -1 && in->peek() != '\r' && in->peek() != '\n')
    exchange.getResponse()->setKeepAlive(false);
  queue(connection);
}

void HttpConnector::queue(Connection *connection) {
  // From here on the connection belongs to a worker until it comes back
  // through the pipe.
  if (!dispatcher_->add(connection))
    sendError(connection, 500, "Could not add request to Dispatcher");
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
    exchange.setBlocking(true);
    context->invoke(request, response);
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
    try {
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
  }
  if (!arm(handler, EventHandler::Read, kKeepAliveTimeout)) {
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
