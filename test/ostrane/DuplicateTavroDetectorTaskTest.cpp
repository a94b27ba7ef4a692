// The duplicate agent detection on each database: which address histories
// of the last five minutes make a warning, its text with the agents' texts
// encoded, and warnings going when their host stops alternating.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "DatabaseSupport.hpp"
#include "HostsSupport.hpp"
#include "core/SystemMessages.hpp"
#include "ostrane/DuplicateTavroDetectorTask.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

constexpr std::int64_t kNow = 1800000000;

class DuplicateTavroDetectorTaskTest : public test::HostsFixture {
 protected:
  void TearDown() override {
    detector_.reset();
    HostsFixture::TearDown();
  }

  DuplicateTavroDetectorTask &detector() {
    if (!detector_)
      detector_ = std::make_unique<DuplicateTavroDetectorTask>(*pool_, scheduler_, *names_,
                                                               messages_, [] { return 0; });
    return *detector_;
  }

  // A stored host named name whose agent service logs its address changes
  // in a statistic of their type; gives the host's id.
  std::int64_t host(const std::string &name) {
    std::unique_ptr<HostObject> h = hosts_->newHost();
    std::int64_t id = h->id;
    h->tavroId = "agent-" + std::to_string(id);
    h->nameId = names_->id(name);
    EXPECT_TRUE(hosts_->save(std::move(h)));
    drain();
    std::int64_t service =
        hosts_->getForRead(id)->getServiceByNameId(names_->id(Name::kAgent))->id();
    std::int64_t statistics = sequence_.next();
    pool_->getConnectionOrException()->execute(
        "INSERT INTO statistics (id, serviceid, type, datatype) VALUES (?, ?, ?, 6);", statistics,
        service, DuplicateTavroDetectorTask::kAddressChange);
    statistics_[id] = statistics;
    return id;
  }

  // The agent of host came from address at collected.
  void logged(std::int64_t host, const std::string &address, std::int64_t collected) {
    pool_->getConnectionOrException()->execute(
        "INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (?, ?, ?);",
        statistics_.at(host), collected, address);
  }

  // The notices: key, timestamp and severity.
  std::vector<std::tuple<std::int64_t, std::int64_t, int>> notices() {
    std::vector<std::tuple<std::int64_t, std::int64_t, int>> seen;
    for (const SystemMessages::Message &m : messages_.list())
      seen.emplace_back(m.id, m.timestamp, m.severity);
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  std::string text(std::int64_t id) {
    for (const SystemMessages::Message &m : messages_.list())
      if (m.id == id) return m.text;
    return "none";
  }

  yurn::Scheduler scheduler_{2};
  SystemMessages messages_;
  std::map<std::int64_t, std::int64_t> statistics_;
  std::unique_ptr<DuplicateTavroDetectorTask> detector_;
};

TEST_P(DuplicateTavroDetectorTaskTest, TaskChecksEveryFiveMinutesOnTheClock) {
  const yurn::Task *task = detector().task();
  ASSERT_NE(nullptr, task);
  EXPECT_STREQ("Automatic detection of Tavro agents with duplicate ID", task->getName());
  EXPECT_EQ(0, task->getOffset());
  EXPECT_EQ(300, task->getInterval());
  EXPECT_EQ(0, task->nextRun() % 300);
}

TEST_P(DuplicateTavroDetectorTaskTest, WarnsOfHostsWhoseAddressAlternates) {
  const std::string a = "10.0.0.1", b = "10.0.0.2\"<b>";
  // Two addresses each logged once: one move, no warning.
  std::int64_t moved = host("moved");
  logged(moved, a, kNow - 100);
  logged(moved, b, kNow - 10);
  // Back and forth between two machines.
  std::int64_t cloned = host("<i>cloned</i>");
  logged(cloned, a, kNow - 200);
  logged(cloned, b, kNow - 100);
  logged(cloned, a, kNow - 10);
  std::int64_t twice = host("twice");
  for (int t : {250, 200, 150, 100}) logged(twice, t % 100 ? a : b, kNow - t);
  // One address, logged again and again.
  std::int64_t steady = host("steady");
  for (int t : {200, 100, 10}) logged(steady, a, kNow - t);
  // The window is the last 300 seconds: only one move in it.
  std::int64_t earlier = host("earlier");
  logged(earlier, b, kNow - 400);
  logged(earlier, a, kNow - 300);
  logged(earlier, b, kNow - 100);
  logged(earlier, a, kNow - 10);

  detector().check(kNow);
  using N = std::tuple<std::int64_t, std::int64_t, int>;
  EXPECT_EQ((std::vector<N>{{cloned, kNow, 2}, {twice, kNow, 2}}), notices());
  EXPECT_EQ(
      "The host &lt;i&gt;cloned&lt;/i&gt; gets reports from multiple Tavro agents under the same "
      "identity (e.g. cloned system image). Please reset the tavro id on all but one of the "
      "following machines: 10.0.0.1, 10.0.0.2&#34;&lt;b&gt;\n",
      text(cloned));
  EXPECT_THAT(text(twice), testing::EndsWith("machines: 10.0.0.1, 10.0.0.2&#34;&lt;b&gt;\n"));

  // Five minutes on, only one host still alternates.
  logged(cloned, b, kNow + 50);
  logged(cloned, a, kNow + 100);
  logged(cloned, b, kNow + 200);
  detector().check(kNow + 300);
  EXPECT_EQ((std::vector<N>{{cloned, kNow + 300, 2}}), notices());

  detector().check(kNow + 600);
  EXPECT_TRUE(notices().empty());
}

// The warning's log line quotes the host's name, its agent's text: a line
// feed or an escape byte in it stays in that one line, shown as \xNN.
TEST_P(DuplicateTavroDetectorTaskTest, TheWarningsLogLineShowsTheAgentsTextsEscaped) {
  std::int64_t cloned = host("cloned\nFAKE\x1b[31m");
  logged(cloned, "10.0.0.1", kNow - 200);
  logged(cloned, "10.0.0.2", kNow - 100);
  logged(cloned, "10.0.0.1", kNow - 10);
  testing::internal::CaptureStderr();
  detector().check(kNow);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("System Warning: The host cloned\\x0aFAKE\\x1b[31m gets "
                                      "reports from multiple Tavro agents"));
  EXPECT_THAT(log, testing::HasSubstr("following machines: 10.0.0.1, 10.0.0.2\n"));
  EXPECT_EQ(std::string::npos, log.find("\nFAKE")) << log;
  EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
  // The notice keeps the name as it came.
  EXPECT_THAT(text(cloned), testing::StartsWith("The host cloned\nFAKE\x1b[31m gets"));
}

INSTANTIATE_TEST_SUITE_P(Databases, DuplicateTavroDetectorTaskTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
