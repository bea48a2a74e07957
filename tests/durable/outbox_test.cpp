/*
 * Delivers stored results to a fake bridge server and checks both ends: which requests the server
 * recorded, and which flags and files the store holds afterwards. A test saves items in a
 * RecoveryStore inside a temporary directory, scripts the server's answers and runs outboxPass by
 * hand, so the number of delivery attempts is exact. Log lines are captured too, because some
 * outcomes show up nowhere else. The last test runs outboxLoop on a thread of its own, where a
 * wake-up has to shorten the wait between two passes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/endpoints.h"
#include "durable/outbox.h"
#include "durable_support.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
namespace fs = std::filesystem;

constexpr const char* kResult = "/api/bridge/comfy/result";

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    store_ = RecoveryStore::openAt(dir_, options.storeKey()).value();
  }

  // The id and token are repeated inside the body because the body is what gets posted, and
  // delivered() reads the id back from there. A failed ASSERT leaves this helper but not the
  // calling test.
  void storeResult(const std::string& id, const std::string& token) {
    ASSERT_TRUE(store_->saveOutbox(
        {.requestId = id, .body = {{"requestId", id}, {"leaseToken", token}, {"status", "succeeded"}}}));
  }
  void storeJob(const std::string& id) {
    DurableJob job;
    job.request.id = id;
    job.request.leaseToken = "t";
    job.promptId = "p";
    ASSERT_TRUE(store_->saveJob(job));
  }
  // Lists the store again on each call, so the flags checked are the ones a pass has stored. For
  // an unknown id the test is marked failed and a default item comes back, which keeps the caller
  // running.
  OutboxItem item(const std::string& id) {
    for (auto& it : store_->listOutbox()) {
      if (it.requestId == id) return it;
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  // Ids come in the order the server recorded the requests, and an item that was sent again
  // appears again.
  std::vector<std::string> delivered() {
    std::vector<std::string> ids;
    for (const auto& rec : bridge.requests(kResult)) ids.push_back(parseJSON(rec.body).value()["requestId"]);
    return ids;
  }

  testing::FastIntervals fast;
  testing::LogCapture log;
  FakeServer bridge;
  // Members are built in declaration order: bridge must come before options, which takes its URL,
  // and options before client, which takes its server and token.
  BridgeOptions options{bridge.url(), "secret", "http://127.0.0.1:1", ""};
  BridgeClient client{options.server, options.token};
  testing::TempDir temp_{"outbox"};
  fs::path dir_;
  std::unique_ptr<RecoveryStore> store_;
};

TEST_F(OutboxTest, DeliversInListingOrderAndRecordsAnswers) {
  bridge.reply("POST", kResult, testing::envelope(Json{{"acknowledged", true}}));
  for (const char* id : {"a", "b", "c"}) {
    storeResult(id, std::string("tok-") + id);
    storeJob(id);
  }
  outboxPass(client, *store_);

  std::vector<std::string> expected;
  // The expected order is taken from the store itself, since the test asks for listing order and
  // not for the order of saving.
  for (const auto& it : store_->listOutbox()) expected.push_back(it.requestId);
  EXPECT_EQ(delivered(), expected);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(item(id).acknowledged);
    EXPECT_FALSE(store_->loadJob(id));  // the job record went with delivery
  }
  // Acknowledged items are not delivered again.
  outboxPass(client, *store_);
  EXPECT_EQ(bridge.count(kResult), 3u);
}

TEST_F(OutboxTest, LeaseRejectionThenNewLeaseDeliversAgainWithNewToken) {
  storeResult("a", "old");
  // The queued answer is used up by the first request, and the standing reply set below it serves
  // the later ones. So the first delivery gets the 409 and the second is acknowledged.
  bridge.queue("POST", kResult, testing::envelope(nullptr, 409, 1, "refused"));
  bridge.reply("POST", kResult, testing::envelope(Json{{"acknowledged", true}}));
  outboxPass(client, *store_);
  EXPECT_TRUE(item("a").leaseRejected);
  outboxPass(client, *store_);
  EXPECT_EQ(bridge.count(kResult), 1u);  // a rejected item waits for a new lease

  // Putting in a new token also has to lift the rejection, or the next pass would skip the item
  // again.
  ASSERT_TRUE(store_->replaceOutboxLease("a", "new").value());
  outboxPass(client, *store_);
  auto recs = bridge.requests(kResult);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(parseJSON(recs[1].body).value()["leaseToken"], "new");
  EXPECT_TRUE(item("a").acknowledged);
  EXPECT_FALSE(item("a").leaseRejected);
}

TEST_F(OutboxTest, FailuresAndUnacknowledgedAnswersStayPending) {
  storeResult("a", "t");
  bridge.queue("POST", kResult, Reply::text("gateway down", 502));
  bridge.queue("POST", kResult, testing::envelope(Json{{"acknowledged", false}}));
  // Each pass uses one queued answer: the first meets the 502 and logs a failure, the second gets
  // a valid answer with acknowledged set to false and logs that confirmation is outstanding.
  // Neither may change the item's flags, so it stays due for delivery.
  outboxPass(client, *store_);
  outboxPass(client, *store_);
  EXPECT_EQ(log.countContaining("Vantrel 结果回传失败（请求 a）："), 1u);
  EXPECT_EQ(log.countContaining("Vantrel 结果尚未确认（请求 a）\n"), 1u);
  EXPECT_FALSE(item("a").acknowledged);
  EXPECT_FALSE(item("a").leaseRejected);
}

TEST_F(OutboxTest, AnswerToAStaleTokenChangesNothing) {
  storeResult("a", "old");
  // The request is leased again while its old body is being delivered.
  bridge.route("POST", kResult, [&](const testing::RecordedRequest&) {
    // This runs after the body with "old" has arrived and before its answer goes back. The pass
    // must therefore compare the token it sent with the one now stored before it records the
    // acknowledgement, or the result under the new lease would never be delivered.
    EXPECT_TRUE(store_->replaceOutboxLease("a", "new").value());
    return testing::envelope(Json{{"acknowledged", true}});
  });
  outboxPass(client, *store_);
  EXPECT_FALSE(item("a").acknowledged);
  EXPECT_EQ(item("a").leaseToken(), "new");
}

TEST_F(OutboxTest, ItemsWithoutBodyOrIdAreSkipped) {
  ASSERT_TRUE(store_->saveOutbox({.requestId = "empty", .body = Json::object()}));
  // Here the body is filled and the id is empty, the reverse of the item above; either gap is
  // enough for a pass to skip the item without logging.
  ASSERT_TRUE(store_->saveOutbox({.requestId = "", .body = {{"leaseToken", "t"}}}));
  storeJob("empty");
  outboxPass(client, *store_);
  EXPECT_EQ(bridge.count(kResult), 0u);
  EXPECT_TRUE(store_->loadJob("empty"));  // the loop leaves it ...
  prepareRecovery(*store_);
  EXPECT_FALSE(store_->loadJob("empty"));  // ... start-up recovery removes it
  EXPECT_TRUE(log.lines().empty());
}

// A result torn while the worker runs: the pass that finds it sets it aside
// and says so once; later passes are quiet and the other items go on.
TEST_F(OutboxTest, ItemTornWhileRunningIsSetAsideOnce) {
  storeResult("a", "t");
  storeResult("b", "t");
  bridge.reply("POST", kResult, testing::envelope(Json{{"acknowledged", false}}));
  const fs::path torn = recoveryFilename(store_->outboxDir(), "a");
  {
    std::ofstream out(torn, std::ios::binary | std::ios::trunc);
    // The text stops inside a string, so it cannot be parsed as JSON. The recognisable token in it
    // lets the test check that the damage report does not quote the file's contents.
    out << R"({"version":1,"requestId":"a","body":{"requestId":"a","leaseToken":"LEASE-SECRET-abc1)";
  }
  for (int pass = 0; pass < 3; ++pass) outboxPass(client, *store_);
  EXPECT_EQ(log.countContaining("Vantrel 恢复文件已损坏（" + torn.filename().string() + "）"), 1u);
  EXPECT_EQ(log.countContaining("读取恢复文件失败"), 0u);
  EXPECT_EQ(log.countContaining("LEASE-SECRET"), 0u);
  // "b" is answered with acknowledged false, so it stays pending and is sent in each of the three
  // passes, while "a" is sent in none.
  EXPECT_EQ(delivered(), (std::vector<std::string>{"b", "b", "b"}));
  EXPECT_TRUE(fs::exists(store_->outboxDir() / "damaged" / torn.filename()));
}

TEST_F(OutboxTest, UnreachableBridgeEndsThePassAtTheFirstItem) {
  for (const char* id : {"a", "b", "c"}) storeResult(id, "t");
  // Nothing listens on the port of a server that was just stopped.
  std::string refused;
  {
    FakeServer gone;
    refused = gone.url();
  }
  BridgeClient unreachable(refused, options.token);
  outboxPass(unreachable, *store_);
  // Three items are pending but one failure is logged: with no connection the pass gives up at "a"
  // instead of failing on each item in turn.
  EXPECT_EQ(log.countContaining("Vantrel 结果回传失败"), 1u);
  // A refusal that is an answer (a 502) is no reason to stop.
  bridge.reply("POST", kResult, Reply::text("gateway down", 502));
  outboxPass(client, *store_);
  // The unreachable client never contacted this server, so the three requests are one pass over
  // all three items despite the 502 answers.
  EXPECT_EQ(bridge.count(kResult), 3u);
  bridge.reply("POST", kResult, testing::envelope(Json{{"acknowledged", true}}));
  outboxPass(client, *store_);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(item(id).acknowledged);
}

TEST_F(OutboxTest, StoredResultWakesTheLoop) {
  Intervals slow = testing::FastIntervals::fast();
  // Thirty seconds is far beyond the 5 s waits below, so a second delivery within them has to come
  // from the wake-up.
  slow.outboxPass = 30s;
  setIntervals(slow);
  bridge.reply("POST", kResult, testing::envelope(Json{{"acknowledged", true}}));
  Wakeup wake;
  Context ctx = Context::background().withCancel();
  storeResult("a", "t");
  std::thread loop([&] { outboxLoop(ctx, client, *store_, &wake); });
  // The first pass has delivered "a"; the next one is 30 s away unless the
  // wake-up brings it forward.
  EXPECT_TRUE(bridge.waitFor(kResult, 1, 5s));
  // The item is stored before the wake-up. The other way round, the loop could wake, find nothing
  // to send and go back to its long wait.
  storeResult("b", "t");
  wake.notify();
  EXPECT_TRUE(bridge.waitFor(kResult, 2, 5s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a", "b"}));
  // The loop holds references to locals of this test, so it has to be cancelled and joined before
  // they go out of scope. The checks above use EXPECT, which lets a failed one still reach the
  // join.
  ctx.cancel();
  loop.join();
}

}  // namespace
}  // namespace vantrel
