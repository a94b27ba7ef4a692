// The first-run filter on a default context behind a real connector, on a
// scratch database of each dialect: static files (one of the welcome
// pages among them), a server page and an application servlet, asked in turn while the
// first run is open, after it closed, and with no database connection free.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "ostrane/OnBoardingFilter.hpp"
#include "server/Builtins.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
using yurn::test::Reply;

class OnBoardingFilterTest : public testing::TestWithParam<Dialect>, public yurn::test::ScratchDir {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    ASSERT_TRUE(made());
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 1);
  }

  void TearDown() override {
    yurn::test::stopReactorLoop(loop_);
    if (engine_) engine_->stop();
    engine_.reset();
    yurn::Reactor::free();
  }

  // Serves the documents and "/app/*" with the filter over completed.
  void serve(bool completed) {
    completed_ = completed;
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/welcome");
    yurn::test::writeFile(docs + "/hello.txt", "hello");
    yurn::test::writeFile(docs + "/page.csp", "page <?cs var:Request.Method ?>");
    yurn::test::writeFile(docs + "/welcome/index.html", "welcome");
    engine_ = std::make_unique<yurn::Engine>();
    engine_->setService(std::make_unique<yurn::Service>());
    auto made = std::make_unique<yurn::Host>();
    made->setName("localhost");
    made->setAppBase(path().c_str());
    yurn::Host *host = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host);
    auto context = std::make_unique<yurn::Context>();
    yurn::Builtins::install(*context);
    context->setDocBase(docs.c_str());
    yurn::Context *root = host->setDefaultContext(std::move(context));
    root->addFilter(std::make_unique<OnBoardingFilter>(*pool_, completed_));
    root->addServlet("App", "/app/*",
                     std::make_unique<yurn::test::FunctionServlet>(
                         [](yurn::HttpRequest &, yurn::HttpResponse &res) {
                           res.getOutputStream()->print("app");
                         }));
    yurn::HttpConnector *connector =
        engine_->getService()->addConnector(std::make_unique<yurn::HttpConnector>());
    connector->setPort(0);
    connector->setBindAddress("127.0.0.1");
    engine_->start();
    port_ = connector->getLocalPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(yurn::test::startReactorLoop(loop_));
  }

  Reply get(const std::string &path) { return yurn::test::ask(port_, "GET", path); }

  int welcome() {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery("SELECT welcome FROM ostrane;");
    EXPECT_TRUE(row.next());
    return row.getInt(1);
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  std::atomic<bool> completed_ = false;
  std::unique_ptr<yurn::Engine> engine_;
  int port_ = 0;
  std::thread loop_;
};

struct Step {
  const char *path;
  int status;
  const char *body;     // "" for a redirect
  bool completedAfter;  // the flag after the request
  int welcomeAfter;     // the settings' welcome after the request
};

TEST_P(OnBoardingFilterTest, FirstApplicationRequestClosesTheFirstRun) {
  ASSERT_NO_FATAL_FAILURE(serve(false));
  const Step steps[] = {
      {"/hello.txt", 200, "hello", false, 1},
      {"/page.csp", 200, "page GET", false, 1},
      {"/welcome/index.html", 200, "welcome", false, 1},
      {"/app/list", 302, "", true, 0},
      {"/app/list", 200, "app", true, 0},
      {"/hello.txt", 200, "hello", true, 0},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.path);
    Reply reply = get(step.path);
    EXPECT_EQ(step.status, reply.status);
    if (step.status == 302)
      EXPECT_TRUE(reply.header("Location").ends_with(OnBoardingFilter::kWelcome))
          << reply.header("Location");
    else
      EXPECT_EQ(step.body, reply.body);
    EXPECT_EQ(step.completedAfter, completed_.load());
    EXPECT_EQ(step.welcomeAfter, welcome());
  }
}

TEST_P(OnBoardingFilterTest, AClosedFirstRunLetsEveryRequestPass) {
  ASSERT_NO_FATAL_FAILURE(serve(true));
  Reply reply = get("/app/status");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("app", reply.body);
  EXPECT_EQ(1, welcome()) << "the settings are written only when the filter closes the run";
}

// A failed store closes the first run all the same, so that the users are
// not sent to the welcome pages over and over.
TEST_P(OnBoardingFilterTest, AFailedStoreStillClosesTheFirstRun) {
  ASSERT_NO_FATAL_FAILURE(serve(false));
  {
    dunnel::PooledConnection held = pool_->getConnectionOrException();
    Reply refused = get("/app/list");
    EXPECT_EQ(500, refused.status);
    EXPECT_TRUE(completed_.load());
  }
  EXPECT_EQ("app", get("/app/list").body);
  EXPECT_EQ(1, welcome());
}

INSTANTIATE_TEST_SUITE_P(Dialects, OnBoardingFilterTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
