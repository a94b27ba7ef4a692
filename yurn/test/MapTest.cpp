/*
 * Pins down how Map keeps values under names that match without regard to case: their order, the
 * handling of null, the arena behind the results and changes made during a walk. Small tests state
 * these rules on maps of a few names. A random run then compares the map with Model, a plain list
 * searched by scanning, at sizes on both sides of kScanLimit. The remaining tests check the name
 * hashes, force bucket collisions and count name comparisons, so that a lookup that is right but
 * slow fails too. The map holds the pointers it is given, which decides how the strings here are
 * stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "util/Map.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// Copies into std::string so that EXPECT_EQ compares characters; comparing const char * would
// compare addresses. Null becomes "NULL", as a std::string must not be built from a null pointer.
std::vector<std::string> texts(const std::pmr::vector<const char *> &values) {
  std::vector<std::string> texts;
  for (const char *value : values) texts.emplace_back(value ? value : "NULL");
  return texts;
}

// Takes the result of gets(). For an unknown name it records a failure and returns a marker text,
// so the caller's comparison fails as well instead of dereferencing an empty optional.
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
  // The buffer and size of open_memstream are up to date only after a flush or close, so the
  // stream is closed before they are read. The buffer then belongs to the caller, hence the free()
  // below.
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
  // get() answers with the newest value, the front of what gets() returns.
  EXPECT_STREQ(map.get("ACCEPT"), "b");
  EXPECT_EQ(texts(map.gets("accept")), (Texts{"b", "a"}));
  EXPECT_EQ(map.length(), 1);
  // The same value twice is held twice.
  map.put("Accept", "a");
  EXPECT_EQ(texts(map.gets("Accept")), (Texts{"a", "b", "a"}));
  // The name keeps the text it was first put with.
  EXPECT_EQ(texts(map.keys()), (Texts{"Accept"}));
}

// A null name is ignored, while a null value still registers its name, with no values. get()
// returns null for such a name and for an absent one alike; has() tells them apart, and so does
// gets(), which gives an empty vector for the first and nullopt for the second.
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

// set() drops the older values first, so with null it leaves the name in place with none, where
// remove() would take the name away too.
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

// The order of names follows their first put: the second put of A adds a2 in front of a1 but
// leaves A behind C and B. values() goes through the names in that order, and B, having no value,
// adds nothing to it.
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
  // The vectors handed out allocate from the arena given to the map, so they must not be used
  // after that arena is gone.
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
  // The format yields 255 + 21 = 276 characters. Cut at 255 it is exactly the name put above, so
  // the lookup succeeds.
  EXPECT_STREQ(map.vget("%s%s", name.c_str(), "tail beyond the limit"), "v");
  EXPECT_STREQ(map.vget("header-%d", 2), "x");
  EXPECT_EQ(texts(map.vgets("Header-%d", 2)), (Texts{"x", "w"}));
  EXPECT_FALSE(map.vgets("Header-%d", 3).has_value());
}

// The text may stand anywhere in a value and in any case, and older values are searched too:
// "DEFLATE" is found although "br" is the newer value. A null name or text finds nothing.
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
  // The callback runs once per value, and once with a null value for a name that has none, so
  // apply must expect null.
  map.map([&](const char *name, const char *value) {
    seen.push_back(std::string(name) + "=" + (value ? value : "NULL"));
    // Removing an absent name changes nothing.
    map.remove("absent");
  });
  EXPECT_EQ(seen, (Texts{"B=NULL", "A=a2", "A=a1"}));
  EXPECT_THAT(messageOf([&] { map.map(nullptr); }), HasSubstr("apply"));
}

// A callback that changes the map makes the walk raise instead of going on over altered entries.
// What counts is the call, not its effect: putting null under A, which is already there, adds
// nothing and still raises.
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
    // B is newest and visited first. The change made there must stop the walk before A is reached,
    // even when B itself has been removed.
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
  // Addresses differ from run to run, so the expected text is built from the same two pointers the
  // map holds. A name without values prints as {null}.
  snprintf(expected, sizeof expected, "{B={null}, A={%p, %p}}\n", static_cast<const void *>(a2),
           static_cast<const void *>(a1));
  EXPECT_EQ(listed(map), expected);
}

namespace {

// What a map must hold, kept the plain way: names newest first with their
// values newest first, found by scanning.
class Model {
 public:
  struct Entry {
    std::string name;
    Texts values;
  };
  // Plays both put and set: with only, the old values go before the new one is added. A known name
  // keeps its place and its first spelling, as in the map.
  void put(const std::string &name, const char *value, bool only) {
    Entry *entry = find(name);
    if (entry == nullptr) {
      entries_.insert(entries_.begin(), Entry{name, {}});
      // find() returned null, so entry is taken again from the front, where the new name has just
      // gone.
      entry = &entries_.front();
    }
    if (only) entry->values.clear();
    if (value) entry->values.insert(entry->values.begin(), value);
  }
  void remove(const std::string &name) {
    // Subtracting data() turns the pointer from find() into an index, which gives the iterator
    // erase() needs.
    if (Entry *entry = find(name)) entries_.erase(entries_.begin() + (entry - entries_.data()));
  }
  void clear() { entries_.clear(); }
  // The pointer returned goes stale with the next put, remove or clear, as these move or destroy
  // entries.
  Entry *find(const std::string &name) {
    for (Entry &entry : entries_)
      if (strcasecmp(entry.name.c_str(), name.c_str()) == 0) return &entry;
    return nullptr;
  }
  Texts keys() const {
    Texts keys;
    for (const Entry &entry : entries_) keys.push_back(entry.name);
    return keys;
  }
  Texts values() const {
    Texts values;
    for (const Entry &entry : entries_)
      values.insert(values.end(), entry.values.begin(), entry.values.end());
    return values;
  }

 private:
  std::vector<Entry> entries_;
};

// name with the letters whose bit is set in cases written in upper case.
std::string spelled(const std::string &name, unsigned cases) {
  std::string out = name;
  // Bit i stands for character i and the mask repeats after 32 characters. With cases 5, bits 0
  // and 2 turn "name" into "NaMe"; ~0u gives upper case throughout.
  for (size_t i = 0; i < out.size(); i++)
    if (cases >> (i % 32) & 1) out[i] = static_cast<char>(toupper(out[i]));
  return out;
}

}  // namespace

// Random puts, sets and removes, with names in random case, on maps that stay
// below the size at which they index their names, cross it, and go far
// beyond it; after each step the map answers as the model does.
TEST(Map, AgreesWithAScanningModelAtEverySize) {
  struct Case {
    int names;
    int steps;
  } cases[] = {
      {1, 50},
      {Map<>::kScanLimit, 400},
      {Map<>::kScanLimit + 1, 400},
      {3 * Map<>::kScanLimit, 1500},
      {700, 6000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.names);
    // Seeding with the number of names gives the same steps in each run, so a failure can be
    // repeated.
    std::mt19937 random(static_cast<unsigned>(c.names));
    // The map keeps pointers: the texts stay put for the whole run.
    std::deque<std::string> kept;
    // Adding at the end of a deque leaves its elements where they are. A vector would move them
    // when it grows, and short strings carry their characters inside the object, so earlier
    // c_str() pointers would dangle.
    auto keep = [&](std::string text) { return kept.emplace_back(std::move(text)).c_str(); };
    Arena arena;
    Map<> map(&arena);
    Model model;
    for (int step = 0; step < c.steps; step++) {
      std::string base = "Name-" + std::to_string(random() % static_cast<unsigned>(c.names));
      const char *name = keep(spelled(base, random()));
      // Of 15 values, 0 to 8 put, 9 to 11 set and 12 to 14 remove; 0 and 9 do so with a null
      // value. Puts outweigh removes, so the map fills up.
      unsigned op = random() % 15;
      // One clear halfway makes the map start again from empty after it has grown.
      if (step == c.steps / 2) {
        map.clear();
        model.clear();
      } else if (op < 9) {
        const char *value = op == 0 ? nullptr : keep("v" + std::to_string(step));
        map.put(name, value);
        model.put(name, value, false);
      } else if (op < 12) {
        const char *value = op == 9 ? nullptr : keep("s" + std::to_string(step));
        map.set(name, value);
        model.put(name, value, true);
      } else {
        map.remove(name);
        model.remove(name);
      }
      // Asks for the same name in a fresh random spelling, so finding it depends on case folding
      // and not on equal bytes or pointers.
      const char *asked = keep(spelled(base, random()));
      Model::Entry *entry = model.find(asked);
      ASSERT_EQ(map.has(asked), entry != nullptr) << "step " << step << " " << asked;
      if (entry) {
        ASSERT_EQ(texts(map.gets(asked)), entry->values) << "step " << step;
      }
      ASSERT_EQ(map.length(), static_cast<int>(model.keys().size())) << "step " << step;
      // Comparing the complete contents costs time in proportion to the map's size, so it is done
      // at intervals and after the last step.
      if (step % 97 == 0 || step == c.steps - 1) {
        ASSERT_EQ(texts(map.keys()), model.keys()) << "step " << step;
        ASSERT_EQ(texts(map.values()), model.values()) << "step " << step;
      }
    }
  }
}

// '@' is 0x40 and '`' is 0x60, 0x20 apart like 'A' and 'a'; the same goes for '[' and '{' and for
// the last bytes of the non-ASCII pair. Folding case by that bit without checking for a letter
// would make these names equal.
TEST(Map, HashIgnoresTheCaseOfLettersOnly) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"X-FORWARDED-FOR", "x-forwarded-for", true},
      {"", "", true},
      {"a-very-long-parameter-name-of-many-words", "A-Very-Long-Parameter-Name-Of-Many-Words",
       true},
      // '@' and '[' lie next to the letters, and bytes above ASCII are kept.
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"abcdefgh", "abcdefgi", false},
      {"abcdefgh", "abcdefgh ", false},
      {"", " ", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    // Equal names must hash alike, or a lookup by hash would miss them. That different names hash
    // apart is expected of these pairs, not promised for others.
    EXPECT_EQ(detail::mapNameHash(c.a) == detail::mapNameHash(c.b), c.same);
    EXPECT_EQ(detail::sameMapName(c.a, c.b), c.same);
  }
}

// The quick hash of a small map: names that compare equal hash alike, and
// the names of a browser's request and of a usual response each go their own
// way, so that finding one of them compares about one name.
TEST(Map, QuickHashFoldsCaseAndSpreadsUsualHeaderNames) {
  struct Case {
    const char *a, *b;
  } same[] = {
      {"Content-Type", "content-type"},
      {"X-FORWARDED-FOR", "x-forwarded-for"},
      {"", ""},
      {"Sec-Fetch-Dest", "sEC-fETCH-dEST"},
  };
  for (const Case &c : same)
    EXPECT_EQ(detail::quickMapNameHash(c.a), detail::quickMapNameHash(c.b)) << c.a;
  const char *names[] = {"Host",           "Connection",     "Cache-Control",   "Accept",
                         "User-Agent",     "Sec-Fetch-Site", "Sec-Fetch-Mode",  "Sec-Fetch-User",
                         "Sec-Fetch-Dest", "Referer",        "Accept-Encoding", "Accept-Language",
                         "Cookie",         "If-None-Match",  "Authorization",   "Content-Type"};
  // Sixteen names fill the map right up to kScanLimit, the size this test is about. If the limit
  // changes, the list has to change with it.
  static_assert(std::size(names) == Map<>::kScanLimit);
  Map<> map;
  for (const char *name : names) map.put(name, "1");
  // The counter keeps running, so the comparisons spent on adding are subtracted below.
  uint64_t added = map.comparisons();
  // The upper-case text is a temporary. That works because the name is already held and the map
  // keeps the text it was first put with.
  for (const char *name : names) map.set(spelled(name, ~0u).c_str(), "2");
  // Each set finds its name at once; a scan would look at half the names.
  EXPECT_LE(map.comparisons() - added, std::size(names) + 2);
  for (const char *name : names) EXPECT_STREQ(map.get(name), "2") << name;
}

// Names whose hashes end in the same 16 bits share a bucket in any index of
// up to 65536 buckets: they are found, replaced and removed one by one.
TEST(Map, NamesSharingABucketStayApart) {
  constexpr size_t kColliding = 4;
  constexpr uint64_t kBits = 0xffff;
  std::deque<std::string> names;
  const uint64_t target = detail::mapNameHash("anchor") & kBits;
  names.push_back("anchor");
  // About one candidate in 65536 matches if the hash spreads evenly, so finding three takes some
  // 200,000 tries.
  for (int i = 0; names.size() < kColliding; i++) {
    std::string name = "n" + std::to_string(i);
    if ((detail::mapNameHash(name.c_str()) & kBits) == target) names.push_back(name);
  }
  std::deque<std::string> fillers;
  for (int i = 0; i < 3 * Map<>::kScanLimit; i++) fillers.push_back("filler" + std::to_string(i));

  Map<> map;
  // The fillers go in first and take the map past kScanLimit, so the colliding names are found
  // through the index.
  for (const std::string &filler : fillers) map.put(filler.c_str(), "f");
  for (const std::string &name : names) map.put(name.c_str(), name.c_str());
  for (const std::string &name : names) {
    std::string upper = spelled(name, ~0u);
    // Each name was put as its own value, so the value returned shows which of the colliding
    // entries was found.
    EXPECT_STREQ(map.get(upper.c_str()), name.c_str());
  }
  map.put(spelled(names[1], ~0u).c_str(), "second");
  EXPECT_EQ(texts(map.gets(names[1].c_str())), (Texts{"second", names[1]}));

  // Taking one name out of the shared bucket must leave the others reachable. Two more follow,
  // until names[1] stands alone there.
  map.remove(names[2].c_str());
  EXPECT_FALSE(map.has(names[2].c_str()));
  for (int i : {0, 1, 3}) EXPECT_TRUE(map.has(names[static_cast<size_t>(i)].c_str())) << i;
  map.remove(names[3].c_str());
  map.remove(names[0].c_str());
  EXPECT_STREQ(map.get(names[1].c_str()), "second");
  // A removed name that is put again counts as new and goes to the front. The fillers, names[1]
  // and names[0] make up the length below.
  map.put(names[0].c_str(), "again");
  EXPECT_EQ(texts(map.keys()).front(), names[0]);
  EXPECT_EQ(map.length(), 3 * Map<>::kScanLimit + 2);
  Texts expected = {names[0], names[1]};
  for (auto filler = fillers.rbegin(); filler != fillers.rend(); ++filler)
    expected.push_back(*filler);
  EXPECT_EQ(texts(map.keys()), expected);
}

// 100,000 distinct names, as a form body of that many fields brings: adding,
// adding again and removing them look at a few names per name, where a scan
// of the names would look at about five thousand million.
TEST(Map, WorkGrowsLinearlyWithTheNames) {
  constexpr int kNames = 100000;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; i++) names.push_back("field" + std::to_string(i));
  Arena arena;
  Map<> map(&arena);
  for (const std::string &name : names) map.put(name.c_str(), "1");
  EXPECT_EQ(map.length(), kNames);
  // The bounds add up over the test because the counter is not reset: 200,000 comparisons after
  // adding, 400,000 after adding again and 600,000 after removing, two per name in each phase.
  EXPECT_LE(map.comparisons(), 2u * kNames);
  for (const std::string &name : names) map.put(spelled(name, ~0u).c_str(), "2");
  EXPECT_LE(map.comparisons(), 4u * kNames);
  EXPECT_EQ(texts(map.gets("FIELD99999")), (Texts{"2", "1"}));
  // Shuffled copies: the map points into the texts of names.
  std::vector<std::string> order = names;
  // A shuffled order takes names from all over the map, not just from one end; the fixed seed
  // keeps the order the same in each run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const std::string &name : order) map.remove(name.c_str());
  EXPECT_EQ(map.length(), 0);
  EXPECT_LE(map.comparisons(), 6u * kNames);
}
