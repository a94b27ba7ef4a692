/*
 * Pins the lookups of Config that turn numeric codes into texts, masks or ids, both for codes they
 * know and for codes they do not. Tests with many inputs run a local table of cases through one
 * loop, where a null expected text means that the lookup must return null. Adding a case is
 * therefore adding a row. The tests share no state and call Config without an object, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Config.hpp"
#include "exceptions/Exception.hpp"

using namespace ostrane;

namespace {

// Null-safe text for comparisons.
std::string text(const char *s) { return s ? s : "(null)"; }

}  // namespace

// Permission codes are separate bits and not an index: 1, 2 and 4 have texts, while 3, which
// combines two of them, and 0 give null.
TEST(CodeTables, DescriptionsInsideAndOutsideTheirTables) {
  struct Case {
    // The lookups tested here share this signature, so one table can drive them all.
    const char *(*describe)(int);
    int code;
    const char *expected;  // null when outside the table
  } cases[] = {
      {Config::getDescriptionService, 0, "Filesystem"},
      {Config::getDescriptionService, 8, "Net"},
      {Config::getDescriptionService, 9, nullptr},
      {Config::getDescriptionService, -1, nullptr},
      {Config::getDescriptionServiceState, 4, "Online with all services"},
      {Config::getDescriptionServiceState, 7, "Status ok"},
      {Config::getDescriptionServiceState, 9, nullptr},
      {Config::getDescriptionEventState, 3, "Not changed"},
      {Config::getDescriptionEventState, 4, "Initializing"},
      {Config::getDescriptionEventState, 5, nullptr},
      {Config::getDescriptionHostStatus, 2, "Ignored"},
      {Config::getDescriptionHostStatus, 3, nullptr},
      {Config::getDescriptionPermission, 1, "Collector access"},
      {Config::getDescriptionPermission, 2, "View"},
      {Config::getDescriptionPermission, 4, "Service Actions"},
      {Config::getDescriptionPermission, 3, nullptr},
      {Config::getDescriptionPermission, 0, nullptr},
      {Config::getDescriptionAction, 5, "Unmonitor"},
      {Config::getDescriptionAction, 7, "Monitor"},
      {Config::getDescriptionAction, 8, nullptr},
      {Config::getDescriptionActionSelector, 3, "Send instant message to address"},
      {Config::getDescriptionActionSelector, Config::ActionSelector::Last, "Execute program"},
      {Config::getDescriptionActionSelector, 5, nullptr},
      {Config::getDescriptionOperator, 1, "none"},
      {Config::getDescriptionOperator, 2, nullptr},
  };
  // Both sides go through text(), so contents are compared and not pointers, and an expected null
  // matches a returned null.
  for (const Case &c : cases)
    EXPECT_EQ(text(c.describe(c.code)), text(c.expected)) << "code " << c.code;
}

// Ranges differ from the other descriptions: a code outside the table throws instead of giving
// null. Last is itself a valid code, with the text "none".
TEST(CodeTables, RangesAndTheirLimits) {
  EXPECT_STREQ(Config::getDescriptionRange(Config::Range::Today), "today");
  EXPECT_STREQ(Config::getDescriptionRange(6), "3 months");
  EXPECT_STREQ(Config::getDescriptionRange(Config::Range::All), "all");
  EXPECT_STREQ(Config::getDescriptionRange(Config::Range::Last), "none");
  EXPECT_THROW(Config::getDescriptionRange(13), yurn::AssertException);
  EXPECT_THROW(Config::getDescriptionRange(-1), yurn::AssertException);
}

// The 32 rows are the 30 single bits checked at the end plus two more, with room for NoEvent and
// All.
TEST(CodeTables, EventTableHoldsEachTypeOnce) {
  auto events = Config::events();
  ASSERT_EQ(events.size(), 32u);
  std::set<uint32_t> bits;
  for (const Config::EventType &row : events) {
    EXPECT_TRUE(bits.insert(row.bit).second) << row.name;
    if (row.bit != Config::Event::NoEvent && row.bit != Config::Event::All) {
      // Subtracting 1 and masking clears the lowest set bit, so 0x8 & 0x7 leaves 0 while 0x6 & 0x5
      // leaves 0x4.
      EXPECT_EQ(row.bit & (row.bit - 1), 0u) << row.name << " is not a single bit";
    }
    // Fatal, unlike the checks above: the first row lacking a text ends the test.
    ASSERT_TRUE(row.name && row.failed && row.succeeded && row.changed);
  }
  // The 30 single bits 0x1 to 0x20000000 are all there.
  for (uint32_t bit = 1; bit <= 0x20000000; bit <<= 1) EXPECT_TRUE(bits.count(bit)) << bit;
}

// State -1 selects the event's name, 0 its succeeded text, 1 the failed one and 2 the changed one;
// other states give null. The event must equal a row's value: 0x3 combines two known bits and
// still finds nothing.
TEST(CodeTables, EventTexts) {
  struct Case {
    uint32_t event;
    int state;
    const char *expected;
  } cases[] = {
      {0x100000, -1, "Tavro heartbeat"},
      {0x100000, 0, "Heartbeat recovery"},
      {0x100000, 1, "Heartbeat failed"},
      {0x100000, 2, "Heartbeat changed"},
      {0x100000, 3, nullptr},
      {0x100000, -2, nullptr},
      {0x0, 1, "No event"},
      {0x7fffffff, -1, "All events"},
      {0x8000, 2, "Content match"},
      {0x400, 1, "Invalid type"},
      {0x200, 0, "Exists"},
      {0x4, 1, "Timeout"},
      {0x40000000, -1, nullptr},
      {0x3, -1, nullptr},
  };
  // std::hex stays in effect for the state too, so -1 shows as ffffffff in a failure message.
  for (const Case &c : cases)
    EXPECT_EQ(text(Config::getDescriptionEvent(c.event, c.state)), text(c.expected))
        << std::hex << c.event << " state " << c.state;
}

// The result is a mask: 0x18 has bits 3 and 4 set, 0x18f bits 0 to 3, 7 and 8. An event without a
// row, such as 0x40000000, maps to 0.
TEST(CodeTables, EventServiceMap) {
  EXPECT_EQ(Config::getEventServiceMap(0x7fffffff), 0xffffffffu);
  EXPECT_EQ(Config::getEventServiceMap(0x40000000), 0u);
  EXPECT_EQ(Config::getEventServiceMap(0x20), 0x18u);
  EXPECT_EQ(Config::getEventServiceMap(0x800), 0x18fu);
  EXPECT_EQ(Config::getEventServiceMap(0x0), 0u);
}

// With status 0 the type alone decides the text, null for an unknown type. Otherwise one row among
// the status bits is chosen and the type no longer matters, as type 99 shows. The hint only picks
// the wording: 0x1 | 0x4 chooses Checksum, which reads "changed" if the hint has 0x1 and "failed"
// if it has just 0x4.
TEST(CodeTables, ServiceStatusNamesTheFirstFailingRowByName) {
  struct Case {
    int type;
    uint32_t status, hint;
    const char *expected;
  } cases[] = {
      {3, 0, 0, "Running"},
      {8, 0, 0, "OK"},
      {9, 0, 0, nullptr},
      {2, 0x1 | 0x4, 0, "Checksum failed"},
      {2, 0x1 | 0x4, 0x1, "Checksum changed"},
      {2, 0x1 | 0x4, 0x4, "Checksum failed"},
      // ByteIn sorts before Checksum although its bit is higher.
      {8, 0x1 | 0x4000000, 0, "Download bytes exceeded"},
      {3, 0x40000000, 0, "All events"},
      {3, 0x80000000, 0, "Unknown"},
      {99, 0x4, 0x4, "Timeout changed"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(text(Config::getDescriptionServiceStatus(c.type, c.status, c.hint)), text(c.expected))
        << c.type << " " << std::hex << c.status << " " << c.hint;
}

// Words match whole and in any case, without trimming: "star", "starts" and " alert" all give 0.
// As "ignored" is 0 too, a caller cannot tell it from an unknown, empty or null word.
TEST(CodeTables, ActionWords) {
  struct Case {
    const char *word;
    int expected;
  } cases[] = {
      {"ignored", 0}, {"Restart", 2}, {"STOP", 3},   {"exec", 4},  {"unmonitor", 5},
      {"start", 6},   {"Monitor", 7}, {"reboot", 0}, {"star", 0},  {"starts", 0},
      {"", 0},        {nullptr, 0},   {" alert", 0}, {"alert", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(Config::getIdAction(c.word), c.expected) << text(c.word);
}

// The lowest version accepted is 5.2, with major and minor compared as numbers: "5.10" passes
// because 10 is above 2, though it sorts lower as text. A suffix after the minor is tolerated, a
// prefix or sign is not, and a major too large for 32 bits must still count as supported.
TEST(CodeTables, SupportedAgentVersions) {
  struct Case {
    const char *version;
    bool expected;
  } cases[] = {
      {"5.2", true},  {"5.10", true},   {"6.0.1", true}, {"5.2beta", true},       {"10.0", true},
      {"5.1", false}, {"5", false},     {"5.", false},   {"v5.2", false},         {"4.99", false},
      {"", false},    {nullptr, false}, {"-6.0", false}, {"99999999999.0", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Config::isSupportedVersion(c.version), c.expected) << text(c.version);
}
