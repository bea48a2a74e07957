// The console queue in front of a writer that the test holds up, as a
// console with selected text or a pipe nobody reads holds its writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A writer that blocks until released and records what it wrote.
class HeldWriter {
 public:
  void write(std::string_view text) {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    written_ += text;
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return entered_; }));
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::string written_;
};

TEST(LineQueueTest, ABlockedWriterHoldsNobodyAndTheLinesBeyondTheQueueAreCounted) {
  HeldWriter writer;
  {
    LineQueue queue([&](std::string_view text) { writer.write(text); }, 20,
                    [](std::size_t n) { return "dropped " + std::to_string(n) + "\n"; });
    queue.push("first\n");
    writer.waitEntered();  // the writer now holds "first" and blocks
    // Room for 20 bytes: two lines of 8 fit, the third and later do not.
    for (int i = 0; i < 5; ++i) queue.push("line " + std::to_string(i) + "\n");
    EXPECT_FALSE(queue.flush(10ms));
    writer.release();
    EXPECT_TRUE(queue.flush(10s));
  }
  EXPECT_EQ(writer.written(), "first\nline 0\nline 1\ndropped 3\n");
}

TEST(LineQueueTest, LinesQueuedBeforeTheEndAreWrittenInOrder) {
  std::string written;
  {
    LineQueue queue([&](std::string_view text) { written += text; }, 1024, [](std::size_t) { return "x\n"; });
    for (int i = 0; i < 50; ++i) queue.push(std::to_string(i) + "\n");
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace vantrel
