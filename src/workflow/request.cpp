/*
 * Picks the workflow parts out of a payload by key, with no error result: an inline workflow or
 * field list that is empty or of another type counts as not sent.
 */
#include "workflow/request.h"

namespace vantrel {

namespace {

// Folds JSON null into the absent case. The type is not checked, so `"mask": 5` still gives a
// non-null pointer.
const Json* present(const JsonMap& payload, std::string_view key) {
  const Json* value = member(payload, key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

WorkflowRequest WorkflowRequest::read(const JsonMap& payload) {
  WorkflowRequest request;
  if (const Json* inline_ = member(payload, "workflowJson"); inline_ && inline_->is_object() && !inline_->empty()) {
    request.workflowJson = inline_;
  }
  request.workflowId = stringValue(payload, "workflowId");
  if (const Json* fields = member(payload, "workflowFields"); fields && fields->is_array() && !fields->empty()) {
    request.fields = fields;
  }
  request.overrides = present(payload, "workflowOverrides");
  request.referenceImages = present(payload, "referenceImages");
  request.referenceVideos = present(payload, "referenceVideos");
  request.referenceAudios = present(payload, "referenceAudios");
  request.mask = present(payload, "mask");
  request.mode = stringValue(payload, "mode");
  // Only an empty text is replaced; an unknown mode passes through unchanged.
  if (request.mode.empty()) request.mode = "image";
  request.capability = stringValue(payload, "capability");
  return request;
}

}  // namespace vantrel
