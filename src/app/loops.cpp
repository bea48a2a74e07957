#include "app/loops.h"

#include <chrono>

#include "bridge/endpoints.h"
#include "comfy/object_info.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/checkpoint.h"
#include "durable/execute.h"
#include "durable/renewal.h"
#include "http/client.h"
#include "http/json_request.h"
#include "platform/path.h"
#include "workflow/inspect.h"
#include "workflow/library.h"

namespace vantrel {

namespace {

void beat(const BridgeOptions& options) {
  auto capabilities = bridgeCapabilities(options);
  if (!capabilities) {
    logLine(vantrel::format("Vantrel 能力扫描失败：{}\n", capabilities.error().message()));
    return;
  }
  Json body = {{"capabilities", std::move(*capabilities)}};
  if (auto st = requestBridgeJSONContext(Context::background(), "POST", options.server + "/api/bridge/comfy/heartbeat",
                                         &body, options, nullptr);
      !st) {
    logLine(vantrel::format("Vantrel 心跳失败：{}\n", st.error().message()));
  }
}

}  // namespace

bool checkComfyUI(const std::string& comfy) {
  // A client of its own: the probe must stay short whatever the shared
  // clients' limits are.
  static http::Client probe(http::ClientConfig{.timeout = std::chrono::seconds(5)});
  http::Request request{.method = "GET", .url = comfy + "/system_stats", .headers = {}, .body = {}};
  auto stream = probe.open(Context::background(), request);
  if (!stream) {
    // When it answers again it may have restarted with other custom nodes.
    objectInfoCache(comfy).noteUnreachable();
    return false;
  }
  int status = (*stream)->status();
  (*stream)->cancel();  // the body is not read
  return status >= 200 && status <= 299;
}

Result<JsonMap> bridgeCapabilities(const BridgeOptions& options) {
  auto workflows = listWorkflowFiles(options);
  if (!workflows) return std::unexpected(workflows.error());
  JsonMap capabilities = JsonMap::object();
  capabilities["comfyUrl"] = options.comfy;
  capabilities["workflowDir"] = platform::pathToUtf8(workflowRoot(options));
  capabilities["comfyOnline"] = checkComfyUI(options.comfy);
  capabilities["workflows"] = workflows->is_array() ? std::move(*workflows) : Json::array();
  return capabilities;
}

void heartbeatLoop(const Context& ctx, const BridgeOptions& options) {
  const Duration period = intervals().heartbeat;
  Clock::time_point next = Clock::now();
  while (!ctx.done()) {
    beat(options);
    // The period is kept by the clock, not measured from the end of a beat;
    // beats missed during a slow one are not made up.
    next += period;
    if (next < Clock::now()) next = Clock::now();
    if (!ctx.sleep(next - Clock::now())) return;
  }
}

void executeInspectRequest(const BridgeOptions& options, const BridgeRequest& request) {
  JsonMap body = {{"requestId", request.id}, {"leaseToken", request.leaseToken}, {"status", "succeeded"}};
  Context inspection = Context::background().withCancel();
  PromptCheckpoint none;  // an inspection submits nothing
  Result<JsonMap> result = fail("");
  {
    LeaseRenewal renewal(
        none, [inspection](const Error&) { inspection.cancel(); }, options, request);
    result = inspectWorkflow(inspection, request.payload, options, objectInfoCache(options.comfy));
    inspection.cancel();
    renewal.stop();
  }
  if (result) {
    body["result"] = std::move(*result);
  } else {
    body["status"] = "failed";
    body["error"] = result.error().message();
  }
  if (auto st = submitResultWithRetry(options, body); !st) {
    logLine(vantrel::format("Vantrel 结果回传失败（请求 {}）：{}\n", request.id, st.error().message()));
  }
}

void inspectLoop(const Context& ctx, const BridgeOptions& options) {
  while (!ctx.done()) {
    auto polled = pollRequest(options, nullptr, "inspect");
    if (!polled) {
      logLine(vantrel::format("Vantrel 工作流检查失败：{}\n", polled.error().message()));
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeInspectRequest(options, **polled);
  }
}

void executeLoop(const Context& ctx, const BridgeOptions& options, RecoveryStore& store, Wakeup* outboxReady) {
  while (!ctx.done()) {
    auto polled = pollRequest(options, &store, "execute");
    if (!polled) {
      logLine(vantrel::format("Vantrel: {}\n", polled.error().message()));
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeDurableRequest(options, store, std::move(**polled), outboxReady);
  }
}

}  // namespace vantrel
