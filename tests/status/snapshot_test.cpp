// The state /status.json gives, driven through the states it follows: the
// bridge service and ComfyUI as the loops see them, and one request run by
// durable execution against the scripted doubles, stage by stage.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/endpoints.h"
#include "bridge/envelope.h"
#include "comfy/events.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/execute.h"
#include "http/transport_error.h"
#include "platform/clock.h"
#include "status/console_status.h"
#include "store/output_address.h"
#include "support/fake_bridge.h"
#include "support/fake_comfy.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using testing::FakeComfy;
using testing::Reply;
namespace fs = std::filesystem;

// Two different, unmistakable texts, so that a search through a snapshot's JSON can tell whether
// either of them got into it.
constexpr const char* kToken = "secret-token-3f9a";
constexpr const char* kLeaseToken = "lease-token-77c1";

// A connection the other side refused, wrapped in the request it happened to, as a real exchange
// would report it. The steps below expect only the plain words for the refusal as detail, without
// the wrapping.
Status refused() { return std::unexpected(wrap("Get \"http://b/poll\"", http::transportFailure(7, ECONNREFUSED, ""))); }
// An answer that arrived but was a failure. The BridgeResponseError travels as the error's detail,
// so the HTTP status can be read from its type and not from the text. Note that its fields are in
// another order than the parameters here.
Status answered(int httpStatus, double code, std::string message) {
  return std::unexpected(Error::withDetail(BridgeResponseError{httpStatus, message, code}, message));
}
// Turns an error into a full line; bridgeOutcome takes such a function as its last argument.
std::string own(const Error& err) { return "Vantrel: " + err.message() + "\n"; }

// The log sink and the intervals are set through free functions and outlive the fixture, so what
// SetUp changes TearDown must put back, or later tests in the same program would run with it. The
// status itself is a member and new for each test.
class SnapshotTest : public ::testing::Test {
 protected:
  // The sink drops the lines, which keeps the expected failures out of the test output. The short
  // pauses let a run go through many queries in a fraction of a second.
  void SetUp() override {
    setLogSink([](std::string_view) {});
    Intervals quick;
    quick.historyPause = 5ms;
    quick.queueCheck = 1ms;
    quick.leaseRenewal = 200ms;
    setIntervals(quick);
  }
  void TearDown() override {
    setIntervals(Intervals{});
    setLogSink({});
  }

  // Every text of the snapshot's JSON, so a test can look for a secret.
  static std::string dump(const Json& snapshot) { return writeJSON(snapshot).value(); }

  // Fresh for each test: peers start as "unknown" and no job is listed, which the first checks of
  // several tests rely on.
  ConsoleStatus status;
};

TEST_F(SnapshotTest, PeersShowTheirStateSinceWhenAndTheAdvice) {
  status.configure({.server = "https://bridge.example", .comfy = "http://127.0.0.1:8188", .version = "1.2.3",
                    .dataFolder = "C:/Users/u/AppData/Local/Quillmere"});
  // Taken before either peer has reported. It is a value, so the checks on `s` further down still
  // look at this moment, even after comfyFound has been called.
  Json s = status.snapshot({});
  EXPECT_EQ(stringValue(s, "version"), "1.2.3");
  EXPECT_EQ(stringValue(s, "dataFolder"), "C:/Users/u/AppData/Local/Quillmere");
  EXPECT_EQ(stringValue(s["bridge"], "state"), "unknown");
  EXPECT_TRUE(s["bridge"]["since"].is_null());
  EXPECT_EQ(stringValue(s["bridge"], "address"), "https://bridge.example");
  EXPECT_EQ(stringValue(s["comfy"], "state"), "unknown");
  // The field is left out, not empty, until comfyFound gives it a text.
  EXPECT_FALSE(s["comfy"].contains("found"));
  status.comfyFound("在 ComfyUI 桌面版的端口 8000 上找到了");
  EXPECT_EQ(stringValue(status.snapshot({})["comfy"], "found"), "在 ComfyUI 桌面版的端口 8000 上找到了");
  EXPECT_TRUE(s["job"].is_null());
  EXPECT_EQ(s["recentJobs"], Json::array());

  struct Step {
    const char* what;
    Status outcome;
    const char* state;
    const char* detail;  // "" when none
    const char* advice;  // "" when none
  };
  // The order matters, as each row starts from the state the one before it left. A 500 after the
  // 401 says nothing about the token, so the refusal stays with its old detail; only the success
  // in the last row clears it.
  const Step steps[] = {
      {"reachable", {}, "connected", "", ""},
      {"down", refused(), "unreachable", "连接被拒绝，这个地址和端口上没有程序在接收连接", "请检查网络连接和 --server 地址"},
      {"token refused", answered(401, 401, "unauthorized"), "tokenRefused", "HTTP 401：unauthorized",
       "令牌可能已失效或被重置"},
      {"another failure keeps the refusal", answered(500, 1, "busy"), "tokenRefused", "HTTP 401：unauthorized",
       "令牌可能已失效或被重置"},
      {"accepted again", {}, "connected", "", ""},
  };
  std::string lastSince;
  for (const Step& step : steps) {
    status.bridgeOutcome("execute", "https://bridge.example", step.outcome, own);
    Json bridge = status.snapshot({})["bridge"];
    EXPECT_EQ(stringValue(bridge, "state"), step.state) << step.what;
    EXPECT_EQ(stringValue(bridge, "detail"), step.detail) << step.what;
    // The expected advice is a part of the text, not all of it. An empty expectation is found in
    // any string, so the next line checks separately that the field is missing exactly when no
    // advice is due.
    EXPECT_NE(stringValue(bridge, "advice").find(step.advice), std::string::npos) << step.what;
    EXPECT_EQ(step.advice[0] == '\0', !bridge.contains("advice")) << step.what;
    ASSERT_TRUE(Time::parse(stringValue(bridge, "since"))) << step.what;
    // The time a state began stays while the state does.
    if (std::string(step.what) == "another failure keeps the refusal") {
      // Only this row repeats the state of the row before it, so only here must the time be the
      // same.
      EXPECT_EQ(stringValue(bridge, "since"), lastSince);
    }
    lastSince = stringValue(bridge, "since");
  }

  // An error without a typed detail is shown in its own words, unchanged.
  status.comfyOutcome("http://127.0.0.1:8188", fail("ComfyUI 的 /system_stats 回应 HTTP 500"));
  Json comfy = status.snapshot({})["comfy"];
  EXPECT_EQ(stringValue(comfy, "state"), "unreachable");
  EXPECT_EQ(stringValue(comfy, "detail"), "ComfyUI 的 /system_stats 回应 HTTP 500");
  EXPECT_NE(stringValue(comfy, "advice").find("ComfyUI 已经启动"), std::string::npos);
  // An empty Status is a success, and it takes the detail and the advice of the failure away with
  // it.
  status.comfyOutcome("http://127.0.0.1:8188", {});
  comfy = status.snapshot({})["comfy"];
  EXPECT_EQ(stringValue(comfy, "state"), "reachable");
  EXPECT_FALSE(comfy.contains("detail"));
  EXPECT_FALSE(comfy.contains("advice"));
}

TEST_F(SnapshotTest, ComfyUIsVersionDeviceAndQueueAreAskedOnlyWhenStale) {
  FakeComfy comfy;
  // The arguments in the answer stand for what a user may have put on ComfyUI's command line; the
  // test looks for them in the snapshot afterwards.
  comfy.server().route("GET", "/system_stats", [](const testing::RecordedRequest&) {
    return Reply::json(R"({"system":{"comfyui_version":"0.3.40","argv":["main.py","--secret-flag"]},)"
                       R"("devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync","type":"cuda"}]})");
  });
  comfy.addToQueue("someone-elses");
  status.configure({.server = "https://b", .comfy = comfy.url(), .version = "", .dataFolder = ""});
  ComfyEndpoint endpoint(comfy.url());

  // The third argument is the age up to which known details are good enough: one hour here, so the
  // first call asks because nothing is known yet and the second does not ask.
  status.refreshComfyDetails(Context::background(), endpoint, 1h, 2s);
  Json c = status.snapshot({})["comfy"];
  EXPECT_EQ(stringValue(c, "version"), "0.3.40");
  EXPECT_EQ(stringValue(c, "device"), "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync");
  EXPECT_EQ(numberValue(c, "queueRunning"), 1);
  EXPECT_EQ(numberValue(c, "queuePending"), 0);
  EXPECT_TRUE(Time::parse(stringValue(c, "detailsAt")));
  EXPECT_EQ(dump(c).find("secret-flag"), std::string::npos) << "ComfyUI's command line is not shown";

  // Fresh enough: not asked again.
  status.refreshComfyDetails(Context::background(), endpoint, 1h, 2s);
  // One request after two calls: the second was answered from what the first had found.
  EXPECT_EQ(comfy.server().requests("/system_stats").size(), 1u);

  // One failing answer put before the route's usual one. With an allowed age of zero the next
  // refresh has to ask, and meets it.
  comfy.server().queue("GET", "/system_stats", Reply::json("{}", 500));
  status.refreshComfyDetails(Context::background(), endpoint, 0s, 2s);
  c = status.snapshot({})["comfy"];
  // Details that could not be renewed are dropped rather than shown as if they still held, and the
  // reason takes their place.
  EXPECT_FALSE(c.contains("version"));
  EXPECT_NE(stringValue(c, "detailsError"), "");
}

// One request from the bridge double's queue through durable execution and
// the ComfyUI double: the stages as the snapshot shows them while it runs,
// the finished job with its output, and delivery ending it.
TEST_F(SnapshotTest, AJobThroughItsStagesToTheFinishedList) {
  FakeBridge bridge(kToken);
  FakeComfy comfy;
  // The double names the prompt itself, so the queue answers and the history prepared below can be
  // written with "p-1" before anything is submitted.
  comfy.setIgnorePromptId(true);
  comfy.setPromptIds({"p-1"});
  // The success entry is held back for some history queries, which gives the run time to be seen
  // waiting, queued and running first.
  comfy.historyAfter("p-1", 6, FakeComfy::successEntry(FakeComfy::imageOutputs({"lighthouse.png"})));
  // ComfyUI shows the prompt behind two others, then running.
  const char* queued =
      R"({"queue_running":[[1,"a",{},{},[]]],"queue_pending":[[3,"p-1",{},{},[]],[2,"b",{},{},[]]]})";
  const char* running = R"({"queue_running":[[3,"p-1",{},{},[]]],"queue_pending":[]})";
  // In the first two answers "p-1" has number 3 and stands first in the pending list, with number
  // 2 after it. What counts is the number, not the place: one prompt running and one with a lower
  // number pending make 2 ahead, where the place in the list would give 1.
  comfy.server().queue("GET", "/queue", Reply::json(queued));
  comfy.server().queue("GET", "/queue", Reply::json(queued));
  comfy.server().queue("GET", "/queue", Reply::json(running));

  const testing::TempDir temp("snapshot");
  const fs::path& dir = temp.path();
  BridgeOptions options = bridge.options(comfy.url());
  auto store = RecoveryStore::openAt(dir, options.storeKey()).value();

  // The hooks are called by the double while it serves a request, so `seen` is shared with other
  // threads during the run. The snapshot is taken before the lock, which then covers only the
  // push.
  std::mutex mu;
  std::vector<Json> seen;  // the job as the snapshot showed it at each history query
  comfy.setHistoryHook([&](const std::string&, FakeComfy::HistoryState) {
    Json job = status.snapshot({})["job"];
    std::lock_guard lock(mu);
    seen.push_back(job);
  });
  // The submission is the one moment to see "submitting"; the history queries come after it and
  // show the later stages.
  comfy.setPromptHook([&](const Json&, const std::string&) {
    Json job = status.snapshot({})["job"];
    std::lock_guard lock(mu);
    seen.push_back(job);
  });

  // The lease lasts well beyond the run, and its token is in the request so that the search at the
  // end has something to find if it leaked.
  bridge.enqueue("execute", Json{{"id", "req-1"},
                                 {"leaseToken", kLeaseToken},
                                 {"leaseExpiresAt", platform::now().add(60s).format()},
                                 {"payload", {{"workflowId", "txt2img-basic"},
                                              {"workflowJson", {{"9", {{"class_type", "SaveImage"},
                                                                       {"inputs", {{"filename_prefix", "x"}}}}}}}}}});
  BridgeClient client(options.server, options.token);
  ComfyEndpoint endpoint(options.comfy);
  auto polled = pollRequest(Context::background(), client, store.get(), "execute");
  // Two layers: the poll may fail, and a poll that went well may bring no request. Both are
  // checked before the request is moved out.
  ASSERT_TRUE(polled && *polled);
  // The board is handed over as the progress receiver, which is how the stages get into the
  // snapshot. The call runs on this thread and returns once the request is finished, so `seen` is
  // read without the lock afterwards.
  executeDurableRequest(Context::background(),
                        {.bridge = client,
                         .comfy = endpoint,
                         .store = *store,
                         .workflowDir = options.workflowDir,
                         .progress = &status.jobs()},
                        std::move(**polled));

  std::vector<std::string> stages;
  for (const Json& job : seen) {
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(stringValue(job, "requestId"), "req-1");
    EXPECT_EQ(stringValue(job, "workflow"), "txt2img-basic");
    std::string stage = stringValue(job, "stage");
    // The number ahead belongs to the queued stage alone and must be gone as soon as the prompt
    // runs.
    if (stage == "queued") {
      EXPECT_EQ(numberValue(job, "ahead"), 2);
    } else {
      EXPECT_FALSE(job.contains("ahead"));
    }
    // Repeats in a row are folded into one, so the test does not depend on how many history
    // queries fall into a stage.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"submitting", "waiting", "queued", "running"}));

  // Stored, not yet delivered: still the job in progress, waiting for the
  // bridge service, and already first of the finished ones.
  std::vector<std::string> pending;
  // The outbox names the results still to be delivered, and the snapshot takes their request ids
  // as its argument.
  for (const auto& work : store->outboxWork()) {
    if (work.deliver) pending.push_back(work.requestId);
  }
  ASSERT_EQ(pending, std::vector<std::string>{"req-1"});
  // The board has seen the job end; that the id is in `pending` is what makes it "delivering" and
  // not yet delivered.
  Json s = status.snapshot(pending);
  EXPECT_EQ(stringValue(s["job"], "stage"), "delivering");
  ASSERT_EQ(s["recentJobs"].size(), 1u);
  Json done = s["recentJobs"][0];
  EXPECT_EQ(stringValue(done, "status"), "succeeded");
  EXPECT_EQ(stringValue(done, "workflow"), "txt2img-basic");
  EXPECT_FALSE(isTrue(done["delivered"]));
  EXPECT_GE(numberValue(done, "durationMs"), 0);
  ASSERT_EQ(done["outputs"].size(), 1u);
  EXPECT_EQ(stringValue(done["outputs"][0], "kind"), "image");
  EXPECT_EQ(stringValue(done["outputs"][0], "mimeType"), "image/png");
  std::string path = stringValue(done["outputs"][0], "path");
  ASSERT_TRUE(path.starts_with("/outputs/")) << path;
  // "/outputs/" is nine characters, so what is left is the id under which the store keeps the
  // output. The name ComfyUI gave the file is found only through the store.
  auto indexed = store->loadLocalOutput(path.substr(9));
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->filename, "lighthouse.png");
  EXPECT_EQ(s["pendingResults"], Json::array({Json{{"requestId", "req-1"}}}));

  const std::string text = dump(s);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(text.find(kLeaseToken), std::string::npos);

  // Delivered: nothing in progress any more.
  s = status.snapshot({});
  // The board was told nothing in between. An id missing from the pending list is enough to end
  // the job and mark it delivered.
  EXPECT_TRUE(s["job"].is_null());
  EXPECT_TRUE(isTrue(s["recentJobs"][0]["delivered"]));
}

TEST_F(SnapshotTest, FailedLeftAndBoundedFinishedJobs) {
  JobBoard& board = status.jobs();
  struct Case {
    const char* id;
    std::optional<JobOutcome> outcome;  // nothing: ended without a result
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"failed", JobOutcome{.succeeded = false, .error = "ComfyUI 工作流执行失败：显存不足", .outputs = {}}, "failed",
       "ComfyUI 工作流执行失败：显存不足"},
      {"left", std::nullopt, "left", ""},
  };
  for (const Case& c : cases) {
    // With no workflow id and the third argument true, the job gets a fixed label as its workflow,
    // checked below.
    board.jobStarted(c.id, "", true);  // the canvas sent the workflow
    board.jobStage(c.id, JobStage::running);
    // A null outcome means the job ended without a result here, and is listed as "left", which is
    // not the same as failed.
    board.jobEnded(c.id, c.outcome ? &*c.outcome : nullptr);
    Json s = status.snapshot({});
    // The newest finished job comes first, so index 0 is the one this round ended.
    Json done = s["recentJobs"][0];
    EXPECT_EQ(stringValue(done, "requestId"), c.id);
    EXPECT_EQ(stringValue(done, "workflow"), "网页提交的工作流");
    EXPECT_EQ(stringValue(done, "status"), c.status);
    EXPECT_EQ(stringValue(done, "error"), c.error);
    EXPECT_EQ(done["outputs"], Json::array());
    EXPECT_EQ(dump(s).find(kLeaseToken), std::string::npos);
  }

  // A body that could not be stored after all is withdrawn.
  const JobOutcome body{.succeeded = true, .error = {}, .outputs = {}};
  board.jobStarted("unstored", "", true);
  // The same request is ended twice: first with a result, then with none. The second call reaches
  // the finished entry and turns its success into "left".
  board.jobEnded("unstored", &body);
  board.jobEnded("unstored", nullptr);
  Json s = status.snapshot({"unstored"});
  // Even with its id among the pending ones, a withdrawn job does not come back as being
  // delivered.
  EXPECT_TRUE(s["job"].is_null());
  EXPECT_EQ(stringValue(s["recentJobs"][0], "status"), "left");

  for (int i = 0; i < 25; ++i) {
    const std::string id = "job-" + std::to_string(i);
    board.jobStarted(id, "", true);
    board.jobEnded(id, &body);
  }
  s = status.snapshot({});
  // With the three jobs from above, 28 have ended, and the oldest fell out. The newest is job-24,
  // so index 19 holds 24 - 19 = job-5.
  ASSERT_EQ(s["recentJobs"].size(), JobBoard::kKept);
  EXPECT_EQ(stringValue(s["recentJobs"][0], "requestId"), "job-24");
  EXPECT_EQ(stringValue(s["recentJobs"][19], "requestId"), "job-5");
}

// Two runs at once: each report reaches its own job, and the page shows the
// one started last while both are in progress.
TEST_F(SnapshotTest, JobsInProgressKeepApartByRequest) {
  JobBoard& board = status.jobs();
  board.jobStarted("first", "a.json", false);
  board.jobStarted("second", "b.json", false);
  // The reports come in for both jobs in turn; a board that kept a single current job would give
  // the three ahead to the wrong one.
  board.jobStage("first", JobStage::queued, 3);
  board.jobStage("second", JobStage::running);
  Json job = status.snapshot({})["job"];
  EXPECT_EQ(stringValue(job, "requestId"), "second");
  EXPECT_EQ(stringValue(job, "stage"), "running");
  EXPECT_FALSE(job.contains("ahead"));

  // With the later job gone the earlier one shows again, its stage and its number ahead kept from
  // before.
  board.jobEnded("second", nullptr);
  job = status.snapshot({})["job"];
  EXPECT_EQ(stringValue(job, "requestId"), "first");
  EXPECT_EQ(stringValue(job, "stage"), "queued");
  EXPECT_EQ(numberValue(job, "ahead"), 3);
  // A stage for a request not in progress changes nothing.
  board.jobStage("second", JobStage::collecting);
  EXPECT_EQ(stringValue(status.snapshot({})["job"], "requestId"), "first");
}

// Each job names its reference images by the page's own addresses, never
// by ComfyUI's file names, running and once finished.
TEST_F(SnapshotTest, JobsListTheirReferenceImagesByAddress) {
  JobBoard& board = status.jobs();
  board.jobStarted("req/1", "a.json", false);
  // The references come after the start, and their place in this list becomes the number at the
  // end of the address.
  board.jobIdentified("req/1", {.references = {"ref-a.png", "ref-b.png"}});
  board.jobStarted("plain", "b.json", false);
  // The slash in the request id is written as %2F, so the id stays one part of the path and cannot
  // be taken for a separator before the number.
  const Json both = Json::array({"/status/reference/req%2F1/0", "/status/reference/req%2F1/1"});
  Json s = status.snapshot({});
  // "plain" started last and is the one shown. Without references it has an empty array, not a
  // missing field.
  EXPECT_EQ(s["job"]["references"], Json::array());

  const JobOutcome done{.succeeded = true, .error = {}, .outputs = {}};
  // Ended in the opposite order to their start, so the finished list must go by the end: "req/1"
  // is first in it although it started first.
  board.jobEnded("plain", &done);
  board.jobEnded("req/1", &done);
  s = status.snapshot({"req/1"});
  EXPECT_EQ(stringValue(s["job"], "requestId"), "req/1");
  // A job waiting for delivery keeps its references, as the finished entry does.
  EXPECT_EQ(s["job"]["references"], both);
  ASSERT_EQ(s["recentJobs"].size(), 2u);
  EXPECT_EQ(s["recentJobs"][0]["references"], both);
  EXPECT_EQ(s["recentJobs"][1]["references"], Json::array());
  EXPECT_EQ(dump(s).find("ref-a.png"), std::string::npos);
  // The way back from an address to the file: id and number give ComfyUI's name. A number past the
  // end or a job without references gives nothing.
  EXPECT_EQ(board.referenceName("req/1", 1), "ref-b.png");
  EXPECT_EQ(board.referenceName("req/1", 2), std::nullopt);
  EXPECT_EQ(board.referenceName("plain", 0), std::nullopt);
}

// A service that takes an exchange and answers nothing for over 10 s is
// shown as not answering.
TEST_F(SnapshotTest, ABridgeServiceThatKeepsAnExchangeWaitingIsUnresponsive) {
  status.configure({.server = "https://bridge.example", .comfy = "http://127.0.0.1:8188", .version = "1.2.3",
                    .dataFolder = ""});
  Duration waited = std::chrono::seconds(5);
  // The snapshot asks this function for the waiting time whenever it is built, so changing
  // `waited` is enough to change the state, with no new outcome reported.
  status.watchBridge([&] { return waited; });
  status.bridgeOutcome("heartbeat", "https://bridge.example", {}, [](const Error&) { return std::string(); });
  EXPECT_EQ(stringValue(status.snapshot({})["bridge"], "state"), "connected");
  // Five seconds were within the limit of ten, eleven are over it; the last good outcome no longer
  // counts, and the seconds appear in the detail.
  waited = std::chrono::seconds(11);
  Json silent = status.snapshot({})["bridge"];
  EXPECT_EQ(stringValue(silent, "state"), "unresponsive");
  EXPECT_EQ(stringValue(silent, "detail"), "已经 11 秒没有回应");
  // The function refers to a local variable, while `status` lives on until the fixture is
  // destroyed, so it is taken out before the variable goes.
  status.watchBridge({});
}

// The board, and a word to the test each time the event stream told it
// something.
class HeardBoard final : public JobProgress {
 public:
  // Only a reference is kept, so the board has to outlive this object. The reports are passed on
  // unchanged, which leaves the snapshot's content to the real board.
  explicit HeardBoard(JobBoard& board) : board_(board) {}
  void jobStarted(const std::string& id, const std::string& workflowId, bool carries) override {
    board_.jobStarted(id, workflowId, carries);
  }
  void jobStage(const std::string& id, JobStage stage, std::size_t ahead) override { board_.jobStage(id, stage, ahead); }
  void jobEnded(const std::string& id, const JobOutcome* outcome) override { board_.jobEnded(id, outcome); }
  // The board comes first and the waiting test second: when waitFor returns, a snapshot already
  // has the step that woke it. The other way round, the test could look too early.
  void jobRunProgress(const std::string& id, const RunProgress& progress) override {
    board_.jobRunProgress(id, progress);
    told(progress.step, false);
  }
  void jobPreview(const std::string& id, const std::string& type, std::string image) override {
    board_.jobPreview(id, type, std::move(image));
    // A preview has no step; -1 is below the starting 0 and so leaves the highest step alone.
    told(-1, true);
  }
  // Until a step of at least `step` and a preview were told.
  bool waitFor(double step) {
    std::unique_lock lock(mu_);
    // Gives false after ten seconds instead of hanging when an event is lost. The condition is
    // checked under the lock before sleeping, so events told before the call count too.
    return cv_.wait_for(lock, 10s, [&] { return step_ >= step && previewed_; });
  }

 private:
  // Keeps the highest step and remembers that a preview came, so it does not matter in which order
  // the two arrive or whether the waiter saw each one.
  void told(double step, bool preview) {
    std::lock_guard lock(mu_);
    step_ = std::max(step_, step);
    previewed_ = previewed_ || preview;
    cv_.notify_all();
  }
  JobBoard& board_;
  // Guards step_ and previewed_, which the thread delivering the events writes and the test's
  // thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  double step_ = 0;
  bool previewed_ = false;
};

TEST_F(SnapshotTest, TheRunningPromptsProgressAndPreviewFromTheEventStream) {
  FakeBridge bridge(kToken);
  FakeComfy comfy;
  comfy.setIgnorePromptId(true);
  comfy.setPromptIds({"p-1"});
  // The history has no finished entry yet, which keeps the run open until the test scripts one
  // further down.
  comfy.scriptHistory("p-1", {nullptr});
  // The process id keeps programs running side by side apart, and the removal clears what an
  // earlier one with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("vantrel-snapshot-events-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  BridgeOptions options = bridge.options(comfy.url());
  auto store = RecoveryStore::openAt(dir, options.storeKey()).value();
  BridgeClient client(options.server, options.token);
  ComfyEndpoint endpoint(options.comfy);
  ComfyEventStream::Options quick;
  quick.reconnectFirst = 5ms;
  // The stream connects with the endpoint's client id, the same one the double's events are
  // addressed to below.
  ComfyEventStream events(endpoint.address(), endpoint.clientId(), quick);
  events.start();
  // Events sent before the stream is connected would reach nobody, so the test waits for it first.
  ASSERT_TRUE(comfy.waitForStream(endpoint.clientId()));

  bridge.enqueue("execute",
                 Json{{"id", "req-1"},
                      {"leaseToken", kLeaseToken},
                      {"leaseExpiresAt", platform::now().add(60s).format()},
                      {"payload", {{"workflowJson", Json::parse(R"({
                         "3": {"class_type": "KSampler", "inputs": {"steps": 30}, "_meta": {"title": "采样"}},
                         "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}}})")}}}});
  auto polled = pollRequest(Context::background(), client, store.get(), "execute");
  ASSERT_TRUE(polled && *polled);
  HeardBoard heard(status.jobs());
  // The run needs a thread of its own, because the test plays ComfyUI's part while it is going on.
  // What it captures by reference stays alive in this function.
  auto run = std::async(std::launch::async, [&] {
    executeDurableRequest(Context::background(),
                          {.bridge = client,
                           .comfy = endpoint,
                           .store = *store,
                           .workflowDir = options.workflowDir,
                           .progress = &heard,
                           .events = &events},
                          std::move(**polled));
  });
  // A history query for "p-1" shows that the prompt was submitted and its id is known to the run,
  // so events naming it can now be matched.
  ASSERT_TRUE(comfy.server().waitFor("/history/p-1", 1));
  const std::string client_id = endpoint.clientId();
  // Adds the prompt id each event must carry. An ASSERT in a lambda leaves only the lambda, so the
  // test itself goes on after a failure here.
  auto say = [&](const std::string& type, Json data) {
    data["prompt_id"] = "p-1";
    ASSERT_TRUE(comfy.emit(client_id, type, std::move(data)));
  };
  auto step = [&](int value) { say("progress", {{"value", value}, {"max", 30}, {"node", "3"}}); };
  say("execution_start", {});
  say("execution_cached", {{"nodes", Json::array()}});
  say("executing", {{"node", "3"}, {"display_node", "3"}});
  for (int value = 1; value <= 3; ++value) step(value);
  ASSERT_TRUE(comfy.emitPreview(client_id, "p-1", "3", "JPEG-bytes"));
  // The events arrive on another thread; the snapshot below is meaningful only after step 3 and
  // the preview have reached the board.
  ASSERT_TRUE(heard.waitFor(3));

  Json job = status.snapshot({})["job"];
  EXPECT_EQ(stringValue(job, "stage"), "running");
  const Json& progress = job["progress"];
  // The event gave only the node's id. Class and title come from the workflow in the request,
  // where "_meta" holds the title.
  EXPECT_EQ(progress["node"], (Json{{"id", "3"}, {"class", "KSampler"}, {"title", "采样"}}));
  EXPECT_EQ(progress["step"], (Json{{"value", 3}, {"max", 30}}));
  EXPECT_EQ(numberValue(progress, "nodesDone"), 0);
  EXPECT_EQ(numberValue(progress, "nodesTotal"), 2);
  // No node of two is done and the running one is at 3 of 30, so (0 + 0.1) / 2 = 0.05.
  EXPECT_DOUBLE_EQ(numberValue(progress, "fraction"), 0.05);
  EXPECT_TRUE(progress.contains("timeLeftMs"));
  EXPECT_FALSE(stringValue(progress, "lastEventAt").empty());
  // The number after n= is 1 for the first preview of this request; a later one has a higher
  // number and so another address.
  EXPECT_EQ(stringValue(job, "preview"), "/status/preview/req-1?n=1");
  auto preview = status.jobs().preview("req-1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->image, "JPEG-bytes");
  EXPECT_EQ(preview->imageType, "image/jpeg");

  // Scripted before the last events go out, so the finished entry is there to be found when
  // ComfyUI says that the prompt succeeded.
  comfy.scriptHistory("p-1", {FakeComfy::successEntry(FakeComfy::imageOutputs({"done.png"}))});
  for (int value = 4; value <= 30; ++value) step(value);
  say("executed", {{"node", "3"}, {"display_node", "3"}, {"output", Json::object()}});
  say("executing", {{"node", "9"}, {"display_node", "9"}});
  say("execution_success", {});
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  // Ended: the outputs take the preview's place.
  EXPECT_FALSE(status.jobs().preview("req-1"));
  // The image is released, not just hidden, when the job ends.
  EXPECT_EQ(status.jobs().previewBytes(), 0u);
  // With the id pending, the job is still shown, so the missing preview is due to its end and not
  // to the job being gone.
  Json s = status.snapshot({"req-1"});
  EXPECT_FALSE(s["job"].contains("preview"));
  EXPECT_FALSE(s["recentJobs"][0].contains("progress"));
  fs::remove_all(dir);
}

TEST_F(SnapshotTest, ComfyUIsWordThatThePromptRunsOutranksTheGuesses) {
  // ComfyUI starts a prompt before its answer to the POST arrives, and a
  // queue answer may be older than its first event.
  JobBoard& board = status.jobs();
  board.jobStarted("req", "a.json", false);
  board.jobStage("req", JobStage::submitting);
  // An empty progress report is enough: that ComfyUI says anything about the prompt means it runs.
  board.jobRunProgress("req", RunProgress{});
  EXPECT_EQ(stringValue(status.snapshot({})["job"], "stage"), "running");
  // The three stages that come before running are what a late answer could still report; none of
  // them may turn the job back.
  for (JobStage guess : {JobStage::waiting, JobStage::queued, JobStage::submitting}) {
    board.jobStage("req", guess, 2);
    EXPECT_EQ(stringValue(status.snapshot({})["job"], "stage"), "running") << jobStageName(guess);
  }
  // Collecting comes after running, so it is taken as usual.
  board.jobStage("req", JobStage::collecting);
  EXPECT_EQ(stringValue(status.snapshot({})["job"], "stage"), "collecting");
}

TEST_F(SnapshotTest, PreviewsAreBoundedAndKeptPerRequest) {
  JobBoard& board = status.jobs();
  board.jobStarted("a", "a.json", false);
  board.jobStarted("b", "b.json", false);
  board.jobPreview("a", "image/png", std::string(1000, 'a'));
  // Replaces the first image: 2000 bytes are counted at the end, not 3000, and the number goes up
  // to 2.
  board.jobPreview("a", "image/png", std::string(2000, 'A'));
  // One byte over the bound, and the whole image is dropped; a cut one could not be shown.
  board.jobPreview("b", "image/jpeg", std::string(JobBoard::kMaxPreview + 1, 'b'));  // over the bound
  // No job has this id, so nothing is kept for it.
  board.jobPreview("nobody", "image/jpeg", "x");
  EXPECT_EQ(board.preview("a")->image, std::string(2000, 'A'));
  EXPECT_EQ(board.preview("a")->number, 2u);
  EXPECT_FALSE(board.preview("b"));
  EXPECT_FALSE(board.preview("nobody"));
  EXPECT_EQ(board.previewBytes(), 2000u);
  EXPECT_FALSE(status.snapshot({})["job"].contains("preview"));  // "b", started last, has none
  board.jobEnded("a", nullptr);
  EXPECT_FALSE(board.preview("a"));
  board.jobPreview("a", "image/png", "late");  // after its end
  // The late image was not taken in, so nothing is held for a request that no later end would
  // release.
  EXPECT_EQ(board.previewBytes(), 0u);
}

// However large the jobs' results and errors, and however many results
// wait, the answer stays small: 20 large jobs give well under 256 KiB.
TEST_F(SnapshotTest, TheAnswerIsBoundedWhateverTheJobsHeld) {
  JobBoard& board = status.jobs();
  // Even numbers succeed with 2000 outputs each and odd ones fail; every id, workflow name and
  // error is far longer than a page needs.
  for (int n = 0; n < 20; ++n) {
    const std::string id = std::to_string(n) + std::string(2000, 'r');
    board.jobStarted(id, std::string(5000, 'w'), true);
    JobOutcome outcome{.succeeded = n % 2 == 0, .error = std::string(1 << 20, 'e'), .outputs = {}};
    if (outcome.succeeded) {
      for (int i = 0; i < 2000; ++i) {
        outcome.outputs.push_back({.kind = "image", .localId = std::string(32, 'a'), .name = "a.png", .mimeType = "image/png"});
      }
    }
    board.jobEnded(id, &outcome);
  }
  std::vector<std::string> pending(5000, std::string(300, 'p'));
  Json s = status.snapshot(pending);
  EXPECT_LT(dump(s).size(), 256u * 1024);
  // Job 19 ended last and is odd, so index 0 is a failure and index 1, job 18, a success.
  const Json& succeeded = s["recentJobs"][1];
  EXPECT_EQ(succeeded["outputs"].size(), JobBoard::kShownOutputs);
  // What is cut from a list is counted, so the page can say how many more there are.
  EXPECT_EQ(succeeded["outputsLeftOut"], 2000 - JobBoard::kShownOutputs);
  const Json& failed = s["recentJobs"][0];
  // The ellipsis comes on top of the limit: kShownError characters are kept and one is added.
  EXPECT_EQ(stringValue(failed, "error"), std::string(JobBoard::kShownError, 'e') + "…");
  EXPECT_EQ(stringValue(failed, "workflow"), std::string(JobBoard::kShownName, 'w') + "…");
  EXPECT_TRUE(stringValue(failed, "requestId").starts_with("19r"));
  EXPECT_EQ(s["pendingResults"].size(), 50u);
  // 5000 pending results less the 50 listed.
  EXPECT_EQ(s["pendingResultsLeftOut"], 4950);
  // Texts are cut between characters, never inside one.
  EXPECT_EQ(shownText("甲乙丙", 2), "甲乙…");
  // Two characters fit a limit of two and get no ellipsis. Each takes three bytes in UTF-8, so the
  // limit counts characters, not bytes.
  EXPECT_EQ(shownText("甲乙", 2), "甲乙");
}

}  // namespace
}  // namespace vantrel
