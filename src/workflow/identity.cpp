/*
 * Gathers what describes a job from the workflow, its field records and the request. identifyJob
 * takes the mode and workflow id straight from the request, finds the prompt through the mapping
 * or a text encoder, and walks the nodes in sortedNodeIDs order for a fallback title and the size.
 * Missing pieces stay empty or zero instead of failing.
 */
#include "workflow/identity.h"

#include <algorithm>

#include "core/text.h"
#include "workflow/fields.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

constexpr std::size_t kPromptCharacters = 80;

// A shorter byte length means characters were dropped, so the ellipsis appears only on text longer
// than the limit.
std::string cut(const std::string& text) {
  std::string head(leadingCharacters(text, kPromptCharacters));
  return head.size() < text.size() ? head + "…" : head;
}

// Null when the node, its inputs or the named input is missing, so callers need a single test.
const Json* input(const JsonMap& workflow, const std::string& node, const std::string& name) {
  const Json* entry = member(workflow, node);
  const Json* inputs = entry ? member(*entry, "inputs") : nullptr;
  return inputs ? member(*inputs, name) : nullptr;
}

// The text of the first mapped prompt field; without one, the first text
// encoder's text.
std::string promptText(const JsonMap& workflow, const std::vector<FieldRecord>& fields) {
  for (const FieldRecord& record : fields) {
    // The input name is wrapped in a small record to reuse the prompt word rule, so a record
    // without a prompt binding still counts when its input is called "text".
    if (record.source != "prompt" && !isPromptWorkflowField(Json{{"fieldName", record.input}})) continue;
    // A prompt input fed by a link holds an array; the search then moves on to the next record.
    if (const Json* value = input(workflow, record.node, record.input); value && value->is_string() && !value->empty()) {
      return value->get<std::string>();
    }
  }
  for (const std::string& id : sortedNodeIDs(workflow)) {
    const std::string type = stringValue(workflow[id], "class_type");
    // Matches anywhere in the class name, as in CLIPTextEncode, and is case-sensitive.
    if (type.find("TextEncode") == std::string::npos) continue;
    if (const Json* value = input(workflow, id, "text"); value && value->is_string()) return value->get<std::string>();
  }
  return {};
}

bool isOutputClass(const std::string& type) {
  return type.starts_with("Save") || type.starts_with("Preview") || type.find("VideoCombine") != std::string::npos;
}

}  // namespace

JobIdentity identifyJob(const JsonMap& workflow, const std::vector<FieldRecord>& fields, const WorkflowRequest& request) {
  JobIdentity identity;
  identity.prompt = cut(trimSpace(promptText(workflow, fields)));
  identity.mode = request.mode;
  identity.workflow = request.workflowId;
  for (const std::string& id : sortedNodeIDs(workflow)) {
    const Json& node = workflow[id];
    const std::string type = stringValue(node, "class_type");
    // An output node whose title is empty leaves the name empty, so the next output node is tried.
    if (identity.workflow.empty() && isOutputClass(type)) {
      if (const Json* meta = member(node, "_meta")) identity.workflow = stringValue(*meta, "title");
    }
    const Json* width = input(workflow, id, "width");
    const Json* height = input(workflow, id, "height");
    // Both sizes come from one node and must be literal numbers; a linked width skips the node. A
    // width of 0 lets a later node replace the pair.
    if (identity.width == 0 && width && height && width->is_number() && height->is_number()) {
      // Clamping before the cast keeps it defined for huge values; -5 becomes 0 and 1024.7 becomes
      // 1024.
      identity.width = static_cast<long long>(std::clamp(width->get<double>(), 0.0, 1e9));
      identity.height = static_cast<long long>(std::clamp(height->get<double>(), 0.0, 1e9));
    }
  }
  return identity;
}

}  // namespace vantrel
