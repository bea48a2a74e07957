#include "app/loops.h"

#include <chrono>

#include "app/console_status.h"
#include "bridge/endpoints.h"
#include "comfy/object_info.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/checkpoint.h"
#include "durable/execute.h"
#include "durable/renewal.h"
#include "http/client.h"
#include "platform/path.h"
#include "workflow/inspect.h"
#include "workflow/library.h"

namespace vantrel {

namespace {

void beat(const BridgeOptions& options) {
  ConsoleStatus& console = consoleStatus();
  Status probe;
  auto capabilities = bridgeCapabilities(options, &probe);
  if (!capabilities) {
    console.loopOutcome("capabilities",
                        vantrel::format("Vantrel 能力扫描失败：{}\n", capabilities.error().message()));
    return;
  }
  console.loopOutcome("capabilities", std::nullopt);
  console.comfyOutcome(options.comfy, probe);
  Status sent = sendHeartbeat(options, *capabilities);
  console.bridgeOutcome("heartbeat", options.server, sent, [](const Error& err) {
    return vantrel::format("Vantrel 心跳失败：{}\n", err.message());
  });
}

}  // namespace

Status probeComfyUI(const std::string& comfy) {
  // A client of its own: the probe must stay short whatever the shared
  // clients' limits are.
  static http::Client probe(http::ClientConfig{.timeout = std::chrono::seconds(5)});
  http::Request request{.method = "GET", .url = comfy + "/system_stats", .headers = {}, .body = {}};
  auto stream = probe.open(Context::background(), request);
  if (!stream) {
    // When it answers again it may have restarted with other custom nodes.
    objectInfoCache(comfy).noteUnreachable();
    return std::unexpected(stream.error());
  }
  int status = (*stream)->status();
  (*stream)->cancel();  // the body is not read
  if (status < 200 || status > 299) return fail(vantrel::format("ComfyUI 的 /system_stats 回应 HTTP {}", status));
  return {};
}

bool checkComfyUI(const std::string& comfy) { return probeComfyUI(comfy).has_value(); }

Result<JsonMap> bridgeCapabilities(const BridgeOptions& options, Status* comfyProbe) {
  auto workflows = listWorkflowFiles(options);
  if (!workflows) return std::unexpected(workflows.error());
  JsonMap capabilities = JsonMap::object();
  capabilities["comfyUrl"] = options.comfy;
  capabilities["workflowDir"] = platform::pathToUtf8(workflowRoot(options));
  Status probe = probeComfyUI(options.comfy);
  capabilities["comfyOnline"] = probe.has_value();
  if (comfyProbe) *comfyProbe = std::move(probe);
  capabilities["workflows"] = workflows->is_array() ? std::move(*workflows) : Json::array();
  return capabilities;
}

void heartbeatLoop(const Context& ctx, const BridgeOptions& options) {
  const Duration period = intervals().heartbeat;
  if (ctx.done()) return;
  beat(options);
  // The ticker starts when the first beat has ended: a first beat slowed by
  // a hanging ComfyUI probe does not shorten the gap to the second.
  Clock::time_point next = Clock::now();
  while (true) {
    // The period is kept by the clock, not measured from the end of a beat;
    // beats missed during a slow one are not made up.
    next += period;
    if (next < Clock::now()) next = Clock::now();
    if (!ctx.sleep(next - Clock::now())) return;
    beat(options);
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
    consoleStatus().bridgeOutcome("inspect", options.server, polled ? Status{} : std::unexpected(polled.error()),
                                  [](const Error& err) {
                                    return vantrel::format("Vantrel 工作流检查失败：{}\n", err.message());
                                  });
    if (!polled) {
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeInspectRequest(options, **polled);
  }
}

void executeLoop(const Context& ctx, const BridgeOptions& options, RecoveryStore& store, Wakeup* outboxReady) {
  while (!ctx.done()) {
    auto polled = pollRequest(options, &store, "execute");
    consoleStatus().bridgeOutcome("execute", options.server, polled ? Status{} : std::unexpected(polled.error()),
                                  [](const Error& err) { return vantrel::format("Vantrel: {}\n", err.message()); });
    if (!polled) {
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeDurableRequest(options, store, std::move(**polled), outboxReady);
  }
}

}  // namespace vantrel
