#include "util/Password.hpp"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Crypto.hpp"
#include "system/System.hpp"

namespace ostrane::Password {

using yurn::AssertException;
using yurn::IOException;

namespace {

constexpr char kBackspace = 8;
constexpr char kDelete = 127;

// A typed password and its length; wiped when it goes.
struct Secret {
  char text[kMaxLength + 1] = {};
  int length = 0;

  Secret() = default;
  ~Secret() { wipe(); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  void wipe() {
    explicit_bzero(text, sizeof text);
    length = 0;
  }
  bool operator==(const Secret &other) const {
    return length == other.length && memcmp(text, other.text, length) == 0;
  }
};

// The terminal's settings from before the password was asked for. A
// terminating signal's handler puts them back too, so that Ctrl-C does not
// leave the user's terminal without echo.
struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;
constexpr int kTerminatingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restoreTerminalAndDie(int signal) {
  if (terminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);
  // Delivered once the handler returns, with the default action.
  raise(signal);
}

// While it lives, the terminal on standard input neither echoes nor waits
// for whole lines: keystrokes reach the reader one by one, and none typed
// between the reads of the password and of its confirmation is shown. Input
// that is no terminal (a pipe, a file) shows nothing anyway and stays as it
// is.
class QuietTerminal {
 public:
  // Raises IOException "Cannot switch off the terminal's echo -- <error>".
  QuietTerminal() {
    if (!isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0)
      THROW(IOException, "Cannot switch off the terminal's echo -- %s",
            yurn::System::getLastError());
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    struct sigaction action = {};
    action.sa_handler = restoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kTerminatingSignals); i++)
      sigaction(kTerminatingSignals[i], &action, &savedActions_[i]);
    terminalChanged = 1;
    // What was typed before the prompt was shown as typed: it must not
    // become part of the password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      int error = errno;
      restore();
      THROW(IOException, "Cannot switch off the terminal's echo -- %s",
            yurn::System::getError(error));
    }
    changed_ = true;
  }
  ~QuietTerminal() {
    if (changed_) restore();
  }
  QuietTerminal(const QuietTerminal &) = delete;
  QuietTerminal &operator=(const QuietTerminal &) = delete;

 private:
  void restore() {
    // After the stars and newlines written so far have gone out.
    tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTerminal);
    terminalChanged = 0;
    for (size_t i = 0; i < std::size(kTerminatingSignals); i++)
      sigaction(kTerminatingSignals[i], &savedActions_[i], nullptr);
  }

  bool changed_ = false;
  struct sigaction savedActions_[std::size(kTerminatingSignals)] = {};
};

void show(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Reads one password from standard input, a keystroke at a time, showing a
// '*' for each byte kept: backspace and DEL take back the last one, a
// newline ends the text, and so does the kMaxLength-th byte (whatever follows
// belongs to the next read). False, with a message, for an empty text.
// Raises IOException "end of input" and the system's text of a failed read.
bool readPassword(Secret &secret) {
  secret.wipe();
  for (;;) {
    // Read straight into the text, so that no other byte ever holds it.
    char &typed = secret.text[secret.length];
    ssize_t n = read(STDIN_FILENO, &typed, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      // Ends the prompt's line before the error is told.
      show("\n");
      THROW(IOException, "%s", n == 0 ? "end of input" : yurn::System::getError(error));
    }
    if (typed == kBackspace || typed == kDelete) {
      typed = 0;
      if (secret.length > 0) {
        secret.text[--secret.length] = 0;
        show("\b \b");
      }
    } else if (typed == '\n') {
      typed = 0;
      show("\n");
      if (secret.length > 0) return true;
      yurn::Error::warn("Error: An empty password is not allowed\n");
      return false;
    } else if (typed != 0) {
      // A NUL would end the text that is hashed; it is not taken.
      secret.length++;
      show("*");
      if (secret.length == kMaxLength) {
        show("\n");
        return true;
      }
    }
  }
}

// Asks for the password and its confirmation until both agree; the password
// is then in password. Raises what readPassword and QuietTerminal raise.
void askPassword(Secret &password, Secret &confirmation) {
  QuietTerminal quiet;
  for (;;) {
    printf("Please enter the new password (maximum %d characters): ", kMaxLength);
    fflush(stdout);
    if (!readPassword(password)) continue;
    show("Enter the password again for confirmation: ");
    if (!readPassword(confirmation)) continue;
    if (password == confirmation) return;
    yurn::Error::warn("Error: Passwords do not match\n");
  }
}

// Stores hash as the password of user; the exit status.
int store(dunnel::ConnectionPool &pool, const char *user, const char *hash) {
  dunnel::PooledConnection connection = pool.getConnection();
  if (!connection) {
    fputs("Cannot update password -- database connection not available", stderr);
    return 1;
  }
  try {
    bool exists = connection->executeQuery("SELECT * FROM users WHERE uname=?;", user).next();
    // The query's rows go, so that nothing holds the update open after it.
    connection->clear();
    if (!exists) THROW(AssertException, "%s", "the given user does not exist");
    connection->execute("UPDATE users SET password=? WHERE uname=?;", hash, user);
    show("Password successfully updated!\n");
    return 0;
  } catch (const yurn::Exception &e) {
    yurn::Error::warn("Error: Cannot update password -- %s\n", e.message());
    return 1;
  }
}

}  // namespace

int update(yurn::Container &container, dunnel::ConnectionPool &pool, const char *user) {
  if (pid_t pid = container.isRunning()) {
    printf(
        "Ostrane is running with pid (%d)\nPlease stop Ostrane first before updating user "
        "password\n",
        static_cast<int>(pid));
    fflush(stdout);
    return 1;
  }
  char hash[yurn::Crypto::kPasswordSize] = {};
  {
    Secret password, confirmation;
    try {
      askPassword(password, confirmation);
    } catch (const IOException &e) {
      yurn::Error::warn("Error: Cannot read the password -- %s\n", e.message());
      return 1;
    }
    try {
      if (!yurn::Crypto::shaPassword(password.text, hash))
        THROW(AssertException, "%s", "the password could not be hashed");
    } catch (const yurn::Exception &e) {
      yurn::Error::warn("Error: Cannot update password -- %s\n", e.message());
      return 1;
    }
  }
  return store(pool, user, hash);
}

}  // namespace ostrane::Password
