/*
 * Exercises the process-wide cache that shares loaded files between users. A user calls get() for
 * a path, plain or compressed, which adds a reference, and must hand the mapping back with
 * giveBack(). An idle mapping stays cached until room is needed or it has been marked for release;
 * a marked one is not handed out again. The tests follow this through the file count, the byte
 * total and the identity of the mappings, and the fixture frees the instance around each test so
 * that the counts start at zero. Two tests add threads that load, mark and evict at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Container.hpp"
#include "TestSupport.hpp"
#include "io/FileCache.hpp"
#include "util/Fmt.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Uses the mapping's length and not a terminator, so a difference in size shows up too.
std::string bytesOf(const FileMapping &mapping) {
  return std::string(mapping.address(), mapping.length());
}

// A fresh directory and a fresh cache for each test.
class FileCacheTest : public ScratchDirTest {
 protected:
  // The instance outlives a test unless it is freed, and would carry its files and limit into the
  // next one.
  void TearDown() override { FileCache::free(); }
  // Writes size bytes of fill (the file's own text) and returns the path.
  std::string write(const std::string &name, size_t size, char fill = 'x') const {
    return ScratchDir::write(name, std::string(size, fill));
  }

  // Freeing first drops the limit set earlier as well as the files, so the new instance starts
  // with the default limit.
  static FileCache &freshCache() {
    FileCache::free();
    return FileCache::getInstance();
  }

  // Valid until the test frees the instance.
  FileCache &cache = freshCache();
};

}  // namespace

// A limit between 1 and 1023999 is raised to 1024000, so 5000 and 1 give the same result. Zero is
// kept as it is, because it has a meaning of its own: idle files are not retained.
TEST_F(FileCacheTest, MaxSizeIsZeroOrAtLeastTheMinimum) {
  EXPECT_EQ(cache.getMaxSize(), 10240000);
  struct Case {
    int64_t size, expected;
  } cases[] = {{5000, 1024000}, {0, 0}, {1024000, 1024000}, {2000000, 2000000}, {1, 1024000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    cache.setMaxSize(c.size);
    EXPECT_EQ(cache.getMaxSize(), c.expected);
  }
  EXPECT_THAT(messageOf([&] { cache.setMaxSize(-1); }), HasSubstr("negative"));
}

TEST_F(FileCacheTest, OneMappingPerPathAndKindIsShared) {
  std::string path = write("page.html", 5000, 'p');
  auto first = cache.get(false, path.c_str());
  auto second = cache.get(false, path.c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(second, first);
  // Each get() counts as a use, even when it returns the same mapping. The byte total counts the
  // file once, however many users it has.
  EXPECT_EQ(first->references(), 2);
  EXPECT_EQ(bytesOf(*first), std::string(5000, 'p'));
  EXPECT_EQ(cache.files(), 1);
  EXPECT_EQ(cache.size(), 5000);

  cache.giveBack(first);
  cache.giveBack(second);
  // Without users the mapping stays cached, so the next get() returns the same object without
  // loading.
  EXPECT_EQ(first->references(), 0);
  EXPECT_EQ(cache.files(), 1);
  EXPECT_EQ(cache.get(false, path.c_str()), first);

  // The compressed form is a second entry under the same path, with its own references and its own
  // length.
  auto compressed = cache.get(true, path.c_str());
  ASSERT_TRUE(compressed);
  EXPECT_NE(compressed, first);
  EXPECT_TRUE(compressed->isCompressed());
  // A mapping made without the cache supplies the length to expect, as the compressed size is not
  // known in advance.
  File file("%s", path.c_str());
  EXPECT_EQ(compressed->length(), file.map("rz")->length());
  EXPECT_EQ(static_cast<unsigned char>(compressed->address()[0]), 0x1f);
  EXPECT_EQ(cache.files(), 2);
  EXPECT_EQ(cache.size(), 5000 + compressed->length());
  EXPECT_EQ(cache.get(true, path.c_str()), compressed);
}

// A file that cannot be loaded gives null and a line on stderr, not an exception, so callers must
// test the result. Null arguments are errors of the caller and do raise.
TEST_F(FileCacheTest, AFileThatCannotBeLoadedIsReported) {
  std::string missing = path("none");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.get(false, missing.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileCache: cannot cache file '" + missing + "' -- No such file or directory\n");
  EXPECT_EQ(cache.files(), 0);
  EXPECT_THAT(messageOf([&] { cache.get(false, nullptr); }), HasSubstr("path"));
  EXPECT_THAT(messageOf([&] { cache.giveBack(nullptr); }), HasSubstr("mapping"));
}

TEST_F(FileCacheTest, WithLimitZeroMappingsLeaveAfterTheirLastUse) {
  cache.setMaxSize(0);
  std::string path = write("page.html", 3000);
  auto alone = cache.get(false, path.c_str());
  ASSERT_TRUE(alone);
  // With limit zero the mapping is marked as soon as it is loaded, so the last giveBack() removes
  // it.
  EXPECT_TRUE(alone->isMarkedForRelease());
  EXPECT_EQ(cache.files(), 1);
  cache.giveBack(alone);
  EXPECT_EQ(cache.files(), 0);
  EXPECT_EQ(cache.size(), 0);

  // Overlapping users each get a mapping of their own, since a mapping
  // marked for release is never handed out again.
  auto first = cache.get(false, path.c_str());
  auto second = cache.get(false, path.c_str());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // The second load has taken the place of the first under this path. Both are in use, but only
  // the second is counted.
  EXPECT_EQ(cache.files(), 1);
  // The first mapping has already left the cache, so giving it back must not touch the count or
  // the size of the second. Its bytes stay readable because the shared_ptr still holds them.
  cache.giveBack(first);
  EXPECT_EQ(cache.files(), 1);
  EXPECT_EQ(cache.size(), 3000);
  EXPECT_EQ(bytesOf(*first), std::string(3000, 'x'));
  cache.giveBack(second);
  EXPECT_EQ(cache.files(), 0);
  EXPECT_EQ(cache.size(), 0);
}

// Follows one path through two generations. The user of the old mapping keeps its 1000 old bytes,
// while the next get() loads the 2000 new ones.
TEST_F(FileCacheTest, AMappingMarkedForReleaseIsLoadedAnew) {
  std::string path = write("page.html", 1000, 'o');
  auto old = cache.get(false, path.c_str());
  ASSERT_TRUE(old);
  // A user finds the file changed and marks the mapping while the file stays busy.
  write("page.html", 2000, 'n');
  old->markForRelease();
  auto fresh = cache.get(false, path.c_str());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(bytesOf(*fresh), std::string(2000, 'n'));
  EXPECT_EQ(bytesOf(*old), std::string(1000, 'o'));
  EXPECT_EQ(cache.files(), 1);
  EXPECT_EQ(cache.size(), 2000);
  // The old mapping has the same path as the fresh one, but giving it back must not remove the
  // entry that now stands there.
  cache.giveBack(old);
  EXPECT_EQ(cache.files(), 1);
  EXPECT_EQ(cache.get(false, path.c_str()), fresh);
  // The fresh mapping was obtained twice, so it is given back twice.
  cache.giveBack(fresh);
  cache.giveBack(fresh);
  EXPECT_EQ(cache.files(), 1);

  // Marked and given back by its last user, it leaves at once.
  auto again = cache.get(false, path.c_str());
  again->markForRelease();
  cache.giveBack(again);
  EXPECT_EQ(cache.files(), 0);
  EXPECT_EQ(cache.size(), 0);
}

// Idle mappings are dropped to make room; those in use never are, even if the limit is exceeded.
// Two idle files make 800000 bytes, and a third would make 1200000, above 1024000, so one leaves
// and the total is 800000 again.
TEST_F(FileCacheTest, OnlyIdleMappingsMakeRoom) {
  cache.setMaxSize(1024000);
  std::string one = write("one", 400000), two = write("two", 400000),
              three = write("three", 400000);
  for (const std::string &path : {one, two}) cache.giveBack(cache.get(false, path.c_str()));
  ASSERT_EQ(cache.size(), 800000);
  auto third = cache.get(false, three.c_str());
  ASSERT_TRUE(third);
  EXPECT_EQ(cache.files(), 2);
  EXPECT_EQ(cache.size(), 800000);
  FileCache::free();

  // free() has ended the instance behind cache, so from here on the new reference must be used.
  FileCache &held = FileCache::getInstance();
  held.setMaxSize(1024000);
  std::vector<std::shared_ptr<FileMapping>> users;
  // All three files are held, so nothing can make room and the total grows to 1200000.
  for (const std::string &path : {one, two, three}) users.push_back(held.get(false, path.c_str()));
  EXPECT_EQ(held.files(), 3);
  EXPECT_EQ(held.size(), 1200000);
  // A file larger than the limit is still cached.
  std::string big = write("big", 1100000);
  // The limit governs what is dropped, not what is accepted: 1200000 + 1100000 = 2300000.
  users.push_back(held.get(false, big.c_str()));
  EXPECT_EQ(held.files(), 4);
  EXPECT_EQ(held.size(), 2300000);
  for (auto &user : users) held.giveBack(user);
}

// The length of 12293 bytes is three blocks of 4096 and 5 more. Reading an ordinary file mapping
// beyond the new end of the file would raise SIGBUS, so the cached bytes must not depend on the
// file.
TEST_F(FileCacheTest, CachedBytesSurviveTheFileBeingTruncated) {
  std::string path = write("shrinking", 3 * 4096 + 5, 's');
  auto mapping = cache.get(false, path.c_str());
  ASSERT_TRUE(mapping);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(bytesOf(*mapping), std::string(3 * 4096 + 5, 's'));
  cache.giveBack(mapping);
  // The file is empty now, yet the old mapping is returned: get() does not notice the change, and
  // a user who does has to mark the mapping.
  auto hit = cache.get(false, path.c_str());
  EXPECT_EQ(hit, mapping);
  EXPECT_EQ(bytesOf(*hit), std::string(3 * 4096 + 5, 's'));
  cache.giveBack(hit);
}

TEST_F(FileCacheTest, FreeReportsTheTotalAndKeepsHeldMappingsValid) {
  std::string one = write("one", 3000, '1'), two = write("two", 5000, '2');
  cache.giveBack(cache.get(false, one.c_str()));
  auto held = cache.get(false, two.c_str());
  char total[32];
  // Formatted by the same function as the report: 3000 + 5000 bytes, counting the held file as
  // well as the idle one.
  Fmt::bytes2str(total, 8000);
  std::string output = debugOutputOf([] {
    // The second call finds no instance and prints nothing, so the report appears once.
    FileCache::free();
    FileCache::free();
  });
  EXPECT_EQ(output, std::string("File cache finalized. Releasing ") + total +
                        " in 2 memory mapped file(s)\n");
  EXPECT_EQ(bytesOf(*held), std::string(5000, '2'));
  FileCache &fresh = FileCache::getInstance();
  EXPECT_EQ(fresh.files(), 0);
  EXPECT_EQ(fresh.getMaxSize(), 10240000);
}

// Eight files of 200000 bytes make 1600000, more than the limit of 1024000, so the threads keep
// evicting what others will ask for again.
TEST_F(FileCacheTest, ConcurrentUsersShareEvictAndReload) {
  constexpr int kFiles = 8, kThreads = 8, kRounds = 200;
  constexpr size_t kSize = 200000;
  cache.setMaxSize(1024000);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; i++)
    paths.push_back(write("file" + std::to_string(i), kSize, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  // Threads count their failures here, and the total is checked once they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        // In the same round each thread asks for a different file; over the rounds each thread
        // passes through all eight.
        int k = (round + t) % kFiles;
        bool compressed = round % 5 == 0;
        auto mapping = cache.get(compressed, paths[k].c_str());
        if (!mapping) {
          wrong++;
          continue;
        }
        // The last byte tells which file was loaded: file 2 is filled with 'c', so a mapping
        // handed out for the wrong path is noticed.
        if (compressed ? mapping->address()[0] != '\x1f'
                       : mapping->length() != static_cast<int64_t>(kSize) ||
                             mapping->address()[kSize - 1] != 'a' + k)
          wrong++;
        // Threads 0 to 6 mark a mapping in every seventh round, possibly while others use it. The
        // remainder never reaches 7, so the last thread does not mark.
        if (round % 7 == t) mapping->markForRelease();
        cache.giveBack(mapping);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Every mapping is idle now, so one more file fits within the limit.
  cache.giveBack(cache.get(false, paths[0].c_str()));
  // Being over the limit is allowed while mappings are in use, so the limit is checked only after
  // the threads have finished.
  EXPECT_LE(cache.size(), 1024000);
  EXPECT_GE(cache.files(), 1);
}

// cachedLength answers from the cache alone. It gives -1 where get() would have to load, and also
// for a null path, where get() raises.
TEST_F(FileCacheTest, CachedLengthTellsWhatGetHandsOutWithoutLoading) {
  std::string path = write("page.html", 5000, 'c');
  EXPECT_EQ(cache.cachedLength(false, path.c_str()), -1);
  EXPECT_EQ(cache.cachedLength(false, nullptr), -1);
  auto plain = cache.get(false, path.c_str());
  EXPECT_EQ(cache.cachedLength(false, path.c_str()), 5000);
  // Having the plain form cached says nothing about the compressed one.
  EXPECT_EQ(cache.cachedLength(true, path.c_str()), -1);
  auto compressed = cache.get(true, path.c_str());
  EXPECT_EQ(cache.cachedLength(true, path.c_str()), compressed->length());
  // Marked stale, it is no longer handed out: the next get loads the file.
  plain->markForRelease();
  EXPECT_EQ(cache.cachedLength(false, path.c_str()), -1);
  auto fresh = cache.get(false, path.c_str());
  EXPECT_NE(fresh, plain);
  EXPECT_EQ(cache.cachedLength(false, path.c_str()), 5000);
  for (const auto &mapping : {plain, compressed, fresh}) cache.giveBack(mapping);
}

// Three files of 300000 bytes fit within the limit and a fourth does not, so fetching the cold
// files keeps pushing idle ones out.
TEST_F(FileCacheTest, LookupsOfCachedFilesRaceWithReloadsAndEviction) {
  constexpr int kReaders = 6, kRounds = 2000;
  constexpr size_t kSize = 300000;
  cache.setMaxSize(1024000);
  std::string hot = write("hot", kSize, 'h');
  std::vector<std::string> cold;
  for (int i = 0; i < 6; i++) cold.push_back(write("cold" + std::to_string(i), kSize, 'c'));
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  // One thread keeps marking the hot file stale and pushing it out with
  // others, while readers look it up and use it.
  std::thread churn([&] {
    for (int round = 0; !done.load(); round++) {
      if (auto mapping = cache.get(false, hot.c_str())) {
        mapping->markForRelease();
        cache.giveBack(mapping);
      }
      // The six cold files are taken in turn, so each round is likely to need room.
      cache.giveBack(cache.get(false, cold[round % cold.size()].c_str()));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++)
    readers.emplace_back([&] {
      for (int round = 0; round < kRounds; round++) {
        int64_t length = cache.cachedLength(false, hot.c_str());
        // Both answers are right here: -1 if the hot file has just been marked or evicted, or its
        // full length. Anything else would be a half-loaded state.
        if (length != -1 && length != static_cast<int64_t>(kSize)) wrong++;
        auto mapping = cache.get(false, hot.c_str());
        if (!mapping || mapping->length() != static_cast<int64_t>(kSize) ||
            mapping->address()[kSize - 1] != 'h')
          wrong++;
        if (mapping) cache.giveBack(mapping);
      }
    });
  for (auto &reader : readers) reader.join();
  // Set after the readers have ended, so they compete with the churn thread to their last round.
  // Without it the join below would wait forever.
  done = true;
  churn.join();
  EXPECT_EQ(wrong, 0);
  cache.giveBack(cache.get(false, cold[0].c_str()));
  EXPECT_LE(cache.size(), 1024000);
}
