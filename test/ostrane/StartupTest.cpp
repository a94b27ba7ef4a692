// Start-up and shut-down of the ostrane program, run as a user would from a
// scratch home made with scripts/make-home.sh: what the options and
// arguments print and exit with, each check that stops a start with its
// message, the first-run filter, the ways of stopping, and the order in which
// the server brings its services up and takes them down.

#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NetSupport.hpp"
#include "ProgramSupport.hpp"
#include "TestSupport.hpp"
#include "util/DefaultAccounts.hpp"

namespace {

using namespace yurn::test;

const std::string kSourceDir = OSTRANE_SOURCE_DIR;
const std::string kVersion = OSTRANE_VERSION;

const std::string kConcurrencyRange = "Concurrency must be in the range [256...65536]\n";

class StartupTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = path("home");
    Outcome made =
        ChildProgram({"/bin/bash", kSourceDir + "/scripts/make-home.sh", home_}).finish();
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    program_ = home_ + "/bin/ostrane";
    std::filesystem::copy_file(OSTRANE_PROGRAM, program_);
    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::string control = fileContents(home_ + "/conf/server.xml");
    size_t port = control.find("port=\"8080\"");
    ASSERT_NE(port, std::string::npos) << "the shipped server.xml has no connector on port 8080";
    control.replace(port, 11, "port=\"" + std::to_string(port_) + "\"");
    writeFile(home_ + "/conf/server.xml", control);
  }

  // Runs the program of the home with args, behind the words of wrapper.
  Outcome ostrane(const std::vector<std::string> &args,
                  std::vector<std::string> wrapper = {}) const {
    wrapper.push_back(program_);
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    return ChildProgram(wrapper).finish();
  }

  // What sqlite3 prints for statement on the home's database.
  std::string sql(const std::string &statement) const {
    Outcome done = ChildProgram({"/usr/bin/sqlite3", home_ + "/db/ostrane.db", statement}).finish();
    EXPECT_EQ(done.status, 0) << statement << "\n" << done.err;
    return done.out;
  }

  std::string pidFile() const { return home_ + "/logs/ostrane.pid"; }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The status of a request to path and where its redirect leads, as
  // "<status> <location>"; curl's further options in options.
  std::string ask(const std::string &path, std::vector<std::string> options = {}) const {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "60",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code} %{redirect_url}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url(path));
    Outcome outcome = ChildProgram(argv).finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
  }

  bool serving() const { return connectTo(4, port_).get() >= 0; }

  std::string home_;
  std::string program_;
  int port_ = 0;
};

TEST_F(StartupTest, OptionsAndArgumentsEndWithTheirTextAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // Not compared when absent; only its beginning when prefixOnly.
    std::optional<std::string> err;
    bool prefixOnly = false;
  } cases[] = {
      {{"-n", "100"}, 1, "", "AssertException: Invalid concurrency '100'. " + kConcurrencyRange},
      {{"-n", "abc"},
       1,
       "",
       "AssertException: Invalid concurrency 'abc' is not a number. " + kConcurrencyRange},
      // Whether the system grants that many descriptors varies; a warning may
      // say it does not.
      {{"-n", "65536", "-t"}, 0, "Syntax OK\n", std::nullopt},
      {{"-x"}, 1, "", "ostrane: invalid option -- x (-h will show valid options)\n"},
      {{"-i", "-c"}, 1, "", "ostrane: option c -- requires an argument\n"},
      {{"restart"}, 1, "", "ostrane: invalid argument -- restart (-h will show valid arguments)\n"},
      {{"-i", "-t", "stop"}, 0, "Syntax OK\n", std::nullopt},
      // In diagnostic mode a failure aborts, saying where it was raised.
      {{"-d", "-n", "100"},
       128 + SIGABRT,
       "",
       "AssertException: Invalid concurrency '100'. Concurrency must be in the range "
       "[256...65536]\n raised in ",
       true},
      {{"-ddd", "-n", "abc"},
       128 + SIGABRT,
       "",
       "AssertException: Invalid concurrency 'abc' is not a number. Concurrency must be in the "
       "range [256...65536]\n raised in ",
       true},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    Outcome outcome = ostrane(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    if (c.err) {
      EXPECT_EQ(c.prefixOnly ? outcome.err.substr(0, c.err->size()) : outcome.err, *c.err);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

// Each failing check of a start ends the program with status 1 and its
// message, before any pid file is written. The program runs in the
// foreground, where its standard error is the one it started with.
TEST_F(StartupTest, EachFailedCheckStopsTheStartWithItsMessage) {
  const std::string control = home_ + "/conf/server.xml";
  const std::string shipped = fileContents(control);
  // The control file without its first element that begins with start.
  auto without = [&](const std::string &start) {
    size_t at = shipped.find(start);
    EXPECT_NE(at, std::string::npos) << start;
    std::string rest = shipped;
    rest.erase(at, shipped.find("/>", at) + 2 - at);
    writeFile(control, rest);
  };
  auto restore = [&] { writeFile(control, shipped); };
  // The control file with its first from replaced by to.
  auto replaced = [&](const std::string &from, const std::string &to) {
    size_t at = shipped.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    std::string edited = shipped;
    edited.replace(at, from.size(), to);
    writeFile(control, edited);
  };
  const std::string port = "port=\"" + std::to_string(port_) + "\"";
  Certificates certificates;
  ASSERT_TRUE(certificates.make("one", "/CN=localhost", "DNS:localhost"));
  ASSERT_TRUE(certificates.make("other", "/CN=localhost", "DNS:localhost"));
  const std::string host = "<Host name=\"localhost\" appBase=\"webapps\"";
  auto certified = [&](const std::string &attributes) { replaced(host, host + attributes); };
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::function<void()> make;
    std::function<void()> undo;
    std::string message;
    // A fault of the control file, which the syntax check refuses as well.
    bool inControlFile = false;
  } cases[] = {
      {"no realm database",
       {},
       [&] { without("<Realm"); },
       restore,
       "AssertException: Realm database not specified in server.xml\n",
       true},
      {"older schema",
       {},
       [&] { sql("UPDATE ostrane SET schemaversion=22;"); },
       [&] { sql("UPDATE ostrane SET schemaversion=23;"); },
       "AssertException: Unsupported database schema version: 22 -- please run database upgrade "
       "script(s) to update Ostrane to version " +
           kVersion + " (database schema version 23)\n"},
      {"no settings table",
       {},
       [&] { sql("ALTER TABLE ostrane RENAME TO settings;"); },
       [&] { sql("ALTER TABLE settings RENAME TO ostrane;"); },
       "AssertException: Cannot verify database schema version, please investigate if you need "
       "to run database upgrade script(s) to update Ostrane to " +
           kVersion + " (database schema version 23) -- no such table: ostrane"},
      {"no settings row",
       {},
       [&] { sql("CREATE TABLE settings AS SELECT * FROM ostrane; DELETE FROM ostrane;"); },
       [&] { sql("INSERT INTO ostrane SELECT * FROM settings; DROP TABLE settings;"); },
       "AssertException: Cannot get onboarding state\n"},
      {"no collector context",
       {},
       [&] { without("<Context path=\"/collector\""); },
       restore,
       "AssertException: Collector Context not specified in server.xml\n",
       true},
      // The web interface's descriptor protects its forms with the session
      // id, so its context needs sessions.
      {"no sessions on the default context",
       {},
       [&] { replaced("maxActiveSessions=\"1024\"", "maxActiveSessions=\"0\""); },
       restore,
       "AssertException: web.xml: CSRF protection require Context to have session activated. "
       "Please edit <Context> with path '' in server.xml and set maxActiveSessions to a number "
       "larger than zero.",
       true},
      {"a connector address that is no address",
       {},
       [&] { replaced("address=\"127.0.0.1\"", "address=\"300.1.1.1\""); },
       restore,
       "AssertException: Cannot resolve host '300.1.1.1' given in <Connector> attribute "
       "'address'",
       true},
      // It served on 34463, the port modulo 65536.
      {"a port above 65535",
       {},
       [&] { replaced(port, "port=\"99999\""); },
       restore,
       "AssertException: The value '99999' given in <Connector> attribute 'port' is not a port "
       "in [0...65535]",
       true},
      // It served on the port before the "x"; and on 0 for "-0".
      {"a port with more text",
       {},
       [&] { replaced(port, "port=\"" + std::to_string(port_) + "x\""); },
       restore,
       "AssertException: The value '" + std::to_string(port_) +
           "x' given in <Connector> attribute 'port' is not a number",
       true},
      {"a negative port",
       {},
       [&] { replaced(port, "port=\"-1\""); },
       restore,
       "AssertException: The value '-1' given in <Connector> attribute 'port' is not a port in "
       "[0...65535]",
       true},
      {"a processor count with more text",
       {},
       [&] { replaced(port, port + " processors=\"4x\""); },
       restore,
       "AssertException: The value '4x' given in <Connector> attribute 'processors' is not a "
       "number",
       true},
      // It served plain HTTP, and TLS clients waited for a handshake.
      {"a secure connector said yes",
       {},
       [&] { replaced(port, port + " Secure=\"yes\""); },
       restore,
       "AssertException: The value 'yes' given in <Connector> attribute 'Secure' is not true or "
       "false",
       true},
      // The syntax check said "Syntax OK" to these two, which only loading
      // the key finds.
      {"a certificate key of another certificate",
       {},
       [&] {
         certified(" certificate=\"" + certificates.path("one") + "\" certificateKey=\"" +
                   certificates.key("other") + "\"");
       },
       restore,
       "IOException: Error loading private key from file '" + certificates.key("other") + "' -- ",
       true},
      {"a certificate without its key",
       {},
       [&] { certified(" certificate=\"" + certificates.path("one") + "\""); },
       restore,
       "IOException: Error loading private key from file '" + certificates.path("one") + "' -- ",
       true},
      // It said "started", but every handshake failed for want of a
      // certificate.
      {"a secure connector without a certificate",
       {},
       [&] { replaced(port, port + " Secure=\"true\""); },
       restore,
       "AssertException: The <Connector> at port " + std::to_string(port_) +
           " is Secure, but no certificate is defined for the default host 'localhost': set "
           "the certificate attribute of its <Host>",
       true},
      // The trailing separators go: one "/" joins directory and file.
      {"pid file directory with trailing slashes",
       {"-p", "/proc//"},
       [] {},
       [] {},
       "AssertException: Error creating the pidfile '/proc/ostrane.pid' -- "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-i", "start"});
    Outcome outcome = ostrane(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
    if (c.inControlFile) {
      // Before, the syntax check said "Syntax OK" to these.
      Outcome checked = ostrane({"-t"});
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.out, "");
      EXPECT_NE(checked.err.find(c.message), std::string::npos) << checked.err;
    }
    c.undo();
  }
  // Restored, the home serves.
  ChildProgram server({program_, "-i", "start"});
  EXPECT_TRUE(eventually([&] { return serving(); }));
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.finish().status, 0);
}

// A certificate with its own key passes the syntax check, which loads both.
TEST_F(StartupTest, SyntaxCheckTakesACertificateWithItsKey) {
  Certificates certificates;
  ASSERT_TRUE(certificates.make("one", "/CN=localhost", "DNS:localhost"));
  const std::string control = home_ + "/conf/server.xml";
  std::string edited = fileContents(control);
  const std::string host = "<Host name=\"localhost\" appBase=\"webapps\"";
  size_t at = edited.find(host);
  ASSERT_NE(at, std::string::npos);
  edited.insert(at + host.size(), " certificate=\"" + certificates.path("one") +
                                      "\" certificateKey=\"" + certificates.key("one") + "\"");
  const std::string port = "port=\"" + std::to_string(port_) + "\"";
  at = edited.find(port);
  ASSERT_NE(at, std::string::npos);
  edited.insert(at + port.size(), " Secure=\"TRUE\"");
  writeFile(control, edited);
  Outcome checked = ostrane({"-t"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "Syntax OK\n");
  EXPECT_EQ(checked.err, "");
}

// The syntax check refuses a setting of the default host that the start
// refuses, with the start's message; before, it said "Syntax OK" to each.
TEST_F(StartupTest, SyntaxCheckRefusesWhatTheStartRefuses) {
  const std::string control = home_ + "/conf/server.xml";
  const std::string shipped = fileContents(control);
  struct Case {
    const char *parameter;
    const char *value;
    std::string message;  // empty: taken
  } cases[] = {
      {"alertPrograms", "0", "Invalid number '0' in the parameter alertPrograms"},
      {"alertPrograms", "abc", "Invalid number 'abc' in the parameter alertPrograms"},
      {"alertPrograms", "1025", "Invalid number '1025' in the parameter alertPrograms"},
      {"alertPrograms", "1024", ""},
      {"chatServersWithoutTLS", "chat.example.com",
       "Invalid chat server 'chat.example.com' in the parameter chatServersWithoutTLS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.parameter) + "=" + c.value);
    std::string edited = shipped;
    const std::string parameter = "<Parameter name=\"" + std::string(c.parameter) + "\" value=\"";
    size_t at = edited.find(parameter);
    ASSERT_NE(at, std::string::npos) << "the shipped server.xml has no " << c.parameter;
    at += parameter.size();
    edited.replace(at, edited.find('"', at) - at, c.value);
    writeFile(control, edited);
    Outcome checked = ostrane({"-t"});
    if (c.message.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(checked.out, "Syntax OK\n");
      continue;
    }
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_NE(checked.err.find("AssertException: " + c.message), std::string::npos) << checked.err;
  }
  writeFile(control, shipped);
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

// The settings table as the schema has it, ten int columns and nothing else:
// the server starts on it and serves.
TEST_F(StartupTest, StartsOnASettingsTableOfExactlyTheSchemasColumns) {
  const std::string columns =
      "schemaversion, welcome, programtimeout, skew, purgeevents, purgeanalytics, "
      "auditdefaultpasswords, auditmd5passwords, checktavroversion, checkostraneversion";
  sql("CREATE TABLE settings (schemaversion INTEGER NOT NULL, welcome INTEGER NOT NULL, "
      "programtimeout INTEGER NOT NULL, skew INTEGER NOT NULL, purgeevents INTEGER NOT NULL, "
      "purgeanalytics INTEGER NOT NULL, auditdefaultpasswords INTEGER NOT NULL, "
      "auditmd5passwords INTEGER NOT NULL, checktavroversion INTEGER NOT NULL, "
      "checkostraneversion INTEGER NOT NULL);"
      "INSERT INTO settings SELECT " +
      columns +
      " FROM ostrane; DROP TABLE ostrane; ALTER TABLE settings RENAME TO ostrane;"
      "UPDATE ostrane SET checkostraneversion=1;");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('ostrane');"), "10\n");
  ChildProgram server({program_, "-i", "start"});
  EXPECT_TRUE(eventually([&] { return serving(); }));
  kill(server.pid(), SIGTERM);
  Outcome outcome = server.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("SQLException"), std::string::npos) << outcome.err;
}

// Alert programs run through /bin/sh, so the server does not start without
// it.
TEST_F(StartupTest, WithoutBinShTheServerDoesNotStart) {
  std::string empty = path("empty");
  std::filesystem::create_directory(empty);
  // script run in a mount namespace of the test's own, where an empty
  // directory hides /bin; $@ is what follows.
  auto hiding = [&](const std::string &script) {
    return std::vector<std::string>{"/usr/bin/unshare",
                                    "-r",
                                    "-m",
                                    "/bin/bash",
                                    "-c",
                                    "mount --bind \"$0\" /bin && " + script,
                                    empty};
  };
  if (ChildProgram(hiding("test ! -e /bin/sh")).finish().status != 0)
    GTEST_SKIP() << "no user and mount namespaces here";
  Outcome outcome = ostrane({"-i", "start"}, hiding("exec \"$@\""));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("AssertException: Could not find /bin/sh on the system. /bin/sh is "
                             "required by Ostrane to\nexecute alert programs. Please install sh "
                             "or link your prefered shell to\n/bin/sh and then restart "
                             "Ostrane.\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

// While the first run is open the first request to a servlet goes to the
// welcome pages; once it is over the next start puts no filter in the way.
TEST_F(StartupTest, FirstRunFilterOnlyWhileTheFirstRunIsOpen) {
  // No sign-in in front of the servlets, so that the request reaches them.
  writeFile(home_ + "/webapps/ROOT/WEB-INF/web.xml", "<web-app/>\n");
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "first run open" : "first run over");
    sql(open ? "UPDATE ostrane SET welcome=1;" : "UPDATE ostrane SET welcome=0;");
    ChildProgram server({program_, "-i", "start"});
    ASSERT_TRUE(eventually([&] { return serving(); }));
    std::string answer = ask("/map/user/remote");
    if (open)
      EXPECT_EQ(answer, "302 " + url("/welcome/"));
    else
      EXPECT_EQ(answer.substr(0, 4), "500 ") << "the servlet's own answer: no user signed in";
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.finish().status, 0);
    EXPECT_EQ(sql("SELECT welcome FROM ostrane;"), "0\n");
  }
}

TEST_F(StartupTest, StopInAnyCaseAndEachTerminatingSignalEndTheServer) {
  struct Case {
    const char *how;
    int signal;
  } cases[] = {{"STOP", 0}, {"SIGQUIT", SIGQUIT}, {"SIGABRT", SIGABRT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    ChildProgram server({program_, "-i", "start"});
    ASSERT_TRUE(eventually([&] { return serving(); }));
    EXPECT_EQ(fileContents(pidFile()), std::to_string(server.pid()) + "\n");
    if (c.signal) {
      ASSERT_EQ(kill(server.pid(), c.signal), 0);
    } else {
      Outcome stopped = ostrane({c.how});
      EXPECT_EQ(stopped.status, 0) << stopped.err;
    }
    Outcome outcome = server.finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("ostrane " + kVersion + " stopped\n"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
    EXPECT_FALSE(serving());
  }
}

// In verbose diagnostic mode (-d three times counts as -dd) the server says
// what it brings up and takes down: the scheduler before the model, the
// model before the managers that use it and the tasks after them; on the
// way down the managers stop before the scheduler, the statistics and the
// model are written back, and the database pool goes last.
TEST_F(StartupTest, ServicesStartAndStopInTheirOrderAndTheModelIsWrittenBack) {
  ChildProgram server({program_, "-i", "-d", "-d", "-d", "start"});
  ASSERT_TRUE(eventually([&] { return serving(); }));
  std::string report = path("report.xml");
  writeFile(report,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tavro id=\"agent-startup\" "
            "incarnation=\"1790000000\" version=\"5.33.0\"><server><uptime>3600</uptime><poll>30"
            "</poll><startdelay>0</startdelay><localhostname>startup.example.com</localhostname>"
            "<httpd><address>10.0.0.7</address><port>2812</port><ssl>0</ssl></httpd></server>"
            "<platform><name>Linux</name><release>6.1.0</release><machine>x86_64</machine><cpu>4"
            "</cpu><memory>8000000</memory><swap>1000000</swap></platform><services><service "
            "name=\"startup.example.com\"><type>5</type><status>0</status><monitor>1</monitor>"
            "<system><load><avg01>0.5</avg01></load><cpu><user>12.5</user><system>3.5</system>"
            "<wait>0.5</wait></cpu><memory><percent>40.0</percent><kilobyte>3200000</kilobyte>"
            "</memory></system></service></services></tavro>\n");
  const std::string tavro = std::string(ostrane::kDefaultAccounts[1].uname) + ":" +
                            std::string(ostrane::kDefaultAccounts[1].password);
  EXPECT_EQ(ask("/collector",
                {"-u", tavro, "-H", "Content-Type: text/xml", "--data-binary", "@" + report}),
            "200 ");
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  Outcome outcome = server.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  const char *const order[] = {
      "Starting Scheduler\n",
      "Loading cache, please wait...\n",
      "Loading event statistics, please wait...\n",
      "Alert Manager: loading message queue\n",
      "Events purging started\n",
      "Engine started\n",
      "Received SIGTERM -- initiating shutdown\n",
      "Engine stopped\n",
      "Stopping Alert Manager Transmit thread...\n",
      "Cancel Statistics Manager cleanup task\n",
      "Store live statistics\n",
      // Printed at the verbose level only.
      "StatisticsManager store: statistics_aggregate_",
      "Scheduler stopped\n",
      "Unloading cache, please wait...\n",
      "Cache unloaded in ",
      "Database connection pool stopped",
  };
  size_t at = 0;
  for (const char *line : order) {
    size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "not after what came before: " << line << "\n"
                                        << outcome.out;
    if (found != std::string::npos) at = found + 1;
  }
  EXPECT_EQ(sql("SELECT tavroid, platformname FROM host;"), "agent-startup|Linux\n");
  EXPECT_NE(sql("SELECT COUNT(*) FROM statistics_aggregate_1m;"), "0\n");
}

}  // namespace
