// The file layer as the store and the workflow library rely on it: atomic
// replacement that leaves no temporary file behind, "does not exist" as one
// testable error, sorted listings, owner-only (or at least writable)
// entries, and names outside ASCII, which Windows user profiles often have.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/leftovers.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

// libstdc++ makes no links on Windows, and Windows makes them only with
// developer mode or elevation; without that the link tests are skipped.
bool makeDirectoryLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  // Wine reports success without making anything, hence the second check.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  // The error_code overload reports a refusal by value instead of throwing, so the caller gets
  // false and can skip its test rather than fail it.
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

// gtest builds a new fixture for each test, so each starts in a temporary directory of its own.
// Several tests compare the whole listing of that directory, so a helper that put a file of its
// own into dir_ would break them.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  // Reads with the standard library instead of readFile, so a check on what was written does not
  // lean on the layer being tested. Binary mode keeps CR LF as it is on Windows. A file that
  // cannot be opened gives "", the same as an empty one, so comparing with "" does not prove that
  // the file exists.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Goes through listDirectory and keeps its order, so expected lists are written sorted. The
  // ASSERT macros need a function returning void, hence EXPECT and a second look at entries before
  // it is dereferenced; a failed listing marks the test failed and gives an empty vector.
  std::vector<std::string> names() const {
    auto entries = listDirectory(dir_);
    EXPECT_TRUE(entries);
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  vantrel::testing::TempDir temp_{"platform"};
  fs::path dir_;
};

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "record.json";
  ASSERT_TRUE(writeFileAtomic(target, "first"));
  // 100,006 bytes over five, then nothing over 100,006: the target must hold exactly the last
  // content, with no tail of a longer one before it.
  ASSERT_TRUE(writeFileAtomic(target, std::string(100000, 'x') + "second"));
  EXPECT_EQ(slurp(target), std::string(100000, 'x') + "second");
  ASSERT_TRUE(writeFileAtomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  // Listing everything, instead of looking for one known temporary name, catches a leftover under
  // whatever name the writer chose. It also shows that the emptied file is still there, which
  // slurp's "" cannot.
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});

  ASSERT_TRUE(writeFileAtomic(dir_ / "vantrel.json", "{}", {.tempPrefix = "vantrel.json.tmp-"}));
  EXPECT_EQ(slurp(dir_ / "vantrel.json"), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{"record.json", "vantrel.json"}));
}

// What a killed write leaves behind goes at the next start; a temporary file
// written just now may be another process's write in progress and stays.
TEST_F(FsTest, LeftoverTemporariesOlderThanAMinuteAreRemoved) {
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  // The first two have the prefix and are older than a minute, the second with nothing after the
  // prefix; they are the ones that go. The others each miss a condition: too young, or a name that
  // does not begin with the whole prefix.
  const Case cases[] = {
      {"vantrel.json.tmp-0123abcd", std::chrono::seconds(120), true},
      {"vantrel.json.tmp-", std::chrono::hours(48), true},
      {"vantrel.json.tmp-4567ef01", std::chrono::seconds(5), false},  // in progress elsewhere
      {"vantrel.json", std::chrono::hours(48), false},
      {"vantrel.json.damaged-20260101T000000Z", std::chrono::hours(48), false},
      {"other.tmp-0123abcd", std::chrono::hours(48), false},
  };
  for (const Case& c : cases) {
    // The content is written first, because writing sets the file's time to the present again. The
    // unnamed stream is closed at the end of its statement, before the time is changed.
    std::ofstream(dir_ / c.name) << "token";
    fs::last_write_time(dir_ / c.name, now - c.age);
  }
  // The name matches the prefix, so once it has been made old only its being a directory keeps it.
  ASSERT_TRUE(createDirectories(dir_ / "vantrel.json.tmp-dir"));
  // Windows may refuse a directory's time (it needs a handle opened for
  // backup); the directory is young then, and it must stay all the same.
  std::error_code ignored;
  fs::last_write_time(dir_ / "vantrel.json.tmp-dir", now - std::chrono::hours(48), ignored);

  // Two, not three: the old directory is neither removed nor counted.
  EXPECT_EQ(removeLeftoverTemporaries(dir_, "vantrel.json.tmp-"), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "vantrel.json.tmp-dir"));
  EXPECT_EQ(removeLeftoverTemporaries(dir_ / "missing", "vantrel.json.tmp-"), 0u);
}

TEST_F(FsTest, AtomicWriteReplacesAReadOnlyTarget) {
  // POSIX renames over a file whatever its mode; Windows refuses a read-only
  // target unless the attribute is cleared first.
  fs::path target = dir_ / "record.json";
  ASSERT_TRUE(writeFileAtomic(target, "old"));
  // permissions() replaces the whole mode by default, so the owner loses the write bit here.
  fs::permissions(target, fs::perms::owner_read);
  ASSERT_TRUE(writeFileAtomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  // The old target's read-only state is not carried over to the file that took its place.
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(FsTest, FailedAtomicWriteKeepsWhatWasThereAndCleansUp) {
  // The rename cannot replace a directory: the write fails after the
  // temporary file was written, which must then be gone.
  fs::path target = dir_ / "taken";
  fs::create_directory(target);
  // The file inside lets the test see that the failed write neither emptied nor replaced the
  // directory.
  fs::path inner = target / "keep.json";
  ASSERT_TRUE(writeFileAtomic(inner, "kept"));
  EXPECT_FALSE(writeFileAtomic(target, "new"));
  EXPECT_EQ(slurp(inner), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  // A missing parent is not created on the way; the caller gets it as "not found" and can tell it
  // from other failures.
  auto missingDir = writeFileAtomic(dir_ / "absent" / "record.json", "x");
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(isNotFound(missingDir.error())) << missingDir.error().message();
}

// Six calls, one answer: a caller needs only isNotFound, whichever of them failed. ASSERT_FALSE
// stands before each error(), which must not be called on a result that holds a value.
TEST_F(FsTest, MissingFilesAreNotFoundEverywhere) {
  fs::path missing = dir_ / "missing.json";
  auto read = readFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(isNotFound(read.error())) << read.error().message();
  auto removed = removeFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(isNotFound(removed.error())) << removed.error().message();
  auto info = stat(missing);
  ASSERT_FALSE(info);
  EXPECT_TRUE(isNotFound(info.error()));
  auto linkInfo = statNoFollow(missing);
  ASSERT_FALSE(linkInfo);
  EXPECT_TRUE(isNotFound(linkInfo.error()));
  auto listing = listDirectory(dir_ / "no-such-dir");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(isNotFound(listing.error())) << listing.error().message();
  auto resolved = resolveSymlinks(missing);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(isNotFound(resolved.error())) << resolved.error().message();
}

TEST_F(FsTest, ReadRemoveAndMetadata) {
  fs::path file = dir_ / "data.bin";
  // The length is given because the NUL would otherwise end the text after one byte. CR LF would
  // change if a file were opened in text mode on Windows, and 0xff is not valid UTF-8, so the six
  // bytes survive only if nothing interprets them.
  std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_TRUE(writeFileAtomic(file, bytes));
  auto read = readFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);

  auto info = stat(file);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(info->size, 6u);
  auto dirInfo = statNoFollow(dir_);
  ASSERT_TRUE(dirInfo);
  EXPECT_TRUE(dirInfo->directory);
  EXPECT_FALSE(dirInfo->symlink);

  ASSERT_TRUE(removeFile(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(removeFile(dir_)) << "a directory is not removed as a file";
}

TEST_F(FsTest, RegularFilesAreReadUpToALimitAndNothingElseIs) {
  fs::path file = dir_ / "w.json";
  ASSERT_TRUE(writeFileAtomic(file, "0123456789"));
  // The limit is inclusive: ten bytes pass with 10 and fail with 9.
  EXPECT_EQ(readRegularFile(file, 10).value(), "0123456789");
  auto large = readRegularFile(file, 9);
  ASSERT_FALSE(large);
  EXPECT_TRUE(is(large.error(), errFileTooLarge())) << large.error().message();
  // The limit is far above anything here, so the refusal can only come from what kind of entry it
  // is.
  auto folder = readRegularFile(dir_, 1 << 20);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is(folder.error(), errNotRegularFile())) << folder.error().message();
  auto missing = readRegularFile(dir_ / "none.json", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
#ifndef _WIN32
  // Opening a FIFO for reading waits for a writer, and a device never ends:
  // both fail at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  for (const fs::path& odd : {dir_ / "fifo.json", fs::path("/dev/zero")}) {
    auto read = readRegularFile(odd, 1 << 20);
    ASSERT_FALSE(read) << odd;
    EXPECT_TRUE(is(read.error(), errNotRegularFile())) << read.error().message();
  }
  auto entries = listDirectory(dir_);
  ASSERT_TRUE(entries);
  for (const DirEntry& e : *entries) EXPECT_EQ(e.regular, e.name == "w.json") << e.name;
#endif
}

TEST_F(FsTest, CreateDirectoriesAndOwnerOnly) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(createDirectories(nested));
  ASSERT_TRUE(createDirectories(nested)) << "an existing directory is fine";
  EXPECT_TRUE(fs::is_directory(nested));
  ASSERT_TRUE(writeFileAtomic(dir_ / "file", "x"));
  // A file in the way is an error both as the last part of the path and as a parent of it.
  EXPECT_FALSE(createDirectories(dir_ / "file"));
  EXPECT_FALSE(createDirectories(dir_ / "file" / "below"));

  fs::path file = dir_ / "file";
  // Starting from read-only shows that setOwnerOnly also gives the owner write access, not just
  // takes access from others.
  fs::permissions(file, fs::perms::owner_read);
  ASSERT_TRUE(setOwnerOnly(file, false));
  ASSERT_TRUE(setOwnerOnly(nested, true));
  fs::perms filePerms = fs::status(file).permissions();
  fs::perms dirPerms = fs::status(nested).permissions();
  EXPECT_NE(filePerms & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(dirPerms & fs::perms::owner_write, fs::perms::none);
#ifndef _WIN32
  // 0600 for the file and 0700 for the directory, which needs the execute bit to be entered; the
  // second argument chooses between them.
  EXPECT_EQ(filePerms, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(dirPerms, fs::perms::owner_all);
#endif
  auto missing = setOwnerOnly(dir_ / "missing", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(FsTest, ListingIsSortedByBytesAndMarksDirectories) {
  for (const char* name : {"b.json", "C.json", "a.json", "_x", "10", "9"}) {
    ASSERT_TRUE(writeFileAtomic(dir_ / name, "x"));
  }
  ASSERT_TRUE(createDirectories(dir_ / "dir.json"));
  auto entries = listDirectory(dir_);
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const auto& e : *entries) {
    got.push_back(e.name);
    EXPECT_EQ(e.directory, e.name == "dir.json") << e.name;
    EXPECT_FALSE(e.symlink) << e.name;
  }
  // Byte order, not number or dictionary order: '1' (0x31) puts "10" before "9" (0x39), and 'C'
  // (0x43) and '_' (0x5f) come before 'a' (0x61).
  EXPECT_EQ(got, (std::vector<std::string>{"10", "9", "C.json", "_x", "a.json", "b.json", "dir.json"}));
}

TEST_F(FsTest, LinksAreSeenAndResolved) {
  fs::path real = dir_ / "real";
  ASSERT_TRUE(createDirectories(real));
  ASSERT_TRUE(writeFileAtomic(real / "w.json", "{}"));
  if (!makeDirectoryLink(real, dir_ / "link")) GTEST_SKIP() << "this system does not let us make symbolic links";

  // Not followed, a link is a link and not a directory, even when it leads to one. stat below
  // gives the opposite view of the same path.
  auto info = statNoFollow(dir_ / "link");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->symlink);
  EXPECT_FALSE(info->directory);
  auto followed = stat(dir_ / "link");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(followed->directory);
  auto entries = listDirectory(dir_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // "link" sorts before "real", which fixes the index.
  EXPECT_EQ((*entries)[0].name, "link");
  EXPECT_TRUE((*entries)[0].symlink);
  EXPECT_FALSE((*entries)[0].directory);

  auto viaLink = resolveSymlinks(dir_ / "link" / "w.json");
  auto direct = resolveSymlinks(real / "w.json");
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  ASSERT_TRUE(direct);
  // Compared with the resolved direct path, not with `real` as spelled, because the temporary
  // directory may itself lie behind a link.
  EXPECT_EQ(*viaLink, *direct);
  EXPECT_TRUE(viaLink->is_absolute());
}

TEST_F(FsTest, ResolvedAndCurrentPathsAreAbsolute) {
  auto cwd = currentDirectory();
  ASSERT_TRUE(cwd);
  EXPECT_TRUE(cwd->is_absolute());
  auto resolved = resolveSymlinks(dir_);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->is_absolute());
  // equivalent() compares the files themselves, so a different spelling of the same directory
  // passes.
  EXPECT_TRUE(fs::equivalent(*resolved, dir_));
}

TEST_F(FsTest, NamesOutsideAsciiRoundTrip) {
  // A user name such as 张三 ends up in LOCALAPPDATA, and workflow folders
  // are named by their users.
  const std::string folder = "用户 张三 Ünïcode";
  const std::string file = "工作流 ✓.json";
  // A path built straight from a narrow string would be read in the active code page on Windows;
  // pathFromUtf8 keeps the bytes' meaning there.
  fs::path dir = dir_ / pathFromUtf8(folder);
  EXPECT_EQ(pathToUtf8(dir.filename()), folder);
  ASSERT_TRUE(createDirectories(dir / "Quillmere"));
  ASSERT_TRUE(writeFileAtomic(dir / "Quillmere" / pathFromUtf8(file), "内容"));

  auto top = listDirectory(dir_);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, folder);
  auto inner = listDirectory(dir / "Quillmere");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, file);

  // Built from the listed names alone, so what listDirectory gives must be good enough to open the
  // file again.
  fs::path again = dir_ / pathFromUtf8((*top)[0].name) / "Quillmere" / pathFromUtf8((*inner)[0].name);
  auto read = readFile(again);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "内容");
  auto resolved = resolveSymlinks(again);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(pathToUtf8(resolved->filename()), file);
  // The generic form joins with '/' on Windows too, where the native separator is a backslash.
  EXPECT_EQ(genericPathToUtf8(fs::path("a") / pathFromUtf8(folder)), "a/" + folder);
}

}  // namespace
}  // namespace vantrel::platform
