// The events report behind a real connector with Basic login, over seeded
// events on three hosts: the administrator sees all of them, "viewer" and
// "o'neil" only the events of hosts 101 and 102, "mixed" those of host 102
// and of the members of group 302 (host 103), "grouped" those of group 302's
// members. The answers are compared as whole texts, so that every field and
// the exact layout count.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServletTestSupport.hpp"
#include "core/HostGroupObject.hpp"
#include "ostrane/EventsServlet.hpp"

namespace ostrane {
namespace {

// The status of an answer with body: 200 for a list or record; an error
// says by its status whether asking again can change it (a refusal of the
// user, of an event that does not exist, of a value the address holds) or
// not.
int statusOf(const std::string &body) {
  // rfind with position 0 tests the start of the text alone, so an event message that quotes an
  // error further in still counts as a list or record.
  if (body.rfind(R"({"error":)", 0) != 0) return 200;
  if (body.find("Permission denied") != std::string::npos) return 403;
  // The apostrophe is searched in its HTML-escaped form because error texts carry it that way; a
  // plain one would match nothing and turn these answers into 400.
  if (body.find("doesn&#39;t exist") != std::string::npos) return 404;
  // The rest refuse what the user sent.
  return 400;
}

using test::basic;
using yurn::test::Reply;

// The summary covers the 86400 seconds before this moment, so its expected texts start at 1800100
// - 86400 = 1713700. Changing this value means recomputing each expected slot as well.
constexpr long long kNow = 1800100;  // 100 s into a half-hour slot
// The latest event time, 1000300, lies well before the summary's start at 1713700, so the
// summary's expected counts can come from the seeded statistics rows and not from these events.
constexpr long long kT = 1000000;    // the events' base time

// Each of these is a complete header line with its line end, as some tests append a further header
// straight after it.
const std::string kAsAdmin = basic("admin:secret");
const std::string kAsViewer = basic("viewer:secret");
const std::string kAsOneil = basic("o'neil:secret");
const std::string kAsAgent = basic("tavro:secret");  // may view no host
const std::string kAsMixed = basic("mixed:secret");
const std::string kAsGrouped = basic("grouped:secret");

// Builds one SQL script that the fixture hands to its base. Rows that others refer to come before
// them, such as names before hosts and roles before their rows. The expected texts of the tests
// repeat these values by hand, so a changed row has to be changed there too.
std::string seed() {
  const std::string password = test::shaForm("secret");
  const std::string t = std::to_string(kT);
  // Event and note times count from kT: at(100) is "1000100", the date of event 401.
  auto at = [](long long offset) { return std::to_string(kT + offset); };
  // Statistics times count from kNow, with negative offsets for the past: slot(-3590) is
  // "1796510".
  auto slot = [](long long offset) { return std::to_string(kNow + offset); };
  // Role row 21 names hosts 101 and 102 and serves users 9 and 10; row 24 joins host 102 with
  // group 302, and row 25 has group 302 alone. Events 403 and 404 share a second, and the 5
  // microseconds of 404 decide their order. Event 402 is the inactive one, and 404 has both its
  // flag and its row in eventnotice set.
  return "UPDATE users SET password='" + password +
         "' WHERE id IN (7, 8);"
         "INSERT INTO users (id, uname, password) VALUES (9, 'viewer', '" +
         password + "'), (10, 'o''neil', '" + password + "'), (11, 'mixed', '" + password +
         "'), (12, 'grouped', '" + password +
         "');"
         "INSERT INTO roles (id, role, description, admin, active, builtin) "
         "VALUES (20, 'viewers', '', 0, 1, 0), (22, 'mixed', '', 0, 1, 0),"
         " (23, 'grouped', '', 0, 1, 0);"
         "INSERT INTO rolerow (id, roleid) VALUES (21, 20), (24, 22), (25, 23);"
         "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (21, 101), (21, 102), (24, 102);"
         "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (24, 302), (25, 302);"
         "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (21, 2), (24, 2), (25, 2);"
         "INSERT INTO userroles (userid, roleid) VALUES (9, 20), (10, 20), (11, 22), (12, 23);"
         "INSERT INTO name (id, name) VALUES (201, 'alpha'), (202, 'beta'), (203, 'gamma'),"
         " (211, 'cpu'), (212, 'disk'), (213, 'web \"x\"'), (221, 'load'), (231, 'racks'),"
         " (232, 'edge');"
         "INSERT INTO host (id, nameid, tavroid) VALUES (101, 201, 't1'), (102, 202, 't2'),"
         " (103, 203, 't3');"
         "INSERT INTO hostgroup (id, nameid) VALUES (301, 231), (302, 232);"
         "INSERT INTO groupedhost (groupid, hostid) VALUES (301, 101), (301, 103), (302, 103);"
         "INSERT INTO servicegroup (id, nameid, hostid) VALUES (311, 221, 101);"
         "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (311, 211);"
         "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype,"
         " event, state, action, message, active, hasnotice) VALUES"
         " (401, 101, " +
         at(100) +
         ", 0, 211, 5, 2, 1, 1, 'cpu high', 1, 0),"
         " (402, 102, " +
         at(200) +
         ", 0, 212, 0, 2, 0, 0, 'disk ok \"quoted\" \\ back', 0, 0),"
         " (403, 103, " +
         at(300) +
         ", 0, 213, 5, 2, 2, 1, 'web <changed>', 1, 0),"
         " (404, 101, " +
         at(300) +
         ", 5, 212, 5, 2, 1, 1, 'disk full', 1, 1),"
         " (405, 102, " +
         at(50) +
         ", 0, 211, 5, 2, 1, 1, 'cpu again', 1, 0);"
         "INSERT INTO eventnotice (eventid, date, uname, notice) VALUES"
         " (404, " +
         at(400) +
         ", 'admin', 'looking \"into\" it');"
         "INSERT INTO statistics_events (timeframe, hostid, state, count) VALUES"
         " (" +
         slot(-3590) + ", 101, 1, 2), (" + slot(-3580) +
         ", 102, 1, 3),"
         " (" +
         slot(-100) + ", 103, 2, 4), (" + slot(-1700) +
         ", 101, 1, 1),"
         " (" +
         slot(-90000) + ", 101, 1, 9);";
}

// The list's record of each seeded event.
std::string record(int id) {
  // The field "eventtype" carries the event's state column, not its event column, which is 2 in
  // every seeded row: 402 shows 0, 401 shows 1 and 403 shows 2. "note" carries hasnotice.
  switch (id) {
    case 401:
      return R"({"id":401,"date":"1000100","hostname":"alpha","hostid":101,"servicename":"cpu","servicenameid":211,"event":"cpu high","eventtype":1,"note":0})";
    // The quotes and the backslash of the message have to arrive escaped for JSON.
    case 402:
      return R"({"id":402,"date":"1000200","hostname":"beta","hostid":102,"servicename":"disk","servicenameid":212,"event":"disk ok \"quoted\" \\ back","eventtype":0,"note":0})";
    // Angle brackets stay as they are in a record, whereas error texts have their special
    // characters HTML-escaped.
    case 403:
      return R"({"id":403,"date":"1000300","hostname":"gamma","hostid":103,"servicename":"web \"x\"","servicenameid":213,"event":"web <changed>","eventtype":2,"note":0})";
    case 404:
      return R"({"id":404,"date":"1000300","hostname":"alpha","hostid":101,"servicename":"disk","servicenameid":212,"event":"disk full","eventtype":1,"note":1})";
    case 405:
      return R"({"id":405,"date":"1000050","hostname":"beta","hostid":102,"servicename":"cpu","servicenameid":211,"event":"cpu again","eventtype":1,"note":0})";
  }
  // An id without a seeded event gives a text that no answer contains, so a mistake in a test's id
  // list shows up as a failed comparison.
  return "?";
}

// A whole list answer.
std::string listed(std::vector<int> ids, int total, int pageSize = 15, int start = 0,
                   const char *sort = "date", const char *dir = "desc") {
  // The defaults describe the answer to a request without paging or sorting parameters: 15 a page,
  // newest first.
  std::string out = "{\"records\":[";
  for (std::size_t i = 0; i < ids.size(); i++) out += (i ? "," : "") + record(ids[i]);
  // The number returned is the length of ids, while total counts the matches before paging. For
  // listed({403, 402}, 5, 2, 1) the tail says pageSize 2, recordsReturned 2, totalRecords 5 and
  // startIndex 1.
  return out + "],\"pageSize\":" + std::to_string(pageSize) +
         ",\"recordsReturned\":" + std::to_string(ids.size()) +
         ",\"totalRecords\":" + std::to_string(total) + ",\"startIndex\":" + std::to_string(start) +
         ",\"sort\":\"" + sort + "\",\"dir\":\"" + dir + "\"}";
}

// Serves the real servlet from a scratch document directory, on a database filled by seed(). The
// clock is fixed and the two pages are stubs, so that whole answers can be compared as text.
class EventsServletTest : public test::ServletFixture {
 protected:
  EventsServletTest() : ServletFixture(seed(), 2) {}

  void SetUp() override {
    // Comes first because the code below uses the scratch path, access_ and pool_ of the base.
    ServletFixture::SetUp();
    // A skip or a fatal failure in the base's SetUp returns from that function alone, so this one
    // has to stop by itself before it uses what may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/reports/events");
    // The stub prints its own name and the user id given to it, so one comparison shows which page
    // was served and for whom: "index user=9" for the viewer.
    yurn::test::writeFile(docs + "/reports/events/index.csp",
                          "index user=<?cs var:Request.Param.RemoteUserId ?>");
    yurn::test::writeFile(docs + "/reports/events/details.csp",
                          "details user=<?cs var:Request.Param.RemoteUserId ?>");
    serve(docs, {"/reports/*"}, [this](yurn::Context &root) {
      // The clock is passed in as a function that returns kNow; with the real time, the summary's
      // range and the date of a new note would differ on every run.
      root.addServlet("EventsServlet", "/reports/events/*",
                      std::make_unique<EventsServlet>(*access_, *pool_, [] { return kNow; }));
    });
  }

  // path may carry a query string, and as is the header text that logs the user in; an empty one
  // sends no login.
  Reply get(const std::string &path, const std::string &as) {
    return request("GET", "/reports/events" + path, as);
  }
  Reply post(const std::string &path, const std::string &as, const std::string &body) {
    return postForm("/reports/events" + path, as, body);
  }
};

// Rows are compared in order, as paging depends on it: with startindex counted from 0,
// startindex=1 and results=2 skip 404 and give 403 and 402. The answer repeats sort and direction
// in their normal form, so "ascending" comes back as "asc" and "notes" as "note". A repeated
// hostid widens the choice, while different filters narrow it together.
TEST_P(EventsServletTest, ListFiltersSortsAndPagesWhatTheUserMaySee) {
  // The filter eventtype tests the event column, unlike the record's field of that name, so
  // eventtype=2 also finds events of state 1. A service group is chosen by its name's id, 221, and
  // not by its own id 311, and it matches the service on any host, hence 405 of host 102. A host
  // group is chosen by its own id, 301.
  struct Case {
    const std::string &as;
    const char *query;
    std::string body;
  } cases[] = {
      {kAsAdmin, "", listed({404, 403, 402, 401, 405}, 5)},
      {kAsViewer, "", listed({404, 402, 401, 405}, 4)},
      {kAsAgent, "", listed({}, 0)},
      {kAsAdmin, "?results=2&startindex=1", listed({403, 402}, 5, 2, 1)},
      {kAsViewer, "?results=2&startindex=3", listed({405}, 4, 2, 3)},
      {kAsAdmin, "?sort=Event&dir=ascending",
       listed({405, 401, 404, 402, 403}, 5, 15, 0, "event", "asc")},
      {kAsViewer, "?sort=notes&dir=D&results=1", listed({404}, 4, 1, 0, "note")},
      {kAsAdmin, "?hostid=101&hostid=103", listed({404, 403, 401}, 3)},
      {kAsViewer, "?hostid=102", listed({402, 405}, 2)},
      {kAsAdmin, "?state=1&servicenameid=211", listed({401, 405}, 2)},
      {kAsAdmin, "?datefrom=1000100&dateto=1000250", listed({402, 401}, 2)},
      {kAsAdmin, "?hostgroupid=301", listed({404, 403, 401}, 3)},
      {kAsViewer, "?hostgroupid=301", listed({404, 401}, 2)},
      {kAsAdmin, "?servicegroupid=221", listed({401, 405}, 2)},
      {kAsAdmin, "?hostgroupid=301&servicegroupid=221", listed({401}, 1)},
      {kAsAdmin, "?active=1&eventtype=2&servicetype=5", listed({404, 403, 401, 405}, 4)},
      {kAsAdmin, "?active=7&state=", listed({404, 403, 402, 401, 405}, 5)},
      // A number is the whole value: one with text after its digits is
      // none, and never reaches SQL.
      {kAsAdmin, "?active=2&hostid=101%27%20OR%20%271%27=%271",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: )"
       R"(101&#39; OR &#39;1&#39;=&#39;1"})"},
      {kAsAdmin, "?active=2&startindex=1x",
       R"({"error":"ServletException: Invalid &#39;startindex&#39; parameter: 1x"})"},
      {kAsViewer, "?hostid=103", R"({"error":"ServletException: Permission denied for host 103"})"},
      // A paging value or an id that is no number is a value the list does
      // not take, as a bad sort is.
      {kAsViewer, "?hostid=101&hostid=",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter:"})"},
      {kAsAdmin, "?hostid=abc",
       R"({"error":"ServletException: Invalid &#39;hostid&#39; parameter: abc"})"},
      {kAsAdmin, "?servicenameid=x",
       R"({"error":"ServletException: Invalid &#39;servicenameid&#39; parameter: x"})"},
      {kAsAdmin, "?startindex=abc",
       R"({"error":"ServletException: Invalid &#39;startindex&#39; parameter: abc"})"},
      {kAsAdmin, "?results=99999999999",
       R"({"error":"ServletException: Invalid &#39;results&#39; parameter: 99999999999"})"},
      {kAsAdmin, "?sort=x",
       R"({"error":"ServletException: Invalid &#39;sort&#39; parameter value: x"})"},
      {kAsAdmin, "?results=0",
       R"({"error":"ServletException: Invalid &#39;results&#39; parameter: 0"})"},
      // So is a filter value that is no number: the events page takes the
      // state and the dates from its address.
      {kAsAdmin, "?state=failed",
       R"({"error":"ServletException: Invalid &#39;state&#39; parameter: failed"})"},
      {kAsAdmin, "?servicetype=x5",
       R"({"error":"ServletException: Invalid &#39;servicetype&#39; parameter: x5"})"},
      {kAsAdmin, "?eventtype=99999999999999999999",
       R"({"error":"ServletException: Invalid &#39;eventtype&#39; parameter: 99999999999999999999"})"},
      {kAsAdmin, "?datefrom=abc",
       R"({"error":"ServletException: Invalid &#39;datefrom&#39; parameter: abc"})"},
      {kAsAdmin, "?dateto=x1",
       R"({"error":"ServletException: Invalid &#39;dateto&#39; parameter: x1"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.as << c.query);
    Reply reply = get(std::string("/list") + c.query, c.as);
    // The status follows from the expected body, which is why the table has no column for it.
    EXPECT_EQ(statusOf(c.body), reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  // Lists go out compressed to a client that takes gzip; errors never do.
  Reply zipped = get("/LIST", kAsAdmin + "Accept-Encoding: gzip\r\n");
  // The upper-case path shows that the endpoint is found whatever the case of its name.
  EXPECT_EQ(200, zipped.status);
  EXPECT_EQ("gzip", zipped.header("Content-Encoding"));
  Reply failed = get("/list?sort=x", kAsAdmin + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ("<none>", failed.header("Content-Encoding"));
}

// The single record spells out codes that the list leaves as numbers: service type 0 is
// "Filesystem" and 5 "System", and the state picks the end of "Resource limit matched",
// "succeeded" or "changed". An event the user may not see gets the same words as one that does not
// exist, so the answer does not tell the two apart.
TEST_P(EventsServletTest, GetShowsOneVisibleEventWithItsNotes) {
  struct Case {
    const std::string &as;
    const char *query;
    int status;
    const char *body;
  } cases[] = {
      {kAsAdmin, "?id=404", 200,
       R"({"id":404,"hostid":101,"host":"alpha","date":"1000300","servicename":"disk","servicetype":"System","event":"Resource limit matched","eventstate":1,"action":"Alert","message":"disk full","note":[{"date":"1000400","uname":"admin","message":"looking \"into\" it"}]})"},
      {kAsViewer, "?id=402", 200,
       R"({"id":402,"hostid":102,"host":"beta","date":"1000200","servicename":"disk","servicetype":"Filesystem","event":"Resource limit succeeded","eventstate":0,"action":"Ignored","message":"disk ok \"quoted\" \\ back","note":[]})"},
      {kAsAdmin, "?id=403", 200,
       R"({"id":403,"hostid":103,"host":"gamma","date":"1000300","servicename":"web \"x\"","servicetype":"System","event":"Resource limit changed","eventstate":2,"action":"Alert","message":"web <changed>","note":[]})"},
      {kAsViewer, "?id=403", 404,
       R"({"error":"ServletException: Event with id 403 doesn&#39;t exist"})"},
      {kAsAdmin, "?id=999", 404,
       R"({"error":"ServletException: Event with id 999 doesn&#39;t exist"})"},
      {kAsAdmin, "?id=", 400, R"({"error":"ServletException: Event id required"})"},
      {kAsAdmin, "?id=x4", 400,
       R"({"error":"ServletException: Invalid &#39;id&#39; parameter: x4"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = get(std::string("/get") + c.query, c.as);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
    EXPECT_EQ("<none>", reply.header("Content-Encoding"));
  }
}

// A time is rounded down to a multiple of 1800: 1796510 and 1796520 both fall into 1796400, where
// 2 and 3 add up to 5, and 1798400 falls into 1798200. 1800000 is a slot's first second and stays
// there. The row at 1710100 lies before datefrom, so its 9 is left out.
TEST_P(EventsServletTest, SummaryCountsVisibleEventsInHalfHourSlotsByState) {
  Reply admin = get("/summary", kAsAdmin);
  EXPECT_EQ(200, admin.status);
  EXPECT_EQ(
      R"({"datefrom":1713700,"dateto":1800100,"events":[{"label":"Failed","data":[[1796400,5],[1798200,1]]},{"label":"Changed","data":[[1800000,4]]},{"label":"Succeeded","data":[]}]})",
      admin.body);
  // The viewer lacks host 103, whose 4 changed events were the whole of that series, so it becomes
  // empty while the others stand.
  Reply viewer = get("/Summary", kAsViewer);
  EXPECT_EQ(
      R"({"datefrom":1713700,"dateto":1800100,"events":[{"label":"Failed","data":[[1796400,5],[1798200,1]]},{"label":"Changed","data":[]},{"label":"Succeeded","data":[]}]})",
      viewer.body);
  // A user who may view no host gets the three series with empty data, not an error or a shorter
  // list.
  EXPECT_EQ(
      R"({"datefrom":1713700,"dateto":1800100,"events":[{"label":"Failed","data":[]},{"label":"Changed","data":[]},{"label":"Succeeded","data":[]}]})",
      get("/summary", kAsAgent).body);
}

// A role row grants on the hosts it names and on its groups' members, in the
// list, the dashboard's latest events and its chart alike, as in the host
// status list; a member the group gains later counts too.
TEST_P(EventsServletTest, ARowOfHostsAndGroupsShowsTheEventsOfBoth) {
  // Takes the ready text of the points in the two series that vary here, such as "[1796400,3]"; an
  // empty text stands for a series without points.
  auto summary = [](const char *failed, const char *changed) {
    return std::string(
               R"({"datefrom":1713700,"dateto":1800100,"events":[{"label":"Failed","data":[)") +
           failed + R"(]},{"label":"Changed","data":[)" + changed +
           R"(]},{"label":"Succeeded","data":[]}]})";
  };
  // Before the group changes, "mixed" has the 3 failures of host 102 and the 4 changes of host
  // 103, and "grouped" has those of host 103 alone.
  struct Case {
    const std::string &as;
    const char *path;
    std::string body;
  } cases[] = {
      {kAsMixed, "/list", listed({403, 402, 405}, 3)},
      {kAsMixed, "/list?results=6", listed({403, 402, 405}, 3, 6)},
      {kAsMixed, "/summary", summary("[1796400,3]", "[1800000,4]")},
      {kAsMixed, "/list?hostid=103", listed({403}, 1)},
      {kAsGrouped, "/list?results=6", listed({403}, 1, 6)},
      {kAsGrouped, "/summary", summary("", "[1800000,4]")},
      {kAsViewer, "/list?results=6", listed({404, 402, 401, 405}, 4, 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.as << c.path);
    Reply reply = get(c.path, c.as);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(c.body, reply.body);
  }
  EXPECT_EQ(200, get("/get?id=403", kAsMixed).status);

  // Host 101 joins group 302.
  {
    // The inner scope ends the write borrow before the requests below, and save() takes it over by
    // move.
    HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(302);
    ASSERT_TRUE(group);
    group->addHost(101, HostGroupObject::Origin::kWeb);
    manager_->hostGroups().save(std::move(group));
  }
  // The new membership has to be written out before the requests, whose expected answers already
  // count host 101.
  drain();
  // Now "mixed" reaches host 102 by name and hosts 101 and 103 through the group, which makes up
  // all five events.
  EXPECT_EQ(listed({404, 403, 402, 401, 405}, 5, 6), get("/list?results=6", kAsMixed).body);
  EXPECT_EQ(summary("[1796400,5],[1798200,1]", "[1800000,4]"), get("/summary", kAsMixed).body);
  EXPECT_EQ(listed({404, 403, 401}, 3, 6), get("/list?results=6", kAsGrouped).body);
  // Host 102 stays out of reach for "grouped", so the slot 1796400 holds the 2 of host 101 and not
  // 5.
  EXPECT_EQ(summary("[1796400,2],[1798200,1]", "[1800000,4]"), get("/summary", kAsGrouped).body);
}

TEST_P(EventsServletTest, DismissHidesAVisibleEventForItsUserOnlyAndOnlyByPost) {
  // Each dismissal adds one row here, so this count shows whether a request changed anything.
  const std::string hidden = "SELECT COUNT(*) FROM eventfilter";
  // A GET changes nothing.
  Reply byGet = get("/dismiss?id=401", kAsViewer);
  EXPECT_EQ(405, byGet.status);
  EXPECT_EQ(R"({"error":"Dismissing an event takes a POST"})", byGet.body);
  EXPECT_EQ("POST", byGet.header("Allow"));
  EXPECT_EQ(0, count(hidden));

  Reply done = post("/dismiss", kAsViewer, "id=401");
  EXPECT_EQ(200, done.status);
  EXPECT_EQ("", done.body);
  // active=2 leaves out what the asking user has dismissed: 401 is gone for the viewer and still
  // there for the administrator. 402 is missing for both because it was seeded inactive.
  EXPECT_EQ(listed({404, 405}, 2), get("/list?active=2", kAsViewer).body);
  EXPECT_EQ(listed({404, 403, 401, 405}, 4), get("/list?active=2", kAsAdmin).body);
  // The user's name reaches SQL as a value, quote and all.
  EXPECT_EQ(200, post("/dismiss", kAsOneil, "id=405").status);
  // This user has the viewer's role, yet still sees 401, which the viewer dismissed, and has lost
  // 405 alone.
  EXPECT_EQ(listed({404, 401}, 2), get("/list?active=2", kAsOneil).body);
  EXPECT_EQ(2, count(hidden));

  // Event 403 exists but lies on host 103, outside the viewer's role, so it is refused in the same
  // words as the unknown 999.
  struct Refused {
    const char *body;
    const char *error;
  } refused[] = {
      {"id=403", R"({"error":"ServletException: Event with id 403 doesn&#39;t exist"})"},
      {"id=999", R"({"error":"ServletException: Event with id 999 doesn&#39;t exist"})"},
      {"", R"({"error":"ServletException: Event id required"})"},
      {"id=", R"({"error":"ServletException: Event id required"})"},
      {"id=x4", R"({"error":"ServletException: Invalid &#39;id&#39; parameter: x4"})"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.body);
    Reply reply = post("/dismiss", kAsViewer, r.body);
    EXPECT_EQ(statusOf(r.error), reply.status);
    EXPECT_EQ(r.error, reply.body);
  }
  // Still the two rows of the accepted dismissals: no refused request left one behind.
  EXPECT_EQ(2, count(hidden));
}

TEST_P(EventsServletTest, NoticeValidatesAndNotesOnlyVisibleEvents) {
  // The count starts at 1, the seeded note of event 404.
  const std::string notes = "SELECT COUNT(*) FROM eventnotice";
  // The id and the note are each tried just past a limit. An id of 20 digits passes the length
  // check but exceeds the largest 64-bit value, 9223372036854775807, and is invalid; one of 21
  // digits is already too long. The note has 10241 characters where 10240 are allowed.
  struct Case {
    std::string body;
    const char *error;
  } cases[] = {
      {"id=403&notice=mine", "ServletException: Event with id 403 doesn&#39;t exist"},
      {"notice=x", "ServletException: id: the field is required"},
      {"id=12345678901234567890&notice=x", "ServletException: id: 12345678901234567890 is invalid"},
      {"id=123456789012345678901&notice=x",
       "ServletException: id: the input is too long (max 20 characters)"},
      {"id=1%27&notice=x", "ServletException: id: 1&#39; is invalid"},
      {"id=401&notice=" + std::string(10241, 'n'),
       "ServletException: notice: the input is too long (max 10240 characters)"},
  };
  for (const Case &c : cases) {
    // Cut to 40 characters so that a failure does not print the note of 10241 characters.
    SCOPED_TRACE(c.body.substr(0, 40));
    Reply reply = post("/notice", kAsViewer, c.body);
    // The unfinished JSON is enough here, since statusOf looks at the start and at phrases within
    // the text.
    EXPECT_EQ(statusOf(std::string(R"({"error":")") + c.error), reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + c.error + "\"}", reply.body);
  }
  EXPECT_EQ(1, count(notes));
  // The event's flag is checked besides the note rows, as a refused note must leave both
  // untouched.
  EXPECT_EQ(0, count("SELECT hasnotice FROM event WHERE id=403"));

  // An empty note does nothing; a note is kept as text.
  EXPECT_EQ(200, post("/notice", kAsViewer, "id=401&notice=").status);
  EXPECT_EQ(1, count(notes));
  // Decodes to <b>'; DROP TABLE event, which would break out of a quoted SQL text and act as
  // markup if it were not handled as plain data.
  Reply noted = post("/notice", kAsViewer, "id=401&notice=%3Cb%3E%27%3B%20DROP%20TABLE%20event");
  EXPECT_EQ(200, noted.status);
  EXPECT_EQ("", noted.body);
  // The note comes back character for character, dated with the fixed clock's 1800100, and the
  // event table still answers.
  EXPECT_EQ(
      R"({"id":401,"hostid":101,"host":"alpha","date":"1000100","servicename":"cpu","servicetype":"System","event":"Resource limit matched","eventstate":1,"action":"Alert","message":"cpu high","note":[{"date":"1800100","uname":"viewer","message":"<b>'; DROP TABLE event"}]})",
      get("/get?id=401", kAsViewer).body);
  EXPECT_NE(std::string::npos, get("/list?hostid=101&sort=n", kAsViewer).body.find(R"("note":1})"));
}

// A deleted host's events stay in the table until purged; every endpoint
// then treats them as missing, as "/get" does, so the list (the dashboard's
// too) never offers an event whose details cannot be opened.
TEST_P(EventsServletTest, EventsOfADeletedHostAreMissingEverywhere) {
  manager_->hosts().remove(103);
  drain();
  ASSERT_EQ(0, count("SELECT COUNT(*) FROM host WHERE id=103"));
  // The event's row has to outlast its host here; if it went too, the answers below would show
  // nothing about events left behind.
  ASSERT_EQ(1, count("SELECT COUNT(*) FROM event WHERE id=403"));

  // An empty body marks a list answer, whose expected text is taken from lists below.
  struct Case {
    const char *path;
    const char *body;
  } cases[] = {
      {"/list?results=6", ""},
      {"/list?hostid=103", ""},
      {"/list?hostgroupid=301", ""},
      {"/get?id=403", R"({"error":"ServletException: Event with id 403 doesn&#39;t exist"})"},
      {"/summary",
       R"({"datefrom":1713700,"dateto":1800100,"events":[{"label":"Failed","data":[[1796400,5],[1798200,1]]},{"label":"Changed","data":[]},{"label":"Succeeded","data":[]}]})"},
  };
  // These stand in the order of the empty bodies above: the full list, the list of host 103, then
  // group 301, which keeps only the events of host 101. A row added above with an empty body needs
  // its entry at the same place.
  const std::string lists[] = {listed({404, 402, 401, 405}, 4, 6), listed({}, 0),
                               listed({404, 401}, 2)};
  int list = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = get(c.path, kAsAdmin);
    // list moves on only for rows with an empty body, as the right side of the condition is not
    // evaluated for the others.
    const std::string body = *c.body ? c.body : lists[list++];
    EXPECT_EQ(statusOf(body), reply.status);
    EXPECT_EQ(body, reply.body);
  }
  // One form serves both endpoints: each needs the id, and the notice is there so that a refusal
  // of "/notice" cannot come from an empty note.
  for (const char *change : {"/dismiss", "/notice"}) {
    SCOPED_TRACE(change);
    Reply reply = post(change, kAsAdmin, "id=403&notice=seen");
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(R"({"error":"ServletException: Event with id 403 doesn&#39;t exist"})", reply.body);
  }
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM eventfilter"));
  // The one note is the seeded one of event 404.
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM eventnotice"));
}

// A GET on "/notice" gives the index page, as adding a note takes a POST, and a POST on a page's
// path finds no service. An empty id counts as none given and still shows the details page.
TEST_P(EventsServletTest, OtherPathsServeThePagesOrAnswerNotFound) {
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *body;
  } cases[] = {
      {"GET", "/", 200, "index user=9"},
      {"GET", "/notice", 200, "index user=9"},
      {"GET", "/DETAILS", 200, "details user=9"},
      {"GET", "/details?id=", 200, "details user=9"},
      {"GET", "/details?id=403", 200, "details user=9"},
      {"POST", "/details", 404, R"({"error":"No such service"})"},
      {"POST", "/elsewhere", 404, R"({"error":"No such service"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path);
    Reply reply =
        std::string(c.method) == "GET" ? get(c.path, kAsViewer) : post(c.path, kAsViewer, "");
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  // The empty header text means no login at all, which is refused before any list is made.
  EXPECT_EQ(401, get("/list", "").status);
  // An id that no event can have is refused, not shown as nothing chosen.
  for (const char *id : {"abc", "-1", "7x", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    Reply refused = get(std::string("/details?id=") + id, kAsViewer);
    EXPECT_EQ(400, refused.status);
    EXPECT_NE(std::string::npos,
              refused.body.find("Invalid &#39;id&#39; parameter: " + std::string(id)))
        << refused.body;
    // The refusal must come instead of the page, not together with it.
    EXPECT_EQ(std::string::npos, refused.body.find("details user")) << refused.body;
  }
  // Read up to the NUL, the id was empty or another event's, and the page
  // was shown for it.
  for (const char *id : {"%00", "403%00", "403%00x", "%004"}) {
    // In these ids %00 decodes to a NUL byte, so "%004" is a NUL followed by the digit 4 and
    // "403%00" is a valid id with a NUL after it.
    SCOPED_TRACE(id);
    Reply refused = get(std::string("/details?id=") + id, kAsViewer);
    EXPECT_EQ(400, refused.status);
    // The wording differs from that for a bad number, which shows that the NUL itself was the
    // reason for the refusal.
    EXPECT_NE(std::string::npos, refused.body.find("id: A value cannot hold a NUL byte"))
        << refused.body;
    EXPECT_EQ(std::string::npos, refused.body.find("details user")) << refused.body;
  }
}

// Runs each test above once for every database dialect, with the dialect's name in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Databases, EventsServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
