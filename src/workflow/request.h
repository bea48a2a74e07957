// The parts of an execute or inspection request's payload that the
// workflow steps read, decoded once where the request enters (durable
// execution, the inspection loop) instead of each step finding its keys
// again.
//
// Every part is a view into the payload, which must outlive the request and
// stay unchanged meanwhile: a payload may carry megabytes of canvas, and the
// job record keeps the payload as it came, so nothing is copied out of it.
#pragma once

#include <string>

#include "core/json.h"

namespace vantrel {

struct WorkflowRequest {
  // Where the workflow comes from: `workflowJson` when it is a non-empty
  // object, otherwise the file named by `workflowId` ("" when none). A
  // request may name the file and send its contents too.
  const Json* workflowJson = nullptr;
  std::string workflowId;
  // `workflowFields` when it is a non-empty array; null: discover a mapping.
  const Json* fields = nullptr;
  // `workflowOverrides` as sent; null when absent.
  const Json* overrides = nullptr;
  // The reference media as sent (a list or a single item each); null when
  // absent or null.
  const Json* referenceImages = nullptr;
  const Json* referenceVideos = nullptr;
  const Json* referenceAudios = nullptr;
  const Json* mask = nullptr;
  // `mode` of an execute request, "image" when blank.
  std::string mode;
  // `capability` of an inspection.
  std::string capability;

  // Reads any payload; a payload that is no object has no parts.
  static WorkflowRequest read(const JsonMap& payload);
};

}  // namespace vantrel
