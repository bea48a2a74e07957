/*
 * Feeds outcomes to a ConsoleStatus one by one and compares the exact lines that reach the log
 * sink. The fixture replaces the process-wide sink and intervals, and puts the defaults back after
 * each test. The status object remembers what it has already told, so the steps of a test build on
 * each other and cannot be reordered freely. Draining the captured lines between steps ties each
 * expectation to the calls made since the last drain, and an empty list asserts silence.
 */
#include "status/console_status.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/intervals.h"
#include "core/log.h"
#include "bridge/envelope.h"
#include "http/transport_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class ConsoleStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Intervals quick;
    // Short enough for a test to sleep past it; the repeat test waits 60 ms against these 50 ms.
    quick.repeatSummary = 50ms;
    setIntervals(quick);
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so it has to be replaced before the fixture and its vector
    // are destroyed.
    setLogSink({});
    setIntervals(Intervals{});
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Moves the lines out and leaves an empty vector in one step under the lock, so no line is
    // lost or returned twice.
    return std::exchange(lines_, {});
  }

  ConsoleStatus status;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The error is wrapped in the request text, yet the expected console line holds only the address
// and the cause.
Status refused() { return std::unexpected(wrap("Get \"http://b/poll\"", http::transportFailure(7, ECONNREFUSED, ""))); }
// HTTP status and body code are set separately, so a test can pair a 200 answer with a refusing
// code.
Status answered(int httpStatus, double code, std::string message) {
  return std::unexpected(Error::withDetail(BridgeResponseError{httpStatus, message, code}, message));
}
std::string own(const Error& err) { return "Vantrel: " + err.message() + "\n"; }

TEST_F(ConsoleStatusTest, BridgeStatesAreToldOnceEach) {
  const std::string down = "Vantrel 无法连接 Bridge 服务（http://b）：连接被拒绝，这个地址和端口上没有程序在接收连接；"
                           "请检查网络连接和 --server 地址，连接恢复后会自动继续\n";
  const std::string token401 = "Vantrel Bridge 服务拒绝了访问令牌（HTTP 401：unauthorized）：令牌可能已失效或被重置，"
                               "请在网页上重新复制启动命令，关闭本窗口后用新命令启动\n";
  const std::string tokenByCode = "Vantrel Bridge 服务拒绝了访问令牌（HTTP 200：no such token）：令牌可能已失效或被重置，"
                                  "请在网页上重新复制启动命令，关闭本窗口后用新命令启动\n";
  struct Step {
    const char* source;
    Status outcome;
    std::vector<std::string> lines;
  };
  // The state belongs to the service, not to the loop: once execute has told of the refused
  // connection, the same failure from inspect and heartbeat stays silent. Moving straight from a
  // refused token to a refused connection, or back, prints the new problem without a recovery
  // line. The 200 answer with code 403 counts as a refused token too.
  const Step steps[] = {
      {"execute", {}, {}},
      {"execute", refused(), {down}},
      {"inspect", refused(), {}},
      {"heartbeat", refused(), {}},
      {"inspect", {}, {"Vantrel Bridge 服务已恢复连接（http://b）\n"}},
      {"execute", {}, {}},
      {"execute", answered(401, 401, "unauthorized"), {token401}},
      {"inspect", answered(403, 0, "forbidden"), {}},
      {"execute", refused(), {down}},
      {"execute", answered(200, 403, "no such token"), {tokenByCode}},
      {"heartbeat", {}, {"Vantrel Bridge 服务已接受访问令牌\n"}},
      // Answers that report another failure are the loop's own lines.
      {"execute", answered(500, 1, "busy"), {"Vantrel: busy\n"}},
      {"execute", answered(409, 0, "conflict"), {"Vantrel: conflict\n"}},
  };
  for (const Step& step : steps) {
    status.bridgeOutcome(step.source, "http://b", step.outcome, own);
    EXPECT_EQ(take(), step.lines) << step.source << " " << (step.outcome ? "ok" : step.outcome.error().message());
  }
}

TEST_F(ConsoleStatusTest, ComfyUIDownAndBack) {
  const std::string address = "http://127.0.0.1:8188";
  status.comfyOutcome(address, {});
  EXPECT_EQ(take(), std::vector<std::string>{});
  // The second failure has a different text, 502 instead of 500, but the state is unchanged, so
  // only the first one is printed.
  status.comfyOutcome(address, fail("ComfyUI 的 /system_stats 回应 HTTP 500"));
  status.comfyOutcome(address, fail("ComfyUI 的 /system_stats 回应 HTTP 502"));
  EXPECT_EQ(take(), std::vector<std::string>{"Vantrel 无法连接 ComfyUI（http://127.0.0.1:8188）：ComfyUI 的 /system_stats "
                                             "回应 HTTP 500；请确认 ComfyUI 已经启动并且完成加载，地址与 --comfy 一致\n"});
  status.comfyOutcome(address, {});
  status.comfyOutcome(address, {});
  EXPECT_EQ(take(), std::vector<std::string>{"Vantrel ComfyUI 已恢复连接（http://127.0.0.1:8188）\n"});
}

TEST_F(ConsoleStatusTest, RepeatsAreCountedAndToldAfterTheInterval) {
  const std::string line = "Vantrel 心跳失败：busy\n";
  status.loopOutcome("heartbeat", line);
  status.loopOutcome("heartbeat", line);
  status.loopOutcome("heartbeat", line);
  // Another loop's line is its own.
  status.loopOutcome("inspect", "Vantrel 工作流检查失败：busy\n");
  EXPECT_EQ(take(), (std::vector<std::string>{line, "Vantrel 工作流检查失败：busy\n"}));
  // Two repeats are held back by now. The next call falls after the interval and counts itself,
  // which makes the 3 in the summary; the call after that is held back again.
  std::this_thread::sleep_for(60ms);  // the interval here; the product's is a minute
  status.loopOutcome("heartbeat", line);
  status.loopOutcome("heartbeat", line);
  EXPECT_EQ(take(), std::vector<std::string>{"Vantrel 同样的错误又出现 3 次：心跳失败：busy\n"});
  // A different text is printed at once; a success starts afresh.
  status.loopOutcome("heartbeat", "Vantrel 心跳失败：gone\n");
  // No line means the loop succeeded. That forgets the last text, so the same failure is printed
  // again at once instead of being counted.
  status.loopOutcome("heartbeat", std::nullopt);
  status.loopOutcome("heartbeat", "Vantrel 心跳失败：gone\n");
  EXPECT_EQ(take(), (std::vector<std::string>{"Vantrel 心跳失败：gone\n", "Vantrel 心跳失败：gone\n"}));
}

}  // namespace
}  // namespace vantrel
