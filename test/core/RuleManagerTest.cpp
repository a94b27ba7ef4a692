// The alert rules on each database: matching an event against rule rows
// (with the host-group and service-group lookups), the actions queued for a
// new event and on a rule change, the arming of the processors, the message
// settings, the JSON of the rules and the lookups by description.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "EventsSupport.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

// Rules: 7000 "mail" (any, one empty row; mail to an address now and every
// 60 s, a program), 7100 "off" (inactive, none), 7200 "late" (any, hosts
// {1001}, updated at 500; a message to a user every 30 s), 7300 "other
// host" (any, hosts {1001}, states {1}; mail to a user).
constexpr const char *kRules =
    "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
    "(7000, 1, 100, 'mail', 1, 0), (7100, 1, 100, 'off', 0, 1), (7200, 1, 500, 'late', 1, 0), "
    "(7300, 1, 100, 'other \"host\"', 1, 0);"
    "INSERT INTO rulerow (id, ruleid) VALUES (7010, 7000), (7210, 7200), (7310, 7300);"
    "INSERT INTO rulerowhost (rulerowid, hostid) VALUES (7210, 1001), (7310, 1001);"
    "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (7310, 1);"
    "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
    "(7001, 7000, 1, 0, 0), (7002, 7000, 1, 60, 0), (7003, 7000, 4, -1, 10), "
    "(7201, 7200, 2, 30, 0), (7301, 7300, 0, 0, 0);";

class RuleManagerTest : public test::EventsFixture {
 protected:
  // The rules of kRules and flush 3600, so that the SMTP and XMPP
  // processors' first runs are an hour away.
  void buildWithRules() {
    seed(kRules);
    seed("UPDATE messagequeue SET flush=3600");
    build();
  }

  void applyEvent(const Event &e, std::int64_t since, int mode) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    rules_->apply(RuleManager::prepare(*con), e, since, mode);
  }

  std::string json(std::string_view id) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    {
      yurn::OutputStream out(fds[1]);
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      rules_->json(id, out, *con);
      out.flush();
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    return text;
  }

  std::int64_t nextRun(RuleManager::Processor p) { return rules_->task(p).nextRun(); }
};

// Matching in memory: the rows are built here, the hosts are the model's.
TEST_P(RuleManagerTest, RuleFiresByOperatorAndRows) {
  build();
  auto row = [](std::vector<std::int64_t> hosts, std::vector<std::int64_t> groups,
                std::vector<std::int64_t> services, std::vector<std::int64_t> serviceGroups,
                std::vector<std::int64_t> states, std::vector<std::int64_t> events) {
    RuleRow r;
    for (auto v : hosts) r.hosts.put(v);
    for (auto v : groups) r.hostgroups.put(v);
    for (auto v : services) r.services.put(v);
    for (auto v : serviceGroups) r.servicegroups.put(v);
    for (auto v : states) r.states.put(static_cast<std::uint64_t>(v));
    for (auto v : events) r.events.put(v);
    return r;
  };
  const Event h1a = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
  const Event h1b = event(test::kH1, test::kSvcB, Event::kSucceeded, 0x8);
  const Event h2a = event(test::kH2, test::kSvcA, Event::kFailed, 0x2);
  const Event h2b = event(test::kH2, test::kSvcB, Event::kChanged, 0x2);
  struct Case {
    const char *what;
    int op;
    std::vector<RuleRow> rows;
    bool fires[4];  // h1a, h1b, h2a, h2b
  };
  std::vector<Case> cases;
  cases.push_back({"any without rows", Rule::kAny, {}, {false, false, false, false}});
  cases.push_back({"none without rows", Rule::kNone, {}, {true, true, true, true}});
  {
    Case c{"all-empty row", Rule::kAny, {}, {true, true, true, true}};
    c.rows.push_back(row({}, {}, {}, {}, {}, {}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"any of two rows", Rule::kAny, {}, {true, true, false, true}};
    c.rows.push_back(row({test::kH1}, {}, {}, {}, {}, {}));
    c.rows.push_back(row({}, {}, {test::kSvcB}, {}, {}, {}));
    cases.push_back(std::move(c));
    Case n{"none of two rows", Rule::kNone, {}, {false, false, true, false}};
    n.rows.push_back(row({test::kH1}, {}, {}, {}, {}, {}));
    n.rows.push_back(row({}, {}, {test::kSvcB}, {}, {}, {}));
    cases.push_back(std::move(n));
  }
  {
    Case c{"host group", Rule::kAny, {}, {true, true, false, false}};
    c.rows.push_back(row({}, {test::kGroup}, {}, {}, {}, {}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"service group", Rule::kAny, {}, {true, false, false, false}};
    c.rows.push_back(row({}, {}, {}, {test::kGrp}, {}, {}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"states and events together", Rule::kAny, {}, {true, false, false, false}};
    c.rows.push_back(row({}, {}, {}, {}, {Event::kFailed}, {0x8}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"a negative state only itself", Rule::kAny, {}, {false, false, false, false}};
    c.rows.push_back(row({}, {}, {}, {}, {-1}, {}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"another operator", 2, {}, {false, false, false, false}};
    c.rows.push_back(row({}, {}, {}, {}, {}, {}));
    cases.push_back(std::move(c));
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rule rule;
    rule.op = c.op;
    rule.rows = std::move(c.rows);
    int i = 0;
    for (const Event *e : {&h1a, &h1b, &h2a, &h2b})
      EXPECT_EQ(rule.fires(*e, *hosts_), c.fires[i++]) << i;
  }
}

TEST_P(RuleManagerTest, NewEventQueuesEveryActionOfTheFiringRulesNow) {
  buildWithRules();
  Event e = event(test::kH2, test::kSvcA, Event::kFailed, 0x8);
  e.id = 42;
  std::int64_t t = now();
  applyEvent(e, 0, RuleManager::kNew);
  std::set<std::tuple<long long, long long, long long, long long>> expected = {
      {7001, 42, t, t}, {7002, 42, t, t}, {7003, 42, t, t}, {7201, 42, t, t}, {7301, 42, t, t}};
  // A second may pass between now() here and in apply.
  if (actionQueue() != expected) {
    t++;
    expected = {
        {7001, 42, t, t}, {7002, 42, t, t}, {7003, 42, t, t}, {7201, 42, t, t}, {7301, 42, t, t}};
  }
  EXPECT_EQ(actionQueue(), expected);
}

TEST_P(RuleManagerTest, RepeatModeQueuesRepeatingActionsOfRulesChangedSince) {
  buildWithRules();
  skew_ = -1000000;  // a fixed past second no wall clock reaches twice
  Event e = event(test::kH2, test::kSvcA, Event::kChanged, 0x8);
  e.id = 43;
  struct Case {
    std::int64_t since;
    std::set<long long> rows;  // action row ids queued
  } cases[] = {{0, {7002, 7201}}, {100, {7002, 7201}}, {101, {7201}}, {500, {7201}}, {501, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.since);
    execute("DELETE FROM actionqueue");
    std::int64_t t = now();
    applyEvent(e, c.since, RuleManager::kRepeat);
    std::set<long long> queued;
    for (const auto &[row, event, created, process] : actionQueue()) {
      queued.insert(row);
      EXPECT_EQ(event, 43);
      EXPECT_GE(created, t);
      EXPECT_EQ(process - created, row == 7002 ? 60 : 30);
    }
    EXPECT_EQ(queued, c.rows);
  }
}

TEST_P(RuleManagerTest, ApplyArmsOnlyProcessorsWithWorkAndKeepsASoonerRun) {
  buildWithRules();
  using P = RuleManager::Processor;
  EXPECT_EQ(rules_->flushInterval(), 3600);
  std::int64_t smtp = nextRun(P::Smtp), xmpp = nextRun(P::Xmpp);
  ASSERT_GE(smtp, now() + 3590);
  ASSERT_GE(xmpp, now() + 3590);

  // No rule fires for a succeeded event on h1 but "mail", whose actions go
  // to SMTP and the command processor: XMPP stays.
  execute("UPDATE messagequeue SET flush=30");
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    ASSERT_TRUE(observable_.notifyObservers(RuleManager::kMessageSettingsChangeTopic, con.get()));
  }
  ASSERT_EQ(rules_->flushInterval(), 30);
  applyEvent(event(test::kH1, test::kSvcA, Event::kSucceeded, 0x8), 0, RuleManager::kNew);
  std::int64_t armed = nextRun(P::Smtp);
  EXPECT_GE(armed, now() + 28);
  EXPECT_LE(armed, now() + 31);
  EXPECT_EQ(nextRun(P::Xmpp), xmpp);

  // A later time leaves the sooner pending run; so does time 0.
  rules_->arm(P::Smtp, now() + 600);
  EXPECT_EQ(nextRun(P::Smtp), armed);
  rules_->arm(P::Smtp, 0);
  EXPECT_EQ(nextRun(P::Smtp), armed);
  rules_->arm(P::Xmpp, now() + 100);
  EXPECT_LE(nextRun(P::Xmpp), now() + 101);
}

TEST_P(RuleManagerTest, ProcessorsRunTheirWorkerWhenArmed) {
  buildWithRules();
  std::atomic<int> runs = 0;
  rules_->setProcessor(RuleManager::Processor::Command, [&](yurn::Task *) { runs++; });
  applyEvent(event(test::kH1, test::kSvcA, Event::kFailed, 0x8), 0, RuleManager::kNew);
  EXPECT_TRUE(yurn::test::eventually([&] { return runs.load() > 0; }));
  // Undelivered actions stay queued.
  EXPECT_EQ(actionQueue().size(), 3u);
}

// The manager goes while a processor's run is in progress: the run is
// told first, and whatever it arms then is nothing, never a task being
// cancelled.
TEST_P(RuleManagerTest, ARunInProgressWhenTheManagerGoesArmsNothing) {
  buildWithRules();
  RuleManager *manager = rules_.get();
  std::promise<void> entered, told;
  std::shared_future<void> interrupted = told.get_future().share();
  std::atomic<bool> first{true}, failed{false};
  manager->setProcessor(
      RuleManager::Processor::Command,
      [&, interrupted](yurn::Task *) {
        if (!first.exchange(false)) return;
        entered.set_value();
        interrupted.wait();
        try {
          manager->arm(RuleManager::Processor::Command, now());
        } catch (...) {
          failed = true;
        }
      },
      [&] { told.set_value(); });
  manager->arm(RuleManager::Processor::Command, now());
  entered.get_future().wait();
  rules_.reset();
  EXPECT_FALSE(failed.load());
}

TEST_P(RuleManagerTest, SettingsBelowOneReadTheirFloors) {
  build();
  struct Case {
    int flush, size, events, timeout;
    int expected[4];
  } cases[] = {
      {7, 100, 3, 9, {7, 100, 3, 9}},
      {0, 0, 0, 0, {1, 1048576, 200, 0}},
      {-3, -1, -1, -5, {1, 1048576, 200, -5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flush);
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("UPDATE messagequeue SET flush=?, maxmsgsize=?, maxmsgevents=?", c.flush, c.size,
                 c.events);
    con->execute("UPDATE ostrane SET programtimeout=?", c.timeout);
    rules_->updateConfig(*con);
    EXPECT_EQ(rules_->flushInterval(), c.expected[0]);
    EXPECT_EQ(rules_->maxMessageSize(), c.expected[1]);
    EXPECT_EQ(rules_->maxMessageEvents(), c.expected[2]);
    EXPECT_EQ(rules_->programTimeout(), c.expected[3]);
  }
  // Without a row the settings stay.
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  con->execute("DELETE FROM messagequeue");
  rules_->updateConfig(*con);
  EXPECT_EQ(rules_->flushInterval(), 1);
  EXPECT_EQ(rules_->maxMessageEvents(), 200);
}

TEST_P(RuleManagerTest, JsonOfOneRuleOrAll) {
  seed(kRules);
  // Row 7310 also gets two states and a second host: the join's cross
  // product gives one row with each value once.
  seed(
      "INSERT INTO rulerowhost (rulerowid, hostid) VALUES (7310, 1000);"
      "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (7310, 2);"
      "INSERT INTO rulerowhostgroup (rulerowid, hostgroupid) VALUES (7310, 2000);"
      "INSERT INTO users (id, uname, email) VALUES (20, 'mailer', 'm@example.com'), "
      "(21, 'silent', NULL);"
      "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7301, '20'), (7301, '21'), "
      "(7001, 'ops@example.com');"
      "INSERT INTO actionrowoption (actionrowid, name, value) VALUES (7301, 'format', '1');");
  build();
  EXPECT_EQ(json("7300"),
            "[{\"id\":7300,\"description\":\"other \\\"host\\\"\",\"active\":true,\"operator\":0,"
            "\"rulerows\":[{\"hosts\":[\"1000\",\"1001\"],\"hostgroups\":[\"2000\"],"
            "\"services\":[],\"servicegroups\":[],\"states\":[\"1\",\"2\"],\"events\":[]}],"
            "\"actionrows\":[{\"action\":\"0\",\"repetition\":0,\"timeout\":0,\"targets\":[\"20\"],"
            "\"options\":[{\"name\":\"format\",\"value\":\"1\"}]}]}]");
  EXPECT_EQ(json("7100"),
            "[{\"id\":7100,\"description\":\"off\",\"active\":false,\"operator\":1,"
            "\"rulerows\":[],\"actionrows\":[]}]");
  EXPECT_EQ(json("12345"), "[]");
  std::string all = json("");
  for (const char *id : {"\"id\":7000", "\"id\":7100", "\"id\":7200", "\"id\":7300"})
    EXPECT_NE(all.find(id), std::string::npos) << id;
  EXPECT_NE(all.find("\"targets\":[\"ops@example.com\"]"), std::string::npos) << all;
  EXPECT_EQ(all.find("nan"), std::string::npos);
  EXPECT_THROW(json("x7"), yurn::NumberFormatException);
}

TEST_P(RuleManagerTest, RulesByExactDescription) {
  buildWithRules();
  EXPECT_TRUE(rules_->hasRule("mail"));
  EXPECT_FALSE(rules_->hasRule("Mail"));
  EXPECT_EQ(rules_->getRuleId("late"), 7200);
  EXPECT_EQ(rules_->getRuleId("other \"host\""), 7300);
  EXPECT_EQ(rules_->getRuleId("mail "), -1);
  EXPECT_EQ(rules_->getRuleId(""), -1);
}

TEST_P(RuleManagerTest, RuleChangeReloadsAndRepeatsNewRulesOnActiveEvents) {
  buildWithRules();
  // Active events of h2 before the change, one of them too new; an inactive
  // one.
  std::int64_t t = now();
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  con->execute(
      "INSERT INTO event (id, hostid, serviceid, service_nameid, event, state, collectedsec, "
      "active) VALUES (5001, 1001, 3002, 910, 8, 1, 10, 1), (5002, 1001, 3002, 910, 8, 1, ?, 1), "
      "(5003, 1001, 3002, 910, 8, 1, 10, 0)",
      t + 100);
  // Changed at the reload's own second or later, though a second may pass
  // before the reload starts.
  con->execute(
      "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
      "(7400, ?, ?, 'new', 1, 1)",
      t, t + 60);
  con->execute(
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7401, 7400, 3, 90, "
      "0), (7402, 7400, 1, 0, 0)");
  ASSERT_TRUE(observable_.notifyObservers(RuleManager::kRuleChangeTopic, con.get()));
  EXPECT_TRUE(rules_->hasRule("new"));
  // Only the new rule's repeating row, for the old active event.
  auto queued = actionQueue();
  ASSERT_EQ(queued.size(), 1u);
  auto [row, event, created, process] = *queued.begin();
  EXPECT_EQ(row, 7401);
  EXPECT_EQ(event, 5001);
  EXPECT_EQ(process, created + 90);

  // A rule deleted is gone after the next change; an action out of range
  // fails the reload.
  con->execute("DELETE FROM rule WHERE id=7400");
  observable_.notifyObservers(Hosts::kChangeTopic, con.get());
  EXPECT_FALSE(rules_->hasRule("new"));
  con->execute("UPDATE actionrow SET action=5 WHERE id=7001");
  EXPECT_THROW(rules_->refresh(*con), yurn::AssertException);
}

// A reload whose read fails midway keeps the rules as they were, whole,
// and raises: before, the server went on with some or none of them, so that
// events were stored with no action queued, and a rule read without its rows
// could fire for every event. A reload that reads them all replaces them.
TEST_P(RuleManagerTest, ARefreshWhoseReadFailsKeepsTheRulesAsTheyWere) {
  buildWithRules();
  Event e = event(test::kH2, test::kSvcA, Event::kFailed, 0x8);
  e.id = 42;
  auto queued = [&] {
    execute("DELETE FROM actionqueue");
    applyEvent(e, 0, RuleManager::kNew);
    std::set<long long> rows;
    for (const auto &[row, event, created, process] : actionQueue()) rows.insert(row);
    return rows;
  };
  const std::set<long long> all = {7001, 7002, 7003, 7201, 7301};
  ASSERT_EQ(queued(), all);
  const struct {
    const char *what;
    const char *fail;
    const char *mend;
  } cases[] = {
      {"an action out of range", "UPDATE actionrow SET action=5 WHERE id=7201",
       "UPDATE actionrow SET action=2 WHERE id=7201"},
      {"a table of the rule rows gone", "ALTER TABLE rulerowstate RENAME TO heldaway",
       "ALTER TABLE heldaway RENAME TO rulerowstate"},
  };
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A change the failed reload does not bring, and the reload after does.
    execute("UPDATE rule SET active=0 WHERE id=7300");
    execute(c.fail);
    EXPECT_ANY_THROW(rules_->refresh(*con));
    EXPECT_TRUE(rules_->hasRule("other \"host\""));
    EXPECT_EQ(queued(), all);
    execute(c.mend);
    rules_->refresh(*con);
    std::set<long long> changed = all;
    changed.erase(7301);
    EXPECT_EQ(queued(), changed);
    execute("UPDATE rule SET active=1 WHERE id=7300");
    rules_->refresh(*con);
    EXPECT_EQ(queued(), all);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, RuleManagerTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
