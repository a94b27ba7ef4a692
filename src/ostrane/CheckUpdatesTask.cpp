#include "ostrane/CheckUpdatesTask.hpp"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "json/JSON.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "net/URLConnection.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "thread/Scheduler.hpp"
#include "thread/Thread.hpp"

namespace ostrane {

namespace {

constexpr std::size_t kVersionSize = 32;
constexpr std::size_t kChangelogSize = 256;

struct Release {
  std::int64_t date = 0;
  std::string version;
  std::string changelog;
};

// The states of the feed's reading; the numbers show in the messages.
enum State : int {
  Start = 0,
  Done = 1,
  Top = 2,
  Product = 3,
  Date = 4,
  Version = 5,
  Changelog = 6
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

void appendUtf8(std::string &out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A JSON string as the parser hands it (escapes checked, not decoded),
// decoded and cut to size - 1 bytes. A \u escape of a surrogate becomes '?'.
std::string decoded(const char *text, std::size_t size) {
  std::string out;
  for (const char *p = text; *p && out.size() < size - 1; p++) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned code = 0;
        for (int i = 0; i < 4 && p[1]; i++) {
          char c = *++p;
          code = code * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        appendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? '?' : code);
        break;
      }
      case '\0':
        return out;
      default:  // " \ /
        out += *p;
    }
  }
  if (out.size() > size - 1) out.resize(size - 1);
  return out;
}

// Every character that could open markup or end an attribute, as an entity.
std::string html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The notice of a release: the link only to a web address, so that no
// other scheme (javascript:, data:) reaches an administrator's page.
std::string announcement(const char *product, const Release &release) {
  std::string text =
      std::string("New ") + product + " version " + html(release.version) + " is available";
  if (startsIgnoringCase(release.changelog, "http://") ||
      startsIgnoringCase(release.changelog, "https://"))
    text += ", see <a href=\"" + html(release.changelog) +
            "\" target=\"_blank\" rel=\"noopener noreferrer\">changelog</a>";
  return text + "\n";
}

// Reads the feed's events into the two releases.
struct FeedReader {
  int state = Start;
  Release server;
  Release agent;
  Release *current = nullptr;

  void on(yurn::JSONElement &el) {
    const int type = static_cast<int>(el.type);
    using T = yurn::JSONElementType;
    switch (state) {
      case Start:
        if (el.type != T::ObjectStart) THROW(yurn::AssertException, "Invalid JSON start: %d", type);
        state = Top;
        return;
      case Top:
        if (el.type == T::Key) {
          if (equalIgnoringCase(el.value.text, "ostrane"))
            current = &server;
          else if (equalIgnoringCase(el.value.text, "tavro"))
            current = &agent;
          else
            THROW(yurn::AssertException, "Unsupported JSON element: %s", el.value.text);
          state = Product;
        } else if (el.type == T::ObjectEnd) {
          state = Done;
        } else {
          THROW(yurn::AssertException, "Invalid JSON type: %d", type);
        }
        return;
      case Product:
        if (el.type == T::ObjectStart) return;
        if (el.type == T::ObjectEnd) {
          state = Top;
        } else if (el.type == T::Key) {
          if (equalIgnoringCase(el.value.text, "date"))
            state = Date;
          else if (equalIgnoringCase(el.value.text, "version"))
            state = Version;
          else if (equalIgnoringCase(el.value.text, "changelog"))
            state = Changelog;
          else
            THROW(yurn::AssertException, "Unsupported JSON element in product object: %s",
                  el.value.text);
        } else {
          THROW(yurn::AssertException, "Invalid JSON element type in the product object: %d", type);
        }
        return;
      case Date:
        if (el.type != T::Integer) THROW(yurn::AssertException, "Invalid date type: %d", type);
        current->date = el.value.integer;
        state = Product;
        return;
      case Version:
        if (el.type != T::String) THROW(yurn::AssertException, "Invalid version type: %d", type);
        current->version = decoded(el.value.text, kVersionSize);
        state = Product;
        return;
      case Changelog:
        if (el.type != T::String) THROW(yurn::AssertException, "Invalid changelog type: %d", type);
        current->changelog = decoded(el.value.text, kChangelogSize);
        state = Product;
        return;
      default:
        THROW(yurn::AssertException, "Invalid parser state: %d", state);
    }
  }
};

// Lends the thread the feed's TLS settings for one fetch.
class TlsScope {
 public:
  explicit TlsScope(yurn::SSLClientConfig *config) : saved_(yurn::Thread::SSLClientConfig) {
    yurn::Thread::SSLClientConfig = config;
  }
  ~TlsScope() { yurn::Thread::SSLClientConfig = saved_; }
  TlsScope(const TlsScope &) = delete;
  TlsScope &operator=(const TlsScope &) = delete;

 private:
  yurn::SSLClientConfig *saved_;
};

}  // namespace

CheckUpdatesTask::CheckUpdatesTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                                   Hosts &hosts, SystemMessages &messages, std::string version,
                                   const yurn::SSLClientConfig *tls)
    : database_(database),
      scheduler_(scheduler),
      hosts_(hosts),
      messages_(messages),
      version_(std::move(version)),
      tls_(std::make_unique<yurn::SSLClientConfig>()) {
  // Verification keeps its defaults whatever the host's settings allow.
  if (tls) {
    tls_->setCACertificatePath(tls->caCertificatePath());
    tls_->setHandshakeTimeout(tls->handshakeTimeout());
  }
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot initialize the version check -- Database connection not available");
    dunnel::ResultSet &row = con->executeQuery(
        "SELECT checktavroversion, checkostraneversion, releasefeed FROM ostrane;");
    if (!row.next())
      THROW(yurn::ServletException, "%s", "Cannot initialize the version check task state");
    tavro_ = row.getInt(1) != 0;
    ostrane_ = row.getInt(2) != 0;
    feed_ = row.getString(3).value_or("");
  }
  std::lock_guard lock(switch_);
  if (tavro_ || ostrane_) {
    task_ = scheduler_.startPeriodic("Check for updates", 0, kInterval,
                                     [this](yurn::Task *) { check(); });
    ASSERT_MSG(task_, "%s", "Cannot create the update check task -- the scheduler is stopping");
  }
}

CheckUpdatesTask::~CheckUpdatesTask() {
  std::lock_guard lock(switch_);
  if (!task_) return;
  try {
    task_->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Check for updates: cannot cancel the task -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

std::string CheckUpdatesTask::getStatus() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

const yurn::Task *CheckUpdatesTask::task() const {
  std::lock_guard lock(switch_);
  return task_;
}

void CheckUpdatesTask::setTavro(bool on) {
  setCheck("checktavroversion", tavro_, SystemMessages::kNewAgentRelease, on);
}

void CheckUpdatesTask::setOstrane(bool on) {
  setCheck("checkostraneversion", ostrane_, SystemMessages::kNewServerRelease, on);
}

void CheckUpdatesTask::setCheck(const char *column, std::atomic<bool> &flag, std::int64_t notice,
                                bool on) {
  std::unique_lock lock(switch_);
  if (flag.load() == on) return;
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot update the version check task -- Database connection not available");
    // column is one of the two names above, never outside text.
    con->execute(std::string("UPDATE ostrane SET ") + column + "=?;", on ? 1 : 0);
  }
  flag = on;
  if (!on) messages_.unset(notice);
  if (tavro_ || ostrane_) {
    if (!task_) {
      task_ = scheduler_.startPeriodic("Check for updates", 0, kInterval,
                                       [this](yurn::Task *) { check(); });
      ASSERT_MSG(task_, "%s", "Cannot create the update check task -- the scheduler is stopping");
      yurn::Error::debug("Check for updates started\n");
    }
    check();
  } else if (task_) {
    yurn::Task *task = std::exchange(task_, nullptr);
    // A run in progress does not take switch_, so waiting for it here ends.
    task->cancel();
    yurn::Error::debug("Check for updates stopped\n");
  }
}

void CheckUpdatesTask::setStatus(const char *format, ...) {
  char text[kStatusSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  yurn::Error::error("%s\n", text);
  std::lock_guard lock(statusMutex_);
  status_ = text;
}

std::string CheckUpdatesTask::fetch() {
  const char *address = feed_.c_str();
  std::unique_ptr<yurn::URL> url = yurn::URL::parse(address);
  // Only TLS: the notices link administrators to what the feed says.
  if (!url || !startsIgnoringCase(feed_, "https://") ||
      !equalIgnoringCase(url->getProtocol(), "https")) {
    yurn::Error::error("Connection failed: %s\n", address);
    return {};
  }
  try {
    TlsScope scope(tls_.get());
    yurn::InputStream *in = url->getInputStream();
    int status = url->getConnection().status();
    if (status != 200) THROW(yurn::ServletException, "HTTP status %d", status);
    char line[kLineSize];
    if (!in->readLine(line, sizeof line) || !*line) {
      setStatus("Cannot read from %s", address);
      return {};
    }
    return line;
  } catch (...) {
    Failure f = Failure::current();
    setStatus("Connection to %s failed -- %s: %s", address, f.name.c_str(), f.message.c_str());
    return {};
  }
}

void CheckUpdatesTask::check() {
  std::string line = fetch();
  if (line.empty()) return;
  FeedReader reader;
  try {
    yurn::JSONElement el;
    el.handler = [&reader](yurn::JSONElement *e) { reader.on(*e); };
    yurn::JSON::parse(line.c_str(), &el);
  } catch (...) {
    Failure f = Failure::current();
    setStatus("Failed to parse response from %s -- %s: %s", feed_.c_str(), f.name.c_str(),
              f.message.c_str());
    return;
  }
  const bool unfinished = reader.state != Done;
  if (unfinished) setStatus("The JSON parser is in unexpected state: %d", reader.state);

  const Release &server = reader.server;
  if (ostrane_ && !server.version.empty() && !equalIgnoringCase(server.version, version_))
    messages_.set(SystemMessages::kNewServerRelease, SystemMessages::Notice, server.date,
                  announcement("Ostrane", server));
  else
    messages_.unset(SystemMessages::kNewServerRelease);

  const Release &agent = reader.agent;
  bool behind = false;
  if (tavro_ && agent.date > kAgentReleaseFloor && !agent.version.empty())
    hosts_.mapRead([&](const HostObject &host) {
      if (!equalIgnoringCase(host.version, agent.version)) behind = true;
    });
  if (behind)
    messages_.set(SystemMessages::kNewAgentRelease, SystemMessages::Notice, agent.date,
                  announcement("Tavro", agent));
  else
    messages_.unset(SystemMessages::kNewAgentRelease);

  if (!unfinished) {
    std::lock_guard lock(statusMutex_);
    status_ = "Success";
  }
}

}  // namespace ostrane
