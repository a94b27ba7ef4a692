#include "http/HttpConnector.hpp"

#include <ev.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "event/EventLoop.hpp"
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
#include "runtime/Runtime.hpp"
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

namespace {

// What a connection's loop waits for on its behalf.
enum class State : uint8_t {
  Handshake,  // the next TLS handshake step
  Head,       // a request head
  Body,       // request body bytes
  Worker,     // nothing: a worker has the request
  Held,       // the time of a held response
  Send,       // room for the rest of the response
  Drain,      // the client's last bytes in an orderly close
};

}  // namespace

struct HttpConnector::Connection {
  Connection(Loop *home, std::unique_ptr<InetAddress> connection)
      : loop(home), address(std::move(connection)) {
    ev_io_init(&io, onIo, address->getSocket(), EV_READ);
    io.data = this;
    ev_init(&timer, onTimer);
    timer.data = this;
  }

  // Registered once for the connection's life; its interest changes only
  // between reading and writing.
  ev_io io;
  // Reset for every wait (ev_timer_again), never remade.
  ev_timer timer;
  Loop *loop;
  std::unique_ptr<InetAddress> address;
  // The request being served, from its head to the end of its response;
  // none between requests, when a connection waits with nothing more than
  // this struct and its address. Declared after the address, which it
  // refers to, so that it goes first.
  std::unique_ptr<HttpExchange> exchange;
  // Body bytes taken from the input stream (decoded from chunks, still
  // compressed for gzip).
  int64_t bodyRead = 0;
  // When the head waited for must be complete, or the body's next
  // kBodyChunk bytes have come, or the close end.
  Clock::time_point deadline;
  // What bodyRead was when the body's deadline was last set.
  int64_t bodyPaced = 0;
  // The loop's list of its connections, and the idle list the connection is
  // on (null for none).
  Connection *prev = nullptr;
  Connection *next = nullptr;
  Connection *idlePrev = nullptr;
  Connection *idleNext = nullptr;
  // Idle connections of one kind, longest waiting first.
  struct List {
    Connection *first = nullptr;
    Connection *last = nullptr;
  };
  List *idle = nullptr;
  // Bytes thrown away while closing.
  int drained = 0;
  // After the last chunk: the trailer section is being read and dropped.
  int trailerBytes = 0;
  // Bytes of the trailer line being read, line ends aside.
  int trailerLine = 0;
  State state = State::Head;
  bool chunkedBody = false;
  bool inTrailer = false;
  bool trailerFields = false;
  bool headStarted = false;
  // From queue() until it comes back from the worker.
  bool withWorker = false;
  // Counted among the connector's held responses.
  bool held = false;
};

struct HttpConnector::Loop {
  explicit Loop(HttpConnector &owner) : connector(owner) {
    ev_prepare_init(&prepare, onPrepare);
    prepare.data = this;
    ev_prepare_start(events.get(), &prepare);
  }
  ~Loop() {
    ev_prepare_stop(events.get(), &prepare);
    if (ev_is_active(&acceptor)) ev_io_stop(events.get(), &acceptor);
  }

  HttpConnector &connector;
  EventLoop events;
  // Hands the requests of one iteration to the workers, and writes out the
  // access-log lines of the iteration, before the loop waits again.
  ev_prepare prepare{};
  std::vector<Connection *> batch;
  // The access logs the iteration wrote lines to.
  std::vector<Logger *> accessLogs;
  // The listening socket's watcher, on the first loop only.
  ev_io acceptor{};
  // Idle connections: closing in order, kept alive without a byte of their
  // next request, and with a head not complete (nothing of it yet on a new
  // connection).
  Connection::List closing;
  Connection::List keptAlive;
  Connection::List heads;
  // Every connection the loop owns.
  Connection *first = nullptr;
  // Those and the ones accepted for it and not yet adopted: counted up by
  // the accepting loop, down by this one.
  std::atomic<int> connections{0};
  // The accepting loop's: connections accepted for this loop and not yet
  // posted to it.
  std::vector<EventLoop::Task> handOut;
};

namespace {

constexpr const char kCancel[] = "[client %s] cancel the request -- the server is being stopped\n";

constexpr const char kRawReply[] =
    "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: Yurn/2.1.1\r\nContent-Type: "
    "text/html\r\n\r\n<html>\r\n<head><title>%d %s</title></head>\r\n<body "
    "bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n<hr>Yurn/2.1.1\r\n</body>\r\n</html>\r\n";

// Connections taken from the listening socket in one event: the accepting
// loop serves connections of its own as well.
constexpr int kAcceptBurst = 256;

// The connections and spool files of every connector: they take the
// process's descriptors, whichever connector they came through.
std::atomic<int> connectionsTaken{0};
std::atomic<int> spoolFilesTaken{0};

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

// The CPUs the process may run on.
int cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// A request from the accepting loop to another to close one of its idle
// connections; the accepting loop waits for the answer.
struct ShedRequest {
  explicit ShedRequest(HttpConnector::Loop *loop) : loop(loop) {}
  HttpConnector::Loop *loop;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool shed = false;
};

void link(HttpConnector::Connection::List &list, HttpConnector::Connection *connection) noexcept {
  connection->idle = &list;
  connection->idlePrev = list.last;
  connection->idleNext = nullptr;
  if (list.last)
    list.last->idleNext = connection;
  else
    list.first = connection;
  list.last = connection;
}

void unlink(HttpConnector::Connection *connection) noexcept {
  HttpConnector::Connection::List *list = connection->idle;
  if (!list) return;
  if (connection->idlePrev)
    connection->idlePrev->idleNext = connection->idleNext;
  else
    list->first = connection->idleNext;
  if (connection->idleNext)
    connection->idleNext->idlePrev = connection->idlePrev;
  else
    list->last = connection->idlePrev;
  connection->idle = nullptr;
  connection->idlePrev = connection->idleNext = nullptr;
}

}  // namespace

HttpConnector::HttpConnector() = default;

HttpConnector::~HttpConnector() {
  stop();
  // Requests stop() gave up on use the pool, the loops and their connections
  // until they end.
  if (dispatcher_) {
    dispatcher_.reset();
    for (auto &loop : loops_) {
      for (const EventLoop::Task &task : loop->events.take())
        if (task.run == handBack) static_cast<Connection *>(task.data)->withWorker = false;
      while (loop->first) abort(loop->first);
    }
    teardown();
  }
}

int HttpConnector::getConnectionCount(int loop) const noexcept {
  if (loop < 0 || static_cast<size_t>(loop) >= loops_.size()) return -1;
  return loops_[static_cast<size_t>(loop)]->connections.load(std::memory_order_relaxed);
}

void HttpConnector::setPort(int port) {
  ASSERT(port >= 0);
  ASSERT(port <= 65535);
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

void HttpConnector::setReservedDescriptors(int reserved) {
  ASSERT(reserved >= 0);
  reservedDescriptors_ = reserved;
}

int HttpConnector::descriptorsInUse() noexcept {
  return connectionsTaken.load(std::memory_order_relaxed) +
         spoolFilesTaken.load(std::memory_order_relaxed);
}

void HttpConnector::setEventLoops(int loops) {
  ASSERT(loops >= 0);
  eventLoops_ = loops;
}

int HttpConnector::getQueuedRequests() const { return dispatcher_ ? dispatcher_->queued() : 0; }

int HttpConnector::getLocalPort() const noexcept {
  return serverSocket_ ? Net::getLocalPort(serverSocket_->getSocket()) : -1;
}

// Start and stop

void HttpConnector::start() {
  if (isStarted()) THROW(AssertException, "%s", "Connector already started");
  Engine *engine = engine_;
  if (!engine) THROW(AssertException, "%s", "The connector has no engine to serve");
  descriptorLimit_ = static_cast<int>(std::min<int64_t>(
      static_cast<int64_t>(Runtime::Concurrency) + reservedDescriptors_, INT_MAX));
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < static_cast<rlim_t>(descriptorLimit_))
    descriptorLimit_ = static_cast<int>(files.rlim_cur);
  share_ = std::max(1, descriptorLimit_ - OS::SPARE_DESCRIPTORS - reservedDescriptors_);
  maxHeld_ = std::max(1, share_ / kHeldShare);
  abandoned_ = 0;
  int loops = eventLoops_ > 0 ? eventLoops_ : cpus();
  Error::debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n",
               ipVersion_, getScheme(), bindAddress_ ? bindAddress_->c_str() : "*", port_,
               processors_);
  try {
    // A lane per context: a flood of one context's requests (agents' reports
    // after an outage) holds up another's (an operator's pages) by one
    // request, not by all that came before. A connection has one request at
    // most with the workers, so its requests keep their order. The flood
    // never holds the workers kept from it, as its requests may all wait for
    // the same thing (the disk) and free none for a page meanwhile.
    dispatcher_ = std::make_unique<Dispatcher<Connection>>(
        processors_, processorTimeout_, [this](Connection *connection) { process(connection); },
        [](Connection *connection) -> const void * {
          return connection->exchange->getRequest()->getContext();
        },
        processors_ / kKeptShare);
    if (secure_)
      sslServer_ =
          std::make_unique<SSLServer>(*engine, minTLSVersion_, maxTLSVersion_, ciphers_.c_str());
    serverSocket_ = std::make_unique<ServerSocket>(port_, getBindAddress(), ipVersion_);
    serverSocket_->setConnectionTimeout(
        static_cast<int>(std::min<int64_t>(connectionTimeout_, INT_MAX)));
    serverSocket_->setSecure(secure_);
    for (int i = 0; i < loops; i++) loops_.push_back(std::make_unique<Loop>(*this));
    Loop &acceptor = *loops_.front();
    ev_io_init(&acceptor.acceptor, onAccept, serverSocket_->getSocket(), EV_READ);
    acceptor.acceptor.data = &acceptor;
    ev_io_start(acceptor.events.get(), &acceptor.acceptor);
    nextLoop_ = 0;
    nextShed_ = 1;
    // The accepting loop last: the others answer it from the start.
    for (size_t i = loops_.size(); i-- > 0;) loops_[i]->events.start();
  } catch (...) {
    teardown();
    throw;
  }
  Error::debug("Connector at %s:%d runs %d event loops\n",
               bindAddress_ ? bindAddress_->c_str() : "*", port_, loops);
}

void HttpConnector::stop() {
  if (!isStarted()) return;
  Error::debug("Stopping IPv%d Connector with scheme '%s' at %s:%d\n", ipVersion_, getScheme(),
               bindAddress_ ? bindAddress_->c_str() : "*", port_);
  // From here on the connections belong to this thread, but for those with
  // a worker.
  stopLoops();
  serverSocket_->close();
  // Requests running or queued may finish first; their connections then wait
  // in their loop's queue and are closed below with all the others.
  if (!dispatcher_->stop(std::chrono::seconds(processorTimeout_))) {
    for (Connection *connection : dispatcher_->takeQueued()) connection->withWorker = false;
  }
  std::vector<Connection *> open;
  for (auto &loop : loops_) {
    // Handed over in the loop's last iteration, never queued.
    for (Connection *connection : loop->batch) connection->withWorker = false;
    loop->batch.clear();
    for (const EventLoop::Task &task : loop->events.take()) {
      auto *connection = static_cast<Connection *>(task.data);
      if (task.run == handBack) {
        connection->withWorker = false;
        // Its request ran, and what it did (an agent's report stored) stays
        // done: its answer goes out below.
        connection->state = State::Send;
      } else if (task.run == adopt) {
        // Accepted, never served.
        connection->next = loop->first;
        if (loop->first) loop->first->prev = connection;
        loop->first = connection;
      }
    }
    for (Connection *connection = loop->first; connection; connection = connection->next)
      if (connection->withWorker)
        abandoned_++;
      else
        open.push_back(connection);
  }
  // The responses of the requests that ran go out; one still held back for
  // its time is dropped, as is every request that did not run.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kSendTimeout);
  for (Connection *connection : open) {
    if (connection->state == State::Send)
      finish(connection, until);
    else
      cancel(connection);
  }
  if (abandoned_ > 0) {
    Error::error(
        "Connector at %s:%d stopped with %d request(s) still running after waiting %d seconds "
        "for them -- they are left to finish on their own\n",
        bindAddress_ ? bindAddress_->c_str() : "*", port_, abandoned_, processorTimeout_);
    // Their workers still use the pool, the loops' queues and TLS: only the
    // listening socket goes.
    serverSocket_.reset();
  } else {
    teardown();
  }
  Error::debug("Connector stopped\n");
}

void HttpConnector::stopLoops() noexcept {
  // The accepting loop first: it may wait for the others.
  for (auto &loop : loops_) loop->events.stop();
}

void HttpConnector::teardown() noexcept {
  stopLoops();
  dispatcher_.reset();
  loops_.clear();
  serverSocket_.reset();
  sslServer_.reset();
}

// Connections

void HttpConnector::forget(Connection *connection) noexcept {
  Loop &loop = *connection->loop;
  unhold(connection);
  ev_io_stop(loop.events.get(), &connection->io);
  ev_timer_stop(loop.events.get(), &connection->timer);
  unlink(connection);
  if (connection->prev)
    connection->prev->next = connection->next;
  else if (loop.first == connection)
    loop.first = connection->next;
  if (connection->next) connection->next->prev = connection->prev;
  loop.connections.fetch_sub(1, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
  connectionsTaken.fetch_sub(1, std::memory_order_relaxed);
  // Its destructors end the request (files, sessions) and shut TLS and the
  // socket down.
  std::unique_ptr<Connection> gone(connection);
}

void HttpConnector::close(Connection *connection) noexcept {
  InetAddress *address = connection->address.get();
  try {
    connection->exchange.reset();
    // Nothing to read away from a client that closed its side already.
    if (!address->getInputStream()->peerClosed() && address->shutdownOutput()) {
      connection->drained = 0;
      connection->deadline = Clock::now() + std::chrono::milliseconds(kLingerTimeout);
      connection->state = State::Drain;
      want(connection, EV_READ);
      arm(connection, kLingerTimeout);
      unlink(connection);
      link(connection->loop->closing, connection);
      return;
    }
  } catch (...) {
    // Closed at once, then.
  }
  forget(connection);
}

void HttpConnector::drain(Connection *connection) {
  if (Clock::now() < connection->deadline) {
    int fd = connection->address->getSocket();
    char bytes[kBodyChunk];
    for (;;) {
      ssize_t n = ::read(fd, bytes, sizeof bytes);
      if (n > 0) {
        connection->drained += static_cast<int>(n);
        if (connection->drained < kLingerBytes) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The timer still runs to the close's end.
        return;
      }
      break;
    }
  }
  // The end of the client's bytes, of the wait or of the budget.
  forget(connection);
}

void HttpConnector::abort(Connection *connection) noexcept {
  // The watcher goes before the descriptor.
  ev_io_stop(connection->loop->events.get(), &connection->io);
  // The request ends before the connection it refers to.
  connection->exchange.reset();
  InetAddress::abort(connection->address);
  forget(connection);
}

void HttpConnector::finish(Connection *connection, Clock::time_point until) noexcept {
  try {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    HttpExchange &exchange = *connection->exchange;
    if (left > 0 && exchange.getResponse()->getHeldUntil() <= Clock::now()) {
      exchange.setBlocking(true);
      OutputStream *out = exchange.getOutputStream();
      out->setTimeout(left);
      if (out->flush() >= 0 && out->buffered() == 0) {
        accessLog(connection);
        connection->exchange.reset();
        // In order: a reset would take with it what the client has not read
        // yet.
        connection->address->shutdownOutput();
        forget(connection);
        return;
      }
    }
  } catch (...) {
    // Dropped, then.
  }
  cancel(connection);
}

void HttpConnector::cancel(Connection *connection) noexcept {
  // One closing has no request left to cancel.
  if (connection->idle != &connection->loop->closing)
    Error::warn(kCancel, connection->address->getRemoteHostAddress());
  abort(connection);
}

void HttpConnector::want(Connection *connection, int events) noexcept {
  ev_io *io = &connection->io;
  bool same = (io->events & (EV_READ | EV_WRITE)) == events;
  if (same && ev_is_active(io)) return;
  struct ev_loop *loop = connection->loop->events.get();
  ev_io_stop(loop, io);
  if (!same) ev_io_set(io, connection->address->getSocket(), events);
  ev_io_start(loop, io);
}

void HttpConnector::arm(Connection *connection, int64_t ms) noexcept {
  connection->timer.repeat = static_cast<double>(std::max<int64_t>(ms, 1)) / 1000;
  ev_timer_again(connection->loop->events.get(), &connection->timer);
}

void HttpConnector::armUntil(Connection *connection) noexcept {
  auto left = std::chrono::ceil<std::chrono::seconds>(connection->deadline - Clock::now());
  arm(connection,
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(),
                        kShortestWait));
}

void HttpConnector::startHead(Connection *connection) {
  connection->headStarted = true;
  connection->deadline = Clock::now() + std::chrono::milliseconds(connectionTimeout_);
  unlink(connection);
  link(connection->loop->heads, connection);
}

bool HttpConnector::shed(Loop &loop) noexcept {
  for (Connection::List *list : {&loop.closing, &loop.keptAlive, &loop.heads}) {
    Connection *connection = list->first;
    if (!connection) continue;
    Error::debug("[client %s] idle connection closed to make room for new ones\n",
                 connection->address->getRemoteHostAddress());
    forget(connection);
    return true;
  }
  return false;
}

bool HttpConnector::roomToSpool(Loop &loop) noexcept {
  // Loops deciding at the same moment may each open one more: a few of the
  // spare descriptors at most. Each spool file has its connection too: with
  // at most a quarter of the share in files, slow uploads hold half of it at
  // most, and the other connections keep the rest.
  if (spoolFilesTaken.load(std::memory_order_relaxed) >= std::max(1, share_ / kSpoolShare))
    return false;
  while (descriptorsInUse() >= share_)
    if (!shed(loop)) return false;
  return true;
}

bool HttpConnector::makeRoom(bool wait) noexcept {
  if (shed(*loops_.front())) return true;
  for (size_t asked = 1; asked < loops_.size(); asked++) {
    Loop &other = *loops_[nextShed_];
    nextShed_ = nextShed_ + 1 < loops_.size() ? nextShed_ + 1 : 1;
    try {
      if (!wait) {
        // Room for the next client, not this one.
        other.events.post({[](void *data) {
                             auto *loop = static_cast<Loop *>(data);
                             loop->connector.shed(*loop);
                           },
                           &other});
        return false;
      }
      ShedRequest request(&other);
      other.events.post({shedTask, &request});
      std::unique_lock lock(request.mutex);
      request.answered.wait(lock, [&] { return request.done; });
      if (request.shed) return true;
    } catch (...) {
      return false;
    }
  }
  return false;
}

void HttpConnector::shedTask(void *data) noexcept {
  auto *request = static_cast<ShedRequest *>(data);
  bool shed = request->loop->connector.shed(*request->loop);
  std::lock_guard lock(request->mutex);
  request->done = true;
  request->shed = shed;
  // Under the lock: the waiter frees the request as soon as it sees it done.
  request->answered.notify_one();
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

// The loops' callbacks

void HttpConnector::onAccept(struct ev_loop *, ev_io *watcher, int) noexcept {
  auto *loop = static_cast<Loop *>(watcher->data);
  try {
    loop->connector.accept(*loop);
  } catch (const Exception &e) {
    Error::error("Accepting a connection failed -- %s: %s\n", e.name(), e.message());
  } catch (...) {
    Error::error("Accepting a connection failed -- unknown exception\n");
  }
}

void HttpConnector::onIo(struct ev_loop *loop, ev_io *watcher, int) noexcept {
  auto *connection = static_cast<Connection *>(watcher->data);
  HttpConnector &self = connection->loop->connector;
  try {
    switch (connection->state) {
      case State::Handshake:
        self.handshake(connection);
        break;
      case State::Head:
        self.readRequest(connection, false);
        break;
      case State::Body:
        self.readBody(connection);
        break;
      case State::Send:
        self.sendResponse(connection);
        break;
      case State::Drain:
        self.drain(connection);
        break;
      case State::Worker:
        // Bytes or the end of a client waited on by nobody: the watcher
        // rests until the response is ready, not to be woken again and again.
        ev_io_stop(loop, watcher);
        break;
      case State::Held:
        self.watchHeld(connection);
        break;
    }
  } catch (...) {
    self.fail(connection, "the connection's event");
  }
}

void HttpConnector::onTimer(struct ev_loop *, ev_timer *watcher, int) noexcept {
  auto *connection = static_cast<Connection *>(watcher->data);
  HttpConnector &self = connection->loop->connector;
  InetAddress *address = connection->address.get();
  try {
    switch (connection->state) {
      case State::Handshake:
        Error::debug("[client %s] -- SSL accept timed out\n", address->getRemoteHostAddress());
        self.abort(connection);
        break;
      case State::Head:
        self.readRequest(connection, true);
        break;
      case State::Body:
        self.awaitBody(connection);
        break;
      case State::Send:
        Error::error("[client %s] could not send a full response -- write timed out\n",
                     address->getRemoteHostAddress());
        self.abort(connection);
        break;
      case State::Drain:
        self.forget(connection);
        break;
      case State::Held:
        self.respond(connection);
        break;
      case State::Worker:
        // A worker takes as long as its servlet does.
        break;
    }
  } catch (...) {
    self.fail(connection, "the connection's timer");
  }
}

void HttpConnector::onPrepare(struct ev_loop *, ev_prepare *watcher, int) noexcept {
  auto *loop = static_cast<Loop *>(watcher->data);
  // Before a wait that may be long, so that the lines are in the file once
  // their answers are out; a flood's lines go in one write an iteration.
  for (Logger *logger : loop->accessLogs) logger->flush();
  loop->accessLogs.clear();
  if (loop->batch.empty()) return;
  HttpConnector &self = loop->connector;
  bool queued = false;
  try {
    queued = self.dispatcher_->addAll(loop->batch);
  } catch (...) {
  }
  if (queued) {
    loop->batch.clear();
    return;
  }
  std::vector<Connection *> refused;
  refused.swap(loop->batch);
  for (Connection *connection : refused) {
    connection->withWorker = false;
    try {
      self.sendError(connection, 500, "Could not add request to Dispatcher");
    } catch (...) {
      self.fail(connection, "the hand-over to a worker");
    }
  }
}

// Accepting

void HttpConnector::accept(Loop &loop) {
  std::function<bool()> room = [this] { return makeRoom(true); };
  for (int burst = 0; burst < kAcceptBurst; burst++) {
    std::unique_ptr<InetAddress> address = Net::accept(*serverSocket_, room);
    if (!address) break;
    // Beyond their share, connections would take the descriptors kept for
    // the process's own files and the application's: an idle one makes way,
    // or this one goes.
    bool refused = address->getSocket() >= descriptorLimit_;
    if (!refused && descriptorsInUse() >= share_) refused = !makeRoom(true);
    if (refused) {
      Error::error("Could not take a new connection -- Reached max concurrent connection\n");
      InetAddress::abort(address);
      continue;
    }
    // Descriptors are handed out lowest first: one this high means nearly all
    // are in use, and the next client will need one too.
    if (address->getSocket() >= descriptorLimit_ - OS::SPARE_DESCRIPTORS) makeRoom(false);
    address->setNonBlocking();
    address->setEnableLookups(enableLookups_);
    Loop &home = homeForNext();
    auto connection = std::make_unique<Connection>(&home, std::move(address));
    home.connections.fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    connectionsTaken.fetch_add(1, std::memory_order_relaxed);
    if (&home == &loop)
      adopt(connection.release());
    else
      home.handOut.push_back({adopt, connection.release()});
  }
  // One wake-up per loop for the whole burst.
  for (auto &other : loops_) {
    if (other->handOut.empty()) continue;
    other->events.post(other->handOut);
    other->handOut.clear();
  }
}

// Turn by turn alone, the loops drift apart as clients come and go: one with
// a few more kept-alive clients than another stays the busiest while the
// other waits for work.
HttpConnector::Loop &HttpConnector::homeForNext() noexcept {
  size_t count = loops_.size();
  size_t home = nextLoop_;
  int fewest = loops_[home]->connections.load(std::memory_order_relaxed);
  for (size_t step = 1; step < count && fewest > 0; step++) {
    size_t i = nextLoop_ + step < count ? nextLoop_ + step : nextLoop_ + step - count;
    int held = loops_[i]->connections.load(std::memory_order_relaxed);
    if (held < fewest) {
      home = i;
      fewest = held;
    }
  }
  nextLoop_ = home + 1 < count ? home + 1 : 0;
  return *loops_[home];
}

void HttpConnector::adopt(void *data) noexcept {
  auto *connection = static_cast<Connection *>(data);
  Loop &loop = *connection->loop;
  HttpConnector &self = loop.connector;
  connection->next = loop.first;
  if (loop.first) loop.first->prev = connection;
  loop.first = connection;
  InetAddress *address = connection->address.get();
  try {
    connection->deadline = Clock::now() + std::chrono::milliseconds(self.connectionTimeout_);
    link(loop.heads, connection);
    if (self.secure_) {
      address->setSSL(
          self.sslServer_->newConnection(address->getSocket(), address->getRemoteHostAddress()));
      connection->state = State::Handshake;
      self.handshake(connection);
    } else {
      connection->state = State::Head;
      self.want(connection, EV_READ);
      self.armUntil(connection);
    }
  } catch (...) {
    self.fail(connection, "accept");
  }
}

void HttpConnector::handshake(Connection *connection) {
  InetAddress *address = connection->address.get();
  if (Clock::now() >= connection->deadline) {
    // A handshake in small steps has no more time than a head.
    Error::debug("[client %s] -- SSL accept timed out\n", address->getRemoteHostAddress());
    abort(connection);
    return;
  }
  int step = SSL::accept(*address->getSSL());
  if (step == SSL::kDone) {
    connection->state = State::Head;
    want(connection, EV_READ);
    // Decrypted bytes may wait in TLS already, with no event to announce them.
    readRequest(connection, false);
  } else if (step == SSL::kWantRead || step == SSL::kWantWrite) {
    want(connection, step == SSL::kWantRead ? EV_READ : EV_WRITE);
    arm(connection, kHandshakeTimeout);
  } else {
    abort(connection);
  }
}

// Reading the request

void HttpConnector::readRequest(Connection *connection, bool timedOut) {
  InetAddress *address = connection->address.get();
  if (!timedOut) {
    char *head = nullptr;
    InputStream *in = address->getInputStream();
    int length = in->hasRequest(head);
    if (length == 0) {
      // The head's deadline runs from its first byte, however its bytes
      // trickle in: a client cannot hold the connection by sending slowly.
      if (!connection->headStarted && in->buffered() > 0) startHead(connection);
      if (Clock::now() < connection->deadline) {
        armUntil(connection);
      } else {
        Error::error("[client %s] read request timed out -- partial or no request received\n",
                     address->getRemoteHostAddress());
        abort(connection);
      }
    } else {
      unlink(connection);
      takeHead(connection, head, length);
    }
  } else if (auto left = connection->deadline - Clock::now(); left > Clock::duration::zero()) {
    arm(connection, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  } else if (address->getKeepAlive() == InetAddress::kKeepAlive) {
    sendError(connection, 408, nullptr);
  } else {
    abort(connection);
  }
}

void HttpConnector::takeHead(Connection *connection, char *head, int length) {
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
    parseRequest(connection, head, length);
  }
}

void HttpConnector::parseRequest(Connection *connection, char *head, int length) {
  InetAddress *address = connection->address.get();
  connection->exchange = std::make_unique<HttpExchange>(*address, &chunks_);
  HttpExchange &exchange = *connection->exchange;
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
    if (context->isNonBlocking(*request)) {
      // Nothing here waits: the loop answers it itself.
      serve(connection);
      Thread::RequestArena = nullptr;
      Thread::SSLClientConfig = nullptr;
      respond(connection);
    } else {
      queue(connection);
    }
    return;
  }
  // Servlets take the bodies of POST and PUT only. Any other body is read
  // and dropped all the same: left unread, it would pass for the next
  // request on the connection.
  int method = request->method();
  if (method == HttpRequest::kPost || method == HttpRequest::kPut) {
    // A chunked body tells its length at its end: room for the most it may be.
    int64_t length = state.chunked ? contentLengthLimit_ : state.contentLength;
    if (length > contentLengthBufferLimit_ && !roomToSpool(*connection->loop)) {
      sendError(connection, 503, "Too many uploads in progress");
      return;
    }
    HttpStore *store =
        HttpStore::alloc(exchange, state.bodyType, length, contentLengthBufferLimit_,
                         request->getContentEncoding(), contentLengthLimit_, &spoolFilesTaken);
    if (!store) {
      sendError(connection, 500, "Cannot process POST data");
      return;
    }
    exchange.setUpload(store);
  }
  connection->bodyRead = 0;
  paceBody(connection);
  connection->chunkedBody = state.chunked;
  connection->inTrailer = false;
  connection->trailerBytes = 0;
  connection->trailerLine = 0;
  connection->trailerFields = false;
  connection->state = State::Body;
  armUntil(connection);
  if (!sendContinue(connection)) return;
  // The body's first bytes came with the head and are buffered already.
  readBody(connection);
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

void HttpConnector::readBody(Connection *connection) {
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
      readTrailer(connection);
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
    if (connection->bodyRead - connection->bodyPaced >= kBodyChunk) paceBody(connection);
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
      awaitBody(connection);
      return;
    }
  }
}

void HttpConnector::readTrailer(Connection *connection) {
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
  awaitBody(connection);
}

void HttpConnector::paceBody(Connection *connection) noexcept {
  connection->bodyPaced = connection->bodyRead;
  connection->deadline = Clock::now() + std::chrono::milliseconds(
                                            std::max<int64_t>(connectionTimeout_, kShortestWait));
}

void HttpConnector::awaitBody(Connection *connection) {
  if (Clock::now() < connection->deadline) {
    armUntil(connection);
    return;
  }
  Error::error("[client %s] could not read request body -- read timed out\n",
               connection->address->getRemoteHostAddress());
  abort(connection);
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
  // through the loop's queue; the batch goes before the loop waits again.
  connection->state = State::Worker;
  connection->withWorker = true;
  connection->loop->batch.push_back(connection);
}

// Working

void HttpConnector::serve(Connection *connection) noexcept {
  HttpExchange &exchange = *connection->exchange;
  HttpRequest *request = exchange.getRequest();
  HttpResponse *response = exchange.getResponse();
  bool worker = connection->withWorker;
  try {
    Thread::RequestArena = exchange.getArena();
    Context *context = request->getContext();
    Host *host = context->getHost();
    Thread::SSLClientConfig = host ? host->getSSLClientConfig() : nullptr;
    request->parseStore();
    if (request->hasTooManyParameters()) {
      response->sendError(413, "Too many request parameters");
    } else {
      // On the loop nothing may wait for the client: what the servlet
      // writes stays buffered until respond().
      if (worker)
        exchange.setBlocking(true);
      else
        exchange.getOutputStream()->hold(true);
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
  if (worker)
    exchange.setBlocking(false);
  else
    exchange.getOutputStream()->hold(false);
}

void HttpConnector::process(Connection *connection) noexcept {
  serve(connection);
  // What the socket takes at once leaves from here, without waiting: the
  // loop, which many connections share, then only sends the rest. A held
  // response waits there for its time instead.
  HttpExchange &exchange = *connection->exchange;
  if (exchange.getResponse()->getHeldUntil() <= Clock::now()) exchange.getOutputStream()->flush();
  Thread::RequestArena = nullptr;
  Thread::SSLClientConfig = nullptr;
  try {
    connection->loop->events.post({handBack, connection});
  } catch (...) {
    // The loop's queue could not grow: the connection stays with its loop,
    // closed when the connector stops.
    Error::error("Failed handing a request back to its event loop\n");
  }
}

void HttpConnector::handBack(void *data) noexcept {
  auto *connection = static_cast<Connection *>(data);
  HttpConnector &self = connection->loop->connector;
  connection->withWorker = false;
  try {
    self.respond(connection);
  } catch (...) {
    self.fail(connection, "the response's return");
  }
}

// Sending the response

void HttpConnector::respond(Connection *connection) {
  auto until = connection->exchange->getResponse()->getHeldUntil();
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  // A timer that fires early holds it again for the rest. Beyond the most
  // held at once the response goes now: a refusal either way.
  if (wait.count() > 0 && !connection->held) {
    if (held_.fetch_add(1, std::memory_order_relaxed) < maxHeld_)
      connection->held = true;
    else
      held_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (wait.count() > 0 && connection->held) {
    // Held, the session would stay in use and could not give way to a new
    // one: a stranger holding answers on many connections could keep every
    // login form out of a full table.
    connection->exchange->endSession();
    connection->state = State::Held;
    // Its client's close is seen meanwhile: a client gone frees its
    // descriptor now, not after the hold.
    want(connection, EV_READ);
    arm(connection, wait.count());
    return;
  }
  unhold(connection);
  connection->state = State::Send;
  // The socket can almost always take the response at once: try before
  // waiting for room.
  sendResponse(connection);
}

void HttpConnector::watchHeld(Connection *connection) {
  InetAddress *address = connection->address.get();
  int taken = address->getInputStream()->readAhead();
  if (taken >= 0) return;
  // A client that sent more than the read buffer holds, unasked, is
  // dropped as well: left unread, its close would not be seen. What the
  // response stands for (a failure) is counted already.
  Error::debug("[client %s] %s while its response was held -- connection dropped\n",
               address->getRemoteHostAddress(),
               taken == -2 ? "filled the read buffer" : "closed the connection");
  unhold(connection);
  close(connection);
}

void HttpConnector::unhold(Connection *connection) noexcept {
  if (!connection->held) return;
  connection->held = false;
  held_.fetch_sub(1, std::memory_order_relaxed);
}

void HttpConnector::sendResponse(Connection *connection) {
  InetAddress *address = connection->address.get();
  OutputStream *out = connection->exchange->getOutputStream();
  if (out->flush() >= 0) {
    if (out->buffered() == 0) {
      endResponse(connection);
    } else {
      want(connection, EV_WRITE);
      arm(connection, kSendTimeout);
    }
    return;
  }
  HttpRequest *request = connection->exchange->getRequest();
  char duration[16];
  Error::error(
      "[client %s] could not send full response -- connection was closed (\"%s %s %s\" "
      "request handled in %s)\n",
      address->getRemoteHostAddress(), std::string(request->getMethod()).c_str(),
      std::string(request->getRequestURI()).c_str(), std::string(request->getProtocol()).c_str(),
      handledIn(duration, request->getTimestamp()));
  abort(connection);
}

void HttpConnector::endResponse(Connection *connection) {
  InetAddress *address = connection->address.get();
  accessLog(connection);
  if (!connection->exchange->getResponse()->getKeepAlive()) {
    close(connection);
    return;
  }
  connection->exchange.reset();
  address->release();
  connection->state = State::Head;
  connection->headStarted = false;
  connection->deadline = Clock::now() + std::chrono::milliseconds(kKeepAliveTimeout);
  want(connection, EV_READ);
  armUntil(connection);
  InputStream *in = address->getInputStream();
  if (in->readable()) {
    // The client sent the next request already: no readable event announces
    // bytes that are buffered. It is read in this iteration, after the
    // events already due, and not from inside this call, which a long
    // pipeline would nest deeply.
    ev_feed_event(connection->loop->events.get(), &connection->io, EV_READ);
    return;
  }
  // Idle until the next request: address->release() gave the read buffer
  // back and dropped the output stream.
  link(connection->loop->keptAlive, connection);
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
    char date[Time::kLogDateSize];
    Time::logDate(date);
    std::string user(request->getRemoteUser().value_or("-"));
    std::string referer(request->getHeader("Referer").value_or("-"));
    std::string agent(request->getHeader("User-Agent").value_or("-"));
    // Every loop writes access lines: through the logger's lock.
    logger->log(
        "%s - %s %s \"%s %s %s\" %d %lld \"%s\" \"%s\" %lld\n", address->getRemoteHostName(),
        user.c_str(), date, std::string(request->getMethod()).c_str(),
        std::string(request->getRequestURI()).c_str(), std::string(request->getProtocol()).c_str(),
        response->getStatus(), static_cast<long long>(response->getBytesWritten()), referer.c_str(),
        agent.c_str(), static_cast<long long>(Time::milli() - request->getTimestamp()));
    std::vector<Logger *> &written = connection->loop->accessLogs;
    if (std::find(written.begin(), written.end(), logger) == written.end())
      written.push_back(logger);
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
  Time::httpDate(date);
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
