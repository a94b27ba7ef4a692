// Agents' status reports, documents from outside, through the report reader
// into a scratch model on an SQLite database of its own: two agents' hosts
// cached, every other agent id a new host. Besides the sanitizers, checks
// that every failure is one of the system's exceptions, that a report read
// whole names its host and that a failed one leaves no host id. A report read
// whole is stored as the collector stores it and synchronised; then what the
// host status pages read of the model is produced for it: the host list in
// every order, the host with its services in every order and their status
// texts, as JSON through the model's escaping, which must parse. The model
// is made anew now and then, so that the names, hosts and services that
// inputs invent do not pile up.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "core/Config.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"
#include "net/URL.hpp"
#include "ostrane/StatusReport.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace {

using namespace ostrane;

constexpr int kRunsPerModel = 5000;
// More hosts than this and the model is made anew.
constexpr int kHostsPerModel = 16;
constexpr std::int64_t kReceived = 1700000000;

std::string schema() {
  std::ifstream file(OSTRANE_SOURCE_DIR "/db/sqlite.sql");
  std::stringstream text;
  text << file.rdbuf();
  if (text.str().empty()) __builtin_trap();
  return text.str();
}

// SQLite's journal files live beside the database and would stay behind.
void removeDatabase(const std::filesystem::path &file) {
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(file.string() + suffix);
}

class Model {
 public:
  explicit Model(const std::filesystem::path &file) {
    removeDatabase(file);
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
    // Stored as the collector stores it; a failed read stores nothing.
    state.host = nullptr;
    const bool store = read && (state.disposition == HostDisposition::New ||
                                state.disposition == HostDisposition::Changed);
    if (store && state.created)
      hosts_->save(std::move(state.created));
    else if (store)
      hosts_->update(std::move(state.borrowed));
    state.borrowed.giveBack();
    state.created.reset();
    if (store) synchronise();
    if (read) show(state.hostid);
  }

  bool full() { return hosts_->number() > kHostsPerModel; }

 private:
  // Runs what the queue holds and waits for it.
  void synchronise() {
    std::promise<void> ran;
    queue_->add(std::make_unique<yurn::Operation>([&] { ran.set_value(); }));
    queue_->invoke();
    ran.get_future().wait();
  }

  static void text(std::string &out, std::string_view value) {
    out += '"';
    String::appendJSON(out, value);
    out += '"';
  }
  static void number(std::string &out, double value) {
    if (!std::isfinite(value)) {
      out += "null";
      return;
    }
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    out += buffer;
  }

  // Whether text is whole UTF-8: no stray or missing continuation bytes,
  // no overlong forms, surrogates or code points beyond U+10FFFF.
  static bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const auto c = static_cast<unsigned char>(text[at]);
      std::size_t n = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
      if (n == 0 || at + n > text.size()) return false;
      std::uint32_t code = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t i = 1; i < n; i++) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return false;
        code = code << 6 | (next & 0x3F);
      }
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
      at += n;
    }
    return true;
  }

  // The answer must be whole UTF-8 and JSON; the foundation's parser takes
  // no byte from DEL on, which JSON allows, so those are given to it as
  // letters.
  static void mustParse(const std::string &json) {
    if (!isUtf8(json)) __builtin_trap();
    std::string ascii = json;
    for (char &c : ascii)
      if (static_cast<unsigned char>(c) >= 0x7F) c = 'a';
    yurn::JSONElement element;
    element.handler = [](yurn::JSONElement *) {};
    try {
      yurn::JSON::parse(ascii.c_str(), &element);
    } catch (const yurn::Exception &) {
      __builtin_trap();
    }
  }

  void service(std::string &out, const ServiceObject &s) {
    out += "{\"name\":";
    text(out, names_->string(s.nameId()).value_or(""));
    out += ",\"type\":";
    const char *type = Config::getDescriptionService(s.type);
    text(out, type ? std::string(type) : std::to_string(s.type));
    out += ",\"status\":";
    text(out, s.statusText());
    out += ",\"led\":" + std::to_string(static_cast<int>(s.led()));
    out += ",\"cron\":";
    text(out, s.everyCron);
    out += ",\"statistics\":[";
    bool first = true;
    for (const auto &st : s.statistics()) {
      if (!first) out += ',';
      first = false;
      out += "{\"descriptor\":";
      text(out, st->descriptor());
      out += ",\"value\":";
      const StatisticsData &d = st->data();
      switch (d.kind()) {
        case StatisticsData::String:
          text(out, d.text());
          break;
        case StatisticsData::Int:
          number(out, d.intValue());
          break;
        case StatisticsData::LLong:
          number(out, static_cast<double>(d.llongValue()));
          break;
        case StatisticsData::Float:
          number(out, d.floatValue());
          break;
        case StatisticsData::Double:
          number(out, d.doubleValue());
          break;
        case StatisticsData::Aggregate:
          number(out, d.slot(0).average);
          break;
        default:
          out += "null";
      }
      out += '}';
    }
    out += "]}";
  }

  // The host list in every order, and the host with its services in every
  // order: JSON that must parse.
  void show(std::int64_t id) {
    for (int index = kHostIndexFirst; index <= kHostIndexLast; index++)
      for (SortDirection direction : {SortDirection::Ascending, SortDirection::Descending}) {
        std::string list = "[";
        hosts_->mapSort(static_cast<HostIndex>(index), direction, [&](const HostListing &h) {
          if (list.size() > 1) list += ',';
          list += "{\"name\":";
          text(list, names_->string(h.nameId).value_or(""));
          list += ",\"led\":" + std::to_string(static_cast<int>(h.led())) + ",\"cpu\":";
          number(list, h.cpuUsage());
          list += ",\"mem\":";
          number(list, h.memoryUsage());
          list += ",\"status\":";
          text(list, h.statusText());
          list += '}';
        });
        list += ']';
        mustParse(list);
      }
    Hosts::ReadBorrow host = hosts_->getForRead(id);
    if (!host) return;
    std::string fields = "{\"tavroid\":";
    text(fields, host->tavroId);
    for (const std::string *field :
         {&host->version, &host->platformName, &host->platformRelease, &host->platformVersion,
          &host->platformMachine, &host->ipAddrIn, &host->uname}) {
      fields += ",\"f\":";
      text(fields, *field);
    }
    fields += ",\"controlfile\":";
    text(fields, names_->string(host->controlFileNameId).value_or(""));
    fields += ",\"status\":";
    text(fields, host->statusText());
    for (int index = 0; index <= static_cast<int>(ServiceIndex::Events); index++)
      for (SortDirection direction : {SortDirection::Ascending, SortDirection::Descending}) {
        std::string answer = fields + ",\"services\":[";
        bool first = true;
        host->mapServices(static_cast<ServiceIndex>(index), direction, [&](const ServiceObject &s) {
          if (!first) answer += ',';
          first = false;
          service(answer, s);
        });
        answer += "]}";
        mustParse(answer);
      }
  }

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
      removeDatabase(databaseFile());
    });
    return true;
  }();
  (void)cleanup;
  if (!model || ++runs % kRunsPerModel == 0 || model->full()) {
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
