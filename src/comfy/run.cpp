#include "comfy/run.h"

#include <optional>
#include <utility>

#include "comfy/collect.h"
#include "comfy/execution_error.h"
#include "comfy/object_info.h"
#include "comfy/prompt_refusal.h"
#include "comfy/upload.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/text.h"
#include "http/client.h"
#include "http/json_request.h"
#include "http/url.h"
#include "platform/crypto.h"
#include "workflow/discover.h"
#include "workflow/fields.h"
#include "workflow/library.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Consecutive successes without outputs accepted as final.
constexpr int kMaxEmptySuccesses = 10;

struct HistoryStatus {
  std::string text;  // lower case; "" when none
  bool completed = false;
  const Json* messages = nullptr;
  std::size_t outputCount = 0;
};

HistoryStatus readHistoryStatus(const Json& entry) {
  HistoryStatus out;
  const Json* status = member(entry, "status");
  if (status && status->is_object()) {
    out.text = asciiLower(firstNonEmpty({stringValue(*status, "status_str"), stringValue(*status, "status")}));
    const Json* completed = member(*status, "completed");
    out.completed = completed && isTrue(*completed);
    out.messages = member(*status, "messages");
  }
  const Json* outputs = member(entry, "outputs");
  if (outputs && outputs->is_object()) out.outputCount = outputs->size();
  return out;
}

std::string executionMode(const JsonMap& payload) {
  std::string mode = stringValue(payload, "mode");
  return mode.empty() ? "image" : mode;
}

bool hasWorkflowFields(const JsonMap& payload) {
  const Json* fields = member(payload, "workflowFields");
  return fields && fields->is_array() && !fields->empty();
}

Status contextError(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

// Steps up to the submission: load, map, upload, apply. Returns the
// workflow ready to be submitted.
Result<JsonMap> prepareWorkflow(const Context& ctx, JsonMap& payload, std::string_view mode,
                                const BridgeOptions& options) {
  auto workflow = loadWorkflow(ctx, payload, options, objectInfoCache(options.comfy));
  if (!workflow) return std::unexpected(workflow.error());
  // The discovered fields go into the payload so that the request record
  // saved later carries the mapping this run used.
  if (!hasWorkflowFields(payload)) {
    if (!payload.is_object()) payload = JsonMap::object();
    payload["workflowFields"] = discoverWorkflowFields(*workflow, mode);
  }
  if (auto ok = validateWorkflowMediaInputs(*member(payload, "workflowFields"), payload); !ok) {
    return std::unexpected(ok.error());
  }
  auto media = uploadReferences(ctx, options.comfy, payload);
  if (!media) return std::unexpected(media.error());
  if (auto ok = applyWorkflowFields(*workflow, payload, *media); !ok) return std::unexpected(ok.error());
  stripCanvasAnnotationNodes(*workflow);
  return workflow;
}


// Whether ComfyUI's /queue answer lists the prompt as running or pending.
// Each entry is [number, prompt_id, prompt, extra_data, outputs_to_execute].
bool queueHolds(const Json& answer, const std::string& promptId) {
  for (const char* list : {"queue_running", "queue_pending"}) {
    const Json* entries = member(answer, list);
    if (!entries || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      if (!entry.is_array() || entry.size() < 2 || !entry[1].is_string()) continue;
      if (entry[1].get_ref<const std::string&>() == promptId) return true;
    }
  }
  return false;
}

// Asks ComfyUI's queue for the prompt: true or false when it answered,
// nothing when it did not.
std::optional<bool> askQueue(const Context& ctx, const std::string& comfy, const std::string& promptId) {
  Json answer;
  if (!requestJSONContext(ctx, http::comfyHTTPClient(), "GET", comfy + "/queue", nullptr, &answer)) return std::nullopt;
  return queueHolds(answer, promptId);
}

// The history entry under the prompt id when ComfyUI answered (null when
// the answer has none), nothing when it did not answer.
std::optional<Json> askHistory(const Context& ctx, const std::string& url, const std::string& promptId) {
  Json answer;
  if (!requestJSONContext(ctx, http::comfyHTTPClient(), "GET", url, nullptr, &answer)) return std::nullopt;
  const Json* entry = member(answer, promptId);
  return entry && entry->is_object() ? *entry : Json();
}

// Watches for a prompt that ComfyUI no longer knows. The queue is asked
// at most once per queueCheck interval, and only after a history answer
// without the prompt; the prompt counts as lost after two such queue
// answers in a row, with only history answers without it in between.
// Unanswered requests change nothing: an unreachable ComfyUI is not proof.
class LostPromptWatch {
 public:
  // After a history answer with the prompt (finished or not).
  void seen() { misses_ = 0; }
  // After a history answer without the prompt. True when it is lost.
  bool missedInHistory(const Context& ctx, const std::string& comfy, const std::string& promptId) {
    const Clock::time_point now = Clock::now();
    if (lastQueueCheck_ && now - *lastQueueCheck_ < intervals().queueCheck) return false;
    lastQueueCheck_ = now;
    auto queued = askQueue(ctx, comfy, promptId);
    if (!queued) return false;
    if (*queued) {
      misses_ = 0;
      return false;
    }
    return ++misses_ >= 2;
  }

 private:
  std::optional<Clock::time_point> lastQueueCheck_;
  int misses_ = 0;
};

}  // namespace

Result<JsonMap> runComfyRequestFromCheckpoint(const Context& ctx, RecoveryStore& store, JsonMap& payload,
                                              const std::string& promptId,
                                              const std::function<Status()>& onSubmitting,
                                              const std::function<Status(const std::string&)>& onSubmitted,
                                              const BridgeOptions& options) {
  PromptPlan plan{.promptId = promptId, .plannedPromptId = {}, .onSubmitting = onSubmitting, .onPosting = {},
                  .onSubmitted = onSubmitted};
  return runComfyRequest(ctx, store, payload, plan, options);
}

Result<JsonMap> runComfyRequest(const Context& ctx, RecoveryStore& store, JsonMap& payload, const PromptPlan& plan,
                                const BridgeOptions& options) {
  std::string mode = executionMode(payload);
  std::string id = plan.promptId;
  if (id.empty()) {
    auto workflow = prepareWorkflow(ctx, payload, mode, options);
    if (!workflow) return std::unexpected(workflow.error());
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    if (plan.onSubmitting) {
      if (auto ok = plan.onSubmitting(); !ok) return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
    }
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // Nothing may come between this mark and the POST: a crash after it
    // means the prompt may have reached ComfyUI.
    if (plan.onPosting) {
      if (auto ok = plan.onPosting(); !ok) return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
    }
    auto submitted = submitPrompt(ctx, options.comfy, *workflow, plan.plannedPromptId);
    if (!submitted) return std::unexpected(submitted.error());
    id = *submitted;
    if (plan.onSubmitted) {
      if (auto ok = plan.onSubmitted(id); !ok) return fail(wrap("保存 ComfyUI prompt_id 失败", ok.error()));
    }
  }
  auto entry = waitForHistoryContext(ctx, options.comfy, id);
  if (!entry) return std::unexpected(entry.error());
  return collectResult(store, mode, *entry);
}

std::string newPromptID() {
  auto random = platform::randomBytes(16);
  // Without the random source the clock-based id still keeps two prompts apart.
  std::string bytes = random ? *random : platform::randomID();
  bytes.resize(16, '\0');
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = platform::hexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::string> submitPrompt(const Context& ctx, const std::string& comfy, const JsonMap& workflow,
                                 const std::string& plannedPromptId) {
  Json body = Json::object();
  body["prompt"] = workflow;
  body["client_id"] = platform::randomID();
  if (!plannedPromptId.empty()) body["prompt_id"] = plannedPromptId;
  Json answer;
  if (auto ok = requestJSONContext(ctx, http::comfyHTTPClient(), "POST", comfy + "/prompt", &body, &answer); !ok) {
    return fail(promptSubmissionError(ok.error()));
  }
  std::string id = stringValue(answer, "prompt_id");
  if (id.empty()) return fail("ComfyUI 未返回 prompt_id");
  return id;
}

Result<Json> waitForHistoryContext(const Context& ctx, const std::string& comfy, const std::string& promptId) {
  const Clock::time_point deadline = Clock::now() + intervals().historyDeadline;
  const std::string url = comfy + "/history/" + http::escapePathSegment(promptId);
  int emptySuccesses = 0;
  LostPromptWatch watch;
  while (true) {
    if (Clock::now() >= deadline) return fail("ComfyUI 任务超时");
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // A failed query (ComfyUI restarting, a bad answer) is not the prompt's
    // failure: the wait goes on and the counter stays as it is.
    std::optional<Json> entry = askHistory(ctx, url, promptId);
    if (entry && entry->is_object()) {
      watch.seen();
      auto finished = completedHistory(*entry);
      if (!finished) return std::unexpected(finished.error());
      if (*finished) return *entry;
      if (historyCompletedWithoutOutputs(*entry)) {
        if (++emptySuccesses >= kMaxEmptySuccesses) {
          return fail("ComfyUI 工作流已完成，但没有返回可下载产物；请检查启用的输出节点");
        }
      } else {
        emptySuccesses = 0;
      }
    } else if (entry && watch.missedInHistory(ctx, comfy, promptId)) {
      return fail(vantrel::format("ComfyUI 丢失了任务 {}：它的队列和历史记录里都已没有这个任务，可能是 ComfyUI 重启过",
                                  promptId));
    }
    if (auto ok = ctx.sleep(intervals().historyPause); !ok) return std::unexpected(ok.error());
  }
}

Result<bool> locateSubmittedPrompt(const Context& ctx, const std::string& comfy, const std::string& promptId) {
  const Clock::time_point deadline = Clock::now() + intervals().historyDeadline;
  const std::string url = comfy + "/history/" + http::escapePathSegment(promptId);
  while (true) {
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // Queue first: a prompt only ever moves from the queue to the history,
    // so asking in this order cannot miss one that finishes in between.
    if (auto queued = askQueue(ctx, comfy, promptId)) {
      if (*queued) return true;
      if (auto entry = askHistory(ctx, url, promptId)) return entry->is_object();
    }
    if (Clock::now() >= deadline) return false;
    if (auto ok = ctx.sleep(intervals().historyPause); !ok) return std::unexpected(ok.error());
  }
}

Result<bool> completedHistory(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  if (status.text == "error" || status.text == "failed") {
    if (status.messages) {
      if (auto told = describeExecutionFailure(*status.messages)) {
        return fail(vantrel::format("ComfyUI 工作流执行失败：{}", *told));
      }
    }
    std::string detail = status.messages ? stringValue(*status.messages) : std::string();
    if (detail.empty()) detail = status.text;
    return fail(vantrel::format("ComfyUI 工作流执行失败：{}", leadingCharacters(detail, 500)));
  }
  if (status.outputCount == 0) return false;
  return status.text.empty() || status.text == "success" || status.completed;
}

bool historyCompletedWithoutOutputs(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  return status.text == "success" && status.outputCount == 0;
}

}  // namespace vantrel
