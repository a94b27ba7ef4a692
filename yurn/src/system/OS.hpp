#pragma once
// Puts the server process into its running shape: a clean environment,
// detachment from the terminal, the pid file, the termination signals routed
// through the event reactor, the stop command and the limit on open
// descriptors. Called from the main thread before the reactor runs; every
// failure is an AssertException, except the two descriptor-limit reports,
// which are logged.

#include <sys/types.h>

#include <functional>

namespace yurn::OS {

// Descriptors kept free for the server's own files and logs; the descriptor
// limit must exceed it.
inline constexpr int SPARE_DESCRIPTORS = 128;
// The descriptor limit asked for when none is given.
inline constexpr int DEFAULT_DESCRIPTORS = 4096;

// Empties the environment and sets PATH to "/bin:/usr/bin:/sbin:/usr/sbin".
// Raises "Cannot set the PATH variable -- <error>".
void initialize();

// Detaches the process from its terminal: umask 0 for good (every file the
// server creates passes an explicit mode), two forks whose parents exit with
// status 0, a new session, SIGHUP ignored, working directory "/" and
// standard input, output and error on /dev/null. Must run before the reactor
// is first used, and before any thread is started (threads do not survive
// the fork). Raises "Cannot fork a new Container process -- <error>",
// "Cannot chdir to -- <error>" and "Cannot open /dev/null -- <error>".
//
// With awaitStart, the calling process does not exit after the first fork:
// it waits on a pipe whose write end only the detached server keeps, and
// exits 0 when the server calls reportStarted(); it writes on standard error
// the text the server passes to reportFailure(), which is also that of any
// exception nothing catches before the start (Runtime::AbortHandler is
// wrapped until then), and exits 1; it exits 1 with "<Name> did not start --
// the server process ended during start-up" when the pipe closes without
// either. Raises then also "Cannot create a pipe to the new Container process
// -- <error>".
void daemonize(bool awaitStart = false);

// Whether a launching process still waits for this process's start report.
bool awaitingStart() noexcept;
// Tells the waiting process that the server runs; nothing when none waits.
void reportStarted() noexcept;
// Hands text to the waiting process to print as the reason start-up failed;
// nothing when none waits. Only the first report counts.
void reportFailure(const char *text) noexcept;

// Routes SIGINT, SIGTERM, SIGQUIT and SIGABRT through the reactor to
// shutdown, called on the reactor's thread (SIGABRT aborts instead when
// Runtime::Debug is above 0), and ignores SIGHUP, SIGUSR1, SIGUSR2 and
// SIGPIPE. Call once per reactor; a later call replaces shutdown.
void signal(std::function<void()> shutdown);

// The running server's hold on its pid file: an exclusive lock (flock) on a
// close-on-exec descriptor kept open for the life of the process. A pid file
// whose lock nobody holds was left by a server that ended, and the pid in it
// may since name any process; isRunning and finalize ignore such a file.
// Destroying the object releases the lock: remove the file first, so that a
// server starting meanwhile never loses its own file.
class PidFile {
 public:
  // Holds nothing.
  PidFile() noexcept = default;
  ~PidFile();
  PidFile(PidFile &&other) noexcept;
  PidFile &operator=(PidFile &&other) noexcept;
  PidFile(const PidFile &) = delete;
  PidFile &operator=(const PidFile &) = delete;

  // Whether this process holds the lock.
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  friend PidFile createPidFile(const char *pidfile);
  explicit PidFile(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

// Locks pidfile (created when missing) and, once locked, replaces its content
// with "<pid>\n", with mode 0644 or tighter (an existing file's wider bits are
// removed). Take it in the process that keeps running, after daemonize.
// Returns an empty PidFile, leaving the file as it is, when another process
// holds the lock. Raises "Error creating the pidfile '<path>' -- <error>",
// the path "null" when NULL or empty.
[[nodiscard]] PidFile createPidFile(const char *pidfile);

// The pid named by pidfile while a process holds the file's lock and that
// process exists (also when it belongs to another user), else 0. A missing
// file, one holding no number, and pid 0 or a negative pid count as not
// running. Raises AssertException for a NULL or empty
// pidfile, "Error opening the pidfile '<path>'
// -- <error>" and "Failed to read pid from '<path>' -- <error>".
pid_t isRunning(const char *pidfile);

// Sends SIGTERM to the server named by pidfile (as isRunning tells) without
// waiting for it to end; only warns "<Name> is not running\n" when none runs.
// Raises as isRunning and "Cannot stop the <Name> process (<pid>) -- <error>".
void finalize(const char *pidfile);

// Sets the open-files limit to request (DEFAULT_DESCRIPTORS for 0 or less),
// or as near as the hard limit allows, and returns the limit in force, which
// it also stores in Runtime::Concurrency. Raises AssertException
// for a request of 1 to 128 and when the limit reached is 128 or less.
int concurrency(int request);

// Raises the open-files limit to wanted when it is lower, as far as the
// hard limit allows, and returns the limit in force; never lowers it, and
// leaves Runtime::Concurrency as it is.
int raiseDescriptorLimit(int wanted) noexcept;

// How many descriptors to close in a new child: wanted when it is above 0
// and below the process's maximum, else that maximum. Raises
// AssertException when that maximum is 2 or less.
int descriptors(int wanted);

}  // namespace yurn::OS
