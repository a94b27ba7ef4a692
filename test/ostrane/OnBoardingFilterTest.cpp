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

#include "DatabaseSupport.hpp"
#include "ServletTestSupport.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/OnBoardingFilter.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

class OnBoardingFilterTest : public test::ScratchDatabaseFixture {
 protected:
  OnBoardingFilterTest() : ScratchDatabaseFixture(1) {}

  void TearDown() override {
    if (server_) server_->stop();
    ScratchDatabaseFixture::TearDown();
  }

  // Serves the documents and "/app/*" with the filter over completed.
  void serve(bool completed) {
    completed_ = completed;
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/welcome");
    yurn::test::writeFile(docs + "/hello.txt", "hello");
    yurn::test::writeFile(docs + "/page.csp", "page <?cs var:Request.Method ?>");
    yurn::test::writeFile(docs + "/welcome/index.html", "welcome");
    server_ = std::make_unique<test::ServletServer>(path());
    yurn::Context &root = server_->setRoot(docs);
    root.addFilter(std::make_unique<OnBoardingFilter>(*pool_, completed_));
    root.addServlet("App", "/app/*",
                    std::make_unique<yurn::test::FunctionServlet>(
                        [](yurn::HttpRequest &, yurn::HttpResponse &res) {
                          res.getOutputStream()->print("app");
                        }));
    server_->start();
    port_ = server_->port();
  }

  Reply get(const std::string &path) { return yurn::test::ask(port_, "GET", path); }

  int welcome() {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery("SELECT welcome FROM ostrane;");
    EXPECT_TRUE(row.next());
    return row.getInt(1);
  }

  std::atomic<bool> completed_ = false;
  std::unique_ptr<test::ServletServer> server_;
  int port_ = 0;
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
