/*
 * Checks how a ServletContext reads WEB-INF/web.xml and what the reading leaves in its Context.
 * Tests derived from DescriptorTest write a descriptor into a scratch document base, have it read
 * by parseConf directly or through Context::start, and then query the context, its loader, its
 * session manager or the servlet context itself. A faulty descriptor raises an exception whose
 * message is compared, while things that are merely absent give warnings on standard error. Order
 * matters: the document base must be set before a reading, and the session manager must be active
 * before one that configures sessions or CSRF protection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "http/Principal.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "server/Builtins.hpp"

using namespace yurn;
using namespace yurn::test;
namespace fs = std::filesystem;

namespace {

std::string webApp(const std::string &body) { return "<web-app>" + body + "</web-app>"; }

// Copies a List into a vector so that a test can index it and compare it as a whole. For a list of
// pointers only the pointers are copied, so the result is usable no longer than the objects they
// point to.
template <typename T>
std::vector<T> items(const List<T> &list) {
  return std::vector<T>(list.begin(), list.end());
}

// Turns the views into strings of their own, because a vector of string_view cannot be compared
// with a vector of string.
std::vector<std::string> texts(const std::vector<std::string_view> &list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// A context at /app whose document base is a scratch directory with
// WEB-INF/classes, and its deployment descriptor.
class DescriptorTest : public ScratchDirTest {
 protected:
  // The base class's set-up comes first because path() is needed right after it. The builtins are
  // installed before any reading since descriptors here map DefaultServlet without declaring it.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(path("WEB-INF/classes"));
    Builtins::install(context_);
    context_.setContextPath("/app");
    context_.setDocBase(path().c_str());
  }
  // Runs after every test of the fixture, also those that only called parseConf or whose start
  // ended with an exception, so stop has to cope with a context that was never fully started.
  void TearDown() override { context_.stop(); }

  // Has to spell the path as the reader builds it from the document base, since messages are
  // compared with it character by character.
  std::string descriptor() const { return path("WEB-INF/web.xml"); }
  // Writes document as the descriptor and reads it.
  void read(const std::string &document) {
    write("WEB-INF/web.xml", document);
    servletContext_.parseConf();
  }
  // What reading document raises.
  std::string failure(const std::string &document) {
    return messageOf([&] { read(document); });
  }
  // text as the reading reports it, at line.
  std::string reported(const std::string &text, int line = 1) const {
    return text + " in '" + descriptor() + "' at line " + std::to_string(line);
  }

  // Must stay declared before servletContext_: members are initialized in declaration order, and
  // the reference below is obtained by a call on this object.
  Context context_;
  ServletContext &servletContext_ = *context_.getServletContext();
};

// Runs one faulty descriptor after another and compares the whole message. The table goes from a
// wrong document structure through elements under the wrong parent, missing values and names given
// too late, to values that are malformed, too long or not supported.
TEST_F(DescriptorTest, FaultsAreReportedWithTheirTextPathAndLine) {
  // Opens two nested elements, which collectionEnd closes in reverse order; a case puts the
  // content of a web-resource-collection between them.
  const std::string collection = "<security-constraint><web-resource-collection>";
  const std::string collectionEnd = "</web-resource-collection></security-constraint>";
  // The limit cases go just past the limit: "/" plus pattern(4096) makes a url-pattern of 4097
  // characters, and "/" plus pattern(255) is already 256 characters before the document base is
  // added. sessions is on by default because a session timeout is ignored without a session
  // manager; only the csrf-protect case turns it off, to provoke the message about missing
  // sessions.
  struct Case {
    std::string document;
    std::string text;  // "{base}" stands for the document base
    bool sessions = true;
  } cases[] = {
      {"", "The Parser is not in the correct stop state"},
      {"<server/>", "XML parse error -- invalid element <server>"},
      {"<web-app/><web-app/>", "XML parse error -- invalid element web-app;"},
      {webApp("<filter/>"), "XML parse error -- element <filter> not allowed inside <web-app>"},
      {"<web-app></servlet>", "XML parse error -- invalid element </servlet>"},
      {webApp("<servlet><url-pattern>/x</url-pattern></servlet>"),
       "XML parse error -- element <url-pattern> not allowed inside <servlet>"},
      {webApp("<servlet></init-param></servlet>"),
       "XML parse error -- element <init-param> not allowed inside <servlet>"},
      {webApp("<servlet><init-param><servlet-name>x</servlet-name></init-param></servlet>"),
       "XML parse error -- element <servlet-name> not allowed inside <init-param>"},
      {webApp("<servlet-mapping><servlet-class>x</servlet-class></servlet-mapping>"),
       "XML parse error -- element <servlet-class> not allowed inside <servlet-mapping>"},
      {webApp("<session-config><timeout>1</timeout></session-config>"),
       "XML parse error -- element <timeout> not allowed inside <session-config>"},
      {webApp("<mime-mapping><type>x</type></mime-mapping>"),
       "XML parse error -- element <type> not allowed inside <mime-mapping>"},
      {webApp("<welcome-file-list><file>x</file></welcome-file-list>"),
       "XML parse error -- element <file> not allowed inside <welcome-file-list>"},
      {webApp("<error-page><exception-type>x</exception-type></error-page>"),
       "XML parse error -- element <exception-type> not allowed inside <error-page>"},
      {webApp("<security-constraint><role-name>x</role-name></security-constraint>"),
       "XML parse error -- element <role-name> not allowed inside <security-constraint>"},
      {webApp(collection + "<role-name>x</role-name>" + collectionEnd),
       "XML parse error -- element <role-name> not allowed inside <web-resource-collection>"},
      {webApp(collection + "<csrf-protect><http-method>GET</http-method></csrf-protect>" +
              collectionEnd),
       "XML parse error -- element <http-method> not allowed inside <csrf-protect>"},
      {webApp("<security-constraint><auth-constraint><url-pattern>/</url-pattern>"
              "</auth-constraint></security-constraint>"),
       "XML parse error -- element <url-pattern> not allowed inside <auth-constraint>"},
      {webApp("<security-constraint><user-data-constraint><role-name>x</role-name>"
              "</user-data-constraint></security-constraint>"),
       "XML parse error -- element <role-name> not allowed inside <user-data-constraint>"},
      {webApp("<security-constraint><ip-constraint><ip>x</ip></ip-constraint>"
              "</security-constraint>"),
       "XML parse error -- element <ip> not allowed inside <ip-constraint>"},
      {webApp("<login-config><form-login-page>/x</form-login-page></login-config>"),
       "XML parse error -- element <form-login-page> not allowed inside <login-config>"},
      {webApp("<login-config><auth-method>FORM</auth-method><form-login-config>"
              "<realm-name>x</realm-name></form-login-config></login-config>"),
       "XML parse error -- element <realm-name> not allowed inside <form-login-config>"},
      {webApp("<servlet><servlet-name/></servlet>"),
       "A value is required for the <servlet-name> element"},
      {webApp("<servlet><SERVLET-NAME></SERVLET-NAME></servlet>"),
       "A value is required for the <servlet-name> element"},
      {webApp("<welcome-file-list><welcome-file/></welcome-file-list>"),
       "A value is required for the <welcome-file> element"},
      {webApp("<security-constraint><ip-constraint><ip-address/></ip-constraint>"
              "</security-constraint>"),
       "A value is required for the <ip-address> element"},
      {webApp("<servlet><servlet-class>Hello</servlet-class></servlet>"),
       "The <servlet-name> element must be defined before <servlet-class>"},
      // The parameter's name took the servlet's name's place and went with
      // the end of the init-param.
      {webApp("<servlet><servlet-name>a</servlet-name><init-param><param-name>p</param-name>"
              "<param-value>v</param-value></init-param><servlet-class>Hello</servlet-class>"
              "</servlet>"),
       "The <servlet-name> element must be defined before <servlet-class>"},
      {webApp("<servlet><init-param><param-value>v</param-value></init-param></servlet>"),
       "The <param-name> must be defined before <param-value>"},
      {webApp("<servlet-mapping><servlet-name>DefaultServlet</servlet-name>"
              "<url-pattern>files</url-pattern></servlet-mapping>"),
       "Invalid URL pattern 'files'\n"},
      {webApp("<session-config><session-timeout>30s</session-timeout></session-config>"),
       "The <session-timeout> value is not a number"},
      {webApp("<session-config><session-timeout/></session-config>"),
       "The <session-timeout> value is not a number"},
      {webApp("<session-config><session-timeout>0</session-timeout></session-config>"),
       "interval>0"},
      {webApp("<error-page><error-code>4o4</error-code></error-page>"),
       "The <error-code> value is not a number"},
      {webApp("<error-page><location>404.html</location></error-page>"),
       "The value '404.html' for <location> must start with a '/'"},
      {webApp("<error-page><location>/missing.html</location></error-page>"),
       "The file '{base}/missing.html' in <location>/missing.html</location> does not exist."},
      {webApp("<error-page><location>/" + pattern(255) + "</location></error-page>"),
       "The file '{base}/" + pattern(255) + "' for <location> is longer than 255 characters"},
      {webApp(collection + "<http-method>PATCH</http-method>" + collectionEnd),
       "Invalid HTTP method 'PATCH'"},
      {webApp(collection + "<url-pattern>/" + pattern(4096) + "</url-pattern>" + collectionEnd),
       "url-pattern too long, max length = 4096"},
      {webApp(collection + "<csrf-protect/>" + collectionEnd),
       "web.xml: CSRF protection require Context to have session activated. Please edit "
       "<Context> with path '/app' in server.xml and set maxActiveSessions to a number larger "
       "than zero.",
       false},
      {webApp("<security-constraint><user-data-constraint><transport-guarantee>SOMETIMES"
              "</transport-guarantee></user-data-constraint></security-constraint>"),
       "Invalid value 'SOMETIMES' for <transport-guarantee> use one of CONFIDENTIAL, INTEGRAL "
       "or NONE"},
      {webApp("<login-config/><login-config/>"), "Only one <login-config> element is allowed"},
      {webApp("<login-config><auth-method>DIGEST</auth-method></login-config>"),
       "Authentication method 'DIGEST' is not supported"},
      {webApp("<login-config><form-login-config/></login-config>"),
       "form-login-config is invalid for authentication method 'null'"},
      {webApp("<login-config><auth-method>basic</auth-method><form-login-config/>"
              "</login-config>"),
       "form-login-config is invalid for authentication method 'BASIC'"},
      {webApp("<login-config><auth-method>FORM</auth-method><form-login-config>"
              "<form-login-page>login.csp</form-login-page></form-login-config></login-config>"),
       "The form-login-page URL must start with '/'"},
      {webApp("<login-config><auth-method>FORM</auth-method><form-login-config>"
              "<form-error-page>error.csp</form-error-page></form-login-config></login-config>"),
       "The form-error-page URL must start with '/'"},
  };
  for (const Case &c : cases) {
    // Each case gets a new context because a failed reading stops partway and may leave settings
    // behind. A login-config left over from one case, for example, could make the next one fail
    // with "Only one <login-config> element is allowed" instead of its own fault.
    Context context;
    Builtins::install(context);
    context.setContextPath("/app");
    context.setDocBase(path().c_str());
    if (c.sessions) context.activateSessionManager();
    write("WEB-INF/web.xml", c.document);
    std::string text = c.text;
    // The scratch directory is known only at run time, so the marker, 6 characters long, is
    // replaced here. Only the first occurrence is replaced, which suffices as no text in the table
    // has more than one.
    if (size_t at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, path());
    EXPECT_EQ(messageOf([&] { context.getServletContext()->parseConf(); }), reported(text))
        << c.document.substr(0, 200);
  }
}

// Also shows that the same servlet context can be read again after a reading that failed.
TEST_F(DescriptorTest, SyntaxErrorsAndLinesAreReported) {
  std::string syntax = failure("<web-app><servlet></web-app");
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is the parser's own wording, which is left open; only the path and line at the end are
  // looked for again.
  EXPECT_EQ(syntax.rfind("XML parse error -- Parse error at line [1]", 0), 0u) << syntax;
  EXPECT_NE(syntax.find(" in '" + descriptor() + "' at line 1"), std::string::npos) << syntax;
  EXPECT_EQ(failure("<?xml version=\"1.0\"?>\n<web-app>\n  <welcome-file-list>\n"
                    "    <welcome-file></welcome-file>\n  </welcome-file-list>\n</web-app>\n"),
            reported("A value is required for the <welcome-file> element", 4));
}

// Starting the context reads the descriptor, and a fault found there is not swallowed or turned
// into a warning: it leaves start with the same message that parseConf gives.
TEST_F(DescriptorTest, ContextStartEndsWithTheDescriptorsFault) {
  write("WEB-INF/web.xml", webApp("<login-config/><login-config/>"));
  EXPECT_EQ(messageOf([&] { context_.start(); }),
            reported("Only one <login-config> element is allowed"));
}

// Follows servlets from the descriptor to an answered request. Of the three declared, one loads,
// one has no servlet-class and one names a class that does not exist; only the first gets mappings
// and parameters.
TEST_F(DescriptorTest, ServletsAreLoadedMappedAndGivenTheirParameters) {
  // The module is found under the last part of the class name: "org/example/Hello.class" loses its
  // directories and its extension and becomes Hello, hence the file name Hello.clazz directly in
  // WEB-INF/classes.
  fs::copy_file(HELLO_MODULE, path("WEB-INF/classes/Hello.clazz"));
  write("WEB-INF/web.xml", R"(<web-app>
  <servlet>
    <servlet-name>greeter</servlet-name>
    <servlet-class>org/example/Hello.class</servlet-class>
    <init-param><param-name>color</param-name><param-value>blue</param-value></init-param>
    <init-param><param-name>empty</param-name><param-value/></init-param>
  </servlet>
  <servlet>
    <servlet-name>early</servlet-name>
    <init-param><param-name>dropped</param-name><param-value>1</param-value></init-param>
  </servlet>
  <servlet>
    <servlet-name>missing</servlet-name>
    <servlet-class>Missing</servlet-class>
    <init-param><param-name>lost</param-name><param-value>1</param-value></init-param>
  </servlet>
  <servlet-mapping><servlet-name>Hello</servlet-name><url-pattern>/hi/*</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>DefaultServlet</servlet-name><url-pattern>/*</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>Nope</servlet-name><url-pattern>/nope</url-pattern></servlet-mapping>
</web-app>)");
  // The capture has to enclose start, which writes the warnings. A servlet that cannot be loaded
  // and a mapping to an unknown name do not stop the start.
  testing::internal::CaptureStderr();
  context_.start();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Warning: Cannot load servlet 'Missing'\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Warning: Cannot find Servlet 'Nope' to map\n"), std::string::npos)
      << errors;

  EXPECT_STREQ(context_.getServletMapping("/greeter"), "Hello");
  EXPECT_STREQ(context_.getServletMapping("/Hello"), "Hello");
  EXPECT_STREQ(context_.getServletMapping("/hi/*"), "Hello");
  EXPECT_STREQ(context_.getServletMapping("/"), "DefaultServlet");
  EXPECT_EQ(context_.getServletMapping("/*"), nullptr);
  EXPECT_EQ(context_.getServletMapping("/nope"), nullptr);
  EXPECT_EQ(context_.getServletMapping("/missing"), nullptr);
  std::shared_ptr<Wrapper> hello = context_.getLoader()->lookup("Hello");
  // An assertion that ends the test, since the parameter checks below dereference the pointer.
  ASSERT_NE(hello, nullptr);
  EXPECT_STREQ(hello->getParameter("color"), "blue");
  // An empty param-value is a legal value and reads back as "", unlike an absent parameter, which
  // gives a null pointer.
  EXPECT_STREQ(hello->getParameter("empty"), "");
  // The parameters of the servlets before and after must not end up with Hello: "dropped" belongs
  // to the one without a class, "lost" to the one that failed to load.
  EXPECT_EQ(hello->getParameter("dropped"), nullptr);
  EXPECT_EQ(hello->getParameter("lost"), nullptr);

  // The pass also installs its arena as the thread's request arena, so it has to live until the
  // last check on the response.
  Pass pass("/app/hi/there");
  context_.invoke(pass.request, pass.response);
  EXPECT_EQ(pass.response->getHeader("X-Servlet"), "Hello");
  EXPECT_EQ(pass.response->getHeader("X-Path"), "/hi");
}

// The descriptor's number is taken over unchanged, so 60 gives an interval of 60. A timeout set on
// the context itself takes precedence over it.
TEST_F(DescriptorTest, SessionTimeoutSetsTheManagersLimitUnlessTheControlFileGivesOne) {
  const std::string document =
      webApp("<session-config><session-timeout>60</session-timeout></session-config>");
  read(document);  // no session manager: ignored
  context_.activateSessionManager();
  read(document);
  EXPECT_EQ(context_.getSessionManager()->getMaxInactiveInterval(), 60);
  // Set before start on purpose: start reads the descriptor again, which still says 60, and the
  // 120 has to survive that.
  context_.setSessionTimeout(120);
  context_.start();
  EXPECT_EQ(context_.getSessionManager()->getMaxInactiveInterval(), 120);
}

// Entries go in by different rules: a repeated extension takes its last type, welcome files come
// out in reverse order, and an error page depends on the order of its child elements.
TEST_F(DescriptorTest, MimeTypesWelcomeFilesAndErrorPagesAreTheApplicationsOwn) {
  // A location is checked while the descriptor is read, so both pages must exist before that;
  // otherwise the reading would end with a fault.
  write("404.html", "not found");
  write("any.html", "failed");
  read(webApp(R"(
    <mime-mapping><extension>Foo</extension><mime-type>text/x-foo</mime-type></mime-mapping>
    <mime-mapping><extension>Foo</extension><mime-type>text/x-foo2</mime-type></mime-mapping>
    <mime-mapping><mime-type>text/orphan</mime-type></mime-mapping>
    <welcome-file-list>
      <welcome-file>a.csp</welcome-file><welcome-file>b.html</welcome-file>
      <welcome-file>c</welcome-file>
    </welcome-file-list>
    <error-page><error-code>404</error-code><location>/404.html</location></error-page>
    <error-page><location>/any.html</location><error-code>500</error-code></error-page>)"));
  // Extensions are compared exactly: .Foo matches and .fOO gives no type at all, although element
  // names match in any case.
  EXPECT_EQ(servletContext_.getMimeType("/x.Foo"), "text/x-foo2");
  EXPECT_EQ(servletContext_.getMimeType("/x.fOO"), std::nullopt);
  // The file declared last comes first, so c precedes b.html and a.csp.
  EXPECT_EQ(texts(servletContext_.getWelcomeFiles()),
            (std::vector<std::string>{"c", "b.html", "a.csp"}));
  EXPECT_STREQ(context_.getErrorPage(404), "/404.html");
  // The page goes with the code current at its location.
  EXPECT_STREQ(context_.getErrorPage(0), "/any.html");
  // The code 500 came after the location, too late for it. The 404 of the element before is not
  // carried over either, or /any.html would have replaced /404.html instead of being stored under
  // 0.
  EXPECT_EQ(context_.getErrorPage(500), nullptr);
}

// Reads two constraints that differ in nearly every setting, one with all parts given and one
// relying on defaults, then asks each for its decisions on paths, methods, addresses and roles.
TEST_F(DescriptorTest, SecurityConstraintsAndTheLoginConfigurationReachTheContext) {
  // Needed before the reading, as csrf-protect is refused in a context without sessions.
  context_.activateSessionManager();
  read(webApp(R"(
    <security-constraint>
      <display-name>Admin</display-name>
      <web-resource-collection>
        <web-resource-name>admin pages</web-resource-name>
        <description>everything below /admin</description>
        <url-pattern>/admin/*</url-pattern>
        <http-method>get</http-method>
        <http-method>POST</http-method>
        <csrf-protect><url-pattern>/admin/hosts/*</url-pattern></csrf-protect>
      </web-resource-collection>
      <auth-constraint><role-name>admin</role-name></auth-constraint>
      <user-data-constraint><transport-guarantee>confidential</transport-guarantee></user-data-constraint>
      <ip-constraint><ip-address>10.0.*</ip-address><ip-address>127.0.0.1</ip-address></ip-constraint>
    </security-constraint>
    <security-constraint>
      <web-resource-collection><url-pattern>*.csp</url-pattern></web-resource-collection>
      <auth-constraint><role-name>*</role-name></auth-constraint>
    </security-constraint>
    <login-config>
      <auth-method>form</auth-method>
      <realm-name>Ostrane</realm-name>
      <form-login-config>
        <form-login-page>/login.csp</form-login-page>
        <form-error-page>/login.csp?error=1</form-error-page>
      </form-login-config>
    </login-config>)"));
  std::vector<SecurityConstraint *> constraints = items(context_.getSecurityConstraints());
  ASSERT_EQ(constraints.size(), 2u);
  SecurityConstraint *pages = constraints[0];
  SecurityConstraint *admin = constraints[1];
  EXPECT_EQ(items(context_.getSecurityConstraintsWithCSRFProtection()),
            std::vector<SecurityConstraint *>{admin});
  EXPECT_TRUE(context_.containsCSRFProtection());

  EXPECT_STREQ(admin->getDisplayName(), "Admin");
  // The descriptor says "confidential"; the value is matched in any case and given back in
  // capitals.
  EXPECT_STREQ(admin->getUserConstraint(), "CONFIDENTIAL");
  EXPECT_TRUE(admin->getAuthConstraint());
  EXPECT_FALSE(admin->allRoles());
  EXPECT_TRUE(admin->included("/admin/users", "POST"));
  EXPECT_FALSE(admin->included("/admin/users", "DELETE"));
  EXPECT_FALSE(admin->included("/index.csp", "GET"));
  EXPECT_TRUE(admin->findIpAddress("10.0.3.4"));
  EXPECT_TRUE(admin->findIpAddress("127.0.0.1"));
  EXPECT_FALSE(admin->findIpAddress("127.0.0.10"));
  auto ann = std::make_shared<Principal>("ann");
  ann->addRole("admin");
  EXPECT_TRUE(admin->findAuthRoles(ann.get()));
  // CSRF protection has patterns of its own, narrower than those of the collection: /admin/hosts/7
  // is covered, while /admin/users belongs to the collection but yields a null pointer below.
  SecurityCollection *collection = admin->getCSRFProtectedCollection("/admin/hosts/7");
  ASSERT_NE(collection, nullptr);
  EXPECT_STREQ(collection->getName(), "admin pages");
  EXPECT_STREQ(collection->getDescription(), "everything below /admin");
  EXPECT_EQ(admin->getCSRFProtectedCollection("/admin/users"), nullptr);

  // Without a user-data-constraint the guarantee is "NONE", and without any http-method the
  // collection covers DELETE too. The role * is not kept as an ordinary name but makes allRoles
  // true.
  EXPECT_STREQ(pages->getUserConstraint(), "NONE");
  EXPECT_TRUE(pages->allRoles());
  EXPECT_TRUE(pages->included("/index.csp", "DELETE"));
  EXPECT_FALSE(pages->containsCSRFProtection());

  LoginConfig *login = context_.getLoginConfig();
  ASSERT_NE(login, nullptr);
  // The method is written in small letters and stored in capitals. The login pages do not exist in
  // the scratch directory: unlike an error-page location, they are only required to start with
  // "/", and a query such as ?error=1 is kept.
  EXPECT_STREQ(login->getAuthMethod(), "FORM");
  EXPECT_STREQ(login->getRealmName(), "Ostrane");
  EXPECT_STREQ(login->getLoginPage(), "/login.csp");
  EXPECT_STREQ(login->getErrorPage(), "/login.csp?error=1");
}

// A missing login-config shows as a null pointer, so callers have to test for it before asking for
// its method.
TEST_F(DescriptorTest, ADescriptorWithoutSecurityLeavesTheContextOpen) {
  read(webApp(""));
  EXPECT_EQ(context_.getSecurityConstraints().length(), 0);
  EXPECT_FALSE(context_.containsCSRFProtection());
  EXPECT_EQ(context_.getLoginConfig(), nullptr);
}

// Even the start and end tag of one element may differ in case, as <WEB-APP> closed by </Web-App>
// does here.
TEST_F(DescriptorTest, ElementNamesMatchInAnyCase) {
  read(
      "<WEB-APP><Welcome-File-List><WELCOME-FILE>x</WELCOME-FILE></Welcome-File-List>"
      "</Web-App>");
  EXPECT_EQ(servletContext_.getWelcomeFiles().front(), "x");
}

// Both messages quote the path of the descriptor, and the second comes only after the document has
// been read.
TEST_F(DescriptorTest, ReadingIsAnnouncedAtDebugLevel) {
  write("WEB-INF/web.xml", webApp(""));
  std::string debug = debugOutputOf([&] { servletContext_.parseConf(); });
  EXPECT_NE(debug.find("Start parsing the deployment descriptor '" + descriptor() + "'\n"),
            std::string::npos);
  EXPECT_NE(debug.find("End parsing the deployment descriptor '" + descriptor() + "'\n"),
            std::string::npos);
}

// Three ways to have nothing to read: no file, something at the path that is not a file, and no
// document base at all. None of them raises an exception.
TEST_F(DescriptorTest, AMissingDescriptorIsOnlyAWarningAndNoDocumentBaseReadsNothing) {
  testing::internal::CaptureStderr();
  servletContext_.parseConf();
  std::string errors = testing::internal::GetCapturedStderr();
  // Compared as a whole, so the warning must be the only output.
  EXPECT_EQ(errors, "Warning: Deployment descriptor '" + descriptor() + "' cannot be loaded\n");
  fs::create_directories(descriptor());  // not a regular file
  testing::internal::CaptureStderr();
  servletContext_.parseConf();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be loaded"), std::string::npos);

  // This context never got a document base, so there is no path to look at and not even a warning
  // is written.
  Context bare;
  testing::internal::CaptureStderr();
  bare.getServletContext()->parseConf();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// As a URL this path would be cut at "?" or "#", or have %41 decoded to "A", and would name
// another file. Finding the welcome file proves that the directory name was taken literally.
TEST_F(DescriptorTest, PathsWithUrlSyntaxNameTheirOwnFile) {
  std::string base = path("doc?base#1%41");
  fs::create_directories(base + "/WEB-INF");
  writeFile(base + "/WEB-INF/web.xml",
            webApp("<welcome-file-list><welcome-file>here</welcome-file></welcome-file-list>"));
  context_.setDocBase(base.c_str());
  servletContext_.parseConf();
  EXPECT_EQ(servletContext_.getWelcomeFiles().front(), "here");
}

TEST_F(DescriptorTest, DescriptorPathsOverTheLimitAreRefused) {
  // Makes the descriptor's path exactly 256 characters long, one over the limit; 16 is the length
  // of "/WEB-INF/web.xml". With a scratch path of 20 characters the name gets 219: 20 + 1 for the
  // slash + 219 + 16 = 256. The subtraction is unsigned, so the scratch path must be shorter than
  // 239 characters.
  std::string base = path(pattern(255 - path().size() - 16));
  fs::create_directories(base + "/WEB-INF");
  context_.setDocBase(base.c_str());
  std::string descriptorPath = base + "/WEB-INF/web.xml";
  // Guards the sum above: if it were off, the test would stop here instead of checking a length
  // within the limit. No descriptor is written, so the refusal has to come before the file is
  // looked for, which would give only a warning.
  ASSERT_EQ(descriptorPath.size(), 256u);
  EXPECT_EQ(
      messageOf([&] { servletContext_.parseConf(); }),
      "The deployment descriptor path '" + descriptorPath + "' is longer than 255 characters");
}

// Builds a servlet context straight on an arena, without the Context that normally supplies it.
// Reading then raises an exception, unlike a context that merely lacks a document base. The arena
// is declared first so that it outlives the object using it.
TEST(ServletContextParentTest, ReadingNeedsAContext) {
  Arena arena;
  ServletContext servletContext(&arena);
  EXPECT_EQ(messageOf([&] { servletContext.parseConf(); }), "The servlet context has no context");
}

}  // namespace
