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
// no uploaded file, for a missing node of a required field and for a text
// written into an input that names a file (see isFileNameInput) that is no
// plain name inside ComfyUI's input folder (checkInputFileName); on failure
// the workflow is partly changed and must be discarded. `definitions`, when
// given, is an object in the form of /object_info holding the classes of
// the workflow's nodes.
[[nodiscard]] Status applyWorkflowFields(JsonMap& workflow, const std::vector<FieldRecord>& fields,
                                         const WorkflowRequest& request, const MediaMapping& media,
                                         const Json* definitions = nullptr);
// The same for a mapping as sent (readFieldRecords).
[[nodiscard]] Status applyWorkflowFields(JsonMap& workflow, const Json& fields, const WorkflowRequest& request,
                                         const MediaMapping& media, const Json* definitions = nullptr);

// ComfyUI's loaders read the file a name gives below ComfyUI's input
// folder, but an absolute name, ".." steps or an "[output]"/"[temp]"
// annotation take them anywhere on the machine: a name that arrives from
// outside goes to ComfyUI only when it is plain. Fails, with the reason in
// Chinese, for a name that is absolute (POSIX, drive letter or UNC), has a
// segment of dots such as "..", a backslash, an "[output]" or "[temp]"
// annotation at its end, or a control character; "sub/a.png" is plain.
[[nodiscard]] Status checkInputFileName(std::string_view name);

// Whether `input` of a node of `classType` names a file: the file inputs of
// ComfyUI's own loaders (LoadImage, LoadImageMask, LoadImageOutput,
// LoadAudio, LoadVideo, Load3D), and any input whose definition in
// `definitions` (/object_info form, may be null) offers an upload
// (image_upload, video_upload, audio_upload, file_upload, ...) or a folder
// to pick from.
bool isFileNameInput(std::string_view classType, std::string_view input, const Json* definitions);

// Checks every text value of a file-naming input (isFileNameInput) of the
// API workflow with checkInputFileName; for a workflow that came from
// outside, where every value was chosen there.
[[nodiscard]] Status checkWorkflowFileNames(const JsonMap& workflow, const Json* definitions);

}  // namespace vantrel
