#include "workflow/graph.h"

namespace vantrel {

JsonMap discoverWorkflowGraph(const Json&) { return JsonMap::object(); }

}  // namespace vantrel
