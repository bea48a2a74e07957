// Records survive a process killed in the middle of a write, and concurrent
// bookkeeping from several threads never shows a half-written item.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "store/record_file.h"
#include "store/store.h"
#include "store_fixture.h"

namespace vantrel {
namespace {

using testing::LogCapture;
using testing::StoreTest;

namespace fs = std::filesystem;

// Version n of the record: its token names n and its padding is derived
// from n, so any mix of two versions is caught. The padding makes each
// write large enough to be caught halfway.
OutboxItem version(long n) {
  // For n = 14 this gives 16384 + 1 * 1024 = 17408 times the letter o. Neighbouring versions
  // always differ in letter and in the acknowledged flag, so a torn write between them is visible.
  std::string pad(16384 + static_cast<size_t>(n % 13) * 1024, static_cast<char>('a' + n % 26));
  return OutboxItem{"crash", {{"leaseToken", "v" + std::to_string(n)}, {"pad", pad}}, n % 2 == 0, false, Time()};
}

// Whether `item` is exactly one of the versions written.
::testing::AssertionResult isWholeVersion(const OutboxItem& item) {
  std::string token = item.leaseToken();
  // The length is checked first, so there is a first character to test and at least one more to
  // read as the number.
  if (token.size() < 2 || token[0] != 'v') return ::testing::AssertionFailure() << "token " << token;
  long n = std::stol(token.substr(1));
  // The token alone says which version this should be; the record is rebuilt from it and compared,
  // so the reader needs no word from the killed writer.
  OutboxItem expected = version(n);
  if (item.requestId != expected.requestId || item.body != expected.body || item.acknowledged != expected.acknowledged) {
    return ::testing::AssertionFailure() << "record mixes versions around " << n;
  }
  return ::testing::AssertionSuccess();
}

using Durability = StoreTest;

TEST_F(Durability, KilledWriterLeavesTheWholeOldOrTheWholeNewRecord) {
  constexpr int kRounds = 50;
  std::random_device seedSource;
  unsigned seed = seedSource();
  // The seed is printed with any failure, so the same sequence of delays can be tried again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 20000);

  // A child killed before its first write finishes must still leave a whole record, so one has to
  // exist before the first round.
  ASSERT_TRUE(store_->saveOutbox(version(0)));
  fs::path file = recoveryFilename(store_->outboxDir(), "crash");
  long next = 1;
  for (int round = 0; round < kRounds; ++round) {
    // Each round gets its own block of a million numbers, 1 and up, then 1000001 and up, so a
    // token also tells which round wrote it.
    long first = next;
    next += 1'000'000;
    // Empties the output buffers before the fork, so the child does not inherit pending text that
    // could be printed twice.
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns into the test framework: it writes until it is killed, or leaves
      // through _exit, which skips the parent's exit handlers.
      for (long n = first;; ++n) {
        if (!store_->saveOutbox(version(n))) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Only after this is the writer surely gone, so the reads below see what the kill left and not
    // a write still under way.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed save ends the child with exit code 3 instead of a signal, and would otherwise pass
    // for a successful kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round << " (status " << status
                                     << ")";

    auto loaded = readJSONFile(file, &OutboxItem::fromJSON);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
    EXPECT_TRUE(isWholeVersion(*loaded)) << "round " << round;

    // Leftover temporary files never show up as records.
    LogCapture log;
    auto items = store_->listOutbox();
    EXPECT_EQ(log.text(), "") << "round " << round;
    ASSERT_EQ(items.size(), 1u) << "round " << round;
    EXPECT_TRUE(isWholeVersion(items[0])) << "round " << round;
  }
}

TEST_F(Durability, ConcurrentBookkeepingKeepsEveryItemWhole) {
  constexpr int kReplacements = 60;
  ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req", {{"leaseToken", "tok-0"}, {"status", "succeeded"}}, false,
                                            false, Time()}));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // The threads only count failures; the total is compared once after they have been joined.
  auto check = [&](const Status& st) {
    if (!st) failures.fetch_add(1);
  };

  LogCapture log;
  std::thread replacer([&] {
    for (int i = 1; i <= kReplacements; ++i) {
      auto replaced = store_->replaceOutboxLease("req", "tok-" + std::to_string(i));
      // Checks both that the call succeeded and that it found an item to replace. A failure does
      // not leave the loop, so done is still set and the other threads can stop.
      if (!replaced || !*replaced) failures.fetch_add(1);
    }
    done = true;
  });
  std::thread answerer([&] {
    int round = 0;
    while (!done) {
      // The lease may be replaced between the listing and the answer. Such a late answer must
      // return success, and it must not remove the item or change its newer lease.
      for (const OutboxItem& item : store_->listOutbox()) {
        if (round++ % 2 == 0) {
          check(store_->acknowledgeOutboxLease(item.requestId, item.leaseToken()));
        } else {
          check(store_->rejectOutboxLease(item.requestId, item.leaseToken()));
        }
      }
    }
  });
  std::thread reader([&] {
    int n = 0;
    while (!done) {
      // The item has to be visible at every moment, also while another thread is replacing it.
      if (!store_->hasOutbox("req")) failures.fetch_add(1);
      // Eight ids are reused in turn, so saves soon overwrite existing records. No other thread
      // touches them, so each load must return the id just saved.
      std::string id = "out-" + std::to_string(n++ % 8);
      check(store_->saveLocalOutput(id, id + ".png", "", "output"));
      auto output = store_->loadLocalOutput(id);
      if (!output || output->resultId != id) failures.fetch_add(1);
      (void)store_->cleanupCandidate();
    }
  });
  replacer.join();
  answerer.join();
  reader.join();
  EXPECT_EQ(log.text(), "") << "a listing saw a damaged record";
  EXPECT_EQ(failures.load(), 0);

  auto items = store_->listOutbox();
  ASSERT_EQ(items.size(), 1u);
  // The last replacement wins: tok-60, whatever answers to earlier leases arrived in between. The
  // status next to it shows that the rest of the body was kept.
  EXPECT_EQ(items[0].leaseToken(), "tok-" + std::to_string(kReplacements));
  EXPECT_EQ(stringValue(items[0].body, "status"), "succeeded");
}

}  // namespace
}  // namespace vantrel
