// The local copies of outputs: whole copies only, bounded, the least
// recently fetched going first.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "store/output_copies.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::TempDir;
using testing::writeText;
namespace fs = std::filesystem;

std::string readCopy(OutputCopy& copy) {
  std::string out(copy.file.size(), '\0');
  auto n = copy.file.readAt(0, out.data(), out.size());
  EXPECT_TRUE(n);
  out.resize(n.value_or(0));
  return out;
}

Status put(OutputCopies& copies, const std::string& id, const std::string& bytes) {
  auto writer = copies.begin();
  if (!writer) return std::unexpected(writer.error());
  if (auto st = writer->write(bytes); !st) return st;
  return copies.commit(id, std::move(*writer), CopyHeaders{"image/png", "filename=\"a.png\"", "\"e1\"", ""});
}

// Sets a copy's last fetch into the past, as an older fetch would have left it.
void ageCopy(const fs::path& dir, const std::string& id, int minutes) {
  fs::last_write_time(dir / id, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

TEST(OutputCopies, KeepsWholeCopiesWithinTheBoundLeastRecentlyFetchedFirst) {
  const TempDir temp("copies");
  const fs::path store = temp.path();
  {
    OutputCopies copies(store, CopyLimits{30, 12});
    ASSERT_TRUE(put(copies, "aa", std::string(10, 'a')));
    ASSERT_TRUE(put(copies, "bb", std::string(10, 'b')));
    auto a = copies.open("aa");
    ASSERT_TRUE(a);
    EXPECT_EQ(readCopy(*a), std::string(10, 'a'));
    EXPECT_EQ(a->headers.etag, "\"e1\"");
    EXPECT_EQ(a->headers.contentType, "image/png");

    // Over the per-file limit: refused, nothing kept.
    EXPECT_FALSE(put(copies, "cc", std::string(13, 'c')));
    EXPECT_FALSE(copies.has("cc"));
    // A third fits only when the least recently fetched ("bb") goes.
    ASSERT_TRUE(put(copies, "dd", std::string(12, 'd')));
    EXPECT_TRUE(copies.has("aa"));
    EXPECT_FALSE(copies.has("bb"));
    EXPECT_FALSE(fs::exists(store / "copies" / "bb"));
    EXPECT_FALSE(fs::exists(store / "copies" / "bb.json"));
    EXPECT_EQ(copies.usage().usedBytes, 22u);
    EXPECT_EQ(copies.usage().files, 2u);
    // A copy opened before its eviction keeps its bytes.
    ASSERT_TRUE(put(copies, "ee", std::string(12, 'e')));
    EXPECT_FALSE(copies.has("aa"));
    EXPECT_EQ(readCopy(*a), std::string(10, 'a'));
    // Ids that are not this worker's give no copy.
    EXPECT_FALSE(copies.open("../x"));
    EXPECT_FALSE(put(copies, "../x", "x"));
  }
  const fs::path dir = store / "copies";
  // After a restart: the last fetches order the eviction, half-made copies
  // and temporaries are gone, and a copy whose file does not match its
  // record is not served.
  ageCopy(dir, "dd", 10);
  ageCopy(dir, "ee", 5);
  writeText(dir / "ff", "no record");
  writeText(dir / "gg.json", R"({"resultId":"gg","size":3})");
  writeText(dir / "dd", std::string(11, 'x'));
  ageCopy(dir, "dd", 10);
  OutputCopies again(store, CopyLimits{20, 12});
  EXPECT_FALSE(again.has("dd"));
  EXPECT_TRUE(again.has("ee"));
  EXPECT_FALSE(fs::exists(dir / "ff"));
  EXPECT_FALSE(fs::exists(dir / "gg.json"));
  EXPECT_FALSE(fs::exists(dir / "dd"));
  EXPECT_TRUE(OutputCopies::openIn(store, "ee"));
  EXPECT_EQ(again.usage().usedBytes, 12u);
}

TEST(OutputCopies, DefaultBoundIsTenGiBOrATenthOfTheFreeSpace) {
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(defaultCopyLimits(500 * GiB).total, 10 * GiB);
  EXPECT_EQ(defaultCopyLimits(500 * GiB).perFile, 4 * GiB);
  EXPECT_EQ(defaultCopyLimits(20 * GiB).total, 2 * GiB);
  EXPECT_EQ(defaultCopyLimits(20 * GiB).perFile, 2 * GiB);
  EXPECT_EQ(defaultCopyLimits(0).total, 0u);
}

}  // namespace
}  // namespace vantrel
