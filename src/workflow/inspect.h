// Answering a workflow inspection: the API workflow, its editable fields and
// a summary of its node graph.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "workflow/library.h"
#include "workflow/request.h"

namespace vantrel {

// {workflowJson, fields, workflowGraph (only when not empty)} for the
// request's workflow, its fields discovered for its capability. `ctx` cancels the node-definition lookup of a canvas
// workflow. A workflow saved in ComfyUI comes from `saved`.
[[nodiscard]] Result<JsonMap> inspectWorkflow(const Context& ctx, const WorkflowRequest& request,
                                              std::string_view workflowDir, NodeDefinitions& definitions,
                                              SavedWorkflows* saved = nullptr);

}  // namespace vantrel
