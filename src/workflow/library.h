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
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "workflow/request.h"

namespace vantrel {

// The workflow directory option `workflowDir` made absolute against the
// current directory, or "workflows" under the current directory when the
// option is empty. Worked out anew at every call.
std::filesystem::path workflowRoot(std::string_view workflowDir);

// Workflows saved in ComfyUI itself (its user folder's `workflows`) are
// offered beside the directory's files under ids that begin with this
// prefix and go on with their path there. No file of the workflow
// directory is offered or loaded under such an id.
inline constexpr std::string_view kSavedWorkflowPrefix = "comfyui:";

// Whether a file name is one the library offers: ".json" (any case) but not
// ".config.json". Holds for ComfyUI's saved workflows as for the directory's.
bool isWorkflowFileName(std::string_view name);

// Where the workflows saved in ComfyUI come from (comfy/saved_workflows.h).
class SavedWorkflows {
 public:
  virtual ~SavedWorkflows() = default;
  // The workflow saved under `path` (relative, "/" between levels), as
  // found. May wait on the network: `ctx` cancels it.
  [[nodiscard]] virtual Result<JsonMap> load(const Context& ctx, std::string_view path) = 0;
};

// The workflow files below the root: an array of {workflowId, title}, where
// workflowId is the path relative to the root with "/" separators and title
// the same without its extension. Files ending in ".json" (any case) but not
// ".config.json"; symbolic links are never followed; at most the first 500
// files of a depth-first walk in name order, sorted by lower-cased title.
// A missing root gives an empty array; any other walk error (an unreadable
// subdirectory) fails the whole listing.
[[nodiscard]] Result<Json> listWorkflowFiles(std::string_view workflowDir);

// True when some entry is an object with a non-blank `class_type` and an
// `inputs` object.
bool isComfyAPIWorkflow(const JsonMap& workflow);

// "画布 JSON 的结构过于复杂（解析后超过 24MB），无法转换": a canvas text
// whose tree would pass kMaxTreeBytes. One value, recognised with is().
const Error& errCanvasTooComplex();

// A canvas's JSON text, read like a bridge answer: its tree is bounded by
// kMaxTreeBytes (errCanvasTooComplex). Other decoding errors, also a top
// level that is not an object, come back unchanged.
[[nodiscard]] Result<JsonMap> parseCanvasText(std::string_view text);

// Removes up to three levels of wrapping: `prompt` or `workflow` holding the
// workflow as an object or as JSON text, else `raw` holding an object. Text
// that is not a JSON object is passed over; it fails only when its tree is
// too big to read.
[[nodiscard]] Result<JsonMap> unwrapWorkflow(JsonMap workflow);

// The unwrapped workflow of a JSON file. Only a regular file of at most
// 64 MiB is read: a FIFO or device fails at once ("工作流文件不是普通文件，
// 不能读取"), a larger file without being read whole ("工作流文件超过
// 64MB，不能读取"). Other read and decoding errors (also a top level that
// is not an object) come back unchanged.
[[nodiscard]] Result<JsonMap> readWorkflowFile(const std::filesystem::path& path);

// A workflow as found, unwrapped but not normalised: borrowed from the
// JSON it was found in (a request's inline workflow, which must outlive
// it) or owned (read from a file, or parsed from a wrapping text).
class WorkflowSource {
 public:
  static WorkflowSource borrowed(const Json& workflow) { return WorkflowSource(&workflow, Json()); }
  static WorkflowSource owned(JsonMap workflow) { return WorkflowSource(nullptr, std::move(workflow)); }
  const JsonMap& get() const { return borrowed_ ? *borrowed_ : owned_; }

 private:
  WorkflowSource(const Json* borrowed, JsonMap owned) : borrowed_(borrowed), owned_(std::move(owned)) {}
  const Json* borrowed_;
  JsonMap owned_;
};

// unwrapWorkflow without copying: the object reached through wrapping
// objects is borrowed from `workflow`; only a wrapping text gives an owned
// workflow.
[[nodiscard]] Result<WorkflowSource> unwrappedWorkflow(const Json& workflow);

// The request's workflow as found: its inline `workflowJson`, unwrapped
// (borrowed from the request's payload), otherwise the file named by
// `workflowId` (".json" appended when missing) below the workflow root. The
// id must stay inside the root both as written and after resolving
// symbolic links ("workflowId 路径不合法", "workflowId 不能指向 workflows
// 目录之外"); a missing file is the OS's "does not exist" error.
[[nodiscard]] Result<WorkflowSource> loadWorkflowSource(std::string_view workflowDir, const WorkflowRequest& request);
// The same, with an id beginning with kSavedWorkflowPrefix loaded from
// `saved` ("ComfyUI 中没有这个工作流" when there is none), after the
// directory's name checks: a relative path of a workflow file name, no "."
// or ".." steps ("workflowId 路径不合法").
[[nodiscard]] Result<WorkflowSource> loadWorkflowSource(const Context& ctx, std::string_view workflowDir,
                                                        const WorkflowRequest& request, SavedWorkflows* saved);

// Where canvas conversion gets ComfyUI's node definitions (the answer of
// GET /object_info). The ComfyUI side (comfy/object_info.h) fetches and
// caches them; tests hand in fixed ones.
class NodeDefinitions {
 public:
  virtual ~NodeDefinitions() = default;
  // An object in the form of /object_info that holds at least those of
  // `classes` that ComfyUI defines (it may hold more). May wait on the
  // network: `ctx` cancels that. Called from any thread.
  [[nodiscard]] virtual Result<std::shared_ptr<const Json>> lookup(const Context& ctx,
                                                                   const std::set<std::string>& classes) = 0;
};

// The API form of a workflow, as a new object owned by the caller. A canvas
// workflow (a non-empty `nodes` array) is converted with the definitions of
// the classes it names from `definitions` (a failed lookup: "读取 ComfyUI
// 节点定义失败：<cause>"); anything else is taken to be an API workflow
// already. May wait on the network: `ctx` cancels the lookup.
[[nodiscard]] Result<JsonMap> normalizeWorkflow(const Context& ctx, NodeDefinitions& definitions,
                                                const JsonMap& workflow);

// loadWorkflowSource followed by normalizeWorkflow.
[[nodiscard]] Result<JsonMap> loadWorkflow(const Context& ctx, const WorkflowRequest& request,
                                           std::string_view workflowDir, NodeDefinitions& definitions,
                                           SavedWorkflows* saved = nullptr);

}  // namespace vantrel
