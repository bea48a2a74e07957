// Lease bookkeeping on stored results: which answers change an item, and the
// clean-up handshake the execute poll drives.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.h"
#include "store_fixture.h"

namespace vantrel {
namespace {

using testing::readText;
using testing::StoreTest;
using testing::writeText;

namespace fs = std::filesystem;

using Outbox = StoreTest;

// Selects the store call in the switches below. A switch is needed because replaceOutboxLease()
// returns a result holding a bool, while the other three return a plain Status.
enum class Op { Acknowledge, Reject, Remove, Replace };

// The fraction and offset make any rewriting of createdAt visible when it is compared as text. The
// parse result is dereferenced unchecked, so the literal must stay valid.
Time fixedCreatedAt() { return *Time::parse("2024-03-01T08:00:00.125+08:00"); }

// Acknowledge, reject and remove act only when the given token equals the stored one, and
// otherwise succeed without touching the file. Replace compares nothing and writes its token in
// any case.
TEST_F(Outbox, TokenRules) {
  struct Case {
    const char* name;
    bool acknowledged;
    bool leaseRejected;
    // Held as Json, not as a string, so that one row can store the number 42.
    Json storedToken;
    Op op;
    std::string token;
    // Expected afterwards; `unchanged` means the file keeps its exact bytes.
    bool unchanged;
    // When this is false the fields after it are not looked at, since the pass ends there.
    bool exists;
    bool acknowledgedAfter;
    bool rejectedAfter;
    std::string tokenAfter;
  };
  // Trimming applies to the stored side alone: stored " t1\t" matches a given "t1", but a given "
  // t1 " does not match stored "t1". Replace clears leaseRejected, as the new lease has not been
  // refused, yet leaves acknowledged set.
  const Case cases[] = {
      {"acknowledge with the current token", false, false, "t1", Op::Acknowledge, "t1", false, true, true, false, "t1"},
      {"acknowledge with a stale token", false, false, "t2", Op::Acknowledge, "t1", true, true, false, false, "t2"},
      {"acknowledge leaves the rejected flag", false, true, "t1", Op::Acknowledge, "t1", false, true, true, true, "t1"},
      {"reject with the current token", false, false, "t1", Op::Reject, "t1", false, true, false, true, "t1"},
      {"reject with a stale token", false, false, "t2", Op::Reject, "t1", true, true, false, false, "t2"},
      {"remove with the current token", true, false, "t1", Op::Remove, "t1", false, false, false, false, ""},
      {"remove with a stale token", true, false, "t2", Op::Remove, "t1", true, true, true, false, "t2"},
      {"stored token with spaces matches", false, false, " t1\t", Op::Acknowledge, "t1", false, true, true, false,
       "t1"},
      {"given token with spaces does not", false, false, "t1", Op::Acknowledge, " t1 ", true, true, false, false, "t1"},
      {"letter case counts", false, false, "T1", Op::Reject, "t1", true, true, false, false, "T1"},
      {"non-text token as its JSON text", false, false, 42, Op::Acknowledge, "42", false, true, true, false, "42"},
      {"replace makes a rejected item pending", false, true, "t1", Op::Replace, "t2", false, true, false, false, "t2"},
      {"replace keeps an acknowledged item", true, false, "t1", Op::Replace, "t2", false, true, true, false, "t2"},
      {"replace needs no matching token", false, false, "t1", Op::Replace, "t9", false, true, false, false, "t9"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMap body = {{"requestId", "req"}, {"status", "succeeded"}, {"leaseToken", c.storedToken}};
    ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req", body, c.acknowledged, c.leaseRejected, fixedCreatedAt()}));
    fs::path file = recoveryFilename(store_->outboxDir(), "req");
    // The exact bytes before the operation. Comparing text also catches a rewrite that would
    // decode to equal fields.
    std::string before = readText(file);

    Status st;
    switch (c.op) {
      case Op::Acknowledge: st = store_->acknowledgeOutboxLease("req", c.token); break;
      case Op::Reject: st = store_->rejectOutboxLease("req", c.token); break;
      case Op::Remove: st = store_->removeOutboxLease("req", c.token); break;
      case Op::Replace: {
        auto replaced = store_->replaceOutboxLease("req", c.token);
        ASSERT_TRUE(replaced) << replaced.error().message();
        // True means that an item was there and took the new token; a missing one gives false
        // without an error.
        EXPECT_TRUE(*replaced);
        break;
      }
    }
    // Stale tokens arrive here as well and must count as success. For Replace, st still has its
    // default value, which has to read as success.
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(store_->hasOutbox("req"), c.exists);
    if (!c.exists) continue;
    if (c.unchanged) {
      EXPECT_EQ(readText(file), before);
    }
    auto items = store_->listOutbox();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].acknowledged, c.acknowledgedAfter);
    EXPECT_EQ(items[0].leaseRejected, c.rejectedAfter);
    // leaseToken() gives the trimmed text form, not the raw body value: " t1\t" reads as "t1" and
    // the number 42 as "42".
    EXPECT_EQ(items[0].leaseToken(), c.tokenAfter);
    EXPECT_EQ(items[0].createdAt.format(), "2024-03-01T08:00:00.125+08:00");
    EXPECT_EQ(stringValue(items[0].body, "status"), "succeeded") << "the rest of the body is kept";
    // Uses the token the item has now, because a stale one would report success and leave the file
    // in place.
    ASSERT_TRUE(store_->removeOutboxLease("req", items[0].leaseToken()));
  }
}

TEST_F(Outbox, MissingItemIsNoErrorAndNothingIsCreated) {
  // An answer for an item already gone is harmless, so callers may repeat these calls. Only
  // replace tells the caller about the absence, through its bool.
  EXPECT_TRUE(store_->acknowledgeOutboxLease("absent", "t"));
  EXPECT_TRUE(store_->rejectOutboxLease("absent", "t"));
  EXPECT_TRUE(store_->removeOutboxLease("absent", "t"));
  auto replaced = store_->replaceOutboxLease("absent", "t");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(store_->hasOutbox("absent"));
  // The directory is entirely empty, so no temporary file and no "damaged" folder were left behind
  // either.
  EXPECT_TRUE(fs::is_empty(store_->outboxDir()));
}

TEST_F(Outbox, ReplaceNeedsABody) {
  fs::path file = recoveryFilename(store_->outboxDir(), "req");
  // Written straight to disk, once with the body key missing and once with null. Both forms decode
  // without error, so it is replaceOutboxLease() itself that has to refuse them.
  for (const char* text : {R"({"version":1,"requestId":"req","createdAt":"2024-01-01T00:00:00Z"})",
                           R"({"version":1,"requestId":"req","body":null,"createdAt":"2024-01-01T00:00:00Z"})"}) {
    writeText(file, text);
    auto replaced = store_->replaceOutboxLease("req", "t");
    ASSERT_FALSE(replaced) << text;
    EXPECT_EQ(replaced.error().message(), "Bridge 本地待回传结果无效");
    // A refused replace leaves the file as it was.
    EXPECT_EQ(readText(file), text);
  }

  // An empty body is a body: it gains the token.
  writeText(file, R"({"version":1,"requestId":"req","body":{},"leaseRejected":true,"createdAt":"2024-01-01T00:00:00Z"})");
  auto replaced = store_->replaceOutboxLease("req", "t");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  // leaseRejected was true in the file and its key is now gone: replacing resets the flag, and a
  // false flag is not written.
  EXPECT_EQ(readText(file),
            R"({"version":1,"requestId":"req","body":{"leaseToken":"t"},"createdAt":"2024-01-01T00:00:00Z"})");
}

// An item torn while the worker runs is set aside by whichever operation
// reads it first, reported once (without the bytes the parser last read, a
// fragment of the lease token here), and counts as missing from then on.
TEST_F(Outbox, DamagedItemIsSetAsideByTheFirstOperationThatReadsIt) {
  const fs::path file = recoveryFilename(store_->outboxDir(), "req");
  const std::string torn = R"({"version":1,"requestId":"req","body":{"leaseToken":"LEASE-SECRET-abc1)";
  const Op ops[] = {Op::Acknowledge, Op::Reject, Op::Remove, Op::Replace};
  for (Op op : ops) {
    SCOPED_TRACE(static_cast<int>(op));
    // A valid save first makes the item known to the store; the file is then torn behind its back.
    // The empty outboxWork() and cleanupCandidate() below show that setting the file aside makes
    // the store forget the item too.
    ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req", {{"leaseToken", "t"}}, false, false, Time()}));
    writeText(file, torn);
    testing::LogCapture log;
    Status st;
    switch (op) {
      case Op::Acknowledge: st = store_->acknowledgeOutboxLease("req", "t"); break;
      case Op::Reject: st = store_->rejectOutboxLease("req", "t"); break;
      case Op::Remove: st = store_->removeOutboxLease("req", "t"); break;
      case Op::Replace: {
        auto replaced = store_->replaceOutboxLease("req", "t");
        ASSERT_TRUE(replaced) << replaced.error().message();
        // False, just as for an item that never existed: the damage is not passed on as an error.
        EXPECT_FALSE(*replaced);
        break;
      }
    }
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(store_->hasOutbox("req"));
    EXPECT_TRUE(store_->outboxWork().empty());
    EXPECT_FALSE(store_->cleanupCandidate());
    // The next read finds nothing and says nothing.
    auto again = store_->loadOutbox("req");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isNotFound(again.error()));
    std::string text = log.text();
    // The capture spans the operation and the later load, so one line in total means that the
    // second read stayed silent.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("Vantrel 恢复文件已损坏（" + file.filename().string() + "）"), std::string::npos) << text;
    EXPECT_EQ(text.find("LEASE"), std::string::npos) << text;
  }
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(store_->outboxDir() / "damaged")) {
    // Counted by content, not by name: all four passes tear the same file name, so the copies
    // would collide in "damaged" if a later one could overwrite an earlier one.
    kept += readText(entry.path()) == torn;
  }
  EXPECT_EQ(kept, std::size(ops));
}

TEST_F(Outbox, HasOutboxIsFalseWhenTheFileCannotBeInspected) {
  fs::path file = recoveryFilename(store_->outboxDir(), "req");
  std::error_code ec;
  // The link's target doesn't exist, so a check that follows links fails although the directory
  // entry is there. hasOutbox() has to answer false.
  fs::create_symlink(store_->outboxDir() / "nowhere", file, ec);
  // libstdc++ makes no symbolic links on Windows.
  if (ec) GTEST_SKIP() << "no symbolic link: " << ec.message();
  EXPECT_FALSE(store_->hasOutbox("req"));
}

TEST_F(Outbox, CleanupHandshake) {
  // The token is stored with spaces around it, for instance " tok-b ". The candidate must carry
  // the trimmed "tok-b", since a given token with spaces would match nothing when the clean-up is
  // confirmed.
  auto item = [](const char* id, bool acknowledged, bool rejected) {
    return OutboxItem{id, {{"leaseToken", std::string(" tok-") + id + " "}}, acknowledged, rejected, Time()};
  };
  // Listing order is d, c, b, a (by digest).
  ASSERT_TRUE(store_->saveOutbox(item("d", true, true)));
  ASSERT_TRUE(store_->saveOutbox(item("c", false, false)));
  ASSERT_TRUE(store_->saveOutbox(item("b", true, false)));
  ASSERT_TRUE(store_->saveOutbox(item("a", true, false)));

  // d comes first but is rejected, and c is not acknowledged, so b is the first item in listing
  // order that qualifies.
  auto candidate = store_->cleanupCandidate();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->requestId, "b");
  EXPECT_EQ(candidate->leaseToken, "tok-b");
  ASSERT_TRUE(store_->confirmCleanup(*candidate));
  EXPECT_FALSE(store_->hasOutbox("b"));

  candidate = store_->cleanupCandidate();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->requestId, "a");
  // The request is leased again before the confirmation arrives: the item
  // stays acknowledged, the late confirmation is ignored, and the next
  // candidate carries the new token.
  ASSERT_TRUE(store_->replaceOutboxLease("a", "tok-a2"));
  // This candidate still holds the old "tok-a" while the record now has "tok-a2", so the call
  // succeeds and removes nothing.
  ASSERT_TRUE(store_->confirmCleanup(*candidate));
  EXPECT_TRUE(store_->hasOutbox("a"));
  candidate = store_->cleanupCandidate();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->requestId, "a");
  EXPECT_EQ(candidate->leaseToken, "tok-a2");
  ASSERT_TRUE(store_->confirmCleanup(*candidate));

  // Only the rejected and the pending item remain: neither is offered.
  EXPECT_FALSE(store_->cleanupCandidate());
  EXPECT_EQ(store_->listOutbox().size(), 2u);
}

TEST_F(Outbox, ViewFollowsEveryChangeAndIsRebuiltOnOpen) {
  using Work = RecoveryStore::OutboxWork;
  // Renders each entry as its id plus the steps due, so that a whole view, order included,
  // compares as a list of strings.
  auto work = [&] {
    std::vector<std::string> out;
    for (const Work& w : store_->outboxWork()) {
      out.push_back(w.requestId + (w.removeJob ? " job" : "") + (w.deliver ? " deliver" : ""));
    }
    return out;
  };
  // Listing order is d, c, b, a (by digest).
  ASSERT_TRUE(store_->saveOutbox({.requestId = "a", .body = {{"leaseToken", "ta"}}}));
  // A body without a lease token: b is listed by outboxRequestIds() but does not appear in
  // outboxWork() at any point here.
  ASSERT_TRUE(store_->saveOutbox({.requestId = "b", .body = Json::object()}));
  ASSERT_TRUE(store_->saveOutbox({.requestId = "c", .body = {{"leaseToken", "tc"}}, .acknowledged = true}));
  ASSERT_TRUE(store_->saveOutbox({.requestId = "d", .body = {{"leaseToken", "td"}}}));
  // d and a are pending and need both steps; c is acknowledged, so there is nothing to deliver and
  // only its job record is left to remove.
  EXPECT_EQ(work(), (std::vector<std::string>{"d job deliver", "c job", "a job deliver"}));
  EXPECT_EQ(store_->outboxRequestIds(), (std::vector<std::string>{"d", "c", "b", "a"}));

  // Takes the job step away from all three. That already finishes c, while a and d still wait for
  // delivery until the next two calls settle them.
  for (const char* id : {"a", "c", "d"}) store_->noteJobRemoved(id);
  ASSERT_TRUE(store_->acknowledgeOutboxLease("a", "ta"));
  ASSERT_TRUE(store_->rejectOutboxLease("d", "td"));
  // Acknowledged and rejected items whose job record is gone cost nothing.
  EXPECT_EQ(work(), std::vector<std::string>{});
  // Both c and a are acknowledged and c is listed first; the rejected d is not offered.
  EXPECT_EQ(store_->cleanupCandidate()->requestId, "c");

  // A new lease may leave a job record behind; a new token is offered.
  ASSERT_TRUE(store_->replaceOutboxLease("d", "td2"));
  ASSERT_TRUE(store_->replaceOutboxLease("c", "tc2"));
  // The new token cleared d's rejection, so its delivery is due again. c stays acknowledged and
  // regains only the job step.
  EXPECT_EQ(work(), (std::vector<std::string>{"d job deliver", "c job"}));
  EXPECT_EQ(store_->cleanupCandidate()->leaseToken, "tc2");
  ASSERT_TRUE(store_->removeOutboxLease("c", "tc2"));
  EXPECT_EQ(store_->cleanupCandidate()->requestId, "a");
  EXPECT_EQ(store_->outboxRequestIds(), (std::vector<std::string>{"d", "b", "a"}));

  // A new store over the same directory starts from what is on disk.
  auto reopened = RecoveryStore::openAt(base_, testing::testOptions());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->outboxRequestIds(), (std::vector<std::string>{"d", "b", "a"}));
  EXPECT_EQ((*reopened)->cleanupCandidate()->leaseToken, "ta");
  std::vector<std::string> fresh;
  // a had left the old store's view because its job removal was noted there. It is back here
  // without delivery, so the acknowledgement survived on disk but that note did not.
  for (const Work& w : (*reopened)->outboxWork()) fresh.push_back(w.requestId + (w.deliver ? " deliver" : ""));
  EXPECT_EQ(fresh, (std::vector<std::string>{"d deliver", "a"}));
}

}  // namespace
}  // namespace vantrel
