// The window and the order of a list answer as read from request parameters,
// and the members printed back, on requests made in-process.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "ostrane/Pagination.hpp"
#include "ostrane/Service.hpp"
#include "ostrane/Sort.hpp"

namespace ostrane {
namespace {

using yurn::test::kNothingRaised;
using yurn::test::messageOf;
using yurn::test::Pass;

// The window that get falls back on: a request with neither parameter, or with an empty one,
// yields page size 25 or start 0 in the cases below.
constexpr int kDefaultPageSize = 25;
constexpr int kDefaultStart = 0;

// One request parameter. A vector of these, unlike a map, keeps their order and would allow a name
// to repeat.
struct Parameter {
  const char *name;
  const char *value;
};

// Adds the parameters to the request before anything reads it. The caller must keep the returned
// Pass alive while using its request, response or output.
std::unique_ptr<Pass> requestWith(const std::vector<Parameter> &parameters) {
  auto pass = std::make_unique<Pass>("/list");
  for (const Parameter &p : parameters) pass->request->addParameter(p.name, p.value);
  return pass;
}

// The body a response got.
std::string bodyOf(Pass &pass) { return yurn::test::Reply(pass.output()).body; }

// Each row gives a request and the window expected of it. The end is start plus page size, so 30
// and 15 give 45; where that sum passes the int range, as 2 + 2147483647 does, the end stays at
// INT_MAX.
TEST(PaginationTest, ReadsTheWindowAndRefusesWhatCannotBeOne) {
  struct Case {
    std::vector<Parameter> parameters;
    // Zeros in the rows that expect an error are fillers: the loop moves on before comparing them.
    int pageSize, startIndex, endIndex;
    const char *error;  // of the ServletException, or kNothingRaised
  } cases[] = {
      {{}, kDefaultPageSize, kDefaultStart, kDefaultPageSize, kNothingRaised},
      {{{"results", "15"}, {"startindex", "30"}}, 15, 30, 45, kNothingRaised},
      {{{"results", ""}, {"startindex", "0"}},
       kDefaultPageSize,
       0,
       kDefaultPageSize,
       kNothingRaised},
      {{{"results", "10"}, {"startindex", ""}}, 10, kDefaultStart, 10, kNothingRaised},
      {{{"results", "0"}}, 0, 0, 0, "Invalid 'results' parameter: 0"},
      {{{"results", "-3"}}, 0, 0, 0, "Invalid 'results' parameter: -3"},
      {{{"startindex", "-1"}}, 0, 0, 0, "Invalid 'startindex' parameter: -1"},
      {{{"results", "2147483647"}, {"startindex", "2"}}, INT_MAX, 2, INT_MAX, kNothingRaised},
      // What is no number, or none a page holds, is refused as a value the
      // address may not hold, as a page size below 1 is.
      {{{"results", "x"}}, 0, 0, 0, "Invalid 'results' parameter: x"},
      {{{"results", "99999999999"}}, 0, 0, 0, "Invalid 'results' parameter: 99999999999"},
      {{{"startindex", "abc"}}, 0, 0, 0, "Invalid 'startindex' parameter: abc"},
      {{{"results", "5"}, {"startindex", "2147483648"}},
       0,
       0,
       0,
       "Invalid 'startindex' parameter: 2147483648"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.parameters.size() << " parameters, " << c.error);
    auto pass = requestWith(c.parameters);
    Pagination p;
    EXPECT_EQ(c.error, messageOf<yurn::ServletException>(
                           [&] { p.get(*pass->request, kDefaultPageSize, kDefaultStart); }));
    // Wrapped in std::string so that the texts are compared, not the two pointers.
    if (c.error != std::string(kNothingRaised)) continue;
    EXPECT_EQ(c.pageSize, p.pageSize);
    EXPECT_EQ(c.startIndex, p.startIndex);
    EXPECT_EQ(c.endIndex, p.endIndex);
    // A request says nothing of how many records there are, so both counts are 0 after get, until
    // the caller sets them.
    EXPECT_EQ(0, p.totalRecords);
    EXPECT_EQ(0, p.recordsReturned);
  }
  // The same kinds of bad value as above (no number, below 1, too large for an int), now checked
  // for the status the exception carries.
  for (const char *value : {"x", "0", "99999999999"}) {
    auto pass = requestWith({{"results", value}});
    Pagination p;
    try {
      p.get(*pass->request, kDefaultPageSize, kDefaultStart);
      // Reached only when get returns normally. The failure is not fatal, so the remaining values
      // are still tried.
      ADD_FAILURE() << value << " was taken";
    } catch (const Refusal &refusal) {
      EXPECT_EQ(Refusal::kInvalid, refusal.status()) << value;
    }
  }
}

TEST(PaginationTest, PrintsItsMembersInOrderForTheCallersObject) {
  auto pass = requestWith({{"results", "15"}, {"startindex", "30"}});
  Pagination p;
  p.totalRecords = 99;  // left over from an earlier list: get starts afresh
  p.get(*pass->request, kDefaultPageSize, kDefaultStart);
  // The counts are set between get and print, as a list would once it knows its records.
  p.recordsReturned = 3;
  p.totalRecords = 33;
  p.print(*pass->response->getOutputStream());
  // No braces surround the members, since the caller writes the object around them. The end index
  // is not printed.
  EXPECT_EQ("\"pageSize\":15,\"recordsReturned\":3,\"totalRecords\":33,\"startIndex\":30",
            bodyOf(*pass));
}

// The field codes of a list servlet.
enum Field { kName = 1, kTime = 2, kUnknown = 9 };

// The parser handed to Sort::get. A name it does not know becomes kUnknown instead of an error,
// which is why the "bogus" row below expects field 9 and nothing raised.
int parseField(std::string_view name) {
  if (name == "name") return kName;
  if (name == "time") return kTime;
  return kUnknown;
}

// The reverse mapping for Sort::print; every code but kName reads as "time".
std::string_view describeField(int field) { return field == kName ? "name" : "time"; }

// Only the first letter decides, in either case: "ascending" and "A" sort up, "Down" sorts down,
// while "up" is refused because u is neither a nor d. A missing or empty parameter takes the
// default passed to get.
TEST(SortTest, ReadsFieldAndDirectionFromTheFirstLetter) {
  struct Case {
    std::vector<Parameter> parameters;
    int field;
    SortDirection direction;
    const char *error;
  } cases[] = {
      {{}, kTime, SortDirection::Descending, kNothingRaised},
      {{{"sort", ""}, {"dir", ""}}, kTime, SortDirection::Descending, kNothingRaised},
      {{{"sort", "name"}, {"dir", "ascending"}}, kName, SortDirection::Ascending, kNothingRaised},
      {{{"sort", "bogus"}, {"dir", "Down"}}, kUnknown, SortDirection::Descending, kNothingRaised},
      {{{"dir", "A"}}, kTime, SortDirection::Ascending, kNothingRaised},
      {{{"dir", "x"}}, 0, {}, "Invalid 'dir' parameter value: x"},
      {{{"dir", "up"}}, 0, {}, "Invalid 'dir' parameter value: up"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    auto pass = requestWith(c.parameters);
    Sort s;
    EXPECT_EQ(c.error, messageOf<yurn::ServletException>([&] {
                s.get(*pass->request, parseField, kTime, SortDirection::Descending);
              }));
    if (c.error != std::string(kNothingRaised)) continue;
    EXPECT_EQ(c.field, s.field);
    EXPECT_EQ(c.direction, s.direction);
  }
  // The request has no sort parameter, so the parser would have nothing to read, yet a null one
  // still raises the assertion.
  auto pass = requestWith({});
  Sort s;
  EXPECT_THROW(s.get(*pass->request, nullptr, kTime, SortDirection::Ascending),
               yurn::AssertException);
}

TEST(SortTest, PrintsFieldNameAndDirectionText) {
  auto pass = requestWith({{"sort", "name"}, {"dir", "d"}});
  Sort s;
  // The defaults differ from what the request asks for, so "name" and "desc" in the output can
  // come only from its parameters.
  s.get(*pass->request, parseField, kTime, SortDirection::Ascending);
  s.print(*pass->response->getOutputStream(), describeField);
  EXPECT_EQ("\"sort\":\"name\",\"dir\":\"desc\"", bodyOf(*pass));

  EXPECT_STREQ("asc", Sort::directionDescription(SortDirection::Ascending));
  // The casts here and below make values, 2 and -1, that stand for no direction and so have no
  // text.
  EXPECT_THROW(Sort::directionDescription(static_cast<SortDirection>(2)), yurn::AssertException);
  s.direction = static_cast<SortDirection>(-1);
  EXPECT_THROW(s.print(*pass->response->getOutputStream(), describeField), yurn::AssertException);
  EXPECT_THROW(s.print(*pass->response->getOutputStream(), nullptr), yurn::AssertException);
}

}  // namespace
}  // namespace ostrane
