/*
 * Exercises the life of servlets from loading to unloading, with real shared objects and with
 * servlets built in the test. LoaderTest sets up a context over a scratch directory; install puts
 * a module there, request sends a request through the context, and counters lent to the module as
 * context attributes tell how often its init and destroy ran. In two concurrent tests Gate holds a
 * handler in mid-request while another thread unloads its servlet, and Trace keeps the order of
 * what happened. The last tests treat ServletConfig and Wrapper alone, without a loader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/ModuleServlet.hpp"
#include "kernel/ServletConfig.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/Wrapper.hpp"
#include "server/Builtins.hpp"

using namespace yurn;
using namespace yurn::test;
namespace fs = std::filesystem;

namespace {

// The generation a Hello module answered with; 0 without an answer.
int generation(const Pass &pass) {
  std::optional<std::string_view> value = pass.response->getHeader("X-Generation");
  // A string_view need not end in a null character, which atoi relies on, hence the copy. A
  // response without the header gives 0 and so matches neither build.
  return value ? atoi(std::string(*value).c_str()) : 0;
}

// A context whose document base is a scratch directory with
// WEB-INF/classes, and the counters the Hello module reports to.
class LoaderTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Builtins::install(context_);
    fs::create_directories(path("WEB-INF/classes"));
    context_.setDocBase(path().c_str());
    ServletContext *servletContext = context_.getServletContext();
    // The module is a shared object of its own and cannot name the fixture's members, so it gets
    // their addresses. They are declared after context_ and so go first; the stop in TearDown runs
    // destroy while they still exist.
    servletContext->setAttribute("Hello.init", &inits_);
    servletContext->setAttribute("Hello.destroy", &destroys_);
  }
  void TearDown() override { context_.stop(); }

  std::string modulePath(const char *name) const {
    return path(std::string("WEB-INF/classes/") + name + ".clazz");
  }
  // Puts a build of the module in place as name (a new file, as a build or a
  // deployment makes it), dated age seconds from now so that each change is
  // seen whatever the clock's resolution.
  void install(const char *build, const char *name, int age = 0) {
    std::string target = modulePath(name);
    // Copying straight onto the target would rewrite a file the process may have mapped as code.
    // The rename instead puts a new file under the name at once, so the loader finds the old build
    // or the new one, never half of either.
    std::string staged = target + ".new";
    fs::copy_file(build, staged, fs::copy_options::overwrite_existing);
    fs::last_write_time(staged, fs::file_time_type::clock::now() + std::chrono::seconds(age));
    fs::rename(staged, target);
  }
  // GETs (or uses method on) uri through the context; the pass for a look.
  std::unique_ptr<Pass> request(const char *uri, int method = HttpRequest::kGet) {
    auto pass = std::make_unique<Pass>(uri, method);
    context_.invoke(pass->request, pass->response);
    return pass;
  }

  Context context_;
  Loader &loader_ = *context_.getLoader();
  int inits_ = 0;
  int destroys_ = 0;
};

TEST_F(LoaderTest, ContextWithoutModulesStarts) {
  fs::remove_all(path("WEB-INF"));
  context_.start();
  EXPECT_EQ(loader_.size(), 2);
}

// The file name stats.clazz gives both the servlet's name and its path /stats; the module answers
// there as Hello.
TEST_F(LoaderTest, ModuleIsLoadedMappedAtItsNameInitialisedAndServes) {
  install(HELLO_MODULE, "stats");
  std::string debug = debugOutputOf([&] { context_.start(); });
  EXPECT_NE(debug.find("Found servlet: " + modulePath("stats") + "\n"), std::string::npos);
  EXPECT_EQ(inits_, 1);
  EXPECT_STREQ(context_.getServletMapping("/stats"), "stats");
  std::shared_ptr<Wrapper> stats = loader_.lookup("stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_FALSE(stats->isVirtual());
  ASSERT_NE(stats->getModule(), nullptr);
  EXPECT_STREQ(stats->getModule()->getFilePath(), modulePath("stats").c_str());
  EXPECT_NE(stats->getModule()->getHandle(), nullptr);
  // The module's exports are what it has of its own.
  EXPECT_EQ(stats->handlers(), Servlet::kInit | Servlet::kDestroy | Servlet::kDoGet);

  auto get = request("/stats");
  EXPECT_EQ(get->response->getHeader("X-Servlet"), "Hello");
  EXPECT_EQ(get->response->getHeader("X-Path"), "/stats");
  // The module has doGet but no doPost, as handlers showed, so the servlet is found and the method
  // refused: 405, not 404.
  auto post = request("/stats", HttpRequest::kPost);
  EXPECT_EQ(post->response->getStatus(), 405);
  EXPECT_EQ(post->response->getHeader("Connection"), "close");
  EXPECT_NE(post->output().find("Method: POST not allowed for this URL"), std::string::npos);

  debug = debugOutputOf([&] { context_.stop(); });
  EXPECT_NE(debug.find("Unloading servlet stats\n"), std::string::npos);
  EXPECT_NE(debug.find("Loader for Context '' stopped\n"), std::string::npos);
  EXPECT_EQ(destroys_, 1);
  EXPECT_EQ(loader_.size(), 0);
  EXPECT_EQ(request("/stats")->response->getStatus(), 404);
}

// A raise in init must cost only the servlet concerned: start goes on, DefaultServlet can still be
// found, and a request for Hello gets 404.
TEST_F(LoaderTest, ServletWhoseInitRaisesIsReportedAndUnloadedAlone) {
  install(HELLO_MODULE, "Hello");
  int refuse = 1;
  context_.getServletContext()->setAttribute("Hello.refuse", &refuse);
  testing::internal::CaptureStderr();
  context_.start();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ServletException when calling servlet 'Hello' init method -- init "
                        "refused\n"),
            std::string::npos);
  EXPECT_EQ(loader_.lookup("Hello"), nullptr);
  EXPECT_NE(loader_.lookup("DefaultServlet"), nullptr);
  EXPECT_EQ(request("/Hello")->response->getStatus(), 404);
  // Its destroy ran at the unload, as for any servlet.
  EXPECT_EQ(destroys_, 1);
}

TEST_F(LoaderTest, ChangedModuleIsReloadedOnlyInAReloadableContext) {
  for (bool reloadable : {false, true}) {
    // The second round reuses the context, and stop ran destroy after the first round's checks, so
    // both counters start again from 0.
    inits_ = destroys_ = 0;
    context_.setReloadable(reloadable);
    install(HELLO_MODULE, "Hello");
    context_.start();
    EXPECT_EQ(generation(*request("/Hello")), 1);
    install(HELLO_NEXT_MODULE, "Hello", 10);
    auto after = request("/Hello");
    EXPECT_EQ(generation(*after), reloadable ? 2 : 1) << reloadable;
    EXPECT_EQ(inits_, reloadable ? 2 : 1);
    // Without reloading, the first build keeps answering and its destroy waits for stop; with it,
    // the old build is destroyed and the new one initialised by the time the request is answered.
    EXPECT_EQ(destroys_, reloadable ? 1 : 0);
    context_.stop();
  }
}

TEST_F(LoaderTest, DeletedModuleOfAReloadableContextIsGoneAtTheNextLookup) {
  context_.setReloadable(true);
  install(HELLO_MODULE, "Hello");
  context_.start();
  fs::remove(modulePath("Hello"));
  testing::internal::CaptureStderr();
  // The lookup itself notices that the file is gone: it reports, unloads the servlet with its
  // destroy, and returns null.
  EXPECT_EQ(loader_.lookup("Hello"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Loader: Error loading servlet '" + modulePath("Hello") + "' -- No such file\n");
  EXPECT_EQ(destroys_, 1);
  EXPECT_EQ(request("/Hello")->response->getStatus(), 404);
  EXPECT_EQ(loader_.size(), 2);
}

TEST_F(LoaderTest, ModuleOpenedFirstAfterStartIsInitialisedBeforeItsFirstRequest) {
  install(HELLO_MODULE, "Early");
  // Loaded before start, the servlet exists but its init is put off; Late, loaded after start, has
  // init run inside load.
  EXPECT_NE(loader_.load("Early"), nullptr);
  EXPECT_EQ(inits_, 0);  // before start: the start initialises it
  context_.start();
  EXPECT_EQ(inits_, 1);

  install(HELLO_MODULE, "Late");
  std::shared_ptr<Wrapper> late = loader_.load("Late");
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->isInitialized());
  EXPECT_EQ(inits_, 2);
  EXPECT_EQ(request("/Late")->response->getHeader("X-Servlet"), "Hello");
  // Loading it again gives the same servlet without a second init.
  EXPECT_EQ(loader_.load("Late"), late);
  EXPECT_EQ(inits_, 2);
}

TEST_F(LoaderTest, MissingOrUnopenableModulesGiveNoServlet) {
  std::string debug = debugOutputOf([&] { EXPECT_EQ(loader_.load("Nothing"), nullptr); });
  EXPECT_EQ(debug, "Servlet 'Nothing' does not exist at '" + modulePath("Nothing") + "'\n");
  writeFile(modulePath("Broken"), "not a shared object");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loader_.load("Broken"), nullptr);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Loader: Error loading servlet '" + modulePath("Broken") + "' -- ", 0), 0u)
      << errors;
  EXPECT_EQ(loader_.lookup(nullptr), nullptr);
  EXPECT_EQ(loader_.load(nullptr), nullptr);
  EXPECT_FALSE(loader_.unLoad(nullptr));
  EXPECT_FALSE(loader_.unLoad("Nothing"));
}

TEST_F(LoaderTest, CreatingAServletOfAnExistingNameDestroysTheOldOne) {
  // Empties the trace, so that events of earlier tests do not count here.
  Trace::take();
  struct First : Servlet {
    void destroy() override { Trace::add("destroy first"); }
  };
  Wrapper *first = context_.addServlet("Same", "/same", std::make_unique<First>());
  EXPECT_TRUE(first->hasDestroy());
  Wrapper *second = context_.addServlet("Same", "/same", std::make_unique<IdleServlet>());
  EXPECT_FALSE(second->hasDestroy());
  EXPECT_EQ(Trace::take(), std::vector<std::string>{"destroy first"});
  EXPECT_EQ(loader_.lookup("Same").get(), second);
}

TEST_F(LoaderTest, StartAndStopNeedAContext) {
  Loader orphan;
  EXPECT_EQ(messageOf([&] { orphan.start(); }), "The loader has no context");
  EXPECT_EQ(messageOf([&] { orphan.stop(); }), "The loader has no context");
  EXPECT_EQ(messageOf([&] { orphan.loadAll(); }), "The context has no document base");
  EXPECT_EQ(messageOf([&] { orphan.createServlet(nullptr, std::make_unique<IdleServlet>()); }),
            "Servlet name is missing");
  EXPECT_EQ(messageOf([&] { orphan.createServlet("X", nullptr); }),
            "The servlet object is missing");
  EXPECT_EQ(messageOf([&] { orphan.setContext(nullptr); }), "The loader is given no context");
}

// An in-process servlet whose GET handler waits until the test lets it go.
struct Gate {
  // One static gate serves both tests that hold a handler, so each must set entered and open back
  // to false before its worker starts. Once threads run, both flags are touched only under mutex.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool entered = false;
  static inline bool open = false;
  static void handler(HttpRequest &, HttpResponse &) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // The wait gives up the mutex, so the test can read entered and set open; the condition covers
    // a wakeup without cause and an open set before the wait.
    changed.wait(lock, [] { return open; });
    Trace::add("handler done");
  }
};

struct Slow : Servlet {
  void doGet(HttpRequest &request, HttpResponse &response) override {
    Gate::handler(request, response);
  }
  void destroy() override { Trace::add("destroy"); }
};

// Holds a GET at the gate, unloads the servlet from a second thread, then lets the GET go. The
// trace must show the handler's end before destroy.
TEST_F(LoaderTest, UnloadWaitsForHandlersStillRunning) {
  Trace::take();
  context_.addServlet("Slow", "/slow", std::make_unique<Slow>());
  Gate::entered = Gate::open = false;
  std::thread worker([this] { request("/slow"); });
  {
    std::unique_lock lock(Gate::mutex);
    // Without this wait the unload could come first and find no handler running. The time limit
    // keeps a handler that never arrives from blocking the wait for ever.
    ASSERT_TRUE(
        Gate::changed.wait_for(lock, std::chrono::seconds(30), [] { return Gate::entered; }));
  }
  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    loader_.unLoad("Slow");
    unloaded = true;
  });
  // Out of the table at once, so no new request finds it.
  EXPECT_TRUE(eventually([&] { return loader_.lookup("Slow") == nullptr; }));
  EXPECT_FALSE(unloaded.load());
  {
    std::lock_guard lock(Gate::mutex);
    // Set under the mutex, or the handler could check open, miss the change and then sleep through
    // the notification.
    Gate::open = true;
  }
  Gate::changed.notify_all();
  worker.join();
  unloader.join();
  EXPECT_EQ(Trace::take(), (std::vector<std::string>{"handler done", "destroy"}));
}

// A servlet whose first GET waits at the gate, then calls its own servlet
// once more, as an include of itself does.
struct Reentrant : Servlet {
  Wrapper *self = nullptr;
  bool inner = false;  // one request at a time
  void doGet(HttpRequest &request, HttpResponse &response) override {
    if (inner) {
      Trace::add("inner");
      return;
    }
    Gate::handler(request, response);
    inner = true;
    // Goes through the Wrapper rather than calling doGet on this object, so the nested call takes
    // the same way in as a request while the unload is waiting.
    self->doGet(request, response);
  }
  void destroy() override { Trace::add("destroy"); }
};

// The servlet is already out of the table and its unload under way when the handler calls it
// again. Were that inner call made to wait for the unload, each would wait for the other for ever;
// the trace shows the inner call run before destroy.
TEST_F(LoaderTest, AHandlerCallingItsOwnServletAgainIsNotShutOutByAnUnload) {
  Trace::take();
  auto made = std::make_unique<Reentrant>();
  Reentrant *servlet = made.get();
  servlet->self = context_.addServlet("Again", "/again", std::move(made));
  Gate::entered = Gate::open = false;
  std::thread worker([this] { request("/again"); });
  {
    std::unique_lock lock(Gate::mutex);
    ASSERT_TRUE(
        Gate::changed.wait_for(lock, std::chrono::seconds(30), [] { return Gate::entered; }));
  }
  std::thread unloader([&] { loader_.unLoad("Again"); });
  EXPECT_TRUE(eventually([&] { return loader_.lookup("Again") == nullptr; }));
  {
    std::lock_guard lock(Gate::mutex);
    Gate::open = true;
  }
  Gate::changed.notify_all();
  worker.join();
  unloader.join();
  EXPECT_EQ(Trace::take(), (std::vector<std::string>{"handler done", "inner", "destroy"}));
}

TEST_F(LoaderTest, RequestsDuringAReloadSeeOneModuleOrTheOther) {
  context_.setReloadable(true);
  install(HELLO_MODULE, "Hello");
  context_.start();
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        auto pass = request("/Hello");
        int answered = generation(*pass);
        // 0 counts as bad as well: it means a response without the header, as when a request finds
        // no servlet in the middle of the swap.
        if (answered != 1 && answered != 2) bad++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  install(HELLO_NEXT_MODULE, "Hello", 10);
  EXPECT_TRUE(eventually([&] { return generation(*request("/Hello")) == 2; }));
  stop = true;
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(bad.load(), 0);
  // One init for each build, though five threads may notice the changed file at once.
  EXPECT_EQ(inits_, 2);
}

// PATH sets the value kept for path, but the name stays as first written, so the list shows path
// and not PATH.
TEST(ServletConfigTest, ParametersMatchWithoutRegardToCaseAndTheLastGivenWins) {
  ServletConfig config;
  config.setInitParameter("path", "/a");
  config.setInitParameter("Other", "x");
  config.setInitParameter("PATH", "/b");
  EXPECT_STREQ(config.getInitParameter("Path"), "/b");
  EXPECT_EQ(config.getInitParameter("none"), nullptr);
  const char *const *names = config.getInitParameterNames();
  std::vector<std::string> listed;
  for (; *names; names++) listed.push_back(*names);
  EXPECT_EQ(listed, (std::vector<std::string>{"Other", "path"}));
  // Made once: later parameters are not in it.
  config.setInitParameter("late", "1");
  // The array ends in a null pointer, still at index 2 because late is left out.
  EXPECT_EQ(config.getInitParameterNames()[2], nullptr);
  EXPECT_EQ(messageOf([&] { config.setInitParameter(nullptr, "v"); }),
            "Init parameter name is missing");
  EXPECT_EQ(messageOf([&] { config.setServletContext(nullptr); }),
            "The servlet config is given no servlet context");
}

struct GetOnly : Servlet {
  void doGet(HttpRequest &, HttpResponse &) override {}
};

TEST(WrapperTest, ListShowsTheServletLineByLine) {
  Wrapper servlet("Listed", std::make_unique<GetOnly>());
  testing::internal::CaptureStdout();
  servlet.list();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Name: Listed\nFile Path: null\nLast modified: 0\nIs Virtual: true\n"
            "Has handle: false\nHas init method: false\nHas destroy method: false\n"
            "Has doDelete method: false\nHas doGet method: true\nHas doHead method: false\n"
            "Has doPost method: false\nHas doPut method: false\nHas doTrace method: false\n"
            "Has doOptions method: false\n");
  EXPECT_STREQ(servlet.getServletConfig()->getServletName(), "Listed");
  EXPECT_EQ(messageOf([&] { servlet.setContext(nullptr); }), "The servlet is given no context");
  EXPECT_EQ(messageOf([&] { Wrapper("Empty", std::unique_ptr<Servlet>()); }),
            "The servlet object is missing");
}

TEST(WrapperTest, InitAndDestroyRunOncePerLoad) {
  // Static, because a class local to a function cannot use its automatic variables; the line below
  // resets them in case the test is repeated in one process.
  static int inits = 0, destroys = 0;
  inits = destroys = 0;
  struct Counted : Servlet {
    void init(ServletConfig &) override { inits++; }
    void destroy() override { destroys++; }
  };
  Wrapper servlet("Counted", std::make_unique<Counted>());
  servlet.doInit();
  servlet.doInit();
  servlet.doDestroy();
  servlet.doDestroy();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(destroys, 1);
  // Makes init and destroy due once more; without it the calls below would do nothing, like the
  // repeated ones above.
  servlet.resetLifecycle();
  servlet.doInit();
  servlet.doDestroy();
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(destroys, 2);
}

}  // namespace
