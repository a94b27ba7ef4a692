// The map servlet behind a real connector with Basic login, over a cached
// model of three hosts on a scratch database: each dictionary and list as
// the API prints it, the cut to what each user may view, the whole map made
// of the same parts, and its error answers.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JsonSupport.hpp"
#include "ServletTestSupport.hpp"
#include "core/Config.hpp"
#include "core/GroupedHostObject.hpp"
#include "core/HostGroupObject.hpp"
#include "json/JSON.hpp"
#include "ostrane/MapServlet.hpp"

namespace ostrane {
namespace {

using test::basic;
using test::shaForm;
using yurn::test::Reply;

// The users: admin sees everything; viewer holds View on alpha and beta by
// name; grouper holds View on group web (alpha and gamma); the agent account
// tavro may view nothing.
const std::string kAdmin = basic("admin:secret");
const std::string kViewer = basic("viewer:secret");
const std::string kGrouper = basic("grouper:secret");
const std::string kAgent = basic("tavro:secret");

// The fixture's constructor derives its connection count from this number, 4 + 2 = 6 here, so
// raising the readers raises the connections with them.
constexpr int kReaders = 4;

// Hosts alpha (Linux x86_64), beta (Darwin arm64), gamma (Linux, no
// machine). Services: cpu (System) on alpha and beta, disk "root" as a
// Filesystem on alpha and a Directory on beta, nginx (Process) on alpha,
// ntp (Process) on gamma. Service groups: frontend on alpha and gamma,
// storage on beta. Group web holds alpha and gamma, group empty nobody.
std::string seed() {
  // One hash serves four accounts: users 7 and 8, which already exist and are only updated, and
  // the two inserted below. That is why each login header above can use the same password.
  const std::string sha = shaForm("secret");
  // Rows go in after the rows they refer to: names before hosts, hosts before services and groups,
  // roles before their rows. Rights follow a chain of ids. User 10 has role 21, whose row 31
  // carries permission 2 (View) and hosts 201 and 202. User 11 has role 22, whose row 32 carries
  // the same permission but names host group 601, so that user's hosts are whatever the group
  // holds at the time.
  return "UPDATE users SET password='" + sha +
         "' WHERE id IN (7, 8);"
         "INSERT INTO users (id, uname, password, email, imname, imtype) VALUES "
         "(10, 'viewer', '" +
         sha +
         "', 'viewer@example.com', 'viewer@chat.example', 'jabber'), "
         "(11, 'grouper', '" +
         sha +
         "', NULL, 'grouper@chat.example', 'Skype');"
         "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
         "(107, 'web'), (108, 'empty'), (111, 'cpu'), (112, 'disk \"root\"'), (113, 'nginx'), "
         "(114, 'ntp'), (121, 'frontend'), (122, 'storage');"
         "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description, "
         "platformname, platformmachine) VALUES "
         "(201, 101, 'a1', '10.0.0.1', 2812, 30, '', 'Linux', 'x86_64'), "
         "(202, 102, 'a2', '10.0.0.2', 2812, 30, '', 'Darwin', 'arm64'), "
         "(203, 103, 'a3', '10.0.0.3', 2812, 30, '', 'Linux', NULL);"
         "INSERT INTO service (id, nameid, hostid, type) VALUES (301, 111, 201, 5), "
         "(302, 112, 201, 0), (303, 113, 201, 3), (304, 111, 202, 5), (305, 112, 202, 1), "
         "(306, 114, 203, 3);"
         "INSERT INTO servicegroup (id, nameid, hostid) VALUES (401, 121, 201), (402, 122, 202), "
         "(403, 121, 203);"
         "INSERT INTO hostgroup (id, nameid) VALUES (601, 107), (602, 108);"
         "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 201, 0), (601, 203, 0);"
         "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
         "(21, 'viewers', NULL, 0, 1, 0), (22, 'groupers', NULL, 0, 1, 0);"
         "INSERT INTO rolerow (id, roleid) VALUES (31, 21), (32, 22);"
         "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2), (32, 2);"
         "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 201), (31, 202);"
         "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (32, 601);"
         "INSERT INTO userroles (userid, roleid) VALUES (10, 21), (11, 22);";
}

// Returns a copy of the fields, because the Flat they come from is a temporary that is gone when
// the call returns.
std::map<std::string, std::string> flat(const std::string &json) {
  return test::Flat(json).fields();
}

// Each test runs once per database dialect, against a servlet built on the seeded data. The tests
// go through HTTP: ask() returns the whole reply for any status, body() expects a 200 and hands
// back the text to compare.
class MapServletTest : public test::ServletFixture {
 protected:
  // One connection for each concurrent reader and the model's own.
  MapServletTest() : ServletFixture(seed(), kReaders + 2) {}

  // The base SetUp comes first and may skip the test or fail fatally. Either one returns only from
  // the base function, so the state has to be tested here before the fixture's members are used.
  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The servlet is registered twice, as two instances built from the same fixture objects, so
    // each path can be asked with or without the /api/2 prefix. The tests mix both forms on
    // purpose of coverage: an answer must not depend on the prefix.
    serve(path(), {"/map/*", "/api/*"}, [this](yurn::Context &root) {
      for (const char *pattern : {"/map/*", "/api/2/map/*"})
        root.addServlet("MapServlet", pattern,
                        std::make_unique<MapServlet>(*runner_, *access_, manager_->hosts(),
                                                     manager_->hostGroups(), *names_));
    });
  }

  // Both as and extra are raw header text joined without a separator, so an extra header has to
  // bring its own line ending, as the gzip request below does.
  Reply ask(const std::string &path, const std::string &as = kAdmin,
            const std::string &method = "GET", const std::string &extra = "") {
    return request(method, path, as + extra);
  }

  // The body of a 200 answer.
  std::string body(const std::string &path, const std::string &as = kAdmin) {
    Reply reply = ask(path, as);
    // This check does not stop the test: after a wrong status the body is still returned, so the
    // caller's comparison fails as well and shows what the servlet answered.
    EXPECT_EQ(200, reply.status) << path << ": " << reply.body;
    return reply.body;
  }
};

// One request and its exact answer. The login is held by pointer, which stays valid because it
// points at the constants at the top, and these live as long as the program.
struct Case {
  const char *path;
  const std::string *as;
  const char *expected;
};

TEST_P(MapServletTest, CodeTablesPrintEachCodeAsAQuotedString) {
  // Answers are compared as text, so entry order and quoting count too. The code tables are the
  // same for every login used here, even the agent that may view nothing. Path parts match in any
  // case: Id/STATETYPE is answered under "id" and "statetype". A path that names no table gives an
  // empty map with status 200, not an error. The name form swaps key and value but keeps the order
  // of the codes, so "today" comes before "now".
  const Case cases[] = {
      {"/map/id/permission", &kAdmin,
       R"({"map":{"id":{"permission":{"1":"Collector access","2":"View","4":"Service Actions"}}}})"},
      {"/api/2/map/name/hoststatus", &kViewer,
       R"({"map":{"name":{"hoststatus":{"Active":"0","Inactive":"1","Ignored":"2"}}}})"},
      {"/map/Id/STATETYPE", &kAgent,
       R"({"map":{"id":{"statetype":{"0":"Succeeded","1":"Failed","2":"Changed"}}}})"},
      {"/map/name/operator", &kAdmin, R"({"map":{"name":{"operator":{"any":"0","none":"1"}}}})"},
      {"/map/id/action", &kAdmin,
       R"({"map":{"id":{"action":{"0":"Send mail to user","1":"Send mail to address",)"
       R"("2":"Send instant message to user","3":"Send instant message to address",)"
       R"("4":"Execute program"}}}})"},
      {"/map/id/servicetype", &kAdmin,
       R"({"map":{"id":{"servicetype":{"0":"Filesystem","1":"Directory","2":"File",)"
       R"("3":"Process","4":"Host","5":"System","6":"Fifo","7":"Program","8":"Net"}}}})"},
      {"/map/name/range", &kAdmin,
       R"({"map":{"name":{"range":{"today":"0","now":"1","hour":"2","day":"3","week":"4",)"
       R"("month":"5","3 months":"6","6 months":"7","year":"8","3 years":"9","all":"10",)"
       R"("custom":"11","none":"12"}}}})"},
      {"/map/", &kAdmin, R"({"map":{}})"},
      {"/map/list", &kAdmin, R"({"map":{}})"},
      {"/api/2/map/user/x", &kAdmin, R"({"map":{}})"},
      {"/map/user/remote", &kViewer, R"({"map":{"remote-user":"viewer"}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, body(c.path, *c.as));
  }

  std::map<std::string, std::string> statistics = flat(body("/map/id/statisticstype"));
  // The size is taken before the lookups below, since operator[] on a map adds an empty entry for
  // a missing key and would change the count.
  EXPECT_EQ(80u, statistics.size());
  EXPECT_EQ(R"("load average")", statistics["map.id.statisticstype.0"]);
  EXPECT_EQ(R"("cpu usage user [%]")", statistics["map.id.statisticstype.1"]);
}

TEST_P(MapServletTest, ModelDictionariesHoldWhatTheUserMayView) {
  // Platform and machine ids are not stored anywhere; they are positions in the sorted list of
  // distinct values the user may view. Linux is therefore 1 for admin, after Darwin, but 0 for
  // grouper, who sees no Darwin host. Gamma has no machine and adds no entry. Viewing a member
  // host does not reveal its group: viewer sees alpha but gets no host groups.
  const Case cases[] = {
      {"/map/id/host", &kAdmin,
       R"({"map":{"id":{"host":{"201":"alpha","202":"beta","203":"gamma"}}}})"},
      {"/map/id/host", &kViewer, R"({"map":{"id":{"host":{"201":"alpha","202":"beta"}}}})"},
      {"/map/name/host", &kGrouper, R"({"map":{"name":{"host":{"alpha":"201","gamma":"203"}}}})"},
      {"/map/id/host", &kAgent, R"({"map":{"id":{"host":{}}}})"},
      {"/map/name/hostgroup", &kAdmin,
       R"({"map":{"name":{"hostgroup":{"web":"601","empty":"602"}}}})"},
      {"/map/id/hostgroup", &kViewer, R"({"map":{"id":{"hostgroup":{}}}})"},
      {"/map/id/hostgroup", &kGrouper, R"({"map":{"id":{"hostgroup":{"601":"web"}}}})"},
      {"/map/id/hostplatform", &kAdmin,
       R"({"map":{"id":{"hostplatform":{"0":"Darwin","1":"Linux"}}}})"},
      {"/map/name/hostplatform", &kGrouper, R"({"map":{"name":{"hostplatform":{"Linux":"0"}}}})"},
      {"/map/id/hostplatform", &kAgent, R"({"map":{"id":{"hostplatform":{}}}})"},
      {"/map/name/hostmachine", &kViewer,
       R"({"map":{"name":{"hostmachine":{"arm64":"0","x86_64":"1"}}}})"},
      {"/map/id/hostmachine", &kGrouper, R"({"map":{"id":{"hostmachine":{"0":"x86_64"}}}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + *c.as);
    EXPECT_EQ(c.expected, body(c.path, *c.as));
  }
}

TEST_P(MapServletTest, ServiceListsJoinTheTypesOfANameAndKeepToViewableHosts) {
  const std::string cpu = R"({"id":"111","name":"cpu","typeid":["5"]})";
  // A service name appears once, with the distinct types it has on the hosts that count. The disk
  // is type 0 on alpha and 1 on beta, which gives both, while cpu is type 5 on both hosts and
  // lists it once. In these raw strings the backslash is part of the expected JSON.
  const std::string diskBoth = R"({"id":"112","name":"disk \"root\"","typeid":["0","1"]})";
  const std::string diskAlpha = R"({"id":"112","name":"disk \"root\"","typeid":["0"]})";
  const std::string diskBeta = R"({"id":"112","name":"disk \"root\"","typeid":["1"]})";
  const std::string nginx = R"({"id":"113","name":"nginx","typeid":["3"]})";
  const std::string ntp = R"({"id":"114","name":"ntp","typeid":["3"]})";
  const std::string frontend = R"({"id":"121","name":"frontend"})";
  const std::string storage = R"({"id":"122","name":"storage"})";
  // The rows fix how the filters combine. With both parameters hostid wins: 202 with group 601
  // gives beta's services although beta is not in that group. An empty hostid counts as absent, so
  // the group applies. A host or group that is unknown or not viewable gives empty lists, and
  // viewer gets nothing for group 601 even though alpha, one of its members, is viewable.
  struct ListCase {
    const char *query;
    const std::string *as;
    std::string services;
    std::string groups;
  } cases[] = {
      {"", &kAdmin, cpu + "," + diskBoth + "," + nginx + "," + ntp, frontend + "," + storage},
      {"", &kViewer, cpu + "," + diskBoth + "," + nginx, frontend + "," + storage},
      {"", &kGrouper, cpu + "," + diskAlpha + "," + nginx + "," + ntp, frontend},
      {"", &kAgent, "", ""},
      {"?hostid=202", &kAdmin, cpu + "," + diskBeta, storage},
      {"?hostid=202", &kViewer, cpu + "," + diskBeta, storage},
      {"?hostid=203", &kViewer, "", ""},
      {"?hostid=999", &kAdmin, "", ""},
      {"?hostgroupid=601", &kAdmin, cpu + "," + diskAlpha + "," + nginx + "," + ntp, frontend},
      {"?hostgroupid=601", &kGrouper, cpu + "," + diskAlpha + "," + nginx + "," + ntp, frontend},
      {"?hostgroupid=601", &kViewer, "", ""},
      {"?hostgroupid=602", &kAdmin, "", ""},
      {"?hostid=202&hostgroupid=601", &kAdmin, cpu + "," + diskBeta, storage},
      {"?hostid=&hostgroupid=601", &kGrouper, cpu + "," + diskAlpha + "," + nginx + "," + ntp,
       frontend},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(std::string(c.query) + " as " + *c.as);
    EXPECT_EQ(R"({"map":{"service":[)" + c.services + "]}}",
              body(std::string("/map/service") + c.query, *c.as));
    EXPECT_EQ(R"({"map":{"servicegroup":[)" + c.groups + "]}}",
              body(std::string("/api/2/map/servicegroup") + c.query, *c.as));
  }
}

// Users come sorted by name, not id, and their ids are bare numbers, unlike the quoted ids of the
// other lists. A missing mail prints as an empty string, and so does the im address of grouper,
// whose type is Skype. A user who is not an administrator gets an empty list with status 200
// rather than a refusal.
TEST_P(MapServletTest, UserListIsForAdministratorsOnly) {
  EXPECT_EQ(
      R"({"map":{"user":[{"id":7,"name":"admin","mail":"","im":""},)"
      R"({"id":11,"name":"grouper","mail":"","im":""},)"
      R"({"id":8,"name":"tavro","mail":"","im":""},)"
      R"({"id":10,"name":"viewer","mail":"viewer@example.com","im":"viewer@chat.example"}]}})",
      body("/map/user"));
  EXPECT_EQ(R"({"map":{"user":[]}})", body("/map/user", kViewer));
}

TEST_P(MapServletTest, EventListOffersTheEventsOfTheChosenServiceTypes) {
  // Each query is paired with the mask it should amount to. Type n sets bit n and repeated
  // parameters add up; 99 and -1 lie outside the table and add no bit, so the third row leaves
  // only bit 3. Type 9 is one past the last type, 8, and leaves an empty mask that matches no
  // event.
  struct EventCase {
    const char *query;
    std::uint32_t types;  // the service-type mask every listed event must share
  } cases[] = {
      {"", ~0u},
      {"?servicetypeid=8", 1u << 8},
      {"?servicetypeid=3&servicetypeid=99&servicetypeid=-1", 1u << 3},
      {"?servicetypeid=9", 0},
  };
  for (const EventCase &c : cases) {
    SCOPED_TRACE(c.query);
    std::map<std::string, std::string> answer = flat(body(std::string("/map/event") + c.query));
    // The expected count comes from the configuration table itself. Rows whose value is not
    // exactly one bit are left out, so an entry for no event or for several at once must not be
    // listed.
    int expected = 0;
    for (const Config::EventType &row : Config::events())
      if (std::has_single_bit(row.bit) && (row.serviceTypes & c.types)) expected++;
    int listed = 0;
    std::uint32_t previous = 0;
    // Flat numbers array elements from 0, so the first index without an id marks the end of the
    // list and leaves its length in listed.
    for (;; listed++) {
      std::string at = "map.event." + std::to_string(listed);
      if (!answer.count(at + ".id")) break;
      std::string id = answer[at + ".id"];
      // Flat keeps the quotes of a string, so the first and last characters are cut off before the
      // conversion: "8388608" in quotes becomes the number 8388608.
      std::uint32_t event = std::stoul(id.substr(1, id.size() - 2));
      // Strict increase also rules out duplicates, so the count checked after the loop cannot be
      // reached by listing one event twice. As previous starts at 0, an id of 0 fails too.
      EXPECT_GT(event, previous) << "in increasing order";
      previous = event;
      EXPECT_NE(0u, Config::getEventServiceMap(event) & c.types) << id;
      EXPECT_EQ('"' + std::string(Config::getDescriptionEvent(event, -1)) + '"',
                answer[at + ".name"]);
    }
    EXPECT_EQ(expected, listed);
  }
  // The network interface events are offered for network services.
  EXPECT_NE(std::string::npos,
            body("/map/event?servicetypeid=8").find(R"({"id":"8388608","name":"Link"})"));
  EXPECT_EQ(R"({"map":{"event":[]}})", body("/map/event?servicetypeid=9"));
}

TEST_P(MapServletTest, WholeMapIsMadeOfTheSameParts) {
  // Cuts the wrapping off a partial answer by dropping head characters in front and tail
  // characters at the end, so that the rest can be pasted into the expected whole map.
  auto inner = [&](const std::string &path, std::size_t head, std::size_t tail) {
    std::string whole = body(path);
    return whole.substr(head, whole.size() - head - tail);
  };
  // The common opening is 8 characters long. For the id and name parts another 6 and 8 characters
  // go, their key with its colon and brace, along with three closing braces. The list parts keep
  // their key and lose only the two outer braces.
  const std::size_t head = std::string(R"({"map":{)").size();
  std::string expected = R"({"map":{"id":{)" + inner("/map/id", head + 6, 3) + R"(},"name":{)" +
                         inner("/map/name", head + 8, 3) + "}," + inner("/map/event", head, 2) +
                         "," + inner("/map/user", head, 2) + "," + inner("/map/service", head, 2) +
                         "," + inner("/map/servicegroup", head, 2) + "}}";
  EXPECT_EQ(expected, body("/api/2/map"));
  // Guards against a match of empty parts: if the partial answers held nothing, the comparison
  // above could still succeed.
  EXPECT_NE(std::string::npos, expected.find(R"("permission":{"1":"Collector access")"));

  std::map<std::string, std::string> map = flat(expected);
  const char *keys[] = {"range",      "servicetype",  "statisticstype", "statetype",
                        "action",     "operator",     "host",           "hostgroup",
                        "hoststatus", "hostplatform", "hostmachine",    "permission"};
  // The name half repeats the same table keys, so the text is cut where it begins; otherwise a
  // table missing from the id half could be found there.
  std::string idPart = expected.substr(0, expected.find(R"(,"name":{)"));
  std::size_t at = 0;
  for (const char *key : keys) {
    // Each search starts where the last key was found, so the keys must appear in the listed
    // order. The closing quote and the brace keep "host" from matching "hostgroup". Once a key is
    // missing, at is npos and the remaining searches fail as well.
    at = idPart.find(std::string("\"") + key + "\":{", at);
    EXPECT_NE(std::string::npos, at) << key << " in its place";
  }
  EXPECT_EQ(R"("alpha")", map["map.id.host.201"]);
  EXPECT_EQ(R"("601")", map["map.name.hostgroup.web"]);
  EXPECT_EQ(R"("admin")", map["map.user.0.name"]);

  // The viewer's map leaves out what the viewer may not see.
  std::map<std::string, std::string> viewer = flat(body("/map", kViewer));
  // Absence is tested with count(), which adds nothing to the map. Viewer's services are cpu, disk
  // and nginx at indexes 0 to 2, so a missing index 3 shows that ntp, which runs only on gamma,
  // was left out.
  EXPECT_EQ(0u, viewer.count("map.id.host.203"));
  EXPECT_EQ(0u, viewer.count("map.user.0.name"));
  EXPECT_EQ(R"("nginx")", viewer["map.service.2.name"]);
  EXPECT_EQ(0u, viewer.count("map.service.3.name"));
}

TEST_P(MapServletTest, AnswersPostLikeGetAndRefusesBadNumbersAsJson) {
  Reply post = ask("/map/name/operator", kAdmin, "POST");
  EXPECT_EQ(200, post.status);
  EXPECT_EQ(R"({"map":{"name":{"operator":{"any":"0","none":"1"}}}})", post.body);

  // A number the address holds that the map cannot take is the asker's
  // error, answered the same each time: 400, never an exception's 500.
  struct ErrorCase {
    // The message repeats the decoded value, then escapes it for HTML: %3C2 arrives as a less-than
    // sign and 2, and is printed as &lt;2. An empty servicetypeid is an error, unlike an empty
    // hostid, and 4294967296 is refused because it is 2 to the 32nd, one more than 32 bits can
    // hold. The whole map reads servicetypeid for its event part, so a bad value there fails the
    // entire answer.
    const char *path;
    const char *expected;
  } cases[] = {
      {"/map/service?hostid=abc",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: abc"})"},
      {"/api/2/map/service?hostid=1.5",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: 1.5"})"},
      {"/map/service?hostid=-201",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: -201"})"},
      {"/map/service?hostid=99999999999999999999",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: 99999999999999999999"})"},
      {"/map/servicegroup?hostgroupid=%3C2",
       R"({"error":"ServletException: Invalid &#39;hostgroupid&#39; parameter: &lt;2"})"},
      {"/map/servicegroup?hostgroupid=-1",
       R"({"error":"ServletException: Invalid &#39;hostgroupid&#39; parameter: -1"})"},
      {"/map/event?servicetypeid=",
       R"({"error":"ServletException: Invalid &#39;servicetypeid&#39; parameter:"})"},
      {"/map/event?servicetypeid=4294967296",
       R"({"error":"ServletException: Invalid &#39;servicetypeid&#39; parameter: 4294967296"})"},
      {"/map?servicetypeid=x",
       R"({"error":"ServletException: Invalid &#39;servicetypeid&#39; parameter: x"})"},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.path);
    for (const char *method : {"GET", "POST"}) {
      Reply reply = ask(c.path, kAdmin, method);
      EXPECT_EQ(400, reply.status) << method;
      EXPECT_EQ(c.expected, reply.body) << method;
    }
  }
  // Numbers it does take: a type outside the table adds nothing, and a
  // host that does not exist is one the user may not view.
  EXPECT_EQ(R"({"map":{"event":[]}})", body("/map/event?servicetypeid=-1"));
  EXPECT_EQ(R"({"map":{"service":[]}})", body("/map/service?hostid=0"));
  EXPECT_EQ(R"({"map":{"servicegroup":[]}})", body("/map/servicegroup?hostgroupid=999"));

  // Only the status and the encoding header are checked here; the content of the whole map is
  // covered by the test above.
  Reply gzip = ask("/map", kAdmin, "GET", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(200, gzip.status);
  EXPECT_EQ("gzip", gzip.header("Content-Encoding"));
}

TEST_P(MapServletTest, AnswersStayWholeWhileGroupMembersChange) {
  // Beta joins and leaves group web while grouper asks; each answer is one of
  // the two states, never a mix or a failure.
  const std::string hostsWith =
      R"({"map":{"id":{"host":{"201":"alpha","202":"beta","203":"gamma"}}}})";
  const std::string hostsWithout = R"({"map":{"id":{"host":{"201":"alpha","203":"gamma"}}}})";
  // Beta's cpu has the same type as alpha's, so the only trace beta leaves in the service list is
  // type 1 on the disk. Grouper's View right comes from the group, so each change moves both what
  // the filter selects and what grouper may see.
  const std::string servicesWith =
      R"({"map":{"service":[{"id":"111","name":"cpu","typeid":["5"]},)"
      R"({"id":"112","name":"disk \"root\"","typeid":["0","1"]},)"
      R"({"id":"113","name":"nginx","typeid":["3"]},{"id":"114","name":"ntp","typeid":["3"]}]}})";
  const std::string servicesWithout =
      R"({"map":{"service":[{"id":"111","name":"cpu","typeid":["5"]},)"
      R"({"id":"112","name":"disk \"root\"","typeid":["0"]},)"
      R"({"id":"113","name":"nginx","typeid":["3"]},{"id":"114","name":"ntp","typeid":["3"]}]}})";
  std::atomic<bool> done{false};
  std::atomic<int> toggles{0};
  std::thread writer([&] {
    while (!done) {
      // The borrow lives for one pass of the loop and ends before the next is taken, which gives
      // the readers' requests a chance to get in between changes.
      HostGroups::WriteBorrow web = manager_->hostGroups().getForWrite(601);
      // If the group cannot be borrowed at the first try, toggles stays 0 and the last check
      // fails, so the test cannot pass without any change having been made.
      if (!web) return;
      if (web->hasHost(202))
        web->members.erase(202);
      else
        web->addHost(202, GroupedHostObject::kWeb);
      toggles++;
    }
  });
  std::vector<std::thread> readers;
  // Readers count mismatches in an atomic, and the main thread checks the total once they have
  // finished. An error answer matches neither expected text, so it counts as wrong without a look
  // at its status.
  std::atomic<int> wrong{0};
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 15; i++) {
        std::string hosts = yurn::test::ask(port_, "GET", "/map/id/host", kGrouper).body;
        std::string services =
            yurn::test::ask(port_, "GET", "/map/service?hostgroupid=601", kGrouper).body;
        // The two answers are judged separately: the group may change between the two requests, so
        // hosts from one state and services from the other are allowed.
        if (hosts != hostsWith && hosts != hostsWithout) wrong++;
        if (services != servicesWith && services != servicesWithout) wrong++;
      }
    });
  }
  // The order matters. The readers finish while the writer is still changing the group; only then
  // is done set, and the writer, which loops until it sees that, can be joined. Joining it before
  // setting done would wait forever.
  for (std::thread &reader : readers) reader.join();
  done = true;
  writer.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(toggles.load(), 0);
}

// Runs the whole suite once for each dialect that allDialects() returns, with DialectName
// supplying the suffix that tells the runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Dialects, MapServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
