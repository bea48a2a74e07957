#include "durable/execute.h"

#include <atomic>
#include "core/mutex.h"
#include <optional>

#include "bridge/endpoints.h"
#include "comfy/queue.h"
#include "comfy/run.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "core/mutex.h"
#include "durable/checkpoint.h"
#include "durable/renewal.h"
#include "http/transport_error.h"
#include "platform/clock.h"
#include "platform/path.h"

namespace vantrel {

namespace {

void print(std::string line) { logLine(line); }

// Holds the first lease-lost reason; later ones are dropped without waiting.
class LeaseLostQueue {
 public:
  void offer(const Error& reason) {
    MutexLock lock(mu_);
    if (!reason_) reason_ = reason;
  }
  std::optional<Error> take() {
    MutexLock lock(mu_);
    return reason_;
  }

 private:
  Mutex mu_;
  std::optional<Error> reason_ VANTREL_GUARDED_BY(mu_);
};

const char* kInterruptedSubmission = "Bridge 在提交 ComfyUI 任务期间中断；为避免重复提交，任务已终止";
const char* kCancelledHere = "任务已在运行 Vantrel 的电脑上取消（Vantrel 状态页的“取消”按钮）";

// Runs of one request the worker may not survive before the request is
// given up: whatever in it kills the worker must not do so at every start.
constexpr int kMaxInterruptedRuns = 3;

}  // namespace

std::string checkpointPromptID(const JsonMap& checkpoint) {
  return firstNonEmpty({stringValue(checkpoint, "promptId"), stringValue(checkpoint, "prompt_id")});
}

JsonMap buildResultBody(const BridgeRequest& request, Result<JsonMap> outcome, std::optional<std::string>* failure) {
  JsonMap body = {{"requestId", request.id}, {"leaseToken", request.leaseToken}, {"status", "succeeded"}};
  auto failWith = [&](const std::string& message) {
    if (failure) *failure = message;
    body.erase("result");
    body["status"] = "failed";
    body["error"] = message;
  };
  if (!outcome) {
    failWith(http::withoutRequestLine(outcome.error()));
    return body;
  }
  // Results can be large: size the body from its parts instead of writing
  // it out again.
  auto resultText = writeJSON(*outcome);
  if (!resultText) {
    failWith("Bridge 结果格式无效");
    return body;
  }
  const size_t resultSize = resultText->size();
  resultText.value().clear();
  resultText.value().shrink_to_fit();
  body["result"] = nullptr;
  auto frame = writeJSON(body);
  if (!frame) {
    failWith("Bridge 结果格式无效");
    return body;
  }
  const size_t bodySize = frame->size() - 4 + resultSize;  // "null" stands in for the result
  if (resultSize > kMaxResultBytes || bodySize > kMaxResultBodyBytes) {
    failWith("多个产物合计超过 128MB");
    return body;
  }
  body["result"] = std::move(*outcome);
  return body;
}

namespace {

// One execution of one request. The steps run in order on the calling
// thread; each returns false when the request is given up and the rest must
// not run.
class DurableRun {
 public:
  DurableRun(const Context& ctx, const DurableDeps& deps, BridgeRequest request)
      : bridge_(deps.bridge),
        comfy_(deps.comfy),
        workflowDir_(deps.workflowDir),
        store_(deps.store),
        job_{.request = std::move(request), .promptId = {}, .createdAt = platform::now(), .updatedAt = {}},
        outboxReady_(deps.outboxReady),
        progress_(deps.progress),
        outputs_(deps.outputs),
        events_(deps.events),
        report_(deps.progress),
        cancels_(deps.cancels),
        execution_(ctx.withCancel()) {}

  void run() {
    if (!hasLeaseToken() || !takeStoredResult() || !openJobRecord()) return;
    workflow_ = WorkflowRequest::read(request_.payload);
    workflow_.refusal = request_.payloadRefusal;
    report_.begin(id(), workflow_.workflowId, workflow_.workflowJson != nullptr);
    checkpoint_.emplace(initialState_, job_.promptId);
    if (!confirmLease()) return endKeepingRecord();
    if (givingUp_) {
      keepRecordAside();
      return storeResult(fail(vantrel::format(kGivenUpText, kMaxInterruptedRuns)));
    }
    struct Cancellable {
      JobCancels* cancels;
      const std::string& id;
      ~Cancellable() {
        if (cancels) cancels->leave(id);
      }
    } cancellable{cancels_, id()};
    if (cancels_) {
      cancels_->enter(id(), [this] {
        cancelledHere_ = true;
        execution_.cancel();
      });
    }
    Result<CollectedResult> outcome = executeWithRenewal();
    if (auto reason = leaseLost_.take()) {
      print(vantrel::format("Vantrel 请求 {} 的租约已被替换：{}\n", id(), reason->message()));
      return endKeepingRecord();
    }
    if (!outcome && cancelledHere_) {
      releaseCancelledPrompt();
      print(vantrel::format("Vantrel 已按状态页上的操作取消任务（请求 {}）\n", id()));
      storeResult(fail(kCancelledHere));
      return;
    }
    // Stopped from outside: the request comes back with its record.
    if (!outcome && stopped_) {
      print(vantrel::format("Vantrel 请求 {} 已停止，保留本地恢复记录\n", id()));
      return endKeepingRecord();
    }
    storeResult(std::move(outcome));
  }

 private:
  const std::string& id() const { return request_.id; }

  // Without a lease token nothing may be reported about the request.
  bool hasLeaseToken() {
    if (!request_.leaseToken.empty()) return true;
    print(vantrel::format("Vantrel 请求 {} 缺少租约令牌\n", id()));
    return false;
  }

  // A stored result only takes the new lease token; it is never run again.
  bool takeStoredResult() {
    auto replaced = store_.replaceOutboxLease(id(), request_.leaseToken);
    if (!replaced) {
      print(vantrel::format("Vantrel 更新待回传结果失败（请求 {}）：{}\n", id(), replaced.error().message()));
      return false;
    }
    if (!*replaced) return true;
    if (auto st = store_.removeJob(id()); !st) {
      print(vantrel::format("Vantrel 更新待回传结果失败（请求 {}）：{}\n", id(), st.error().message()));
    }
    return false;
  }

  // The job record is on disk before anything reaches ComfyUI. An earlier
  // record of the request keeps its creation time and prompt ids; the
  // request just received replaces the rest.
  bool openJobRecord() {
    job_.endpoint = comfy_.id();
    if (auto loaded = store_.loadJob(id())) {
      job_.endpoint = loaded->endpoint;
      job_.createdAt = loaded->createdAt;
      job_.promptId = loaded->promptId;
      job_.plannedPromptId = loaded->plannedPromptId;
      job_.posting = loaded->posting;
      job_.withdrawnPromptId = loaded->withdrawnPromptId;
      job_.promptWaited = loaded->promptWaited;
      job_.promptRan = loaded->promptRan;
      job_.interruptedRuns = loaded->interruptedRuns;
      recordHadPlan_ = !loaded->plannedPromptId.empty();
    }
    // Every earlier run counted here ended with the worker. This one is
    // counted before any of its work, so a run that kills the worker is on
    // disk when the worker comes back.
    interruptedBefore_ = job_.interruptedRuns;
    givingUp_ = interruptedBefore_ >= kMaxInterruptedRuns;
    if (!givingUp_) job_.interruptedRuns = interruptedBefore_ + 1;
    // The bridge service may still name a prompt this machine has given up
    // (lost by ComfyUI before it ran, and submitted again): it is no longer
    // this request's.
    const std::string remembered = checkpointPromptID(request_.checkpoint);
    const bool givenUp = !remembered.empty() && remembered == job_.withdrawnPromptId;
    if (job_.promptId.empty() && !givenUp) {
      job_.promptId = remembered;
      job_.promptWaited = job_.promptRan = false;  // nothing seen of it here
    }
    // The id is chosen once per request and kept across leases and crashes,
    // so every record of the request names the same prompt.
    if (job_.plannedPromptId.empty()) job_.plannedPromptId = newPromptID();
    if (auto st = store_.saveJob(job_); !st) {
      print(vantrel::format("Vantrel 保存执行记录失败（请求 {}）：{}\n", id(), st.error().message()));
      return false;
    }
    initialState_ = !job_.promptId.empty() ? std::string("submitted")
                    : givenUp              ? std::string()
                                           : stringValue(request_.checkpoint, "state");
    return true;
  }

  // The run ends and the record stays for a later one: this run did not
  // stop the worker and is no longer counted.
  void endKeepingRecord() {
    if (givingUp_) return;
    job_.interruptedRuns = interruptedBefore_;
    if (auto st = store_.saveJob(job_); !st) {
      print(vantrel::format("Vantrel 保存执行记录失败（请求 {}）：{}\n", id(), st.error().message()));
    }
  }

  // A lease without a future expiry is confirmed before any work; one with
  // a future expiry is left to the first renewal.
  bool confirmLease() {
    if (!request_.leaseExpiresAt.isZero() && request_.leaseExpiresAt.after(platform::now())) return true;
    auto confirmed = updateLease(Context::background(), bridge_, checkpoint_->get(), request_);
    if (!confirmed) {
      if (leaseWasReplaced(confirmed.error())) {
        print(vantrel::format("Vantrel 请求 {} 已由新租约接管，保留本地恢复记录\n", id()));
      } else {
        print(vantrel::format("Vantrel 暂时无法确认请求 {} 的租约：{}\n", id(), confirmed.error().message()));
      }
      return false;
    }
    request_.leaseExpiresAt = confirmed->leaseExpiresAt;
    (void)store_.saveJob(job_);  // the run goes on with the older record
    return true;
  }

  // Runs the work while lease renewal runs beside it; a lost lease cancels
  // the work. Renewal has stopped when this returns, so no lease-lost
  // reason can arrive after it.
  Result<CollectedResult> executeWithRenewal() {
    Result<CollectedResult> outcome = fail(kInterruptedSubmission);
    {
      LeaseRenewal renewal(*checkpoint_, [this](const Error& reason) { onLeaseLost(reason); }, bridge_, request_);
      outcome = execute();
      stopped_ = execution_.done();
      execution_.cancel();
      renewal.stop();
    }
    return outcome;
  }

  // Where an earlier run stopped decides what this one does. A submission
  // that may have reached ComfyUI is never repeated.
  Result<CollectedResult> execute() {
    if (!job_.promptId.empty()) return runComfy(job_.promptId);
    // The POST may have left: only ComfyUI can tell whether it arrived.
    if (job_.posting && !job_.plannedPromptId.empty()) return findPostedPrompt();
    if (initialState_ == "submitting") {
      // "submitting" was accepted, but this machine's record shows that its
      // POST never started: submitting now is the first submission.
      if (recordHadPlan_) return runComfy("");
      // Without such a record there is no telling whether it did.
      return fail(kInterruptedSubmission);
    }
    return runComfy("");
  }

  Result<CollectedResult> runComfy(const std::string& promptId) {
    PromptPlan plan{.promptId = promptId,
                    .plannedPromptId = job_.plannedPromptId,
                    .onSubmitting = [this] { return onSubmitting(); },
                    .onPosting = [this](const Json* discovered) { return onPosting(discovered); },
                    .onSubmitted = [this](const std::string& id) { return onSubmitted(id); },
                    .onWithdrawing = nullptr,
                    .sightings = {},
                    .progress = progress_,
                    .requestId = id(),
                    .events = events_};
    // What the queue shows of the prompt survives a crash: a later life
    // can still tell a prompt that never started from one that ran.
    plan.sightings = PromptSightings{
        .waiting = job_.promptWaited, .ran = job_.promptRan, .changed = [this](const PromptSightings& seen) {
          job_.promptWaited = seen.waiting;
          job_.promptRan = seen.ran;
          (void)store_.saveJob(job_);  // without it a later life only knows less
        }};
    // One second submission per request, whatever the crashes between.
    if (job_.withdrawnPromptId.empty()) {
      plan.onWithdrawing = [this](const std::string& lost, const std::string& next) { return onWithdrawing(lost, next); };
    }
    return runComfyRequest(execution_, comfy_, workflowDir_, store_, workflow_, plan);
  }

  // A crash came after the posting mark: the prompt is either in ComfyUI
  // under the planned id (then it is recorded as submitted and awaited) or
  // it never arrived (then the request fails as an interrupted submission).
  Result<CollectedResult> findPostedPrompt() {
    auto found = locateSubmittedPrompt(execution_, comfy_, job_.plannedPromptId);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(kInterruptedSubmission);
    if (auto st = onSubmitted(job_.plannedPromptId); !st) return fail(wrap("保存 ComfyUI prompt_id 失败", st.error()));
    return runComfy(job_.promptId);
  }

  // A prompt ComfyUI holds for a cancelled request is taken back: deleted
  // while pending, interrupted while running. The prompt may have left
  // without its id being recorded yet: then it is under the planned id.
  void releaseCancelledPrompt() {
    const std::string promptId = !job_.promptId.empty() ? job_.promptId : job_.posting ? job_.plannedPromptId : "";
    if (promptId.empty()) return;
    const Context bounded = Context::background().withTimeout(std::chrono::seconds(30));
    auto released = releasePrompt(bounded, comfy_, promptId);
    if (!released) {
      print(vantrel::format("Vantrel 无法撤回 ComfyUI 任务 {}（请求 {}）：{}\n", promptId, id(), released.error().message()));
    }
  }

  // Called from the renewal task as well as from this thread.
  void onLeaseLost(const Error& reason) {
    leaseLost_.offer(reason);
    execution_.cancel();
  }

  Status onSubmitting() {
    checkpoint_->setState("submitting");
    return persistCheckpoint(false);
  }

  // Saved immediately before the POST: a record with this mark tells a
  // later run that the prompt may have reached ComfyUI. Without the mark on
  // disk nothing is posted. A discovered mapping joins the record's payload,
  // so a later run uses the mapping the prompt was made with. (Adding a key
  // leaves the other parts of the payload, which workflow_ views, where
  // they are.)
  Status onPosting(const Json* discovered) {
    job_.posting = true;
    if (discovered && request_.payload.is_object()) request_.payload["workflowFields"] = *discovered;
    return store_.saveJob(job_);
  }

  // Before the second submission: the record says the lost prompt is given
  // up and names the new planned id, so a crash from here on never waits
  // for the lost one again nor submits a third time. Without the record on
  // disk nothing is posted.
  Status onWithdrawing(const std::string& lost, const std::string& next) {
    job_.withdrawnPromptId = lost;
    job_.promptId.clear();
    job_.plannedPromptId = next;
    job_.posting = false;
    job_.promptWaited = job_.promptRan = false;
    checkpoint_->withdraw();
    return store_.saveJob(job_);
  }

  Status onSubmitted(const std::string& promptId) {
    job_.promptId = promptId;
    job_.promptWaited = job_.promptRan = false;
    checkpoint_->set(promptId);
    return persistCheckpoint(true);
  }

  // Reports the checkpoint to the bridge service until it is accepted or the
  // lease is gone; the local record (when asked) is written first, so a
  // recorded prompt id is on disk before the bridge service can know it.
  Status persistCheckpoint(bool saveRecord) {
    for (;;) {
      std::optional<Error> localError;
      if (saveRecord) {
        if (auto st = store_.saveJob(job_); !st) localError = st.error();
      }
      auto updated = updateLease(execution_, bridge_, checkpoint_->get(), request_);
      if (!updated && leaseWasReplaced(updated.error())) {
        onLeaseLost(updated.error());
        return std::unexpected(updated.error());
      }
      if (updated) {
        if (localError) {
          print(vantrel::format("Vantrel 保存本地检查点失败（请求 {}）：{}\n", id(), localError->message()));
        }
        return {};
      }
      std::vector<Error> errors;
      if (localError) errors.push_back(*localError);
      errors.push_back(updated.error());
      print(vantrel::format("Vantrel 保存执行检查点失败（请求 {}），稍后重试：{}\n", id(), join(errors).message()));
      if (auto st = execution_.sleep(intervals().checkpointRetry); !st) return st;
    }
  }

  // The result body goes into the outbox before the job record is removed,
  // so a crash in between leaves both and the result is still delivered.
  void storeResult(Result<CollectedResult> outcome) {
    Result<JsonMap> result = outcome ? Result<JsonMap>(outcome->toJSON(outputs_)) : std::unexpected(outcome.error());
    std::optional<std::string> failure;
    OutboxItem item{.requestId = id(),
                    .body = buildResultBody(request_, std::move(result), &failure),
                    .createdAt = platform::now()};
    JobOutcome told{.succeeded = !failure, .error = failure.value_or(""), .outputs = {}};
    if (told.succeeded) told.outputs = std::move(outcome->outputs);
    report_.stored(told);
    if (auto st = store_.saveOutbox(std::move(item)); !st) {
      report_.unstored();
      print(vantrel::format("Vantrel 保存待回传结果失败（请求 {}）：{}\n", id(), st.error().message()));
      return endKeepingRecord();
    }
    if (outboxReady_) outboxReady_->notify();
    if (auto st = store_.removeJob(id()); !st) {
      print(vantrel::format("Vantrel 删除执行记录失败（请求 {}）：{}\n", id(), st.error().message()));
    }
  }

  // A given-up request's record is kept apart, for whoever wants to see
  // what it asked for.
  void keepRecordAside() {
    auto kept = store_.keepGivenUpJob(job_);
    if (!kept) {
      print(vantrel::format("Vantrel 已放弃请求 {}，但无法留存它的执行记录：{}\n", id(), kept.error().message()));
      return;
    }
    print(vantrel::format("Vantrel 请求 {} 已让 Vantrel {} 次意外停止，已放弃执行；它的执行记录已留存在 {}\n", id(),
                          kMaxInterruptedRuns, platform::pathToUtf8(*kept)));
  }

  static constexpr const char* kGivenUpText = "这个请求已让 Vantrel {} 次意外停止，已放弃执行";

  BridgeClient& bridge_;
  ComfyEndpoint& comfy_;
  const std::string& workflowDir_;
  RecoveryStore& store_;
  // The job record; its request is the request being run, the only copy
  // of its payload.
  DurableJob job_;
  BridgeRequest& request_ = job_.request;
  WorkflowRequest workflow_;  // decoded once from request_.payload
  Wakeup* outboxReady_;
  JobProgress* progress_;
  const OutputServerAddress& outputs_;
  ComfyEventStream* events_;
  JobReport report_;
  JobCancels* cancels_;
  std::string initialState_;
  bool recordHadPlan_ = false;  // an earlier record of this machine had chosen the prompt id
  int interruptedBefore_ = 0;   // the record's count when this run began
  bool givingUp_ = false;       // the request stopped the worker too often
  std::optional<PromptCheckpoint> checkpoint_;
  Context execution_;     // the caller's, cancelled too when the lease is lost
  bool stopped_ = false;  // the work ended with execution_ cancelled
  LeaseLostQueue leaseLost_;
  std::atomic<bool> cancelledHere_ = false;  // set by the status page's thread
};

}  // namespace

void executeDurableRequest(const Context& ctx, const DurableDeps& deps, BridgeRequest request) {
  DurableRun(ctx, deps, std::move(request)).run();
}

namespace {

// A crash came after the posting mark and before the prompt id was
// recorded: when ComfyUI holds the planned prompt, it is recorded as this
// job's and awaited like any recorded one. Otherwise (not there, or
// ComfyUI not answering) the job waits for its next lease, as one that may
// never have been posted.
bool adoptPostedPrompt(const Context& ctx, ComfyEndpoint& comfy, RecoveryStore& store, DurableJob& job) {
  if (!job.posting || job.plannedPromptId.empty()) return false;
  auto known = promptKnown(ctx.withTimeout(std::chrono::seconds(30)), comfy, job.plannedPromptId);
  if (!known || !*known || !**known) return false;
  job.promptId = job.plannedPromptId;
  if (auto st = store.saveJob(job); !st) {
    logLine(vantrel::format("Vantrel 保存执行记录失败（请求 {}）：{}\n", job.request.id, st.error().message()));
    return false;
  }
  return true;
}

}  // namespace

void resumeDurableJobs(const Context& ctx, const DurableDeps& deps) {
  for (DurableJob& job : deps.store.listJobs()) {
    if (ctx.done()) return;
    const std::string& id = job.request.id;
    if (id.empty() || deps.store.hasOutbox(id)) continue;
    if (job.promptId.empty() && !adoptPostedPrompt(ctx, deps.comfy, deps.store, job)) continue;
    executeDurableRequest(ctx, deps, std::move(job.request));
  }
}

}  // namespace vantrel
