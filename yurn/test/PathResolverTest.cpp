// Resolving paths below a document base on a scratch directory with links
// into it, out of it and into its private directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "kernel/PathResolver.hpp"

namespace yurn {
namespace {

using Verdict = PathResolver::Verdict;

// A document base with one public and two private directories, next to a directory outside it. The
// tests add the links they need.
class PathResolverTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    // Goes first, as path() and write() work below the scratch directory it sets up.
    test::ScratchDirTest::SetUp();
    docs_ = path("docs");
    std::filesystem::create_directories(docs_ + "/real");
    std::filesystem::create_directories(docs_ + "/WEB-INF");
    // Mixed case, so a private directory must be recognised however its name is spelled.
    std::filesystem::create_directories(docs_ + "/Meta-Inf");
    std::filesystem::create_directories(path("outside"));
    write("docs/real/page.txt", "page");
    write("docs/WEB-INF/web.xml", "<web-app/>");
    write("docs/Meta-Inf/context.xml", "<Context/>");
    write("outside/passwd", "root");
  }

  // The verdict on docs_ + relative, stat (following links) made here.
  Verdict resolve(const std::string &relative, std::string *real = nullptr) {
    std::string candidate = docs_ + relative;
    struct stat st;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(stat(candidate.c_str(), &st), 0) << candidate;
    return resolver_.resolve(docs_.c_str(), candidate.c_str(), st, real);
  }

  std::string docs_;
  PathResolver resolver_;
};

TEST_F(PathResolverTest, AnswersWhereEveryLinkLeads) {
  // Two links stay below the document base but differ in verdict: inlink leads to a public
  // directory, conf to a private one. A target inside the base is therefore not enough.
  std::filesystem::create_directory_symlink(docs_ + "/real", docs_ + "/inlink");
  std::filesystem::create_directory_symlink(path("outside"), docs_ + "/outlink");
  std::filesystem::create_directory_symlink(docs_ + "/WEB-INF", docs_ + "/conf");
  std::filesystem::create_directory_symlink(docs_ + "/Meta-Inf", docs_ + "/meta");
  struct Case {
    const char *relative;
    Verdict verdict;
    const char *real;  // below the scratch directory
  } cases[] = {
      {"/real/page.txt", Verdict::Inside, "/docs/real/page.txt"},
      {"/inlink/page.txt", Verdict::Inside, "/docs/real/page.txt"},
      {"/real/../real/./page.txt", Verdict::Inside, "/docs/real/page.txt"},
      {"/outlink/passwd", Verdict::Outside, "/outside/passwd"},
      {"/conf/web.xml", Verdict::Outside, "/docs/WEB-INF/web.xml"},
      {"/meta/context.xml", Verdict::Outside, "/docs/Meta-Inf/context.xml"},
      {"/real/../../outside/passwd", Verdict::Outside, "/outside/passwd"},
  };
  // Twice: resolved, then answered from what was kept.
  for (int pass = 0; pass < 2; pass++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.relative) + " pass " + std::to_string(pass));
      std::string real;
      EXPECT_EQ(resolve(c.relative, &real), c.verdict);
      // The real path is given for Outside verdicts too. The comparison needs a scratch path that
      // contains no links itself.
      EXPECT_EQ(real, path() + c.real);
    }
  }
  // One entry for each spelling: the first three cases lead to the same file and still count as
  // three. The second pass adds none.
  EXPECT_EQ(resolver_.paths(), std::size(cases));
}

TEST_F(PathResolverTest, AnotherFileAtThePathIsResolvedAnew) {
  std::filesystem::create_directory_symlink(docs_ + "/real", docs_ + "/swap");
  ASSERT_EQ(resolve("/swap/page.txt"), Verdict::Inside);
  // The same name outside, reached once the link is swapped.
  write("outside/page.txt", "page");
  std::filesystem::create_directory_symlink(path("outside"), docs_ + "/swap.new");
  // rename replaces the link itself in one step, so the path leads to one file or the other and is
  // never missing.
  std::filesystem::rename(docs_ + "/swap.new", docs_ + "/swap");
  EXPECT_EQ(resolve("/swap/page.txt"), Verdict::Outside);
  // The new answer took the place of the old one under the same path.
  EXPECT_EQ(resolver_.paths(), 1u);

  // A stat that is not of the file the path leads to answers that call
  // only.
  struct stat other;
  ASSERT_EQ(stat((docs_ + "/real/page.txt").c_str(), &other), 0);
  std::string candidate = docs_ + "/swap/page.txt";
  // Starts from an empty table, so the counts below show what the next calls keep.
  resolver_.clear();
  // The path leads to outside/page.txt while the stat describes docs/real/page.txt. The verdict
  // follows the path, and the mismatch keeps the answer out of the table.
  EXPECT_EQ(resolver_.resolve(docs_.c_str(), candidate.c_str(), other), Verdict::Outside);
  EXPECT_EQ(resolver_.paths(), 0u);

  struct stat missing = other;
  std::string gone = docs_ + "/real/gone.txt";
  // The stat is filled in but no file has this name, so there is no real path to judge, and
  // nothing is kept.
  EXPECT_EQ(resolver_.resolve(docs_.c_str(), gone.c_str(), missing), Verdict::Unresolved);
  EXPECT_EQ(resolver_.paths(), 0u);
}

TEST_F(PathResolverTest, ADocumentBaseReachedThroughALinkHoldsWhatItsTargetHolds) {
  std::string linked = path("linked");
  // The base and the candidate both start with the link, so the base has to be resolved too before
  // the two can be compared.
  std::filesystem::create_directory_symlink(docs_, linked);
  struct Case {
    const char *relative;
    Verdict verdict;
  } cases[] = {
      {"/real/page.txt", Verdict::Inside},
      {"/WEB-INF/web.xml", Verdict::Outside},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relative);
    std::string candidate = linked + c.relative;
    struct stat st;
    ASSERT_EQ(stat(candidate.c_str(), &st), 0);
    EXPECT_EQ(resolver_.resolve(linked.c_str(), candidate.c_str(), st), c.verdict);
    // Under another document base the kept answer does not count.
    EXPECT_EQ(resolver_.resolve(path("outside").c_str(), candidate.c_str(), st), Verdict::Outside);
  }
}

TEST_F(PathResolverTest, TheTableStaysBounded) {
  // Runs to kMaxPaths inclusive, which makes one name more than the table may hold.
  for (size_t i = 0; i <= PathResolver::kMaxPaths; i++) {
    std::string name = docs_ + "/real/" + std::to_string(i) + ".txt";
    // Hard links are one file under many names, so a single stat fits them all.
    ASSERT_EQ(link((docs_ + "/real/page.txt").c_str(), name.c_str()), 0);
  }
  struct stat st;
  // Taken after the links are made, since each new link changes the file's link count and change
  // time.
  ASSERT_EQ(stat((docs_ + "/real/page.txt").c_str(), &st), 0);
  for (size_t i = 0; i <= PathResolver::kMaxPaths; i++) {
    std::string name = docs_ + "/real/" + std::to_string(i) + ".txt";
    ASSERT_EQ(resolver_.resolve(docs_.c_str(), name.c_str(), st), Verdict::Inside);
    ASSERT_LE(resolver_.paths(), PathResolver::kMaxPaths);
  }
  // Making room must not leave the table empty: the latest answer is still kept.
  EXPECT_GE(resolver_.paths(), 1u);
}

TEST_F(PathResolverTest, ManyThreadsResolveWhileTheTableFillsAndEmpties) {
  // More paths than the table holds, so that it is emptied while others
  // look up.
  const size_t paths = PathResolver::kMaxPaths + PathResolver::kMaxPaths / 2;
  for (size_t i = 0; i < paths; i++) {
    std::string name = docs_ + "/real/" + std::to_string(i) + ".txt";
    ASSERT_EQ(link((docs_ + "/real/page.txt").c_str(), name.c_str()), 0);
  }
  struct stat st;
  ASSERT_EQ(stat((docs_ + "/real/page.txt").c_str(), &st), 0);
  std::string outside = path("outside/passwd");
  // The escaping path leads to another file, so it needs its own stat.
  struct stat outsideStat;
  ASSERT_EQ(stat(outside.c_str(), &outsideStat), 0);
  std::filesystem::create_directory_symlink(path("outside"), docs_ + "/outlink");
  std::string escaping = docs_ + "/outlink/passwd";
  // Threads only count wrong answers here; the test judges the sum after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < paths; i++) {
        // Each thread steps through the names by 7, from starts 1013 apart: before the modulo,
        // thread 1 takes 1013, 1020, 1027. Their look-ups and insertions thus mix instead of
        // running in step.
        size_t n = (i * 7 + static_cast<size_t>(t) * 1013) % paths;
        std::string name = docs_ + "/real/" + std::to_string(n) + ".txt";
        if (resolver_.resolve(docs_.c_str(), name.c_str(), st) != Verdict::Inside) wrong++;
        // Every 64th step also asks for the path that leaves the base, so an answer mixed up
        // between entries would show as a wrong verdict.
        if (i % 64 == 0 &&
            resolver_.resolve(docs_.c_str(), escaping.c_str(), outsideStat) != Verdict::Outside)
          wrong++;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(resolver_.paths(), PathResolver::kMaxPaths);
}

}  // namespace
}  // namespace yurn
