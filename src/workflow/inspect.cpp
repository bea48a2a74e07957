/*
 * Builds the answer to an inspection in one pass: load the workflow, bring it to API form, refuse
 * it when no node is executable, then derive the fields and the graph summary.
 */
#include "workflow/inspect.h"

#include "workflow/discover.h"
#include "workflow/graph.h"
#include "workflow/library.h"

namespace vantrel {

Result<JsonMap> inspectWorkflow(const Context& ctx, const WorkflowRequest& request, std::string_view workflowDir,
                                NodeDefinitions& definitions, SavedWorkflows* saved) {
  // May borrow from the request's inline JSON, so `request` has to stay alive while `found` is
  // used.
  const WorkflowSource found = VANTREL_TRY(loadWorkflowSource(ctx, workflowDir, request, saved));
  auto workflow = normalizeWorkflow(ctx, definitions, found.get());
  if (!workflow) return workflow;
  if (!isComfyAPIWorkflow(*workflow)) return fail("未找到可执行的 ComfyUI API 节点");

  JsonMap result = JsonMap::object();
  result["fields"] = discoverWorkflowFields(*workflow, request.capability);
  // A canvas workflow is summarised from its canvas form.
  JsonMap graph = discoverWorkflowGraph(found.get());
  if (graph.is_object() && !graph.empty()) result["workflowGraph"] = std::move(graph);
  // Moved last, since field discovery above reads the same object.
  result["workflowJson"] = std::move(*workflow);
  return result;
}

}  // namespace vantrel
