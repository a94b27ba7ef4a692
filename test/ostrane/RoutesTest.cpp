// The routes of the web interface on a default context behind a real
// connector, each servlet a probe that answers its name and the path info
// it was given: which servlet each path reaches, and that the aliases of the
// JSON API give their servlet the same ending as the originals.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ServletTestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Routes.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// A servlet that answers "<name> <path info>".
void addProbe(yurn::Context &context, const Routes::Route &route) {
  // The closure lives on inside the servlet after this call returns, so it keeps its own copy of
  // the name rather than a reference to the route.
  std::string name = route.servlet;
  auto answer = [name](yurn::HttpRequest &req, yurn::HttpResponse &res) {
    // A missing path info prints as nothing, so a path with no ending answers the name and a
    // trailing blank, as in "DashboardServlet ". The temporary string lasts until print returns,
    // which keeps its c_str() valid.
    res.getOutputStream()->print("%s %s", name.c_str(),
                                 std::string(req.getPathInfo().value_or("")).c_str());
  };
  // The probe is passed for both of the servlet's functions, so a POST can be expected to get the
  // same status as a GET.
  context.addServlet(route.servlet, route.pattern,
                     std::make_unique<yurn::test::FunctionServlet>(answer, answer));
}

// SetUp makes the server and its root context but neither adds routes nor starts it: a test
// registers what it needs on root_ and then calls serve().
class RoutesTest : public yurn::test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(path("docs"));
    server_ = std::make_unique<test::ServletServer>(path());
    root_ = &server_->setRoot(path("docs"));
  }

  void TearDown() override {
    // googletest runs TearDown even after a failed SetUp, when server_ may still be null.
    if (server_) server_->stop();
  }

  // Call this after the servlets are registered. The port is read once the server has started, and
  // ask() needs it.
  void serve() {
    server_->start();
    port_ = server_->port();
  }

  std::unique_ptr<test::ServletServer> server_;
  // Borrowed from server_, so it must not be used once that is gone.
  yurn::Context *root_ = nullptr;
  int port_ = 0;
};

TEST_F(RoutesTest, EachPathReachesItsServletAndAliasesAnswerAsTheOriginals) {
  // The servlets go in before the aliases, because addAliases throws when an alias finds no
  // servlet to point to.
  Routes::addServlets(*root_, addProbe);
  Routes::addAliases(*root_);
  ASSERT_NO_FATAL_FAILURE(serve());
  // An alias must leave the same path info as the original: "/map/hosts" and "/api/2/map/hosts"
  // both lose their prefix and answer "MapServlet /hosts".
  struct Case {
    const char *path;
    const char *answer;  // nullptr: no route's servlet answers
  } cases[] = {
      {"/index.csp", "DashboardServlet "},
      {"/map/hosts", "MapServlet /hosts"},
      {"/api/2/map/hosts", "MapServlet /hosts"},
      {"/session/get", "SessionServlet /get"},
      {"/api/2/session/get", "SessionServlet /get"},
      {"/status/hosts/list", "StatusHostServlet /list"},
      {"/api/2/status/hosts/list", "StatusHostServlet /list"},
      {"/status/hosts/", "StatusHostServlet /"},
      {"/reports/analytics/get", "AnalyticsServlet /get"},
      {"/reports/events/summary", "EventsServlet /summary"},
      {"/api/2/reports/events/summary", "EventsServlet /summary"},
      {"/reports/uptime/list", "UptimeServlet /list"},
      // The longer prefix wins.
      {"/reports/uptime/host/list", "HostUptimeServlet /list"},
      {"/api/2/reports/uptime/host/list", "HostUptimeServlet /list"},
      {"/admin/hosts/list", "HostServlet /list"},
      {"/api/2/admin/hosts/list", "HostServlet /list"},
      {"/admin/general/messages", "AdminServlet /messages"},
      {"/admin/settings/get", "SettingsServlet /get"},
      {"/admin/alert/messages/list", "AlertMessagesServlet /list"},
      {"/admin/groups/list", "HostGroupServlet /list"},
      {"/api/2/admin/groups/list", "HostGroupServlet /list"},
      {"/admin/roles/list", "RolesServlet /list"},
      {"/admin/alerts/list", "AlertServlet /list"},
      {"/welcome/2.html", "WelcomeServlet "},
      {"/welcome/3.html", "WelcomeServlet "},
      {"/welcome/settavro", "WelcomeServlet "},
      {"/welcome/setostrane", "WelcomeServlet "},
      {"/admin/alert/mail/list", "AlertMailServlet /list"},
      {"/admin/alert/jabber/test", "AlertJabberServlet /test"},
      // Not routes: the static files answer.
      {"/index.html", nullptr},
      {"/api/2/index.csp", nullptr},
      {"/status/hosts.csp", nullptr},
      {"/welcome/index.html", nullptr},
      {"/api/2/reports/uptime/list", nullptr},
      {"/api/2/reports/analytics/get", nullptr},
      {"/admin/alert/servers.csp", nullptr},
      {"/admin/alert/messages.html", nullptr},
      {"/api/2/admin/roles/list", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = yurn::test::ask(port_, "GET", c.path);
    // The null check comes first because EXPECT_EQ would build a comparison from the pointer. The
    // body is compared whole, trailing blank included.
    if (c.answer) {
      EXPECT_EQ(200, reply.status);
      EXPECT_EQ(c.answer, reply.body);
    } else {
      EXPECT_EQ(404, reply.status) << reply.body;
    }
    EXPECT_EQ(c.answer ? 200 : 404, yurn::test::ask(port_, "POST", c.path).status);
  }
}

TEST_F(RoutesTest, AServletLeftUnmadeOrUnknownStopsTheStart) {
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // and checks its type.
  EXPECT_THROW(
      {
        try {
          Routes::addServlets(*root_, [](yurn::Context &context, const Routes::Route &route) {
            // One route is passed over without a servlet, which addServlets has to notice by
            // itself after the callback returns.
            if (route.endpoint != Routes::Endpoint::Events) addProbe(context, route);
          });
        } catch (const yurn::AssertException &e) {
          EXPECT_STREQ("The servlet EventsServlet was not made", e.message());
          throw;
        }
      },
      yurn::AssertException);
  // The events servlet's alias has no servlet.
  EXPECT_THROW(Routes::addAliases(*root_), yurn::AssertException);
}

}  // namespace
}  // namespace ostrane
