// Field mapping of an API workflow: the rules that read workflow field
// records and override records, the check of reference media against the
// mapped slots, and the writing of the chosen values into the workflow
// before it is submitted.
//
// A field record (an object) addresses one node input: node address is the
// first non-empty of `nodeId`, `node`; input name the first non-empty of
// `fieldName`, `input`. Its binding (`source`, or the `bindPrompt` and
// `sourceFromUpstream` flags) says what the canvas supplies for it. An
// override record carries the value chosen for one run under the same
// address. Flags count only when they are the JSON boolean true (and
// `enabled` only when it is the JSON boolean false).
//
// All functions are pure apart from applyWorkflowFields, which changes the
// workflow it is given; none keeps state, so all may run on any thread with
// their own arguments. None throws: malformed elements are skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "workflow/request.h"

namespace vantrel {

// Reference id -> the file name under which ComfyUI keeps that reference
// item, as the upload step returns it. An id missing here reads as "".
using MediaMapping = std::map<std::string, std::string>;

// A record naming one of the prompt words in `fieldName`, `input`, `label`
// or `name` (normalised).
bool isPromptWorkflowField(const Json& record);

// The record's binding, normalised with normalizeSourceName: "prompt",
// "referenceimage", "mask", "width", ... or "" when it has none.
std::string normalizedWorkflowFieldSource(const Json& record);

// The 0-based media slot of a record: imageOrder - 1 when imageOrder is
// positive, otherwise sourceIndex clamped at 0.
long long workflowSourceIndex(const Json& record);

// True for null (or an absent value, passed as null) and blank text.
bool emptyWorkflowValue(const Json& value);

// Refuses a run whose request sends more reference images, videos or audio
// than `fields` maps slots for, or sends a mask that no enabled field
// receives. Reads only. The errors are plain messages without a cause.
[[nodiscard]] Status validateWorkflowMediaInputs(const std::vector<FieldRecord>& fields,
                                                 const WorkflowRequest& request);
// The same for a mapping as sent (readFieldRecords).
[[nodiscard]] Status validateWorkflowMediaInputs(const Json& fields, const WorkflowRequest& request);

// Writes the request's `workflowOverrides` into the inputs `fields` map
// (the request's own mapping or a discovered one), resolving media references through `media`; deletes
// media inputs that receive nothing, drops loader nodes left without inputs
// and cuts the inputs that consumed them. Fails for a media reference with
// no uploaded file and for a missing node of a required field; on failure
// the workflow is partly changed and must be discarded.
[[nodiscard]] Status applyWorkflowFields(JsonMap& workflow, const std::vector<FieldRecord>& fields,
                                         const WorkflowRequest& request, const MediaMapping& media);
// The same for a mapping as sent (readFieldRecords).
[[nodiscard]] Status applyWorkflowFields(JsonMap& workflow, const Json& fields, const WorkflowRequest& request,
                                         const MediaMapping& media);

}  // namespace vantrel
