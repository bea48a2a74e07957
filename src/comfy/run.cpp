#include "comfy/run.h"

#include <utility>

#include "comfy/collect.h"
#include "comfy/text_limit.h"
#include "comfy/upload.h"
#include "core/format.h"
#include "core/intervals.h"
#include "http/client.h"
#include "http/json_request.h"
#include "http/url.h"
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

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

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
  auto workflow = loadWorkflow(ctx, payload, options);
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

}  // namespace

Result<JsonMap> runComfyRequestFromCheckpoint(const Context& ctx, RecoveryStore& store, JsonMap& payload,
                                              const std::string& promptId,
                                              const std::function<Status()>& onSubmitting,
                                              const std::function<Status(const std::string&)>& onSubmitted,
                                              const BridgeOptions& options) {
  std::string mode = executionMode(payload);
  std::string id = promptId;
  if (id.empty()) {
    auto workflow = prepareWorkflow(ctx, payload, mode, options);
    if (!workflow) return std::unexpected(workflow.error());
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    if (onSubmitting) {
      if (auto ok = onSubmitting(); !ok) return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
    }
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    auto submitted = submitPrompt(ctx, options.comfy, *workflow);
    if (!submitted) return std::unexpected(submitted.error());
    id = *submitted;
    if (onSubmitted) {
      if (auto ok = onSubmitted(id); !ok) return fail(wrap("保存 ComfyUI prompt_id 失败", ok.error()));
    }
  }
  auto entry = waitForHistoryContext(ctx, options.comfy, id);
  if (!entry) return std::unexpected(entry.error());
  return collectResult(store, mode, *entry);
}

Result<std::string> submitPrompt(const Context& ctx, const std::string& comfy, const JsonMap& workflow) {
  Json body = Json::object();
  body["prompt"] = workflow;
  body["client_id"] = randomID();
  Json answer;
  if (auto ok = requestJSONContext(ctx, http::comfyHTTPClient(), "POST", comfy + "/prompt", &body, &answer); !ok) {
    return fail(wrap("ComfyUI 提交工作流失败", ok.error()));
  }
  std::string id = stringValue(answer, "prompt_id");
  if (id.empty()) return fail("ComfyUI 未返回 prompt_id");
  return id;
}

Result<Json> waitForHistoryContext(const Context& ctx, const std::string& comfy, const std::string& promptId) {
  const Clock::time_point deadline = Clock::now() + intervals().historyDeadline;
  const std::string url = comfy + "/history/" + http::escapePathSegment(promptId);
  int emptySuccesses = 0;
  while (true) {
    if (Clock::now() >= deadline) return fail("ComfyUI 任务超时");
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // A failed query (ComfyUI restarting, a bad answer) is not the prompt's
    // failure: the wait goes on and the counter stays as it is.
    Json answer;
    bool answered = requestJSONContext(ctx, http::comfyHTTPClient(), "GET", url, nullptr, &answer).has_value();
    const Json* entry = answered ? member(answer, promptId) : nullptr;
    if (entry && entry->is_object()) {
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
    }
    if (auto ok = ctx.sleep(intervals().historyPause); !ok) return std::unexpected(ok.error());
  }
}

Result<bool> completedHistory(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  if (status.text == "error" || status.text == "failed") {
    std::string detail = status.messages ? stringValue(*status.messages) : std::string();
    if (detail.empty()) detail = status.text;
    return fail(vantrel::format("ComfyUI 工作流执行失败：{}", leadingChars(detail, 500)));
  }
  if (status.outputCount == 0) return false;
  return status.text.empty() || status.text == "success" || status.completed;
}

bool historyCompletedWithoutOutputs(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  return status.text == "success" && status.outputCount == 0;
}

}  // namespace vantrel
