/*
 * Loads alert rules from the database into two maps and turns the events that match them into rows
 * of the actionqueue table, then wakes the scheduler task that handles each kind of action. New
 * events come through queue() and events still active after a reload through refresh() and
 * apply(); both paths share fired(), which picks the rows and the run times. The maps change only
 * by a whole swap under mutex_, while task timing sits behind armMutex_. On the transactional path
 * the caller must commit before it passes the collected Arming to arm().
 */
#include "core/RuleManager.hpp"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "core/Event.hpp"
#include "core/Failure.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Hosts.hpp"
#include "core/JSON.hpp"
#include "core/String.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Indexed by the value of Processor, so the order must stay Smtp, Xmpp, Command.
constexpr const char *kTaskNames[] = {"SMTP processor", "XMPP processor", "Command processor"};

// Compares the protocol without regard to case and fails for a null or unlisted one. The result is
// pasted into SQL text by printRule(), where a type name cannot be a bound parameter, so it must
// come from this fixed set.
std::string castType(const char *protocol) {
  if (protocol && strcasecmp(protocol, "mysql") == 0) return "SIGNED";
  if (protocol && strcasecmp(protocol, "postgresql") == 0) return "BIGINT";
  if (protocol && strcasecmp(protocol, "sqlite") == 0) return "INTEGER";
  THROW(yurn::AssertException, "RuleManager: unknown database type: %s", protocol ? protocol : "");
}

// Sets hold the signed values widened.
std::uint64_t member(long long value) { return static_cast<std::uint64_t>(value); }

// Plain function for addObserver(): the first argument is the this given at registration, the
// second the connection of the notifier, on which the reload then reads.
void refreshObserver(void *manager, void *connection) {
  ASSERT_MSG(connection, "The notification carries no connection");
  static_cast<RuleManager *>(manager)->refresh(*static_cast<dunnel::Connection *>(connection));
}

void settingsObserver(void *manager, void *connection) {
  ASSERT_MSG(connection, "The notification carries no connection");
  static_cast<RuleManager *>(manager)->updateConfig(*static_cast<dunnel::Connection *>(connection));
}

}  // namespace

// The order matters: castType() can refuse the database before a connection is taken, the settings
// are read before the tasks need flush_, and the observers come last, when the rules are in place.
// An empty clock falls back to defaultClock.
RuleManager::RuleManager(dunnel::ConnectionPool &database, yurn::Observable &observable,
                         yurn::Scheduler &scheduler, Hosts &hosts, Clock now)
    : database_(database),
      observable_(observable),
      scheduler_(scheduler),
      hosts_(hosts),
      now_(now ? std::move(now) : Clock(defaultClock)),
      integerType_(castType(database.getURL().getProtocol())) {
  {
    dunnel::PooledConnection con = database_.getConnection();
    ASSERT_MSG(con, "RuleManager: cannot initialize rules, aborting -- no db connection available");
    con->beginTransaction();
    buildConfig(*con);
    {
      std::lock_guard lock(mutex_);
      buildRules(*con, rulesById_, rulesByDescription_);
    }
    con->commit();
  }
  try {
    // The first run comes after one second for Command and after flush_ seconds for the other two.
    // flush_ is 0 until buildConfig() has read a row, so the settings must be loaded before this
    // loop.
    for (int i = 0; i < 3; i++) {
      yurn::Task *task = scheduler_.task("%s", kTaskNames[i]);
      ASSERT_MSG(task, "RuleManager: the scheduler is stopping");
      tasks_[i] = task;
      task->once(i == static_cast<int>(Processor::Command) ? 1 : flush_.load());
      task->setData(this);
      // Delivery is given by setProcessor(); until then the rows wait.
      task->setWorker([](yurn::Task *) {});
      task->start();
    }
    // These four topics reload the rules; the fifth, below, only reads the settings again.
    for (const char *topic :
         {Hosts::kChangeTopic, HostGroups::kChangeTopic, Users::kChangeTopic, kRuleChangeTopic})
      observable_.addObserver(this, topic, refreshObserver);
    observable_.addObserver(this, kMessageSettingsChangeTopic, settingsObserver);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so registrations and
    // tasks that hold this are undone here. Slots not yet filled are null and skipped.
    observable_.removeObserver(this);
    for (yurn::Task *&task : tasks_)
      if (task) std::exchange(task, nullptr)->cancel();
    throw;
  }
}

// Shuts down in a fixed order: no new notifications, then no new arming, then the interrupts, then
// the cancelling. An arm() already holding armMutex_ finishes before stopping_ is set; a later one
// sees the flag and returns.
RuleManager::~RuleManager() {
  observable_.removeObserver(this);
  {
    std::lock_guard lock(armMutex_);
    stopping_ = true;
  }
  for (std::function<void()> &interrupt : interrupts_)
    if (interrupt) interrupt();
  for (yurn::Task *task : tasks_) {
    if (!task) continue;
    try {
      // The pointer stays: a run in progress may still look at it.
      task->cancel();
    } catch (...) {
      // An exception leaving a destructor would terminate the process. Catching it inside the loop
      // also lets the remaining tasks be cancelled.
      Failure f = Failure::current();
      yurn::Error::error("RuleManager: cannot cancel a processor -- %s: %s\n", f.name.c_str(),
                         f.message.c_str());
    }
  }
}

std::int64_t RuleManager::defaultClock() { return static_cast<std::int64_t>(time(nullptr)); }

// apply() binds the four parameters by position, so the column order here and the order of its
// setLLong() calls must change together.
dunnel::PreparedStatement &RuleManager::prepare(dunnel::Connection &con) {
  return con.prepareStatement(
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (?, ?, ?, "
      "?);");
}

void RuleManager::buildConfig(dunnel::Connection &con) {
  dunnel::ResultSet &queue =
      con.executeQuery("SELECT flush, maxmsgsize, maxmsgevents FROM messagequeue;");
  // With several rows the last one wins; with none the atomics keep their former values. Each
  // setting is stored on its own, so a concurrent reader may see a new flush beside an old message
  // size.
  while (queue.next()) {
    int flush = queue.getInt(1);
    int size = queue.getInt(2);
    int events = queue.getInt(3);
    flush_ = flush < 1 ? 1 : flush;
    maxMessageSize_ = size < 1 ? 1048576 : size;
    maxMessageEvents_ = events < 1 ? 200 : events;
  }
  dunnel::ResultSet &settings = con.executeQuery("SELECT programtimeout FROM ostrane;");
  while (settings.next()) programTimeout_ = settings.getInt(1);
}

void RuleManager::updateConfig(dunnel::Connection &con) { buildConfig(con); }

// Works in two passes: first the rules themselves, then the rows and actions of each. It fills
// only the maps it is given, so if it throws halfway the caller can drop them without touching the
// rules in use.
void RuleManager::buildRules(dunnel::Connection &con, RulesById &byId,
                             RulesByDescription &byDescription) {
  // Collected first so that the result of the rule query is read to its end before further queries
  // run on the same connection.
  std::vector<Rule *> loaded;
  dunnel::ResultSet &rules = con.executeQuery(
      "SELECT id, created_at, updated_at, description, active, operator FROM rule ORDER BY id;");
  while (rules.next()) {
    auto rule = std::make_unique<Rule>();
    rule->id = rules.getLLong(1);
    rule->createdAt = rules.getLLong(2);
    rule->updatedAt = rules.getLLong(3);
    rule->description = rules.getText(4).value_or("");
    rule->active = rules.getInt(5) != 0;
    rule->op = rules.getInt(6);
    // Taken before the move empties rule. The Rule keeps its address inside the map, even across a
    // swap, so loaded and byDescription can hold plain pointers to it.
    Rule *kept = rule.get();
    // Ids are the table's key; a repeat is never returned.
    if (!byId.emplace(kept->id, std::move(rule)).second) continue;
    byDescription[kept->description] = kept;
    loaded.push_back(kept);
  }
  for (Rule *rule : loaded) {
    // The outer joins multiply: a row with 2 hosts and 3 states comes back 6 times. The sets
    // absorb the repeats, and a criterion without entries arrives as NULL and leaves its set
    // empty.
    dunnel::ResultSet &rows = con.executeQuery(
        "SELECT rulerow.id, rulerowhost.hostid, rulerowhostgroup.hostgroupid, "
        "rulerowservice.service_nameid, rulerowservicegroup.servicegroup_nameid, "
        "rulerowstate.eventstate, rulerowevent.eventid FROM rulerow "
        "LEFT OUTER JOIN rulerowhost ON rulerow.id=rulerowhost.rulerowid "
        "LEFT OUTER JOIN rulerowhostgroup ON rulerow.id=rulerowhostgroup.rulerowid "
        "LEFT OUTER JOIN rulerowservice ON rulerow.id=rulerowservice.rulerowid "
        "LEFT OUTER JOIN rulerowservicegroup ON rulerow.id=rulerowservicegroup.rulerowid "
        "LEFT OUTER JOIN rulerowstate ON rulerow.id=rulerowstate.rulerowid "
        "LEFT OUTER JOIN rulerowevent ON rulerow.id=rulerowevent.rulerowid "
        "WHERE rulerow.ruleid=? ORDER BY rulerow.id;",
        rule->id);
    while (rows.next()) {
      std::int64_t id = rows.getLLong(1);
      // The ORDER BY keeps the results of one rulerow together, so comparing with the last id is
      // enough to know when a new row starts.
      if (rule->rows.empty() || rule->rows.back().id != id) {
        rule->rows.emplace_back();
        rule->rows.back().id = id;
      }
      RuleRow &row = rule->rows.back();
      // Must follow the order of the selected columns: column 2 goes to sets[0], the hosts, and
      // column 7 to sets[5], the events.
      yurn::Bit *sets[] = {&row.hosts,         &row.hostgroups, &row.services,
                           &row.servicegroups, &row.states,     &row.events};
      for (int column = 2; column <= 7; column++)
        if (!rows.isNull(column)) sets[column - 2]->put(member(rows.getLLong(column)));
    }
    dunnel::ResultSet &actions = con.executeQuery(
        "SELECT ar.id, ar.action, ar.repetition, ar.timeout FROM actionrow ar WHERE ar.ruleid=?;",
        rule->id);
    while (actions.next()) {
      ActionRow action;
      action.id = actions.getLLong(1);
      action.action = actions.getInt(2);
      action.repetition = actions.getInt(3);
      action.timeout = actions.getInt(4);
      // fired() uses the action as an index into an array of kLast + 1 counters, so a value
      // outside the range must not get into a rule. One bad row fails the whole load.
      ASSERT_MSG(action.action >= 0 && action.action <= ActionRow::kLast,
                 "Rule %lld has an action row of the unknown action %d",
                 static_cast<long long>(rule->id), action.action);
      rule->actions.push_back(action);
    }
  }
}

// Builds the rows without touching the database, so that apply() and queue() can each insert them
// in their own way. Both read the clock once and pass it as now, which keeps the times of one
// event consistent.
std::vector<RuleManager::Queued> RuleManager::fired(const Event &event, std::int64_t since,
                                                    int mode, std::int64_t now, Arming &arming) {
  ASSERT_MSG(mode == kNew || mode == kRepeat, "Unknown mode %d of applying the rules", mode);
  std::vector<Queued> rows;
  for (const auto &[id, rule] : rulesById_) {
    // The cheap tests come first and spare fires() for rules that cannot count. A rule updated
    // exactly at since is still included.
    if (!rule->active || rule->updatedAt < since) continue;
    if (!rule->fires(event, hosts_)) continue;
    for (const ActionRow &action : rule->actions) {
      if (mode == kRepeat && action.repetition <= 0) continue;
      // With now 1000 and a repetition of 300, the row is due at 1000 for kNew and at 1300 for
      // kRepeat.
      rows.push_back({action.id, action.action, mode == kNew ? now : now + action.repetition});
    }
  }
  // Counts per action, since the user and address variants of mail, and likewise of messages,
  // share one processor.
  int queued[ActionRow::kLast + 1] = {};
  for (const Queued &row : rows) queued[row.action]++;
  // Run times count from now and not from the due times of the rows: with now 1000 and a flush of
  // 5, Smtp and Xmpp get 1005 and Command gets 1001. A processor without rows keeps 0, which arm()
  // ignores.
  if (queued[ActionRow::kMailToUser] + queued[ActionRow::kMailToAddress] > 0)
    arming.at[static_cast<int>(Processor::Smtp)] = now + flush_.load();
  if (queued[ActionRow::kMessageToUser] + queued[ActionRow::kMessageToAddress] > 0)
    arming.at[static_cast<int>(Processor::Xmpp)] = now + flush_.load();
  if (queued[ActionRow::kProgram] > 0) arming.at[static_cast<int>(Processor::Command)] = now + 1;
  return rows;
}

void RuleManager::apply(dunnel::PreparedStatement &stmt, const Event &event, std::int64_t since,
                        int mode, Arming *later) {
  std::lock_guard lock(mutex_);
  try {
    std::int64_t now = now_();
    Arming arming;
    // The one statement is bound anew and executed for each row. All rows share now as created_at
    // and differ in the action row and the due time.
    for (const Queued &row : fired(event, since, mode, now, arming)) {
      stmt.setLLong(1, row.actionRow);
      stmt.setLLong(2, event.id);
      stmt.setLLong(3, now);
      stmt.setLLong(4, row.due);
      stmt.execute();
    }
    // arm() takes armMutex_ while mutex_ is held here. Code holding armMutex_ must therefore never
    // ask for mutex_, or the two could deadlock.
    if (!later)
      arm(arming);
    else
      later->add(arming);
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("RuleManager_apply: %s: %s\n", f.name.c_str(), f.message.c_str());
  }
}

void RuleManager::queue(dunnel::Connection &con, const Event &event, Arming &later) {
  std::vector<Queued> rows;
  std::int64_t now = 0;
  Arming arming;
  {
    // Held for the matching only. The rows are copies, so the insert below can wait on the
    // database without blocking a reload or other events.
    std::lock_guard lock(mutex_);
    try {
      now = now_();
      // A since of 0 lets every active rule with a non-negative update time take part, however old
      // it is.
      rows = fired(event, 0, kNew, now, arming);
    } catch (...) {
      Failure f = Failure::current();
      yurn::Error::error("RuleManager_apply: %s: %s\n", f.name.c_str(), f.message.c_str());
      return;
    }
  }
  // Needed for the statement too: without a row, the text would end after VALUES and be invalid
  // SQL.
  if (rows.empty()) return;
  std::string sql =
      "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES ";
  // One group of four placeholders per row; two rows give eight parameters, and the loop below
  // binds the second row to 5 through 8.
  for (std::size_t i = 0; i < rows.size(); i++) sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
  dunnel::PreparedStatement &stmt = con.prepareStatement(sql);
  int parameter = 1;
  for (const Queued &row : rows) {
    stmt.setLLong(parameter++, row.actionRow);
    stmt.setLLong(parameter++, event.id);
    stmt.setLLong(parameter++, now);
    stmt.setLLong(parameter++, row.due);
  }
  stmt.execute();
  // Comes after execute(), so a refused statement leaves later as it was and no processor is woken
  // for rows that do not exist.
  later.add(arming);
}

void RuleManager::arm(const Arming &arming) {
  for (int p = 0; p < 3; p++) arm(static_cast<Processor>(p), arming.at[p]);
}

void RuleManager::arm(Processor processor, std::int64_t time) {
  if (time == 0) return;
  // Covers the stop check, the look at the pending run and the restart together. Otherwise two
  // callers could both read the same next run and the later time could replace the sooner one.
  std::lock_guard lock(armMutex_);
  if (stopping_) return;
  yurn::Task *task = tasks_[static_cast<int>(processor)];
  ASSERT_MSG(task, "The processor task is missing");
  std::int64_t next = task->nextRun();
  // A next run of 0 counts as none pending. With a run pending at 1005, a request for 1007 changes
  // nothing and one for 1003 moves the run forward.
  if (next != 0 && time >= next) return;  // the sooner run stays
  // once() is given a delay, so the epoch time is turned into seconds from now: time 1005 at 1002
  // gives 3, and a time already past gives 1.
  task->once(static_cast<double>(std::max<std::int64_t>(1, time - now_())));
  task->restart();
}

void RuleManager::setProcessor(Processor processor, yurn::Task::Worker worker,
                               std::function<void()> interrupt) {
  yurn::Task *task = tasks_[static_cast<int>(processor)];
  ASSERT_MSG(task, "The processor task is missing");
  // Stored before the worker is set, so the new worker never runs without its interrupt in place.
  // No lock guards the slot, so this call must not overlap the destructor.
  interrupts_[static_cast<int>(processor)] = std::move(interrupt);
  task->setWorker(std::move(worker));
}

const yurn::Task &RuleManager::task(Processor processor) const {
  const yurn::Task *task = tasks_[static_cast<int>(processor)];
  ASSERT_MSG(task, "The processor task is missing");
  return *task;
}

bool RuleManager::hasRule(std::string_view description) {
  std::lock_guard lock(mutex_);
  return rulesByDescription_.count(std::string(description)) != 0;
}

// When rules 3 and 8 share a description the answer is 8, because the rules are loaded in
// ascending id and the later one overwrites the entry.
std::int64_t RuleManager::getRuleId(std::string_view description) {
  std::lock_guard lock(mutex_);
  auto found = rulesByDescription_.find(std::string(description));
  return found == rulesByDescription_.end() ? -1 : found->second->id;
}

// Replaces the rules first, then walks the active events and queues repeating actions for them. A
// failed read leaves by exception before the swap, so the second part does not run.
void RuleManager::refresh(dunnel::Connection &con) {
  // Taken before anything is read and used as both limits below: rules must have been updated at
  // or after it, events collected before it.
  std::int64_t start = now_();
  {
    // Swapped in only once all were read: a read failing midway leaves the
    // rules as they were rather than some of them, or one without its rows
    // firing for every event.
    RulesById byId;
    // Both maps are declared before the lock and so destroyed after it: the old rules, swapped
    // into them, are freed once mutex_ is released.
    RulesByDescription byDescription;
    std::lock_guard lock(mutex_);
    buildRules(con, byId, byDescription);
    rulesById_.swap(byId);
    rulesByDescription_.swap(byDescription);
  }
  // The inserts need a connection of their own because the result on con is still being read while
  // they run. If the pool has none to give, the new rules stay in force but no repeating action is
  // queued.
  dunnel::PooledConnection queue = database_.getConnection();
  if (!queue) return;
  dunnel::PreparedStatement &stmt = prepare(*queue);
  dunnel::ResultSet &active = con.executeQuery(
      "SELECT e.id, e.hostid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.serviceid, "
      "e.service_nameid, e.servicetype, e.state, e.event, e.action, e.collectedsec, "
      "e.collectedusec, e.message FROM event e WHERE e.active=1 AND e.collectedsec<?;",
      start);
  while (active.next()) {
    Event event;
    event.id = active.getLLong(1);
    event.hostid = active.getLLong(2);
    // The subquery yields NULL when the event has no matching host row; the name id is then 0.
    event.hostNameId = active.isNull(3) ? 0 : active.getLLong(3);
    event.serviceid = active.getLLong(4);
    event.serviceNameId = active.getLLong(5);
    event.servicetype = active.getInt(6);
    event.state = active.getInt(7);
    event.event = active.getInt(8);
    event.action = active.getInt(9);
    event.collectedsec = active.getLLong(10);
    event.collectedusec = active.getLLong(11);
    event.message = active.getText(12);
    // Takes mutex_ anew for each event, so other work can come in between. No Arming is passed, so
    // processors are armed at once, and a failure is logged for that event while the loop goes on.
    apply(stmt, event, start, kRepeat);
  }
}

void RuleManager::json(yurn::HttpRequest &request, yurn::HttpResponse &response,
                       dunnel::Connection &con) {
  yurn::OutputStream *out = response.getOutputStream();
  ASSERT_MSG(out, "The response has no output stream");
  out->startCompress(6);
  std::optional<std::string_view> id = request.getParameter("id");
  json(id.value_or(std::string_view()), *out, con);
}

// The lock stays for the whole answer because printRule() works on references into rulesById_,
// which a reload would otherwise free.
void RuleManager::json(std::string_view id, yurn::OutputStream &out, dunnel::Connection &con) {
  std::lock_guard lock(mutex_);
  out.print("[");
  if (!id.empty()) {
    // An unknown id prints nothing between the brackets, so the answer is an empty array and not
    // an error.
    auto found = rulesById_.find(yurn::Str::parseLLong(std::string(id).c_str()));
    if (found != rulesById_.end()) printRule(out, *found->second, con);
  } else {
    bool first = true;
    for (const auto &[key, rule] : rulesById_) {
      if (!first) out.print(",");
      first = false;
      printRule(out, *rule, con);
    }
  }
  out.print("]");
}

// Needs mutex_ held by the caller. Rule and row data come from memory, while targets and options
// are queried on con for each action row.
void RuleManager::printRule(yurn::OutputStream &out, const Rule &rule, dunnel::Connection &con) {
  std::string text = "{\"id\":" + std::to_string(rule.id) + ",\"description\":\"";
  String::appendJSON(text, rule.description);
  text += "\",\"active\":";
  text += rule.active ? "true" : "false";
  text += ",\"operator\":" + std::to_string(rule.op) + ",\"rulerows\":[";
  // Written by length and not through print(), which takes a format: a percent sign in a
  // description would be read as a conversion.
  out.write(text.data(), static_cast<int64_t>(text.size()));
  for (std::size_t r = 0; r < rule.rows.size(); r++) {
    const RuleRow &row = rule.rows[r];
    out.print("%s{", r ? "," : "");
    JSON::printArray(out, "hosts", row.hosts);
    out.print(",");
    JSON::printArray(out, "hostgroups", row.hostgroups);
    out.print(",");
    JSON::printArray(out, "services", row.services);
    out.print(",");
    JSON::printArray(out, "servicegroups", row.servicegroups);
    out.print(",");
    JSON::printArray(out, "states", row.states);
    out.print(",");
    JSON::printArray(out, "events", row.events);
    out.print("}");
  }
  out.print("],\"actionrows\":[");
  for (std::size_t a = 0; a < rule.actions.size(); a++) {
    const ActionRow &action = rule.actions[a];
    text = a ? "," : "";
    // The action goes out as a quoted string, while repetition and timeout are bare numbers.
    text += "{\"action\":\"" + std::to_string(action.action) +
            "\",\"repetition\":" + std::to_string(action.repetition) +
            ",\"timeout\":" + std::to_string(action.timeout) + ",\"targets\":[";
    // Users without an address for the kind of message are left out.
    std::string targets;
    // For the two user actions the target is a user id kept as text, hence the cast before it is
    // compared with u.id. The other actions take their targets as stored.
    if (action.action == ActionRow::kMailToUser)
      targets =
          "SELECT t.target FROM users u, actionrowtarget t WHERE t.actionrowid=? AND "
          "u.id=CAST(t.target AS " +
          integerType_ + ") AND u.email IS NOT NULL AND u.email!='';";
    else if (action.action == ActionRow::kMessageToUser)
      targets =
          "SELECT t.target FROM users u, actionrowtarget t WHERE t.actionrowid=? AND "
          "u.id=CAST(t.target AS " +
          integerType_ + ") AND u.imname IS NOT NULL AND u.imname!='';";
    else
      targets = "SELECT t.target FROM actionrowtarget t WHERE t.actionrowid=?;";
    dunnel::ResultSet &rows = con.executeQuery(targets, action.id);
    // The targets are read to the end before the options query runs on the same connection. A NULL
    // target becomes an empty string.
    for (bool first = true; rows.next(); first = false) {
      text += first ? "\"" : ",\"";
      String::appendJSON(text, rows.getString(1).value_or(""));
      text += "\"";
    }
    text += "],\"options\":[";
    dunnel::ResultSet &options =
        con.executeQuery("SELECT name, value FROM actionrowoption WHERE actionrowid=?", action.id);
    for (bool first = true; options.next(); first = false) {
      text += first ? "{\"name\":\"" : ",{\"name\":\"";
      String::appendJSON(text, options.getString(1).value_or(""));
      text += "\",\"value\":\"";
      String::appendJSON(text, options.getString(2).value_or(""));
      text += "\"}";
    }
    text += "]}";
    out.write(text.data(), static_cast<int64_t>(text.size()));
  }
  out.print("]}");
}

}  // namespace ostrane
