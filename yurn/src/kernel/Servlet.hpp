#pragma once
// A servlet: the object that answers the requests a context maps to it. An
// application derives from Servlet, overrides the handlers of the methods it
// serves and keeps in its members what those handlers need (a database pool,
// a greeting, a cache), handed to its constructor; the context holds it
// through Context::addServlet and calls it through its Wrapper, which counts
// the calls in progress and runs init and destroy once per load.
//
// A handler that a class does not override answers as a servlet without it:
// "Connection: close" and 405 "Method: %s not allowed for this URL" with the
// request's method name. init and destroy do nothing unless overridden.
//
// Handlers run on connector workers, many at once on the same object: state
// a handler changes must guard itself. init and destroy run on the thread
// that starts or stops the context (or that loads a module), never while a
// handler of the object runs.

#include <type_traits>

namespace yurn {

class HttpRequest;
class HttpResponse;
class ServletConfig;

class Servlet {
 public:
  // One bit per handler, for what a servlet has of its own.
  enum Handler : unsigned {
    kInit = 1u << 0,
    kDestroy = 1u << 1,
    kDoGet = 1u << 2,
    kDoPost = 1u << 3,
    kDoHead = 1u << 4,
    kDoPut = 1u << 5,
    kDoDelete = 1u << 6,
    kDoTrace = 1u << 7,
    kDoOptions = 1u << 8,
  };

  virtual ~Servlet() = default;
  Servlet(const Servlet &) = delete;
  Servlet &operator=(const Servlet &) = delete;

  // Once per load, before the first request of the load; what it raises
  // goes on to the loader, which then unloads the servlet.
  virtual void init(ServletConfig &config);
  // Once per load, when no handler runs any more.
  virtual void destroy();

  // One handler per method; what a handler raises goes on to the worker.
  virtual void doGet(HttpRequest &request, HttpResponse &response);
  virtual void doPost(HttpRequest &request, HttpResponse &response);
  virtual void doHead(HttpRequest &request, HttpResponse &response);
  virtual void doPut(HttpRequest &request, HttpResponse &response);
  virtual void doDelete(HttpRequest &request, HttpResponse &response);
  virtual void doTrace(HttpRequest &request, HttpResponse &response);
  virtual void doOptions(HttpRequest &request, HttpResponse &response);

  // Whether the handler for this request finishes without waiting on
  // anything (disk, network, a database, locks held for long), so that the
  // connector may run it on its event loop instead of handing it to a
  // worker. Asked by Context::isNonBlocking before the request is mapped: its
  // context is set, and the servlet path it will get is the whole request
  // path after the context path, with no path info. Called on several loops
  // at once; it must make no system call and take no lock held for long. A
  // wrong true stalls every connection of a loop: when in doubt, false.
  virtual bool isNonBlocking(const HttpRequest &) const { return false; }

  // The Handler bits of what class S overrides, seen at compile time in the
  // types of its members: a handler S inherits unchanged from Servlet is
  // still Servlet's member. An override S keeps out of reach counts too.
  template <class S>
  static constexpr unsigned handlersOf() noexcept;

 protected:
  Servlet() = default;
  // The answer of a method the servlet does not serve.
  static void methodNotAllowed(HttpRequest &request, HttpResponse &response);
};

template <class S>
constexpr unsigned Servlet::handlersOf() noexcept {
  static_assert(std::is_base_of_v<Servlet, S>, "a servlet derives from Servlet");
  unsigned handlers = 0;
  // The member's name must be written out: it cannot be a template argument.
#define YURN_SERVLET_OWNS(member, bit)                                                  \
  if constexpr (!requires { &S::member; })                                              \
    handlers |= bit;                                                                    \
  else if constexpr (!std::is_same_v<decltype(&S::member), decltype(&Servlet::member)>) \
    handlers |= bit;
  YURN_SERVLET_OWNS(init, kInit)
  YURN_SERVLET_OWNS(destroy, kDestroy)
  YURN_SERVLET_OWNS(doGet, kDoGet)
  YURN_SERVLET_OWNS(doPost, kDoPost)
  YURN_SERVLET_OWNS(doHead, kDoHead)
  YURN_SERVLET_OWNS(doPut, kDoPut)
  YURN_SERVLET_OWNS(doDelete, kDoDelete)
  YURN_SERVLET_OWNS(doTrace, kDoTrace)
  YURN_SERVLET_OWNS(doOptions, kDoOptions)
#undef YURN_SERVLET_OWNS
  return handlers;
}

}  // namespace yurn
