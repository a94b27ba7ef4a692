#pragma once
// The process-level face of the web server, one per process: home directory,
// temporary working directory, pid file, control file and daemon flag. The
// server's main program sets the process-wide settings (Runtime), creates
// it, applies its command line through the setters, asks whether an instance
// runs, bootstraps (home checked, process detached, control file read into a
// Build), adds its filters and servlets, and calls start(), which returns
// after shutdown. All of it runs on the main thread, before the reactor loop
// or inside it. Every failure is an AssertException with the texts below.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <utility>

namespace yurn {

class Build;

class Container {
 public:
  // Longest path the container keeps; longer ones are refused.
  static constexpr int kMaxPath = 4096;

  // Runs the one-time runtime initialisation (Build::init) and empties the
  // environment but for PATH (OS::initialize); daemon on, work directory
  // "/tmp". Points Runtime::WorkDir and Runtime::Home at this container's own.
  Container();
  // Frees the Build, if bootstrap made one.
  ~Container();
  Container(const Container &) = delete;
  Container &operator=(const Container &) = delete;

  // Whether bootstrap detaches the process into the background.
  void setIsDaemon(bool isDaemon) noexcept { isDaemon_ = isDaemon; }
  bool isDaemon() const noexcept { return isDaemon_; }
  // Used as given, even when its directory does not exist. Raises
  // AssertException "Pid file path is missing" and "Pid file '%s' is longer than 4096
  // characters".
  void setPidFile(const char *pidFile);
  // NULL while unset.
  const char *getPidFile() const noexcept { return *pidFile_ ? pidFile_ : nullptr; }
  // Stored without trailing separators and white space ("/" stays). Raises
  // AssertException "Container Home path is missing", "Container Home '%s'
  // does not exist",
  // "Container Home '%s' is not a directory" and "Container Home '%s' is
  // longer than 4096 characters".
  void setHome(const char *containerHome);
  // NULL while unset.
  const char *getHome() const noexcept { return *home_ ? home_ : nullptr; }
  // Raises AssertException "Control file path is missing", "The control file
  // '%s' does not exist", "The control file '%s' is not a regular file" and "The control
  // file '%s' is longer than 4096 characters".
  void setControlFile(const char *controlFile);
  // NULL while unset.
  const char *getControlFile() const noexcept { return *controlFile_ ? controlFile_ : nullptr; }
  // A directory (links followed) this process may write to, stored without
  // trailing separators and white space. Raises AssertException "Working
  // directory path is missing",
  // "Temporary working directory '%s' is not a directory", "Temporary
  // working directory '%s' is not writable by this process" and "Temporary
  // working directory '%s' is longer than 4096 characters".
  void setWorkDir(const char *workDir);
  // Never NULL.
  const char *getWorkDir() const noexcept { return workDir_; }

  // Once: checks the home, detaches when a daemon (the launching process
  // waits for the start report, see OS::daemonize), then reads the control
  // file (home/conf/server.xml unless set) and the default deployment
  // descriptor. Raises AssertException "The container is already
  // bootstrapped", the home
  // checks' texts, "The control file '%s' does not exist" and what
  // Build::parse raises.
  Build *bootstrap();
  // NULL before bootstrap.
  Build *getBuild() const noexcept { return build_.get(); }
  // Keeps count descriptors for the application's own files (the pipes of
  // the programs it runs) beside the spare ones of the server's: the
  // open-files limit is raised by as many beyond Runtime::Concurrency where
  // the hard limit allows (OS::raiseDescriptorLimit), and the Build's
  // connectors leave them free of connections and spool files
  // (HttpConnector::setReservedDescriptors). Where the limit stays lower,
  // fewer are kept, so that connections keep at least half of the
  // descriptors beyond the spare ones. Returns how many are kept. Call after
  // bootstrap and before start(). Raises AssertException "The container is
  // not bootstrapped" and for a negative count.
  int reserveDescriptors(int count);
  // Unless another process holds the pid file (then "<Name> is already
  // running with pid <pid>" on standard error, and return): bootstraps if
  // not done yet, writes and locks the pid file (OS::createPidFile), routes
  // the termination signals to shutdown() and runs the server (Build::start)
  // until shutdown; the pid file is removed when it returns. A stale pid file
  // is replaced. When the server stopped without waiting for requests that
  // still run, the process ends right there (status 0), freeing nothing
  // they use. Raises what those raise.
  void start();
  // Sends SIGTERM to the instance holding the pid file (OS::finalize).
  // Raises the home checks' texts and what OS::finalize raises.
  void stop();
  // The pid of the instance holding the pid file, or 0. Raises the home
  // checks' texts and what OS::isRunning raises.
  pid_t isRunning();
  // Ends the running server (Build::stop) and removes the pid file; called
  // by the termination signal watchers.
  void shutdown();
  // Run by shutdown() before the server ends, on the thread that asked for
  // it: the application's stop counts its bounds from the asking, not from
  // when the requests in flight are done. It must not raise.
  void setOnShutdown(std::function<void()> onShutdown) { onShutdown_ = std::move(onShutdown); }

 private:
  // "Container Home not set" and "The directory '%s' does not exist in the
  // %s home directory '%s'" for logs and conf; then the default pid file
  // home/logs/<Name>.pid when none is set.
  void checkHome();
  void setDefaultPidFile();
  // Says "<Name> is already running with pid <pid>", also to a launcher
  // waiting for this process.
  void refuseStart(pid_t pid);

  bool isDaemon_ = true;
  bool isBootstrapped_ = false;
  // Inside start(): shutdown() leaves the pid file to it.
  bool running_ = false;
  char pidFile_[kMaxPath + 1] = {};
  char workDir_[kMaxPath + 1] = "/tmp";
  char controlFile_[kMaxPath + 1] = {};
  char home_[kMaxPath + 1] = {};
  std::unique_ptr<Build> build_;
  std::function<void()> onShutdown_;
};

}  // namespace yurn
