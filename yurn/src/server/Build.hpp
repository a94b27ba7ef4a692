#pragma once
// The container's reading of its control file, conf/server.xml, and the owner
// of what the file describes: the engine with its virtual hosts and their
// contexts, the HTTP connectors (in the engine's kernel Service), the realm's
// database pool, the error log, the hosts' logs and their outgoing TLS
// settings. Every context it makes gets the built-ins (Builtins::install)
// first. Also the process's one-time runtime initialisation.
//
// The control file, element names in any letter case:
//
//   <Server>
//     <Service>
//       <Connector port="8080" .../>            any number
//       <Engine defaultHost="localhost" fileCache="10 MB">
//         <ErrorLogger directory="logs" fileName="error.log" rotate="day"/>
//         <Realm url="sqlite:///data/ostrane.db" minConnections="5"/>
//         <Host name="localhost" appBase="webapps">
//           <Logger .../> <AccessLogger .../> <Context path="" docBase="ROOT"/>
//           <SSLClientConfig> ... </SSLClientConfig>
//           <Parameter name="..." value="..."/>   any number, for the applications
//         </Host>
//       </Engine>
//     </Service>
//   </Server>
//
// Every error found while reading ends parse() with one AssertException
// "<text> -- in '<file>' near line <n>"; unknown attributes only warn on
// standard error. Relative paths are taken below the home directory.
//
// Parsing, start, stop and destruction run on the main thread; stop() may
// also run inside the reactor loop that start() runs (from a signal watcher).

#include <atomic>
#include <memory>
#include <vector>

#include "util/List.hpp"

namespace yurn {

class Engine;
class Host;
class HttpConnector;
class Realm;

class Build {
 public:
  // Longest home directory, host name and directory kept for the reading of
  // the control file; longer ones are refused.
  static constexpr int kMaxName = 255;
  // Longest file path made from a directory and a file name attribute.
  static constexpr int kMaxPath = 4095;

  // The runtime's one-time initialisation, once per process: the descriptor
  // limit (Runtime::Concurrency), TLS, and the exit routine that stops TLS.
  // Raises what SSL::start raises.
  static void init();

  // Reads the control file server_xml, with relative paths below
  // containerHome, then the default deployment descriptor conf/web.xml below
  // the home when it exists. Raises AssertException "The home directory is
  // missing", "The control file is missing", the wrapped reading errors,
  // "Unknown Default Host '%s'" and the descriptor's errors
  // (Config::parseDeploy). After a failure nothing of the partial Build
  // stays, except the error log, which then holds the failure.
  static std::unique_ptr<Build> parse(const char *containerHome, const char *server_xml);

  // An empty Build: the defaults of Config, an engine with its kernel
  // Service, the realm and the file cache.
  Build();
  // Frees, in order, the defaults of Config, the engine with its hosts and
  // connectors, the file cache, the realm with its pool, the error log and
  // the reactor, then says "<Name> <Version> stopped" on standard error.
  ~Build();
  Build(const Build &) = delete;
  Build &operator=(const Build &) = delete;

  // Gives the default host a default context (document base appBase/ROOT)
  // when it has none, starts the hosts, contexts and connectors, and runs the
  // reactor loop on the calling thread until stop(); after the loop the
  // engine is stopped. Reports the start to a process waiting for it
  // (OS::reportStarted) just before the loop runs. Raises AssertException
  // "Default host is not defined", "Default ROOT appBase '%s' for the default
  // Context does not exist" and what the engine raises at start.
  void start();
  // Whether a connector stopped by start() gave up waiting for requests that
  // still run: nothing of the engine, its hosts or the realm may then be
  // freed while the process lives.
  bool hasAbandonedRequests() const;
  // Logs "<Name> <Version> is shutting down.. (please wait)" and ends the
  // server: inside the loop it ends the loop and start() stops the engine
  // (connectors wait for their workers, which they must not do inside the
  // loop); outside it stops the engine at once.
  void stop();

  // The process-wide realm.
  Realm *realm() const;
  // The kernel Service's connectors, newest first.
  const List<HttpConnector *> &connectors() const;
  // The same in the order the control file gives them, as the settings page
  // numbers them.
  std::vector<HttpConnector *> connectorsInFileOrder() const;
  // Raises AssertException "The Default Host is not defined".
  Host *defaultHost() const;
  // The host of that name or alias in any letter case, or NULL.
  Host *findHost(const char *name) const;
  Engine *getEngine() const noexcept { return engine_.get(); }

 private:
  std::unique_ptr<Engine> engine_;
  // Set when parse() fails: the error log stays open for the failure.
  bool keepErrorLog_ = false;
  // Whether start() runs the loop; stop() may read it from the loop thread.
  std::atomic<bool> looping_{false};
  bool engineStarted_ = false;
};

}  // namespace yurn
