// What tells one job from another on the status page: the prompt text, the
// workflow's name, the picture's size and the mode, read from the workflow
// as it is about to be submitted. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "workflow/request.h"

namespace vantrel {

struct JobIdentity {
  std::string prompt;    // the mapped prompt field's text, its first 80 characters
  std::string workflow;  // the file id, else the first output node's title; "" when neither
  long long width = 0;   // 0 when the workflow sets none
  long long height = 0;
  std::string mode;
};

// From the applied API workflow, the field mapping it was applied with and
// the request.
JobIdentity identifyJob(const JsonMap& workflow, const std::vector<FieldRecord>& fields, const WorkflowRequest& request);

}  // namespace vantrel
