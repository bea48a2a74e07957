/*
 * Reads a loosely typed JSON payload into a WorkflowRequest without ever reporting an error:
 * entries of the wrong shape are skipped or fall back to defaults. The inline workflow, override
 * values and references are kept as pointers into the payload, so the payload must outlive the
 * request and stay unmodified.
 */
#include "workflow/request.h"

#include "workflow/fields.h"

namespace vantrel {

namespace {

const Json* present(const JsonMap& payload, std::string_view key) {
  const Json* value = member(payload, key);
  return value && !value->is_null() ? value : nullptr;
}

// Only a literal false counts; absent, null, 0 or "false" do not, which leaves a field enabled by
// default.
bool isFalse(const Json* value) { return value && value->is_boolean() && !value->get<bool>(); }

std::string nodeAddress(const Json& record) {
  return firstNonEmpty({stringValue(record, "nodeId"), stringValue(record, "node")});
}

std::string inputName(const Json& record) {
  return firstNonEmpty({stringValue(record, "fieldName"), stringValue(record, "input")});
}

std::vector<OverrideRecord> readOverrides(const Json* overrides) {
  std::vector<OverrideRecord> out;
  if (!overrides || !overrides->is_array()) return out;
  for (const Json& item : *overrides) {
    if (!item.is_object()) continue;
    OverrideRecord record{
        .node = nodeAddress(item), .input = inputName(item), .value = member(item, "value"), .mediaId = {}};
    // A record without a node or an input addresses nothing and is dropped, while one without
    // `value` is kept with a null pointer.
    if (record.node.empty() || record.input.empty()) continue;
    if (record.value && record.value->is_object()) record.mediaId = stringValue(*record.value, "mediaId");
    out.push_back(std::move(record));
  }
  return out;
}

// A list gives its elements; any other value that is not null (an empty
// list included) is one element.
ReferenceList readReferences(const Json* sent) {
  ReferenceList out;
  if (!sent) return out;
  auto add = [&out](const Json& item) {
    if (item.is_object()) {
      out.items.push_back({.id = stringValue(item, "id"), .filename = stringValue(item, "filename"), .sent = &item});
    }
  };
  // Counts the elements as sent, before non-objects are skipped: [{"id":"a"}, 5] gives `listed` 2
  // but one item.
  if (sent->is_array()) out.listed = sent->size();
  if (sent->is_array() && !sent->empty()) {
    for (const Json& element : *sent) add(element);
  } else {
    // An empty list also lands here and adds nothing, as it is not an object.
    add(*sent);
  }
  return out;
}

}  // namespace

// The defaults are opposite: a record that says nothing is enabled but not required.
FieldRecord FieldRecord::read(const Json& record) {
  const Json* required = member(record, "required");
  return {.node = nodeAddress(record),
          .input = inputName(record),
          .source = normalizedWorkflowFieldSource(record),
          .slot = workflowSourceIndex(record),
          .enabled = !isFalse(member(record, "enabled")),
          .required = required && isTrue(*required)};
}

std::vector<FieldRecord> readFieldRecords(const Json& fields) {
  std::vector<FieldRecord> out;
  if (!fields.is_array()) return out;
  for (const Json& record : fields) {
    if (record.is_object()) out.push_back(FieldRecord::read(record));
  }
  return out;
}

WorkflowRequest WorkflowRequest::read(const JsonMap& payload) {
  WorkflowRequest request;
  // An empty object is treated as absent, so that loading falls through to `workflowId`.
  if (const Json* inline_ = member(payload, "workflowJson"); inline_ && inline_->is_object() && !inline_->empty()) {
    request.workflowJson = inline_;
  }
  request.workflowId = stringValue(payload, "workflowId");
  // An absent or empty list leaves `fields` untouched, whereas a non-empty list is assigned even
  // if none of its elements is an object.
  if (const Json* fields = member(payload, "workflowFields"); fields && fields->is_array() && !fields->empty()) {
    request.fields = readFieldRecords(*fields);
  }
  request.overrides = readOverrides(present(payload, "workflowOverrides"));
  request.referenceImages = readReferences(present(payload, "referenceImages"));
  request.referenceVideos = readReferences(present(payload, "referenceVideos"));
  request.referenceAudios = readReferences(present(payload, "referenceAudios"));
  const Json* mask = present(payload, "mask");
  request.mask = readReferences(mask);
  // Kept apart from the parsed mask: a mask sent as plain text yields no item but still counts as
  // sent, and null does not.
  request.maskSent = mask != nullptr;
  request.mode = stringValue(payload, "mode");
  if (request.mode.empty()) request.mode = "image";
  request.capability = stringValue(payload, "capability");
  return request;
}

}  // namespace vantrel
