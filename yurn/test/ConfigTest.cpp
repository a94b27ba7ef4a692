/*
 * Checks the process-wide MIME types and welcome file names that Config holds, by feeding it XML
 * descriptors written to a scratch directory and looking the results up. The fixture makes the
 * defaults before each test and destroys them after it, so no mapping carries over from one test
 * to the next. Its tests go through parse(), which turns a raised exception into its message, so
 * good and bad descriptors are judged by comparing strings. The last test does without the
 * fixture, because it needs the state before init().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "kernel/Config.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// Copies the names into strings, so that the matchers compare text and not pointers.
std::vector<std::string> welcomeFiles() {
  std::vector<std::string> names;
  for (const char *name : Config::getWelcomeFiles()) names.emplace_back(name);
  return names;
}

std::string mimeType(const char *path) {
  const char *type = Config::getMimeType(path);
  return type ? type : "<none>";
}

class ConfigTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Config::init();
  }
  void TearDown() override { Config::destroy(); }

  // Writes the descriptor and reads it; the error message, or "" when none.
  std::string parse(const std::string &xml, const std::string &name = "web.xml") {
    // The tests that expect a path in the message rely on this name: a descriptor written without
    // one is web.xml in the scratch directory.
    std::string file = write(name, xml);
    std::string message = messageOf([&] { Config::parseDeploy(file.c_str()); });
    // messageOf answers a marker text when nothing was raised. It becomes "" here, so a test for
    // success compares with "".
    return message == kNothingRaised ? "" : message;
  }
};

TEST_F(ConfigTest, ReadsMimeMappingsAndWelcomeFilesInLowerCase) {
  EXPECT_EQ(parse(R"(<?xml version="1.0"?>
<web-app>
  <!-- the container's defaults -->
  <servlet><servlet-name>x</servlet-name><servlet-class>y</servlet-class></servlet>
  <mime-mapping><extension>HTML</extension><mime-type>Text/HTML</mime-type></mime-mapping>
  <mime-mapping><extension>css</extension><mime-type>text/css</mime-type></mime-mapping>
  <mime-mapping><extension>png</extension></mime-mapping>
  <mime-mapping><mime-type>image/gif</mime-type></mime-mapping>
  <welcome-file-list>
    <welcome-file>dir/Index.HTML</welcome-file>
    <welcome-file>index.csp</welcome-file>
    <welcome-file></welcome-file>
  </welcome-file-list>
</web-app>
)"),
            "");
  // The directory part is cut and the rest lower-cased, so "dir/Index.HTML" is kept as
  // "index.html". The empty element is kept too, as an empty name in its place.
  EXPECT_THAT(welcomeFiles(), ElementsAre("index.html", "index.csp", ""));
  // Extensions match in any case. A dot in a directory name gives no extension: "/a.css/readme"
  // has no type although css is mapped.
  struct Case {
    const char *path;
    std::string type;
  } cases[] = {
      {"/docs/page.html", "text/html"},
      {"/docs/PAGE.Html", "text/html"},
      {"style.css", "text/css"},
      {"/a.b/c.png", "<none>"},  // the mapping without a type was dropped
      {"/x.gif", "<none>"},
      {"/a.css/readme", "<none>"},
      {"noextension", "<none>"},
  };
  for (const Case &c : cases) EXPECT_EQ(mimeType(c.path), c.type) << c.path;
}

// Defaults add up over several descriptors. Extensions are filed in lower case, so "TXT" in the
// second file replaces "txt" from the first, while welcome files are appended in the order read.
TEST_F(ConfigTest, SecondDescriptorAddsAndLaterMappingWins) {
  ASSERT_EQ(parse("<web-app><mime-mapping><extension>txt</extension><mime-type>text/plain"
                  "</mime-type></mime-mapping><welcome-file-list><welcome-file>a.html"
                  "</welcome-file></welcome-file-list></web-app>",
                  "one.xml"),
            "");
  ASSERT_EQ(parse("<web-app><mime-mapping><extension>TXT</extension><mime-type>text/x-log"
                  "</mime-type></mime-mapping><welcome-file-list><welcome-file>b.html"
                  "</welcome-file></welcome-file-list></web-app>",
                  "two.xml"),
            "");
  EXPECT_THAT(welcomeFiles(), ElementsAre("a.html", "b.html"));
  EXPECT_EQ(mimeType("log.txt"), "text/x-log");
}

TEST_F(ConfigTest, ElementsAfterTheEndOfWebAppAreIgnored) {
  // The second root would be refused if it were looked at, as <html> is in the test below; after
  // </web-app> it raises nothing.
  EXPECT_EQ(parse("<web-app></web-app><other><mime-mapping/></other>"), "");
  EXPECT_TRUE(welcomeFiles().empty());
}

TEST_F(ConfigTest, RefusesBadDescriptorsWithPathAndLine) {
  // The path is worked out before any file is written, because each message quotes it and parse()
  // writes each case to this same name.
  std::string file = path("web.xml");
  // One character over the limit: 256 where 255 are allowed.
  std::string longText(Config::kMaxMimeText + 1, 'x');
  struct Case {
    std::string xml;
    std::string message;
  } cases[] = {
      {"<html></html>", "XML parse error -- invalid element <html> in '" + file + "' at line 1"},
      {"<web-app>\n<mime-mapping>\n<type>x</type>",
       "XML parse error -- invalid element <type> in '" + file + "' at line 3"},
      {"<web-app><mime-mapping><extension>a</extension>\n</web-app>",
       "XML parse error -- invalid element </web-app> in '" + file + "' at line 2"},
      {"<web-app><welcome-file-list>\n\n<file>a</file>",
       "XML parse error -- invalid element <file> in '" + file + "' at line 3"},
      {"<web-app><welcome-file-list></web-app>",
       "XML parse error -- invalid element </web-app> in '" + file + "' at line 1"},
      {"<!-- nothing -->\n",
       "The Parser is not in the correct stop state in '" + file + "' at line 2"},
      {"<web-app><mime-mapping><extension>" + longText + "</extension>",
       "The <extension> text is longer than 255 characters in '" + file + "' at line 1"},
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.xml), c.message) << c.xml;
}

TEST_F(ConfigTest, SyntaxErrorCarriesTheParserText) {
  // Malformed XML is reported in the parser's own words, so just the start is compared: the line
  // in brackets, here 2.
  EXPECT_THAT(parse("<web-app>\n<mime-mapping <extension>"),
              StartsWith("Parse error at line [2] near "));
}

TEST_F(ConfigTest, RefusesWhatIsNotARegularFile) {
  // A directory exists and has a valid path, so this shows that existence alone is not enough.
  std::string directory = path();
  EXPECT_EQ(messageOf([&] { Config::parseDeploy(directory.c_str()); }),
            "Could not read the default deployment descriptor '" + directory + "'");
}

// A plain TEST, since the fixture would call init() and hide the state checked here.
TEST(ConfigStateTest, OperationsNeedInit) {
  EXPECT_EQ(messageOf([] { Config::destroy(); }), "The container's defaults are not made yet");
  EXPECT_EQ(messageOf([] { Config::getWelcomeFiles(); }),
            "The container's defaults are not made yet");
  EXPECT_EQ(messageOf([] { Config::addWelcomeFile("index.html"); }),
            "The container's defaults are not made yet");
  EXPECT_EQ(messageOf([] { Config::addMimeType("html", "text/html"); }),
            "The container's defaults are not made yet");
  EXPECT_EQ(messageOf([] { Config::getMimeType("a.html"); }),
            "The container's defaults are not made yet");
  Config::init();
  Config::addMimeType("html", "text/html");
  // The mapping added between the two calls must survive; a second init() that built the defaults
  // anew would lose it.
  Config::init();  // changes nothing
  EXPECT_STREQ(Config::getMimeType("a.html"), "text/html");
  // Puts back the state without defaults in which this test began.
  Config::destroy();
}

}  // namespace
