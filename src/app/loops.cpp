#include "app/loops.h"

#include <chrono>

#include "status/console_status.h"
#include "bridge/endpoints.h"
#include "comfy/availability.h"
#include "comfy/object_info.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/checkpoint.h"
#include "durable/execute.h"
#include "durable/renewal.h"
#include "http/client.h"
#include "http/transport_error.h"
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
  console.workflowsOffered((*capabilities)["workflows"]);
  console.comfyOutcome(options.comfy, probe);
  Status sent = sendHeartbeat(options, *capabilities);
  console.bridgeOutcome("heartbeat", options.server, sent, [](const Error& err) {
    return vantrel::format("Vantrel 心跳失败：{}\n", err.message());
  });
}

// Nothing is leased for a ComfyUI that is not running: the service keeps
// the request queued meanwhile (the heartbeat tells it ComfyUI is offline),
// and the loop probes every comfyProbe interval to poll again soon after
// ComfyUI answers. The console follows these probes as it follows the
// heartbeat's.
bool comfyReady(const Context& ctx, const BridgeOptions& options) {
  ComfyAvailability& comfy = comfyAvailability(options.comfy);
  if (comfy.up()) return true;
  return comfy
      .waitUntilUp(ctx, std::nullopt, [&](const Status& probe) { consoleStatus().comfyOutcome(options.comfy, probe); })
      .has_value();
}

}  // namespace

Status probeComfyUI(const std::string& comfy) { return comfyAvailability(comfy).probe(); }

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
    body["error"] = http::withoutRequestLine(result.error());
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
    if (!comfyReady(ctx, options)) continue;
    auto polled = pollRequest(options, &store, "execute");
    consoleStatus().bridgeOutcome("execute", options.server, polled ? Status{} : std::unexpected(polled.error()),
                                  [](const Error& err) { return vantrel::format("Vantrel: {}\n", err.message()); });
    if (!polled) {
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeDurableRequest(options, store, std::move(**polled), outboxReady, &consoleStatus().jobs());
  }
}

}  // namespace vantrel
