#include "durable/execute.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge/endpoints.h"
#include "durable/outbox.h"
#include "durable_support.h"
#include "http/transport_error.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
namespace fs = std::filesystem;

constexpr const char* kLease = "/api/bridge/comfy/lease";
// The error expected when a prompt may already have been posted but cannot be found again.
constexpr const char* kInterrupted = "Bridge 在提交 ComfyUI 任务期间中断；为避免重复提交，任务已终止";

// A ComfyUI that accepts prompts and finishes them with one image, and a
// bridge service whose lease answers the test scripts.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    store_ = RecoveryStore::openAt(dir_, options.storeKey()).value();

    comfy.route("POST", "/prompt", [this](const RecordedRequest&) {
      return Reply::json(R"({"prompt_id":"p-)" + std::to_string(++prompts_) + R"("})");
    });
    comfy.route("GET", "/history/*", [this](const RecordedRequest& r) {
      std::string id = r.path.substr(std::string("/history/").size());
      if (historyGate_ && !historyGate_->released()) return Reply::json("{}");
      if (inHistory_ && !inHistory_(id)) return Reply::json("{}");
      Json entry = {{"status", {{"status_str", "success"}, {"completed", true}}},
                    {"outputs", {{"9", {{"images", Json::array({{{"filename", id + ".png"}, {"subfolder", ""},
                                                                {"type", "output"}}})}}}}}};
      return Reply::json(writeJSON(Json{{id, entry}}).value());
    });
    bridge.route("POST", kLease, [this](const RecordedRequest& r) {
      Json body = parseJSON(r.body).value();
      std::lock_guard lock(mu_);
      checkpoints_.push_back(body.contains("checkpoint") ? body["checkpoint"] : Json());
      return leaseAnswer_ ? leaseAnswer_(body) : testing::leaseAccepted(10s);
    });
  }

  BridgeRequest request(const std::string& token = "lease-1", Json checkpoint = nullptr, bool expired = false) {
    BridgeRequest r;
    r.id = "req-1";
    r.leaseToken = token;
    r.leaseExpiresAt = expired ? Time() : platform::now().add(10s);
    r.payload = {{"workflowJson", {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "x"}}}}}}}};
    r.checkpoint = std::move(checkpoint);
    return r;
  }
  DurableDeps deps() {
    return {.bridge = client, .comfy = endpoint, .store = *store_, .workflowDir = options.workflowDir};
  }
  // The run ended without a result: its one prompt went out, nothing is
  // stored, the record keeps the prompt id, and `line` was told once.
  void expectRecordKept(const std::string& line) {
    EXPECT_EQ(comfy.count("/prompt"), 1u);
    EXPECT_FALSE(stored());
    auto job = store_->loadJob("req-1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->promptId, "p-1");
    EXPECT_EQ(log.countContaining(line), 1u);
  }
  std::vector<Json> checkpoints() {
    std::lock_guard lock(mu_);
    return checkpoints_;
  }
  std::optional<OutboxItem> stored() {
    for (auto& it : store_->listOutbox()) {
      if (it.requestId == "req-1") return it;
    }
    return std::nullopt;
  }

  testing::FastIntervals fast;
  testing::LogCapture log;
  FakeServer comfy;
  FakeServer bridge;
  BridgeOptions options{bridge.url(), "secret", comfy.url(), ""};
  BridgeClient client{options.server, options.token};
  ComfyEndpoint endpoint{options.comfy};
  testing::TempDir temp_{"execute"};
  fs::path dir_;
  std::unique_ptr<RecoveryStore> store_;
  std::atomic<int> prompts_ = 0;
  std::shared_ptr<testing::Gate> historyGate_;
  std::mutex mu_;
  std::vector<Json> checkpoints_;
  std::function<Reply(const Json&)> leaseAnswer_;
  std::function<bool(const std::string&)> inHistory_;  // every id when unset
};

TEST_F(ExecuteTest, FreshRequestSubmitsOnceAndStoresTheResult) {
  executeDurableRequest(Context::background(), deps(), request());
  EXPECT_EQ(comfy.count("/prompt"), 1u);
  auto item = stored();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body["status"], "succeeded");
  EXPECT_EQ(item->body["leaseToken"], "lease-1");
  EXPECT_EQ(item->body["result"]["mode"], "image");
  EXPECT_FALSE(item->body.contains("error"));
  EXPECT_FALSE(store_->loadJob("req-1"));
  // "submitting" went to the bridge service before the prompt, then the id.
  // A renewal in between repeats the current checkpoint, so repeats are
  // folded.
  auto cps = checkpoints();
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
  ASSERT_GE(cps.size(), 2u);
  EXPECT_EQ(cps[0], (Json{{"state", "submitting"}}));
  EXPECT_EQ(cps[1], (Json{{"promptId", "p-1"}, {"state", "submitted"}}));
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  // The prompt went out with an id chosen beforehand; this ComfyUI answered
  // its own, which won. The planned id never reaches the bridge service.
  auto posted = parseJSON(comfy.requests("/prompt").at(0).body).value();
  const std::string planned = stringValue(posted, "prompt_id");
  EXPECT_EQ(planned.size(), 36u) << posted.dump();
  for (const RecordedRequest& r : bridge.requests()) EXPECT_EQ(r.body.find(planned), std::string::npos) << r.body;
}

TEST_F(ExecuteTest, LostBeforeSubmittingAcceptedThenNewLeaseRunsFromStart) {
  // Row: job record saved, "submitting" not yet accepted.
  leaseAnswer_ = [](const Json&) { return testing::envelope(nullptr, 409, 1, "refused"); };
  executeDurableRequest(Context::background(), deps(), request());
  EXPECT_EQ(comfy.count("/prompt"), 0u);
  auto job = store_->loadJob("req-1");
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->promptId.empty());
  EXPECT_FALSE(stored());
  EXPECT_EQ(log.countContaining("Vantrel 请求 req-1 的租约已被替换："), 1u);

  resumeDurableJobs(Context::background(), deps());  // without a prompt id it waits for a lease
  EXPECT_EQ(comfy.count("/prompt"), 0u);

  leaseAnswer_ = nullptr;
  executeDurableRequest(Context::background(), deps(), request("lease-2"));
  EXPECT_EQ(comfy.count("/prompt"), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["leaseToken"], "lease-2");
  EXPECT_FALSE(store_->loadJob("req-1"));
}

TEST_F(ExecuteTest, InterruptedSubmissionFailsWithoutAskingComfyUI) {
  // Row: "submitting" accepted, prompt id not recorded. An expired lease is
  // confirmed first.
  executeDurableRequest(Context::background(), deps(), request("lease-2", {{"state", "submitting"}}, /*expired=*/true));
  EXPECT_EQ(comfy.count("/prompt"), 0u);
  EXPECT_EQ(comfy.count("/history/*"), 0u);
  auto item = stored();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body["status"], "failed");
  EXPECT_EQ(item->body["error"], kInterrupted);
  EXPECT_FALSE(item->body.contains("result"));
  ASSERT_FALSE(checkpoints().empty());
  EXPECT_EQ(checkpoints()[0], (Json{{"state", "submitting"}}));
}

TEST_F(ExecuteTest, RecordedPromptIdIsAwaitedNotResubmitted) {
  // Row: prompt id recorded locally, not yet accepted remotely; start-up
  // recovery resumes it, confirming the expired lease with "submitted".
  DurableJob job;
  job.request = request("lease-1", {{"state", "submitting"}}, /*expired=*/true);
  job.promptId = "p-local";
  ASSERT_TRUE(store_->saveJob(job));
  resumeDurableJobs(Context::background(), deps());
  EXPECT_EQ(comfy.count("/prompt"), 0u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["result"]["images"][0]["name"], "p-local.png");
  EXPECT_EQ(checkpoints().at(0), (Json{{"promptId", "p-local"}, {"state", "submitted"}}));
  EXPECT_FALSE(store_->loadJob("req-1"));
}

TEST_F(ExecuteTest, PostedPromptWithoutRecordedIdIsLookedUpAtStart) {
  // A crash after the posting mark, before the prompt id was recorded:
  // start-up asks ComfyUI for the planned id instead of waiting for a lease.
  const std::string planned = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";
  bool held = false;
  comfy.route("GET", "/queue", [&](const RecordedRequest&) {
    Json pending = Json::array();
    if (held) pending.push_back(Json::array({1, planned, Json::object(), Json::object(), Json::array()}));
    return Reply::json(writeJSON(Json{{"queue_running", Json::array()}, {"queue_pending", pending}}).value());
  });
  inHistory_ = [&](const std::string& id) { return held && id == planned; };
  for (bool inComfy : {false, true}) {
    SCOPED_TRACE(inComfy ? "ComfyUI holds it" : "ComfyUI never got it");
    held = inComfy;
    DurableJob job;
    job.request = request("lease-1", {{"state", "submitting"}}, /*expired=*/true);
    job.plannedPromptId = planned;
    job.posting = true;
    ASSERT_TRUE(store_->saveJob(job));
    resumeDurableJobs(Context::background(), deps());
    EXPECT_EQ(comfy.count("/prompt"), 0u);
    if (!inComfy) {
      // Left for the next lease, as before.
      EXPECT_FALSE(stored());
      auto left = store_->loadJob("req-1");
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->promptId.empty());
      EXPECT_TRUE(checkpoints().empty());
      continue;
    }
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->body["result"]["images"][0]["name"], planned + ".png");
    EXPECT_EQ(checkpoints().at(0), (Json{{"promptId", planned}, {"state", "submitted"}}));
    EXPECT_FALSE(store_->loadJob("req-1"));
  }
}

TEST_F(ExecuteTest, CheckpointPromptIdWithoutLocalRecord) {
  // Row: prompt id accepted remotely; a lease carrying it waits for it even
  // without a local record. prompt_id is read like promptId, and a local id
  // wins over the checkpoint's.
  executeDurableRequest(Context::background(), deps(),
                        request("lease-2", {{"state", "weird"}, {"prompt_id", " p-remote "}}));
  EXPECT_EQ(comfy.count("/prompt"), 0u);
  EXPECT_EQ(stored()->body["result"]["images"][0]["name"], "p-remote.png");

  ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-2"));
  DurableJob job;
  job.request = request();
  job.promptId = "p-local";
  ASSERT_TRUE(store_->saveJob(job));
  executeDurableRequest(Context::background(), deps(), request("lease-3", {{"promptId", "p-remote"}}));
  EXPECT_EQ(stored()->body["result"]["images"][0]["name"], "p-local.png");
}

TEST_F(ExecuteTest, WhatARecordLeftBehindDecidesAfterACrash) {
  // A lease comes back with the checkpoint "submitting" and no prompt id;
  // what this machine recorded before the crash tells the stories apart.
  const std::string planned = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";
  struct Case {
    const char* name;
    bool record;         // a job record was left
    bool plan;           // ... with the planned prompt id
    bool posting;        // ... and the posting mark
    const char* comfy;   // where ComfyUI holds the planned prompt: "queue", "history" or ""
    size_t prompts;      // POSTs to /prompt
    const char* error;   // "" for a result with the planned prompt's image
  };
  const Case cases[] = {
      {"no posting mark: first submission", true, true, false, "", 1, ""},
      {"posting, prompt queued", true, true, true, "queue", 0, ""},
      {"posting, prompt in history", true, true, true, "history", 0, ""},
      {"posting, ComfyUI never got it", true, true, true, "", 0, kInterrupted},
      {"no local record", false, false, false, "history", 0, kInterrupted},
      {"record of an older version", true, false, false, "history", 0, kInterrupted},
  };
  std::string where;
  comfy.route("GET", "/queue", [&](const RecordedRequest&) {
    Json running = Json::array();
    if (where == "queue") running.push_back(Json::array({1, planned, Json::object(), Json::object(), Json::array()}));
    return Reply::json(writeJSON(Json{{"queue_running", running}, {"queue_pending", Json::array()}}).value());
  });
  comfy.route("POST", "/prompt", [&](const RecordedRequest& r) {
    where = "history";  // a ComfyUI that honours prompt_id finishes it at once
    return Reply::json(writeJSON(Json{{"prompt_id", stringValue(parseJSON(r.body).value(), "prompt_id")}}).value());
  });
  inHistory_ = [&](const std::string&) { return where == "history" || where == "queue"; };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    where = c.comfy;
    comfy.clearRequests();
    bridge.clearRequests();
    const std::string token = "lease-" + std::to_string(++round);
    if (c.record) {
      DurableJob job;
      job.request = request("earlier");
      job.plannedPromptId = c.plan ? planned : "";
      job.posting = c.posting;
      ASSERT_TRUE(store_->saveJob(job));
    }
    executeDurableRequest(Context::background(), deps(), request(token, {{"state", "submitting"}}));
    EXPECT_EQ(comfy.count("/prompt"), c.prompts);
    auto item = stored();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->body["leaseToken"], token);
    if (*c.error) {
      EXPECT_EQ(item->body["error"], c.error);
    } else {
      EXPECT_EQ(item->body["status"], "succeeded") << item->body.dump();
      EXPECT_EQ(item->body["result"]["images"][0]["name"], planned + ".png");
      // The prompt found is recorded as submitted with the bridge service.
      auto cps = checkpoints();
      EXPECT_NE(std::find(cps.begin(), cps.end(), Json{{"promptId", planned}, {"state", "submitted"}}), cps.end());
    }
    if (c.prompts == 1) {
      EXPECT_EQ(stringValue(parseJSON(comfy.requests("/prompt")[0].body).value(), "prompt_id"), planned);
    }
    EXPECT_FALSE(store_->loadJob("req-1"));
    ASSERT_TRUE(store_->removeOutboxLease("req-1", token));
    std::lock_guard lock(mu_);
    checkpoints_.clear();
  }
}

TEST_F(ExecuteTest, PostingMarkIsOnDiskBeforeThePostLeaves) {
  Json recordedPayload;
  comfy.route("POST", "/prompt", [&](const RecordedRequest& r) {
    auto job = store_->loadJob("req-1");
    const bool marked = job && job->posting && job->plannedPromptId == stringValue(parseJSON(r.body).value(), "prompt_id");
    if (job) {
      std::lock_guard lock(mu_);
      recordedPayload = job->request.payload;
    }
    return Reply::json(marked ? R"({"prompt_id":"p-1"})" : R"({"error":"no posting mark"})", marked ? 200 : 400);
  });
  executeDurableRequest(Context::background(), deps(), request());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["status"], "succeeded") << stored()->body.dump();
  // The mapping discovered for the prompt is in the record with the mark.
  std::lock_guard lock(mu_);
  const Json* fields = member(recordedPayload, "workflowFields");
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->is_array());
  EXPECT_EQ(recordedPayload["workflowJson"], request().payload["workflowJson"]);
}

TEST_F(ExecuteTest, APromptLostWhileWaitingIsWithdrawnOnDiskBeforeItIsSentAgainOnce) {
  Intervals quick = testing::FastIntervals::fast();
  quick.queueCheck = std::chrono::milliseconds(1);
  testing::FastIntervals queueChecks(quick);
  // ComfyUI shows each prompt waiting behind a long one once, then loses it
  // (a restart), until `kept` prompts have come: that one finishes.
  struct Seen {
    std::string id;
    DurableJob record;  // the job record when its POST arrived
  };
  std::vector<Seen> posted;
  std::size_t shown = 0;
  std::size_t kept = 2;
  comfy.route("POST", "/prompt", [&](const RecordedRequest& r) {
    const std::string id = stringValue(parseJSON(r.body).value(), "prompt_id");
    std::lock_guard lock(mu_);
    posted.push_back({id, store_->loadJob("req-1").value_or(DurableJob{})});
    return Reply::json(writeJSON(Json{{"prompt_id", id}}).value());
  });
  comfy.route("GET", "/queue", [&](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    Json pending = Json::array();
    if (shown < posted.size()) pending.push_back(Json::array({2, posted[shown++].id, Json::object(), Json::object(), Json::array()}));
    Json running = Json::array({Json::array({1, "long", Json::object(), Json::object(), Json::array()})});
    return Reply::json(writeJSON(Json{{"queue_running", running}, {"queue_pending", pending}}).value());
  });
  inHistory_ = [&](const std::string& id) {
    std::lock_guard lock(mu_);
    return posted.size() >= kept && id == posted[kept - 1].id;
  };

  executeDurableRequest(Context::background(), deps(), request());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[0].id, posted[1].id);
    // Before the second POST the record gave the first prompt up.
    const DurableJob& second = posted[1].record;
    EXPECT_EQ(second.withdrawnPromptId, posted[0].id);
    EXPECT_EQ(second.plannedPromptId, posted[1].id);
    EXPECT_TRUE(second.posting);
    EXPECT_TRUE(second.promptId.empty());
  }
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["status"], "succeeded") << stored()->body.dump();
  // The bridge service heard the second submission start afresh.
  auto cps = checkpoints();
  auto first = std::find(cps.begin(), cps.end(), Json{{"promptId", posted[0].id}, {"state", "submitted"}});
  ASSERT_NE(first, cps.end());
  EXPECT_NE(std::find(first, cps.end(), Json{{"state", "submitting"}}), cps.end());
  ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-1"));

  // A record that has withdrawn once is never sent a third time, and the
  // bridge service's memory of the withdrawn prompt is not waited for.
  {
    std::lock_guard lock(mu_);
    posted.clear();
    shown = 0;
    kept = 99;
  }
  DurableJob job;
  job.request = request("earlier");
  job.withdrawnPromptId = "old-prompt";
  job.plannedPromptId = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";
  ASSERT_TRUE(store_->saveJob(job));
  comfy.clearRequests();
  executeDurableRequest(Context::background(), deps(),
                        request("lease-2", {{"state", "submitted"}, {"promptId", "old-prompt"}}));
  EXPECT_EQ(comfy.count("/history/old-prompt"), 0u);
  EXPECT_EQ(comfy.count("/prompt"), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["status"], "failed");
  EXPECT_EQ(stringValue(stored()->body, "error"),
            "ComfyUI 丢失了任务 3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c：它的队列和历史记录里都已没有这个任务，可能是 ComfyUI 重启过；请在网页上重新生成");
  ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-2"));

  // What an earlier life saw survives it: a prompt it saw waiting, which
  // ComfyUI lost while the worker was down, is still sent again.
  {
    std::lock_guard lock(mu_);
    posted.clear();
    shown = 99;  // the queue never shows it to this life
    kept = 1;
  }
  DurableJob waited;
  waited.request = request("earlier");
  waited.promptId = "seen-waiting";
  waited.promptWaited = true;
  ASSERT_TRUE(store_->saveJob(waited));
  executeDurableRequest(Context::background(), deps(), request("lease-3"));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["status"], "succeeded") << stored()->body.dump();
  std::lock_guard lock(mu_);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].record.withdrawnPromptId, "seen-waiting");
}

TEST_F(ExecuteTest, StoredResultOnlyTakesTheNewToken) {
  // Rows: result stored (with or without the job record left behind).
  executeDurableRequest(Context::background(), deps(), request());
  ASSERT_TRUE(store_->rejectOutboxLease("req-1", "lease-1"));
  DurableJob job;
  job.request = request();
  ASSERT_TRUE(store_->saveJob(job));

  executeDurableRequest(Context::background(), deps(), request("lease-2"));
  EXPECT_EQ(comfy.count("/prompt"), 1u);
  auto item = stored();
  EXPECT_EQ(item->body["leaseToken"], "lease-2");
  EXPECT_FALSE(item->leaseRejected);
  EXPECT_FALSE(store_->loadJob("req-1"));
}

TEST_F(ExecuteTest, LeaseLostDuringHistoryWaitKeepsTheRecord) {
  // Row: lease lost while the worker runs. Renewal is answered 409 while
  // the prompt is still running.
  historyGate_ = comfy.gate();
  leaseAnswer_ = [](const Json& body) {
    bool renewal = body.contains("checkpoint") && body["checkpoint"].value("state", "") == "submitted";
    static std::atomic<int> renewals = 0;
    if (renewal && ++renewals > 1) return testing::envelope(nullptr, 409, 1, "refused");
    return testing::leaseAccepted(10s);
  };
  executeDurableRequest(Context::background(), deps(), request());
  historyGate_->release();
  expectRecordKept("Vantrel 请求 req-1 的租约已被替换：");
}

// The run's history wait listens to the worker's event stream, a new
// submission's and a resumed prompt's alike: with a poll pause far beyond
// the test's patience, only the stream's end of the prompt can finish it.
TEST_F(ExecuteTest, EventStreamEndsTheHistoryWaitOfNewAndResumedRuns) {
  Intervals slow = testing::FastIntervals::fast();
  slow.historyPause = 600s;
  slow.historyDeadline = 3600s;
  testing::FastIntervals patience(slow);
  // Never started: the test hands events to the listeners itself.
  ComfyEventStream events("http://127.0.0.1:1", endpoint.clientId());
  std::atomic<bool> finished = false;  // ComfyUI's history holds the prompt's entry
  inHistory_ = [&finished](const std::string&) { return finished.load(); };
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    const std::string promptId = resumed ? "p-kept" : "p-1";
    finished = false;
    DurableDeps withEvents = deps();
    withEvents.events = &events;
    if (resumed) {
      DurableJob job;
      job.request = request("lease-1", {{"state", "submitted"}, {"promptId", promptId}});
      job.promptId = promptId;
      ASSERT_TRUE(store_->saveJob(job));
    }
    auto run = std::async(std::launch::async, [&] {
      if (resumed) {
        resumeDurableJobs(Context::background(), withEvents);
      } else {
        executeDurableRequest(Context::background(), withEvents, request());
      }
    });
    ASSERT_TRUE(comfy.waitFor("/history/" + promptId, 1));
    finished = true;
    ComfyEvent success;
    success.kind = ComfyEvent::Kind::success;
    success.promptId = promptId;
    events.dispatch(success);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->body["status"], "succeeded");
    ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-1"));
  }
}

// The caller's context ends the run as a lost lease does: nothing is
// stored, the record keeps the prompt id, and the prompt is left in
// ComfyUI for the request's return.
TEST_F(ExecuteTest, CallersContextStopsTheRunAndKeepsTheRecord) {
  const Context caller = Context::background().withCancel();
  inHistory_ = [caller](const std::string&) {
    caller.cancel();
    return false;
  };
  executeDurableRequest(caller, deps(), request());
  EXPECT_EQ(comfy.count("/interrupt"), 0u);
  expectRecordKept("Vantrel 请求 req-1 已停止，保留本地恢复记录");
}

// Cancelled on this computer (the status page): the prompt is taken back
// from ComfyUI (deleted while pending, interrupted while running) and the
// request ends as a failed result saying so, stored for delivery like any
// other; asking again changes nothing, and an ended run is told apart.
TEST_F(ExecuteTest, CancelledHereEndsAsAFailedResultAndTakesThePromptBack) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "pending");
    fs::remove_all(dir_);
    store_ = RecoveryStore::openAt(dir_, options.storeKey()).value();
    comfy.clearRequests();
    JobCancels cancels;
    std::atomic<int> answers = 0;
    comfy.route("GET", "/queue", [&](const RecordedRequest&) {
      const std::string entry = R"([[1, "p-)" + std::to_string(prompts_.load()) + R"(", {}, {}, []]])";
      return Reply::json(running ? R"({"queue_running": )" + entry + R"(, "queue_pending": []})"
                                 : R"({"queue_running": [], "queue_pending": )" + entry + "}");
    });
    inHistory_ = [&](const std::string&) {
      if (++answers == 1) {
        EXPECT_EQ(cancels.cancel("req-1"), JobCancels::Answer::cancelling);
        EXPECT_EQ(cancels.cancel("req-1"), JobCancels::Answer::alreadyCancelled);
      }
      return false;
    };
    DurableDeps withCancels = deps();
    withCancels.cancels = &cancels;
    executeDurableRequest(Context::background(), withCancels, request());
    auto item = stored();
    ASSERT_TRUE(item);
    EXPECT_EQ(stringValue(item->body, "status"), "failed");
    EXPECT_EQ(stringValue(item->body, "error"), "任务已在运行 Vantrel 的电脑上取消（Vantrel 状态页的“取消”按钮）");
    EXPECT_FALSE(store_->loadJob("req-1"));
    if (running) {
      EXPECT_EQ(comfy.count("/interrupt", "POST"), 1u);
    } else {
      const auto deleted = comfy.requests("/queue", "POST");
      ASSERT_EQ(deleted.size(), 1u);
      EXPECT_EQ(parseJSON(deleted[0].body).value(), Json::parse(R"({"delete": ["p-2"]})"));
    }
    EXPECT_EQ(cancels.cancel("req-1"), JobCancels::Answer::finished);
    EXPECT_EQ(cancels.cancel("req-2"), JobCancels::Answer::unknown);
  }
}

TEST_F(ExecuteTest, ExpiryWithoutRenewalEndsTheRun) {
  Intervals slow = testing::FastIntervals::fast();
  slow.leaseRenewal = 30s;
  setIntervals(slow);
  historyGate_ = comfy.gate();
  BridgeRequest r = request();
  // Long enough for the steps before the submission (under Wine each of
  // its exchanges takes a while); the history wait holds until it expires.
  r.leaseExpiresAt = platform::now().add(1500ms);
  executeDurableRequest(Context::background(), deps(), r);
  historyGate_->release();
  EXPECT_FALSE(stored());
  EXPECT_EQ(store_->loadJob("req-1")->promptId, "p-1");
  EXPECT_EQ(log.countContaining("Vantrel 请求 req-1 的租约已被替换：Bridge 租约已到期"), 1u);
}

TEST_F(ExecuteTest, SubmittingRetriedWhileBridgeUnreachableAndNothingSubmitted) {
  Intervals slow = testing::FastIntervals::fast();
  slow.leaseRenewal = 30s;  // only checkpoint updates reach the lease endpoint
  setIntervals(slow);
  std::atomic<int> attempts = 0;
  leaseAnswer_ = [&](const Json&) {
    if (++attempts <= 3) return Reply::text("unreachable", 503);
    return testing::leaseAccepted(10s);
  };
  comfy.route("POST", "/prompt", [&](const RecordedRequest&) {
    EXPECT_GE(attempts.load(), 4);  // only after "submitting" was accepted
    return Reply::json(R"({"prompt_id":"p-1"})");
  });
  executeDurableRequest(Context::background(), deps(), request());
  EXPECT_EQ(comfy.count("/prompt"), 1u);
  EXPECT_EQ(log.countContaining("Vantrel 保存执行检查点失败（请求 req-1），稍后重试："), 3u);
  EXPECT_TRUE(stored());
}

TEST_F(ExecuteTest, ConfirmationOutcomes) {
  struct Case {
    const char* name;
    Reply answer;
    const char* line;
  };
  const Case cases[] = {
      {"taken over", testing::envelope(nullptr, 409, 1, "refused"), "Vantrel 请求 req-1 已由新租约接管，保留本地恢复记录\n"},
      {"unreachable", Reply::text("down", 503), "Vantrel 暂时无法确认请求 req-1 的租约："},
      {"no future expiry", testing::envelope(Json{{"accepted", true}}), "Vantrel 请求 req-1 的租约已被替换：Bridge 租约已到期"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaseAnswer_ = [&](const Json&) { return c.answer; };
    executeDurableRequest(Context::background(), deps(), request("lease-1", nullptr, /*expired=*/true));
    EXPECT_EQ(comfy.count("/prompt"), 0u);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(store_->loadJob("req-1"));
    EXPECT_EQ(log.countContaining(c.line), 1u);
  }
}

// A run is counted in the job record before its work, so a worker that
// dies in it finds the count at its next start; a run that ends with the
// record kept takes its count back.
TEST_F(ExecuteTest, EveryRunIsCountedUntilItEnds) {
  int countDuringRun = -1;
  comfy.route("POST", "/prompt", [&](const RecordedRequest&) {
    countDuringRun = store_->loadJob("req-1")->interruptedRuns;
    return Reply::json(R"({"prompt_id":"p-1"})");
  });
  DurableJob earlier{request(), "", Time(), Time()};
  earlier.interruptedRuns = 2;
  ASSERT_TRUE(store_->saveJob(earlier));
  executeDurableRequest(Context::background(), deps(), request());
  EXPECT_EQ(countDuringRun, 3);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->body["status"], "succeeded");

  // A lost lease and a lease that cannot be confirmed end the run, not the
  // worker: the count stays where it was.
  ASSERT_TRUE(store_->saveJob(earlier));
  ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-1"));
  leaseAnswer_ = [](const Json&) { return testing::envelope(nullptr, 409, 1, "refused"); };
  executeDurableRequest(Context::background(), deps(), request());
  EXPECT_EQ(store_->loadJob("req-1")->interruptedRuns, 2);
  executeDurableRequest(Context::background(), deps(), request("lease-1", nullptr, /*expired=*/true));
  EXPECT_EQ(store_->loadJob("req-1")->interruptedRuns, 2);
  EXPECT_FALSE(stored());
}

// The third start that finds the request unfinished gives it up: a failed
// result in words, no work, and the record moved aside for the user.
TEST_F(ExecuteTest, ARequestThatStoppedTheWorkerThreeTimesIsGivenUp) {
  DurableJob earlier{request(), "", Time(), Time()};
  earlier.interruptedRuns = 3;
  ASSERT_TRUE(store_->saveJob(earlier));
  executeDurableRequest(Context::background(), deps(), request("lease-2"));
  EXPECT_EQ(comfy.requests().size(), 0u);
  auto item = stored();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body["status"], "failed");
  EXPECT_EQ(item->body["leaseToken"], "lease-2");
  EXPECT_EQ(item->body["error"], "这个请求已让 Vantrel 3 次意外停止，已放弃执行");
  EXPECT_FALSE(store_->loadJob("req-1"));
  const fs::path aside = store_->jobsDir() / kGivenUpFolder / recoveryFilename(store_->jobsDir(), "req-1").filename();
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(log.countContaining("Vantrel 请求 req-1 已让 Vantrel 3 次意外停止，已放弃执行；它的执行记录已留存在 "), 1u);
  // Never listed as a job again.
  EXPECT_TRUE(store_->listJobs().empty());

  // Given up a second time (the bridge service leased it again before the
  // result reached it): both records are kept.
  ASSERT_TRUE(store_->removeOutboxLease("req-1", "lease-2"));
  ASSERT_TRUE(store_->saveJob(earlier));
  executeDurableRequest(Context::background(), deps(), request("lease-3"));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_->jobsDir() / kGivenUpFolder), fs::directory_iterator()), 2);
}

TEST_F(ExecuteTest, MissingLeaseTokenStoresNothing) {
  executeDurableRequest(Context::background(), deps(), request(""));
  EXPECT_FALSE(store_->loadJob("req-1"));
  EXPECT_EQ(log.countContaining("Vantrel 请求 req-1 缺少租约令牌\n"), 1u);
}

TEST(ResultBody, SizeCapsAndFailures) {
  BridgeRequest r;
  r.id = "r";
  r.leaseToken = "t";
  // {"s":"...."} is 8 bytes plus the text.
  auto sized = [](size_t total) { return Json{{"s", std::string(total - 8, 'x')}}; };
  JsonMap atCap = buildResultBody(r, sized(kMaxResultBytes));
  EXPECT_EQ(atCap["status"], "succeeded");
  // The cap is inclusive: kMaxResultBytes still succeeds, and one byte more replaces the whole
  // result with an error.
  JsonMap over = buildResultBody(r, sized(kMaxResultBytes + 1));
  EXPECT_EQ(over["status"], "failed");
  EXPECT_EQ(over["error"], "多个产物合计超过 128MB");
  EXPECT_FALSE(over.contains("result"));
  JsonMap failed = buildResultBody(r, fail("ComfyUI 任务超时"));
  // Comparing the whole object also shows that a failed body has no result key.
  EXPECT_EQ(failed, (Json{{"requestId", "r"}, {"leaseToken", "t"}, {"status", "failed"}, {"error", "ComfyUI 任务超时"}}));
  // JSON has no NaN, so this result cannot be written out and becomes a failure.
  JsonMap bad = buildResultBody(r, Json{{"n", std::nan("")}});
  EXPECT_EQ(bad["error"], "Bridge 结果格式无效");
  // A failed transfer reads as its sentence, without the transport's request line.
  Error lost = wrap("Post \"http://127.0.0.1:8188/prompt\"", http::transportFailure(CURLE_GOT_NOTHING, 0, ""));
  JsonMap cut = buildResultBody(r, std::unexpected(wrap("ComfyUI 提交工作流失败", lost)));
  EXPECT_EQ(cut["error"], "ComfyUI 提交工作流失败：对方没有回应任何内容就关闭了连接");
}

}  // namespace
}  // namespace vantrel
