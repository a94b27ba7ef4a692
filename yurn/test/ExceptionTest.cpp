/*
 * Checks what a raised exception carries (class name, text and place of the throw) and how it is
 * reported when nobody handles it. The reporting tests collect the report with AbortCapture and
 * stay in the process, while the death tests let a child process really end. Runtime::Debug
 * chooses between the short and the long report and between exit and abort. The last tests check
 * that the memory macros raise the same exceptions at the caller's place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "runtime/Runtime.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// The source text of the condition becomes the message, so renaming S changes what the tests below
// must expect.
void failPrecondition(const char *S) { ASSERT(S && *S); }

// Here the message is formatted from the arguments and not taken from the condition.
void failWordedPrecondition(int hint) { ASSERT_MSG(hint >= 0, "The hint %d is negative", hint); }

}  // namespace

// 600 characters go in and the first 510 come out: a message that is too long is shortened without
// an error.
TEST(Exception, MessageIsCutAt510Characters) {
  std::string text(600, 'x');
  try {
    THROW(IOException, "%s", text.c_str());
    FAIL();
  } catch (const IOException &e) {
    EXPECT_EQ(std::string(e.message()), std::string(510, 'x'));
    EXPECT_STREQ(e.name(), "IOException");
    // The path is compared in full, so moving this file means changing the text here and in the
    // tests below.
    EXPECT_STREQ(e.file(), "yurn/test/ExceptionTest.cpp");
  }
}

TEST(Exception, PreconditionCarriesItsTextAndSite) {
  try {
    // The empty string is not null but its first character is 0, so the second half of the
    // condition fails.
    failPrecondition("");
    FAIL();
  } catch (const AssertException &e) {
    EXPECT_STREQ(e.message(), "S && *S");
    EXPECT_STREQ(e.function(), "failPrecondition");
  }
  try {
    failWordedPrecondition(-2);
    FAIL();
  } catch (const AssertException &e) {
    EXPECT_STREQ(e.message(), "The hint -2 is negative");
    EXPECT_STREQ(e.function(), "failWordedPrecondition");
  }
  // Zero is the smallest hint that passes.
  EXPECT_NO_THROW(failWordedPrecondition(0));
}

// The two classes are siblings under Exception. The inner handler is passed over, and the outer
// one, catching by base reference, still sees the name of the class that was thrown.
TEST(Exception, CatchByClassDoesNotTakeAnotherClass) {
  bool inner = false, outer = false;
  try {
    try {
      THROW(AssertException, "boom");
    } catch (const IOException &) {
      inner = true;
    }
  } catch (const Exception &e) {
    outer = true;
    EXPECT_STREQ(e.name(), "AssertException");
  }
  EXPECT_FALSE(inner);
  EXPECT_TRUE(outer);
}

// The message is formatted once, at the throw. If a rethrow formatted it again, "%d" would be
// taken as a conversion without an argument.
TEST(Exception, PercentSurvivesRethrow) {
  try {
    try {
      THROW(IOException, "%s", "100% %d done");
    } catch (...) {
      throw;
    }
  } catch (const IOException &e) {
    EXPECT_STREQ(e.message(), "100% %d done");
  }
}

TEST(Exception, UncaughtFormsFollowDebugLevel) {
  AbortCapture capture;
  try {
    // With null the condition stops at S, so *S is not evaluated.
    failPrecondition(nullptr);
  } catch (const Exception &e) {
    Runtime::Debug = 0;
    Exception::uncaught(e);
    EXPECT_EQ(capture.text(), "AssertException: S && *S\n");
    Runtime::Debug = 1;
    Exception::uncaught(e);
    // The text holds just the second report. The line number comes from the exception, so edits
    // above do not break the comparison.
    EXPECT_EQ(capture.text(),
              "AssertException: S && *S\n raised in failPrecondition at "
              "yurn/test/ExceptionTest.cpp:" +
                  std::to_string(e.line()) + "\n");
  }
}

// With no format there is no text to show, so the report prints an address after the class name to
// leave something to search for.
TEST(Exception, UncaughtWithoutFormatPrintsAddress) {
  AbortCapture capture;
  try {
    THROW(IOException, nullptr);
  } catch (const Exception &e) {
    EXPECT_STREQ(e.message(), "");
    Exception::uncaught(e);
    std::string text = capture.text();
    // rfind with position 0 matches only at the start of the text.
    EXPECT_EQ(text.rfind("IOException: 0x", 0), 0u) << text;
    EXPECT_NE(text.find(" raised in "), std::string::npos);
  }
}

// std::bad_alloc is not derived from Exception, so uncaughtCurrent has to inspect the exception
// being handled and must be called inside a handler.
TEST(Exception, BadAllocReportsAsMemoryException) {
  AbortCapture capture;
  try {
    throw std::bad_alloc();
  } catch (...) {
    Exception::uncaughtCurrent();
  }
  EXPECT_EQ(capture.text(), "MemoryException: Cannot allocate memory\n");
}

#pragma GCC diagnostic ignored "-Wterminate"
TEST(ExceptionDeathTest, UncaughtExitsWithStatusOneOrAbortsInDebug) {
  // In this style the child runs the test program anew instead of going on from a fork, which is
  // needed where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Leaving a noexcept function reaches the terminate backstop, as an
  // exception leaving a thread body does.
  EXPECT_EXIT(
      []() noexcept {
        // Debug is set inside the child, so the parent keeps its own value.
        Runtime::Debug = 0;
        THROW(AssertException, "%s", "S && *S");
      }(),
      testing::ExitedWithCode(1), "^AssertException: S && \\*S\n$");
  EXPECT_EXIT(
      []() noexcept {
        Runtime::Debug = 1;
        THROW(AssertException, "x");
      }(),
      testing::KilledBySignal(SIGABRT),
      "AssertException: x\n raised in .* at yurn/test/ExceptionTest.cpp:");
}

TEST(ExceptionDeathTest, DefaultHandlerWithoutFormatStillEnds) {
  // The empty pattern accepts whatever is printed; the exit status is what counts.
  EXPECT_EXIT(Runtime::defaultAbortHandler(nullptr), testing::ExitedWithCode(1), "");
}

// The size macros refuse zero, and RESIZE refuses a null pointer instead of allocating. CALLOC(3,
// 5) gives 15 zeroed bytes. RESIZE and FREE work on the variable itself: the first stores the new
// address in p, the second sets it to null.
TEST(Mem, PreconditionsAndZeroing) {
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[] { ALLOC(0); }, "size"},
      {[] { CALLOC(0, 4); }, "number of elements"},
      {[] {
         void *p = nullptr;
         RESIZE(p, 10);
       },
       "memory to resize"},
  };
  for (auto &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
  auto *p = static_cast<char *>(CALLOC(3, 5));
  for (int i = 0; i < 15; i++) EXPECT_EQ(p[i], 0);
  RESIZE(p, 4096);
  FREE(p);
  EXPECT_EQ(p, nullptr);
}

TEST(Mem, ExhaustionRaisesMemoryExceptionAtCallerSite) {
  try {
    // No allocator can serve this size. The macro records the place of the call, so the exception
    // names this file and not the allocator's.
    ALLOC(INT64_MAX);
    FAIL();
  } catch (const MemoryException &e) {
    EXPECT_STREQ(e.message(), "Cannot allocate memory");
    EXPECT_STREQ(e.file(), "yurn/test/ExceptionTest.cpp");
  }
}
