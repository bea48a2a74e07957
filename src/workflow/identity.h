// What tells one job from another on the status page: the prompt text, the
// workflow's name, the picture's size and the mode, read from the workflow
// as it is about to be submitted, and the ComfyUI input files of its
// reference images. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "workflow/request.h"

namespace vantrel {

struct JobIdentity {
  std::string prompt{};    // the mapped prompt field's text, its first 80 characters
  std::string workflow{};  // the file id, else the first output node's title; "" when neither
  long long width = 0;   // 0 when the workflow sets none
  long long height = 0;
  std::string mode{};
  // The names in ComfyUI's input folder of the reference images its image
  // loaders read, when this worker uploaded them: at most kShownReferences,
  // each a plain name (checkInputFileName).
  std::vector<std::string> references;
};

inline constexpr std::size_t kShownReferences = 4;

// From the applied API workflow, the field mapping it was applied with, the
// request and the names this worker uploaded the request's reference items
// under (only those of them an image loader reads count as references).
JobIdentity identifyJob(const JsonMap& workflow, const std::vector<FieldRecord>& fields, const WorkflowRequest& request,
                        const std::vector<std::string>& uploaded = {});

}  // namespace vantrel
