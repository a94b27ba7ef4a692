/*
 * Checks how a server is built from an XML control file and a home directory, and how it starts
 * and stops. A test composes XML with server() and engine(); parse() writes it to conf/server.xml,
 * hands it to Build::parse and gives back the error message or an empty string. After a success
 * build_ holds the objects to look at, after a failure it is null. Some results live outside the
 * Build, such as the error log, the realm, the MIME types and the thread's outgoing TLS settings,
 * so the order in which Builds are destroyed and made matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "NetSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "io/FileCache.hpp"
#include "kernel/Config.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/SessionManager.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/URL.hpp"
#include "server/Build.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "thread/Thread.hpp"
#include "util/Fmt.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Resolves symbolic links, since a scratch directory may be reached through one and the expected
// messages and paths below are spelled with the resolved home. A path that cannot be resolved
// comes back unchanged.
std::string realPath(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : path;
}

// A home directory with conf, logs, data and webapps/ROOT.
class BuildTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // mkdir() makes one level at a time, so "webapps" has to come before the directories inside
    // it.
    for (const char *dir : {"conf", "logs", "data", "webapps", "webapps/ROOT", "webapps/app"})
      ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0) << dir;
    // home_ and webapps_ are resolved, but control_ keeps the spelling of path(), because the
    // error messages quote the control file just as it was passed in.
    home_ = realPath(path());
    webapps_ = home_ + "/webapps";
    control_ = path("conf/server.xml");
  }
  void TearDown() override {
    // Destroying the Build comes first, as that closes the error log of a successful reading; the
    // call after it covers the log that a failed one leaves behind.
    build_.reset();
    // A failed reading leaves its error log open, for the failure.
    Error::destroy();
  }

  // <Server><Service>service</Service></Server>
  static std::string server(const std::string &service) {
    return "<Server><Service>" + service + "</Service></Server>";
  }
  // One engine with the default host localhost; hostAttributes and children
  // go into that host.
  static std::string engine(const std::string &children, const std::string &hostAttributes = "",
                            const std::string &engineChildren = "") {
    // engineChildren stand before the <Host>, so an error log or realm given there has already
    // been read when the host's own elements are.
    return server("<Engine defaultHost=\"localhost\">" + engineChildren +
                  "<Host name=\"localhost\" appBase=\"webapps\" " + hostAttributes + ">" +
                  children + "</Host></Engine>");
  }

  // Reads xml as the control file; the error message, or "" after success
  // (the Build is then build_).
  std::string parse(const std::string &xml) {
    writeFile(control_, xml);
    // The old Build has to go before the new one is read. Its destruction closes the error log and
    // clears the thread's SSL client settings, which would otherwise hit what the new Build has
    // just set up.
    build_.reset();
    // When parse raises, the assignment does not happen, so build_ stays null and a test must not
    // use host() after a failure.
    std::string message =
        messageOf([&] { build_ = Build::parse(home_.c_str(), control_.c_str()); });
    return message == kNothingRaised ? "" : message;
  }
  // The message parse() gives for xml, without its file and line.
  std::string error(const std::string &xml) {
    // Cuts the message at the last " -- in '...' near line ", dropping the line number with it. A
    // message without that ending gets a mark in front, so that it cannot match an expected text
    // by chance. The complaint about an unknown default host is one that comes without the ending.
    std::string message = parse(xml);
    std::string suffix = " -- in '" + control_ + "' near line ";
    size_t at = message.rfind(suffix);
    return at == std::string::npos ? "<unwrapped> " + message : message.substr(0, at);
  }

  // Needs a successful parse() before it, since it goes through build_.
  Host *host(const char *name = "localhost") { return build_->findHost(name); }

  std::string home_, webapps_, control_;
  // Owns the hosts, contexts and connectors the tests look at; pointers taken from it are good
  // until the next parse() or reset().
  std::unique_ptr<Build> build_;
};

// Each case breaks one thing and expects the whole message, so a changed wording shows up here.
// The order of the checks shows too: data/x.db is not created in this test, yet the cases that
// name it get the complaint about their numbers, so the numbers are judged before the file is
// looked for. Likewise minConnections="30" fails against the default maximum of 20, and
// loginDelay="1m" against the default longest delay.
TEST_F(BuildTest, RefusesEachConfigurationErrorWithItsMessage) {
  // This file only has to exist. It lets a case get past the check of the certificate path and
  // reach the one for the key.
  write("cert.pem", "not really");
  // One character over the limit: 256, where the messages speak of 255.
  std::string longName(Build::kMaxName + 1, 'h');
  // With the slash the path has 4096 characters.
  std::string longPath = "/" + std::string(4095, 'p');
  struct Case {
    std::string xml;
    // Messages for a realm URL show the password as ****, both when it stands before the host name
    // and when it is a parameter of the query. The element and the attribute are quoted in the
    // spelling of the control file, as the <connector> case with PORT shows.
    std::string message;
  } cases[] = {
      // The element tree.
      {"<Config/>", "XML parse error -- invalid element <Config>"},
      {"<Server><Engine/></Server>",
       "XML parse error -- element <Engine> not allowed inside <Server>"},
      {server("<Host/>"), "XML parse error -- element <Host> not allowed inside <Service>"},
      {server("<Engine defaultHost=\"localhost\"><Context/></Engine>"),
       "XML parse error -- element <Context> not allowed inside <Engine>"},
      {engine("<Realm/>"), "XML parse error -- element <Realm> not allowed inside <Host>"},
      {engine("<SSLClientConfig><Logger/></SSLClientConfig>"),
       "XML parse error -- element <Logger> not allowed inside <SSLClientConfig>"},
      {"<Server></Server><Server/>", "XML parse error -- invalid element Server;"},
      {"<Server><Service></Host></Server>", "XML parse error -- invalid element </Host>"},
      {"<!-- nothing at all -->", "The XML Parser is not in the correct stop state"},
      // Numbers and units.
      {server("<Connector port=\"http\"/>"),
       "The value 'http' given in <Connector> attribute 'port' is not a number"},
      {server("<connector PORT=\"x\"/>"),
       "The value 'x' given in <connector> attribute 'PORT' is not a number"},
      {server("<Connector port=\"99999999999\"/>"),
       "The value '99999999999' given in <Connector> attribute 'port' is not a number"},
      {server("<Connector port=\"-1\"/>"),
       "The value '-1' given in <Connector> attribute 'port' is not a port in [0...65535]"},
      // The resolver took 99999 for 34463.
      {server("<Connector port=\"99999\"/>"),
       "The value '99999' given in <Connector> attribute 'port' is not a port in [0...65535]"},
      {server("<Connector port=\"65536\"/>"),
       "The value '65536' given in <Connector> attribute 'port' is not a port in [0...65535]"},
      // Refused when read, not first when bound; in the connector's IP
      // version, whichever attribute comes first.
      {server("<Connector address=\"300.1.1.1\"/>"),
       "Cannot resolve host '300.1.1.1' given in <Connector> attribute 'address'"},
      {server("<Connector address=\"127.0.0.1\" ipversion=\"6\"/>"),
       "Cannot resolve host '127.0.0.1' given in <Connector> attribute 'address'"},
      {server("<Connector ipversion=\"6\" address=\"127.0.0.1\"/>"),
       "Cannot resolve host '127.0.0.1' given in <Connector> attribute 'address'"},
      {server("<Connector ipversion=\"5\"/>"),
       "Configure parameter(ipversion): Invalid IP-version (5)"},
      {server("<Connector processors=\"0\"/>"), "processors > 0"},
      {server("<Connector processorTimeout=\"soon\"/>"),
       "The value 'soon' given in <Connector> attribute 'processorTimeout' is not a valid number"},
      {server("<Connector connectionTimeout=\"3000000\"/>"),
       "The value '3000000' given in <Connector> attribute 'connectionTimeout' is not a valid "
       "number"},
      {server("<Connector contentLengthLimit=\"3 GB\"/>"),
       "The value '3 GB' given in <Connector> attribute 'contentLengthLimit' is not a valid "
       "number"},
      {server("<Connector redirectPort=\"-443\"/>"),
       "The value '-443' given in <Connector> attribute 'redirectPort' is not a port in "
       "[0...65535]"},
      {server("<Connector maxHeaders=\"0\"/>"), "A request must be allowed some headers, not 0"},
      {server("<Connector maxParameters=\"many\"/>"),
       "The value 'many' given in <Connector> attribute 'maxParameters' is not a number"},
      {server("<Connector proxyPort=\"-80\"/>"),
       "The value '-80' given in <Connector> attribute 'proxyPort' is not a port in [0...65535]"},
      // Engine, error log and realm.
      {server("<Engine/>"), "The defaultHost attribute was not defined in the <Engine> element"},
      {server("<Engine defaultHost=\"" + longName + "\"/>"),
       "The value '" + longName +
           "' given in <Engine> attribute 'defaultHost' is longer than 255 "
           "characters"},
      {server("<Engine defaultHost=\"localhost\" fileCache=\"lots\"/>"),
       "The value 'lots' given in <Engine> attribute 'fileCache' is not a valid number"},
      {engine("", "", "<ErrorLogger fileName=\"error.log\"/>"),
       "The directory attribute in <ErrorLogger> is not defined"},
      {engine("", "", "<ErrorLogger directory=\"logs\"/>"),
       "The fileName attribute in <ErrorLogger> is not defined"},
      {engine("", "", "<ErrorLogger directory=\"nolog\" fileName=\"error.log\"/>"),
       "The directory 'nolog' specified in the directory attribute in <ErrorLogger> does not exist "
       "or cannot be resolved"},
      {engine("", "", "<ErrorLogger directory=\"logs\" fileName=\"e.log\" rotate=\"hour\"/>"),
       "<ErrorLogger>: invalid rotate value"},
      {engine("", "", "<Realm/>"), "Invalid URL 'null' in <Realm>"},
      {engine("", "", "<Realm url=\"mysql://ostrane:s3cret@db:99999/ostrane\"/>"),
       "Invalid URL 'mysql://ostrane:****@db:99999/ostrane' in <Realm>"},
      {engine("", "", "<Realm url=\"postgresql://db:99999999/x?user=a&amp;password=s3cret\"/>"),
       "Invalid URL 'postgresql://db:99999999/x?user=a&password=****' in <Realm>"},
      {engine("", "", "<Realm url=\"oracle://db/ostrane\"/>"),
       "Database protocol 'oracle' not supported in <Realm>"},
      {engine("", "", "<Realm url=\"sqlite:///data/none.db\"/>"),
       "Realm database '" + home_ + "/data/none.db' does not exist"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" minConnections=\"-1\"/>"),
       "minConnections in <Realm> has a negative value\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" maxConnections=\"-1\"/>"),
       "maxConnections in <Realm> has a negative value\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" minConnections=\"30\"/>"),
       "minConnections is greater than maxConnections (30 > 20) in <Realm>\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" reapConnections=\"0\"/>"),
       "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" reapConnections=\"86401\"/>"),
       "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" loginAttempts=\"many\"/>"),
       "The value 'many' given in <Realm> attribute 'loginAttempts' is not a number"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" loginAttempts=\"-1\"/>"),
       "loginAttempts in <Realm> has a negative value\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" loginDelay=\"0s\"/>"),
       "loginDelay in <Realm> must be above 0\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" loginDelay=\"soon\"/>"),
       "The value 'soon' given in <Realm> attribute 'loginDelay' is not a valid number"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" loginDelay=\"1m\"/>"),
       "maxLoginDelay in <Realm> is shorter than loginDelay\n"},
      {engine("", "", "<Realm url=\"sqlite:///data/x.db\" maxLoginDelay=\"2d\"/>"),
       "maxLoginDelay in <Realm> is longer than a day\n"},
      // Hosts.
      {server("<Engine defaultHost=\"localhost\"><Host appBase=\"webapps\"/></Engine>"),
       "The name attribute was not defined in the <Host> element"},
      {server("<Engine defaultHost=\"localhost\"><Host name=\"nowhere.invalid\" "
              "appBase=\"webapps\"/></Engine>"),
       "Cannot resolve host 'nowhere.invalid' given in <Host> attribute 'name'"},
      {server("<Engine defaultHost=\"localhost\"><Host name=\"" + longName + "\"/></Engine>"),
       "The value '" + longName +
           "' given in <Host> attribute 'name' is longer than 255 "
           "characters"},
      {server("<Engine defaultHost=\"localhost\"><Host name=\"localhost\"/></Engine>"),
       "The appBase attribute was not defined in the <Host> element"},
      {server("<Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
              "appBase=\"apps\"/></Engine>"),
       "The directory '" + home_ + "/apps' given in <Host> attribute 'appBase' does not exist"},
      {engine("", "certificate=\"none.pem\""),
       "Certificate file '" + home_ +
           "/none.pem' given in <Host> certificate attribute does not "
           "exist"},
      {engine("", "certificate=\"cert.pem\" certificateKey=\"/no/key.pem\""),
       "Certificate private key file '/no/key.pem' given in <Host> certificateKey attribute does "
       "not exist"},
      {engine("", "alias=\"nowhere.invalid\""),
       "Cannot resolve host 'nowhere.invalid' given in <Host> attribute 'alias'"},
      {server("<Engine defaultHost=\"localhost\"><Host name=\"localhost\" appBase=\"webapps\"/>"
              "<Host name=\"LOCALHOST\" appBase=\"webapps\"/></Engine>"),
       "A host with the name 'localhost' has already been added"},
      // Logs.
      {engine("<Logger directory=\"logs\" fileName=\"h.log\" rotate=\"year\"/>"),
       "<Logger> for <Host> 'localhost': invalid rotate value"},
      {engine("<AccessLogger directory=\"logs\" fileName=\"a.log\" rotate=\"\"/>"),
       "<AccessLogger> for <Host> 'localhost': invalid rotate value"},
      {engine("<AccessLogger directory=\"logs\"/>"),
       "The fileName attribute in <AccessLogger> is not defined"},
      // Contexts.
      {engine("<Context docBase=\"app\"/>"),
       "The path attribute was not defined in the <Context> element"},
      {engine("<Context path=\"app\" docBase=\"app\"/>"),
       "Invalid path attribute in <Context> element"},
      {engine("<Context path=\"" + longPath + "\" docBase=\"app\"/>"),
       "Invalid path attribute in <Context> element"},
      {engine("<Context path=\"/app\"/>"),
       "The docBase attribute was not defined in the <Context> element"},
      {engine("<Context path=\"/app\" docBase=\"none\"/>"),
       "The directory '" + webapps_ +
           "/none' given in <Context> attribute 'docBase' does not "
           "exist"},
      {engine("<Context path=\"/app\" docBase=\"app\" sessionTimeout=\"0\"/>"),
       "sessionTimeout must be > 0"},
      {engine("<Context path=\"/app\" docBase=\"app\" maxActiveSessions=\"many\"/>"),
       "The value 'many' given in <Context> attribute 'maxActiveSessions' is not a number"},
      // Outgoing TLS settings.
      {engine("<SSLClientConfig><ClientCertificate keyPath=\"k\"/></SSLClientConfig>"),
       "<ClientCertificate> missing required path attribute"},
      {engine("<SSLClientConfig><ClientCertificate path=\"c\"/></SSLClientConfig>"),
       "<ClientCertificate> missing required keyPath attribute"},
      {engine("<SSLClientConfig><ClientCertificate path=\"/no/c.pem\" keyPath=\"/no/k.pem\"/>"
              "</SSLClientConfig>"),
       "<ClientCertificate> the path attribute '/no/c.pem' is not a file or does not exist"},
      {engine("<SSLClientConfig><ClientCertificate path=\"" + path("cert.pem") +
              "\" keyPath=\"/no/k.pem\"/></SSLClientConfig>"),
       "<ClientCertificate> the keyPath attribute '/no/k.pem' is not a file or does not exist"},
      {engine("<SSLClientConfig><CACertificatePath/></SSLClientConfig>"),
       "<CACertificatePath> missing required path attribute"},
      {engine("<SSLClientConfig><CACertificatePath path=\"/no/ca\"/></SSLClientConfig>"),
       "<CACertificatePath> '/no/ca' does not exist"},
      {engine("<SSLClientConfig><HandshakeTimeout value=\"0ms\"/></SSLClientConfig>"),
       "HandshakeTimeout must be > 0"},
      {engine("<SSLClientConfig><Protocols/></SSLClientConfig>"), "versions"},
  };
  // Every case is read into a Build of its own, so no case depends on the one before it. The XML
  // is printed with a failure because the expected message alone does not always tell the cases
  // apart.
  for (const Case &c : cases) EXPECT_EQ(error(c.xml), c.message) << c.xml;
}

// A number is the whole value: the number parser stopped at the first other
// character, so that port="80x" served on 80. A boolean is one of its
// spellings: any other value was false, so that Secure="yes" served plain
// HTTP.
TEST_F(BuildTest, RefusesNumbersWithMoreTextAndBooleansOfOtherWords) {
  // The element is left open on purpose: each case adds its attribute and the closing "/>".
  const std::string realm = "<Realm url=\"sqlite:///data/x.db\" ";
  // The expected message is put together from these fields, so element and attribute must be
  // spelled as in the XML. A port has two ways to fail: "65536" is a number out of range, while
  // "80x" is no number at all. A "-0" counts as no number either, unlike "-1", which is read and
  // then fails the range check.
  struct Case {
    std::string xml;
    const char *element;
    const char *attribute;
    const char *value;
    const char *what;  // the end of the message
  } cases[] = {
      {server("<Connector port=\"80x\"/>"), "Connector", "port", "80x", "is not a number"},
      {server("<Connector port=\"26090.9\"/>"), "Connector", "port", "26090.9", "is not a number"},
      {server("<Connector port=\"+80\"/>"), "Connector", "port", "+80", "is not a number"},
      {server("<Connector port=\"0x50\"/>"), "Connector", "port", "0x50", "is not a number"},
      {server("<Connector port=\"80 443\"/>"), "Connector", "port", "80 443", "is not a number"},
      {server("<Connector port=\"-0\"/>"), "Connector", "port", "-0", "is not a number"},
      {server("<Connector port=\"- 1\"/>"), "Connector", "port", "- 1", "is not a number"},
      {server("<Connector port=\"\"/>"), "Connector", "port", "", "is not a number"},
      {server("<Connector port=\"65536\"/>"), "Connector", "port", "65536",
       "is not a port in [0...65535]"},
      {server("<Connector ipversion=\"4x\"/>"), "Connector", "ipversion", "4x", "is not a number"},
      {server("<Connector processors=\"4x\"/>"), "Connector", "processors", "4x",
       "is not a number"},
      {server("<Connector eventLoops=\"2x\"/>"), "Connector", "eventLoops", "2x",
       "is not a number"},
      {server("<Connector maxHeaders=\"50x\"/>"), "Connector", "maxHeaders", "50x",
       "is not a number"},
      {server("<Connector maxParameters=\"1e3\"/>"), "Connector", "maxParameters", "1e3",
       "is not a number"},
      {server("<Connector redirectPort=\"443x\"/>"), "Connector", "redirectPort", "443x",
       "is not a number"},
      {server("<Connector redirectPort=\"65536\"/>"), "Connector", "redirectPort", "65536",
       "is not a port in [0...65535]"},
      {server("<Connector proxyPort=\"80x\"/>"), "Connector", "proxyPort", "80x",
       "is not a number"},
      {engine("", "", realm + "minConnections=\"2x\"/>"), "Realm", "minConnections", "2x",
       "is not a number"},
      {engine("", "", realm + "maxConnections=\"20x\"/>"), "Realm", "maxConnections", "20x",
       "is not a number"},
      {engine("", "", realm + "reapConnections=\"60s\"/>"), "Realm", "reapConnections", "60s",
       "is not a number"},
      {engine("", "", realm + "loginAttempts=\"5x\"/>"), "Realm", "loginAttempts", "5x",
       "is not a number"},
      {engine("<Context path=\"/app\" docBase=\"app\" maxActiveSessions=\"10x\"/>"), "Context",
       "maxActiveSessions", "10x", "is not a number"},
      // Booleans.
      {server("<Connector Secure=\"yes\"/>"), "Connector", "Secure", "yes", "is not true or false"},
      {server("<Connector Secure=\"\"/>"), "Connector", "Secure", "", "is not true or false"},
      {server("<Connector enableLookups=\"1\"/>"), "Connector", "enableLookups", "1",
       "is not true or false"},
      {engine("<Context path=\"/app\" docBase=\"app\" saveSessions=\"on\"/>"), "Context",
       "saveSessions", "on", "is not true or false"},
      {engine("<Context path=\"/app\" docBase=\"app\" reloadable=\"t\"/>"), "Context", "reloadable",
       "t", "is not true or false"},
      {engine("<Logger directory=\"logs\" fileName=\"a.log\" timestamp=\"yes\"/>"), "Logger",
       "timestamp", "yes", "is not true or false"},
      {engine("<SSLClientConfig><SelfSignedCertificate allow=\"maybe\"/></SSLClientConfig>"),
       "SelfSignedCertificate", "allow", "maybe", "is not true, yes, 1, false, no or 0"},
      {engine("<SSLClientConfig><HostnameVerification enable=\"off\"/></SSLClientConfig>"),
       "HostnameVerification", "enable", "off", "is not true, yes, 1, false, no or 0"},
  };
  // The four texts after xml fill the pattern "The value 'V' given in <E> attribute 'A' ..."; for
  // the first case that gives "The value '80x' given in <Connector> attribute 'port' is not a
  // number".
  for (const Case &c : cases)
    EXPECT_EQ(error(c.xml), "The value '" + std::string(c.value) + "' given in <" + c.element +
                                "> attribute '" + c.attribute + "' " + c.what)
        << c.xml;
}

// Blanks around a value, which the reader trims, leading zeros and the
// keywords in any case stay taken, and so does port 0, which lets the system choose.
TEST_F(BuildTest, TakesWholeNumbersAndBooleansInEachSpelling) {
  struct PortCase {
    const char *value;
    // "08080" is read as decimal 8080: a leading zero does not switch to octal, where the digit 8
    // would be invalid.
    int port;
  } ports[] = {{"0", 0}, {" 8080 ", 8080}, {"08080", 8080}, {"65535", 65535}};
  for (const PortCase &c : ports) {
    // Fatal, because build_ is null after a failed reading and the next line goes through it.
    ASSERT_EQ(parse(server(std::string("<Connector port=\"") + c.value + "\"/>")), "") << c.value;
    EXPECT_EQ((*build_->connectors().begin())->getPort(), c.port) << c.value;
  }
  struct FlagCase {
    const char *value;
    bool on;
  } flags[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"false", false}, {"FALSE", false}};
  // One value is used for two attributes at once, so both connector flags are shown to accept the
  // same spellings.
  for (const FlagCase &c : flags) {
    ASSERT_EQ(parse(server(std::string("<Connector Secure=\"") + c.value + "\" enableLookups=\"" +
                           c.value + "\"/>")),
              "")
        << c.value;
    HttpConnector *connector = *build_->connectors().begin();
    EXPECT_EQ(connector->getSecure(), c.on) << c.value;
    EXPECT_EQ(connector->getEnableLookups(), c.on) << c.value;
  }
  // The children of <SSLClientConfig> know more words than the connector's flags: yes, no, 1 and 0
  // are taken here, while Secure="yes" and enableLookups="1" are refused in the test above.
  struct BooleanCase {
    const char *value;
    bool on;
  } booleans[] = {{"true", true},   {"Yes", true}, {"1", true},  {" yes ", true},
                  {"FALSE", false}, {"no", false}, {"0", false}, {" No ", false}};
  for (const BooleanCase &c : booleans) {
    // Both settings get the same value. Whatever their defaults are, the list has values for on
    // and for off, so a setting that ignored its attribute would fail in one of them.
    ASSERT_EQ(
        parse(engine(std::string("<SSLClientConfig><SelfSignedCertificate allow=\"") + c.value +
                     "\"/><HostnameVerification enable=\"" + c.value + "\"/></SSLClientConfig>")),
        "")
        << c.value;
    EXPECT_EQ(host()->getSSLClientConfig()->allowSelfSigned(), c.on) << c.value;
    EXPECT_EQ(host()->getSSLClientConfig()->hostnameVerification(), c.on) << c.value;
  }
  ASSERT_EQ(parse(engine("<Context path=\"/app\" docBase=\"app\" maxActiveSessions=\" 10 \" "
                         "saveSessions=\"False\" reloadable=\"TRUE\"/>")),
            "");
  Context *app = host()->getContext("/app");
  ASSERT_NE(app, nullptr);
  // There is a session manager to ask because the limit is above 0; a context with
  // maxActiveSessions="0" has none.
  EXPECT_EQ(app->getSessionManager()->getMaxActiveSessions(), 10);
  EXPECT_FALSE(app->getSaveSessions());
  EXPECT_TRUE(app->getReloadable());
}

TEST_F(BuildTest, WrapsErrorsWithFileAndLine) {
  // The wrong port stands on the third line, and the message names that line and not the last one
  // read.
  EXPECT_EQ(parse("<Server>\n<Service>\n<Connector port=\"-1\"/>\n</Service>\n</Server>\n"),
            "The value '-1' given in <Connector> attribute 'port' is not a port in [0...65535] -- "
            "in '" +
                control_ + "' near line 3");
  EXPECT_THAT(parse("<Server>\n<Service>\n"),
              StartsWith("XML parse error -- Parse error at line [3] near "));
  EXPECT_THAT(parse("<Server>\n<Service>\n"), HasSubstr(" -- in '" + control_ + "' near line 3"));
}

TEST_F(BuildTest, RefusesAHomeLongerThanTheLimit) {
  // 256 characters, one more than is accepted.
  std::string longHome(Build::kMaxName + 1, 'h');
  writeFile(control_, "<Server/>");
  // Calls Build::parse directly, since parse() would pass the scratch home. The line is 0 because
  // the home is refused before any of the file has been read.
  EXPECT_EQ(messageOf([&] { Build::parse(longHome.c_str(), control_.c_str()); }),
            "The home directory '" + longHome + "' is longer than 255 characters -- in '" +
                control_ + "' near line 0");
}

TEST_F(BuildTest, UnknownDefaultHostIsReportedAfterReading) {
  // <Engine> names its default host before the hosts inside it are read, so the name can only be
  // looked up at the end. By then there is no current line to report, and the message has no
  // ending with file and line.
  EXPECT_EQ(parse(server("<Engine defaultHost=\"elsewhere\"><Host name=\"localhost\" "
                         "appBase=\"webapps\"/></Engine>")),
            "Unknown Default Host 'elsewhere'");
}

TEST_F(BuildTest, EndTagIsJudgedByItsNameOnly) {
  // </Engine> stands where </Connector> would belong. The reading still succeeds and the connector
  // still counts. Not every stray end tag passes: the table of errors has a </Host> directly
  // inside <Service> that is refused.
  EXPECT_EQ(parse("<Server><Service><Connector port=\"8080\"></Engine></Service></Server>"), "");
  EXPECT_EQ(build_->connectors().length(), 1);
}

// A client that names no host gets the default host's certificate: without
// one a secure connector took no connection at all, though the server said
// it had started.
TEST_F(BuildTest, ASecureConnectorNeedsTheDefaultHostsCertificate) {
  // Reading the control file only asks whether the certificate file exists. The text here is no
  // certificate, and the cases that name it still succeed.
  write("cert.pem", "chain");
  // The message names port 8443, the secure connector, and not the plain one at 8080 that stands
  // before it.
  const std::string refused =
      "The <Connector> at port 8443 is Secure, but no certificate is defined for the default "
      "host 'localhost': set the certificate attribute of its <Host>";
  // Builds the same server each time, with one plain and one secure connector and two hosts. The
  // arguments are extra attributes for the default host and for the other one.
  auto control = [&](const std::string &localhost, const std::string &other) {
    return server(
        "<Connector port=\"8080\"/><Connector port=\"8443\" Secure=\"true\"/>"
        "<Engine defaultHost=\"localhost\"><Host name=\"localhost\" appBase=\"webapps\" " +
        localhost + "/><Host name=\"127.0.0.3\" appBase=\"webapps\" " + other + "/></Engine>");
  };
  // Neither host has a certificate, so the secure connector has nothing to offer a client.
  EXPECT_EQ(parse(control("", "")), refused);
  // Clients naming the other host are served with its own.
  EXPECT_EQ(parse(control("", "certificate=\"cert.pem\"")), "");
  // An empty certificate attribute counts as none: it is not reported as a missing file but leads
  // to the same refusal.
  EXPECT_EQ(parse(control("certificate=\"\"", "")), refused);
  EXPECT_EQ(parse(control("certificate=\"cert.pem\"", "")), "");
  // Without a secure connector no certificate is needed.
  EXPECT_EQ(parse(server("<Connector port=\"8080\" Secure=\"false\"/>"
                         "<Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
                         "appBase=\"webapps\"/></Engine>")),
            "");
}

// connectors() walks from the newest to the oldest, so whoever needs the order of the control file
// has to ask for connectorsInFileOrder().
TEST_F(BuildTest, ConnectorsInControlFileOrder) {
  ASSERT_EQ(parse(server("<Connector port=\"8080\"/><Connector port=\"8443\"/>"
                         "<Connector port=\"9000\"/>")),
            "");
  std::vector<int> ports;
  for (HttpConnector *connector : build_->connectorsInFileOrder())
    ports.push_back(connector->getPort());
  EXPECT_EQ(ports, (std::vector<int>{8080, 8443, 9000}));
}

TEST_F(BuildTest, ConnectorsTakeTheirAttributesNewestFirst) {
  // An unknown attribute or an odd proxyScheme only gives a warning on standard error, so it has
  // to be captured around the reading.
  testing::internal::CaptureStderr();
  std::string message = parse(server(
      "<Connector port=\"8080\"/>"
      "<Connector port=\"8443\" address=\"::1\" ipversion=\"6\" processors=\"8\" "
      "eventLoops=\"3\" "
      "processorTimeout=\"2m\" connectionTimeout=\"500ms\" contentLengthLimit=\"1 MB\" "
      "contentLengthBufferLimit=\"4096\" maxHeaders=\"50\" maxParameters=\"500\" "
      "Secure=\"TRUE\" ciphers=\"HIGH\" tls=\"1.3\" "
      "redirectPort=\"443\" enableLookups=\"true\" proxyScheme=\"HTTPS\" proxyName=\"example.org\" "
      "proxyPort=\"80\" colour=\"blue\"/>"
      "<Connector proxyScheme=\"ftp\"/>"));
  // Ends the capture before the first fatal check; a failed ASSERT would otherwise leave the test
  // with the capture still running.
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(message, "");
  EXPECT_THAT(warnings, HasSubstr("Warning: Unknown configure parameter 'colour'\n"));
  EXPECT_THAT(warnings, HasSubstr("Warning: proxyScheme should be http or https, not 'ftp'\n"));

  // The last <Connector> of the file comes first here: index 0 is the one with "ftp", index 1 the
  // one with all the attributes, index 2 the one at port 8080.
  std::vector<HttpConnector *> connectors;
  for (HttpConnector *connector : build_->connectors()) connectors.push_back(connector);
  ASSERT_EQ(connectors.size(), 3u);
  // The scheme is kept in spite of its warning.
  EXPECT_STREQ(connectors[0]->getProxyScheme(), "ftp");
  EXPECT_EQ(connectors[2]->getPort(), 8080);
  EXPECT_FALSE(connectors[2]->getSecure());
  HttpConnector *c = connectors[1];
  EXPECT_EQ(c->getPort(), 8443);
  EXPECT_STREQ(c->getBindAddress(), "::1");
  EXPECT_EQ(c->getIPVersion(), 6);
  EXPECT_EQ(c->getProcessorThreads(), 8);
  EXPECT_EQ(c->getEventLoops(), 3);
  // Timeouts are kept in whole seconds: "2m" becomes 120, and the "500ms" below becomes 0.
  EXPECT_EQ(c->getProcessorTimeout(), 120);
  EXPECT_EQ(c->getConnectionTimeout(), 0);
  // The expected number comes from Fmt::value, so the test does not repeat what "MB" multiplies
  // by.
  EXPECT_EQ(c->getContentLengthLimit(), Fmt::value("1 MB").value);
  EXPECT_EQ(c->getContentLengthBufferLimit(), 4096);
  EXPECT_EQ(c->getMaxHeaders(), 50);
  EXPECT_EQ(c->getMaxParameters(), 500);
  EXPECT_TRUE(c->getSecure());
  EXPECT_STREQ(c->getCiphers(), "HIGH");
  // 0x0304 is the number the TLS protocol uses for version 1.3.
  EXPECT_EQ(c->getMinTLSVersion(), 0x0304);
  EXPECT_EQ(c->getRedirectPort(), 443);
  EXPECT_TRUE(c->getEnableLookups());
  // The control file has "HTTPS"; the scheme is stored in small letters.
  EXPECT_STREQ(c->getProxyScheme(), "https");
  EXPECT_STREQ(c->getProxyName(), "example.org");
  EXPECT_EQ(c->getProxyPort(), 80);
  EXPECT_EQ(c->getEngine(), build_->getEngine());
}

TEST_F(BuildTest, HostsTakeNamesAliasesAndCertificatesInAnyCase) {
  // Two files for one host, one named relative to the home and one by its absolute path, to show
  // that both forms are taken.
  write("cert.pem", "chain");
  write("key.pem", "key");
  testing::internal::CaptureStderr();
  std::string message =
      parse(server("<engine DEFAULTHOST=\"LocalHost\" fileCache=\"2 MB\">"
                   "<HOST Name=\"LocalHost\" appbase=\"" +
                   webapps_ +
                   "\" alias=\"127.0.0.1\" "
                   "Alias=\"127.0.0.2\" address=\"10.0.0.1\" certificate=\"cert.pem\" "
                   "certificateKey=\"" +
                   path("key.pem") +
                   "\" colour=\"red\"/>"
                   "<Host name=\"127.0.0.3\" appBase=\"webapps\"/>"
                   "</engine>"));
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(message, "");
  EXPECT_THAT(warnings, HasSubstr("Warning: Unknown <Host> attribute 'colour'\n"));
  // The file says "LocalHost" and this asks for "LOCALHOST": the lookup ignores case, and the
  // host's own name is kept in small letters.
  Host *localhost = host("LOCALHOST");
  ASSERT_NE(localhost, nullptr);
  EXPECT_EQ(build_->defaultHost(), localhost);
  EXPECT_STREQ(localhost->getName(), "localhost");
  EXPECT_STREQ(localhost->getAppBase(), webapps_.c_str());
  std::vector<std::string> aliases;
  for (const char *alias : localhost->getAliases()) aliases.emplace_back(alias);
  // Both aliases are kept although one attribute is spelled "alias" and the other "Alias"; a
  // repeated attribute adds to the list, in the order of the file.
  EXPECT_THAT(aliases, ElementsAre("127.0.0.1", "127.0.0.2"));
  // A host is found by its alias as well, and it is the same object, not a copy.
  EXPECT_EQ(host("127.0.0.2"), localhost);
  // A relative certificate path is taken from the home directory, while the absolute key path
  // below stays as written.
  EXPECT_EQ(localhost->getCertificate(), home_ + "/cert.pem");
  EXPECT_EQ(localhost->getCertificateKey(), path("key.pem"));
  ASSERT_NE(host("127.0.0.3"), nullptr);
  // The second host gives appBase as "webapps" and the first as an absolute path; both end at the
  // same directory.
  EXPECT_EQ(host("127.0.0.3")->getAppBase(), webapps_);
  // The cache is shared by the whole process, so the engine's setting is read back from the single
  // instance and not from build_.
  EXPECT_EQ(FileCache::getInstance().getMaxSize(), Fmt::value("2 MB").value);
}

TEST_F(BuildTest, ContextsAreMadeOnceAndConfigured) {
  std::string absolute = path("webapps/app");
  testing::internal::CaptureStderr();
  // Four elements for three contexts: "/app" appears twice. The second element adds its settings
  // to the context made by the first, but cannot change its docBase.
  std::string message = parse(engine(
      "<Context path=\"\" docBase=\"ROOT\" maxActiveSessions=\"0\"/>"
      "<Context path=\"/app\" docBase=\"app\" sessionTimeout=\"500ms\" maxActiveSessions=\"10\" "
      "saveSessions=\"true\"/>"
      "<Context path=\"/app\" docBase=\"ROOT\" reloadable=\"true\" colour=\"green\"/>"
      "<Context path=\"/abs\" docBase=\"" +
      absolute + "\" sessionTimeout=\"2m\"/>"));
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(message, "");
  EXPECT_THAT(warnings, HasSubstr("Warning: Unknown configure parameter 'colour'\n"));
  Host *h = host();
  EXPECT_EQ(h->contextCount(), 3);
  // The empty path stands for the default context, the one getDefaultContext() returns.
  Context *root = h->getDefaultContext();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->getContextPath(), "");
  EXPECT_EQ(root->getDocBase(), webapps_ + "/ROOT");
  // A limit of 0 sessions means that the context gets no session manager at all, so code that
  // wants one has to allow for null.
  EXPECT_EQ(root->getSessionManager(), nullptr);
  Context *app = h->getContext("/app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->getDocBase(), webapps_ + "/app");  // the second docBase is ignored
  // Set by the second "/app" element, while saveSessions below comes from the first, so neither
  // element wiped out what the other had set.
  EXPECT_TRUE(app->getReloadable());
  EXPECT_TRUE(app->getSaveSessions());
  // The timeout is held in whole seconds, and half a second gives 0. The literal "0" is refused
  // when read, so only a shorter time than one second ends here.
  EXPECT_EQ(app->getSessionTimeout(), 0);
  ASSERT_NE(app->getSessionManager(), nullptr);
  EXPECT_EQ(app->getSessionManager()->getMaxActiveSessions(), 10);
  Context *abs = h->getContext("/abs");
  ASSERT_NE(abs, nullptr);
  // An absolute docBase is used as it is and is not put below appBase.
  EXPECT_EQ(abs->getDocBase(), absolute);
  EXPECT_EQ(abs->getSessionTimeout(), 120);
}

// A host's parameters are named texts for the applications; a later one of
// a name replaces the earlier, and one without a name is refused.
TEST_F(BuildTest, ParametersOfAHostAreKeptByName) {
  ASSERT_EQ(parse(engine("<Parameter name=\"releaseFeed\" value=\"https://a.example/r.json\"/>"
                         "<Parameter name=\"empty\"/>"
                         "<Parameter name=\"twice\" value=\"1\"/>"
                         "<Parameter name=\"twice\" value=\"2\"></Parameter>")),
            "");
  EXPECT_EQ(host()->getParameter("releaseFeed"), "https://a.example/r.json");
  // A parameter without a value is an empty text, which differs from a name that was never given:
  // that one has no value at all.
  EXPECT_EQ(host()->getParameter("empty"), "");
  EXPECT_EQ(host()->getParameter("twice"), "2");
  EXPECT_EQ(host()->getParameter("missing"), std::nullopt);
  EXPECT_EQ(error(engine("<Parameter value=\"x\"/>")),
            "The name attribute was not defined in the <Parameter> element");
}

TEST_F(BuildTest, LoggersAndTheErrorLogOpenBelowTheHome) {
  // The three logs name their directory in three ways: relative, absolute, and relative with a
  // slash at the end. All should open in the same place, with a single slash before the file name.
  ASSERT_EQ(parse(engine("<Logger directory=\"logs\" fileName=\"host.log\" timestamp=\"true\" "
                         "rotate=\"Day\"/>"
                         "<AccessLogger directory=\"" +
                             path("logs") + "\" fileName=\"access.log\" rotate=\"month\"/>",
                         "", "<ErrorLogger directory=\"logs/\" fileName=\"error.log\"/>")),
            "");
  Logger *logger = host()->getLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->getFileName(), home_ + "/logs/host.log");
  EXPECT_TRUE(logger->getTimestamp());
  // rotate="Day" is taken although its first letter is a capital, so the keyword is matched in any
  // case.
  EXPECT_TRUE(logger->getRotate());
  Logger *access = host()->getAccessLogger();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->getFileName(), home_ + "/logs/access.log");
  // Time stamps are off unless the attribute asks for them.
  EXPECT_FALSE(access->getTimestamp());
  ASSERT_NE(Error::getLogger(), nullptr);
  EXPECT_EQ(Error::getLogger()->getFileName(), home_ + "/logs/error.log");
  // The error log is reached through Error and not through the Build, but it is closed together
  // with it.
  build_.reset();
  EXPECT_EQ(Error::getLogger(), nullptr);
}

TEST_F(BuildTest, FailedReadingKeepsTheErrorLogForTheFailure) {
  // The <Context> without a path fails the reading. The <ErrorLogger> stands before the host, so
  // its log is already open by then and can still take the error. TearDown() closes it.
  EXPECT_NE(parse(engine("<Context/>", "", "<ErrorLogger directory=\"logs\" fileName=\"e.log\"/>")),
            "");
  EXPECT_NE(Error::getLogger(), nullptr);
}

TEST_F(BuildTest, RealmDatabaseBelowTheHomeGetsAStartedPool) {
  // The database files only have to exist for the reading to go on. An empty file is also a valid,
  // empty SQLite database, so the pool can connect to it.
  write("data/ostrane.db", "");
  write("data/other.db", "");
  std::string absolute = path("data/other.db");
  ASSERT_EQ(parse(engine("", "",
                         "<Realm url=\"sqlite:///data/ostrane.db\" minConnections=\"2\" "
                         "maxConnections=\"4\" reapConnections=\"60\"/>")),
            "");
  dunnel::ConnectionPool *pool = build_->realm()->getDatabase();
  ASSERT_NE(pool, nullptr);
  // The URL names /data/ostrane.db, which is not there as an absolute path, so it is taken from
  // the home directory.
  EXPECT_EQ(pool->getURL().getPath(), home_ + "/data/ostrane.db");
  EXPECT_TRUE(pool->isStarted());
  EXPECT_EQ(pool->getInitialConnections(), 2);
  EXPECT_EQ(pool->getMaxConnections(), 4);
  EXPECT_EQ(pool->getReaper(), 60);

  // A second element replaces the first pool; an existing absolute path is
  // used as it is.
  ASSERT_EQ(parse(engine("", "",
                         "<Realm url=\"sqlite:///data/ostrane.db\"/><Realm url=\"sqlite://" +
                             absolute + "\"/>")),
            "");
  // Asks again, as the parse() before it destroyed the first Build and with it the pool the old
  // pointer led to.
  pool = build_->realm()->getDatabase();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->getURL().getPath(), absolute);
  // The second <Realm> sets no limits and must get the defaults, not the 2 connections and the 60
  // seconds of the earlier control file.
  EXPECT_EQ(pool->getInitialConnections(), dunnel::ConnectionPool::kInitialConnections);
  EXPECT_EQ(pool->getReaper(), 0);
  build_.reset();
  // The realm is a single instance that outlives the Build, which only takes its database away.
  // The test therefore frees the instance itself.
  EXPECT_EQ(Realm::getInstance()->getDatabase(), nullptr);
  Realm::free();
}

TEST_F(BuildTest, RealmSetsHowFailedLoginsAreHeld) {
  using namespace std::chrono_literals;
  // The file has to exist, or the realm would be refused before its login settings could be looked
  // at.
  write("data/ostrane.db", "");
  // A number without a unit means milliseconds: "250" gives 250 ms, while "2m" gives 120000 and
  // "1.5s" gives 1500. No free attempts are allowed as a setting, though a delay of 0 is refused.
  // The last case has no attributes and follows two that set some, so it would show values left
  // over in the shared realm.
  struct Case {
    std::string attributes;
    int freeAttempts;
    std::chrono::milliseconds delay, maxDelay;
  } cases[] = {
      {"loginAttempts=\"3\" loginDelay=\"250\" maxLoginDelay=\"2m\"", 3, 250ms, 120000ms},
      {"loginAttempts=\"0\" loginDelay=\"1.5s\"", 0, 1500ms, LoginThrottle::kDefaultMaxDelay},
      {"", LoginThrottle::kDefaultFreeAttempts, LoginThrottle::kDefaultDelay,
       LoginThrottle::kDefaultMaxDelay},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(
        parse(engine("", "", "<Realm url=\"sqlite:///data/ostrane.db\" " + c.attributes + "/>")),
        "")
        << c.attributes;
    // The reference is taken anew in each round, after the Build of the round before has been
    // destroyed.
    const LoginThrottle &throttle = build_->realm()->getLoginThrottle();
    EXPECT_EQ(throttle.getFreeAttempts(), c.freeAttempts) << c.attributes;
    EXPECT_EQ(throttle.getDelay(), c.delay) << c.attributes;
    EXPECT_EQ(throttle.getMaxDelay(), c.maxDelay) << c.attributes;
  }
  build_.reset();
  Realm::free();
}

TEST_F(BuildTest, SSLClientConfigChildrenSetTheHostsSettings) {
  // As with a host's certificate, the reader asks only whether these files exist, so any text will
  // do.
  write("client.pem", "cert");
  write("client.key", "key");
  ASSERT_EQ(parse(engine("<SSLClientConfig><SelfSignedCertificate allow=\"yes\"/>"
                         "<CipherSuites> HIGH:!aNULL </CipherSuites>"
                         "<Protocols versions=\"1.3\"/>"
                         "<HostnameVerification enable=\"false\"/>"
                         "<ClientCertificate path=\"" +
                         path("client.pem") + "\" keyPath=\"" + path("client.key") +
                         "\"/>"
                         "<CACertificatePath path=\"" +
                         path() +
                         "\"/>"
                         "<HandshakeTimeout value=\"2s\"/>"
                         "</SSLClientConfig>")),
            "");
  SSLClientConfig *config = host()->getSSLClientConfig();
  EXPECT_TRUE(config->allowSelfSigned());
  // The cipher list is the text of its element and not an attribute, with the blanks around it
  // removed.
  EXPECT_STREQ(config->cipherSuites(), "HIGH:!aNULL");
  EXPECT_EQ(config->minTLSVersion(), 0x0304);
  EXPECT_FALSE(config->hostnameVerification());
  EXPECT_EQ(config->clientCertificatePath(), path("client.pem"));
  EXPECT_EQ(config->clientCertificateKeyPath(), path("client.key"));
  EXPECT_EQ(config->caCertificatePath(), path());
  // The handshake timeout is kept in milliseconds, unlike the timeouts of connectors and contexts:
  // "2s" gives 2000, and a bare "500" gives 500 below.
  EXPECT_EQ(config->handshakeTimeout(), 2000);
  // The reading thread connects out as the default host.
  EXPECT_EQ(Thread::SSLClientConfig, config);

  ASSERT_EQ(parse(engine("<SSLClientConfig><HandshakeTimeout value=\"500\"/></SSLClientConfig>")),
            "");
  EXPECT_EQ(host()->getSSLClientConfig()->handshakeTimeout(), 500);
  build_.reset();
  // The thread held a pointer to the settings of the default host. Destroying the Build has to
  // clear it, or the thread would be left with a pointer to a destroyed object.
  EXPECT_EQ(Thread::SSLClientConfig, nullptr);
}

TEST_F(BuildTest, ReadsTheDefaultDeploymentDescriptorWhenThereIsOne) {
  // The descriptor conf/web.xml is optional: without it the reading succeeds and no type is known
  // for ".html". This check has to come before the file is written, because the types are kept
  // outside the Build.
  ASSERT_EQ(parse(engine("")), "");
  EXPECT_EQ(Config::getMimeType("a.html"), nullptr);
  write("conf/web.xml",
        "<web-app><mime-mapping><extension>html</extension><mime-type>text/html</mime-type>"
        "</mime-mapping></web-app>");
  ASSERT_EQ(parse(engine("")), "");
  EXPECT_STREQ(Config::getMimeType("a.html"), "text/html");
  // Once the file is there it has to be readable. An unfinished one makes the whole reading fail,
  // although the control file is in order.
  write("conf/web.xml", "<web-app><servlet>");
  EXPECT_THAT(parse(engine("")), StartsWith("Parse error at line [1]"));
}

TEST_F(BuildTest, StartNeedsADefaultHostAndItsROOT) {
  // A control file without an engine can be read. The missing default host is reported only when
  // something needs it, with one message from defaultHost() and another from start().
  ASSERT_EQ(parse(server("")), "");
  EXPECT_EQ(messageOf([&] { build_->defaultHost(); }), "The Default Host is not defined");
  EXPECT_EQ(messageOf([&] { build_->start(); }), "Default host is not defined");

  // SetUp() made this directory. Without it the reading still succeeds, since the host has no
  // <Context> of its own and ROOT is only looked for when the server starts.
  ASSERT_EQ(rmdir(path("webapps/ROOT").c_str()), 0);
  ASSERT_EQ(parse(engine("")), "");
  testing::internal::CaptureStderr();
  std::string message = messageOf([&] { build_->start(); });
  // The whole captured output is compared, so the missing realm is just a warning, printed before
  // the missing directory stops the start.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Realm database not defined.\n");
  EXPECT_EQ(message,
            "Default ROOT appBase '" + webapps_ + "/ROOT' for the default Context does not exist");
}

// Runs on the loop thread.
void stopBuild(Timer *timer) { static_cast<Build *>(timer->getData())->stop(); }

TEST_F(BuildTest, StartServesOnTheConnectorsUntilStop) {
  int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(parse(server("<Connector port=\"" + std::to_string(port) +
                         "\" address=\"127.0.0.1\"/><Engine defaultHost=\"localhost\">"
                         "<Host name=\"localhost\" appBase=\"webapps\"/></Engine>")),
            "");
  Build *build = build_.get();
  std::string response;
  // start() does not return until the server is stopped, so the request and the stop have to come
  // from another thread.
  std::thread client([&] {
    Fd socket;
    // The client may be running before the connector listens, so it tries again until a connection
    // succeeds or the waiting gives up.
    eventually([&] {
      socket = connectTo(4, port);
      return socket.get() >= 0;
    });
    // "Connection: close" makes the server end the connection after its answer, which is how
    // readAll() finds the end. The size sent is one less than the array, to leave out its
    // terminating NUL.
    const char request[] =
        "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // The "::" is needed because the fixture has a write() of its own, which makes files.
    if (socket.get() >= 0 && ::write(socket.get(), request, sizeof request - 1) > 0)
      response = readAll(socket.get()).first;
    // The stop is handed to the reactor as a timer, so it runs on the loop thread and not on this
    // one. It is scheduled even when the request failed; otherwise start() would wait on and the
    // test would hang.
    Reactor *reactor = Reactor::getInstance();
    Timer *timer = reactor->createTimer();
    timer->setData(build);
    timer->setHandler(stopBuild);
    reactor->scheduleTimer(timer, 0, 0);
  });
  testing::internal::CaptureStderr();
  build->start();
  std::string output = testing::internal::GetCapturedStderr();
  // The join has to come before response is read, as the client thread fills that string without a
  // lock.
  client.join();
  // Whatever the static files answer: the server's connector did.
  EXPECT_THAT(response, StartsWith("HTTP/1.1 "));
  EXPECT_THAT(response, HasSubstr("\r\nServer: Yurn/2.1.1\r\n"));
  EXPECT_THAT(output, HasSubstr("Yurn 2.1.1 is shutting down.. (please wait)\n"));
  // The default host got its default context from appBase/ROOT, and the
  // connector stopped with the loop.
  ASSERT_NE(host()->getDefaultContext(), nullptr);
  // The control file has no <Context> for this host, so start() made one from the ROOT directory
  // below appBase.
  EXPECT_EQ(host()->getDefaultContext()->getDocBase(), webapps_ + "/ROOT");
  // The predicate accepts the first connector it sees, and the server has just one.
  EXPECT_FALSE(build_->connectors().find([](HttpConnector *) { return true; })->isStarted());
}

}  // namespace
