#include "Container.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "server/Build.hpp"
#include "system/OS.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Copies path into buffer (kMaxPath + 1 bytes) unless it is longer, which
// what names the path for the message.
void keep(char *buffer, const char *path, const char *what) {
  if (strlen(path) > static_cast<size_t>(Container::kMaxPath))
    THROW(AssertException, "%s '%s' is longer than %d characters", what, path, Container::kMaxPath);
  strcpy(buffer, path);
}

}  // namespace

Container::Container() {
  Build::init();
  OS::initialize();
  Runtime::WorkDir = workDir_;
  Runtime::Home = home_;
}

Container::~Container() {
  build_.reset();
  // The settings must not point into a container that is gone.
  if (Runtime::WorkDir == workDir_) Runtime::WorkDir = "/tmp";
  if (Runtime::Home == home_) Runtime::Home = nullptr;
}

void Container::setPidFile(const char *pidFile) {
  if (pidFile == nullptr) THROW(AssertException, "%s", "Pid file path is missing");
  keep(pidFile_, pidFile, "Pid file");
}

void Container::setHome(const char *containerHome) {
  if (containerHome == nullptr) THROW(AssertException, "%s", "Container Home path is missing");
  if (!File::existFile(containerHome))
    THROW(AssertException, "Container Home '%s' does not exist", containerHome);
  if (!File::isDirectory(containerHome))
    THROW(AssertException, "Container Home '%s' is not a directory", containerHome);
  keep(home_, containerHome, "Container Home");
  File::removeTrailingSeparator(home_);
}

void Container::setControlFile(const char *controlFile) {
  if (controlFile == nullptr) THROW(AssertException, "%s", "Control file path is missing");
  if (!File::existFile(controlFile))
    THROW(AssertException, "The control file '%s' does not exist", controlFile);
  if (!File::isFile(controlFile))
    THROW(AssertException, "The control file '%s' is not a regular file", controlFile);
  keep(controlFile_, controlFile, "The control file");
}

void Container::setWorkDir(const char *workDir) {
  if (workDir == nullptr) THROW(AssertException, "%s", "Working directory path is missing");
  if (!File::isDirectory(workDir))
    THROW(AssertException, "Temporary working directory '%s' is not a directory", workDir);
  if (!File::isWritable(workDir))
    THROW(AssertException, "Temporary working directory '%s' is not writable by this process",
          workDir);
  keep(workDir_, workDir, "Temporary working directory");
  File::removeTrailingSeparator(workDir_);
}

void Container::checkHome() {
  if (!*home_) THROW(AssertException, "%s", "Container Home not set");
  for (const char *name : {"logs", "conf"}) {
    std::string path = Str::format("%s%s%s", home_, File::SEPARATOR, name);
    if (!File::isDirectory(path.c_str()))
      THROW(AssertException, "The directory '%s' does not exist in the %s home directory '%s'",
            name, Runtime::Name, home_);
  }
}

void Container::setDefaultPidFile() {
  if (*pidFile_) return;
  std::string logs = Str::format("%s%s%s", home_, File::SEPARATOR, "logs");
  if (!File::isDirectory(logs.c_str()))
    THROW(AssertException, "%s Home '%s' does not contain a '%s' directory", Runtime::Name, home_,
          "logs");
  std::string path = Str::format("%s%c%s%c%s.pid", home_, File::SEPARATOR_CHAR, "logs",
                                 File::SEPARATOR_CHAR, Runtime::Name);
  keep(pidFile_, path.c_str(), "Pid file");
}

Build *Container::bootstrap() {
  if (isBootstrapped_) THROW(AssertException, "%s", "The container is already bootstrapped");
  checkHome();
  setDefaultPidFile();
  if (!*controlFile_) {
    std::string path = Str::format("%s%c%s%c%s", home_, File::SEPARATOR_CHAR, "conf",
                                   File::SEPARATOR_CHAR, "server.xml");
    keep(controlFile_, path.c_str(), "The control file");
    if (!File::existFile(controlFile_))
      THROW(AssertException, "The control file '%s' does not exist", controlFile_);
  }
  // From here on everything, the reading included, happens in the detached
  // process; the launching one waits for its start report.
  if (isDaemon_) OS::daemonize(true);
  build_ = Build::parse(home_, controlFile_);
  if (!build_) THROW(AssertException, "%s", "The control file gave no server");
  isBootstrapped_ = true;
  return build_.get();
}

int Container::reserveDescriptors(int count) {
  ASSERT(count >= 0);
  if (!build_) THROW(AssertException, "%s", "The container is not bootstrapped");
  const int wanted = static_cast<int>(
      std::min<long long>(static_cast<long long>(Runtime::Concurrency) + count, INT_MAX));
  const int limit = std::min(OS::raiseDescriptorLimit(wanted), wanted);
  int kept = count;
  if (limit < wanted) kept = std::min(count, std::max(0, (limit - OS::SPARE_DESCRIPTORS) / 2));
  for (HttpConnector *connector : build_->connectorsInFileOrder())
    connector->setReservedDescriptors(kept);
  return kept;
}

void Container::start() {
  checkHome();
  setDefaultPidFile();
  if (pid_t pid = OS::isRunning(pidFile_)) {
    refuseStart(pid);
    return;
  }
  if (!isBootstrapped_) bootstrap();
  // Taken here, after bootstrap detached the process: the lock is held by the
  // process that serves, and goes only after the file (see OS::PidFile).
  OS::PidFile pidLock = OS::createPidFile(pidFile_);
  if (!pidLock) {
    // Another instance took the file since the check above.
    refuseStart(OS::isRunning(pidFile_));
    return;
  }
  running_ = true;
  struct Leaving {
    Container *container;
    ~Leaving() {
      container->running_ = false;
      File::remove(container->pidFile_);
    }
  };
  {
    Leaving leaving{this};
    OS::signal([this] { shutdown(); });
    build_->start();
  }
  if (build_->hasAbandonedRequests()) {
    // Their workers use the engine, its hosts and the realm until they end:
    // nothing may be freed, and nothing waits for them any longer.
    Error::error("%s %s stopped without waiting for the requests still running\n", Runtime::Name,
                 Runtime::Version);
    _exit(0);
  }
}

void Container::refuseStart(pid_t pid) {
  std::string text =
      Str::format("%s is already running with pid %d\n", Runtime::Name, static_cast<int>(pid));
  Error::warn("%s", text.c_str());
  // A launcher waiting for this process must not take that for a start.
  OS::reportFailure(text.c_str());
}

void Container::stop() {
  checkHome();
  setDefaultPidFile();
  OS::finalize(pidFile_);
}

pid_t Container::isRunning() {
  checkHome();
  setDefaultPidFile();
  return OS::isRunning(pidFile_);
}

void Container::shutdown() {
  if (onShutdown_) onShutdown_();
  if (build_) build_->stop();
  // Inside start() the pid file goes when the server has stopped.
  if (!running_ && *pidFile_) File::remove(pidFile_);
}

}  // namespace yurn
