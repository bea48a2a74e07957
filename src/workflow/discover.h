// Proposes the field mapping of an API workflow: one field record for every
// input that holds a value rather than a connection, typed, labelled and,
// where its name or value is recognisable, bound to what the canvas supplies
// (the prompt, reference media, the mask, generation parameters).
//
// Everything here is pure: nothing keeps state or changes its input, so any
// thread may call it with its own workflow. Nothing fails or throws:
// malformed nodes and values are skipped or fall back to "TEXT", unbound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vantrel {

// Field records (a JSON array of objects, possibly empty) for the workflow,
// nodes in node-id order, inputs by name. `mode` is the canvas capability
// ("image", "video", ...); it matters only for inputs named resolution.
Json discoverWorkflowFields(const JsonMap& workflow, std::string_view mode);

struct PromptTarget {
  std::string nodeId;     // "" when there is no candidate
  std::string inputName;  // "" when there is no candidate
};

// The one text input that should receive the prompt, looked for over `ids`
// in their order. Annotation nodes are candidates too.
PromptTarget findWorkflowPromptTarget(const JsonMap& workflow, const std::vector<std::string>& ids);

// Whether an input may take the prompt; `lowerClass` and `lowerTitle` are
// the node's class and title in lower case.
bool isPromptCandidate(std::string_view name, std::string_view lowerClass, std::string_view lowerTitle);

// "IMAGE", "VIDEO", "AUDIO", "BOOLEAN", "NUMBER" or "TEXT".
std::string discoveredFieldType(std::string_view name, const Json& value, std::string_view classType);

// The media kind a value's file name suggests ("IMAGE", "VIDEO", "AUDIO")
// or "". A list is judged by its first element.
std::string mediaValueType(const Json& value);

// Whether a normalised input name names a medium of `kind` ("image",
// "video" or "audio"): image, input_image, video_file, first_frame, ...
bool mediaFieldName(std::string_view normalizedName, std::string_view kind);

// The binding by name, else by media type ("referenceImage", ...), or "".
std::string discoveredDynamicSource(std::string_view name, std::string_view fieldType, std::string_view mode);

// The binding an input's name alone gives ("mask", "width", "count", ...)
// or "".
std::string discoveredNamedDynamicSource(std::string_view name, std::string_view mode);

// A connection such as ["4", 0]: two elements, non-blank text then a whole
// number.
bool isWorkflowLink(const Json& value);

}  // namespace vantrel
