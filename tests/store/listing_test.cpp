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

TEST_F(Listing, DamagedFilesAreReportedOnEveryListingAndSkipped) {
  ASSERT_TRUE(store_->saveOutbox(pending("good")));
  const fs::path dir = store_->outboxDir();
  writeText(dir / "0-empty.json", "");
  writeText(dir / "1-truncated.json", R"({"version":1,"requestId":"x","bo)");
  writeText(dir / "2-wrongkind.json", R"({"requestId":["x"]})");

  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log;
    auto items = store_->listOutbox();
    std::string err = log.text();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].requestId, "good");
    for (const char* name : {"0-empty.json", "1-truncated.json", "2-wrongkind.json"}) {
      std::string prefix = std::string("Vantrel 读取恢复文件失败（") + name + "）：";
      EXPECT_NE(err.find(prefix), std::string::npos) << err;
    }
    // One line per damaged file, in listing order.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_LT(err.find("0-empty"), err.find("1-truncated"));
    EXPECT_LT(err.find("1-truncated"), err.find("2-wrongkind"));
  }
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
