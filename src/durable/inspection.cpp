/*
 * Reads a workflow from the request payload, inspects it against ComfyUI while a second thread
 * renews the lease, then posts one body that tells success or failure. The caller's context and a
 * lost lease both end the work through the same child context.
 */
#include "durable/inspection.h"

#include "bridge/endpoints.h"
#include "core/format.h"
#include "core/log.h"
#include "durable/checkpoint.h"
#include "durable/renewal.h"
#include "http/transport_error.h"
#include "workflow/inspect.h"

namespace vantrel {

void executeInspectRequest(const Context& ctx, BridgeClient& bridge, ComfyEndpoint& comfy,
                           const std::string& workflowDir, const BridgeRequest& request) {
  JsonMap body = {{"requestId", request.id}, {"leaseToken", request.leaseToken}, {"status", "succeeded"}};
  Context inspection = ctx.withCancel();
  PromptCheckpoint none;  // an inspection submits nothing
  Result<JsonMap> result = fail("");
  {
    // The callback's copy of the context shares its cancellation, so a lost lease reaches
    // inspectWorkflow below.
    LeaseRenewal renewal(
        none, [inspection](const Error&) { inspection.cancel(); }, bridge, request);
    WorkflowRequest workflow = WorkflowRequest::read(request.payload);
    workflow.refusal = request.payloadRefusal;
    result = inspectWorkflow(inspection, workflow, workflowDir, comfy.objectInfo(), &comfy.savedWorkflows());
    inspection.cancel();
    // Joins the renewal thread, so no renewal runs while the result is being posted.
    renewal.stop();
  }
  if (result) {
    body["result"] = std::move(*result);
  } else {
    body["status"] = "failed";
    body["error"] = http::withoutRequestLine(result.error());
  }
  // The background context lets the answer go out even after ctx has ended.
  if (auto st = submitResultWithRetry(Context::background(), bridge, body); !st) {
    logLine(vantrel::format("Vantrel 结果回传失败（请求 {}）：{}\n", request.id, st.error().message()));
  }
}

}  // namespace vantrel
