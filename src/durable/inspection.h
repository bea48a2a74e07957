// Answering one leased inspection: the workflow's fields and graph, with
// its lease kept alive meanwhile. An inspection never touches the store.
#pragma once

#include <string>

#include "bridge/client.h"
#include "bridge/request.h"
#include "comfy/endpoint.h"
#include "core/context.h"

namespace vantrel {

// Answers one inspection, loading a named workflow from below
// `workflowDir`. `ctx` (the loop's) ends the inspection when it ends, as a
// lost lease does; the result is posted all the same.
void executeInspectRequest(const Context& ctx, BridgeClient& bridge, ComfyEndpoint& comfy,
                           const std::string& workflowDir, const BridgeRequest& request);

}  // namespace vantrel
