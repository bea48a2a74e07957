// Small helpers around API workflow nodes shared by conversion, discovery,
// application and result collection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vantrel {

// Keys of an object in node-id order: two ids compare as numbers when both
// read as signed 64-bit decimal integers, otherwise byte by byte. Where
// numeric ids meet non-numeric ones that compare inconsistently ("2", "10",
// "1a"), numbers stay in numeric order and the rest in byte order.
std::vector<std::string> sortedNodeIDs(const Json& object);

// "" for absent, null or blank values; otherwise numberValue truncated toward
// zero as decimal text: 5, 5.0 and "5" give "5", 5.7 gives "5", "x" gives "0".
std::string workflowNumberKey(const Json& value);

// The text of a canvas node's properties["Node name for S&R"], or "".
std::string nodeTitle(const Json& canvasNode);

// Trimmed, without spaces, underscores and hyphens, lower case.
std::string normalizeSourceName(std::string_view name);

// A seed input: its normalised name ends with "seed" or contains "noiseseed".
bool isSeedField(std::string_view name);

// Notes, labels and group bypassers: never converted, offered or submitted.
bool isCanvasAnnotationNode(std::string_view classType);

// The advice for a node class ComfyUI does not know, on its own line
// below the sentence that names the class.
inline constexpr const char* kMissingNodeAdvice =
    "建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试";

// Removes, in place, every top-level object entry whose class (first
// non-empty of class_type and type) is an annotation class.
void stripCanvasAnnotationNodes(Json& workflow);

}  // namespace vantrel
