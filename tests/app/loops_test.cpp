/*
 * Runs the heartbeat and inspect loops against two fake servers, one in the place of the bridge
 * service and one in the place of ComfyUI, and checks what the loops send and log. The fixture
 * gives both servers idle default replies; a test replaces or queues a reply, lets a loop run on
 * its own thread until a request count or a log line shows the awaited state, then cancels and
 * joins it. Recorded bodies and log lines are checked after that join. The interval table and the
 * log sink are shared beyond the fixture, so they are set before each test and reset after it.
 */
#include "app/loops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "app/options.h"
#include "core/intervals.h"
#include "core/log.h"
#include "platform/clock.h"
#include "status/console_status.h"
#include "support/bridge_envelope.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::envelope;
namespace fs = std::filesystem;

constexpr const char* kHeartbeat = "/api/bridge/comfy/heartbeat";
constexpr const char* kPoll = "/api/bridge/comfy/poll";
constexpr const char* kResult = "/api/bridge/comfy/result";
constexpr const char* kLease = "/api/bridge/comfy/lease";

class LoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short waits let retries and repeats happen within a test. Their proportions matter too: with
    // 50 ms between failed polls, several failures fall inside the 200 ms before a repeat summary
    // is due.
    Intervals fast;
    fast.leaseRenewal = 100ms;
    fast.heartbeat = 100ms;
    fast.pollRetry = 50ms;
    fast.resultRetryFirst = 10ms;
    fast.resultRetrySecond = 20ms;
    fast.repeatSummary = 200ms;
    setIntervals(fast);
    // The sink is called from the loop's thread while the test thread reads the lines, hence the
    // lock. It captures this, so TearDown has to remove it before the fixture is destroyed.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    dir_ = temp_.path();
    options.workflowDir = (dir_ / "workflows").string();
    comfy.reply("GET", "/system_stats", Reply::json("{}"));
    // A null request means there is no work, so a loop that has used up its queued task keeps
    // polling without starting another.
    bridge.reply("GET", kPoll, envelope(Json{{"request", nullptr}}));
    bridge.reply("POST", kLease, envelope(Json{{"accepted", true}, {"leaseExpiresAt", platform::now().add(1h).format()}}));
    bridge.reply("POST", kResult, envelope(Json{{"acknowledged", true}}));
    bridge.reply("POST", kHeartbeat, envelope(nullptr));
  }
  void TearDown() override {
    setLogSink({});
    setIntervals(Intervals{});
  }

  // Returns a copy made under the lock, so a caller can index it while the loop is still logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Runs `loop` until `done` says so; a loop that has not got there after
  // 10 s fails the test.
  template <class Loop>
  void runUntil(Loop loop, const std::function<bool()>& done) {
    // The thread borrows both ctx and loop by reference; the join below keeps them alive for as
    // long as it runs.
    Context ctx = Context::background().withCancel();
    std::thread t([&] { loop(ctx); });
    const auto deadline = Clock::now() + 10s;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asks once more, so a state reached just at the deadline still counts. The failure is a
    // non-fatal one on purpose of control flow: returning here would destroy a joinable
    // std::thread, which terminates the process.
    if (!done()) ADD_FAILURE() << "the loop did not reach the awaited state within 10 s";
    // Cancel has to come before the join, because the loop runs until its context ends. The 10 s
    // limit covers only the wait above, so a loop that ignores cancellation would block in the
    // join.
    ctx.cancel();
    t.join();
  }

  // Answers one inspect poll with `payload`, then empty polls; returns the
  // delivered result body.
  Json inspect(const Json& payload, std::string expiresAt = "") {
    // An empty expiresAt means a lease with an hour left; a test that needs a lease already over
    // passes a time in the past.
    if (expiresAt.empty()) expiresAt = platform::now().add(1h).format();
    Json request = {{"id", "insp-1"}, {"leaseToken", "tok"}, {"leaseExpiresAt", expiresAt}, {"payload", payload}};
    bridge.queue("GET", kPoll, envelope(Json{{"request", request}}));
    // A log line ends the wait as well, since a loop that reports an error may have no result to
    // deliver. If none was delivered, the function returns a null Json and the caller's field
    // checks fail.
    runUntil([&](const Context& ctx) { inspectLoop(ctx, peers()); },
             [&] { return bridge.count(kResult) > 0 || !lines().empty(); });
    auto results = bridge.requests(kResult);
    return results.empty() ? Json() : parseJSON(results.back().body).value();
  }

  FakeServer bridge;
  FakeServer comfy;
  // Declaration order matters from here: options reads the URLs of both servers, and client and
  // endpoint read options. The workflow directory stays empty until SetUp, because temp_ is
  // constructed later.
  BridgeOptions options{bridge.url(), "secret", comfy.url(), ""};
  BridgeClient client{options.server, options.token};
  ComfyEndpoint endpoint{options.comfy};
  ConsoleStatus console;
  WorkerPeers peers() {
    return {.bridge = client, .comfy = endpoint, .workflowDir = options.workflowDir, .console = console};
  }
  testing::TempDir temp_{"loops"};
  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Compares the raw body text, so key order and spacing count as well as values. The order of
// workflows follows the whole relative path: b.json comes before sub/A.json although A alone would
// sort before b. Ids keep the .json ending and titles drop it.
TEST_F(LoopsTest, HeartbeatBodyHasSortedKeysAndSortedWorkflows) {
  fs::create_directories(dir_ / "workflows" / "sub");
  std::ofstream(dir_ / "workflows" / "b.json") << "{}";
  std::ofstream(dir_ / "workflows" / "sub" / "A.json") << "{}";
  runUntil([&](const Context& ctx) { heartbeatLoop(ctx, peers()); }, [&] { return bridge.count(kHeartbeat) >= 2; });
  auto beats = bridge.requests(kHeartbeat);
  ASSERT_GE(beats.size(), 2u);
  std::string root = fs::absolute(dir_ / "workflows").string();
  EXPECT_EQ(beats[0].body, R"({"capabilities":{"comfyOnline":true,"comfyUrl":")" + comfy.url() +
                               R"(","workflowDir":")" + root +
                               R"(","workflows":[{"title":"b","workflowId":"b.json"},{"title":"sub/A","workflowId":"sub/A.json"}]}})");
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer secret");
}

// Both sources hold a b.json; the comfyui: prefix on the id and ComfyUI/ on the title keep the two
// apart. Each call gets a newly built WorkerPeers, so the remembered list has to live outside that
// struct.
TEST_F(LoopsTest, HeartbeatOffersComfyUIsSavedWorkflowsBesideTheDirectorysAndKeepsThemWhileItIsDown) {
  fs::create_directories(dir_ / "workflows");
  std::ofstream(dir_ / "workflows" / "b.json") << "{}";
  comfy.reply("GET", "/api/userdata", Reply::json(R"([{"path": "b.json", "size": 2, "modified": 1, "created": 1}])"));
  const Json both = Json::parse(R"([{"title": "b", "workflowId": "b.json"},
                                    {"title": "ComfyUI/b", "workflowId": "comfyui:b.json"}])");
  auto offered = bridgeCapabilities(peers(), nullptr);
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["workflows"], both);
  // ComfyUI stopped: the list it gave last is still offered.
  comfy.reply("GET", "/system_stats", Reply::text("down", 500));
  comfy.reply("GET", "/api/userdata", Reply::text("down", 502));
  offered = bridgeCapabilities(peers(), nullptr);
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["workflows"], both);
}

// A failed probe and a missing workflow directory must not hold back the beat. The body then
// carries an empty array, not null, and comfyOnline is false.
TEST_F(LoopsTest, HeartbeatWithoutWorkflowsOrComfyUI) {
  comfy.reply("GET", "/system_stats", Reply::text("broken", 500));
  bridge.reply("POST", kHeartbeat, envelope(nullptr, 200, 1, "refused"));
  runUntil([&](const Context& ctx) { heartbeatLoop(ctx, peers()); }, [&] { return bridge.count(kHeartbeat) >= 1; });
  Json body = parseJSON(bridge.requests(kHeartbeat).at(0).body).value();
  EXPECT_EQ(body["capabilities"]["workflows"], Json::array());
  EXPECT_EQ(body["capabilities"]["comfyOnline"], false);
  // The probe's complaint comes first because capabilities are gathered before the beat is posted.
  // The refusal text from the envelope ends the second line unchanged.
  ASSERT_GE(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "Vantrel 无法连接 ComfyUI（" + comfy.url() +
                            "）：ComfyUI 的 /system_stats 回应 HTTP 500；请确认 ComfyUI 已经启动并且完成加载，地址与 "
                            "--comfy 一致\n");
  EXPECT_EQ(lines()[1], "Vantrel 心跳失败：refused\n");
}

// The period is counted from the end of the first beat: a first beat held up
// by a slow ComfyUI probe (three periods here) still leaves a whole period
// before the second.
TEST_F(LoopsTest, SecondHeartbeatComesAPeriodAfterASlowFirstBeat) {
  const auto period = intervals().heartbeat;
  Reply slowProbe = Reply::json("{}");
  // With a 100 ms period the probe takes 300 ms. If the period ran from the start of the first
  // beat, the second would be overdue by the time the first was sent and would follow it at once.
  slowProbe.delay = 3 * period;
  comfy.queue("GET", "/system_stats", slowProbe);
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  // The arrival is noted before the reply is returned, and so before the first beat can end. The
  // lock is needed because the handler runs while the test thread is waiting.
  bridge.route("POST", kHeartbeat, [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
    return envelope(nullptr);
  });
  runUntil([&](const Context& ctx) { heartbeatLoop(ctx, peers()); }, [&] { return bridge.count(kHeartbeat) >= 2; });
  std::lock_guard lock(mu);
  ASSERT_GE(arrivals.size(), 2u);
  // The first beat ends after its heartbeat has arrived, so the second one
  // arrives at least a period after the first.
  EXPECT_GE(arrivals[1] - arrivals[0], period);
}

// The graph must come back unchanged, with the request id and lease token of the polled task. A
// success carries no error key at all, just as a failure carries no result key.
TEST_F(LoopsTest, InspectionSucceedsWithFieldsAndGraph) {
  Json workflow = {{"3", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a cat"}}}}},
                   {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", Json::array({"3", 0})}}}}}};
  Json body = inspect({{"workflowJson", workflow}});
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["status"], "succeeded");
  EXPECT_EQ(body["requestId"], "insp-1");
  EXPECT_EQ(body["leaseToken"], "tok");
  EXPECT_EQ(body["result"]["workflowJson"], workflow);
  EXPECT_TRUE(body["result"]["fields"].is_array());
  EXPECT_FALSE(body["result"]["fields"].empty());
  EXPECT_FALSE(body.contains("error"));
}

TEST_F(LoopsTest, InspectionFailures) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  // The second payload has a node with a class_type but no inputs, which is not enough to count as
  // an API node.
  const Case cases[] = {
      {"nothing given", Json::object(), "任务没有 workflowJson 或 workflowId"},
      {"no API nodes", {{"workflowJson", {{"1", {{"class_type", "X"}}}}}}, "未找到可执行的 ComfyUI API 节点"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the result recorded for the previous case would satisfy the wait in inspect at
    // once, and the old body would be checked again.
    bridge.clearRequests();
    Json body = inspect(c.payload);
    EXPECT_EQ(body["status"], "failed");
    EXPECT_EQ(body["error"], c.error);
    EXPECT_FALSE(body.contains("result"));
  }
}

// The lease ended one second before the poll, and a canvas graph makes the inspection ask for
// /object_info. The gate opens only after inspect has returned, so the result delivered by then
// cannot rest on ComfyUI's answer.
TEST_F(LoopsTest, LostLeaseCancelsCanvasInspection) {
  auto gate = comfy.gate();
  Reply held = Reply::json("{}");
  held.gate = gate;
  comfy.reply("GET", "/object_info", held);
  Json canvas = {{"nodes", Json::array({{{"id", 1}, {"type", "SaveImage"}}})}, {"links", Json::array()}};
  Json body = inspect({{"workflowJson", canvas}}, platform::now().add(-1s).format());
  gate->release();
  EXPECT_EQ(body["status"], "failed");
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("读取 ComfyUI 节点定义失败：")) << body["error"];
}

// Stopping the loop stops an inspection under way: it does not wait for a
// ComfyUI that holds its answer back, and the service hears that it failed.
TEST_F(LoopsTest, StoppingTheLoopCancelsARunningInspection) {
  auto gate = comfy.gate();
  Reply held = Reply::json("{}");
  held.gate = gate;
  comfy.reply("GET", "/object_info", held);
  // Should the inspection ignore the stop, the answer comes after 10 s and
  // the time below fails the test instead of hanging it.
  std::promise<void> stopped;
  std::thread watchdog([&, done = stopped.get_future()] {
    if (done.wait_for(10s) == std::future_status::timeout) gate->release();
  });
  Json canvas = {{"nodes", Json::array({{{"id", 1}, {"type", "SaveImage"}}})}, {"links", Json::array()}};
  Json request = {{"id", "insp-1"},
                  {"leaseToken", "tok"},
                  {"leaseExpiresAt", platform::now().add(1h).format()},
                  {"payload", {{"workflowJson", canvas}}}};
  bridge.queue("GET", kPoll, envelope(Json{{"request", request}}));
  const auto start = Clock::now();
  // Waiting for the /object_info request makes sure that the cancel lands in the middle of an
  // inspection and not before it.
  runUntil([&](const Context& ctx) { inspectLoop(ctx, peers()); }, [&] { return comfy.count("/object_info") > 0; });
  const auto took = Clock::now() - start;
  // Wakes the watchdog at once; without it the join below would last until the 10 s timeout. The 5
  // s limit sits well under that, so a loop freed only by the watchdog cannot pass.
  stopped.set_value();
  watchdog.join();
  EXPECT_LT(took, 5s);
  auto results = bridge.requests(kResult);
  ASSERT_EQ(results.size(), 1u);
  Json body = parseJSON(results[0].body).value();
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["requestId"], "insp-1");
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("读取 ComfyUI 节点定义失败：")) << body["error"];
}

TEST_F(LoopsTest, RefusedInspectionResultIsTriedOnce) {
  // A refusal is an answer, so the retries that SetUp shortened to 10 ms and 20 ms must not be
  // used.
  bridge.reply("POST", kResult, envelope(nullptr, 409, 1, "refused"));
  inspect({{"workflowJson", Json::object()}});
  EXPECT_EQ(bridge.count(kResult), 1u);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0], "Vantrel 结果回传失败（请求 insp-1）：refused\n");
}

TEST_F(LoopsTest, FailedPollsAreReportedAndRetried) {
  bridge.reply("GET", kPoll, Reply::text("<html>bad gateway</html>", 502));
  runUntil([&](const Context& ctx) { inspectLoop(ctx, peers()); }, [&] { return lines().size() >= 2; });
  ASSERT_GE(lines().size(), 2u);
  // Printed once; the repeats are counted and told after the summary
  // interval.
  EXPECT_EQ(lines()[0], "Vantrel 工作流检查失败：Bridge 服务返回非 JSON：HTTP 502\n");
  // The number of repeats depends on timing, so the pattern takes any count from 1 upwards but not
  // zero.
  EXPECT_TRUE(std::regex_match(lines()[1], std::regex("Vantrel 同样的错误又出现 [1-9][0-9]* 次：工作流检查失败：Bridge "
                                                      "服务返回非 JSON：HTTP 502\n")))
      << lines()[1];
  // Inspect polls never carry clean-up keys.
  for (const auto& rec : bridge.requests(kPoll)) {
    EXPECT_EQ(rec.param("queue"), "inspect");
    EXPECT_FALSE(rec.hasParam("cleanupRequestId"));
  }
}

}  // namespace
}  // namespace vantrel
