#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "util/Map.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

std::vector<std::string> texts(const std::pmr::vector<const char *> &values) {
  std::vector<std::string> texts;
  for (const char *value : values) texts.emplace_back(value ? value : "NULL");
  return texts;
}

std::vector<std::string> texts(const std::optional<std::pmr::vector<const char *>> &values) {
  EXPECT_TRUE(values.has_value());
  return values ? texts(*values) : std::vector<std::string>{"nullopt"};
}

using Texts = std::vector<std::string>;
using ::testing::HasSubstr;

std::string listed(const Map<> &map) {
  char *output = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&output, &size);
  map.list(out);
  fclose(out);
  std::string text(output, size);
  free(output);
  return text;
}

}  // namespace

TEST(Map, NamesMatchCaseInsensitivelyAndValuesComeNewestFirst) {
  Map<> map;
  map.put("Accept", "a");
  map.put("accept", "b");
  EXPECT_STREQ(map.get("ACCEPT"), "b");
  EXPECT_EQ(texts(map.gets("accept")), (Texts{"b", "a"}));
  EXPECT_EQ(map.length(), 1);
  // The same value twice is held twice.
  map.put("Accept", "a");
  EXPECT_EQ(texts(map.gets("Accept")), (Texts{"a", "b", "a"}));
  // The name keeps the text it was first put with.
  EXPECT_EQ(texts(map.keys()), (Texts{"Accept"}));
}

TEST(Map, NamesWithoutValues) {
  Map<> map;
  map.put(nullptr, "ignored");
  map.set(nullptr, "ignored");
  EXPECT_EQ(map.length(), 0);
  map.put("Host", nullptr);
  map.set("Empty", nullptr);
  EXPECT_EQ(map.length(), 2);
  for (const char *name : {"Host", "Empty"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(map.has(name));
    EXPECT_EQ(map.get(name), nullptr);
    EXPECT_EQ(texts(map.gets(name)), Texts{});
  }
  EXPECT_FALSE(map.gets("Absent").has_value());
  EXPECT_FALSE(map.gets(nullptr).has_value());
  EXPECT_FALSE(map.has(nullptr));
  EXPECT_EQ(map.get(nullptr), nullptr);
}

TEST(Map, SetLeavesOnlyTheNewValue) {
  Map<> map;
  map.put("X", "1");
  map.put("X", "2");
  map.set("x", "3");
  EXPECT_EQ(texts(map.gets("X")), (Texts{"3"}));
  map.set("X", nullptr);
  EXPECT_TRUE(map.has("X"));
  EXPECT_EQ(texts(map.gets("X")), Texts{});
  EXPECT_EQ(map.length(), 1);
}

TEST(Map, ArraysListNamesNewestFirst) {
  Arena arena;
  Map<> map(&arena);
  map.put("A", "a1");
  map.put("B", nullptr);
  map.put("C", "c1");
  map.put("A", "a2");
  map.put("C", "c2");
  auto keys = map.keys();
  EXPECT_EQ(texts(keys), (Texts{"C", "B", "A"}));
  EXPECT_EQ(texts(map.values()), (Texts{"c2", "c1", "a2", "a1"}));
  EXPECT_EQ(keys.get_allocator().resource(), &arena);
  EXPECT_EQ(map.gets("A")->get_allocator().resource(), &arena);
  map.remove("b");
  map.remove("absent");
  map.remove(nullptr);
  EXPECT_EQ(texts(map.keys()), (Texts{"C", "A"}));
  EXPECT_EQ(map.length(), 2);
  map.clear();
  EXPECT_EQ(map.length(), 0);
  EXPECT_FALSE(map.has("A"));
  EXPECT_TRUE(map.keys().empty());
}

TEST(Map, FormattedNamesAreCutAt255Characters) {
  std::string name(255, 'n');
  Map<> map;
  map.put(name.c_str(), "v");
  map.put("Header-2", "w");
  map.put("Header-2", "x");
  EXPECT_STREQ(map.vget("%s%s", name.c_str(), "tail beyond the limit"), "v");
  EXPECT_STREQ(map.vget("header-%d", 2), "x");
  EXPECT_EQ(texts(map.vgets("Header-%d", 2)), (Texts{"x", "w"}));
  EXPECT_FALSE(map.vgets("Header-%d", 3).has_value());
}

TEST(Map, HasValueLooksForTextInsideValues) {
  Map<> map;
  map.put("Accept-Encoding", "gzip, deflate");
  map.put("Accept-Encoding", "br");
  map.put("Empty", nullptr);
  struct Case {
    const char *name, *text;
    bool expected;
  } cases[] = {
      {"accept-encoding", "DEFLATE", true},
      {"Accept-Encoding", "br", true},
      {"Accept-Encoding", "zstd", false},
      {"Absent", "gzip", false},
      {nullptr, "gzip", false},
      {"Accept-Encoding", nullptr, false},
      {"Empty", "x", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.name ? c.name : "null") << " " << (c.text ? c.text : "null"));
    EXPECT_EQ(map.hasValue(c.name, c.text), c.expected);
  }
}

TEST(Map, MapVisitsValuesAndOnceForANameWithout) {
  Map<> map;
  map.put("A", "a1");
  map.put("A", "a2");
  map.put("B", nullptr);
  Texts seen;
  map.map([&](const char *name, const char *value) {
    seen.push_back(std::string(name) + "=" + (value ? value : "NULL"));
    // Removing an absent name changes nothing.
    map.remove("absent");
  });
  EXPECT_EQ(seen, (Texts{"B=NULL", "A=a2", "A=a1"}));
  EXPECT_THAT(messageOf([&] { map.map(nullptr); }), HasSubstr("apply"));
}

TEST(Map, MapRaisesOnceApplyHasChangedTheMap) {
  struct Case {
    const char *change;
    void (*apply)(Map<> &);
  } cases[] = {
      {"put", [](Map<> &m) { m.put("C", "c"); }},
      {"put of no value", [](Map<> &m) { m.put("A", nullptr); }},
      {"set", [](Map<> &m) { m.set("A", "a"); }},
      {"remove", [](Map<> &m) { m.remove("B"); }},
      {"clear", [](Map<> &m) { m.clear(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    Map<> map;
    map.put("A", "a");
    map.put("B", "b");
    int calls = 0;
    EXPECT_THAT(messageOf([&] {
                  map.map([&](const char *, const char *) {
                    calls++;
                    c.apply(map);
                  });
                }),
                HasSubstr("changed while it was walked"));
    EXPECT_EQ(calls, 1);
  }
}

TEST(Map, ListPrintsNamesAndValueAddresses) {
  const char *a1 = "a1", *a2 = "a2";
  Map<> map;
  EXPECT_EQ(listed(map), "{}\n");
  map.put("A", a1);
  map.put("A", a2);
  map.put("B", nullptr);
  char expected[128];
  snprintf(expected, sizeof expected, "{B={null}, A={%p, %p}}\n", static_cast<const void *>(a2),
           static_cast<const void *>(a1));
  EXPECT_EQ(listed(map), expected);
}
