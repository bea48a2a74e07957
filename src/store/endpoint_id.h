// Which ComfyUI a job or an output belongs to. Records of one worker with one
// ComfyUI, and every record written before they named theirs, belong to
// "default"; its name is left out of the files.
#pragma once

#include <string_view>

namespace vantrel {

inline constexpr std::string_view kDefaultEndpoint = "default";

}  // namespace vantrel
