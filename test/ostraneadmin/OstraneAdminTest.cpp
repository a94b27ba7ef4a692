// Tests of the ostraneadmin program. Each test makes a home directory with
// bin/ (a copy of the built program), conf/server.xml naming the realm's
// SQLite database db/ostrane.db (made from db/sqlite.sql), logs/ and
// webapps/, and runs the program as an administrator would: on a
// pseudo-terminal where it asks for a password, or with pipes where only its
// texts and exit status matter.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionPool.hpp"
#include "NetSupport.hpp"
#include "ProgramSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "http/Principal.hpp"
#include "net/URL.hpp"
#include "system/Crypto.hpp"

namespace {

using namespace yurn::test;
using namespace std::chrono_literals;

const std::string kSourceDir = OSTRANE_SOURCE_DIR;
const std::string kVersion = OSTRANE_VERSION;

const char *const kHelp =
    "Usage: ostraneadmin [options] {arguments}\n"
    "Options are as follows:\n"
    "  -c file   Specify an alternate server.xml control file\n"
    "  -r dir    Specify an alternate ostrane home directory\n"
    "  -p dir    Specify a directory for the ostrane.pid lock file\n"
    "  -v        Print version number\n"
    "  -h        Print this text\n"
    "Arguments are as follows:\n"
    "  password <user> Set password for user (Ostrane must be stopped)\n";

const char *const kFirstPrompt = "Please enter the new password (maximum 128 characters): ";
const char *const kSecondPrompt = "Enter the password again for confirmation: ";
const char *const kUpdated = "Password successfully updated!\n";

const char *const kServerXml =
    "<Server>\n"
    "  <Service>\n"
    "    <Engine defaultHost=\"localhost\">\n"
    "      <ErrorLogger directory=\"logs\" fileName=\"error.log\" />\n"
    "      <Realm url=\"sqlite:///db/ostrane.db\" />\n"
    "      <Host name=\"localhost\" appBase=\"webapps\" />\n"
    "    </Engine>\n"
    "  </Service>\n"
    "</Server>\n";

// In a child about to run a program: takes on the identity of user.
bool becomeUser(uid_t user) {
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

std::vector<char *> argumentsOf(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Runs argv with pipes for its streams and waits for its end. Standard input
// is input, then its end; the program runs as user when one is given, and
// runs the file program when argv[0] names another.
Outcome run(const std::vector<std::string> &argv, const std::string &input = "",
            std::optional<uid_t> user = std::nullopt, const std::string &program = "") {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  // Small enough for the pipe to hold it all.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "cannot write the input";
  ::close(in[1]);
  std::vector<char *> args = argumentsOf(argv);
  std::string file = program.empty() ? argv[0] : program;
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir("/") != 0)
      _exit(127);
    if (user && !becomeUser(*user)) _exit(126);
    execv(file.c_str(), args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Fd outFd(out[0]), errFd(err[0]);
  return finish(pid, outFd.get(), errFd.get());
}

// The program running on a pseudo-terminal of its own, as its controlling
// terminal and all three standard streams. The test types on the terminal,
// reads what the program shows, and looks at the terminal's settings.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string> &argv) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << strerror(errno);
      return;
    }
    master_.reset(master);
    slave_.reset(slave);
    // The output as the program writes it: no "\r" added before "\n".
    struct termios settings;
    tcgetattr(slave, &settings);
    settings.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &settings);
    std::vector<char *> args = argumentsOf(argv);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(master);
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 ||
          dup2(slave, 1) < 0 || dup2(slave, 2) < 0)
        _exit(127);
      ::close(slave);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Whether the program shows text next, after what earlier calls matched,
  // within kPatience; the output seen so far is in output().
  bool shows(const std::string &text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
    for (;;) {
      if (output_.compare(matched_, text.size(), text) == 0) {
        matched_ += text.size();
        return true;
      }
      if (output_.size() >= matched_ + text.size() || std::chrono::steady_clock::now() >= end)
        return false;
      readSome(100);
    }
  }
  // Types keys on the terminal's keyboard.
  void type(const std::string &keys) {
    ASSERT_EQ(write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The terminal's settings now.
  struct termios settings() const {
    struct termios now = {};
    EXPECT_EQ(tcgetattr(slave_.get(), &now), 0) << strerror(errno);
    return now;
  }
  // Waits for the program to end; its status.
  int finish() {
    int status = waitFor(pid_);
    pid_ = -1;
    // What it wrote last is still to be read.
    while (readSome(0)) {
    }
    return status;
  }
  // All the program wrote, and what it wrote after the last match.
  const std::string &output() const { return output_; }
  std::string rest() const { return output_.substr(matched_); }

 private:
  bool readSome(int milliseconds) {
    struct pollfd p = {master_.get(), POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return false;
    char buffer[4096];
    ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  Fd master_, slave_;
  std::string output_;
  size_t matched_ = 0;
};

// An SQLite database file, open while this lives.
class Database {
 public:
  explicit Database(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Runs the statements in sql; "" or the error.
  std::string exec(const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    std::string text = error ? error : "error";
    sqlite3_free(error);
    return text;
  }
  // The stored password of user; "<none>" when there is no such user.
  std::string passwordOf(const std::string &user) {
    sqlite3_stmt *statement = nullptr;
    std::string password = "<none>";
    if (sqlite3_prepare_v2(db_, "SELECT password FROM users WHERE uname=?", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, user.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(statement, 0);
      password = text ? reinterpret_cast<const char *>(text) : "<null>";
    }
    sqlite3_finalize(statement);
    return password;
  }

 private:
  sqlite3 *db_ = nullptr;
};

class OstraneAdminTest : public ScratchDirTest {
 protected:
  static void SetUpTestSuite() { yurn::Crypto::start(); }

  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = path("home");
    for (const char *dir : {"bin", "conf", "logs", "db", "webapps"})
      std::filesystem::create_directories(home_ + "/" + dir);
    program_ = home_ + "/bin/ostraneadmin";
    std::filesystem::copy_file(OSTRANEADMIN_PROGRAM, program_);
    writeFile(home_ + "/conf/server.xml", kServerXml);
    std::string schema = fileContents(kSourceDir + "/db/sqlite.sql");
    ASSERT_FALSE(schema.empty()) << "cannot read db/sqlite.sql";
    ASSERT_EQ(database().exec(schema), "");
    seedAdmin_ = passwordOf("admin");
    seedTavro_ = passwordOf("tavro");
    ASSERT_EQ(seedAdmin_[0], '#');
  }

  Database database() { return Database(home_ + "/db/ostrane.db"); }
  std::string passwordOf(const std::string &user) { return database().passwordOf(user); }

  // The program with args.
  std::vector<std::string> command(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Makes the pid file name this test's process, which holds it as a running
  // server does until the test ends.
  void serverRunsWith(const std::string &pidFile) {
    writeFile(pidFile, std::to_string(getpid()) + "\n");
    serverLocks_.emplace_back(pidFile);
    ASSERT_TRUE(serverLocks_.back().held());
  }
  std::string runningMessage() const {
    return "Ostrane is running with pid (" + std::to_string(getpid()) +
           ")\nPlease stop Ostrane first before updating user password\n";
  }

  // Neither account's password changed.
  void expectPasswordsKept() {
    EXPECT_EQ(passwordOf("admin"), seedAdmin_);
    EXPECT_EQ(passwordOf("tavro"), seedTavro_);
  }

  std::string home_;
  std::string program_;
  std::vector<FileLock> serverLocks_;
  std::string seedAdmin_;
  std::string seedTavro_;
};

TEST_F(OstraneAdminTest, CommandLineTextsAndExitStatus) {
  std::string noRealm = write("norealm.xml",
                              "<Server><Service><Engine defaultHost=\"localhost\">"
                              "<Host name=\"localhost\" appBase=\"webapps\"/>"
                              "</Engine></Service></Server>\n");
  std::string controlFile = home_ + "/conf/server.xml";
  // Quoted paths are cut to 56 characters, the last three "...".
  std::string longPath = home_ + "/" + std::string(80, 'd');
  std::string longQuoted = longPath.substr(0, 53) + "...";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kHelp, ""},
      {{"--help", "password", "admin"}, 0, kHelp, ""},
      {{"-v"}, 0, "Ostrane " + kVersion + "\n", ""},
      {{"--version"}, 0, "Ostrane " + kVersion + "\n", ""},
      {{}, 1, kHelp, ""},
      {{"passwd", "admin"}, 1, kHelp, ""},
      {{"password"}, 1, "", "Error: Missing <user> argument\n"},
      {{"-x", "password", "admin"},
       1,
       "",
       "ostraneadmin: invalid option -- x (-h will show valid options)\n"},
      {{"--bogus", "password", "admin"},
       1,
       "",
       "ostraneadmin: invalid option -- --bogus (-h will show valid options)\n"},
      {{"password", "admin", "-c"}, 1, "", "ostraneadmin: option c -- requires an argument\n"},
      {{"-p"}, 1, "", "ostraneadmin: option p -- requires an argument\n"},
      {{"--home"}, 1, "", "ostraneadmin: option r -- requires an argument\n"},
      {{"-c", home_, "password", "admin"},
       1,
       "",
       "AssertException: The control file '" + home_ + "' is not a file\n"},
      {{"--conf", longPath, "password", "admin"},
       1,
       "",
       "AssertException: The control file '" + longQuoted + "' is not a file\n"},
      {{"-r", controlFile, "password", "admin"},
       1,
       "",
       "AssertException: The new Ostrane home '" + controlFile + "' is not a directory\n"},
      {{"-p", controlFile + "/", "password", "admin"},
       1,
       "",
       "AssertException: The specified pid file directory '" + controlFile +
           "/' is not a directory\n"},
      {{"-c", noRealm, "password", "admin"},
       1,
       "",
       "AssertException: Realm database not specified in server.xml\n"},
  };
  for (const Case &c : cases) {
    std::string name = c.args.empty() ? "(no arguments)" : c.args[0];
    Outcome outcome = run(command(c.args));
    EXPECT_EQ(outcome.status, c.status) << name << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << name;
    EXPECT_EQ(outcome.err, c.err) << name;
  }
  expectPasswordsKept();
}

TEST_F(OstraneAdminTest, RefusesWhileTheServerRuns) {
  std::string pidDirectory = path("run");
  std::filesystem::create_directory(pidDirectory);
  struct Case {
    std::vector<std::string> options;
    std::string pidFile;
  } cases[] = {
      {{}, home_ + "/logs/ostrane.pid"},
      // One separator between the directory and the file, however many given.
      {{"-p", pidDirectory + "//"}, pidDirectory + "/ostrane.pid"},
  };
  for (const Case &c : cases) {
    serverRunsWith(c.pidFile);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"password", "admin"});
    // Input it would take as a password if it went on.
    Outcome outcome = run(command(args), "secret\nsecret\n");
    EXPECT_EQ(outcome.status, 1) << c.pidFile << ": " << outcome.err;
    EXPECT_EQ(outcome.out, runningMessage()) << c.pidFile;
    EXPECT_EQ(outcome.err, "") << c.pidFile;
    std::filesystem::remove(c.pidFile);
  }
  expectPasswordsKept();
}

TEST_F(OstraneAdminTest, OnlyRootOrTheProgramsOwnerMayRunIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const uid_t nobody = 65534;
  // Another user must reach the home and may write its logs and database.
  std::filesystem::permissions(path(), std::filesystem::perms(0755));
  for (const auto &entry : std::filesystem::recursive_directory_iterator(home_))
    ASSERT_EQ(chown(entry.path().c_str(), nobody, nobody), 0) << strerror(errno);
  // A file of the caller's own that argv[0] could name instead of the program.
  std::string decoy = write("decoy", "");
  ASSERT_EQ(chown(decoy.c_str(), nobody, nobody), 0);
  serverRunsWith(home_ + "/logs/ostrane.pid");
  const std::string refused =
      "Error: Only the owner of the 'ostraneadmin' program is allowed to run this command\n";
  struct Case {
    const char *what;
    uid_t programOwner;
    std::string argv0;
    std::string out;
    std::string err;
  } cases[] = {
      {"another user's program", 0, program_, "", refused},
      {"argv[0] naming the caller's file", 0, decoy, "", refused},
      // Let through: it goes on to find the server running.
      {"the caller's own program", nobody, program_, runningMessage(), ""},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(chown(program_.c_str(), c.programOwner, c.programOwner), 0) << strerror(errno);
    Outcome outcome = run({c.argv0, "password", "admin"}, "", nobody, program_);
    EXPECT_EQ(outcome.status, 1) << c.what << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.what;
    EXPECT_EQ(outcome.err, c.err) << c.what;
  }
  expectPasswordsKept();
}

TEST_F(OstraneAdminTest, StoresThePasswordTypedTwiceWithoutEcho) {
  // The argument in any letter case.
  Terminal terminal(command({"PASSWORD", "admin"}));
  ASSERT_TRUE(terminal.shows(kFirstPrompt)) << terminal.output();
  struct termios asking = terminal.settings();
  EXPECT_EQ(asking.c_lflag & (ECHO | ICANON), 0u);
  ASSERT_NO_FATAL_FAILURE(terminal.type("s3cret pass\n"));
  ASSERT_TRUE(terminal.shows("***********\n" + std::string(kSecondPrompt))) << terminal.output();
  EXPECT_EQ(terminal.settings().c_lflag & (ECHO | ICANON), 0u);
  ASSERT_NO_FATAL_FAILURE(terminal.type("s3cret pass\n"));
  ASSERT_TRUE(terminal.shows("***********\n" + std::string(kUpdated))) << terminal.output();
  EXPECT_EQ(terminal.finish(), 0) << terminal.output();
  EXPECT_EQ(terminal.rest(), "");
  EXPECT_EQ(terminal.output().find("s3cret"), std::string::npos) << terminal.output();
  // The terminal is as it was.
  EXPECT_EQ(terminal.settings().c_lflag & (ECHO | ICANON), ECHO | ICANON);

  std::string stored = passwordOf("admin");
  EXPECT_EQ(stored.size(), 98u) << stored;
  EXPECT_TRUE(yurn::Crypto::shaAuth("s3cret pass", stored.c_str())) << stored;
  EXPECT_FALSE(yurn::Crypto::shaAuth("s3cret pas", stored.c_str())) << stored;
  EXPECT_EQ(passwordOf("tavro"), seedTavro_);

  // The server's realm, reading the same database, takes the new password.
  yurn::Realm *realm = yurn::Realm::getInstance();
  realm->setDatabase(std::make_unique<dunnel::ConnectionPool>(
      yurn::URL::create("sqlite://%s/db/ostrane.db", home_.c_str())));
  std::shared_ptr<yurn::Principal> admin = realm->authenticate("admin", "s3cret pass");
  ASSERT_NE(admin, nullptr);
  admin->decrement();
  EXPECT_EQ(realm->authenticate("admin", "s3cret pas"), nullptr);
  yurn::Realm::free();
}

TEST_F(OstraneAdminTest, BackspaceAndDeleteTakeBackTheLastCharacter) {
  struct Case {
    std::string keys;
    std::string shown;
    std::string stored;
  } cases[] = {
      {"ab\bc\n", "**\b \b*\n", "ac"},
      // Nothing typed: nothing to take back.
      {"\x7f"
       "x\x7fyz\n",
       "*\b \b**\n", "yz"},
      // A NUL would cut the hashed text short; it is not taken.
      {std::string("p\0q\n", 4), "**\n", "pq"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    Terminal terminal(command({"password", "admin"}));
    for (const char *prompt : {kFirstPrompt, kSecondPrompt}) {
      ASSERT_TRUE(terminal.shows(prompt)) << terminal.output();
      ASSERT_NO_FATAL_FAILURE(terminal.type(c.keys));
      ASSERT_TRUE(terminal.shows(c.shown)) << terminal.output();
    }
    ASSERT_TRUE(terminal.shows(kUpdated)) << terminal.output();
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_TRUE(yurn::Crypto::shaAuth(c.stored.c_str(), passwordOf("admin").c_str()));
  }
}

TEST_F(OstraneAdminTest, The128thCharacterEndsThePasswordWithoutEnter) {
  const std::string longest(128, 'x');
  const std::string stars(128, '*');
  Terminal terminal(command({"password", "admin"}));
  ASSERT_TRUE(terminal.shows(kFirstPrompt)) << terminal.output();
  ASSERT_NO_FATAL_FAILURE(terminal.type(longest));
  ASSERT_TRUE(terminal.shows(stars + "\n" + kSecondPrompt)) << terminal.output();
  // The confirmation must hold all 128 characters.
  ASSERT_NO_FATAL_FAILURE(terminal.type(longest.substr(1) + "\n"));
  ASSERT_TRUE(terminal.shows(stars.substr(1) + "\nError: Passwords do not match\n" + kFirstPrompt))
      << terminal.output();
  // What follows the 128th character belongs to the confirmation.
  ASSERT_NO_FATAL_FAILURE(terminal.type(longest + longest));
  ASSERT_TRUE(terminal.shows(stars + "\n" + kSecondPrompt + stars + "\n" + kUpdated))
      << terminal.output();
  EXPECT_EQ(terminal.finish(), 0);
  EXPECT_TRUE(yurn::Crypto::shaAuth(longest.c_str(), passwordOf("admin").c_str()));
}

TEST_F(OstraneAdminTest, EmptyPasswordAndMismatchAskAgain) {
  const std::string empty = "Error: An empty password is not allowed\n";
  Terminal terminal(command({"password", "admin"}));
  struct Step {
    const char *keys;
    std::string shown;
  } steps[] = {
      {"\n", "\n" + empty + kFirstPrompt},
      {"one\n", "***\n" + std::string(kSecondPrompt)},
      {"\n", "\n" + empty + kFirstPrompt},
      {"one\n", "***\n" + std::string(kSecondPrompt)},
      {"two\n", "***\nError: Passwords do not match\n" + std::string(kFirstPrompt)},
      {"two\n", "***\n" + std::string(kSecondPrompt)},
      {"two\n", "***\n" + std::string(kUpdated)},
  };
  ASSERT_TRUE(terminal.shows(kFirstPrompt)) << terminal.output();
  for (const Step &step : steps) {
    ASSERT_NO_FATAL_FAILURE(terminal.type(step.keys));
    ASSERT_TRUE(terminal.shows(step.shown)) << terminal.output();
  }
  EXPECT_EQ(terminal.finish(), 0);
  EXPECT_TRUE(yurn::Crypto::shaAuth("two", passwordOf("admin").c_str()));
}

TEST_F(OstraneAdminTest, EndOfInputNeverBecomesAPassword) {
  const std::string ended = "Error: Cannot read the password -- end of input\n";
  for (const char *input : {"", "abc", "abc\n", "abc\nab", "abc\nabd\n"}) {
    Outcome outcome = run(command({"password", "admin"}), input);
    EXPECT_EQ(outcome.status, 1) << input;
    EXPECT_EQ(outcome.err.substr(outcome.err.size() - std::min(outcome.err.size(), ended.size())),
              ended)
        << input;
    EXPECT_EQ(outcome.out.find(kUpdated), std::string::npos) << input;
  }
  expectPasswordsKept();
  // Input that is no terminal is read all the same.
  Outcome piped = run(command({"password", "admin"}), "abc\nabc\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out,
            std::string(kFirstPrompt) + "***\n" + kSecondPrompt + "***\n" + std::string(kUpdated));
  EXPECT_TRUE(yurn::Crypto::shaAuth("abc", passwordOf("admin").c_str()));
}

TEST_F(OstraneAdminTest, InterruptLeavesTheTerminalEchoing) {
  Terminal terminal(command({"password", "admin"}));
  ASSERT_TRUE(terminal.shows(kFirstPrompt)) << terminal.output();
  ASSERT_NO_FATAL_FAILURE(terminal.type("ab"));
  ASSERT_TRUE(terminal.shows("**")) << terminal.output();
  EXPECT_EQ(terminal.settings().c_lflag & (ECHO | ICANON), 0u);
  ASSERT_NO_FATAL_FAILURE(terminal.type("\x03"));  // Ctrl-C
  EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.output();
  EXPECT_EQ(terminal.settings().c_lflag & (ECHO | ICANON), ECHO | ICANON);
  expectPasswordsKept();
}

TEST_F(OstraneAdminTest, FailedUpdateTellsWhyAndExitsNonZero) {
  const std::string noUser = "Error: Cannot update password -- the given user does not exist\n";
  struct Case {
    const char *user;
    const char *sql;
    std::string err;
  } cases[] = {
      {"nosuchuser", "", noUser},
      // The name is a value, never part of the statement.
      {"admin' OR 'a'='a", "", noUser},
      {"admin",
       "CREATE TRIGGER refuse BEFORE UPDATE ON users "
       "BEGIN SELECT RAISE(ABORT, 'users are read-only'); END;",
       "Error: Cannot update password -- users are read-only\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    ASSERT_EQ(database().exec(c.sql), "");
    Terminal terminal(command({"password", c.user}));
    ASSERT_TRUE(terminal.shows(kFirstPrompt)) << terminal.output();
    ASSERT_NO_FATAL_FAILURE(terminal.type("pw\n"));
    ASSERT_TRUE(terminal.shows("**\n" + std::string(kSecondPrompt))) << terminal.output();
    ASSERT_NO_FATAL_FAILURE(terminal.type("pw\n"));
    ASSERT_TRUE(terminal.shows("**\n")) << terminal.output();
    EXPECT_EQ(terminal.finish(), 1);
    EXPECT_EQ(terminal.rest(), c.err);
    expectPasswordsKept();
  }
}

}  // namespace
