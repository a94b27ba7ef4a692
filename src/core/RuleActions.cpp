#include "core/RuleActions.hpp"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/AccessManager.hpp"
#include "core/AlertManager.hpp"
#include "core/Config.hpp"
#include "core/Failure.hpp"
#include "core/LockWait.hpp"
#include "core/Message.hpp"
#include "core/MessageFormatObject.hpp"
#include "core/Name.hpp"
#include "core/RuleManager.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/URL.hpp"
#include "system/Command.hpp"
#include "system/Crypto.hpp"
#include "system/Process.hpp"
#include "system/Time.hpp"
#include "util/Arena.hpp"

namespace ostrane {

namespace {

constexpr const char *kMailActions = "0,1";
constexpr const char *kInstantActions = "2,3";
constexpr const char *kProgramActions = "4";

// How long the stop waits for the database to answer before it kills the
// alert programs whose rows it must queue again, once for them all: a
// server that answers at all does so well within it, and a network that
// drops the packets holds up the server's end no longer.
constexpr std::chrono::milliseconds kStopAnswer{1000};

// The lock bound of a command pass's cleanup where rows are held one by
// one: a row another session holds is waited for by the settler, not by the
// pass, which would keep the programs behind it from their places. As good
// as none (none at all on MariaDB, which waits in whole seconds).
constexpr std::chrono::milliseconds kNoWait{1};
constexpr std::chrono::milliseconds kTakeWait{1000};
// How long a pass passes over a program row another session held before it
// tries it again.
constexpr std::chrono::milliseconds kHeldPause{1000};
// The started rows a command pass settles in one transaction where rows are
// locked one by one.
constexpr std::size_t kStartedAtOnce = 8;

// The settler's pause after a round that settled nothing.
constexpr std::chrono::milliseconds kSettlePause{1000};

// The columns every due-row query starts with.
constexpr const char *kEventColumns =
    "e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec "
    "collectedsec, e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, "
    "e.message, e.active";

struct MessageRow {
  RuleActions::EventRow event;
  std::optional<std::string> target;
  int selector = 0;
  std::int64_t hostId = 0;
  std::int64_t userId = -1;
  std::int64_t actionRow = 0;
};

struct ProgramRow {
  RuleActions::EventRow event;
  int timeout = -1;
  std::string target;
  std::optional<std::string> options;
  std::int64_t actionRow = 0;
};

std::optional<std::string> text(dunnel::ResultSet &r, int column) {
  std::optional<std::string_view> value = r.getString(column);
  if (!value) return std::nullopt;
  return std::string(*value);
}

RuleActions::EventRow readEvent(dunnel::ResultSet &r) {
  RuleActions::EventRow row;
  row.eventId = r.getLLong(1);
  row.hostNameId = r.getLLong(2);
  row.collectedsec = r.getLLong(3);
  row.serviceNameId = r.getLLong(5);
  row.event = static_cast<std::uint32_t>(r.getLLong(6));
  row.state = r.getInt(7);
  row.action = r.getInt(8);
  row.message = text(r, 9);
  return row;
}

void replaceAll(std::string &s, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = s.find(placeholder); at != std::string::npos;
       at = s.find(placeholder, at + value.size())) {
    s.replace(at, placeholder.size(), value);
  }
}

// The SQL of the mail (user column "email") or instant-message query; the
// actionrowid closes each row so that only the rows read as due are handled.
std::string messageQuery(bool mail, const std::string &integerType) {
  const std::string toAddress =
      std::to_string(mail ? RuleActions::kMailToAddress : RuleActions::kInstantToAddress);
  const std::string toUser =
      std::to_string(mail ? RuleActions::kMailToUser : RuleActions::kInstantToUser);
  const std::string userOk = mail ? "u.email IS NOT NULL AND u.email != ''"
                                  : "u.imname IS NOT NULL AND u.imname != '' AND (u.imtype = "
                                    "'GTalk' OR u.imtype = 'Jabber')";
  const std::string column = mail ? "email" : "imname";
  const std::string states = " AND e.state IN (-1, 0, 1, 2)";
  const std::string targeted =
      " FROM event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq WHERE "
      "aq.process_at<=? AND aq.actionrowid=ar.id AND ar.action=";
  const std::string joined = " AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid" + states;
  return std::string("SELECT DISTINCT ") + kEventColumns +
         ", art.target target, ar.action, e.hostid, -1, aq.actionrowid" + targeted + toAddress +
         joined + " UNION SELECT DISTINCT " + kEventColumns + ", (SELECT " + column +
         " FROM users u WHERE " + userOk + " AND u.id=CAST(art.target AS " + integerType +
         ")) target, ar.action, e.hostid, CAST(art.target AS " + integerType + "), aq.actionrowid" +
         targeted + toUser + joined + " UNION SELECT DISTINCT " + kEventColumns + ", u." + column +
         " target, ar.action, e.hostid, u.id, aq.actionrowid FROM event AS e, actionrow AS ar, "
         "actionqueue AS aq, users u WHERE aq.process_at<=? AND aq.actionrowid NOT IN (SELECT "
         "actionrowid FROM actionrowtarget) AND aq.actionrowid=ar.id AND ar.action=" +
         toUser + " AND aq.eventid=e.id AND " + userOk + states +
         " ORDER BY target, collectedsec, collectedusec, eventid";
}

const std::string &orEmpty(const std::optional<std::string> &s) {
  static const std::string empty;
  return s ? *s : empty;
}

// Sets the body and content type of message from format's header and
// footer around text and html, then empties both.
void multipart(const MessageFormatObject &format, Message &message, std::string &text,
               std::string &html) {
  std::string &body = message.body();
  body.clear();
  auto part = [&body](const std::string &header, const std::string &middle,
                      const std::string &footer) {
    body += header;
    body += middle;
    body += footer;
  };
  if (format.contenttype == MessageFormatObject::kTextOnly) {
    message.setContentType("Content-Type: text/plain; charset=\"UTF-8\"");
    part(orEmpty(format.txtheader), text, orEmpty(format.txtfooter));
  } else if (format.contenttype == MessageFormatObject::kHtmlOnly) {
    message.setContentType("Content-Type: text/html; charset=\"UTF-8\"");
    part(orEmpty(format.htmlheader), html, orEmpty(format.htmlfooter));
  } else {
    char id[33];
    yurn::Crypto::sessionId(id);
    const std::string boundary = std::string("ostrane") + id;
    message.setContentType("Content-Type: multipart/alternative; boundary=" + boundary);
    body += "\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n";
    part(orEmpty(format.txtheader), text, orEmpty(format.txtfooter));
    body += "\r\n\r\n--" + boundary + "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n";
    part(orEmpty(format.htmlheader), html, orEmpty(format.htmlfooter));
    body += "\r\n\r\n--" + boundary + "--";
  }
  text.clear();
  html.clear();
}

// The program's log: the default host's, or standard output without one.
void programLog(yurn::Logger *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void programLog(yurn::Logger *log, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (log) {
    log->vlog(format, ap);
  } else {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    yurn::Error::info("%s", line);
  }
  va_end(ap);
}

// ctx is the log, or null.
void onExit(yurn::Process &process, void *ctx) {
  yurn::Logger *log = static_cast<yurn::Logger *>(ctx);
  try {
    programLog(log, "Command: pid=%d: exit status %d\n", process.getPid(), process.exitStatus());
    char line[256];
    for (auto [stream, what] : {std::pair{process.getInputStream(), "output"},
                                std::pair{process.getErrorStream(), "error"}}) {
      if (!stream) continue;
      while (stream->readLine(line, sizeof line))
        programLog(log, "Command: pid=%d: %s: %s%s", process.getPid(), what, line,
                   std::string_view(line).ends_with('\n') ? "" : "\n");
    }
  } catch (const std::exception &e) {
    yurn::Error::error("Command: pid=%d: %s\n", process.getPid(), e.what());
  }
}

// ctx is the log, or null for the error log.
void onTimeout(yurn::Process &process, void *ctx) {
  if (yurn::Logger *log = static_cast<yurn::Logger *>(ctx))
    log->log("Command: pid=%d timed out -- killing the process\n", process.getPid());
  else
    yurn::Error::error("Command: pid=%d timed out -- killing the process\n", process.getPid());
  process.kill();
}

// Fills command's environment: the event, then the option pairs, which may
// replace it.
void describe(yurn::Command &command, const RuleActions::ProgramEvent &event,
              const std::optional<std::string> &options) {
  command.setEnv("TAVRO_EVENT", event.event.c_str());
  command.setEnv("TAVRO_SERVICE", event.service.c_str());
  command.setEnv("TAVRO_DATE", event.date.c_str());
  command.setEnv("TAVRO_HOST", event.host.c_str());
  command.setEnv("TAVRO_ACTION", event.action.c_str());
  command.setEnv("TAVRO_DESCRIPTION", event.description.c_str());
  if (options) command.vSetEnv(options->c_str());
}

}  // namespace

int RuleActions::descriptors(int programs) noexcept {
  if (programs < 1) return 0;
  return (programs - 1) * yurn::Command::kRunningDescriptors + yurn::Command::kStartingDescriptors;
}

int RuleActions::programsWithin(int descriptors) noexcept {
  if (descriptors < yurn::Command::kStartingDescriptors) return 0;
  return 1 +
         (descriptors - yurn::Command::kStartingDescriptors) / yurn::Command::kRunningDescriptors;
}

RuleActions::RuleActions(dunnel::ConnectionPool &database, RuleManager &rules, AlertManager &alerts,
                         AccessManager &access, MessageFormats &formats, Name &names,
                         yurn::Logger *programLog, int programs,
                         std::function<std::chrono::milliseconds()> writeWait,
                         StopWrites stopWrites)
    : database_(database),
      rules_(rules),
      alerts_(alerts),
      access_(access),
      formats_(formats),
      names_(names),
      programLog_(programLog),
      writeWait_(std::move(writeWait)),
      stopWrites_(std::move(stopWrites)),
      programs_(programs) {
  killed_->owner = this;
  rules_.setProcessor(RuleManager::Processor::Smtp, [this](yurn::Task *) { processMail(); });
  rules_.setProcessor(RuleManager::Processor::Xmpp, [this](yurn::Task *) { processInstant(); });
  // A program's end wakes a run that waits for its place, so that the next
  // due program starts at once.
  programs_.setOnFree([this] {
    std::lock_guard lock(wakeMutex_);
    freed_ = true;
    placeFreed_.notify_all();
  });
  rules_.setProcessor(
      RuleManager::Processor::Command, [this](yurn::Task *) { runPrograms(); },
      [this] {
        std::lock_guard lock(wakeMutex_);
        stopping_ = true;
        placeFreed_.notify_all();
      });
  settler_ = std::jthread([this](std::stop_token stop) { settleLeft(stop); });
}

RuleActions::~RuleActions() {
  {
    // Waits for a put-back under way on the event loop's thread.
    std::lock_guard lock(killed_->mutex);
    killed_->owner = nullptr;
  }
  settler_.request_stop();
  settler_.join();
  settleAtStop();
}

std::chrono::milliseconds RuleActions::writeWait() const {
  return writeWait_ ? writeWait_() : LockWait::kDefault;
}

std::chrono::milliseconds RuleActions::noWait(const dunnel::Connection &con) const {
  return con.locksRows() ? kNoWait : writeWait();
}

std::chrono::milliseconds RuleActions::stopWait(const dunnel::Connection &con) const {
  return stopWrites_.wait ? stopWrites_.wait(con) : writeWait();
}

void RuleActions::refusedAtStop(const dunnel::Connection &con) const {
  if (stopWrites_.refused) stopWrites_.refused(con);
}

void RuleActions::settleAtStop() noexcept {
  std::vector<std::pair<Key, Unsettled>> unsettled;
  {
    std::lock_guard lock(settleMutex_);
    for (const auto &[key, row] : unsettled_)
      if (!row.settled) unsettled.emplace_back(key, row);
  }
  if (unsettled.empty()) return;
  std::size_t ran = unsettled.size();
  std::string failure;
  try {
    // The network may have gone silent: a connection that only looks alive
    // would hold up the stop until TCP gives up.
    dunnel::PooledConnection con = answeringAtStop();
    for (const auto &[key, row] : unsettled) {
      con->setLockWait(stopWait(*con));
      if (settleOne(*con, key, row, failure))
        ran--;
      else
        refusedAtStop(*con);
    }
  } catch (...) {
    failure = Failure::current().message;
  }
  if (ran > 0)
    yurn::Error::error(
        "Command: the rows of %zu alert programs that ran could not be cleaned up -- they run "
        "again at the next start -- %s\n",
        ran, failure.c_str());
}

dunnel::PooledConnection RuleActions::answeringAtStop() {
  dunnel::PooledConnection con = database_.answeringConnection(kStopAnswer);
  // The server's own writers (the settler, a store run) may have every
  // open connection out at that moment. SQLite is reached without a
  // network: a new connection has no answer to wait for.
  if (!con && database_.isStarted() && strcasecmp(database_.getURL().getProtocol(), "sqlite") == 0)
    con = database_.getConnection();
  if (!con && database_.size() > 0 && database_.active() >= database_.size())
    THROW(dunnel::SQLException, "no database connection was idle, all %d in use", database_.size());
  if (!con)
    THROW(dunnel::SQLException, "no idle database connection answered within %lld ms",
          static_cast<long long>(kStopAnswer.count()));
  return con;
}

RuleActions::PutBack RuleActions::putBackRunning(
    const std::map<Key, std::int64_t> &running) noexcept {
  PutBack outcome;
  if (running.empty()) return outcome;
  // Rows still due, whose cleanup may yet take them.
  std::size_t waitingRows = 0;
  // A row another session holds fails its write alone; the others are
  // still written.
  std::string failure;
  try {
    // On the event loop's thread: a connection asked for there would hold
    // up the stop a connect time-out while the database does not answer,
    // and an idle one that looks alive may lead nowhere: only an answer
    // tells.
    dunnel::PooledConnection con = answeringAtStop();
    for (const auto &[key, due] : running) {
      const auto [actionRow, event] = key;
      con->setLockWait(stopWait(*con));
      con->beginTransaction(dunnel::Connection::OnFailure::UndoAll);
      try {
        // A row still due has not been cleaned up yet (a pass under way, the
        // settler, a later program of it that could not start): that cleanup
        // would take the row put back, so its programs had better finish. A
        // deleted action row has nothing to run. created_at equal to
        // process_at: a first row, which no cleanup takes for a rescheduled
        // one of an ended event.
        dunnel::ResultSet &r = con->executeQuery(
            "SELECT (SELECT COUNT(*) FROM actionrow WHERE id=?), (SELECT COUNT(*) FROM "
            "actionqueue WHERE actionrowid=? AND eventid=? AND process_at<=?)",
            actionRow, actionRow, event, due);
        const bool known = r.next();
        const bool gone = known && r.getLLong(1) == 0;
        const bool waiting = !known || r.getLLong(2) > 0;
        if (!gone && !waiting) {
          // A repeating row has moved on to its next run: one row of the
          // pair, or the program would run twice each repetition.
          con->execute(
              "UPDATE actionqueue SET created_at=?, process_at=? WHERE actionrowid=? AND "
              "eventid=? AND process_at>?",
              due, due, actionRow, event, due);
          if (con->rowsChanged() == 0)
            con->execute(
                "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES "
                "(?, ?, ?, ?)",
                actionRow, event, due, due);
        }
        con->commit();
        if (gone || !waiting) {
          outcome.done.insert(key);
        } else {
          outcome.left.emplace(key, "its row is still due, for a cleanup under way to take");
          waitingRows++;
        }
      } catch (...) {
        const bool held = con->lockRefused();
        const std::string why = Failure::current().message;
        if (held && failure.empty()) failure = why;
        con->rollbackAfterFailure();
        if (!held) throw;
        outcome.left.emplace(key, "another session holds its row -- " + why);
        refusedAtStop(*con);
      }
    }
  } catch (...) {
    failure = Failure::current().message;
  }
  // The rows the failure left unwritten.
  for (const auto &[key, due] : running)
    if (!outcome.done.contains(key)) outcome.left.emplace(key, failure);
  const std::size_t left = running.size() - outcome.done.size() - waitingRows;
  if (left > 0)
    yurn::Error::error(
        "Command: the rows of %zu alert programs running at the stop could not be queued again "
        "-- left to finish -- %s\n",
        left, failure.c_str());
  return outcome;
}

void RuleActions::onRunExec(yurn::Process &process, void *ctx) {
  const Run *run = static_cast<const Run *>(ctx);
  std::lock_guard lock(run->killed->mutex);
  Killed::Running &running = run->killed->running[run->key];
  running.programs.push_back(process.weak_from_this());
  running.due = run->due;
}

void RuleActions::onRunExit(yurn::Process &process, void *ctx) {
  const Run *run = static_cast<const Run *>(ctx);
  {
    std::lock_guard lock(run->killed->mutex);
    auto row = run->killed->running.find(run->key);
    if (row != run->killed->running.end()) {
      std::erase_if(row->second.programs, [&process](const std::weak_ptr<yurn::Process> &p) {
        const std::shared_ptr<yurn::Process> held = p.lock();
        return !held || held.get() == &process;
      });
      if (row->second.programs.empty()) run->killed->running.erase(row);
    }
  }
  onExit(process, run->log);
}

std::string RuleActions::expand(const EventRow &row, std::string_view text, bool html,
                                std::size_t limit) const {
  std::string s;
  if (text.empty() || limit == 0) return s;
  yurn::Arena arena;
  auto value = [&](const std::optional<std::string_view> &v) -> std::optional<std::string> {
    if (!v) return html ? std::optional<std::string>("") : std::nullopt;
    if (!html) return std::string(*v);
    std::string plain(*v);
    return std::string(String::entityify(&arena, plain.c_str()));
  };
  // Code-table texts are never encoded; an unknown code reads as empty.
  auto code = [](const char *text) { return std::string(text ? text : ""); };
  enum Placeholder { kAction, kDate, kDescription, kEvent, kHost, kService, kCount };
  static constexpr std::string_view kNames[kCount] = {"$ACTION", "$DATE", "$DESCRIPTION",
                                                      "$EVENT",  "$HOST", "$SERVICE"};
  // Each value is made once, when the template first asks for it.
  std::optional<std::string> values[kCount];
  bool made[kCount] = {};
  auto valueOf = [&](int which) -> const std::optional<std::string> & {
    if (!made[which]) {
      made[which] = true;
      char date[256];
      switch (which) {
        case kAction:
          values[which] = code(Config::getDescriptionAction(row.action));
          break;
        case kDate:
          values[which] = std::string(
              yurn::Time::fmt(date, sizeof date, "%d %b %H:%M:%S %z", row.collectedsec));
          break;
        case kDescription:
          values[which] =
              value(row.message ? std::optional<std::string_view>(*row.message) : std::nullopt);
          break;
        case kEvent:
          values[which] = code(Config::getDescriptionEvent(row.event, row.state));
          break;
        case kHost:
          values[which] = value(names_.string(row.hostNameId));
          break;
        case kService:
          values[which] = value(names_.string(row.serviceNameId));
          break;
      }
    }
    return values[which];
  };
  // One pass over the template: an inserted value is never read again, so a
  // placeholder inside an agent's text stays as it is, and the text stops
  // growing at limit bytes.
  bool cut = false;
  auto append = [&](std::string_view part) {
    if (cut) return;
    std::size_t n = std::min(part.size(), limit - s.size());
    if (n < part.size()) {
      cut = true;
      // A cut never splits a UTF-8 character.
      while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xC0) == 0x80) n--;
    }
    s.append(part.substr(0, n));
  };
  std::size_t from = 0;
  while (from < text.size() && !cut) {
    std::size_t at = text.find('$', from);
    if (at == std::string_view::npos) {
      append(text.substr(from));
      break;
    }
    append(text.substr(from, at - from));
    std::size_t next = at + 1;
    for (int which = 0; which < kCount; which++) {
      if (text.substr(at, kNames[which].size()) != kNames[which]) continue;
      const std::optional<std::string> &v = valueOf(which);
      // A missing value in plain mode leaves its placeholder.
      append(v ? std::string_view(*v) : kNames[which]);
      next = at + kNames[which].size();
      break;
    }
    if (next == at + 1) append("$");
    from = next;
  }
  return s;
}

RuleActions::ProgramEvent RuleActions::programEvent(const EventRow &row) const {
  char date[256];
  const char *event = Config::getDescriptionEvent(row.event, row.state);
  const char *action = Config::getDescriptionAction(row.action);
  return {event ? event : "",
          std::string(names_.string(row.serviceNameId).value_or("")),
          yurn::Time::fmt(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", row.collectedsec),
          std::string(names_.string(row.hostNameId).value_or("")),
          action ? action : "",
          row.message.value_or("")};
}

void RuleActions::prepareProgram(yurn::Command &command, const ProgramEvent &event,
                                 const std::optional<std::string> &options, const std::string &line,
                                 int timeout, yurn::Logger *log) {
  describe(command, event, options);
  if (timeout > 0) command.setOnTimeout(timeout, onTimeout, log);
  // The line is one argument of the shell, never spliced into a string.
  command.setCommand("/bin/sh", {"-c", line.c_str()});
}

std::vector<std::string> RuleActions::environment(const EventRow &row,
                                                  const std::optional<std::string> &options) const {
  yurn::Command command;
  describe(command, programEvent(row), options);
  std::vector<std::string> entries;
  for (const char *entry : command.getEnvironment()) entries.emplace_back(entry);
  return entries;
}

std::vector<RuleActions::Repeat> RuleActions::dueRows(dunnel::Connection &con, const char *actions,
                                                      std::int64_t now) {
  std::vector<Repeat> due;
  // Read from the index on the due time: a run costs the rows due, not the
  // whole queue. A row is ended when it was rescheduled and its event is no
  // longer active.
  dunnel::ResultSet &r = con.executeQuery(
      std::string("SELECT aq.actionrowid, aq.eventid, ar.repetition, MIN(CASE WHEN "
                  "aq.created_at<aq.process_at AND NOT EXISTS (SELECT 1 FROM event AS e WHERE "
                  "e.id=aq.eventid AND e.active=1) THEN 1 ELSE 0 END) FROM actionqueue AS aq, "
                  "actionrow AS ar WHERE aq.actionrowid=ar.id AND aq.process_at<=? AND ar.action "
                  "IN (") +
          actions + ") GROUP BY aq.actionrowid, aq.eventid, ar.repetition",
      now);
  while (r.next())
    due.push_back(
        {r.getLLong(1), r.getLLong(2), r.isNull(3) ? 0 : r.getLLong(3), r.getInt(4) != 0});
  return due;
}

void RuleActions::settle(dunnel::Connection &con, const std::vector<Repeat> &due,
                         std::int64_t now) {
  // One statement per chunk of events of an action row, not per row, keeps
  // the write lock that reports wait for short.
  std::vector<const Repeat *> rows;
  rows.reserve(due.size());
  for (const Repeat &row : due) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Repeat *a, const Repeat *b) { return a->actionRow < b->actionRow; });
  for (std::size_t from = 0; from < rows.size();) {
    const Repeat &first = *rows[from];
    std::size_t to = from + 1;
    while (to < rows.size() && to - from < kChunk && rows[to]->actionRow == first.actionRow) to++;
    // The repetition is the action row's, the same for the whole chunk.
    std::string sql = first.repetition > 0 ? "UPDATE actionqueue SET process_at=? WHERE "
                                           : "DELETE FROM actionqueue WHERE ";
    // The due time kept out of the index choice (the "+0"): MariaDB would
    // scan the due range when the chunk's rows are all that is due, locking
    // the first row past it, and the gap where new rows come.
    sql += "actionrowid=? AND process_at+0<=? AND eventid IN (?";
    for (std::size_t i = from + 1; i < to; i++) sql += ", ?";
    sql += ")";
    dunnel::PreparedStatement &statement = con.prepareStatement(sql);
    int at = 1;
    if (first.repetition > 0) statement.setLLong(at++, now + first.repetition);
    statement.setLLong(at++, first.actionRow);
    statement.setLLong(at++, now);
    for (std::size_t i = from; i < to; i++) statement.setLLong(at++, rows[i]->event);
    statement.execute();
    from = to;
  }
}

std::vector<RuleActions::Taken> RuleActions::takeDue(dunnel::Connection &con, const char *actions,
                                                     std::int64_t now) {
  // Read first, then locked each by its whole key: on MariaDB a locking
  // read over the due range would lock (and skip) the rows of the other
  // kinds too, and the gaps between them where reports queue new rows.
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> due;
  {
    dunnel::ResultSet &r = con.executeQuery(
        std::string("SELECT aq.actionrowid, aq.eventid, aq.process_at FROM actionqueue AS aq, "
                    "actionrow AS ar WHERE aq.actionrowid=ar.id AND aq.process_at<=? AND "
                    "ar.action IN (") +
            actions + ")",
        now);
    while (r.next()) due[r.getLLong(1)].emplace_back(r.getLLong(2), r.getLLong(3));
  }
  std::vector<Taken> taken;
  for (const auto &[actionRow, rows] : due) {
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
      const std::size_t to = std::min(rows.size(), from + kChunk);
      std::string sql =
          "SELECT actionrowid, eventid, process_at FROM actionqueue WHERE actionrowid=? AND "
          "(eventid=? AND process_at=?";
      for (std::size_t i = from + 1; i < to; i++) sql += " OR eventid=? AND process_at=?";
      sql += ") FOR UPDATE SKIP LOCKED";
      dunnel::PreparedStatement &statement = con.prepareStatement(sql);
      int at = 1;
      statement.setLLong(at++, actionRow);
      for (std::size_t i = from; i < to; i++) {
        statement.setLLong(at++, rows[i].first);
        statement.setLLong(at++, rows[i].second);
      }
      dunnel::ResultSet &r = statement.executeQuery();
      while (r.next()) taken.push_back({r.getLLong(1), r.getLLong(2), r.getLLong(3)});
    }
  }
  // A pair of action row and event is handled whole, as its message is
  // made once: one with a row held is left to a later run, as its rows
  // taken would be settled with the held one.
  std::map<Key, std::ptrdiff_t> missing;
  for (const auto &[actionRow, rows] : due)
    for (const auto &row : rows) missing[{actionRow, row.first}]++;
  for (const Taken &row : taken) missing[{row.actionRow, row.event}]--;
  std::erase_if(taken, [&](const Taken &row) { return missing[{row.actionRow, row.event}] != 0; });
  return taken;
}

void RuleActions::settleTaken(dunnel::Connection &con, const std::vector<Taken> &taken,
                              const std::vector<Repeat> &due, std::int64_t now) {
  std::map<Key, std::int64_t> repetitions;
  for (const Repeat &row : due) repetitions[{row.actionRow, row.event}] = row.repetition;
  // Each row by its whole key in a statement of its own: MariaDB finds it
  // through the index without locking a range, where a list of keys in one
  // statement scanned, and waited for, rows another session holds.
  for (const Taken &row : taken) {
    const auto repetition = repetitions.find({row.actionRow, row.event});
    if (repetition == repetitions.end()) continue;
    if (repetition->second > 0)
      con.execute(
          "UPDATE actionqueue SET process_at=? WHERE actionrowid=? AND eventid=? AND process_at=?",
          now + repetition->second, row.actionRow, row.event, row.processAt);
    else
      con.execute("DELETE FROM actionqueue WHERE actionrowid=? AND eventid=? AND process_at=?",
                  row.actionRow, row.event, row.processAt);
  }
}

void RuleActions::cleanup(dunnel::Connection &con, int processor, const char *actions,
                          const std::vector<Repeat> &due, std::int64_t now, int add, Messages &made,
                          const std::vector<Taken> *taken) {
  store(con, processor, actions, due, now, made, taken);
  for (std::unique_ptr<Message> &message : made) alerts_.add(std::move(message));
  made.clear();
  armNext(con, processor, actions, add);
}

namespace {

// Rolls back what a run left open on its way out, before its connection
// goes back to the pool.
struct Abandon {
  dunnel::Connection &con;
  ~Abandon() {
    if (con.inTransaction()) con.rollbackAfterFailure();
  }
};

// Calls write(first, last) for each run of rows of one action row, at most
// chunk of them; a run refused for a row another session holds (or one of
// another kind that the statement met on its way) is written row by row,
// leaving those still refused where leaveHeld, else raising the refusal.
template <class Row, class Write>
void writeAround(dunnel::Connection &con, std::vector<Row> rows, std::size_t chunk, bool leaveHeld,
                 Write write) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row &a, const Row &b) { return a.actionRow < b.actionRow; });
  for (std::size_t from = 0; from < rows.size();) {
    std::size_t to = from + 1;
    while (to < rows.size() && to - from < chunk && rows[to].actionRow == rows[from].actionRow)
      to++;
    const Row *first = rows.data() + from, *last = rows.data() + to;
    from = to;
    try {
      write(first, last);
      continue;
    } catch (const dunnel::SQLException &) {
      if (!con.lockRefused()) throw;
    }
    for (const Row *row = first; row != last; row++) {
      try {
        write(row, row + 1);
      } catch (const dunnel::SQLException &) {
        if (!leaveHeld || !con.lockRefused()) throw;
      }
    }
  }
}

}  // namespace

void RuleActions::settleAround(dunnel::Connection &con, const std::vector<Repeat> &rows,
                               std::int64_t now, bool leaveHeld) {
  writeAround(con, rows, kChunk, leaveHeld, [&con, now](const Repeat *first, const Repeat *last) {
    settle(con, std::vector<Repeat>(first, last), now);
  });
}

void RuleActions::deleteAround(dunnel::Connection &con, std::vector<Taken> rows) {
  writeAround(con, std::move(rows), kChunk, true, [&con](const Taken *first, const Taken *last) {
    std::string sql = "DELETE FROM actionqueue WHERE actionrowid=? AND (eventid=? AND process_at=?";
    for (const Taken *row = first + 1; row != last; row++) sql += " OR eventid=? AND process_at=?";
    sql += ")";
    dunnel::PreparedStatement &statement = con.prepareStatement(sql);
    int at = 1;
    statement.setLLong(at++, first->actionRow);
    for (const Taken *row = first; row != last; row++) {
      statement.setLLong(at++, row->event);
      statement.setLLong(at++, row->processAt);
    }
    statement.execute();
  });
}

void RuleActions::dropEnded(dunnel::Connection &con, const std::string &ofKind, std::int64_t now) {
  // Read first, then deleted by their keys: a row another session holds is
  // refused within a short bound and dropped by a later run.
  con.setLockWait(noWait(con));
  std::vector<Taken> ended;
  {
    dunnel::ResultSet &r = con.executeQuery(
        "SELECT actionrowid, eventid, process_at FROM actionqueue WHERE (process_at=0 OR "
        "process_at>? AND created_at<process_at AND NOT EXISTS (SELECT 1 FROM event AS e "
        "WHERE e.id=actionqueue.eventid AND e.active=1))" +
            ofKind,
        now);
    while (r.next()) ended.push_back({r.getLLong(1), r.getLLong(2), r.getLLong(3)});
  }
  deleteAround(con, std::move(ended));
}

void RuleActions::settleIdle(dunnel::Connection &con, std::int64_t now) {
  std::vector<Repeat> idle;
  {
    dunnel::ResultSet &r = con.executeQuery(
        std::string("SELECT DISTINCT aq.actionrowid, aq.eventid, ar.repetition FROM actionqueue "
                    "AS aq, actionrow AS ar WHERE aq.actionrowid=ar.id AND aq.process_at<=? AND "
                    "ar.action IN (") +
            kProgramActions + ") AND ar.id NOT IN (SELECT actionrowid FROM actionrowtarget)",
        now);
    while (r.next())
      idle.push_back({r.getLLong(1), r.getLLong(2), r.isNull(3) ? 0 : r.getLLong(3)});
  }
  // Held: a later pass handles it.
  settleAround(con, idle, now, true);
}

void RuleActions::store(dunnel::Connection &con, int processor, const char *actions,
                        const std::vector<Repeat> &due, std::int64_t now, Messages &made,
                        const std::vector<Taken> *taken) {
  const std::string ofKind =
      std::string(" AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (") + actions +
      "))";
  const bool command = processor == static_cast<int>(RuleManager::Processor::Command);
  // Where sessions hold single rows every statement finds its rows by their
  // key, never by a range of the queue: MariaDB locks each row a range scan
  // meets, of every kind, before it is filtered out, and waits for a held
  // one, while the rows it locked are skipped by the other kinds' runs. A
  // refused statement is undone alone there, so that a held row costs only
  // itself.
  const bool byKey = taken || (command && con.locksRows());
  // Any other failure rolls it all back, so no statement needs a guard.
  if (!con.inTransaction())
    con.beginTransaction(byKey ? dunnel::Connection::OnFailure::UndoStatement
                               : dunnel::Connection::OnFailure::UndoAll);
  try {
    // Stored with the deletion of the rows they were made from: after a
    // crash either the rows make them again or the stored queue has them.
    for (const std::unique_ptr<Message> &message : made) alerts_.persist(*message, con);
    if (byKey) {
      if (taken)
        settleTaken(con, *taken, due, now);
      else
        // A started row held fails the whole cleanup: the settler takes
        // its rows.
        settleAround(con, due, now, false);
      if (command) settleIdle(con, now);
      dropEnded(con, ofKind, now);
      con.commit();
      return;
    }
    settle(con, due, now);
    // Rows of events no longer active, due or not. A first row (created
    // when due) queued once the run began, in its second or a later one,
    // waits for the next run: its event may have ended before it was
    // queued, and it is still handled once.
    if (command) {
      // A program action without a program runs nothing: its due rows are
      // handled at once, all of them.
      const std::string idle = " AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (" +
                               std::string(actions) +
                               ") AND id NOT IN (SELECT actionrowid FROM actionrowtarget))";
      con.execute(
          "UPDATE actionqueue SET process_at=?+(SELECT repetition FROM actionrow WHERE "
          "actionrow.id=actionqueue.actionrowid) WHERE process_at<=?" +
              idle + " AND actionrowid IN (SELECT id FROM actionrow WHERE repetition>0)",
          now, now);
      con.execute("DELETE FROM actionqueue WHERE process_at<=?" + idle, now);
      // Due rows left for a later run are not handled yet: they stay.
      con.execute(
          "UPDATE actionqueue SET process_at=0 WHERE process_at>? AND created_at<process_at AND "
          "eventid NOT IN (SELECT id FROM event WHERE active=1)" +
              ofKind,
          now);
    } else
      // Every row of the kind due at now was read and settled above, so what
      // is left of an ended event is a repetition not yet due: read from the
      // index on the due time, each looked up by its event, not the whole
      // queue (a backlog of due program rows too) against every active event.
      con.execute(
          "UPDATE actionqueue SET process_at=0 WHERE process_at>? AND created_at<process_at AND "
          "NOT EXISTS (SELECT 1 FROM event AS e WHERE e.id=actionqueue.eventid AND e.active=1)" +
              ofKind,
          now);
    con.execute("DELETE FROM actionqueue WHERE process_at=0" + ofKind);
    con.commit();
  } catch (...) {
    // A database that ended the transaction itself at the failure (SQLite
    // on an I/O error) refuses the rollback: the failure is the one to
    // raise, and the rows stay due either way.
    con.rollbackAfterFailure();
    throw;
  }
}

void RuleActions::armNext(dunnel::Connection &con, int processor, const char *actions, int add) {
  // The earliest row from the index on the due time; the action row kept
  // out of it, as in firstDuePrograms.
  dunnel::ResultSet &r = con.executeQuery(
      std::string("SELECT process_at FROM actionqueue WHERE +actionrowid IN (SELECT id FROM "
                  "actionrow WHERE action IN (") +
      actions + ")) ORDER BY process_at LIMIT 1");
  if (r.next() && !r.isNull(1))
    rules_.arm(static_cast<RuleManager::Processor>(processor), r.getLLong(1) + add);
}

std::int64_t RuleActions::firstProgramDue(dunnel::Connection &con) {
  std::set<Key> left;
  {
    std::lock_guard lock(settleMutex_);
    for (const auto &[key, row] : unsettled_)
      if (!row.settled) left.insert(key);
  }
  // The earliest row from the index on the due time, as in armNext().
  dunnel::ResultSet &r = con.executeQuery(
      std::string("SELECT process_at, actionrowid, eventid FROM actionqueue WHERE +actionrowid IN "
                  "(SELECT id FROM actionrow WHERE action IN (") +
          kProgramActions + ")) ORDER BY process_at LIMIT ?",
      static_cast<long long>(left.size() + 1));
  while (r.next())
    if (!r.isNull(1) && !left.contains({r.getLLong(2), r.getLLong(3)})) return r.getLLong(1);
  return 0;
}

void RuleActions::leaveToSettler(const std::vector<Repeat> &due, std::int64_t now) {
  {
    std::lock_guard lock(settleMutex_);
    for (const Repeat &row : due) unsettled_[{row.actionRow, row.event}] = {now, row.repetition};
  }
  settleWake_.notify_all();
}

void RuleActions::forgetSettled(dunnel::Connection &con) {
  std::vector<std::pair<Key, std::int64_t>> settled;
  {
    std::lock_guard lock(settleMutex_);
    for (const auto &[key, row] : unsettled_)
      if (row.settled) settled.emplace_back(key, row.now);
  }
  // Read after the settler's commit, so that no later read of the pass
  // finds a row forgotten here still due.
  for (const auto &[key, now] : settled) {
    dunnel::ResultSet &r = con.executeQuery(
        "SELECT 1 FROM actionqueue WHERE actionrowid=? AND eventid=? AND process_at<=?", key.first,
        key.second, now);
    if (r.next()) continue;
    std::lock_guard lock(settleMutex_);
    unsettled_.erase(key);
  }
}

bool RuleActions::settleOne(dunnel::Connection &con, const Key &key, const Unsettled &row,
                            std::string &refusal) {
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    settle(con, {{key.first, key.second, row.repetition}}, row.now);
    con.commit();
    return true;
  } catch (...) {
    const bool held = con.lockRefused();
    if (held && refusal.empty()) refusal = Failure::current().message;
    con.rollbackAfterFailure();
    if (!held) throw;
    return false;
  }
}

std::vector<RuleActions::Key> RuleActions::settleRound(
    const std::vector<std::pair<Key, Unsettled>> &rows, std::stop_token stop,
    std::string &failure) {
  std::vector<Key> settled;
  try {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con) THROW(dunnel::SQLException, "no database connection available");
    // Rows let go are settled at once, however many others stay held.
    std::vector<const std::pair<Key, Unsettled> *> held;
    con->setLockWait(noWait(*con));
    const bool locksRows = con->locksRows();
    for (const auto &row : rows) {
      // The destructor settles what is left, within the stop's bound.
      if (stop.stop_requested()) break;
      try {
        std::string refusal;
        if (settleOne(*con, row.first, row.second, refusal)) {
          settled.push_back(row.first);
          continue;
        }
        if (locksRows && failure.empty()) failure = refusal;
      } catch (...) {
        // Tried again with the wait: SQLite tells no held lock apart.
        if (locksRows && failure.empty()) {
          Failure f = Failure::current();
          failure = f.name + ": " + f.message;
        }
      }
      held.push_back(&row);
    }
    // Where rows are held one by one the next round tries again: a statement
    // waiting for a held row would keep, on MariaDB, the gap before it closed
    // to the rows reports queue meanwhile, for the whole bound.
    if (!held.empty() && !stop.stop_requested() && !locksRows) {
      con->setLockWait(writeWait());
      if (settleOne(*con, held.front()->first, held.front()->second, failure))
        settled.push_back(held.front()->first);
    }
    if (!settled.empty()) {
      // Repeating rows settled are due again later.
      const std::int64_t next = firstProgramDue(*con);
      std::lock_guard lock(wakeMutex_);
      // The rule manager may be gone.
      if (!stopping_) rules_.arm(RuleManager::Processor::Command, next);
    }
  } catch (...) {
    Failure f = Failure::current();
    failure = f.name + ": " + f.message;
  }
  return settled;
}

void RuleActions::settleLeft(std::stop_token stop) {
  bool failing = false;
  auto waiting = [this] {
    return std::any_of(unsettled_.begin(), unsettled_.end(),
                       [](const auto &entry) { return !entry.second.settled; });
  };
  std::unique_lock lock(settleMutex_);
  for (;;) {
    settleWake_.wait(lock, stop, waiting);
    // What is left is settled by the destructor, within the stop's bound.
    if (stop.stop_requested()) return;
    // The oldest first: its wait comes first.
    std::vector<std::pair<Key, Unsettled>> rows;
    for (const auto &[key, row] : unsettled_)
      if (!row.settled) rows.emplace_back(key, row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.second.now < b.second.now; });
    lock.unlock();
    std::string failure;
    const std::vector<Key> settled = settleRound(rows, stop, failure);
    lock.lock();
    for (const Key &key : settled)
      if (auto row = unsettled_.find(key); row != unsettled_.end()) row->second.settled = true;
    if (!failure.empty()) {
      if (!std::exchange(failing, true))
        yurn::Error::error(
            "Command: the rows of %zu alert programs that ran could not be cleaned up yet -- %s; "
            "tried again\n",
            rows.size() - settled.size(), failure.c_str());
    } else if (failing && !waiting()) {
      failing = false;
      yurn::Error::info("Command: the rows of the alert programs that ran are cleaned up\n");
    }
    if (settled.empty()) settleWake_.wait_for(lock, stop, kSettlePause, [] { return false; });
  }
}

void RuleActions::processMail() { processMessages(Message::kMail); }

void RuleActions::processInstant() { processMessages(Message::kInstant); }

void RuleActions::retryLater(int processor) {
  rules_.arm(static_cast<RuleManager::Processor>(processor), rules_.now() + 1);
}

void RuleActions::processMessages(int type) {
  try {
    passMessages(type);
  } catch (...) {
    retryLater(static_cast<int>(type == Message::kMail ? RuleManager::Processor::Smtp
                                                       : RuleManager::Processor::Xmpp));
    throw;
  }
}

void RuleActions::passMessages(int type) {
  const bool mail = type == Message::kMail;
  const char *actions = mail ? kMailActions : kInstantActions;
  const std::int64_t now = rules_.now();
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) {
    retryLater(
        static_cast<int>(mail ? RuleManager::Processor::Smtp : RuleManager::Processor::Xmpp));
    return;
  }
  // Where sessions hold single rows the run takes the due rows no other
  // session holds and handles those alone: a held row waits for a later
  // run, armed for it as for any row still queued, not the others with it.
  // SQLite's one write lock is waited for within the bound; past it the
  // cleanup fails, its messages are made again by the next run.
  const bool takes = con->locksRows();
  // Late in a stop what is left of the bound may be no wait at all, under
  // which MariaDB refuses a locking read that skips a held row.
  con->setLockWait(takes ? std::max(writeWait(), kTakeWait) : writeWait());
  const Abandon abandon{*con};
  std::vector<Taken> taken;
  std::vector<Repeat> due;
  if (takes) {
    con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
    taken = takeDue(*con, actions, now);
    Keys mine;
    for (const Taken &row : taken) mine.emplace(row.actionRow, row.event);
    for (Repeat &row : dueRows(*con, actions, now))
      if (mine.contains({row.actionRow, row.event})) due.push_back(row);
  } else
    due = dueRows(*con, actions, now);
  // A rescheduled row of an event that has ended sends nothing; the cleanup
  // drops it with the handled rows.
  Keys keys;
  for (const Repeat &row : due)
    if (!row.ended) keys.emplace(row.actionRow, row.event);
  std::vector<MessageRow> rows;
  {
    dunnel::ResultSet &r =
        con->executeQuery(messageQuery(mail, rules_.integerType()), now, now, now);
    while (r.next()) {
      MessageRow row;
      row.event = readEvent(r);
      row.target = text(r, 11);
      row.selector = r.getInt(12);
      row.hostId = r.getLLong(13);
      row.userId = r.getLLong(14);
      row.actionRow = r.getLLong(15);
      rows.push_back(std::move(row));
    }
  }
  const int flush = std::max(1, rules_.flushInterval());
  const int maxEvents = rules_.maxMessageEvents();
  const std::size_t maxSize = static_cast<std::size_t>(std::max(0, rules_.maxMessageSize()));
  // Finished messages, handed over once the cleanup has stored them.
  Messages made;
  {
    // A copy, so that no format is held while the over-limits one is read.
    std::optional<MessageFormatObject> format;
    {
      MessageFormats::ReadBorrow alert = formats_.getForRead(MessageFormats::kAlert);
      if (!alert) return;
      format = *alert;
    }
    const bool combine = !mail || flush > 1;
    const int toUser = mail ? kMailToUser : kInstantToUser;
    std::string text, html;
    text.reserve(256);
    html.reserve(256);
    std::unique_ptr<Message> message;
    int count = 0;
    auto bodySize = [&] { return mail ? text.size() + html.size() : message->body().size(); };
    auto finish = [&] {
      if (mail)
        multipart(*format, *message, text, html);
      else
        message->body() += orEmpty(format->txtfooter);
      message->setFromAddress(formats_.senderAddress(*format).value_or(""));
      message->setFromName(orEmpty(format->sendername));
      if (count > 1) {
        std::string subject = orEmpty(format->subjectmulti);
        replaceAll(subject, "$COUNT", std::to_string(count));
        message->setSubject(subject);
      }
      if (count > maxEvents || message->body().size() >= maxSize) {
        MessageFormats::ReadBorrow over = formats_.getForRead(MessageFormats::kOverLimits);
        if (over) {
          text = orEmpty(over->txtbody);
          html = orEmpty(over->htmlbody);
          multipart(*over, *message, text, html);
        }
      }
      alerts_.prepare(*message);
      made.push_back(std::move(message));
    };
    const MessageRow *last = nullptr;
    try {
      for (const MessageRow &row : rows) {
        // Queued after the due rows were read: the next run's.
        if (!keys.contains({row.actionRow, row.event.eventId})) continue;
        // The same event for the same recipient through another action row.
        if (last && last->event.eventId == row.event.eventId && last->target == row.target)
          continue;
        if (row.selector == toUser &&
            !access_.checkHostPermission(row.hostId, row.userId, AccessManager::kView))
          continue;
        if (!row.target || !Message::isValidAddress(*row.target)) {
          yurn::Error::error("RuleManager: skipping the recipient '%s' of event %lld -- %s\n",
                             row.target ? row.target->c_str() : "",
                             static_cast<long long>(row.event.eventId),
                             row.target ? "invalid address" : "no address");
          continue;
        }
        last = &row;
        if (!(message && combine && message->hasRecipient(*row.target))) {
          if (message) finish();
          count = 0;
          message = alerts_.createMessage(type);
          message->addRecipient(*row.target);
          message->setSubject(expand(row.event, orEmpty(format->subjectsingle), false, maxSize));
          if (!mail) message->body() += orEmpty(format->txtheader);
        }
        // Each part is expanded into the room left below the largest size,
        // so that no report can make a message bigger than that.
        auto room = [&] { return maxSize - std::min(maxSize, bodySize()); };
        if (count < maxEvents && bodySize() < maxSize) {
          if (!mail) {
            message->body() += expand(row.event, orEmpty(format->txtbody), false, room());
          } else {
            if (format->contenttype != MessageFormatObject::kHtmlOnly)
              text += expand(row.event, orEmpty(format->txtbody), false, room());
            if (format->contenttype != MessageFormatObject::kTextOnly)
              html += expand(row.event, orEmpty(format->htmlbody), true, room());
          }
        }
        count++;
      }
      if (message) finish();
    } catch (const yurn::Exception &e) {
      yurn::Error::error("RuleManager: %s: %s\n", e.name(), e.message());
    }
  }
  cleanup(*con,
          static_cast<int>(mail ? RuleManager::Processor::Smtp : RuleManager::Processor::Xmpp),
          actions, due, now, flush, made, takes ? &taken : nullptr);
  alerts_.wakeup();
}

RuleActions::DuePrograms RuleActions::firstDuePrograms(dunnel::Connection &con, std::int64_t now,
                                                       int count, const std::set<Key> &skip) {
  DuePrograms first;
  // Read in the order of the index on the due time, the event and the
  // action row, and only as far as the pass can start: a backlog is not
  // read again at each place freed. The action row is kept out of the index
  // (the "+"), which would read every row of a burst of one rule. An event
  // that is gone leaves its row to be taken in its turn and settled; rows of
  // action rows without a program are settled by the cleanup.
  dunnel::PreparedStatement &statement = con.prepareStatement(
      "SELECT aq.actionrowid, aq.eventid FROM actionqueue AS aq WHERE aq.process_at<=? AND "
      "+aq.actionrowid IN (SELECT ar.id FROM actionrow AS ar WHERE ar.action=" +
      std::to_string(kProgram) +
      " AND EXISTS (SELECT 1 FROM actionrowtarget AS art WHERE art.actionrowid=ar.id)) ORDER BY "
      "aq.process_at, aq.eventid, aq.actionrowid LIMIT ?");
  statement.setLLong(1, now);
  statement.setLLong(2, static_cast<long long>(count + 1 + skip.size()));
  std::vector<Key> keys;
  {
    dunnel::ResultSet &r = statement.executeQuery();
    int read = 0;
    std::set<Key> seen;
    while (r.next()) {
      const Key key{r.getLLong(1), r.getLLong(2)};
      if (skip.contains(key)) continue;
      read++;
      // A row queued twice for one event is one row of the pass.
      if (!seen.insert(key).second) continue;
      if (keys.size() == static_cast<std::size_t>(count)) {
        first.more = true;
        continue;
      }
      keys.push_back(key);
    }
    if (read > count) first.more = true;
  }
  std::map<std::int64_t, std::int64_t> repetitions;
  for (const Key &key : keys) {
    auto known = repetitions.find(key.first);
    if (known == repetitions.end()) {
      dunnel::ResultSet &r =
          con.executeQuery("SELECT repetition FROM actionrow WHERE id=?", key.first);
      known = repetitions.emplace(key.first, r.next() && !r.isNull(1) ? r.getLLong(1) : 0).first;
    }
    first.rows.push_back({key.first, key.second, known->second});
  }
  return first;
}

std::vector<RuleActions::Taken> RuleActions::takeProgramRow(dunnel::Connection &con, const Key &key,
                                                            std::int64_t now) {
  // Counted, then locked by the whole key, skipping (never waiting for) a
  // row another session holds; the due time kept out of the index choice,
  // as in settle().
  long long due = 0;
  {
    dunnel::ResultSet &r = con.executeQuery(
        "SELECT COUNT(*) FROM actionqueue WHERE actionrowid=? AND eventid=? AND process_at+0<=?",
        key.first, key.second, now);
    if (r.next()) due = r.getLLong(1);
  }
  std::vector<Taken> taken;
  dunnel::ResultSet &r = con.executeQuery(
      "SELECT process_at FROM actionqueue WHERE actionrowid=? AND eventid=? AND process_at+0<=? "
      "FOR UPDATE SKIP LOCKED",
      key.first, key.second, now);
  while (r.next()) taken.push_back({key.first, key.second, r.getLLong(1)});
  if (static_cast<long long>(taken.size()) != due) taken.clear();
  return taken;
}

void RuleActions::processCommand() {
  bool waits = false;
  startOrRetry(waits);
}

bool RuleActions::startOrRetry(bool &waits) {
  try {
    return startDuePrograms(waits);
  } catch (...) {
    retryLater(static_cast<int>(RuleManager::Processor::Command));
    throw;
  }
}

bool RuleActions::startDuePrograms(bool &waits) {
  std::lock_guard pass(passMutex_);
  const std::int64_t now = rules_.now();
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) {
    retryLater(static_cast<int>(RuleManager::Processor::Command));
    return false;
  }
  // A program started now would never be reaped: the rows wait for the
  // next start of the server.
  if (programs_.closed()) return false;
  // Only as many rows are taken as programs can start at once; the others
  // stay due in the table, in their order, so that neither memory nor a
  // crash takes them.
  const int places = programs_.places();
  if (places == 0) {
    rules_.arm(RuleManager::Processor::Command, firstProgramDue(*con));
    waits = true;
    return true;
  }
  // Rows gone from the table, or not due any more, have no runs to resume.
  for (auto entry = started_.begin(); entry != started_.end();) {
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT 1 FROM actionqueue WHERE actionrowid=? AND eventid=? AND process_at<=?",
        entry->first.first, entry->first.second, now);
    entry = r.next() ? std::next(entry) : started_.erase(entry);
  }
  // Rows whose programs have started wait for the settler, not for a place.
  forgetSettled(*con);
  std::set<Key> settling;
  {
    std::lock_guard lock(settleMutex_);
    for (const auto &entry : unsettled_) settling.insert(entry.first);
  }
  const auto tried = std::chrono::steady_clock::now();
  std::erase_if(held_, [tried](const auto &entry) { return tried - entry.second >= kHeldPause; });
  for (const auto &entry : held_) settling.insert(entry.first);
  const DuePrograms first = firstDuePrograms(*con, now, places, settling);
  // Rows are taken in their order while their programs start. A row starts
  // only when all of its programs find a place, so that no stop cuts it in
  // two (the next start would run its started programs again), and leaves
  // the table once they have started; a later row waits behind it.
  std::vector<Repeat> due;
  // A pass that fails after programs started leaves their rows to the
  // settler: still due, they would be started again by the next pass.
  struct Started {
    RuleActions &actions;
    const std::vector<Repeat> &due;
    std::int64_t now;
    bool handedOver = false;
    ~Started() {
      if (handedOver || due.empty()) return;
      try {
        actions.leaveToSettler(due, now);
      } catch (...) {
      }
      for (const Repeat &row : due) actions.started_.erase({row.actionRow, row.event});
    }
  } started{*this, due, now};
  // Where sessions hold single rows a row is locked before its programs
  // start and settled in the same transaction: one another session holds
  // waits for a later pass, as a mail's does, where its programs, started
  // with its cleanup refused, would run again after a stop that came before
  // the hold ended.
  const bool takes = con->locksRows();
  const Abandon abandon{*con};
  // The rows taken of the started rows in due, settled by their whole keys.
  std::vector<Taken> taken;
  if (takes) {
    // The locking reads skip held rows and wait for none; MariaDB refuses
    // a locking read that skips one with no wait set.
    con->setLockWait(kTakeWait);
    con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
  }
  // MariaDB's locks keep the gaps beside the rows taken closed to the rows
  // reports queue: a few started rows at a time are settled and committed.
  auto settleStarted = [&] {
    try {
      settleTaken(*con, taken, due, now);
      con->commit();
    } catch (...) {
      con->rollbackAfterFailure();
      leaveToSettler(due, now);
    }
    for (const Repeat &row : due) started_.erase({row.actionRow, row.event});
    due.clear();
    taken.clear();
    con->setLockWait(kTakeWait);
    con->beginTransaction(dunnel::Connection::OnFailure::UndoStatement);
  };
  bool full = false, wanting = false;
  for (const Repeat &row : first.rows) {
    if (full) break;
    const Key key{row.actionRow, row.event};
    std::vector<Taken> rows;
    if (takes) {
      rows = takeProgramRow(*con, key, now);
      if (rows.empty()) {
        held_[key] = std::chrono::steady_clock::now();
        continue;
      }
    }
    // A row runs once per target and option value, in that order.
    std::vector<ProgramRow> runs;
    {
      dunnel::ResultSet &r = con->executeQuery(
          std::string("SELECT DISTINCT ") + kEventColumns +
              ", ar.timeout, art.target, aro.value, ar.id FROM actionrow AS ar JOIN "
              "actionrowtarget AS art ON art.actionrowid=ar.id LEFT JOIN actionrowoption AS aro "
              "ON aro.actionrowid=ar.id JOIN event AS e ON e.id=? WHERE ar.id=? AND e.id>0 "
              "ORDER BY art.target, aro.value",
          row.event, row.actionRow);
      while (r.next()) {
        ProgramRow run;
        run.event = readEvent(r);
        run.timeout = r.isNull(11) ? -1 : r.getInt(11);
        run.target = text(r, 12).value_or("");
        run.options = text(r, 13);
        run.actionRow = r.getLLong(14);
        runs.push_back(std::move(run));
      }
    }
    std::size_t begun = 0;
    if (auto found = started_.find(key); found != started_.end()) begun = found->second;
    std::vector<std::unique_ptr<yurn::Command>> commands;
    for (std::size_t i = begun; i < runs.size(); i++) {
      const ProgramRow &run = runs[i];
      auto command = std::make_unique<yurn::Command>();
      const int timeout = run.timeout < 0 ? rules_.programTimeout() : run.timeout;
      prepareProgram(*command, programEvent(run.event), run.options, run.target, timeout,
                     programLog_);
      // Its row leaves the table once the row's programs have started: one
      // the stop kills must find it again at the next start.
      if (timeout > 0) {
        auto tracked = std::make_shared<Run>(Run{killed_, key, now, programLog_});
        command->setOnExec(onRunExec, tracked.get());
        command->setOnExit(onRunExit, tracked.get());
        // Only a program whose row was put back is killed; another had
        // better finish, as after a crash.
        command->setOnStopKill([tracked](yurn::Process &) noexcept -> std::optional<std::string> {
          try {
            Killed &killed = *tracked->killed;
            std::lock_guard lock(killed.mutex);
            if (!killed.owner) return "the alert processors had stopped before";
            // Once for all, as the stop's end has come for every program
            // (no end is noticed any more): on the event loop's thread, a
            // write per program would hold up the stop a bound each.
            if (!killed.putBack) {
              std::map<Key, std::int64_t> running;
              for (const auto &[key, row] : killed.running)
                for (const std::weak_ptr<yurn::Process> &program : row.programs)
                  if (const auto live = program.lock(); live && live->isRunning())
                    running[key] = row.due;
              killed.putBack = killed.owner->putBackRunning(running);
            }
            if (killed.putBack->done.contains(tracked->key)) return std::nullopt;
            const auto left = killed.putBack->left.find(tracked->key);
            return left != killed.putBack->left.end() ? left->second
                                                      : "its row was not known to be running";
          } catch (...) {
            // Out of memory: left to finish rather than killed with its work lost.
            return "the put-back failed";
          }
        });
      } else {
        command->setOnExit(onExit, programLog_);
      }
      commands.push_back(std::move(command));
    }
    const yurn::ProgramQueue::Start start = programs_.start(commands);
    if (start == yurn::ProgramQueue::Start::Refused) {
      full = waits = true;
      break;
    }
    if (start == yurn::ProgramQueue::Start::Wanting) {
      // Nothing ran of the commands handed back; those that started are
      // noted, so that a later pass starts only the rest.
      std::size_t ran = begun;
      while (ran < runs.size() && !commands[ran - begun]) ran++;
      if (ran < runs.size()) {
        started_[key] = ran;
        wanting = true;
        break;
      }
    }
    due.push_back(row);
    taken.insert(taken.end(), rows.begin(), rows.end());
    if (takes && due.size() >= kStartedAtOnce) settleStarted();
  }
  Messages none;
  con->setLockWait(noWait(*con));
  try {
    store(*con, static_cast<int>(RuleManager::Processor::Command), kProgramActions, due, now, none,
          takes ? &taken : nullptr);
  } catch (...) {
    // Their programs have started: not again, while the settler waits for
    // their rows. The rest of the cleanup is the next pass's.
    leaveToSettler(due, now);
  }
  started.handedOver = true;
  for (const Repeat &row : due) started_.erase({row.actionRow, row.event});
  rules_.arm(RuleManager::Processor::Command, firstProgramDue(*con));
  // Out of descriptors or processes: the row stays due and the run ends, its
  // task armed for a second later by the cleanup.
  if (wanting) {
    waits = false;
    return false;
  }
  return full || first.more;
}

void RuleActions::runPrograms() {
  for (;;) {
    {
      std::lock_guard lock(wakeMutex_);
      if (stopping_) return;
      freed_ = false;
    }
    bool waits = false;
    if (!startOrRetry(waits)) return;
    // Rows read as needing a place may have used none.
    if (!waits && programs_.places() > 0) continue;
    std::unique_lock lock(wakeMutex_);
    placeFreed_.wait(lock, [this] { return freed_ || stopping_; });
  }
}

}  // namespace ostrane
