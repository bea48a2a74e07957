// Answering a workflow inspection: the API workflow, its editable fields and
// a summary of its node graph.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/options.h"

namespace vantrel {

// {workflowJson, fields, workflowGraph (only when not empty)} for the
// payload's workflow. `ctx` cancels the node-definition fetch of a canvas
// workflow.
[[nodiscard]] Result<JsonMap> inspectWorkflow(const Context& ctx, const JsonMap& payload, const BridgeOptions& options);

}  // namespace vantrel
