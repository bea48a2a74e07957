#include "workflow/discover.h"

namespace vantrel {

Json discoverWorkflowFields(const JsonMap&, std::string_view) { return Json::array(); }
PromptTarget findWorkflowPromptTarget(const JsonMap&, const std::vector<std::string>&) { return {}; }
bool isPromptCandidate(std::string_view, std::string_view, std::string_view) { return false; }
std::string discoveredFieldType(std::string_view, const Json&, std::string_view) { return "TEXT"; }
std::string mediaValueType(const Json&) { return {}; }
bool mediaFieldName(std::string_view, std::string_view) { return false; }
std::string discoveredDynamicSource(std::string_view, std::string_view, std::string_view) { return {}; }
std::string discoveredNamedDynamicSource(std::string_view, std::string_view) { return {}; }
bool isWorkflowLink(const Json&) { return false; }

}  // namespace vantrel
