/*
 * Checks the JSON text written for sets and real numbers, and how boolean request values are read.
 * A helper gives the print call a stream over a pipe, then reads the pipe to its end and returns
 * the text. Nothing is read until printing is done, so the output must fit in the pipe's buffer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/JSON.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "util/Bit.hpp"

using namespace ostrane;

namespace {

// What print writes to an output stream over a pipe.
std::string printed(const std::function<void(yurn::OutputStream &)> &print) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  {
    yurn::OutputStream out(fds[1]);
    print(out);
    out.flush();
  }
  // The read loop below ends at end of file, which comes only once the write end is closed; with
  // it open, read would block.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  return text;
}

}  // namespace

TEST(CoreJSON, PrintArrayOfASet) {
  yurn::Bit set;
  EXPECT_EQ(printed([&](yurn::OutputStream &out) { JSON::printArray(out, "hosts", set); }),
            "\"hosts\":[]");
  // 3 is put twice and printed once, and the numbers come out ascending, as quoted strings. 1 <<
  // 40 needs the 64-bit literal.
  for (uint64_t n : {17ull, 3ull, 1ull << 40, 3ull}) set.put(n);
  EXPECT_EQ(printed([&](yurn::OutputStream &out) { JSON::printArray(out, "users", set); }),
            "\"users\":[\"3\",\"17\",\"1099511627776\"]");
  // Printing leaves the set's own walk where it was.
  set.rewind();
  EXPECT_EQ(set.next(), 3);
  printed([&](yurn::OutputStream &out) { JSON::printArray(out, "x", set); });
  EXPECT_EQ(set.next(), 17);
}

TEST(CoreJSON, PrintRealNeverPrintsNaNOrInfinity) {
  // -0.125 is exact in binary, a tie at two decimals, and is expected to go to the even digit:
  // -0.12.
  struct Case {
    double value;
    int decimals;
    const char *expected;
  } cases[] = {
      {1.5, 6, "1.500000"},
      {-0.125, 2, "-0.12"},
      {99.999, 2, "100.00"},
      {42, 0, "42"},
      {std::nan(""), 6, "null"},
      {std::numeric_limits<double>::infinity(), 2, "null"},
      {-std::numeric_limits<double>::infinity(), 0, "null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(printed([&](yurn::OutputStream &out) { JSON::printReal(out, c.value, c.decimals); }),
              c.expected);
  EXPECT_THROW(printed([](yurn::OutputStream &out) { JSON::printReal(out, 1, -1); }),
               yurn::AssertException);
}

TEST(CoreJSON, BoolParameterValues) {
  // Letter case is ignored, but the whole string must match: blanks are not trimmed, and null
  // counts as false.
  struct Case {
    const char *value;
    bool expected;
  } cases[] = {
      {"true", true}, {"True", true},   {"ON", true},  {"on", true},     {"1", true},
      {"yes", false}, {"false", false}, {"2", false},  {" 1", false},    {"1 ", false},
      {"", false},    {nullptr, false}, {"10", false}, {"truex", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(JSON::parseBoolParameterValue(c.value), c.expected) << (c.value ? c.value : "(null)");
}
