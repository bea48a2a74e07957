#include "app/loops.h"

#include <chrono>

#include "bridge/endpoints.h"
#include "comfy/availability.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "durable/execute.h"
#include "durable/inspection.h"
#include "platform/path.h"
#include "workflow/library.h"

namespace vantrel {

namespace {

void beat(const WorkerPeers& peers) {
  ConsoleStatus& console = peers.console;
  Status probe;
  auto capabilities = bridgeCapabilities(peers, &probe);
  if (!capabilities) {
    console.loopOutcome("capabilities",
                        vantrel::format("Vantrel 能力扫描失败：{}\n", capabilities.error().message()));
    return;
  }
  console.loopOutcome("capabilities", std::nullopt);
  console.workflowsOffered((*capabilities)["workflows"]);
  console.comfyOutcome(peers.comfy.address(), probe);
  // Not cut short by the loop's end: a beat under way is finished.
  Status sent = sendHeartbeat(Context::background(), peers.bridge, *capabilities);
  console.bridgeOutcome("heartbeat", peers.bridge.server(), sent, [](const Error& err) {
    return vantrel::format("Vantrel 心跳失败：{}\n", err.message());
  });
}

// Nothing is leased for a ComfyUI that is not running: the service keeps
// the request queued meanwhile (the heartbeat tells it ComfyUI is offline),
// and the loop probes every comfyProbe interval to poll again soon after
// ComfyUI answers. The console follows these probes as it follows the
// heartbeat's.
bool comfyReady(const Context& ctx, const WorkerPeers& peers) {
  ComfyAvailability& comfy = peers.comfy.availability();
  if (comfy.up()) return true;
  return comfy
      .waitUntilUp(ctx, std::nullopt,
                   [&](const Status& probe) { peers.console.comfyOutcome(peers.comfy.address(), probe); })
      .has_value();
}

}  // namespace

Result<JsonMap> bridgeCapabilities(const WorkerPeers& peers, Status* comfyProbe) {
  JsonMap workflows = VANTREL_TRY(listWorkflowFiles(peers.workflowDir));
  JsonMap capabilities = JsonMap::object();
  capabilities["comfyUrl"] = peers.comfy.address();
  capabilities["workflowDir"] = platform::pathToUtf8(workflowRoot(peers.workflowDir));
  Status probe = peers.comfy.availability().probe();
  capabilities["comfyOnline"] = probe.has_value();
  // ComfyUI's saved workflows beside the directory's: asked while it
  // answers, the last list offered while it does not.
  ComfySavedWorkflows& saved = peers.comfy.savedWorkflows();
  if (probe) (void)saved.refresh(Context::background().withTimeout(std::chrono::seconds(10)));
  if (comfyProbe) *comfyProbe = std::move(probe);
  if (!workflows.is_array()) workflows = Json::array();
  for (Json& entry : saved.offered()) workflows.push_back(std::move(entry));
  capabilities["workflows"] = std::move(workflows);
  return capabilities;
}

void heartbeatLoop(const Context& ctx, const WorkerPeers& peers) {
  const Duration period = intervals().heartbeat;
  if (ctx.done()) return;
  beat(peers);
  // The ticker starts when the first beat has ended: a first beat slowed by
  // a hanging ComfyUI probe does not shorten the gap to the second.
  Clock::time_point next = Clock::now();
  while (true) {
    // The period is kept by the clock, not measured from the end of a beat;
    // beats missed during a slow one are not made up.
    next += period;
    if (next < Clock::now()) next = Clock::now();
    if (!ctx.sleep(next - Clock::now())) return;
    beat(peers);
  }
}

void inspectLoop(const Context& ctx, const WorkerPeers& peers) {
  while (!ctx.done()) {
    // Not cut short by the loop's end: a cancelled poll would read as a
    // failure of the service.
    auto polled = pollRequest(Context::background(), peers.bridge, nullptr, "inspect");
    peers.console.bridgeOutcome("inspect", peers.bridge.server(),
                                polled ? Status{} : std::unexpected(polled.error()), [](const Error& err) {
                                  return vantrel::format("Vantrel 工作流检查失败：{}\n", err.message());
                                });
    if (!polled) {
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) executeInspectRequest(ctx, peers.bridge, peers.comfy, peers.workflowDir, **polled);
  }
}

void executeLoop(const Context& ctx, const WorkerPeers& peers, RecoveryStore& store, Wakeup* outboxReady) {
  while (!ctx.done()) {
    if (!comfyReady(ctx, peers)) continue;
    auto polled = pollRequest(Context::background(), peers.bridge, &store, "execute");
    peers.console.bridgeOutcome("execute", peers.bridge.server(),
                                polled ? Status{} : std::unexpected(polled.error()),
                                [](const Error& err) { return vantrel::format("Vantrel: {}\n", err.message()); });
    if (!polled) {
      (void)ctx.sleep(intervals().pollRetry);
      continue;
    }
    if (*polled) {
      const DurableDeps deps{.bridge = peers.bridge,
                             .comfy = peers.comfy,
                             .store = store,
                             .workflowDir = peers.workflowDir,
                             .outboxReady = outboxReady,
                             .progress = &peers.console.jobs(),
                             .outputs = peers.outputs,
                             .events = peers.events,
                             .cancels = &peers.console.cancels()};
      executeDurableRequest(ctx, deps, std::move(**polled));
    }
  }
}

}  // namespace vantrel
