// The long-lived loops of the worker besides the output server. Each runs
// until its context ends (in production: never) and reports its own
// failures on standard error; none ever stops on an error.
#pragma once

#include <string>

#include "bridge/client.h"
#include "bridge/request.h"
#include "comfy/endpoint.h"
#include "comfy/events.h"
#include "core/context.h"
#include "core/json.h"
#include "core/wakeup.h"
#include "status/console_status.h"
#include "store/output_address.h"
#include "store/store.h"

namespace vantrel {

// What the loops talk to and read: made once at start-up, outliving every
// loop. Shared by all of them.
struct WorkerPeers {
  BridgeClient& bridge;
  ComfyEndpoint& comfy;
  std::string workflowDir;  // the option as given; empty means ./workflows
  ConsoleStatus& console;   // where the loops tell what they meet
  OutputServerAddress outputs{};  // where the collected outputs are served
  ComfyEventStream* events = nullptr;  // ComfyUI's event stream, when there is one
};

// Heartbeat: one beat at once, then one per heartbeat interval, counted from
// the end of the first beat.
void heartbeatLoop(const Context& ctx, const WorkerPeers& peers);
// The capabilities object of one beat; the ComfyUI probe's outcome goes to
// *comfyProbe when given (unset when the workflow listing failed first).
[[nodiscard]] Result<JsonMap> bridgeCapabilities(const WorkerPeers& peers, Status* comfyProbe = nullptr);

// Polls the inspect queue and answers one request at a time.
void inspectLoop(const Context& ctx, const WorkerPeers& peers);

// Polls the execute queue and runs each leased request to its end. While
// ComfyUI is not known to be up (at the start, or after a probe or a
// request found it not running) it polls nothing and probes ComfyUI every
// comfyProbe interval instead.
void executeLoop(const Context& ctx, const WorkerPeers& peers, RecoveryStore& store, Wakeup* outboxReady);

}  // namespace vantrel
