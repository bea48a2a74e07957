// The parts of an execute or inspection request's payload that the
// workflow steps read, decoded once where the request enters (durable
// execution, the inspection loop) instead of each step finding its keys
// again.
//
// The workflow, the override values and the reference items are views into
// the payload, which must outlive the request and stay unchanged meanwhile:
// a payload may carry megabytes of canvas and media, and the job record
// keeps the payload as it came, so none of that is copied out of it. The
// small parts (names, flags, positions) are read into values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel {

// One field record of a mapping (see fields.h for its rules): the node
// input it addresses and what the canvas supplies for it.
struct FieldRecord {
  std::string node;     // nodeId, else node
  std::string input;    // fieldName, else input
  std::string source;   // normalizedWorkflowFieldSource; "" when it has no binding
  long long slot = 0;   // workflowSourceIndex: the 0-based media slot
  bool enabled = true;  // false only for `enabled` the JSON boolean false
  bool required = false;

  static FieldRecord read(const Json& record);
};

// The records of a mapping in order; elements that are no object are left
// out, as is anything of a mapping that is no list.
std::vector<FieldRecord> readFieldRecords(const Json& fields);

// One override record: the value chosen for one node input in this run.
struct OverrideRecord {
  std::string node;     // nodeId, else node
  std::string input;    // fieldName, else input
  const Json* value;    // as sent; null when absent
  std::string mediaId;  // the value's mediaId when it is an object: an uploaded reference item
};

// One reference item as sent.
struct ReferenceItem {
  std::string id;        // what overrides refer to it by
  std::string filename;  // a file ComfyUI holds already: no upload
  const Json* sent;      // the item, for its media (a data URL or a download)
};

// What one reference key sent: a list, or a single item.
struct ReferenceList {
  std::size_t listed = 0;            // elements, when it is a list (objects or not)
  std::vector<ReferenceItem> items;  // its objects; a single object counts as one
};

struct WorkflowRequest {
  // Where the workflow comes from: `workflowJson` when it is a non-empty
  // object, otherwise the file named by `workflowId` ("" when none). A
  // request may name the file and send its contents too.
  const Json* workflowJson = nullptr;
  std::string workflowId;
  // `workflowFields` when it is a non-empty list; nothing: discover a
  // mapping.
  std::optional<std::vector<FieldRecord>> fields;
  // `workflowOverrides`: the objects that name a node and an input.
  std::vector<OverrideRecord> overrides;
  // The reference media (a list or a single item each).
  ReferenceList referenceImages;
  ReferenceList referenceVideos;
  ReferenceList referenceAudios;
  ReferenceList mask;
  bool maskSent = false;  // `mask` present and not null
  // `mode` of an execute request, "image" when blank.
  std::string mode;
  // `capability` of an inspection.
  std::string capability;
  // Set when the payload could not be read at all (it was too big): the
  // reason, which loading the workflow fails with.
  std::string refusal;

  // Reads any payload; a payload that is no object has no parts.
  static WorkflowRequest read(const JsonMap& payload);
};

}  // namespace vantrel
