/*
 * Exercises a board of notices keyed by id, judging it by its JSON text, its list and the lines
 * that setting a notice prints. Each test builds a board of its own, so no state passes between
 * tests. Notices are set inside outputOf, which captures both streams, so that the log can be
 * compared or at least kept out of the test's own output. The stored text and the logged text are
 * checked apart, since the board keeps a notice as given while the log gets a plain form of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "core/SystemMessages.hpp"

using namespace ostrane;
using testing::HasSubstr;
using testing::Not;

namespace {

// What f prints on standard output (debug output switched on) and standard
// error.
template <typename F>
std::pair<std::string, std::string> outputOf(F &&f) {
  // GoogleTest allows one capture of a stream at a time, so f must not capture standard error
  // itself, nor may calls of outputOf be nested.
  testing::internal::CaptureStderr();
  std::string out = yurn::test::debugOutputOf(std::forward<F>(f));
  return {out, testing::internal::GetCapturedStderr()};
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(SystemMessagesTest, SameTimestampKeepsTheFirstTextAndLogsOnce) {
  SystemMessages board;
  auto [out, err] = outputOf([&] {
    board.set(5, SystemMessages::Warning, 100, "first");
    board.set(5, SystemMessages::Warning, 100, "second");
  });
  // The prefix is counted rather than a text, so a second line would be noticed whichever of the
  // two texts it carried.
  EXPECT_EQ(count(err, "System Warning: "), 1u) << err;
  EXPECT_EQ(board.json(), R"([{"id":5,"timestamp":100,"severity":2,"message":"first"}])");
}

// Any different timestamp replaces the notice, an older one too: the third call goes back from 200
// to 100 and still wins, with its severity and text.
TEST(SystemMessagesTest, AnotherTimestampReplacesTheNotice) {
  SystemMessages board;
  outputOf([&] {
    board.set(5, SystemMessages::Warning, 100, "one");
    board.set(5, SystemMessages::Info, 200, "two");
    board.set(5, SystemMessages::Notice, 100, "three");
  });
  EXPECT_EQ(board.has(5), 100);
  EXPECT_EQ(board.json(), R"([{"id":5,"timestamp":100,"severity":1,"message":"three"}])");
}

TEST(SystemMessagesTest, ListsNewestFirstAndForgetsWithdrawnNotices) {
  SystemMessages board;
  EXPECT_EQ(board.json(), "[]");
  outputOf([&] {
    board.set(1, SystemMessages::Warning, 300, "a");
    // The notices go in as 300, 100, 200, so neither the order of insertion nor that of the ids
    // could pass for newest first.
    board.set(SystemMessages::kNewAgentRelease, SystemMessages::Notice, 100, "b");
    board.set(SystemMessages::kNewServerRelease, SystemMessages::Notice, 200, "c");
  });
  std::vector<int64_t> timestamps;
  for (const auto &message : board.list()) timestamps.push_back(message.timestamp);
  EXPECT_EQ(timestamps, (std::vector<int64_t>{300, 200, 100}));
  EXPECT_EQ(board.json(), R"([{"id":1,"timestamp":300,"severity":2,"message":"a"},)"
                          R"({"id":-2,"timestamp":200,"severity":1,"message":"c"},)"
                          R"({"id":-1,"timestamp":100,"severity":1,"message":"b"}])");

  // An id without a notice reads as 0, and withdrawing it, or withdrawing one twice, changes
  // nothing.
  EXPECT_EQ(board.has(7), 0);
  board.unset(7);
  EXPECT_EQ(board.has(7), 0);
  board.unset(1);
  board.unset(1);
  EXPECT_EQ(board.has(1), 0);
  EXPECT_EQ(board.list().size(), 2u);
}

TEST(SystemMessagesTest, TextIsEscapedForJSONOnly) {
  SystemMessages board;
  outputOf([&] {
    board.set(1, SystemMessages::Warning, 1,
              "User \"admin\"\nuses a <a href=\"/users\">default</a> password\x1b");
  });
  EXPECT_THAT(board.json(),
              HasSubstr(R"("message":"User \"admin\"\nuses a <a href=\"\/users\">default<\/a> )"
                        R"(password\u001B"})"));
}

// The console and the log get the notice as text; the page keeps its link.
TEST(SystemMessagesTest, LogsTheNoticeAsPlainText) {
  struct Case {
    const char *notice;
    const char *logged;
  } cases[] = {
      {"The account <a href=\"./admin/users/edit?id=7\">admin</a> is using a default password",
       "System Warning: The account admin is using a default password\n"},
      {"The account <a href=\"./admin/users/edit?id=9\">&lt;b&gt;o&#39;neil&amp;&#34;co&#34;</a> "
       "is using a default password",
       "System Warning: The account <b>o'neil&\"co\" is using a default password\n"},
      {"The host a gets reports from: 10.0.0.1, 10.0.0.2\n",
       "System Warning: The host a gets reports from: 10.0.0.1, 10.0.0.2\n"},
      {"cut <a href=\"x\"", "System Warning: cut\n"},
      // A host's name from its agent: one line whatever it holds.
      {"The host a\r\nFAKE\x1b[31m\\ gets reports from: 10.0.0.1\n",
       "System Warning: The host a\\x0d\\x0aFAKE\\x1b[31m\\x5c gets reports from: 10.0.0.1\n"},
  };
  for (const Case &c : cases) {
    SystemMessages board;
    auto [out, err] = outputOf([&] { board.set(9, SystemMessages::Warning, 1, c.notice); });
    // Cutting at the prefix drops whatever comes before it, and comparing up to the end also
    // catches extra output or a doubled newline. Without the prefix, substr throws and the test
    // fails.
    EXPECT_EQ(err.substr(err.find("System Warning")), c.logged) << err;
    EXPECT_EQ(board.list().at(0).text, c.notice);
  }
}

TEST(SystemMessagesTest, LogsEachSeverityWhereItBelongs) {
  struct Case {
    int severity;
    const char *onStdout;  // null: nothing there
    const char *onStderr;
  };
  // Severities 0 and 1 go to standard output, 2 and 3 to standard error, and 4 to neither.
  const Case cases[] = {
      {0, "System Message: text\n", nullptr},
      {1, "System Message: text\n", nullptr},
      {2, nullptr, "System Warning: text\n"},
      {3, nullptr, "System Error: text\n"},
      {4, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SystemMessages board;
    auto [out, err] = outputOf([&] { board.set(9, c.severity, 1, "text"); });
    if (c.onStdout)
      EXPECT_THAT(out, HasSubstr(c.onStdout)) << c.severity;
    else
      EXPECT_THAT(out, Not(HasSubstr("System"))) << c.severity;
    if (c.onStderr)
      EXPECT_THAT(err, HasSubstr(c.onStderr)) << c.severity;
    else
      EXPECT_THAT(err, Not(HasSubstr("System"))) << c.severity;
    // Being logged nowhere does not keep a notice off the board: severity 4 is stored as well.
    EXPECT_EQ(board.has(9), 1) << c.severity;
  }
}

}  // namespace
