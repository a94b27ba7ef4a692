#pragma once
// What the container tests share: one request pass (a request and its
// response in an arena, the response's bytes going into a pipe), and a trace
// that filters and servlets of a test write to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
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
    request->end();
    HttpResponse::release(response);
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

}  // namespace yurn::test
