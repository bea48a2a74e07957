#include "workflow/fields.h"

namespace vantrel {

bool isPromptWorkflowField(const Json&) { return false; }
std::string normalizedWorkflowFieldSource(const Json&) { return {}; }
long long workflowSourceIndex(const Json&) { return 0; }
bool emptyWorkflowValue(const Json&) { return true; }

Status validateWorkflowMediaInputs(const Json&, const JsonMap&) { return fail("not implemented yet"); }

Status applyWorkflowFields(JsonMap&, const JsonMap&, const MediaMapping&) { return fail("not implemented yet"); }

}  // namespace vantrel
