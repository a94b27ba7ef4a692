/*
 * Checks the path of a request through filters to a servlet, and how forward and include send it
 * on to another servlet. Filters and handlers add steps to the shared Trace, and the tests take
 * the steps and compare them with the expected ones. ChainTest builds a FilterChain by hand around
 * one servlet, while DispatchTest registers servlets with a Context and enters through invoke().
 * Because the trace is shared, each of the two fixtures empties it before a test starts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/AuthFilter.hpp"
#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"
#include "filter/RequestDispatcher.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Wrapper.hpp"
#include "server/Builtins.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

using Steps = std::vector<std::string>;

// The name is added before the request is passed on, so the trace shows the filters in the order
// in which the request enters them.
void passOn(const char *name, HttpRequest &request, HttpResponse &response, FilterChain &chain) {
  Trace::add(name);
  chain.doFilter(request, response);
}

// A filter that traces its name and lets the request go on.
std::unique_ptr<Filter> passing(const char *name) {
  // The lambda keeps the pointer and not a copy of the text, so name must outlive the filter. The
  // callers pass string literals.
  return std::make_unique<FunctionFilter>(
      name, [name](HttpRequest &q, HttpResponse &r, FilterChain &c) { passOn(name, q, r, c); });
}

// A handler for every method, each tracing its method name.
class EveryMethod : public Servlet {
 public:
  void doGet(HttpRequest &, HttpResponse &) override { Trace::add("GET"); }
  void doPost(HttpRequest &, HttpResponse &) override { Trace::add("POST"); }
  void doHead(HttpRequest &, HttpResponse &) override { Trace::add("HEAD"); }
  void doPut(HttpRequest &, HttpResponse &) override { Trace::add("PUT"); }
  void doDelete(HttpRequest &, HttpResponse &) override { Trace::add("DELETE"); }
  void doTrace(HttpRequest &, HttpResponse &) override { Trace::add("TRACE"); }
  void doOptions(HttpRequest &, HttpResponse &) override { Trace::add("OPTIONS"); }
};

class ChainTest : public testing::Test {
 protected:
  // Throws away steps left over from an earlier test.
  void SetUp() override { Trace::take(); }
  void add(std::unique_ptr<Filter> filter) {
    // The pointer is taken before the move below, which leaves filter null.
    filters_.append(filter.get());
    owned_.push_back(std::move(filter));
  }
  // Sends one request through a new chain, since a chain is walked by one request. The status is
  // copied out because the response ends with the pass, and taking the trace empties it for the
  // next run.
  Steps run(int method) {
    Pass pass("/x", method);
    FilterChain chain(filters_, &servlet_);
    chain.doFilter(*pass.request, *pass.response);
    status_ = pass.response->getStatus();
    return Trace::take();
  }

  Wrapper servlet_{"Target", std::make_unique<EveryMethod>()};
  // Holds plain pointers for the chain; owned_ keeps the filters alive. Both grow together in
  // add().
  List<Filter *> filters_;
  std::vector<std::unique_ptr<Filter>> owned_;
  int status_ = 0;
};

TEST_F(ChainTest, EachMethodNumberReachesItsHandlerAndOthersReachNothing) {
  // The numbers 7 and -1 belong to no handler. They must leave the trace empty and the status at
  // 200, so an unknown method raises no error at this level.
  struct Case {
    int method;
    Steps steps;
  } cases[] = {
      {HttpRequest::kGet, {"GET"}},
      {HttpRequest::kPost, {"POST"}},
      {HttpRequest::kHead, {"HEAD"}},
      {HttpRequest::kPut, {"PUT"}},
      {HttpRequest::kDelete, {"DELETE"}},
      {HttpRequest::kTrace, {"TRACE"}},
      {HttpRequest::kOptions, {"OPTIONS"}},
      {7, {}},
      {-1, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.method), c.steps) << c.method;
    EXPECT_EQ(status_, 200) << c.method;
  }
}

TEST_F(ChainTest, FiltersRunInListOrderBeforeTheServlet) {
  // The AuthFilter adds no step of its own. With nothing set up for it here, it must let the
  // request through to "A".
  add(std::make_unique<AuthFilter>());
  add(passing("A"));
  add(passing("B"));
  EXPECT_EQ(run(HttpRequest::kPost), (Steps{"A", "B", "POST"}));
}

TEST_F(ChainTest, FilterThatAnswersStopsTheChain) {
  // This filter does not call doFilter() on the chain, and that alone stops the request: neither
  // the next filter nor the servlet runs, and its 403 remains the answer.
  add(std::make_unique<FunctionFilter>("Gate",
                                       [](HttpRequest &, HttpResponse &response, FilterChain &) {
                                         Trace::add("Gate");
                                         response.sendError(403, "%s", "no");
                                       }));
  add(passing("Never"));
  EXPECT_EQ(run(HttpRequest::kGet), Steps{"Gate"});
  EXPECT_EQ(status_, 403);
}

TEST_F(ChainTest, FiltersCanAskForTheTargetServletsName) {
  add(std::make_unique<FunctionFilter>("Ask", [](HttpRequest &q, HttpResponse &r, FilterChain &c) {
    // The name is available while the filters run, before the servlet itself has been reached.
    Trace::add(c.servletName());
    c.doFilter(q, r);
  }));
  EXPECT_EQ(run(HttpRequest::kGet), (Steps{"Target", "GET"}));
}

TEST(FilterTest, ArgumentsAreChecked) {
  auto doFilter = [](HttpRequest &, HttpResponse &, FilterChain &) {};
  EXPECT_EQ(messageOf([&] { FunctionFilter(nullptr, doFilter); }), "Filter name is missing");
  List<Filter *> none;
  // A chain may have no filters but must have a servlet, as the servlet is where it ends.
  EXPECT_EQ(messageOf([&] { FilterChain(none, nullptr); }), "The filter chain has no servlet");
  EXPECT_STREQ(AuthFilter().getName(), "Auth");
}

// A context with servlets that forward and include, each printing its name.
class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    Trace::take();
    Builtins::install(context_);
    // Each trip through the context's chain leaves one "filter" step, so counting them shows how
    // often the chain was entered.
    context_.addFilter(passing("filter"));
    // Serves as the target of the dispatches. It records what a servlet sees there: its own URI,
    // the attributes describing the original request, and whether a forward or an include is in
    // progress.
    servlet("Target", "/target", [](HttpRequest &request, HttpResponse &response) {
      response.getOutputStream()->print("target");
      Trace::add("uri=" + std::string(request.getRequestURI()));
      for (const char *name :
           {"servlet.request_uri", "servlet.context_path", "servlet.servlet_path",
            "servlet.path_info", "servlet.query_string"}) {
        // "(absent)" tells an attribute that was not set from one set to an empty text, which
        // shows as nothing after the equals sign.
        Trace::add(std::string(name) + "=" +
                   std::string(request.getAttribute(name).value_or("(absent)")));
      }
      Trace::add(std::string("forward=") + (response.isProcessingForward() ? "on" : "off") +
                 " include=" + (response.isProcessingInclude() ? "on" : "off"));
    });
    servlet("Forward", "/forward/*", [](HttpRequest &request, HttpResponse &response) {
      // Still in the buffer when forward() is called, so it must vanish from the answer.
      response.getOutputStream()->print("partial");
      RequestDispatcher *dispatcher = request.getRequestDispatcher("/target");
      Trace::add(dispatcher->forward() ? "forwarded" : "refused");
    });
    servlet("Late", "/late", [](HttpRequest &request, HttpResponse &response) {
      response.getOutputStream()->print("committed");
      // After the commit the output can no longer be taken back, which is why the forward that
      // follows has to be refused.
      response.commit();
      Trace::add(request.getRequestDispatcher("/target")->forward() ? "forwarded" : "refused");
    });
    servlet("Include", "/include", [](HttpRequest &request, HttpResponse &response) {
      response.getOutputStream()->print("before ");
      EXPECT_TRUE(request.getRequestDispatcher("/middle")->include());
      response.getOutputStream()->print(" after");
      // Recorded after the include has returned, to show that its state has been cleared for the
      // rest of this handler.
      Trace::add(std::string("include=") + (response.isProcessingInclude() ? "on" : "off"));
    });
    servlet("Middle", "/middle", [](HttpRequest &request, HttpResponse &response) {
      // This include runs inside the one started by "/include". Its end must not clear the state
      // that the outer one still needs.
      request.getRequestDispatcher("/target")->include();
      // Still inside the outer include: the headers stay locked.
      response.setHeader("X-Middle", "set");
    });
  }
  void servlet(const char *name, const char *pattern, FunctionServlet::Handler doGet) {
    context_.addServlet(name, pattern, std::make_unique<FunctionServlet>(std::move(doGet)));
  }
  // Runs one request through the context and returns its output. The header check is stored in a
  // member because the response is gone once the pass ends.
  std::string get(const char *uri) {
    Pass pass(uri);
    pass.request->setContext(&context_);
    context_.invoke(pass.request, pass.response);
    middleHeader_ = pass.response->getHeader("X-Middle").has_value();
    return pass.output();
  }

  Context context_;
  bool middleHeader_ = false;
};

TEST_F(DispatchTest, ForwardRunsTheWholeChainAgainAndReplacesTheBufferedAnswer) {
  std::string output = get("/forward/extra");
  EXPECT_NE(output.find("target"), std::string::npos);
  EXPECT_EQ(output.find("partial"), std::string::npos);
  EXPECT_EQ(
      Trace::take(),
      (Steps{"filter", "filter", "uri=/target", "servlet.request_uri=/forward/extra",
             "servlet.context_path=", "servlet.servlet_path=/forward", "servlet.path_info=/extra",
             "servlet.query_string=(absent)", "forward=on include=off", "forwarded"}));
}

TEST_F(DispatchTest, ForwardWithoutPathInfoLeavesItsAttributeAbsent) {
  // An exact pattern leaves nothing over for a path info, so the attribute must be missing and not
  // empty.
  servlet("Plain", "/plain", [](HttpRequest &request, HttpResponse &) {
    request.getRequestDispatcher("/target")->forward();
  });
  get("/plain");
  Steps steps = Trace::take();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "servlet.path_info=(absent)"), steps.end());
}

TEST_F(DispatchTest, ForwardAfterCommitIsRefusedAndChangesNothing) {
  std::string output = get("/late");
  EXPECT_NE(output.find("committed"), std::string::npos);
  EXPECT_EQ(output.find("target"), std::string::npos);
  // A single "filter" step shows that the refusal comes before the target's chain is entered.
  EXPECT_EQ(Trace::take(), (Steps{"filter", "refused"}));
}

TEST_F(DispatchTest, IncludeAddsTheTargetsOutputAndNestedIncludesKeepTheLock) {
  std::string output = get("/include");
  EXPECT_NE(output.find("before target after"), std::string::npos);
  // The header set by the middle servlet must not arrive: an included servlet may add output, but
  // the headers belong to the caller.
  EXPECT_FALSE(middleHeader_);
  Steps steps = Trace::take();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "forward=off include=on"), steps.end());
  // The last step comes from the outer servlet, after both includes have ended.
  EXPECT_EQ(steps.back(), "include=off");
}

TEST(RequestDispatcherTest, ArgumentsAreChecked) {
  Pass pass("/x");
  // The first argument is the calling request and the second the dispatched one. Each is checked
  // separately, with its own message.
  EXPECT_EQ(messageOf([&] { RequestDispatcher::alloc(pass.request, nullptr); }),
            "The dispatched request is missing");
  EXPECT_EQ(messageOf([&] { RequestDispatcher::alloc(nullptr, pass.request); }),
            "The calling request is missing");
}

}  // namespace
