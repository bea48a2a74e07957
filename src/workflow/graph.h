// Summary of a canvas workflow's node graph for inspection: its nodes (id,
// title, class) in canvas order and which node feeds which.
//
// Pure: keeps no state and does not change its input. Never fails or
// throws; elements of unexpected shape are skipped.
#pragma once

#include "core/json.h"

namespace vantrel {

// {"nodes": [{id, title, classType}...], "edges": [{from, to}...]} for a
// canvas-form workflow as loaded, before conversion. An empty object when
// there is no summary (an API-form workflow, or no node with an id): the
// caller leaves the summary out then.
JsonMap discoverWorkflowGraph(const Json& workflowAsFound);

}  // namespace vantrel
