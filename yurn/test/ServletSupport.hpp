#pragma once
// What the container tests share: one request pass (a request and its
// response in an arena, the response's bytes going into a pipe), a trace
// that filters and servlets of a test write to, servlets and filters made of
// functions, and for tests behind a real connector the reactor loop on a
// thread of its own and raw HTTP clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"
#include "http/HttpExchange.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Servlet.hpp"
#include "net/InetAddress.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"

namespace yurn::test {

// One request for uri with method, its response, and the pipe the response
// is written to; the thread's request arena while it lives.
class Pass {
 public:
  explicit Pass(const char *uri, int method = HttpRequest::kGet) {
    if (pipe(fds_) != 0) ADD_FAILURE() << "no pipe";
    request = HttpRequest::alloc(&arena);
    response = HttpResponse::alloc(&arena);
    request->setResponse(response);
    response->setRequest(request);
    request->setRequestURI(uri);
    request->setMethod(method);
    request->setProtocol("HTTP/1.1");
    response->setOutputStream(OutputStream::alloc(&arena, fds_[1]));
    saved_ = Thread::RequestArena;
    Thread::RequestArena = &arena;
  }
  ~Pass() {
    Thread::RequestArena = saved_;
    HttpExchange::end(*request, response);
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  Pass(const Pass &) = delete;
  Pass &operator=(const Pass &) = delete;

  // Finalizes the response and gives everything written: head and body.
  std::string output() {
    response->finalize();
    response->getOutputStream()->flush();
    close(fds_[1]);
    fds_[1] = -1;
    return readAll(fds_[0]).first;
  }

  Arena arena;
  HttpRequest *request;
  HttpResponse *response;

 private:
  int fds_[2] = {-1, -1};
  Arena *saved_;
};

// What the filters and servlets of a test did, in order; any thread may add.
class Trace {
 public:
  static void add(const std::string &step) {
    std::lock_guard guard(mutex_);
    steps_.push_back(step);
  }
  static std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::string> steps_;
};

// A servlet with no handler of its own: every method answers 405.
class IdleServlet : public Servlet {};

// A servlet whose GET and POST handlers are the functions it was given; a
// method without one answers as Servlet's own.
class FunctionServlet : public Servlet {
 public:
  using Handler = std::function<void(HttpRequest &request, HttpResponse &response)>;
  explicit FunctionServlet(Handler get, Handler post = nullptr)
      : get_(std::move(get)), post_(std::move(post)) {}
  void doGet(HttpRequest &request, HttpResponse &response) override {
    get_ ? get_(request, response) : Servlet::doGet(request, response);
  }
  void doPost(HttpRequest &request, HttpResponse &response) override {
    post_ ? post_(request, response) : Servlet::doPost(request, response);
  }

 private:
  Handler get_;
  Handler post_;
};

// A FunctionServlet over handlers that take request and response by address;
// NULL for a method it does not serve.
inline std::unique_ptr<FunctionServlet> calling(void (*get)(HttpRequest *, HttpResponse *),
                                                void (*post)(HttpRequest *,
                                                             HttpResponse *) = nullptr) {
  auto call = [](void (*handler)(HttpRequest *, HttpResponse *)) -> FunctionServlet::Handler {
    if (handler == nullptr) return nullptr;
    return
        [handler](HttpRequest &request, HttpResponse &response) { handler(&request, &response); };
  };
  return std::make_unique<FunctionServlet>(call(get), call(post));
}

// A filter whose work is the function it was given.
class FunctionFilter : public Filter {
 public:
  using Work = std::function<void(HttpRequest &, HttpResponse &, FilterChain &)>;
  FunctionFilter(const char *name, Work work) : Filter(name), work_(std::move(work)) {}
  void doFilter(HttpRequest &request, HttpResponse &response, FilterChain &chain) override {
    work_(request, response, chain);
  }

 private:
  Work work_;
};

// Starts the process's reactor loop on loop; whether it turned within
// kPatience.
inline bool startReactorLoop(std::thread &loop) {
  loop = std::thread([] { Reactor::getInstance()->start(); });
  std::promise<void> running;
  Timer *timer = Reactor::getInstance()->createTimer();
  timer->setData(&running);
  timer->setHandler([](Timer *t) { static_cast<std::promise<void> *>(t->getData())->set_value(); });
  Reactor::getInstance()->scheduleTimer(timer, 0, 0);
  return running.get_future().wait_for(std::chrono::milliseconds(kPatience)) ==
         std::future_status::ready;
}

// Stops the reactor loop started on loop, if it was.
inline void stopReactorLoop(std::thread &loop) {
  if (!loop.joinable()) return;
  Reactor::getInstance()->stop();
  loop.join();
}

// A reply as read off the connection, not decoded.
struct Reply {
  int status = 0;  // 0: no whole status line came
  std::string head;
  std::string body;

  explicit Reply(const std::string &raw) {
    size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return;
    status = std::stoi(raw.substr(9, 3));
    head = raw.substr(0, end + 2);
    body = raw.substr(end + 4);
  }
  // The value of a header line, "<none>" when absent.
  std::string header(const std::string &name) const {
    std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch match;
    return std::regex_search(head, match, line) ? match[1].str() : "<none>";
  }
};

// The text of a request to the loopback port that asks the server to close
// the connection after it; a POST says how long body is.
inline std::string requestText(int port, const std::string &method, const std::string &path,
                               const std::string &extra = "", const std::string &body = "") {
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra;
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// Sends request on a connection of its own to the loopback port and reads
// the reply up to the server's close.
inline Reply sendAndRead(int port, const std::string &request) {
  Fd client = connectTo(4, port);
  EXPECT_GE(client.get(), 0);
  EXPECT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return Reply(readAll(client.get()).first);
}

// One request to the loopback port on a connection of its own.
inline Reply ask(int port, const std::string &method, const std::string &path,
                 const std::string &extra = "", const std::string &body = "") {
  return sendAndRead(port, requestText(port, method, path, extra, body));
}

// A connection to the server's port 8080 from 127.0.0.1:40000 over a local
// socket pair, as the connector makes one; client is the peer's end.
struct Connected {
  Fd client;
  std::unique_ptr<InetAddress> connection;
};
inline Connected connected() {
  Pair pair = socketPair();
  socklen_t length;
  struct sockaddr_storage peer = loopback(4, 40000, &length);
  auto connection = std::make_unique<InetAddress>(
      8080, pair.b.release(), reinterpret_cast<struct sockaddr *>(&peer), length, false);
  return {std::move(pair.a), std::move(connection)};
}

// The request's parameters as name=value joined by '&', in the order they
// were added (for distinct names).
inline std::string parametersOf(HttpRequest *request) {
  std::vector<std::string> pairs;
  request->getParameterMap().map([&](const char *name, const char *value) {
    pairs.insert(pairs.begin(), name + std::string("=") + value);
  });
  std::string all;
  for (const std::string &pair : pairs) all += (all.empty() ? "" : "&") + pair;
  return all;
}

}  // namespace yurn::test
