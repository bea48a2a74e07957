#include "durable/execute.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "bridge/endpoints.h"
#include "comfy/run.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/checkpoint.h"
#include "durable/renewal.h"
#include "platform/clock.h"

namespace vantrel {

namespace {

void print(std::string line) { logLine(line); }

// Holds the first lease-lost reason; later ones are dropped without waiting.
class LeaseLostQueue {
 public:
  void offer(const Error& reason) {
    std::lock_guard lock(mu_);
    if (!reason_) reason_ = reason;
  }
  std::optional<Error> take() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> reason_;
};

const char* kInterruptedSubmission = "Bridge 在提交 ComfyUI 任务期间中断；为避免重复提交，任务已终止";

}  // namespace

std::string checkpointPromptID(const JsonMap& checkpoint) {
  return firstNonEmpty({stringValue(checkpoint, "promptId"), stringValue(checkpoint, "prompt_id")});
}

JsonMap buildResultBody(const BridgeRequest& request, Result<JsonMap> outcome) {
  JsonMap body = {{"requestId", request.id}, {"leaseToken", request.leaseToken}, {"status", "succeeded"}};
  auto failWith = [&](const std::string& message) {
    body.erase("result");
    body["status"] = "failed";
    body["error"] = message;
  };
  if (!outcome) {
    failWith(outcome.error().message());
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

void executeDurableRequest(const BridgeOptions& options, RecoveryStore& store, BridgeRequest request,
                           Wakeup* outboxReady) {
  const std::string& id = request.id;

  // 1. Without a lease token nothing may be reported about the request.
  if (request.leaseToken.empty()) {
    print(vantrel::format("Vantrel 请求 {} 缺少租约令牌\n", id));
    return;
  }

  // 2. A stored result only takes the new lease token; it is never run again.
  auto replaced = store.replaceOutboxLease(id, request.leaseToken);
  if (!replaced) {
    print(vantrel::format("Vantrel 更新待回传结果失败（请求 {}）：{}\n", id, replaced.error().message()));
    return;
  }
  if (*replaced) {
    if (auto st = store.removeJob(id); !st) {
      print(vantrel::format("Vantrel 更新待回传结果失败（请求 {}）：{}\n", id, st.error().message()));
    }
    return;
  }

  // 3. The job record is on disk before anything reaches ComfyUI.
  DurableJob job{.request = request, .promptId = {}, .createdAt = platform::now(), .updatedAt = {}};
  if (auto loaded = store.loadJob(id)) {
    job.createdAt = loaded->createdAt;
    job.promptId = loaded->promptId;
  }
  if (job.promptId.empty()) job.promptId = checkpointPromptID(request.checkpoint);
  if (auto st = store.saveJob(job); !st) {
    print(vantrel::format("Vantrel 保存执行记录失败（请求 {}）：{}\n", id, st.error().message()));
    return;
  }

  // 4. Where the submission stands.
  const std::string initialState =
      !job.promptId.empty() ? std::string("submitted") : stringValue(request.checkpoint, "state");
  PromptCheckpoint checkpoint(initialState, job.promptId);

  // 5. A lease without a future expiry is confirmed before any work.
  if (request.leaseExpiresAt.isZero() || !request.leaseExpiresAt.after(platform::now())) {
    auto confirmed = updateLease(Context::background(), checkpoint.get(), options, request);
    if (!confirmed) {
      if (leaseWasReplaced(confirmed.error())) {
        print(vantrel::format("Vantrel 请求 {} 已由新租约接管，保留本地恢复记录\n", id));
      } else {
        print(vantrel::format("Vantrel 暂时无法确认请求 {} 的租约：{}\n", id, confirmed.error().message()));
      }
      return;
    }
    request.leaseExpiresAt = confirmed->leaseExpiresAt;
    job.request = request;
    (void)store.saveJob(job);  // the run goes on with the older record
  }

  // 6. Renewal runs beside the work; a lost lease cancels the work.
  Context execution = Context::background().withCancel();
  LeaseLostQueue leaseLost;
  auto onLeaseLost = [&leaseLost, execution](const Error& reason) {
    leaseLost.offer(reason);
    execution.cancel();
  };

  // Reports the checkpoint to the bridge service until it is accepted or the
  // lease is gone; the local record (when asked) is written first, so a
  // recorded prompt id is on disk before the bridge service can know it.
  auto persistCheckpoint = [&](bool saveRecord) -> Status {
    for (;;) {
      std::optional<Error> localError;
      if (saveRecord) {
        if (auto st = store.saveJob(job); !st) localError = st.error();
      }
      auto updated = updateLease(execution, checkpoint.get(), options, request);
      if (!updated && leaseWasReplaced(updated.error())) {
        onLeaseLost(updated.error());
        return std::unexpected(updated.error());
      }
      if (updated) {
        if (localError) {
          print(vantrel::format("Vantrel 保存本地检查点失败（请求 {}）：{}\n", id, localError->message()));
        }
        return {};
      }
      std::vector<Error> errors;
      if (localError) errors.push_back(*localError);
      errors.push_back(updated.error());
      print(vantrel::format("Vantrel 保存执行检查点失败（请求 {}），稍后重试：{}\n", id, join(errors).message()));
      if (auto st = execution.sleep(intervals().checkpointRetry); !st) return st;
    }
  };

  auto onSubmitting = [&]() -> Status {
    checkpoint.setState("submitting");
    return persistCheckpoint(false);
  };
  auto onSubmitted = [&](const std::string& promptId) -> Status {
    job.promptId = promptId;
    job.request.payload = request.payload;  // with the fields discovery added
    checkpoint.set(promptId);
    return persistCheckpoint(true);
  };

  Result<JsonMap> outcome = fail(kInterruptedSubmission);
  {
    LeaseRenewal renewal(checkpoint, onLeaseLost, options, request);

    // 7. A submission that may have reached ComfyUI is never repeated.
    if (!(job.promptId.empty() && initialState == "submitting")) {
      outcome = runComfyRequestFromCheckpoint(execution, store, request.payload, job.promptId, onSubmitting,
                                              onSubmitted, options);
    }

    // 8. Stop the renewal before deciding: no reason can arrive after this.
    execution.cancel();
    renewal.stop();
  }
  if (auto reason = leaseLost.take()) {
    print(vantrel::format("Vantrel 请求 {} 的租约已被替换：{}\n", id, reason->message()));
    return;
  }

  // 9-10. Store the body, then forget the job.
  OutboxItem item{.requestId = id, .body = buildResultBody(request, std::move(outcome)), .createdAt = platform::now()};
  if (auto st = store.saveOutbox(std::move(item)); !st) {
    print(vantrel::format("Vantrel 保存待回传结果失败（请求 {}）：{}\n", id, st.error().message()));
    return;
  }
  if (outboxReady) outboxReady->notify();
  if (auto st = store.removeJob(id); !st) {
    print(vantrel::format("Vantrel 删除执行记录失败（请求 {}）：{}\n", id, st.error().message()));
  }
}

}  // namespace vantrel
