#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "exceptions/ExceptionExports.hpp"
#include "net/URL.hpp"
#include "net/URLExports.hpp"

namespace exported = yurn::exported;
using ::testing::HasSubstr;
using yurn::test::messageOf;

namespace {

std::string show(const char *s) { return s ? s : "(null)"; }

TEST(URLExports, GiveWhatTheURLGives) {
  auto url = yurn::URL::parse("mysql://us%40er:pa%3Ass@db.host:3307/ostrane?x=1&y=2&x=3");
  exported::URL_T U = url.get();
  EXPECT_STREQ(exported::URL_getProtocol(U), "mysql");
  EXPECT_STREQ(exported::URL_getUser(U), "us@er");
  EXPECT_STREQ(exported::URL_getPassword(U), "pa:ss");
  EXPECT_STREQ(exported::URL_getHost(U), "db.host");
  EXPECT_EQ(exported::URL_getPort(U), 3307);
  EXPECT_STREQ(exported::URL_getPath(U), "/ostrane");
  EXPECT_STREQ(exported::URL_getParameter(U, "x"), "3");
  EXPECT_EQ(exported::URL_getParameter(U, "z"), nullptr);
  std::string names;
  for (const char **name = exported::URL_getParameterNames(U); *name; name++) names += *name;
  EXPECT_EQ(names, "xyx");

  auto bare = yurn::URL::parse("sqlite:///var/x.db");
  exported::URL_T B = bare.get();
  EXPECT_EQ(show(exported::URL_getUser(B)) + show(exported::URL_getPassword(B)) +
                show(exported::URL_getHost(B)),
            "(null)(null)(null)");
  EXPECT_EQ(exported::URL_getPort(B), -1);
  EXPECT_EQ(exported::URL_getParameterNames(B), nullptr);
}

TEST(URLExports, RaiseForANullURLOrName) {
  std::function<void()> calls[] = {
      [] { exported::URL_getProtocol(nullptr); },
      [] { exported::URL_getUser(nullptr); },
      [] { exported::URL_getPassword(nullptr); },
      [] { exported::URL_getHost(nullptr); },
      [] { exported::URL_getPort(nullptr); },
      [] { exported::URL_getPath(nullptr); },
      [] { exported::URL_getParameter(nullptr, "x"); },
      [] { exported::URL_getParameterNames(nullptr); },
  };
  for (auto &call : calls) EXPECT_THAT(messageOf(call), HasSubstr("URL"));
  auto url = yurn::URL::parse("http://host/");
  EXPECT_THAT(messageOf([&] { exported::URL_getParameter(url.get(), nullptr); }),
              HasSubstr("parameter name"));
}

TEST(ExceptionExports, ThrowRaisesTheClassOfEachRecord) {
  struct Case {
    const exported::ExceptionType *record;
    const std::type_info &type;
  } cases[] = {
      {&exported::AssertException, typeid(yurn::AssertException)},
      {&exported::IOException, typeid(yurn::IOException)},
      {&exported::MemoryException, typeid(yurn::MemoryException)},
      {&exported::NumberFormatException, typeid(yurn::NumberFormatException)},
      {&exported::ServletException, typeid(yurn::ServletException)},
      {&dunnel::exported::SQLException, typeid(dunnel::SQLException)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.record->name);
    try {
      exported::Exception_throw(c.record, "caller", "lib.c", 42, "%s failed: %d", "query", 7);
      ADD_FAILURE() << "nothing raised";
    } catch (const yurn::Exception &e) {
      EXPECT_EQ(typeid(e), c.type);
      EXPECT_STREQ(e.name(), c.record->name);
      EXPECT_STREQ(e.message(), "query failed: 7");
      EXPECT_TRUE(e.hasMessage());
      EXPECT_STREQ(e.function(), "caller");
      EXPECT_STREQ(e.file(), "lib.c");
      EXPECT_EQ(e.line(), 42);
    }
  }
  EXPECT_STREQ(dunnel::exported::SQLException.name, "SQLException");
}

TEST(ExceptionExports, ThrowFormatsTheMessageOnce) {
  std::string longText(600, 'x');
  struct Case {
    const char *format;
    const char *argument;
    std::string message;
    bool hasMessage;
  } cases[] = {
      {"%s", "100%d done", "100%d done", true},
      {"%s", longText.c_str(), std::string(510, 'x'), true},
      {nullptr, nullptr, "", false},
  };
  for (auto &c : cases) {
    try {
      exported::Exception_throw(&dunnel::exported::SQLException, nullptr, nullptr, 0, c.format,
                                c.argument);
      ADD_FAILURE() << "nothing raised";
    } catch (const dunnel::SQLException &e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.hasMessage(), c.hasMessage);
      EXPECT_EQ(e.function(), nullptr);
    }
  }
  EXPECT_THAT(messageOf([] { exported::Exception_throw(nullptr, "f", "x.c", 1, "lost"); }),
              HasSubstr("exception type"));
}

}  // namespace
