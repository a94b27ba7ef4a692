// The status report reader over a real host model on each database: reports
// of every service type read into the host, its services, statistics and
// groups; refused reports with the exact answers; and what a first report
// made found again after the model was written back and loaded.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "HostsSupport.hpp"
#include "core/Config.hpp"
#include "core/Name.hpp"
#include "core/ServiceGroupObject.hpp"
#include "exceptions/Exception.hpp"
#include "ostrane/StatusReport.hpp"
#include "runtime/Runtime.hpp"

namespace ostrane {
namespace {

// This value must stay equal to the id in document()'s default attributes, because agent() looks
// the host up by it. If only one of them changed, each lookup after a good report would find no
// host.
constexpr const char *kAgent = "agent-1";
// The receive time is fixed so that tests can compare stored times exactly and place event times
// around it, such as 10 seconds, 60 seconds or two days later.
constexpr std::int64_t kReceived = 1700000000;

// Attributes passed in replace the whole default string, so a caller that wants another version or
// incarnation must repeat the id as well. Two reports built with the defaults carry incarnation
// 100 both times, and the reader takes the second as the same run of the agent.
std::string document(
    const std::string &inner,
    const std::string &attributes = R"(id="agent-1" version="5.30" incarnation="100")") {
  return "<?xml version=\"1.0\"?>\n<tavro " + attributes + ">" + inner + "</tavro>";
}

// Tests send XML through read() and then look in two places: state_, which keeps what the report
// left for the collector, and agent(), which borrows the stored host. A test that needs a refused
// permission swaps mayCollect_ before it reads.
class StatusReportTest : public test::HostsFixture {
 protected:
  // Reads xml as the collector does and settles the host as it would: a
  // read that failed keeps nothing it made and gives a cached host back
  // unsaved. "" or the failure as "name: message".
  std::string read(const std::string &xml) {
    // Each read starts from a new state, so no event, credentials or disposition of an earlier
    // report can satisfy a later check. The state stays alive after the read for the test to
    // inspect, and a reference taken into it is valid only until the next read.
    state_ = std::make_unique<CollectorState>();
    state_->receivedAt(kReceived);
    // The lambda gives the name of the sending peer, which becomes the host's name when the report
    // carries no localhostname. The reader is built anew for each read and so takes the
    // mayCollect_ set at that moment.
    StatusReport report(*hosts_, *names_, mayCollect_, [] { return std::string("peer.example"); });
    std::string failure;
    // Only the library's own exceptions become a failure text. Any other exception passes through
    // read() and fails the test.
    try {
      report.read(xml.c_str(), *state_);
    } catch (const yurn::Exception &e) {
      failure = std::string(e.name()) + ": " + e.message();
    }
    CollectorState &s = *state_;
    // The failure is tested before the disposition, so a report refused partway is not stored
    // whatever disposition it had reached. An Unchanged host is not stored either, only given
    // back.
    bool store = failure.empty() && (s.disposition == HostDisposition::New ||
                                     s.disposition == HostDisposition::Changed);
    if (s.created && store) EXPECT_TRUE(hosts_->save(std::move(s.created)));
    // Save takes ownership of a host that was just made, while update takes over the borrow of one
    // already cached. Both are moved from, so the clean-up below finds something to release only
    // when the host was not stored.
    if (s.borrowed && store) hosts_->update(std::move(s.borrowed));
    s.borrowed.giveBack();
    s.created.reset();
    // The state no longer holds the host here, whether it was stored, given back or destroyed.
    // Clearing the pointer keeps a test from reaching the host through the state; it has to go
    // through agent().
    s.host = nullptr;
    return failure;
  }

  // The result tests false when no host has this id. Used as a temporary, as in agent()->status,
  // the borrow ends with the statement, so several such lines can follow each other. A named
  // borrow has to be given back before the next read or drain.
  Hosts::WriteBorrow agent() { return hosts_->getByTavroId(kAgent); }

  // Tests ask for service names in lower case and for group names with a capital first letter,
  // which is how the reader's results are found: a service sent as "NGINX" under id("nginx"), a
  // group sent as "wEB" under id("Web").
  std::int64_t id(const std::string &name) { return names_->id(name); }

  // The argument is the id of the host to be written, or -1 when a new host would be made. The
  // default allows both.
  StatusReport::MayCollect mayCollect_ = [](std::int64_t) { return true; };
  std::unique_ptr<CollectorState> state_;
};

// The refusal texts contain the running version, so the expected texts are built from it and need
// no change when it moves on.
const std::string kVersion = yurn::Runtime::Version;

// The cases tell a missing attribute from an empty one: no version is reported as "?", an empty
// one as "()", and a missing id gets another message than an empty id. A missing incarnation fails
// as a number read from null.
TEST_P(StatusReportTest, DocumentElementIsCheckedBeforeAnyHostIsMade) {
  struct Case {
    std::string xml;
    std::string failure;
  } cases[] = {
      {document("", R"(id="agent-1" version="5.1" incarnation="1")"),
       "AssertException: Unsupported Tavro version (5.1) -- Ostrane " + kVersion +
           " requires Tavro 5.2 or later, please upgrade Tavro"},
      {document("", R"(id="agent-1" incarnation="1")"),
       "AssertException: Unsupported Tavro version (?) -- Ostrane " + kVersion +
           " requires Tavro 5.2 or later, please upgrade Tavro"},
      {document("", R"(id="agent-1" version="" incarnation="1")"),
       "AssertException: Unsupported Tavro version () -- Ostrane " + kVersion +
           " requires Tavro 5.2 or later, please upgrade Tavro"},
      {document("", R"(version="5.2" incarnation="1")"),
       "AssertException: The id attribute is missing in tavro element -- Ostrane " + kVersion +
           " requires Tavro 5.2 or later, please upgrade Tavro"},
      {document("", R"(ID="" version="5.2" incarnation="1")"),
       "AssertException: The tavro id attribute is empty -- please remove Tavro's id file and "
       "restart Tavro"},
      {document("", R"(id="agent-1" version="5.2")"),
       "NumberFormatException: For input string null"},
      {"<report><tavro/></report>",
       "AssertException: XML start element parse error -- invalid tag <report> (parser state: 0)"},
      {"<!-- nothing -->", "AssertException: The XML Parser is not in the correct stop state"},
      {"<tavro id=\"agent-1\" version=\"5.2\" incarnation=\"1\"><services>",
       "AssertException: XML parse error -- Parse error at line [0] near \"eof\" -- syntax "
       "error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    std::string failure = read(c.xml);
    // The parser adds details after "syntax error", so that case compares only the start of the
    // text. rfind with position 0 returns 0 exactly when the failure begins with the expected
    // string.
    if (c.failure.ends_with("syntax error"))
      EXPECT_EQ(0u, failure.rfind(c.failure, 0)) << failure;
    else
      EXPECT_EQ(c.failure, failure);
    EXPECT_EQ(0, hosts_->number());
  }
  // 5.2 itself is accepted, in any letter case of the names.
  EXPECT_EQ("", read(document("", R"(ID="agent-1" Version="5.2" INCARNATION="7")")));
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  EXPECT_EQ("5.2", host->version);
  EXPECT_EQ(7, host->incarnation);
  // The report has no server element, so the host takes the peer's name that read() supplied, and
  // both modification times are the receive time.
  EXPECT_EQ(id("peer.example"), host->nameId);
  EXPECT_EQ(Config::HostStatus::Active, host->status);
  EXPECT_EQ(1, host->statusHeartbeat);
  EXPECT_EQ(-1, host->portOut);
  EXPECT_EQ(kReceived, host->statusModified);
  EXPECT_EQ(kReceived, host->serviceModified);
}

TEST_P(StatusReportTest, UnknownElementsAreSkippedAndOneInsideTavroEndsTheReading) {
  EXPECT_EQ("", read(document(R"(<services><service name="a"><bogus><type>3</type></bogus>)"
                              R"(</service></services><extra/><services><service name="b"/>)"
                              R"(</services>)")));
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  ASSERT_NE(nullptr, host->getServiceByNameId(id("a")));
  // The children of an unknown element count as the enclosing element's.
  EXPECT_EQ(3, host->getServiceByNameId(id("a"))->type);
  // Service b comes after the unknown element that stands directly inside tavro, where the reading
  // ended. The end is no failure: read() returned "" and the host was saved with service a, which
  // came before it.
  EXPECT_EQ(nullptr, host->getServiceByNameId(id("b")));
  EXPECT_EQ(100, host->incarnation);
}

TEST_P(StatusReportTest, NumbersMustBeNumbersButEmptyTextsAreIgnoredWhereAllowed) {
  EXPECT_EQ("NumberFormatException: For input string null",
            read(document("<server><poll></poll></server>")));
  // An empty poll is refused as null, and the host made for this report goes away with the state
  // instead of being saved.
  EXPECT_EQ(0, hosts_->number());
  EXPECT_EQ("NumberFormatException: For input string x",
            read(document(R"(<services><service name="a"><type>x</type></service></services>)")));
  EXPECT_EQ("", read(document(R"(<services><service name="a"><fsflags></fsflags>)"
                              R"(<program><output/></program></service></services>)")));
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  const ServiceObject *a = host->getServiceByNameId(id("a"));
  ASSERT_NE(nullptr, a);
  // The two empty texts are treated differently. Empty fsflags leave no statistic at all, while an
  // empty program output is stored as a statistic whose text is "".
  EXPECT_EQ(nullptr, a->statistics(25, ""));
  ASSERT_NE(nullptr, a->statistics(35, ""));
  EXPECT_EQ("", a->statistics(35, "")->data().text());
}

// The value of a statistic as a number (the latest sample of an aggregate),
// or its text.
std::variant<double, std::string> valueOf(const Statistics &st) {
  const StatisticsData &d = st.data();
  // Integers are widened to double so that one table can hold all expected values. This is exact
  // up to 2^53, and the largest value used, 1234567890123, lies far below that. Since the widening
  // hides the stored kind, callers have to compare the kind separately.
  switch (d.kind()) {
    case StatisticsData::String:
      return std::string(d.text());
    case StatisticsData::Int:
      return static_cast<double>(d.intValue());
    case StatisticsData::LLong:
      return static_cast<double>(d.llongValue());
    case StatisticsData::Float:
      return static_cast<double>(d.floatValue());
    case StatisticsData::Double:
      return d.doubleValue();
    default:
      // Kinds not named above are read as aggregates. After a single report slot 0 holds one
      // sample, so its average is the reported value itself.
      return d.slot(0).average;
  }
}

TEST_P(StatusReportTest, EveryServiceTypeStoresItsStatistics) {
  // There is one service for each type from 0 to 8. All fractions, such as 41.5 or 0.0625, are
  // exact in binary, so they can be compared for equality even after being stored as float. A
  // value like 0.1 would not survive that.
  const std::string services = R"(<services>
<service name="rootfs"><type>0</type><monitor>1</monitor><fstype>ext4</fstype><mode>755</mode>
 <uid>0</uid><gid>10</gid><fsflags>rw</fsflags>
 <block><percent>41.5</percent><usage>1024.5</usage><total>2048.25</total></block>
 <inode><percent>12.5</percent><usage>1000</usage><total>8000</total></inode>
 <read><bytes><count>100.5</count><total>5000</total></bytes>
  <operations><count>4</count><total>40</total></operations></read>
 <write><bytes><count>200</count><total>6000</total></bytes>
  <operations><count>4</count><total>44</total></operations></write>
 <servicetime><read>8</read><write>4</write><wait>2</wait><run>2</run></servicetime></service>
<service name="etc"><type>1</type><monitor>1</monitor>
 <timestamps><access>11</access><change>12</change><modify>13</modify></timestamps></service>
<service name="passwd"><type>2</type><monitor>1</monitor><size>1234567890123</size>
 <checksum type="SHA1">abc</checksum></service>
<service name="sshd"><type>3</type><monitor>1</monitor><pid>12</pid><ppid>1</ppid>
 <uptime>999</uptime><threads>3</threads><children>2</children>
 <cpu><percent>1.5</percent><percenttotal>2.5</percenttotal></cpu>
 <memory><percent>3.5</percent><percenttotal>4.5</percenttotal><kilobyte>100</kilobyte>
  <kilobytetotal>200</kilobytetotal></memory>
 <read><bytes><count>7</count><total>70</total></bytes>
  <operations><count>1</count><total>10</total></operations></read>
 <write><bytes><count>8</count><total>80</total></bytes>
  <operations><count>2</count><total>20</total></operations></write>
 <port><hostname>h</hostname><portnumber>80</portnumber><request>/x</request>
  <protocol>P</protocol><type>T</type><responsetime>0.25</responsetime>
  <certificate><valid>30</valid></certificate></port>
 <port><hostname>g</hostname><portnumber>22</portnumber><responsetime>0.5</responsetime></port>
 <unix><path>/run/s</path><protocol>DEFAULT</protocol><responsetime>0.125</responsetime></unix>
 <every><type>1</type><counter>2</counter><number>5</number><cron>* * *</cron></every></service>
<service name="gw"><type>4</type><monitor>1</monitor>
 <icmp><type>Echo</type><responsetime>0.0625</responsetime></icmp>
 <every><type>2</type><counter>9</counter><cron>0 * * * *</cron></every></service>
<service name="box"><type>5</type><monitor>1</monitor><uptime>4242</uptime><system>
 <load><avg01>0.5</avg01><avg05>9</avg05><avg15>9</avg15></load>
 <cpu><user>1</user><system>2</system><wait>3</wait></cpu>
 <memory><percent>40</percent><kilobyte>4000</kilobyte></memory>
 <swap><percent>5</percent><kilobyte>500</kilobyte></swap></system></service>
<service name="pipe"><type>6</type><monitor>1</monitor><mode>600</mode></service>
<service name="script"><type>7</type><monitor>1</monitor>
 <program><started>1</started><status>3</status><output>done</output></program></service>
<service name="eth0"><type>8</type><monitor>1</monitor><link><state>1</state>
 <speed>1000000000</speed><duplex>1</duplex>
 <download><bytes><now>10</now><total>100</total></bytes><packets><now>11</now><total>110</total>
  </packets><errors><now>1</now><total>12</total></errors></download>
 <upload><bytes><now>20</now><total>200</total></bytes><packets><now>21</now><total>210</total>
  </packets><errors><now>2</now><total>22</total></errors></upload></link></service>
</services>)";
  ASSERT_EQ("", read(document(services)));

  using V = std::variant<double, std::string>;
  // The descriptor tells apart statistics of one type within a service. The first port gives
  // "h:80/x [P/T]" from its host name, port number, request, protocol and type; the second has
  // only the first two and gives "g:22". A checksum uses its type attribute.
  struct Expected {
    const char *service;
    int type;
    const char *descriptor;
    StatisticsData::Kind kind;
    V value;
  };
  using K = StatisticsData::Kind;
  // Each statistic that the reader keeps for these services needs a row, because the rows per
  // service are later compared with the number stored. A mode is kept as the decimal number sent,
  // 755 and not its octal value, and a uid of 0 is a value like others, not an absent one.
  const Expected expected[] = {
      {"rootfs", 53, "", K::String, "ext4"},
      {"rootfs", 25, "", K::String, "rw"},
      {"rootfs", 26, "", K::Int, 755.0},
      {"rootfs", 27, "", K::Int, 0.0},
      {"rootfs", 28, "", K::Int, 10.0},
      {"rootfs", 18, "", K::Aggregate, 41.5},
      {"rootfs", 19, "", K::Double, 1024.5},
      {"rootfs", 20, "", K::Double, 2048.25},
      {"rootfs", 21, "", K::Aggregate, 12.5},
      {"rootfs", 22, "", K::LLong, 1000.0},
      {"rootfs", 23, "", K::LLong, 8000.0},
      {"rootfs", 54, "", K::Aggregate, 100.5},
      {"rootfs", 55, "", K::LLong, 5000.0},
      {"rootfs", 56, "", K::Aggregate, 4.0},
      {"rootfs", 57, "", K::LLong, 40.0},
      {"rootfs", 58, "", K::Aggregate, 200.0},
      {"rootfs", 59, "", K::LLong, 6000.0},
      {"rootfs", 60, "", K::Aggregate, 4.0},
      {"rootfs", 61, "", K::LLong, 44.0},
      {"rootfs", 62, "", K::Float, 8.0},
      {"rootfs", 63, "", K::Float, 4.0},
      {"rootfs", 64, "", K::Float, 2.0},
      {"rootfs", 65, "", K::Float, 2.0},
      // (8 + 4 + 2 + 2) ms over 4 + 4 operations.
      {"rootfs", 66, "", K::Aggregate, 2.0},
      {"etc", 76, "", K::LLong, 11.0},
      {"etc", 77, "", K::LLong, 12.0},
      {"etc", 78, "", K::LLong, 13.0},
      {"passwd", 29, "", K::LLong, 1234567890123.0},
      {"passwd", 32, "SHA1", K::String, "abc"},
      {"sshd", 30, "", K::Int, 12.0},
      {"sshd", 31, "", K::Int, 1.0},
      {"sshd", 34, "", K::LLong, 999.0},
      {"sshd", 52, "", K::Aggregate, 3.0},
      {"sshd", 14, "", K::Aggregate, 2.0},
      {"sshd", 8, "", K::Float, 1.5},
      {"sshd", 9, "", K::Aggregate, 2.5},
      {"sshd", 10, "", K::Float, 3.5},
      {"sshd", 11, "", K::Float, 4.5},
      {"sshd", 12, "", K::LLong, 100.0},
      {"sshd", 13, "", K::Aggregate, 200.0},
      {"sshd", 67, "", K::Aggregate, 7.0},
      {"sshd", 68, "", K::LLong, 70.0},
      {"sshd", 69, "", K::Aggregate, 1.0},
      {"sshd", 70, "", K::LLong, 10.0},
      {"sshd", 71, "", K::Aggregate, 8.0},
      {"sshd", 72, "", K::LLong, 80.0},
      {"sshd", 73, "", K::Aggregate, 2.0},
      {"sshd", 74, "", K::LLong, 20.0},
      {"sshd", 15, "h:80/x [P/T]", K::Aggregate, 0.25},
      {"sshd", 75, "h:80/x [P/T]", K::Int, 30.0},
      {"sshd", 15, "g:22", K::Aggregate, 0.5},
      {"sshd", 16, "/run/s [DEFAULT]", K::Aggregate, 0.125},
      {"gw", 17, "", K::Aggregate, 0.0625},
      {"box", 0, "", K::Aggregate, 0.5},
      {"box", 1, "", K::Aggregate, 1.0},
      {"box", 2, "", K::Aggregate, 2.0},
      {"box", 3, "", K::Aggregate, 3.0},
      {"box", 4, "", K::Aggregate, 40.0},
      {"box", 5, "", K::LLong, 4000.0},
      {"box", 6, "", K::Aggregate, 5.0},
      {"box", 7, "", K::LLong, 500.0},
      {"pipe", 26, "", K::Int, 600.0},
      {"script", 24, "", K::Int, 3.0},
      {"script", 35, "", K::String, "done"},
      {"eth0", 36, "", K::Int, 1.0},
      {"eth0", 37, "", K::LLong, 1000000000.0},
      {"eth0", 38, "", K::Int, 1.0},
      {"eth0", 39, "", K::Aggregate, 10.0},
      {"eth0", 40, "", K::LLong, 100.0},
      {"eth0", 41, "", K::Aggregate, 11.0},
      {"eth0", 42, "", K::LLong, 110.0},
      {"eth0", 43, "", K::LLong, 1.0},
      {"eth0", 44, "", K::LLong, 12.0},
      {"eth0", 45, "", K::Aggregate, 20.0},
      {"eth0", 46, "", K::LLong, 200.0},
      {"eth0", 47, "", K::Aggregate, 21.0},
      {"eth0", 48, "", K::LLong, 210.0},
      {"eth0", 49, "", K::LLong, 2.0},
      {"eth0", 50, "", K::LLong, 22.0},
  };
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  // Counts the rows checked for each service. Equal totals below then prove that the service holds
  // no statistic outside the table.
  std::map<std::string, std::size_t> counted;
  for (const Expected &e : expected) {
    SCOPED_TRACE(std::string(e.service) + " " + std::to_string(e.type) + " " + e.descriptor);
    const ServiceObject *service = host->getServiceByNameId(id(e.service));
    ASSERT_NE(nullptr, service);
    const Statistics *st = service->statistics(e.type, e.descriptor);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(e.kind, st->data().kind());
    EXPECT_EQ(e.value, valueOf(*st));
    counted[e.service]++;
  }
  // Nothing besides: avg05 and avg15, icmp type and program started are not
  // kept, and a System service's uptime is the host's.
  for (const auto &[name, count] : counted)
    EXPECT_EQ(count, host->getServiceByNameId(id(name))->statistics().size()) << name;
  EXPECT_EQ(4242, host->platformUptime);
  const ServiceObject *sshd = host->getServiceByNameId(id("sshd"));
  // The type of the every element decides which of its fields are kept. Type 1 takes the counter
  // and the number and ignores the cron text "* * *" that was sent along.
  EXPECT_EQ(ServiceObject::kEveryCycles, sshd->everyType);
  EXPECT_EQ(2, sshd->everyCycleCounter);
  EXPECT_EQ(5, sshd->everyCycleNumber);
  EXPECT_EQ("", sshd->everyCron);
  const ServiceObject *gw = host->getServiceByNameId(id("gw"));
  // Type 2 is the other way round: the cron text is kept and the counter 9 that was sent is
  // dropped, leaving 0.
  EXPECT_EQ(0, gw->everyCycleCounter);
  EXPECT_EQ("0 * * * *", gw->everyCron);
  // All nine services are monitored and none sends a status, so each counts as up.
  EXPECT_EQ(9, host->serviceUp);
}

TEST_P(StatusReportTest, HostFieldsServiceStatesAndCountersFollowTheReport) {
  ASSERT_EQ("", read(document(R"(<platform><name>Linux</name><release>6.1</release>
<version>#1 SMP</version><machine>x86_64</machine><cpu>8</cpu><memory>16000</memory>
<swap>2000</swap></platform>
<server><uptime>77</uptime><poll>30</poll><startdelay>5</startdelay>
<localhostname>box.example</localhostname><controlfile>/etc/tavrorc</controlfile>
<httpd><address>10.0.0.5</address><port>2812</port><ssl>1</ssl></httpd>
<credentials><username>agent</username><password>Secret</password></credentials></server>
<hostgroups><name>Web</name><name></name><name>db</name></hostgroups>
<services>
<service name="Manual"><monitor>0</monitor><monitormode>2</monitormode></service>
<service name="rebooted"><monitor>0</monitor><onreboot>2</onreboot></service>
<service name="auto"><monitor>0</monitor></service>
<service name="starting"><monitor>2</monitor><status>4</status></service>
<service name="failing"><monitor>1</monitor><status>2</status><status_hint>8</status_hint>
<pendingaction>3</pendingaction></service>
<service name="restarted"><monitor>1</monitor><status>65536</status></service>
<service name="MANUAL"><monitor>0</monitor><monitormode>2</monitormode></service>
</services>)")));
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  EXPECT_EQ("Linux", host->platformName);
  EXPECT_EQ("6.1", host->platformRelease);
  EXPECT_EQ("#1 SMP", host->platformVersion);
  EXPECT_EQ("x86_64", host->platformMachine);
  EXPECT_EQ(8, host->platformCpu);
  EXPECT_EQ(16000, host->platformMemory);
  EXPECT_EQ(2000, host->platformSwap);
  EXPECT_EQ(77, host->agentUptime);
  EXPECT_EQ(30, host->poll);
  EXPECT_EQ(5, host->startDelay);
  // The reported localhostname takes precedence over the peer's name, which would otherwise name
  // the host.
  EXPECT_EQ(id("box.example"), host->nameId);
  EXPECT_EQ(id("/etc/tavrorc"), host->controlFileNameId);
  EXPECT_EQ("10.0.0.5", host->ipAddrIn);
  EXPECT_EQ(2812, host->portIn);
  EXPECT_EQ(1, host->sslIn);
  // The address of the agent's httpd goes to two places: the host's own field and a statistic on
  // the agent's own service, which the host has although no service of that name was reported.
  const Statistics *change = host->getTavroService().statistics(79, "");
  ASSERT_NE(nullptr, change);
  EXPECT_EQ("10.0.0.5", change->data().text());
  // Kept for the collector, which stores them after the report.
  EXPECT_TRUE(state_->credentials);
  // The fallback "-" makes an absent value differ from an empty one, so this cannot pass when
  // nothing was stored. The same fallback is used for event messages further down.
  EXPECT_EQ("agent", state_->username.value_or("-"));
  EXPECT_EQ("Secret", state_->password.value_or("-"));
  // The empty name is left out, and the others keep the order and the letter case of the report,
  // unlike the names of service groups.
  EXPECT_EQ((std::vector<std::string>{"Web", "db"}), state_->hostGroups);
  EXPECT_TRUE(state_->membership);

  // Names differing in case name one service.
  EXPECT_EQ(6u + 1u, host->services().size());  // and the agent's own
  const ServiceObject *manual = host->getServiceByNameId(id("manual"));
  ASSERT_NE(nullptr, manual);
  // The service sent no onreboot element. The value comes from its monitormode of 2, which the
  // reader stores in the same field.
  EXPECT_EQ(2, manual->onReboot);
  const ServiceObject *failing = host->getServiceByNameId(id("failing"));
  EXPECT_EQ(2u, failing->status);
  EXPECT_EQ(8u, failing->statusHint);
  EXPECT_EQ(3, failing->action);
  // A reported failure stamps the service with the receive time. The service "auto" sent no
  // status, so its time stays 0.
  EXPECT_EQ(kReceived, failing->statusModified);
  EXPECT_EQ(0, host->getServiceByNameId(id("auto"))->statusModified);
  // Each report of a service counts: Manual twice, and rebooted by its
  // on-reboot value.
  EXPECT_EQ(3, host->serviceUnmonitorManual);
  // The four counters add up to the seven service elements sent, 3 + 1 + 2 + 1, and not to the six
  // distinct services.
  EXPECT_EQ(1, host->serviceUnmonitorAuto);
  // A nonzero status alone does not make a service down: "starting" has status 4 with monitor 2,
  // "restarted" has status 65536, and both count as up.
  EXPECT_EQ(2, host->serviceUp);    // starting, restarted
  EXPECT_EQ(1, host->serviceDown);  // failing
}

TEST_P(StatusReportTest, ServiceGroupsAreCapitalisedAndTheLastEventWins) {
  ASSERT_EQ("", read(document(R"(<services><service name="nginx"/></services>
<servicegroups><servicegroup name="wEB"><service>NGINX</service><service></service>
<service>php</service></servicegroup><servicegroup name="web"><service>redis</service>
</servicegroup></servicegroups>
<event><collected_sec>50</collected_sec><collected_usec>7</collected_usec><service>NGINX</service>
<type>3</type><id>512</id><state>1</state><action>1</action><message>first</message></event>
<event><collected_sec>60</collected_sec><collected_usec>8</collected_usec><service>Php</service>
<type>3</type><id>2</id><state>0</state><action>0</action><message>gone &amp; back</message>
</event>)")));
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  ASSERT_EQ(1u, host->serviceGroups.size());
  const ServiceGroupObject &web = *host->serviceGroups.front();
  EXPECT_EQ(id("Web"), web.nameid);
  // Members are name ids, not services. The names php and redis belong to no reported service and
  // are still members.
  EXPECT_TRUE(web.members.member(id("nginx")));
  EXPECT_TRUE(web.members.member(id("php")));
  EXPECT_TRUE(web.members.member(id("redis")));
  // Both elements, "wEB" and "web", end in one group that holds the members of the two together.
  // The empty service element adds none, or the length would be 4.
  EXPECT_EQ(3u, web.members.length());
  const ReportedEvent &event = state_->event;
  EXPECT_EQ(60, event.collectedSec);
  EXPECT_EQ(8, event.collectedUsec);
  EXPECT_EQ(id("php"), event.serviceNameId);
  EXPECT_EQ(2u, event.id);
  EXPECT_EQ(0, event.state);
  EXPECT_EQ(3, event.serviceType);
  EXPECT_EQ("gone & back", event.message.value_or("-"));
  // The event got the host's id during the reading, before read() saved the host. A new host must
  // therefore have its id by the time its first event is read.
  EXPECT_EQ(host->id, event.hostId);
  EXPECT_EQ(host->nameId, event.hostNameId);
  EXPECT_EQ(host->id, state_->hostid);
}

TEST_P(StatusReportTest, ANewIncarnationMarksWhatTheReportNoLongerNames) {
  const std::string first = R"(<services><service name="a"><threads>1</threads></service>
<service name="b"><threads>1</threads></service><service name="tavro"/></services>
<servicegroups><servicegroup name="g"><service>a</service></servicegroup>
<servicegroup name="h"><service>b</service></servicegroup></servicegroups>)";
  // This report sets up what the later ones leave out: service b, group h, and a threads count on
  // service a.
  ASSERT_EQ("", read(document(first)));
  drain();
  const std::string second = R"(<services><service name="a"/></services>
<servicegroups><servicegroup name="g"><service>b</service></servicegroup></servicegroups>)";

  // The same incarnation keeps what it does not name, and adds members.
  ASSERT_EQ("", read(document(second)));
  // An Unchanged host is not passed to update, yet group g has two members below. The reader works
  // on the cached host itself, so such edits stay without being stored by read().
  EXPECT_EQ(HostDisposition::Unchanged, state_->disposition);
  EXPECT_FALSE(state_->membership);
  {
    // The inner block ends this borrow before the next read, which needs the same host.
    Hosts::WriteBorrow host = agent();
    for (const char *name : {"a", "b", "tavro"})
      EXPECT_FALSE(host->getServiceByNameId(id(name))->flags() & ServiceObject::kDelete) << name;
    EXPECT_EQ(2u, ServiceGroupObject::find(host->serviceGroups, id("G"))->members.length());
    EXPECT_FALSE(ServiceGroupObject::find(host->serviceGroups, id("H"))->flags &
                 ServiceGroupObject::kDelete);
  }

  // A new one marks them, never the agent's own service; the statistics of
  // a service reported again but not sent are stale.
  ASSERT_EQ("", read(document(second, R"(id="agent-1" version="5.30" incarnation="200")")));
  EXPECT_EQ(HostDisposition::Changed, state_->disposition);
  EXPECT_TRUE(state_->membership);
  Hosts::WriteBorrow host = agent();
  EXPECT_EQ(200, host->incarnation);
  const ServiceObject *a = host->getServiceByNameId(id("a"));
  const ServiceObject *b = host->getServiceByNameId(id("b"));
  // Synchronisation may run between the read and this borrow, so a marked service can already be
  // gone. Both outcomes are accepted here, and the firm check follows after drain().
  if (b) EXPECT_TRUE(b->flags() & ServiceObject::kDelete);  // gone once synchronised
  if (a) {
    EXPECT_FALSE(a->flags() & ServiceObject::kDelete);
    EXPECT_TRUE(a->statistics(52, "")->data().stale());
  }
  // The second report does not name this service either, so only the rule for the agent's own
  // service keeps it from being marked.
  const ServiceObject *agentService = host->getServiceByNameId(id("tavro"));
  ASSERT_NE(nullptr, agentService);
  EXPECT_FALSE(agentService->flags() & ServiceObject::kDelete);
  const ServiceGroupObject *g = ServiceGroupObject::find(host->serviceGroups, id("G"));
  ASSERT_NE(nullptr, g);
  // Group g had collected a and b under the old incarnation. The new one starts its members
  // afresh, and b alone is left.
  EXPECT_EQ(1u, g->members.length());
  // The host has to be free before drain(), so that the synchronisation can reach it and remove
  // what was marked.
  host.giveBack();
  drain();
  Hosts::WriteBorrow synced = agent();
  // Service b goes although group g still names it, because membership does not keep a service
  // alive.
  EXPECT_EQ(nullptr, synced->getServiceByNameId(id("b")));
  EXPECT_NE(nullptr, synced->getServiceByNameId(id("a")));
  EXPECT_EQ(nullptr, ServiceGroupObject::find(synced->serviceGroups, id("H")));
}

TEST_P(StatusReportTest, PermissionIsAskedForTheHostOrForAnyHost) {
  std::vector<std::int64_t> asked;
  mayCollect_ = [&](std::int64_t hostid) {
    asked.push_back(hostid);
    // The refusal must stop the reading before a host is made, so the disposition is None below,
    // and the question is asked once, with -1, although a service follows in the report.
    return false;
  };
  EXPECT_EQ(
      "ServletException: Permission denied: collector role with any-host permission is required "
      "to be able to create a new host",
      read(document("<services><service name=\"a\"/></services>")));
  EXPECT_EQ(HostDisposition::None, state_->disposition);
  EXPECT_EQ(0, hosts_->number());
  EXPECT_EQ((std::vector<std::int64_t>{-1}), asked);

  mayCollect_ = [](std::int64_t) { return true; };
  ASSERT_EQ("", read(document("")));
  // The borrow is a temporary and ends here, so the host is free for the refused read below. That
  // read has to ask with this id and no longer with -1.
  std::int64_t hostid = agent()->id;
  mayCollect_ = [&](std::int64_t id) {
    asked.push_back(id);
    return false;
  };
  EXPECT_EQ("ServletException: Permission denied", read(document("")));
  EXPECT_EQ(hostid, asked.back());
  EXPECT_TRUE(agent());  // the cached host stays, given back
}

TEST_P(StatusReportTest, InstanceEventsSetTheHostStatusUnlessIgnored) {
  ASSERT_EQ("", read(document("")));
  // Builds an event with id 65536, which is the kind that can change the status of the host. The
  // action and the collection time are the only parts that vary.
  auto instance = [](int action, std::int64_t collected) {
    return "<event><id>65536</id><type>5</type><service>box</service><action>" +
           std::to_string(action) + "</action><collected_sec>" + std::to_string(collected) +
           "</collected_sec></event>";
  };
  // The first report set statusModified to kReceived, so an event has to be collected after that
  // to take effect.
  const std::int64_t later = kReceived + 10;
  ASSERT_EQ("", read(document(instance(Config::Action::Stop, later))));
  EXPECT_EQ(Config::HostStatus::Inactive, agent()->status);
  EXPECT_EQ(later, agent()->statusModified);
  // Collected before the last status change: no effect, and the next
  // report revives the host.
  ASSERT_EQ("", read(document(instance(Config::Action::Stop, later - 1))));
  EXPECT_EQ(Config::HostStatus::Active, agent()->status);
  // The revival does not touch the time of the last status change: it stays at the stop and does
  // not fall back to kReceived.
  EXPECT_EQ(later, agent()->statusModified);
  // An event too old to change the status is still kept in the state for the collector.
  EXPECT_EQ(65536u, state_->event.id);

  // Sets the status in the cached host directly. The borrow ends with the statement, so the
  // following read already sees the host as Ignored.
  agent()->status = Config::HostStatus::Ignored;
  ASSERT_EQ("", read(document(instance(Config::Action::Stop, later + 10))));
  EXPECT_EQ(Config::HostStatus::Ignored, agent()->status);
  EXPECT_EQ(0u, state_->event.id);  // an Ignored host keeps no events
}

TEST_P(StatusReportTest, AFirstReportIsFoundAgainAfterTheModelWasWrittenAndLoaded) {
  ASSERT_EQ("", read(document(R"(<server><localhostname>one.example</localhostname></server>
<services><service name="sshd"><type>3</type><monitor>1</monitor><pid>4</pid></service>
</services><servicegroups><servicegroup name="web"><service>sshd</service></servicegroup>
</servicegroups>)")));
  // The order matters: drain() gets the model written before stop() takes it down. After start()
  // the host, its names and its groups can then only come from the database.
  drain();
  stop();
  start();
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  EXPECT_EQ(id("one.example"), host->nameId);
  EXPECT_EQ(100, host->incarnation);
  const ServiceObject *sshd = host->getServiceByNameId(id("sshd"));
  ASSERT_NE(nullptr, sshd);
  EXPECT_EQ(3, sshd->type);
  ASSERT_EQ(1u, host->serviceGroups.size());
  EXPECT_EQ(id("Web"), host->serviceGroups.front()->nameid);
  EXPECT_TRUE(host->serviceGroups.front()->members.member(id("sshd")));
}

TEST_P(StatusReportTest, TextsHaveTheirEntitiesAndCharacterReferencesDecoded) {
  struct Case {
    std::string message;
    std::string expected;
  } cases[] = {
      {"&lt;upstream&gt; &amp; retried", "<upstream> & retried"},
      {"&quot;a&quot; &apos;b&apos;", "\"a\" 'b'"},
      {"caf&#233; caf&#xE9; caf&#Xe9; &#x1F600;", "caf\u00e9 caf\u00e9 caf\u00e9 \U0001F600"},
      // Decoded once: an escaped reference stays a reference.
      {"&amp;lt; &amp;#65;", "&lt; &#65;"},
      // No character: U+FFFD.
      {"&#0;|&#xD800;|&#x110000;|&#99999999999;", "\uFFFD|\uFFFD|\uFFFD|\uFFFD"},
      // Not references: left as they stand.
      {"AT&T &copy; &#; &#x; &#12a; & ; &", "AT&T &copy; &#; &#x; &#12a; & ; &"},
  };
  // The case &#99999999999; is larger than any 32-bit number and still has to give U+FFFD, not
  // whatever character a wrapped value would name. &#12a; is different: it is no number at all, so
  // it stays as text.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ("", read(document("<event><id>2</id><message>" + c.message + "</message></event>")));
    EXPECT_EQ(c.expected, state_->event.message.value_or("-"));
  }
  // The same decoding has to reach texts that are stored by other paths: a host field, a statistic
  // and the name of a group member, where &#38; is "&" and gives "a&b".
  ASSERT_EQ("", read(document(R"(<platform><name>A &amp; B</name></platform>
<services><service name="x"><program><output>1 &lt; 2</output></program></service></services>
<servicegroups><servicegroup name="g"><service>a&#38;b</service></servicegroup></servicegroups>)")));
  Hosts::WriteBorrow host = agent();
  EXPECT_EQ("A & B", host->platformName);
  EXPECT_EQ("1 < 2", host->getServiceByNameId(id("x"))->statistics(35, "")->data().text());
  EXPECT_TRUE(host->serviceGroups.front()->members.member(id("a&b")));
}

TEST_P(StatusReportTest, AttributesNameWhatTheTextsNameWithTheSameReferences) {
  // As an agent writing US-ASCII sends "café" and "grün" everywhere.
  ASSERT_EQ("", read(document(R"(<services><service name="caf&#233;"><type>2</type>
<checksum type="&#x4D;D5">abc</checksum></service>
<service name="a&amp;lt;b"/><service name="r&amp;#38;d"/></services>
<servicegroups><servicegroup name="gr&#xFC;n"><service>caf&#233;</service>
<service>r&amp;#38;d</service></servicegroup>
</servicegroups><event><id>2</id><service>caf&#233;</service></event>)",
                              R"(id="agent&#45;1" version="5.30" incarnation="&#49;00")")));
  // Finding the host already shows that the id was decoded: &#45; is "-", so the id reads agent-1.
  // In the same way &#49;00 becomes the number 100, and &#x4D;D5 becomes the checksum type MD5.
  Hosts::WriteBorrow host = agent();
  EXPECT_EQ(100, host->incarnation);
  const ServiceObject *service = host->getServiceByNameId(id("caf\u00e9"));
  ASSERT_NE(nullptr, service);
  EXPECT_NE(nullptr, service->statistics(32, "MD5"));
  // Each reference is decoded once, in attributes as in texts.
  EXPECT_NE(nullptr, host->getServiceByNameId(id("a&lt;b")));
  // The sent text r&amp;#38;d gives r&#38;d. Decoding it a second time would give "r&d", and the
  // lookup would fail.
  EXPECT_NE(nullptr, host->getServiceByNameId(id("r&#38;d")));
  ASSERT_EQ(1u, host->serviceGroups.size());
  EXPECT_EQ(id("Gr\u00fcn"), host->serviceGroups.front()->nameid);
  EXPECT_TRUE(host->serviceGroups.front()->members.member(id("caf\u00e9")));
  EXPECT_TRUE(host->serviceGroups.front()->members.member(id("r&#38;d")));
  EXPECT_EQ(id("caf\u00e9"), state_->event.serviceNameId);
}

TEST_P(StatusReportTest, DeclaredEncodingsAreReadAsUtf8) {
  // Latin-1 bytes map to the code points of the same number, so 0xE9 becomes U+00E9. In UTF-8 each
  // byte of a bad sequence becomes its own U+FFFD: three for the surrogate ED A0 80, two for the
  // overlong C0 AF and four for F4 90 80 80, which lies above U+10FFFF. The lone E9 before a space
  // gives one.
  struct Case {
    std::string declaration;
    std::string name;  // as sent
    std::string expected;
  } cases[] = {
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", "caf\xe9 \xab\xbb",
       "caf\u00e9 \u00ab\u00bb"},
      {R"(<?xml version='1.0' encoding='latin1'?>)", "\xe0", "\u00e0"},
      {R"(<?xml version="1.0" encoding="US-ASCII"?>)", "caf\xe9", "caf\uFFFD"},
      {R"(<?xml version="1.0" encoding="UTF-8"?>)", "caf\u00e9", "caf\u00e9"},
      {R"(<?xml version="1.0"?>)", "caf\xe9 \xc3\xa9 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80",
       "caf\uFFFD \u00e9 \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD"},
      {"", "\xff\xfe", "\uFFFD\uFFFD"},
      // The byte-order mark XML allows before a document.
      {"\xEF\xBB\xBF"
       R"(<?xml version="1.0" encoding="UTF-8"?>)",
       "caf\u00e9", "caf\u00e9"},
      {"\xEF\xBB\xBF", "caf\u00e9", "caf\u00e9"},
      // The mark says UTF-8 whatever the declaration after it names.
      {"\xEF\xBB\xBF"
       R"(<?xml version="1.0" encoding="ISO-8859-1"?>)",
       "caf\u00e9", "caf\u00e9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.declaration + c.name);
    // The document is put together by hand because document() would place its own declaration at
    // the front, and these cases need theirs, or none.
    ASSERT_EQ("", read(c.declaration +
                       "<tavro id=\"agent-1\" version=\"5.30\" incarnation=\"1\">"
                       "<platform><name>" +
                       c.name +
                       "</name></platform><event><id>2</id>"
                       "<message>" +
                       c.name + "</message></event></tavro>"));
    // From the second case on the host is already cached and the incarnation is the same, so this
    // also needs the platform name to be taken from each report.
    EXPECT_EQ(c.expected, agent()->platformName);
    EXPECT_EQ(c.expected, state_->event.message.value_or("-"));
  }
}

TEST_P(StatusReportTest, ServiceGroupsAreFoundByNameWhateverTheOrderOfTheElements) {
  const std::string groups = R"(<servicegroups><servicegroup name="web"><service>nginx</service>
</servicegroup></servicegroups>)";
  const std::string services = R"(<services><service name="nginx"/></services>)";
  // The order is chosen so that a group is first met before its service exists, then met again
  // with the service known, and also alone. A reader that failed to find the earlier group would
  // add another on one of these rounds.
  for (const std::string &inner :
       {groups + services, groups + services, groups, groups + services, groups}) {
    ASSERT_EQ("", read(document(inner)));
    drain();
  }
  // Counts the stored groups afresh on each call, so that the same check can be repeated after the
  // new incarnation.
  auto rows = [&] { return ids("SELECT id FROM servicegroup").size(); };
  EXPECT_EQ(1u, rows());
  EXPECT_EQ(1u, ids("SELECT servicegroupid FROM groupedservices").size());
  EXPECT_EQ(1u, agent()->serviceGroups.size());
  // A new incarnation keeps the groups it names before its services.
  ASSERT_EQ("",
            read(document(groups + services, R"(id="agent-1" version="5.30" incarnation="2")")));
  drain();
  Hosts::WriteBorrow host = agent();
  ASSERT_EQ(1u, host->serviceGroups.size());
  // The group was read before the services of the new incarnation, so marking old content at that
  // later point would wrongly catch a group that the same report had just named.
  EXPECT_FALSE(host->serviceGroups.front()->flags & ServiceGroupObject::kDelete);
  EXPECT_TRUE(host->serviceGroups.front()->members.member(id("nginx")));
  host.giveBack();
  EXPECT_EQ(1u, rows());
}

TEST_P(StatusReportTest, ANewIncarnationGivesAGroupTheMembersItNamesWhateverTheOrder) {
  const std::string services = R"(<services><service name="nginx"/><service name="php"/>
</services>)";
  // Builds group "web" with a single member, so that two reports differ only in who belongs to it.
  auto groups = [](const char *member) {
    return std::string(R"(<servicegroups><servicegroup name="web"><service>)") + member +
           "</service></servicegroup></servicegroups>";
  };
  ASSERT_EQ("", read(document(groups("nginx") + services)));
  drain();
  // The agent restarts with php in place of nginx in the group, and again
  // with its groups after its services.
  struct Step {
    std::string inner;
    // Each step needs an incarnation other than the last one stored, which starts at the default
    // 100. With the same number the members would be added to and the old one would stay.
    const char *incarnation;
    const char *member;
    const char *gone;
  } steps[] = {{groups("php") + services, "101", "php", "nginx"},
               {services + groups("nginx"), "102", "nginx", "php"}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.inner);
    ASSERT_EQ("", read(document(step.inner, std::string(R"(id="agent-1" version="5.30" )") +
                                                "incarnation=\"" + step.incarnation + "\"")));
    drain();
    Hosts::WriteBorrow host = agent();
    ASSERT_EQ(1u, host->serviceGroups.size());
    // This reference points into the borrowed host, so it is used only before giveBack() below.
    const yurn::Bit &members = host->serviceGroups.front()->members;
    EXPECT_TRUE(members.member(id(step.member)));
    EXPECT_FALSE(members.member(id(step.gone)));
    host.giveBack();
    // The table has to hold exactly one row, which shows that the old member was deleted there and
    // not only dropped from the model.
    EXPECT_EQ(std::vector<long long>{id(step.member)},
              ids("SELECT service_nameid FROM groupedservices"));
  }
}

TEST_P(StatusReportTest, NamesTextsMessagesAndHostGroupsAreBounded) {
  // Two-byte characters, so that a cut in the middle of one shows.
  std::string longName;
  // 50000 characters of two bytes make the 100000 bytes that the log message names.
  for (int i = 0; i < 50000; i++) longName += "\u00e9";
  std::string hostGroups;
  for (int i = 0; i < 100; i++) hostGroups += "<name>group " + std::to_string(i) + "</name>";
  // The reader's warnings go to the standard error stream. The capture is taken back right after
  // the read, so the log checked below holds little else.
  testing::internal::CaptureStderr();
  ASSERT_EQ("", read(document("<platform><name>" + longName + "</name></platform><server>" +
                              "<localhostname>" + longName + "</localhostname></server>" +
                              "<services><service name=\"" + longName + "\"><program><output>" +
                              std::string(40000, 'o') + "</output></program></service>" +
                              "</services><event><id>2</id><message>" + std::string(1 << 20, 'm') +
                              "</message></event><hostgroups>" + hostGroups + "</hostgroups>")));
  std::string log = testing::internal::GetCapturedStderr();
  drain();
  Hosts::WriteBorrow host = agent();
  ASSERT_TRUE(host);
  // substr counts bytes, so 254 bytes are 127 whole characters. The platform name has its own
  // limit of 1024 bytes, or 512 characters.
  const std::string cutName = longName.substr(0, 254);
  EXPECT_EQ(cutName, names_->string(host->nameId).value_or("-"));
  EXPECT_EQ(longName.substr(0, 1024), host->platformName);
  const ServiceObject *service = host->getServiceByNameId(id(cutName));
  ASSERT_NE(nullptr, service);
  // Program output and event messages share one limit: 40000 bytes here and 1 << 20, or 1048576,
  // in the event are both cut to it.
  EXPECT_EQ(std::string(StatusReport::kMessageLength, 'o'),
            service->statistics(35, "")->data().text());
  EXPECT_EQ(std::string(StatusReport::kMessageLength, 'm'), state_->event.message.value_or("-"));
  ASSERT_EQ(StatusReport::kHostGroupsPerReport, state_->hostGroups.size());
  // The groups are numbered from 0, so with 64 kept the last is "group 63". The first ones are
  // kept and the rest dropped.
  EXPECT_EQ("group 63", state_->hostGroups.back());
  EXPECT_NE(std::string::npos,
            log.find("Status report from Tavro (tavroid=agent-1): name of 100000 bytes cut to 254"))
      << log;
  EXPECT_NE(std::string::npos, log.find("message of 1048576 bytes cut to 8192")) << log;
}

TEST_P(StatusReportTest, TimesOutsideTheEpochAndOverflowingCountsAreClamped) {
  testing::internal::CaptureStderr();
  ASSERT_EQ("", read(document(R"(<services><service name="fs"><type>0</type><monitor>1</monitor>
<timestamps><access>-5</access><change>99999999999999</change><modify>1600000000</modify>
</timestamps>
<read><operations><count>9223372036854775807</count></operations></read>
<write><operations><count>9223372036854775807</count></operations></write>
<servicetime><read>8</read><write>8</write><wait>0</wait><run>0</run></servicetime></service>
</services><event><id>2</id><collected_sec>-5</collected_sec><collected_usec>-1</collected_usec>
</event>)",
                              R"(id="agent-1" version="5.30" incarnation="-7")")));
  std::string log = testing::internal::GetCapturedStderr();
  // A collection time before the epoch is replaced by the receive time, which is a usable time for
  // the event.
  EXPECT_EQ(kReceived, state_->event.collectedSec);
  // The agent's time tells the event sent again.
  EXPECT_EQ(-5, state_->event.agentSec);
  EXPECT_EQ(0, state_->event.collectedUsec);
  Hosts::WriteBorrow host = agent();
  // A negative incarnation does not refuse the report; it is stored as 0 and logged.
  EXPECT_EQ(0, host->incarnation);
  const ServiceObject *fs = host->getServiceByNameId(id("fs"));
  EXPECT_EQ(0, fs->statistics(76, "")->data().llongValue());
  // The largest time kept is the last second of the year 9999 in UTC. The one below lies in range
  // and passes unchanged.
  EXPECT_EQ(253402300799, fs->statistics(77, "")->data().llongValue());
  EXPECT_EQ(1600000000, fs->statistics(78, "")->data().llongValue());
  // 16 ms over two counts of 2^53.
  EXPECT_DOUBLE_EQ(16.0 / std::ldexp(1.0, 54), fs->statistics(66, "")->data().slot(0).average);
  // Both counts were sent as 2^63 - 1, and adding them would overflow a signed 64-bit integer.
  // Each is first clamped to 2^53, so the sum is 2^54, which a double holds exactly.
  EXPECT_NE(std::string::npos, log.find("read operations count 9223372036854775807 out of range"))
      << log;
  EXPECT_NE(std::string::npos, log.find("(tavroid=agent-1): incarnation time -7 out of range"))
      << log;
  host.giveBack();
  ASSERT_EQ("", read(document("<event><id>2</id><collected_sec>" +
                              std::to_string(kReceived + 2 * 86400) + "</collected_sec></event>")));
  // A time two days ahead of the receive time is treated like one before the epoch: the event gets
  // the receive time, and the agent's own value is kept beside it.
  EXPECT_EQ(kReceived, state_->event.collectedSec);
  EXPECT_EQ(kReceived + 2 * 86400, state_->event.agentSec);
  ASSERT_EQ("", read(document("<event><id>2</id><collected_sec>" + std::to_string(kReceived + 60) +
                              "</collected_sec></event>")));
  EXPECT_EQ(kReceived + 60, state_->event.collectedSec);
  // A lead of 60 seconds is accepted as it stands. The agent's time is kept separately only when
  // it was replaced, so there is none here.
  EXPECT_EQ(std::nullopt, state_->event.agentSec);
}

TEST_P(StatusReportTest, AFilesystemServiceTimeCountsAMissingOperationCountAsNone) {
  ASSERT_EQ("", read(document(R"(<services>
<service name="reads"><type>0</type><read><operations><count>4</count></operations></read>
<servicetime><read>6</read><write>0</write><wait>1</wait><run>1</run></servicetime></service>
<service name="writes"><type>0</type><write><operations><count>2</count></operations></write>
<servicetime><read>0</read><write>3</write><wait>0</wait><run>1</run></servicetime></service>
<service name="idle"><type>0</type><read><operations><count>0</count></operations></read>
<servicetime><read>5</read></servicetime></service>
<service name="uncounted"><type>0</type><servicetime><read>5</read></servicetime></service>
</services>)")));
  Hosts::WriteBorrow host = agent();
  // Returns -1.0 when the service has no such statistic, a value no real average can take, so
  // "none stored" stays distinct from a stored 0.
  auto average = [&](const char *name) {
    const Statistics *st = host->getServiceByNameId(id(name))->statistics(66, "");
    return st ? st->data().slot(0).average : -1.0;
  };
  EXPECT_DOUBLE_EQ(2.0, average("reads"));   // 8 ms over 4 reads, no writes reported
  EXPECT_DOUBLE_EQ(2.0, average("writes"));  // 4 ms over 2 writes, no reads reported
  // A count of 0 was reported, so the average exists, but 5 ms over no operations must give 0 and
  // not a division by zero.
  EXPECT_DOUBLE_EQ(0.0, average("idle"));
  EXPECT_DOUBLE_EQ(-1.0, average("uncounted"));  // no count, no average
}

// TEST_P bodies run only through an instantiation. This one runs each test once for every dialect
// listed, so an expectation has to hold on all of them, including the tests that query the tables
// directly.
INSTANTIATE_TEST_SUITE_P(Databases, StatusReportTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
