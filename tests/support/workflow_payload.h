// Field application as a payload that carries its own mapping asks for it,
// for the tests that describe a run by its payload.
#pragma once

#include "core/json.h"
#include "workflow/fields.h"
#include "workflow/request.h"

namespace vantrel::testing {

// applyWorkflowFields with the payload's `workflowFields` (none when absent).
inline Status applyFromPayload(JsonMap& workflow, const Json& payload, const MediaMapping& media) {
  const Json* fields = member(payload, "workflowFields");
  return applyWorkflowFields(workflow, fields ? *fields : Json(), WorkflowRequest::read(payload), media);
}

}  // namespace vantrel::testing
