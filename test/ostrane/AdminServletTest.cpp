// The general administration servlet over the started application: the
// notices for administrators only, and the page of what the server runs on
// with its connectors in the order given.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConnectionPool.hpp"
#include "ServletTestSupport.hpp"
#include "core/SystemMessages.hpp"
#include "ostrane/AdminServlet.hpp"
#include "runtime/Runtime.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// Every value the page is given, one per line.
constexpr const char *kPage =
    "version=<?cs var:Request.Param.version ?>\n"
    "machine=<?cs var:Request.Param.machine ?> platform=<?cs var:Request.Param.platform ?>\n"
    "database=<?cs var:Request.Param.database_type ?> "
    "min=<?cs var:Request.Param.database_pool_min_size ?> "
    "max=<?cs var:Request.Param.database_pool_max_size ?>\n"
    "session_timeout=<?cs var:Request.Param.session_timeout ?>\n"
    "<?cs each:c = Request.Param.connector ?>connector <?cs name:c ?>: <?cs var:c.scheme ?> "
    "<?cs var:c.addr ?> <?cs var:c.port ?> <?cs var:c.ipversion ?> <?cs var:c.processors ?>\n"
    "<?cs /each ?>"
    "error_logfile=<?cs var:Request.Param.error_logfile ?>\n";

// The two connectors made here only supply settings for the page to show. The fixture neither
// starts them nor adds them to an engine, so the tests do not need ports 8080 and 8443 to be free.
class AdminServletTest : public test::StartedApplicationFixture {
 protected:
  void addServlets(yurn::Context &root) override {
    // As the control file lists them: all addresses on 8080, then the
    // loopback on 8443 over IPv6 with fewer workers.
    auto first = std::make_unique<yurn::HttpConnector>();
    // Address, IP version and worker count are left at their defaults, which the page test expects
    // as "*", 4 and 128.
    first->setPort(8080);
    auto second = std::make_unique<yurn::HttpConnector>();
    second->setPort(8443);
    second->setBindAddress("::1");
    second->setIPVersion(6);
    second->setProcessorThreads(16);
    // The plain pointers are taken before the moves below empty first and second. Moving a
    // unique_ptr does not move the connector, so they stay valid as long as connectors_ owns it.
    shown_ = {first.get(), second.get()};
    connectors_.push_back(std::move(first));
    connectors_.push_back(std::move(second));
    root.setSessionTimeout(1800);
    root.addServlet("AdminServlet", "/admin/general/*",
                    std::make_unique<AdminServlet>(app_->runner(), app_->accessManager(),
                                                   app_->systemMessages(), *pool_, root, shown_));
  }

  void SetUp() override {
    StartedApplicationFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(docs() + "/admin/general");
    // The page under test is this template and not one from elsewhere, so the expected text
    // depends on kPage alone. It lies where the path /admin/general/index.csp leads below the
    // document directory.
    yurn::test::writeFile(docs() + "/admin/general/index.csp", kPage);
  }

  std::vector<std::unique_ptr<yurn::HttpConnector>> connectors_;
  // In the order the page must number them: the first is connector 0, the second connector 1.
  std::vector<yurn::HttpConnector *> shown_;
};

// A plain user is not refused here: the answer is status 200 with an empty list, for GET and POST
// alike. The second row also shows that the service name is matched in any case.
TEST_P(AdminServletTest, NoticesAreForAdministratorsOnly) {
  app_->systemMessages().set(42, SystemMessages::Warning, 1700000000, "Disk \"data\" is full");
  // The message as it must stand in the JSON: the plain quotes around data that were set above
  // come out with a backslash each.
  const std::string shown = R"("message":"Disk \"data\" is full")";
  struct Case {
    const char *user, *method, *path;
    bool notices;
  } cases[] = {
      {"admin", "GET", "/admin/general/messages", true},
      {"admin", "POST", "/admin/general/MESSAGES", true},
      {"viewer", "GET", "/admin/general/messages", false},
      {"viewer", "POST", "/admin/general/messages", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.method + " " + c.path);
    // Made a std::string first, since comparing two char pointers would compare addresses.
    Reply reply = std::string(c.method) == "GET" ? get(c.user, c.path) : post(c.user, c.path, "");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("application/json", reply.header("Content-Type"));
    if (c.notices) {
      EXPECT_EQ('[', reply.body.front()) << reply.body;
      // Looks for the one message instead of comparing the whole body, so other notices in the
      // list do not fail the test.
      EXPECT_NE(std::string::npos, reply.body.find(shown)) << reply.body;
    } else {
      EXPECT_EQ("[]", reply.body);
    }
  }
}

TEST_P(AdminServletTest, PageShowsTheServerToAdministratorsOnly) {
  Reply page = get("admin", "/admin/general/");
  ASSERT_EQ(200, page.status) << page.body;
  // Version, database type and pool sizes are read from the running objects, so one expected text
  // serves every dialect. Machine and platform are fixed words, so the test passes only on x64
  // Linux. Connector 1 shows what addServlets() set: "::1", 8443, 6 and 16.
  const std::string expected = std::string("version=") + yurn::Runtime::Version +
                               "\n"
                               "machine=x64 platform=linux\n"
                               "database=" +
                               pool_->getURL().getProtocol() +
                               " min=" + std::to_string(pool_->getInitialConnections()) +
                               " max=" + std::to_string(pool_->getMaxConnections()) +
                               "\n"
                               "session_timeout=1800\n"
                               "connector 0: http * 8080 4 128\n"
                               "connector 1: http ::1 8443 6 16\n"
                               "error_logfile=\n";
  EXPECT_EQ(expected, page.body);

  // Asks for the template by its file name, so the check has to cover that way to the page as well
  // as the directory. The body is searched for "version=" to show that no part of the page went
  // out with the refusal.
  Reply refused = get("viewer", "/admin/general/index.csp");
  EXPECT_EQ(403, refused.status);
  EXPECT_NE(std::string::npos, refused.body.find("Only administrators may open this page."))
      << refused.body;
  EXPECT_EQ(std::string::npos, refused.body.find("version=")) << refused.body;

  // The page answers GET only; a post to the same path finds no service, even for an
  // administrator.
  Reply missing = post("admin", "/admin/general/", "");
  EXPECT_EQ(404, missing.status);
  EXPECT_NE(std::string::npos, missing.body.find("No such service")) << missing.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, AdminServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
