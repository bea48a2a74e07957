// The console of the real worker (with short intervals): one line when the
// state of ComfyUI or the bridge service changes, one line for a refused
// token, and repeated failures summarised instead of printed each time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "store/store.h"
#include "support/child_process.h"
#include "support/fake_bridge.h"
#include "support/fake_comfy.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

const std::string kQuickWorker = VANTREL_BINARY_DIR "/vantrel-quick";

// Queues request r1, the txt2img-basic workflow of the repository's folder,
// under `leaseToken`.
void enqueueTextToImage(testing::FakeBridge& bridge, const std::string& leaseToken) {
  bridge.enqueue("execute", Json{{"id", "r1"},
                                 {"leaseToken", leaseToken},
                                 {"payload", {{"workflowId", "txt2img-basic"}, {"mode", "image"}}}});
}

// Queues request r1 under lease token t1 with an inline workflow of one
// SaveImage node.
void enqueueInlineSave(testing::FakeBridge& bridge) {
  bridge.enqueue("execute", Json{{"id", "r1"},
                                 {"leaseToken", "t1"},
                                 {"payload",
                                  {{"mode", "image"},
                                   {"workflowJson",
                                    {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "x"}}}}}}}}}});
}

// A loopback port that nothing listens on now (it was just closed).
int closedPort() {
  testing::FakeServer probe;
  return probe.port();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Starts a development tool listening on the given port.
std::unique_ptr<ChildProcess> startOnPort(const std::string& tool, int port, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "serve");
  if (tool == "vantrel-simcomfy") args.erase(args.begin());
  args.push_back("--listen");
  args.push_back("127.0.0.1:" + std::to_string(port));
  auto child = std::make_unique<ChildProcess>(VANTREL_BINARY_DIR "/" + tool, args);
  EXPECT_TRUE(child->waitForOut("listening on http://")) << tool << ": " << child->err();
  return child;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Waits until the worker has probed ComfyUI `beats` more times. Every
  // heartbeat probes it, whatever the bridge service answers, so this is
  // the worker's clock while the service is down.
  static void afterBeats(testing::FakeComfy& comfy, std::size_t beats) {
    testing::FakeServer& server = comfy.server();
    ASSERT_TRUE(server.waitFor("/system_stats", server.count("/system_stats") + beats));
  }

  void SetUp() override {
    home_ = temp_.path();
    fs::create_directories(home_ / "wf");
  }

  std::unique_ptr<ChildProcess> start(const std::string& server, const std::string& token, const std::string& comfy,
                                      const std::string& workflowDir = "") {
    auto worker = std::make_unique<ChildProcess>(
        kQuickWorker,
        std::vector<std::string>{"--server", server, "--token", token, "--comfy", comfy, "--workflow-dir",
                                 workflowDir.empty() ? (home_ / "wf").string() : workflowDir},
        std::map<std::string, std::optional<std::string>>{{"LOCALAPPDATA", home_.string()}});
    EXPECT_TRUE(worker->waitForOut("outputs available")) << worker->err();
    return worker;
  }

  testing::TempDir temp_{"console"};
  fs::path home_;
};

TEST_F(ConsoleTest, ComfyUIStoppedThenStarted) {
  testing::FakeBridge bridge;
  const int port = closedPort();
  const std::string comfy = "http://127.0.0.1:" + std::to_string(port);
  auto worker = start(bridge.url(), bridge.token(), comfy);
  ASSERT_TRUE(worker->waitForErr("无法连接 ComfyUI")) << worker->err();
  // Several more beats find it down: still one line.
  const std::size_t beats = bridge.heartbeats().size();
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, beats + 4));
  const std::string down = "Vantrel 无法连接 ComfyUI（" + comfy +
                           "）：连接被拒绝，这个地址和端口上没有程序在接收连接；请确认 ComfyUI "
                           "已经启动并且完成加载，地址与 --comfy 一致\n";
  EXPECT_EQ(worker->err(), down);

  auto simcomfy = startOnPort("vantrel-simcomfy", port);
  ASSERT_TRUE(worker->waitForErr("ComfyUI 已恢复连接")) << worker->err();
  const std::size_t later = bridge.heartbeats().size();
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, later + 3));
  EXPECT_EQ(worker->err(), down + "Vantrel ComfyUI 已恢复连接（" + comfy + "）\n");
  EXPECT_EQ(bridge.heartbeats().back()["capabilities"]["comfyOnline"], true);
  EXPECT_EQ(worker->out(),
            "Vantrel connecting to " + bridge.url() + "\nVantrel outputs available at http://127.0.0.1:8189\n");
}

// A request that arrives while ComfyUI is not running stays with the
// service (nothing is leased, inspections go on) and runs once ComfyUI has
// started.
TEST_F(ConsoleTest, NothingIsLeasedUntilComfyUIHasStarted) {
  testing::FakeBridge bridge;
  const int port = closedPort();
  const std::string comfy = "http://127.0.0.1:" + std::to_string(port);
  enqueueTextToImage(bridge, "t1");
  auto worker = start(bridge.url(), bridge.token(), comfy, VANTREL_SOURCE_DIR "/workflows");
  ASSERT_TRUE(worker->waitForErr("无法连接 ComfyUI")) << worker->err();
  const std::size_t beats = bridge.heartbeats().size();
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, beats + 4));
  EXPECT_TRUE(bridge.polls("execute").empty());
  EXPECT_FALSE(bridge.polls("inspect").empty());
  EXPECT_TRUE(bridge.leaseCalls().empty());
  EXPECT_EQ(bridge.heartbeats().back()["capabilities"]["comfyOnline"], false);

  auto simcomfy = startOnPort("vantrel-simcomfy", port, {"--run-ms", "100"});
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kResult, 1, 20s)) << worker->err();
  const Json result = bridge.results().front();
  EXPECT_EQ(stringValue(result, "requestId"), "r1");
  EXPECT_EQ(stringValue(result, "status"), "succeeded") << stringValue(result, "error");
}

TEST_F(ConsoleTest, BridgeServiceDownThenUpAndTokenRefused) {
  testing::FakeComfy comfy;
  const int port = closedPort();
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  auto worker = start(server, "dev-token", comfy.url());
  ASSERT_TRUE(worker->waitForErr("无法连接 Bridge 服务")) << worker->err();
  std::string expected = "Vantrel 无法连接 Bridge 服务（" + server +
                         "）：连接被拒绝，这个地址和端口上没有程序在接收连接；请检查网络连接和 --server "
                         "地址，连接恢复后会自动继续\n";
  // Polls retry every 50 ms and beats come every 200 ms here: a second of
  // them adds nothing.
  afterBeats(comfy, 5);
  EXPECT_EQ(worker->err(), expected);

  {
    auto devbridge = startOnPort("vantrel-devbridge", port, {"--poll-wait-ms", "200"});
    ASSERT_TRUE(worker->waitForErr("Bridge 服务已恢复连接")) << worker->err();
    expected += "Vantrel Bridge 服务已恢复连接（" + server + "）\n";
    afterBeats(comfy, 3);
    EXPECT_EQ(worker->err(), expected);
  }
  worker.reset();

  // The same service with another token: the development bridge answers 401.
  auto devbridge = startOnPort("vantrel-devbridge", port, {"--poll-wait-ms", "200", "--token", "right"});
  auto refused = start(server, "wrong", comfy.url());
  ASSERT_TRUE(refused->waitForErr("拒绝了访问令牌")) << refused->err();
  afterBeats(comfy, 5);
  EXPECT_EQ(refused->err(),
            "Vantrel Bridge 服务拒绝了访问令牌（HTTP 401：invalid or missing access token）：令牌可能已失效或被重置，"
            "请在网页上重新复制启动命令，关闭本窗口后用新命令启动\n");
}

// A result waiting for delivery is tried on every outbox pass; while the
// service stays down that is the state line and nothing per attempt.
TEST_F(ConsoleTest, ResultsWaitingWhileTheBridgeServiceIsDownAddNoLines) {
  testing::FakeComfy comfy;
  const std::string server = "http://127.0.0.1:" + std::to_string(closedPort());
  const BridgeOptions options{server, "dev-token", comfy.url(), (home_ / "wf").string()};
  {
    auto store = RecoveryStore::openAt(home_ / "Quillmere", options.storeKey());
    ASSERT_TRUE(store) << store.error().message();
    Json body{{"requestId", "waiting"}, {"leaseToken", "t"}, {"status", "failed"}, {"error", "x"}};
    ASSERT_TRUE((*store)->saveOutbox(OutboxItem{.requestId = "waiting", .body = body}));
  }
  auto worker = start(server, options.token, options.comfy);
  ASSERT_TRUE(worker->waitForErr("无法连接 Bridge 服务")) << worker->err();
  // Outbox passes come every 200 ms here, as do beats.
  afterBeats(comfy, 7);
  const std::vector<std::string> told = lines(worker->err());
  ASSERT_EQ(told.size(), 1u) << worker->err();
  EXPECT_TRUE(told[0].starts_with("Vantrel 无法连接 Bridge 服务（" + server + "）")) << told[0];
}

TEST_F(ConsoleTest, RepeatedFailureIsSummarisedAtMostOncePerInterval) {
  testing::FakeBridge bridge;
  testing::FakeComfy comfy;
  // A proxy's error page instead of the service: the service is not
  // reachable through it, but this is no transfer failure either.
  bridge.server().reply("GET", testing::FakeBridge::kPoll, testing::Reply::text("<html>bad gateway</html>", 502));
  const auto started = std::chrono::steady_clock::now();
  auto worker = start(bridge.url(), bridge.token(), comfy.url());
  const std::string cause = "Bridge 服务返回非 JSON：HTTP 502";
  ASSERT_TRUE(worker->waitForErr("又出现", 10s)) << worker->err();
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kPoll, bridge.server().count(testing::FakeBridge::kPoll) + 20));
  const std::regex summary("Vantrel 同样的错误又出现 ([0-9]+) 次：(工作流检查失败：)?" + cause);
  // Both loops have summarised at least once.
  ASSERT_TRUE(worker->waitForErrWhere([&](const std::string& err) {
    bool execute = false, inspect = false;
    for (const std::string& line : lines(err)) {
      std::smatch m;
      if (std::regex_match(line, m, summary)) (m[2].matched ? inspect : execute) = true;
    }
    return execute && inspect;
  })) << worker->err();
  const std::string err = worker->err();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int executeLines = 0, inspectLines = 0, executeSummaries = 0, inspectSummaries = 0, repeats = 0;
  for (const std::string& line : lines(err)) {
    std::smatch m;
    if (line == "Vantrel: " + cause) {
      ++executeLines;
    } else if (line == "Vantrel 工作流检查失败：" + cause) {
      ++inspectLines;
    } else if (std::regex_match(line, m, summary)) {
      (m[2].matched ? inspectSummaries : executeSummaries) += 1;
      repeats += std::stoi(m[1]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(executeLines, 1) << err;
  EXPECT_EQ(inspectLines, 1) << err;
  EXPECT_GE(executeSummaries, 1) << err;
  EXPECT_GE(inspectSummaries, 1) << err;
  // At most one summary per second (the interval here) and loop.
  EXPECT_LE(executeSummaries, elapsed / 1.0 + 1) << err;
  EXPECT_LE(inspectSummaries, elapsed / 1.0 + 1) << err;
  // Each told repeat was a poll that failed (and not every one is told yet).
  EXPECT_LE(static_cast<std::size_t>(repeats + 2), bridge.server().count(testing::FakeBridge::kPoll));
}

// A console that takes no writes (a pipe that is full and never read, as a
// Windows console holds writes while text is selected in it) stops no
// loop: the worker starts, beats, runs a job and renews its lease, while
// every beat adds a line that cannot be written.
TEST_F(ConsoleTest, ABlockedStandardErrorStopsNoLoop) {
  std::atomic<int> beats = 0;  // outlives the fake's serving threads
  testing::FakeBridge bridge;
  testing::FakeComfy comfy;  // the prompt never finishes: the lease is renewed meanwhile
  bridge.setHeartbeatHandler([&](const Json&) {
    // A different sentence each time, so none is summarised away.
    return testing::Reply::json(
        Json{{"code", 500}, {"msg", "beat " + std::to_string(++beats) + " refused"}}.dump(), 500);
  });
  enqueueInlineSave(bridge);
  ChildProcess worker(kQuickWorker,
                      {"--server", bridge.url(), "--token", bridge.token(), "--comfy", comfy.url(), "--workflow-dir",
                       (home_ / "missing").string()},
                      {{"LOCALAPPDATA", home_.string()}}, {.addressSpaceBytes = std::nullopt, .blockedStandardError = true});
  // The missing workflow folder is told before the banner.
  ASSERT_TRUE(worker.waitForOut("outputs available")) << worker.out();
  ASSERT_TRUE(comfy.server().waitFor("/prompt", 1));
  const std::size_t renewals = bridge.leaseCalls().size();
  const int told = beats.load();
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kLease, renewals + 4));
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, static_cast<std::size_t>(told) + 10));
  EXPECT_TRUE(worker.running());
  EXPECT_EQ(worker.err(), "");
}

// The log beside the options file has every line of the console with its
// local time, and the banner; the console keeps its form. Neither holds
// the access token or a lease token.
TEST_F(ConsoleTest, TheLogKeepsEveryLineWithItsTime) {
  testing::FakeBridge bridge("access-token-in-no-line");
  const int port = closedPort();
  const std::string comfy = "http://127.0.0.1:" + std::to_string(port);
  enqueueTextToImage(bridge, "lease-token-in-no-line");
  auto worker = start(bridge.url(), bridge.token(), comfy, VANTREL_SOURCE_DIR "/workflows");
  ASSERT_TRUE(worker->waitForErr("无法连接 ComfyUI")) << worker->err();
  auto simcomfy = startOnPort("vantrel-simcomfy", port, {"--run-ms", "100"});
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kResult, 1, 20s)) << worker->err();
  ASSERT_TRUE(worker->waitForErr("ComfyUI 已恢复连接")) << worker->err();

  // The console first: the log has each line before the console does.
  const std::vector<std::string> console = lines(worker->err());
  std::vector<std::string> expected = lines(worker->out());
  expected.insert(expected.end(), console.begin(), console.end());
  const fs::path log = home_ / "Quillmere" / "vantrel.log";
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> logged = lines(text.str());
  const std::regex stamped("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)");
  std::vector<std::string> unstamped;
  for (const std::string& line : logged) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    unstamped.push_back(m[1]);
  }
  ASSERT_GE(unstamped.size(), expected.size()) << text.str();
  unstamped.resize(expected.size());
  EXPECT_EQ(unstamped, expected) << text.str();
  for (const std::string& line : console) EXPECT_FALSE(std::regex_match(line, stamped)) << line;
  for (const std::string& secret : {bridge.token(), std::string("lease-token-in-no-line")}) {
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
    EXPECT_EQ(worker->err().find(secret), std::string::npos) << secret;
  }
}

// What the bridge service says reaches the console without its escapes and
// cut short: a service cannot retitle or clear the window, nor flood it.
TEST_F(ConsoleTest, TextFromTheServiceIsMadePrintableAndBounded) {
  testing::FakeBridge bridge;
  testing::FakeComfy comfy;
  const std::string said = "\x1b]0;owned\x07\x1b[2J\x1b[31mrefused\r" + std::string(1 << 20, 'x');
  bridge.setHeartbeatHandler(
      [said](const Json&) { return testing::Reply::json(Json{{"code", 500}, {"msg", said}}.dump(), 500); });
  auto worker = start(bridge.url(), bridge.token(), comfy.url());
  ASSERT_TRUE(worker->waitForErr("心跳失败")) << worker->err().substr(0, 500);
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, 3));
  const std::string err = worker->err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
  EXPECT_NE(err.find("refusedxxx"), std::string::npos) << err.substr(0, 500);
  EXPECT_LT(err.size(), 3u * 8192) << "the lines are cut";
}

// ComfyUI Desktop listens on port 8000. Without an address of the user's
// and with nothing at 8188 the worker finds it there, says so once and
// uses it, but never saves it; an address given is used as given.
TEST_F(ConsoleTest, ComfyUIDesktopsPortIsFoundButNeverSaved) {
  testing::FakeBridge bridge;
  auto desktop = startOnPort("vantrel-simcomfy", 8000);
  const std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", home_.string()}};
  {
    ChildProcess worker(kQuickWorker, {"--server", bridge.url(), "--token", bridge.token()}, env);
    ASSERT_TRUE(worker.waitForOut("outputs available")) << worker.err();
    ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kHeartbeat, 2));
    EXPECT_EQ(worker.err(),
              "Vantrel 127.0.0.1:8188 上没有 ComfyUI，但在 127.0.0.1:8000（ComfyUI 桌面版的端口）上找到了，这次就用它；"
              "这个地址不会保存，要一直用它请加 --comfy http://127.0.0.1:8000\n");
    const Json beat = bridge.heartbeats().back()["capabilities"];
    EXPECT_EQ(stringValue(beat, "comfyUrl"), "http://127.0.0.1:8000");
    EXPECT_EQ(beat["comfyOnline"], true);
  }
  std::ifstream saved(home_ / "Quillmere" / "vantrel.json");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_EQ(stringValue(Json::parse(text.str()), "comfy"), "http://127.0.0.1:8188") << text.str();

  // The default given by hand is the user's choice.
  ChildProcess chosen(kQuickWorker, {"--comfy", "http://127.0.0.1:8188"}, env);
  ASSERT_TRUE(chosen.waitForErr("无法连接 ComfyUI（http://127.0.0.1:8188）")) << chosen.err();
  EXPECT_EQ(chosen.err().find("8000"), std::string::npos) << chosen.err();
}

// The status page's cancel reaches the real worker's run: the running
// prompt is interrupted in ComfyUI and the request ends as a failed result
// saying it was cancelled on this computer, delivered like any other.
TEST_F(ConsoleTest, ACancelFromThePageEndsTheRequestAsAFailedResult) {
  testing::FakeBridge bridge;
  testing::FakeComfy comfy;  // the prompt never finishes by itself
  enqueueInlineSave(bridge);
  auto worker = start(bridge.url(), bridge.token(), comfy.url());
  ASSERT_TRUE(comfy.server().waitFor("/prompt", 1));
  httplib::Client page("127.0.0.1", 8189);
  // The page tells which job it is.
  auto state = page.Get("/status.json", {{"Host", "127.0.0.1:8189"}});
  ASSERT_TRUE(state);
  EXPECT_EQ(stringValue(Json::parse(state->body)["job"], "mode"), "image") << state->body;
  const httplib::Headers fromPage{{"Origin", "http://127.0.0.1:8189"}};
  auto cancelled = page.Post("/jobs/r1/cancel", fromPage, "{}", "application/json");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 202) << cancelled->body;
  ASSERT_TRUE(bridge.waitFor(testing::FakeBridge::kResult, 1)) << worker->err();
  const Json result = bridge.results().front();
  EXPECT_EQ(stringValue(result, "status"), "failed");
  EXPECT_EQ(stringValue(result, "error"), "任务已在运行 Vantrel 的电脑上取消（Vantrel 状态页的“取消”按钮）");
  EXPECT_TRUE(worker->waitForErr("Vantrel 已按状态页上的操作取消任务（请求 r1）")) << worker->err();
  auto again = page.Post("/jobs/r1/cancel", fromPage, "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;
}

}  // namespace
}  // namespace vantrel
