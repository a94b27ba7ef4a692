// The server pages' cache of resolved paths and templates, on its own, over a
// scratch document base.

#include <ClearSilver.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "serverpages/TemplateCache.hpp"
#include "util/Arena.hpp"

namespace yurn {
namespace {

// The members are destroyed before the ScratchDir base removes the directory, and each test gets a
// new object, so cache_ starts out empty in every one.
class TemplateCacheTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    test::ScratchDirTest::SetUp();
    // The document base lies one level below the scratch directory, which leaves room beside it
    // for files that must stay out of reach, such as outside.csp.
    docs_ = path("docs");
    std::filesystem::create_directory(docs_);
  }
  // Goes through the fixture's one cache_, so a repeated call meets whatever the first one left in
  // the table.
  const char *resolve(std::string_view relative) {
    return cache_.resolve(&arena_, docs_.c_str(), relative);
  }

  std::string docs_;
  Arena arena_;
  TemplateCache cache_;
};

TEST_F(TemplateCacheTest, ResolveGivesRealPathsInsideTheDocumentBase) {
  namespace fs = std::filesystem;
  write("docs/page.csp", "x");
  fs::create_directory(docs_ + "/dir");
  write("docs/dir/deep.csp", "x");
  fs::create_directory(docs_ + "/web-inf");
  write("docs/web-inf/hidden.csp", "x");
  // Exists, but next to docs. The link out.csp leads to it, so the refusal below is about where
  // the target lies, not about a missing file.
  write("outside.csp", "x");
  fs::create_symlink(path("outside.csp"), docs_ + "/out.csp");
  // A link whose target stays inside the base is allowed; the answer then names /dir/deep.csp, not
  // the link.
  fs::create_symlink(docs_ + "/dir", docs_ + "/linked");
  // Base, slash and name together make docs_.size() + 1 + (kMaxPath - docs_.size() + 1) = kMaxPath
  // + 2 characters, just over the limit whatever the length of the scratch path.
  std::string tooLong(TemplateCache::kMaxPath - docs_.size() + 1, 'a');
  // A ".." is refused even where it would lead back inside: /dir/../page.csp names a page that
  // exists. The web-inf directory is refused in either case of letters, and a leading "/./" does
  // not get round that, although hidden.csp is there.
  struct Case {
    std::string path;
    const char *real;  // below the document base; NULL for none
  } cases[] = {
      {"/page.csp", "/page.csp"},
      {"/./dir/deep.csp", "/dir/deep.csp"},
      {"/linked/deep.csp", "/dir/deep.csp"},
      {"/absent.csp", nullptr},
      {"/dir/../page.csp", nullptr},
      {"/..", nullptr},
      {"/out.csp", nullptr},
      {"/WEB-INF/x.csp", nullptr},
      {"/./web-inf/hidden.csp", nullptr},
      {"/" + tooLong, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The second answer comes from the table.
    for (int round = 0; round < 2; round++) {
      const char *real = resolve(c.path);
      if (c.real == nullptr) {
        EXPECT_EQ(real, nullptr);
      } else {
        // Must stop the test here, as building a std::string from NULL is undefined.
        ASSERT_NE(real, nullptr);
        EXPECT_EQ(std::string(real), docs_ + c.real);
      }
    }
  }
  EXPECT_EQ(cache_.resolve(&arena_, nullptr, "/page.csp"), nullptr);
}

TEST_F(TemplateCacheTest, TemplateIsReadAgainOnlyWhenItChanged) {
  std::string file = write("docs/page.csp", "one");
  auto first = cache_.get(file.c_str());
  ASSERT_NE(first, nullptr);
  // The same pointer means the same template object, so the unchanged file was not parsed into a
  // new one.
  EXPECT_EQ(cache_.get(file.c_str()), first);
  // Replaced by another file of the same size and time: another inode.
  auto when = std::filesystem::last_write_time(file);
  // Written under another name and renamed over the page, because writing to page.csp in place
  // would keep its inode. Both texts have three bytes, and the time is copied below.
  write("docs/other.csp", "two");
  std::filesystem::last_write_time(path("docs/other.csp"), when);
  std::filesystem::rename(path("docs/other.csp"), file);
  auto second = cache_.get(file.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache_.get(file.c_str()), second);
  std::filesystem::remove(file);
  // The entry served a moment ago must not outlive its file.
  EXPECT_EQ(cache_.get(file.c_str()), nullptr);
  EXPECT_EQ(cache_.get(nullptr), nullptr);
}

TEST_F(TemplateCacheTest, OpenGivesTheTemplateAndItsRealPath) {
  std::string file = write("docs/page.csp", "x");
  std::filesystem::create_symlink(file, docs_ + "/alias.csp");
  const char *real = nullptr;
  auto kept = cache_.open(&arena_, docs_.c_str(), "/alias.csp", &real);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(real, nullptr);
  // The path reported is that of the link's target, not /alias.csp as asked for.
  EXPECT_EQ(std::string(real), file);
  // Alias, plain name and real path all lead to the one template object.
  EXPECT_EQ(cache_.open(&arena_, docs_.c_str(), "/page.csp", &real), kept);
  EXPECT_EQ(cache_.get(file.c_str()), kept);
  // real still holds the page's path from the open above, so the NULL expected next shows that a
  // failed lookup clears it.
  EXPECT_EQ(cache_.open(&arena_, docs_.c_str(), "/absent.csp", &real), nullptr);
  EXPECT_EQ(real, nullptr);
  // Resolved, but not readable: the path tells which file.
  if (geteuid() != 0) {
    std::filesystem::permissions(file, std::filesystem::perms::none);
    EXPECT_EQ(cache_.open(&arena_, docs_.c_str(), "/page.csp", &real), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(std::string(real), file);
  }
}

// Ready: what open would find with one stat, a template rendered from memory.
TEST_F(TemplateCacheTest, ReadyOnlyForOpenedTemplatesThatRenderFromMemory) {
  write("docs/page.csp", "<?cs var:Request.URI ?>");
  write("docs/resolved.csp", "x");
  write("docs/looping.csp", "<?cs loop:i = 1, 9 ?>x<?cs /loop ?>");
  const char *real = nullptr;
  ASSERT_NE(cache_.open(&arena_, docs_.c_str(), "/page.csp", &real), nullptr);
  ASSERT_NE(cache_.open(&arena_, docs_.c_str(), "/looping.csp", &real), nullptr);
  // Resolving alone makes the path known but loads no template, so this page must not count as
  // ready.
  ASSERT_NE(resolve("/resolved.csp"), nullptr);
  std::string sameDir = docs_ + "/.";
  struct Case {
    const char *docBase;
    const char *path;
    bool ready;
  } cases[] = {
      {docs_.c_str(), "/page.csp", true},
      {sameDir.c_str(), "/page.csp", false},  // another document base, as configured
      {docs_.c_str(), "/resolved.csp", false},
      {docs_.c_str(), "/looping.csp", false},
      {docs_.c_str(), "/absent.csp", false},
      {docs_.c_str(), "/../docs/page.csp", false},
      {nullptr, "/page.csp", false},
  };
  // The looping page was opened just like page.csp and still is not ready: being in the cache is
  // not enough, its loop rules it out.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.docBase ? c.docBase : "null") + c.path);
    EXPECT_EQ(cache_.isReady(c.docBase, c.path), c.ready);
  }
  auto kept = cache_.get((docs_ + "/page.csp").c_str());
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->readsRequestData());
  EXPECT_FALSE(cache_.get((docs_ + "/resolved.csp").c_str())->readsRequestData());
}

// Only a template's commands name values: the words of its text say nothing
// of what it reads, and a command is taken to its real end.
TEST_F(TemplateCacheTest, RequestDataGoesOnlyToTemplatesWhoseCommandsMayReadIt) {
  // Names match without regard to case. lvar and linclude count as reading whatever they name,
  // since the text they render is known only from the data. A command left open at the end of the
  // text counts too. The last three cases hide "?>" in a quoted string, once behind an escaped
  // quote, so a scan that stopped there would miss Request.URI.
  struct Case {
    const char *text;
    bool reads;
  } cases[] = {
      {"The server could not answer this request. <?cs var:Error.message ?>", false},
      {"<?cs var:Error.status_code ?> Request refused, lvar and linclude said", false},
      {"<?cs var:Request.URI ?>", true},
      {"<?cs var:request.uri ?>", true},
      {"x <?cs each:p = Request.Param ?><?cs var:p ?><?cs /each ?>", true},
      {"<?cs lvar:Page.text ?>", true},
      {"<?cs linclude:Page.file ?>", true},
      {"<?cs var:Error.message ?> then <?cs var:Request.Method", true},
      {"<?cs set:x = \"?>\" + Request.URI ?>", true},
      {"<?cs set:x = 'a?>b' + Request.URI ?>", true},
      {"<?cs set:x = \"\\\"?>\" + Request.URI ?>", true},
  };
  // Gives each case a file of its own, so that none can be answered with the template of the case
  // before.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string file = write("docs/reads" + std::to_string(n++) + ".csp", c.text);
    auto kept = cache_.get(file.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->readsRequestData(), c.reads);
  }
}

TEST_F(TemplateCacheTest, TablesKeepTheirBounds) {
  for (int i = 0; i < TemplateCache::kMaxPaths + 10; i++) {
    std::string name = "/p" + std::to_string(i) + ".csp";
    std::string file = write("docs" + name, "x");
    ASSERT_NE(resolve(name), nullptr);
    // Both tables are overfilled by ten, the smaller number of templates within the same loop;
    // this relies on kMaxTemplates not exceeding kMaxPaths.
    if (i < TemplateCache::kMaxTemplates + 10) {
      ASSERT_NE(cache_.get(file.c_str()), nullptr);
    }
  }
  // Equality asks for more than the bound: after ten entries too many the tables must still be
  // full.
  EXPECT_EQ(cache_.paths(), TemplateCache::kMaxPaths);
  EXPECT_EQ(cache_.templates(), TemplateCache::kMaxTemplates);
}

// More threads than the template has shelves, so that they meet on them.
TEST_F(TemplateCacheTest, ThreadsNeverShareAParseAndTheIdleStayBounded) {
  std::string file = write("docs/page.csp", "<?cs var:Name ?>");
  auto kept = cache_.get(file.c_str());
  ASSERT_NE(kept, nullptr);
  constexpr int kThreads = TemplateCache::kShelves + 8;
  constexpr int kRounds = 200;
  std::mutex inUseMutex;
  // The addresses of the parses and data trees that some thread holds at this moment.
  std::set<const void *> inUse;
  std::atomic<int> shared{0}, failed{0};
  // insert reports false when the address is already in the set, which means that another thread
  // holds the same item.
  auto holdAlone = [&](const void *item) {
    std::lock_guard guard(inUseMutex);
    if (!inUse.insert(item).second) shared++;
  };
  // Has to run before the item goes back to the template. Afterwards another thread could take it
  // and enter it while it still stood here, and be counted as sharing.
  auto letGo = [&](const void *item) {
    std::lock_guard guard(inUseMutex);
    inUse.erase(item);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        // NULL means that no spare tree was at hand; the thread then makes its own, which joins
        // the spares when it is given back.
        HDF *data = kept->takeData();
        if (data == nullptr && hdf_init(&data) != STATUS_OK) {
          failed++;
          return;
        }
        holdAlone(data);
        {
          // This scope ends the parse before its data tree is given back, so no other thread can
          // get the tree while a parse still uses it.
          NEOERR *err = STATUS_OK;
          TemplateCache::Parse parse = kept->take(data, &err, true);
          if (!parse) {
            // Frees the error, which ClearSilver leaves to the caller.
            nerr_ignore(&err);
            failed++;
          } else {
            holdAlone(parse.get());
            letGo(parse.get());
          }
        }
        letGo(data);
        kept->giveBackData(data);
      }
    });
  }
  // The threads use the locals above by reference, and the counters are final only once all have
  // ended.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(shared.load(), 0) << "a parse or data tree held by two threads at once";
  EXPECT_GE(kept->idle(), 1);
  EXPECT_LE(kept->idle(), TemplateCache::kMaxIdleParses);
}

}  // namespace
}  // namespace yurn
