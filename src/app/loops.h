// The long-lived loops of the worker besides the output server. Each runs
// until its context ends (in production: never) and reports its own
// failures on standard error; none ever stops on an error.
#pragma once

#include "bridge/request.h"
#include "core/context.h"
#include "core/json.h"
#include "core/options.h"
#include "core/wakeup.h"
#include "store/store.h"

namespace vantrel {

// Heartbeat: one beat at once, then one per heartbeat interval, counted from
// the end of the first beat.
void heartbeatLoop(const Context& ctx, const BridgeOptions& options);
// The capabilities object of one beat; the ComfyUI probe's outcome goes to
// *comfyProbe when given (unset when the workflow listing failed first).
[[nodiscard]] Result<JsonMap> bridgeCapabilities(const BridgeOptions& options, Status* comfyProbe = nullptr);
// Whether ComfyUI answers GET /system_stats with 2xx within 5 s.
bool checkComfyUI(const std::string& comfy);
// The same probe, with the reason when it fails (a transfer failure or the
// HTTP status).
Status probeComfyUI(const std::string& comfy);

// Polls the inspect queue and answers one request at a time.
void inspectLoop(const Context& ctx, const BridgeOptions& options);
void executeInspectRequest(const BridgeOptions& options, const BridgeRequest& request);

// Polls the execute queue and runs each leased request to its end. While
// ComfyUI is not known to be up (at the start, or after a probe or a
// request found it not running) it polls nothing and probes ComfyUI every
// comfyProbe interval instead.
void executeLoop(const Context& ctx, const BridgeOptions& options, RecoveryStore& store, Wakeup* outboxReady);

}  // namespace vantrel
