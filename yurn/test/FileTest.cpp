/*
 * Runs File and Dir against real files, pipes and directories in a scratch directory, and checks
 * the answers against direct system calls, zlib or fixed texts. A typical test creates an entry,
 * builds a File or Dir from a printf-style path, then compares stat data, bytes, mode bits or
 * names. Where a failure should leave an error code, errno is set to 0 first, so the value read
 * afterwards comes from the call under test. Tests that change the umask, the working directory or
 * Runtime::WorkDir touch state of the whole process, so they do it under a guard or restore it
 * themselves.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "io/File.hpp"
#include "runtime/Runtime.hpp"
#include "system/Crypto.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// Numbered lines make the content differ along its length, so a lost, repeated or swapped part
// shows in a comparison. The loop overshoots and resize() cuts to the exact size: text(20) is the
// 19 characters of the first line plus the "l" of the second.
std::string text(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; i++) s += "line " + std::to_string(i) + " of the text\n";
  s.resize(size);
  return s;
}

// Gives the expected value where the tested code reports resolved paths, because the scratch
// directory may itself be reached through a symbolic link. A path that cannot be resolved gives an
// empty string.
std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

// Restores the working directory when it goes.
struct CwdGuard {
  // EXPECT is used here and in the destructor because GoogleTest's ASSERT macros return from the
  // function and cannot be used in constructors or destructors.
  CwdGuard() { EXPECT_TRUE(getcwd(saved, sizeof saved)); }
  ~CwdGuard() { EXPECT_EQ(chdir(saved), 0); }
  char saved[PATH_MAX];
};

using FileTest = ScratchDirTest;
using ::testing::HasSubstr;

}  // namespace

TEST_F(FileTest, MissingPathHasNoStatData) {
  // The empty path goes through the same checks as a name that does not exist: both must act as a
  // path without stat data.
  for (std::string missing : {path("none"), std::string()}) {
    SCOPED_TRACE(missing);
    File file("%s", missing.c_str());
    EXPECT_STREQ(file.getPath(), missing.c_str());
    EXPECT_FALSE(file.exist());
    // A File without stat data still answers true here, while the static File::isFile is expected
    // to answer false for a missing path.
    EXPECT_TRUE(file.isaFile());
    EXPECT_EQ(file.getSize(), -1);
    EXPECT_EQ(file.getMtime(), -1);
    EXPECT_EQ(file.getCtime(), -1);
    EXPECT_EQ(file.getAtime(), -1);
    EXPECT_EQ(file.getMod(), -1);
    EXPECT_EQ(file.getType(), '?');
    EXPECT_STREQ(file.etag(), "");
    EXPECT_FALSE(file.setMod(0600));
    // md() and map() report a missing file by a null result plus ENOENT, so a value left in errno
    // by an earlier call must not be mistaken for theirs.
    errno = 0;
    EXPECT_EQ(file.md("md5"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(file.map("r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(FileTest, NullFormatRaises) {
  // The null is the format itself, not an argument for a %s. Both the constructor and reset() must
  // raise the same message for it.
  const char *none = nullptr;
  EXPECT_EQ(messageOf([&] { File file(none); }), "Illegal path parameter value - null");
  File file("%s", "x");
  EXPECT_EQ(messageOf([&] { file.reset(none); }), "Illegal path parameter value - null");
}

TEST_F(FileTest, TypeLettersFollowTheStatData) {
  write("plain", "x");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
  // The link row expects 'r', the type of its target, so the type is that of the file a symbolic
  // link leads to and not of the link.
  struct Case {
    std::string path;
    char type;
  } cases[] = {{path("plain"), 'r'}, {path("link"), 'r'}, {path("dir"), 'd'},
               {"/dev/null", 'c'},   {path("fifo"), 'p'}, {path("none"), '?'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    File file("%s", c.path.c_str());
    EXPECT_EQ(file.getType(), c.type);
    EXPECT_EQ(File::type(c.path.c_str()), c.type);
    // The member function counts '?' as a file and the static one below does not, so the two
    // expectations differ for the missing path alone.
    EXPECT_EQ(file.isaFile(), c.type == 'r' || c.type == '?');
    EXPECT_EQ(File::isFile(c.path.c_str()), c.type == 'r');
    EXPECT_EQ(File::isDirectory(c.path.c_str()), c.type == 'd');
    EXPECT_EQ(File::existFile(c.path.c_str()), c.type != '?');
  }
}

TEST_F(FileTest, StatDataSizeTimesAndEtag) {
  std::string plain = write("plain", "twelve bytes");
  struct stat sb;
  // The reference values come straight from stat(2), taken after the write and before the File is
  // built, with nothing changing the file in between.
  ASSERT_EQ(stat(plain.c_str(), &sb), 0);
  File file("%s/%s", path().c_str(), "plain");
  EXPECT_EQ(file.getPath(), plain);
  EXPECT_TRUE(file.exist());
  EXPECT_EQ(file.getSize(), 12);
  EXPECT_EQ(file.getMtime(), sb.st_mtime);
  EXPECT_EQ(file.getCtime(), sb.st_ctime);
  EXPECT_EQ(file.getAtime(), sb.st_atime);
  // The tag is the modification time and the size, joined by a dash inside double quotes. A file
  // of 12 bytes modified at second 1700000000 has the tag "1700000000-12", quotes included.
  const std::string etag = "\"" + std::to_string(sb.st_mtime) + "-12\"";
  EXPECT_EQ(file.etag(), etag);

  // The tag and stat data are kept until the path is examined again.
  writeFile(plain, "now thirteen!");
  EXPECT_EQ(file.getSize(), 12);
  EXPECT_EQ(file.etag(), etag);
  // Only now do size and tag follow the rewrite, from 12 to 13 bytes. The expected time is read
  // afresh because the second write may have fallen into a later second.
  file.update();
  EXPECT_EQ(file.getSize(), 13);
  EXPECT_EQ(file.etag(), "\"" + std::to_string(File::mtime(plain.c_str())) + "-13\"");
  // reset() must also drop the tag already built, otherwise the old path's tag would be handed out
  // for the new one.
  file.reset("%s", path("none").c_str());
  EXPECT_STREQ(file.etag(), "");
}

TEST_F(FileTest, SetModChangesPermissionsAndKeepsTheType) {
  std::string plain = write("plain", "x");
  File file("%s", plain.c_str());
  EXPECT_TRUE(file.setMod(0600));
  // getMod() gives the permission bits without the file type bits, and shows the new mode without
  // a call to update().
  EXPECT_EQ(file.getMod(), 0600);
  EXPECT_EQ(File::mod(plain.c_str()), 0600);
  EXPECT_EQ(file.getType(), 'r');
  EXPECT_TRUE(File::chmod(plain.c_str(), 0640));
  EXPECT_EQ(File::mod(plain.c_str()), 0640);
}

TEST_F(FileTest, MdDigestsTheWholeFile) {
  // The content is long enough that a digest taken over just a first block would differ from the
  // expected one.
  const std::string big = text(100000);
  // The buffer is turned into a std::string in the table below, so the digest must be
  // zero-terminated text within kDigestSize characters.
  char expected[Crypto::kDigestSize];
  ASSERT_TRUE(Crypto::digest("sha256", big.c_str(), expected));
  struct Case {
    std::string content;
    const char *algorithm;
    std::string digest;
  } cases[] = {
      {"abc", "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {big, "sha256", expected},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.algorithm);
    // Each row rewrites the same file, and a new File is built after the write, so no row sees the
    // stat data of the one before.
    File file("%s", write("digest", c.content).c_str());
    const char *digest = file.md(c.algorithm);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest, c.digest);
  }
  // The file exists at this point, so EINVAL comes from the unknown algorithm name and is told
  // apart from the ENOENT of a missing file.
  File file("%s", path("digest").c_str());
  errno = 0;
  EXPECT_EQ(file.md("no-such-digest"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileTest, MapHoldsTheWholeFileAndIsReused) {
  const std::string content = text(70000);
  File file("%s", write("plain", content).c_str());
  // The mapping is shared: the File holds on to it and so does this variable, which is why it can
  // outlive unmap() below.
  auto mapping = file.map("r");
  ASSERT_TRUE(mapping);
  EXPECT_STREQ(mapping->mode(), "r");
  EXPECT_FALSE(mapping->isCompressed());
  EXPECT_EQ(mapping->path(), path("plain"));
  EXPECT_EQ(mapping->mtime(), file.getMtime());
  EXPECT_EQ(std::string(mapping->address(), mapping->length()), content);
  // Whatever the mode, an existing mapping comes back.
  EXPECT_EQ(file.map("rz"), mapping);
  EXPECT_TRUE(file.unmap());
  // The second call finds nothing mapped and still succeeds, so callers may unmap without checking
  // first.
  EXPECT_TRUE(file.unmap());
  // Other holders keep theirs; the file maps anew.
  EXPECT_EQ(std::string(mapping->address(), mapping->length()), content);
  // The old mapping is still held here, so the two objects exist at the same time and different
  // pointers really mean different mappings.
  auto again = file.map("r");
  EXPECT_NE(again, mapping);
  // Even with an unchanged path, reset() gives up the mapping, and the next map() makes a new one.
  file.reset("%s", path("plain").c_str());
  EXPECT_NE(file.map("r"), again);
}

TEST_F(FileTest, MapRefusesWhatItCannotHold) {
  write("empty", "");
  write("plain", "x");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  // The errors tell the reasons apart: ENOENT for no file, ENODATA for a file with no bytes to
  // map, and EINVAL for a directory or a mode that is not accepted, null and empty included.
  struct Case {
    const char *name;
    const char *mode;
    int error;
  } cases[] = {{"none", "r", ENOENT}, {"empty", "r", ENODATA}, {"empty", "rz", ENODATA},
               {"dir", "r", EINVAL},  {"plain", "w", EINVAL},  {"plain", nullptr, EINVAL},
               {"plain", "", EINVAL}};
  for (const Case &c : cases) {
    // A null mode is replaced for the trace text because building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string(c.name) + " " + (c.mode ? c.mode : "NULL"));
    File file("%s", path(c.name).c_str());
    errno = 0;
    EXPECT_EQ(file.map(c.mode), nullptr);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(FileTest, CompressedMapHoldsTheGzipFileBytesAndLeavesNoTemporaryFile) {
  const std::string content = text(100000);
  // A directory of its own for temporary files lets the test see below whether compression left
  // one behind.
  ASSERT_EQ(mkdir(path("work").c_str(), 0700), 0);
  const char *savedWorkDir = Runtime::WorkDir;
  const std::string work = path("work");
  // Runtime::WorkDir is a plain pointer into work, so the string has to stay alive and unchanged
  // until the old pointer is put back.
  Runtime::WorkDir = work.c_str();
  File file("%s", write("page.txt", content).c_str());
  auto mapping = file.map("rz");
  // Restored before the first ASSERT after the call, since a failing ASSERT leaves the test at
  // once and later tests would inherit a dangling pointer.
  Runtime::WorkDir = savedWorkDir;
  ASSERT_TRUE(mapping);
  EXPECT_STREQ(mapping->mode(), "rz");
  EXPECT_TRUE(mapping->isCompressed());
  // The File goes on reporting the size on disk; the compressed length belongs to the mapping
  // alone.
  EXPECT_EQ(file.getSize(), 100000);
  EXPECT_EQ(mapping->mtime(), file.getMtime());
  // Guards the two index accesses below, which read the first bytes of the mapping.
  ASSERT_GT(mapping->length(), 2);
  EXPECT_LT(mapping->length(), 100000);
  // Every gzip stream starts with 0x1f 0x8b. The cast matters where char is signed: there 0x8b
  // reads as -117 and would not equal 139.
  EXPECT_EQ(static_cast<unsigned char>(mapping->address()[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(mapping->address()[1]), 0x8b);
  EXPECT_TRUE(std::filesystem::is_empty(work));
  // The same bytes as zlib's gzip file functions write at level 6.
  gzFile gz = gzopen(path("reference.gz").c_str(), "wb6");
  ASSERT_TRUE(gz);
  ASSERT_EQ(gzwrite(gz, content.data(), content.size()), static_cast<int>(content.size()));
  // gzclose() writes the remaining data and the gzip trailer, so the reference file is complete
  // only after it returns.
  ASSERT_EQ(gzclose(gz), Z_OK);
  EXPECT_EQ(std::string(mapping->address(), mapping->length()), fileContents(path("reference.gz")));
}

TEST_F(FileTest, ReadWriteMapReachesTheFile) {
  File file("%s", write("spool", "hello").c_str());
  auto mapping = file.map("r+");
  ASSERT_TRUE(mapping);
  EXPECT_STREQ(mapping->mode(), "r+");
  mapping->address()[0] = 'j';
  // Both holders let go, first this variable and then the File, before the file is read back. The
  // change of one byte turns "hello" into "jello" on disk.
  mapping.reset();
  file.unmap();
  EXPECT_EQ(fileContents(path("spool")), "jello");
}

TEST_F(FileTest, MappedBytesSurviveTheFileBeingTruncated) {
  // That is 12305 bytes, three blocks of 4096 and a partly filled fourth, so the check covers more
  // than one page and an uneven end.
  const std::string content = text(3 * 4096 + 17);
  File file("%s", write("shrinking", content).c_str());
  auto mapping = file.map("r");
  ASSERT_TRUE(mapping);
  // Reading an ordinary file-backed mapping past the new end of the file would raise SIGBUS. A
  // mapping in mode "r" must therefore keep its bytes when the file shrinks.
  ASSERT_EQ(truncate(path("shrinking").c_str(), 0), 0);
  EXPECT_EQ(std::string(mapping->address(), mapping->length()), content);
}

TEST_F(FileTest, OpenModes) {
  // One row for each accepted mode, with the access kind and the effects expected of it. The loop
  // applies the same row to an existing file and to a missing one.
  struct Case {
    const char *mode;
    int access;
    bool append, truncates, creates;
  } cases[] = {
      {"r", O_RDONLY, false, false, false}, {"r+", O_RDWR, false, false, false},
      {"w", O_WRONLY, false, true, true},   {"w+", O_RDWR, false, true, true},
      {"a", O_WRONLY, true, false, true},   {"a+", O_RDWR, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // Written again for every row, because the "w" modes leave the file empty and the 3 byte check
    // below needs a known start.
    std::string existing = write("existing", "old");
    int fd = File::open(existing.c_str(), c.mode);
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.access);
    EXPECT_EQ((flags & O_APPEND) != 0, c.append);
    // Descriptors from File::open() are non-blocking and are closed on exec, whatever the mode.
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(File::close(fd));
    EXPECT_EQ(File::size(existing.c_str()), c.truncates ? 0 : 3);

    // The mode is part of the name, so a file created by one row cannot make the next row's path
    // exist.
    std::string fresh = path(std::string("fresh") + c.mode);
    errno = 0;
    fd = File::open(fresh.c_str(), c.mode);
    EXPECT_EQ(fd >= 0, c.creates);
    if (fd >= 0) File::close(fd);
    if (!c.creates) {
      EXPECT_EQ(errno, ENOENT);
    }

    FILE *stream = File::fopen(existing.c_str(), c.mode);
    ASSERT_TRUE(stream);
    // A stream, unlike a descriptor from open(), must be blocking: stdio treats EAGAIN as an error
    // and could lose buffered output.
    EXPECT_FALSE(fcntl(fileno(stream), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
    fclose(stream);
  }
  // Accepted modes are matched as whole strings. Even "rb", which the C library's fopen takes, is
  // refused with EINVAL.
  for (const char *mode : {"x", "rw", "", "rb", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(mode ? mode : "NULL");
    errno = 0;
    EXPECT_EQ(File::open(path("bad").c_str(), mode), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(File::fopen(path("bad").c_str(), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(File::open(nullptr, "r"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileTest, CreatedFilesAreNeverWorldWritable) {
  // With an empty umask the system removes no bits, so what is missing from the resulting mode was
  // removed by File itself.
  UmaskGuard open(0);
  // The result is the asked mode limited to 0644: 0600 passes unchanged, 0666 loses write for
  // group and others, and 0777 loses the execute bits as well.
  struct Case {
    const char *name;
    mode_t asked, got;
  } cases[] = {{"default", 0644, 0644},
               {"private", 0600, 0600},
               {"wide", 0666, 0644},
               {"executable", 0777, 0644}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = File::open(path(c.name).c_str(), "w", c.asked);
    ASSERT_GE(fd, 0);
    File::close(fd);
    EXPECT_EQ(File::mod(path(c.name).c_str()), static_cast<int>(c.got));
  }
  // No mode is passed here, so this checks the permissions that fopen() picks for a new file.
  FILE *stream = File::fopen(path("stream").c_str(), "a");
  ASSERT_TRUE(stream);
  fclose(stream);
  EXPECT_EQ(File::mod(path("stream").c_str()), 0644);
}

TEST_F(FileTest, CloseAndReadiness) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // A timeout of 0 polls without waiting. The pipe is empty but open, so it can be written and not
  // read.
  EXPECT_FALSE(File::canRead(pipeEnds[0], 0));
  EXPECT_TRUE(File::canWrite(pipeEnds[1], 0));
  ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
  EXPECT_TRUE(File::canRead(pipeEnds[0], 1000));
  EXPECT_TRUE(File::close(pipeEnds[0]));
  EXPECT_TRUE(File::close(pipeEnds[1]));
  errno = 0;
  // The number was closed just above. Nothing may open a descriptor in between, because the system
  // would hand out the same number again and the close would succeed.
  EXPECT_FALSE(File::close(pipeEnds[1]));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileTest, StaticStatFunctions) {
  std::string plain = write("plain", "12345");
  struct stat sb;
  ASSERT_EQ(stat(plain.c_str(), &sb), 0);
  EXPECT_EQ(File::mtime(plain.c_str()), sb.st_mtime);
  EXPECT_EQ(File::ctime(plain.c_str()), sb.st_ctime);
  EXPECT_EQ(File::atime(plain.c_str()), sb.st_atime);
  EXPECT_EQ(File::size(plain.c_str()), 5);
  // A new file belongs to the effective user of the process, hence geteuid() and not getuid().
  EXPECT_EQ(File::getUid(plain.c_str()), static_cast<int64_t>(geteuid()));

  const std::string none = path("none");
  // A null path must give the same answers as a missing file, so callers need no null check of
  // their own.
  for (const char *missing : {none.c_str(), static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(missing ? missing : "NULL");
    EXPECT_EQ(File::mtime(missing), -1);
    EXPECT_EQ(File::ctime(missing), -1);
    EXPECT_EQ(File::atime(missing), -1);
    EXPECT_EQ(File::size(missing), -1);
    EXPECT_FALSE(File::isFile(missing));
    EXPECT_FALSE(File::isDirectory(missing));
    EXPECT_FALSE(File::existFile(missing));
    EXPECT_EQ(File::type(missing), '?');
    errno = 0;
    EXPECT_EQ(File::mod(missing), -1);
    // The static mod() and getUid() report EINVAL for a missing path too, where md() and map() on
    // a File report ENOENT.
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(File::getUid(missing), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(File::chmod(missing, 0600));
    EXPECT_FALSE(File::isReadable(missing));
    EXPECT_FALSE(File::isWritable(missing));
    EXPECT_FALSE(File::isExecutable(missing));
  }
}

TEST_F(FileTest, UmaskIsReadWithoutChange) {
  UmaskGuard guard(027);
  EXPECT_EQ(File::umask(), 027u);
  // The system call can read the umask only by setting a new one. The second read shows that the
  // first put the old value back.
  EXPECT_EQ(File::umask(), 027u);
  // setUmask() returns the mask it replaces, as the system call does.
  EXPECT_EQ(File::setUmask(077), 027u);
  EXPECT_EQ(File::umask(), 077u);
}

TEST_F(FileTest, AccessChecks) {
  std::string plain = write("plain", "x");
  ASSERT_TRUE(File::chmod(plain.c_str(), 0600));
  EXPECT_TRUE(File::isReadable(plain.c_str()));
  EXPECT_TRUE(File::isWritable(plain.c_str()));
  // Mode 0600 has no execute bit for anybody; 0700 below adds the owner's.
  EXPECT_FALSE(File::isExecutable(plain.c_str()));
  ASSERT_TRUE(File::chmod(plain.c_str(), 0700));
  EXPECT_TRUE(File::isExecutable(plain.c_str()));
}

TEST_F(FileTest, RemoveAndRename) {
  // The target already exists with other content, so the rename has to replace it and not fail.
  std::string from = write("from", "new"), to = write("to", "old");
  EXPECT_TRUE(File::rename(from.c_str(), to.c_str()));
  EXPECT_EQ(fileContents(to), "new");
  EXPECT_FALSE(File::existFile(from.c_str()));
  ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
  // remove() takes an empty directory as well as a file. A second removal and a directory with an
  // entry in it are refused.
  EXPECT_TRUE(File::remove(path("empty").c_str()));
  EXPECT_TRUE(File::remove(to.c_str()));
  EXPECT_FALSE(File::existFile(to.c_str()));
  EXPECT_FALSE(File::remove(to.c_str()));
  ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
  write("full/x", "x");
  EXPECT_FALSE(File::remove(path("full").c_str()));
  // Null arguments to remove() and rename() report ENOENT, as a missing file would, while the Dir
  // functions tested below use EINVAL.
  struct Case {
    std::function<bool()> call;
  } cases[] = {{[] { return File::remove(nullptr); }},
               {[] { return File::rename(nullptr, "/tmp/x"); }},
               {[] { return File::rename("/tmp/x", nullptr); }}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST(File, PathTexts) {
  using Edit = std::function<const char *(char *)>;
  // The table keeps references to these objects, so they are named variables that live as long as
  // the table does. They take char * because an edit may change the text in place.
  const Edit basename = [](char *p) { return File::basename(p); };
  const Edit dirname = [](char *p) { return File::dirname(p); };
  const Edit extension = [](char *p) { return File::extension(p); };
  const Edit noExtension = [](char *p) { return File::noExtension(p); };
  const Edit trailing = [](char *p) { return File::removeTrailingSeparator(p); };
  // noExtension() is expected to cut a name of 300 characters to 256. The table points into
  // cutName, which must outlive it.
  const std::string longName(300, 'n'), cutName = longName.substr(0, 256);
  struct Case {
    // An extension is what follows the last dot of the whole text, directories included, so
    // "/a.d/file" gives "d/file"; without a dot the result is null.
    const char *what;
    const Edit &edit;
    // dirname keeps the closing slash, so "/a/b" gives "/a/", and a bare name gives ".". Removing
    // trailing separators also strips white space, as in "/var/log/ ", but leaves a lone "/"
    // alone.
    std::string path;
    const char *expected;  // NULL: no result
  } cases[] = {
      {"basename", basename, "/a/b", "b"},
      {"basename", basename, "b", "b"},
      {"basename", basename, "/a/", ""},
      {"basename", basename, "", ""},
      {"dirname", dirname, "/a/b", "/a/"},
      {"dirname", dirname, "b", "."},
      {"dirname", dirname, "/", "/"},
      {"dirname", dirname, "", ""},
      {"extension", extension, "/a.d/file", "d/file"},
      {"extension", extension, "x.tar.gz", "gz"},
      {"extension", extension, "noext", nullptr},
      {"extension", extension, "", nullptr},
      {"noExtension", noExtension, "/x/y/servlet.clazz", "servlet"},
      {"noExtension", noExtension, "a.b.c", "a.b"},
      {"noExtension", noExtension, "plain", "plain"},
      {"noExtension", noExtension, "/d/" + longName + ".so", cutName.c_str()},
      {"removeTrailingSeparator", trailing, "/", "/"},
      {"removeTrailingSeparator", trailing, "/var/log/ ", "/var/log"},
      {"removeTrailingSeparator", trailing, "/var//\t", "/var"},
      {"removeTrailingSeparator", trailing, "a", "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + "(" + c.path + ")");
    // The edits need writable memory, and the result may point into it, so the buffer lives until
    // the comparison is done. The terminator is added by hand because the string's iterators stop
    // before it.
    std::vector<char> buffer(c.path.begin(), c.path.end());
    buffer.push_back('\0');
    const char *result = c.edit(buffer.data());
    if (c.expected)
      EXPECT_STREQ(result, c.expected);
    else
      EXPECT_EQ(result, nullptr);
  }
  for (const Edit *edit : {&basename, &dirname, &extension, &noExtension, &trailing})
    EXPECT_EQ((*edit)(nullptr), nullptr);
  EXPECT_TRUE(File::isPathAbsolute("/x"));
  EXPECT_FALSE(File::isPathAbsolute("x"));
  EXPECT_FALSE(File::isPathAbsolute(nullptr));
  EXPECT_STREQ(File::getLastError(), strerror(errno = ENOENT));
}

TEST_F(FileTest, RealPathResolvesDotsAndLinks) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
  char buffer[PATH_MAX];
  // The link is followed before "..", which then leads from sub back to the scratch directory, so
  // the whole path resolves to sub. On success the caller's own buffer is returned.
  EXPECT_EQ(File::getRealPath(path("link/../sub/.").c_str(), buffer), buffer);
  EXPECT_EQ(std::string(buffer), realPath(path("sub")));
  EXPECT_EQ(File::getRealPath(path("none").c_str(), buffer), nullptr);
  EXPECT_EQ(File::getRealPath(nullptr, buffer), nullptr);
}

TEST_F(FileTest, DirHandsOutEveryEntryThroughOneFile) {
  write("a", "1");
  write("b", "22");
  auto dir = Dir::open("%s", path().c_str());
  ASSERT_TRUE(dir);
  // The directory's path ends in a slash, added here since path() has none.
  EXPECT_EQ(dir->getPath(), path() + "/");
  // A multiset keeps duplicates, so an entry handed out twice would fail the comparison.
  std::multiset<std::string> names;
  File *first = nullptr;
  // next() returns the same File each time, pointed at another entry. Its path must be copied
  // before the next call, as the insert does.
  while (File *file = dir->next()) {
    if (!first) first = file;
    EXPECT_EQ(file, first);
    EXPECT_TRUE(file->exist());
    names.insert(file->getPath());
  }
  const std::multiset<std::string> expected = {path() + "/.", path() + "/..", path("a"), path("b")};
  EXPECT_EQ(names, expected);
  // The position counts the entries handed out, "." and ".." included: two files make four. Asking
  // again at the end gives null once more.
  EXPECT_EQ(dir->pos(), 4);
  EXPECT_EQ(dir->next(), nullptr);

  dir->rewind();
  EXPECT_EQ(dir->pos(), 0);
  ASSERT_TRUE(dir->next());
  EXPECT_EQ(dir->pos(), 1);

  names.clear();
  // One entry has been handed out before this call, yet map() starts from the beginning, visits
  // all four and leaves the position at 0.
  dir->map([&](File &file) { names.insert(file.getPath()); });
  EXPECT_EQ(names, expected);
  EXPECT_EQ(dir->pos(), 0);
  EXPECT_THAT(messageOf([&] { dir->map(nullptr); }), HasSubstr("apply"));
}

TEST_F(FileTest, DirResolvesARelativePath) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  // Made before the chdir, so it saves the old directory and returns to it even when an ASSERT
  // below ends the test early.
  CwdGuard cwd;
  ASSERT_TRUE(Dir::chdir(path().c_str()));
  auto dir = Dir::open("%s", "sub");
  ASSERT_TRUE(dir);
  // The path is stored absolute and resolved, so a later change of the working directory does not
  // alter its meaning.
  EXPECT_EQ(dir->getPath(), realPath(path("sub")) + "/");
  auto root = Dir::open("%s", "/");
  ASSERT_TRUE(root);
  // The root already ends in a slash and gets no second one.
  EXPECT_STREQ(root->getPath(), "/");
}

TEST_F(FileTest, DirRefusals) {
  errno = 0;
  EXPECT_EQ(Dir::open("%s", path("none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  write("plain", "x");
  errno = 0;
  EXPECT_EQ(Dir::open("%s", path("plain").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  const char *none = nullptr;
  // With its slash this is 4096 characters long and must raise. Without the slash, in the last
  // check, 4095 characters raise nothing.
  const std::string tooLong = "/" + std::string(4095, 'x');
  EXPECT_EQ(messageOf([&] { Dir::open(none); }), "Illegal parameter value - null");
  EXPECT_EQ(messageOf([&] { Dir::glob(none); }), "Illegal parameter value - null");
  EXPECT_EQ(messageOf([&] { Dir::open("%s", tooLong.c_str()); }), "path too long");
  EXPECT_EQ(messageOf([&] { Dir::glob("%s", tooLong.c_str()); }), "path too long");
  EXPECT_EQ(messageOf([&] { Dir::open("%s", tooLong.substr(1).c_str()); }), kNothingRaised);
}

TEST_F(FileTest, GlobHandsOutTheMatches) {
  write("a.txt", "1");
  write("b.txt", "2");
  write("c.log", "3");
  // A set, because the order of the matches is not part of the check. The .log file must stay out.
  const std::set<std::string> expected = {path("a.txt"), path("b.txt")};
  auto collect = [](Dir &dir) {
    std::set<std::string> paths;
    while (File *file = dir.next()) paths.insert(file->getPath());
    return paths;
  };

  auto dir = Dir::glob("%s/*.txt", path().c_str());
  ASSERT_TRUE(dir);
  // The directory is reported in resolved form, while the matches keep the spelling used in the
  // pattern.
  EXPECT_EQ(dir->getPath(), realPath(path()) + "/");
  EXPECT_EQ(collect(*dir), expected);
  EXPECT_EQ(dir->pos(), 2);
  dir->rewind();
  EXPECT_EQ(dir->pos(), 0);
  EXPECT_EQ(collect(*dir), expected);
  std::set<std::string> mapped;
  // The matches have been used up by collect() at this point, so map() must start over by itself,
  // and it rewinds afterwards.
  dir->map([&](File &file) { mapped.insert(file.getPath()); });
  EXPECT_EQ(mapped, expected);
  EXPECT_EQ(dir->pos(), 0);

  CwdGuard cwd;
  ASSERT_TRUE(Dir::chdir(path().c_str()));
  auto relative = Dir::glob("*.log");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->getPath(), realPath(path()) + "/");
  // A match of a relative pattern comes back as an absolute path, built on the resolved working
  // directory.
  EXPECT_EQ(collect(*relative), std::set<std::string>{realPath(path()) + "/c.log"});

  errno = 0;
  // No match gives null and ENOENT, not a Dir without entries.
  EXPECT_EQ(Dir::glob("%s/*.none", path().c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, DirMkdirRemoveChdirCwd) {
  UmaskGuard open(0);
  // A mode of 0 selects the default of 0755. The umask is empty here, so no bits are lost to it.
  EXPECT_TRUE(Dir::mkdir(path("plain").c_str(), 0));
  EXPECT_EQ(File::mod(path("plain").c_str()), 0755);
  {
    // mkdir(2) under this mask would turn 0750 into 0700. The expected 0750 means that a mode
    // given explicitly is not reduced by the umask.
    UmaskGuard tight(077);
    EXPECT_TRUE(Dir::mkdir(path("shared").c_str(), 0750));
  }
  EXPECT_EQ(File::mod(path("shared").c_str()), 0750);
  errno = 0;
  EXPECT_FALSE(Dir::mkdir(path("plain").c_str(), 0700));
  // An existing directory is reported as EINVAL, not as the EEXIST of the system call.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(Dir::remove(path("plain").c_str()));
  EXPECT_FALSE(File::isDirectory(path("plain").c_str()));

  CwdGuard cwd;
  EXPECT_TRUE(Dir::chdir(path("shared").c_str()));
  char buffer[PATH_MAX];
  EXPECT_EQ(Dir::cwd(buffer, sizeof buffer), buffer);
  EXPECT_EQ(std::string(buffer), realPath(path("shared")));

  struct Case {
    std::function<bool()> call;
  } cases[] = {{[] { return Dir::mkdir(nullptr, 0); }},
               {[] { return Dir::remove(nullptr); }},
               {[] { return Dir::chdir(nullptr); }},
               {[] { return Dir::cwd(nullptr, 10) != nullptr; }}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(errno, EINVAL);
  }
}
