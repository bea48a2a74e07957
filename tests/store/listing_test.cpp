// Listing a directory of records: what is read, what is skipped and reported,
// and in which order.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.h"
#include "store_fixture.h"

namespace vantrel {
namespace {

using testing::LogCapture;
using testing::readText;
using testing::StoreTest;
using testing::writeText;

namespace fs = std::filesystem;

using Listing = StoreTest;

OutboxItem pending(const std::string& id) {
  return OutboxItem{id, {{"leaseToken", "t-" + id}}, false, false, Time()};
}

TEST_F(Listing, OnlyRecordFilesAreRead) {
  ASSERT_TRUE(store_->saveOutbox(pending("good")));
  std::string valid = readText(recoveryFilename(store_->outboxDir(), "good"));
  const fs::path dir = store_->outboxDir();
  // Every one of these holds a valid record, yet none of them is a record file.
  writeText(dir / ".tmp-0123456789abcdef", valid);
  writeText(dir / "UPPER.JSON", valid);
  writeText(dir / "upper.Json", valid);
  writeText(dir / "record.json.bak", valid);
  writeText(dir / "noextension", valid);
  fs::create_directory(dir / "subdir.json");
  writeText(dir / "subdir.json" / "inner.json", valid);

  LogCapture log;
  auto items = store_->listOutbox();
  EXPECT_EQ(log.text(), "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].requestId, "good");
  EXPECT_EQ(items[0].leaseToken(), "t-good");
}

// A torn record used to be reported on every outbox pass, forever. It is
// moved aside once, with one line saying where, and kept for the user.
TEST_F(Listing, DamagedFilesAreSetAsideOnceAndSkipped) {
  ASSERT_TRUE(store_->saveOutbox(pending("good")));
  const fs::path dir = store_->outboxDir();
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"0-empty.json", ""},
      {"1-truncated.json", R"({"version":1,"requestId":"x","bo)"},
      {"2-wrongkind.json", R"({"requestId":["x"]})"},
      {"3-deep.json", R"({"requestId":"x","body":)" + deep + "}"},
  };
  for (const auto& [name, content] : damaged) writeText(dir / name, content);
  // One of the names was set aside before: both copies are kept.
  fs::create_directory(dir / "damaged");
  writeText(dir / "damaged" / "0-empty.json", "earlier");

  LogCapture log;
  auto items = store_->listOutbox();
  std::string err = log.text();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].requestId, "good");
  for (const auto& [name, content] : damaged) {
    std::string prefix = "Vantrel 恢复文件已损坏（" + name + "），已移到 " + (dir / "damaged" / name).string();
    EXPECT_NE(err.find(prefix), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // One line per damaged file, in listing order.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
  EXPECT_LT(err.find("0-empty"), err.find("1-truncated"));
  EXPECT_LT(err.find("1-truncated"), err.find("2-wrongkind"));
  EXPECT_EQ(readText(dir / "damaged" / "0-empty.json"), "earlier");
  EXPECT_EQ(readText(dir / "damaged" / "1-truncated.json"), damaged[1].second);
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(dir / "damaged")) kept += entry.path().filename().string().starts_with("0-empty.json");
  EXPECT_EQ(kept, 2u);

  LogCapture again;
  ASSERT_EQ(store_->listOutbox().size(), 1u);
  EXPECT_EQ(again.text(), "");
}

TEST_F(Listing, OrderIsThatOfTheFileNames) {
  // The digests of d, c, b, a begin 18.., 2e.., 3e.., ca..: the listing
  // follows them, not the request ids.
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store_->saveOutbox(pending(id)));
  std::vector<std::string> ids;
  for (const OutboxItem& item : store_->listOutbox()) ids.push_back(item.requestId);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));

  for (const char* id : {"a", "b", "c", "d"}) {
    DurableJob job;
    job.request.id = id;
    ASSERT_TRUE(store_->saveJob(job));
  }
  ids.clear();
  for (const DurableJob& job : store_->listJobs()) ids.push_back(job.request.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST_F(Listing, UnlistableDirectoryIsReportedAndGivesNothing) {
  fs::remove_all(store_->jobsDir());
  LogCapture log;
  auto jobs = store_->listJobs();
  std::string err = log.text();
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(err.starts_with("Vantrel 读取恢复目录失败：")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace vantrel
