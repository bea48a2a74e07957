// Definitions of the core node classes the simulated ComfyUI offers, in the
// form of ComfyUI's /object_info answer.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel::simcomfy {

// Checkpoint files the simulated model folder holds.
const std::vector<std::string>& checkpointNames();

// The class definitions keyed by class name. LoadImage's list of images is
// `inputImages`, the files uploaded so far, as ComfyUI lists its input
// folder.
Json nodeDefinitions(const std::vector<std::string>& inputImages);

}  // namespace vantrel::simcomfy
