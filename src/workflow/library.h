// The workflow library: the directory of workflow files the worker offers,
// and the loading of a request's workflow (carried in the payload or named
// by a file in that directory) into the API form ComfyUI runs.
//
// Nothing here keeps state; every function may be called from any thread
// with its own arguments. The workflow directory is only read. Nothing is
// printed: failures come back as errors (OS errors keep their code, so a
// missing file answers isNotFound()).
#pragma once

#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/options.h"

namespace vantrel {

// The `workflowDir` option made absolute against the current directory, or
// "workflows" under the current directory when the option is empty. Worked
// out anew at every call.
std::filesystem::path workflowRoot(const BridgeOptions& options);

// The workflow files below the root: an array of {workflowId, title}, where
// workflowId is the path relative to the root with "/" separators and title
// the same without its extension. Files ending in ".json" (any case) but not
// ".config.json"; symbolic links are never followed; at most the first 500
// files of a depth-first walk in name order, sorted by lower-cased title.
// A missing root gives an empty array; any other walk error (an unreadable
// subdirectory) fails the whole listing.
[[nodiscard]] Result<Json> listWorkflowFiles(const BridgeOptions& options);

// True when some entry is an object with a non-blank `class_type` and an
// `inputs` object.
bool isComfyAPIWorkflow(const JsonMap& workflow);

// Removes up to three levels of wrapping: `prompt` or `workflow` holding the
// workflow as an object or as JSON text, else `raw` holding an object.
JsonMap unwrapWorkflow(JsonMap workflow);

// The unwrapped workflow of a JSON file. Read and decoding errors (also a
// top level that is not an object) come back unchanged.
[[nodiscard]] Result<JsonMap> readWorkflowFile(const std::filesystem::path& path);

// The payload's workflow as found, unwrapped but not normalised: a copy of
// a non-empty `workflowJson` object, otherwise the file named by
// `workflowId` (".json" appended when missing) below the workflow root. The
// id must stay inside the root both as written and after resolving
// symbolic links ("workflowId 路径不合法", "workflowId 不能指向 workflows
// 目录之外"); a missing file is the OS's "does not exist" error.
[[nodiscard]] Result<JsonMap> loadWorkflowSource(const BridgeOptions& options, const JsonMap& payload);

// The API form of a workflow, as a new object owned by the caller. A canvas
// workflow (a non-empty `nodes` array) is converted with the node
// definitions fetched from `comfy` + "/object_info" on every call (a failed
// fetch: "读取 ComfyUI 节点定义失败：<cause>"); anything else is taken to be
// an API workflow already. Waits on the network: `ctx` cancels the fetch.
[[nodiscard]] Result<JsonMap> normalizeWorkflow(const Context& ctx, const std::string& comfy, const JsonMap& workflow);

// loadWorkflowSource followed by normalizeWorkflow with options.comfy.
[[nodiscard]] Result<JsonMap> loadWorkflow(const Context& ctx, const JsonMap& payload, const BridgeOptions& options);

}  // namespace vantrel
