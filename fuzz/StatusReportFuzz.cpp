// Agents' status reports, documents from outside, through the report reader
// into a scratch model on an SQLite database of its own: two agents' hosts
// cached, every other agent id a new host. Besides the sanitizers, checks
// that every failure is one of the system's exceptions, that a report read
// whole names its host and that a failed one leaves no host id. The model is
// made anew now and then, so that the names and services that inputs invent
// do not pile up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "net/URL.hpp"
#include "ostrane/StatusReport.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace {

using namespace ostrane;

constexpr int kRunsPerModel = 5000;
constexpr std::int64_t kReceived = 1700000000;

std::string schema() {
  std::ifstream file(OSTRANE_SOURCE_DIR "/db/sqlite.sql");
  std::stringstream text;
  text << file.rdbuf();
  if (text.str().empty()) __builtin_trap();
  return text.str();
}

class Model {
 public:
  explicit Model(const std::filesystem::path &file) {
    std::filesystem::remove(file);
    std::string url = "sqlite://" + file.string();
    pool_ = std::make_unique<dunnel::ConnectionPool>(yurn::URL::parse(url.c_str()));
    pool_->setInitialConnections(1);
    pool_->start();
    pool_->getConnectionOrException()->execute(schema());
    sequence_.init(*pool_);
    queue_ = std::make_unique<yurn::OperationQueue>(1, 0);
    names_ = std::make_unique<Name>(*pool_, *queue_, sequence_);
    groupCache_ = std::make_unique<HostGroups::Cache>(16);
    groups_ = std::make_unique<HostGroups>(*pool_, *queue_, observable_, *groupCache_, sequence_,
                                           *names_);
    hostCache_ = std::make_unique<Hosts::Cache>(64);
    hosts_ = std::make_unique<Hosts>(*hostCache_, *pool_, *queue_, observable_, sequence_, *names_,
                                     *groups_);
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      names_->onload(*con);
      hosts_->onload(*con);
      groups_->onload(*con);
    }
    for (const char *agent : {"agent-1", "agent-2"}) {
      std::unique_ptr<HostObject> host = hosts_->newHost();
      host->tavroId = agent;
      host->incarnation = 100;
      host->addService(names_->id("sshd"));
      hosts_->save(std::move(host));
    }
  }
  // The queue runs what it holds while the model it writes is still there.
  ~Model() { queue_.reset(); }

  void read(const char *xml) {
    CollectorState state;
    state.receivedAt(kReceived);
    StatusReport report(
        *hosts_, *names_, [](std::int64_t) { return true; },
        [] { return std::string("fuzz.example"); });
    bool read = false;
    try {
      report.read(xml, state);
      read = true;
    } catch (const yurn::Exception &) {
      // Every failure the reader knows is one of these.
    }
    if (read && (state.state != ReaderState::Done || state.hostid == 0 || !state.host))
      __builtin_trap();
    if (!read && state.hostid != 0) __builtin_trap();
    // New hosts are dropped; a cached one is written when the report changed
    // it, as the collector does, so that deleted services go.
    state.created.reset();
    if (read && state.borrowed && state.disposition == HostDisposition::Changed)
      hosts_->update(std::move(state.borrowed));
  }

 private:
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  yurn::Observable observable_;
  std::unique_ptr<yurn::OperationQueue> queue_;
  std::unique_ptr<Name> names_;
  std::unique_ptr<HostGroups::Cache> groupCache_;
  std::unique_ptr<HostGroups> groups_;
  std::unique_ptr<Hosts::Cache> hostCache_;
  std::unique_ptr<Hosts> hosts_;
};

std::filesystem::path databaseFile() {
  return std::filesystem::temp_directory_path() /
         ("StatusReportFuzz." + std::to_string(getpid()) + ".db");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<Model> model;
  static int runs = 0;
  static const bool cleanup = [] {
    atexit([] {
      model.reset();
      std::filesystem::remove(databaseFile());
    });
    return true;
  }();
  (void)cleanup;
  if (!model || ++runs % kRunsPerModel == 0) {
    model.reset();
    model = std::make_unique<Model>(databaseFile());
  }
  // Exactly the input and its terminating NUL, so that any read past the end
  // shows.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = 0;
  model->read(text.get());
  return 0;
}
