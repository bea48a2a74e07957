#include "workflow/library.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workflow/canvas.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxListedWorkflows = 500;
// Largest workflow file read: a canvas of a few megabytes is large.
constexpr std::uintmax_t kMaxWorkflowFileBytes = 64 * 1024 * 1024;

// Lexically normal, without a trailing separator (except for a root).
fs::path cleanPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

Result<fs::path> absolutePath(const fs::path& path) {
  if (path.is_absolute()) return cleanPath(path);
  auto cwd = platform::currentDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  return cleanPath(*cwd / path);
}

// A path relative to `base` that leaves it (or cannot be computed) is no
// name of a file below it.
bool staysInside(const fs::path& path, const fs::path& base) {
  fs::path rel = path.lexically_relative(base);
  if (rel.empty() || rel.is_absolute()) return false;
  std::string text = platform::genericPathToUtf8(rel);
  return text != "." && text != ".." && !text.starts_with("../");
}


// The relative path without the extension of its last element.
std::string titleOf(const std::string& workflowId) {
  size_t slash = workflowId.rfind('/');
  size_t dot = workflowId.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return workflowId;
  return workflowId.substr(0, dot);
}

struct ListedFile {
  std::string workflowId;
  std::string title;
  std::string sortKey;
};

// Depth first, entries in name order. Symbolic links are listed as files
// (when their names qualify) but never entered. Entries that vanish during
// the walk are passed over.
Status walkDirectory(const fs::path& dir, const std::string& prefix, std::vector<ListedFile>& files) {
  auto entries = platform::listDirectory(dir);
  if (!entries) {
    if (isNotFound(entries.error())) return {};
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& entry : *entries) {
    std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.directory) {
      if (auto st = walkDirectory(dir / platform::pathFromUtf8(entry.name), rel, files); !st) return st;
      continue;
    }
    // The walk goes on past the cap: a later unreadable directory still
    // fails the listing. FIFOs, devices and sockets are no workflows.
    if (files.size() >= kMaxListedWorkflows || !isWorkflowFileName(entry.name)) continue;
    // Such ids name workflows saved in ComfyUI.
    if (rel.starts_with(kSavedWorkflowPrefix)) continue;
    if (!entry.regular && !entry.symlink) continue;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string title = titleOf(rel);
    std::string sortKey = asciiLower(title);
    files.push_back({std::move(rel), std::move(title), std::move(sortKey)});
  }
  return {};
}

}  // namespace

bool isWorkflowFileName(std::string_view name) {
  std::string lower = asciiLower(name);
  return lower.ends_with(".json") && !lower.ends_with(".config.json");
}

fs::path workflowRoot(std::string_view workflowDir) {
  fs::path configured = platform::pathFromUtf8(workflowDir.empty() ? std::string_view("workflows") : workflowDir);
  auto absolute = absolutePath(configured);
  // Without a current directory the relative path is the best name left;
  // loading still refuses it when it cannot be made absolute.
  return absolute ? *absolute : cleanPath(configured);
}

Result<Json> listWorkflowFiles(std::string_view workflowDir) {
  fs::path root = workflowRoot(workflowDir);
  std::vector<ListedFile> files;
  auto info = platform::statNoFollow(root);
  if (!info) {
    if (!isNotFound(info.error())) return std::unexpected(info.error());
  } else if (info->directory && !info->symlink) {
    if (auto st = walkDirectory(root, "", files); !st) return std::unexpected(st.error());
  }
  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return a.sortKey < b.sortKey; });
  Json list = Json::array();
  for (ListedFile& file : files) {
    Json entry = Json::object();
    entry["workflowId"] = std::move(file.workflowId);
    entry["title"] = std::move(file.title);
    list.push_back(std::move(entry));
  }
  return list;
}

bool isComfyAPIWorkflow(const JsonMap& workflow) {
  if (!workflow.is_object()) return false;
  return std::any_of(workflow.begin(), workflow.end(), [](const Json& node) {
    const Json* inputs = member(node, "inputs");
    return inputs && inputs->is_object() && !stringValue(node, "class_type").empty();
  });
}

const Error& errCanvasTooComplex() {
  static const Error err(vantrel::format("画布 JSON 的结构过于复杂（解析后超过 {}MB），无法转换", kMaxTreeBytes >> 20));
  return err;
}

Result<JsonMap> parseCanvasText(std::string_view text) {
  auto parsed = parseJSONObject(text, {.maxTreeBytes = kMaxTreeBytes});
  if (!parsed && is(parsed.error(), errJSONTreeTooLarge())) return fail(errCanvasTooComplex());
  return parsed;
}

namespace {

// The object a wrapping text holds; nullopt when it holds none.
Result<std::optional<JsonMap>> wrappedCanvas(std::string_view text) {
  auto parsed = parseCanvasText(text);
  if (parsed) return std::optional<JsonMap>(std::move(*parsed));
  if (is(parsed.error(), errCanvasTooComplex())) return std::unexpected(parsed.error());
  return std::optional<JsonMap>();
}

}  // namespace

Result<JsonMap> unwrapWorkflow(JsonMap workflow) {
  for (int pass = 0; pass < 3; ++pass) {
    Json* candidate = nullptr;
    std::string candidateText;
    for (std::string_view key : {"prompt", "workflow"}) {
      Json* value = member(workflow, key);
      if (!value || value->is_null()) continue;
      candidateText = stringValue(*value);
      if (candidateText.empty()) continue;
      candidate = value;
      break;
    }
    if (candidate && candidate->is_object()) {
      Json next = std::move(*candidate);
      workflow = std::move(next);
      continue;
    }
    if (candidate) {
      if (auto parsed = VANTREL_TRY(wrappedCanvas(candidateText))) {
        workflow = std::move(*parsed);
        continue;
      }
    }
    if (Json* raw = member(workflow, "raw"); raw && raw->is_object()) {
      Json next = std::move(*raw);
      workflow = std::move(next);
      continue;
    }
    break;
  }
  return workflow;
}

Result<JsonMap> readWorkflowFile(const fs::path& path) {
  auto bytes = platform::readRegularFile(path, kMaxWorkflowFileBytes);
  if (!bytes) {
    if (is(bytes.error(), platform::errNotRegularFile())) return fail("工作流文件不是普通文件，不能读取");
    if (is(bytes.error(), platform::errFileTooLarge())) return fail("工作流文件超过 64MB，不能读取");
    return std::unexpected(bytes.error());
  }
  auto workflow = parseCanvasText(*bytes);
  if (!workflow) return std::unexpected(workflow.error());
  return unwrapWorkflow(std::move(*workflow));
}

Result<WorkflowSource> unwrappedWorkflow(const Json& workflow) {
  // Follows unwrapWorkflow step by step: `current` stays inside `workflow`
  // until a wrapping text has to be parsed.
  const Json* current = &workflow;
  std::optional<Json> parsed;
  auto step = [&](const Json& next) {
    if (parsed) {
      Json inner = next;
      parsed = std::move(inner);
      current = &*parsed;
    } else {
      current = &next;
    }
  };
  for (int pass = 0; pass < 3; ++pass) {
    const Json* candidate = nullptr;
    for (std::string_view key : {"prompt", "workflow"}) {
      const Json* value = member(*current, key);
      if (!value || value->is_null()) continue;
      // Only text can be blank; any other value reads as its JSON text.
      if (value->is_string() && stringValue(*value).empty()) continue;
      candidate = value;
      break;
    }
    if (candidate && candidate->is_object()) {
      step(*candidate);
      continue;
    }
    // The JSON text of a value that is neither text nor an object never
    // reads as an object.
    if (candidate && candidate->is_string()) {
      if (auto object = VANTREL_TRY(wrappedCanvas(stringValue(*candidate)))) {
        parsed = std::move(*object);
        current = &*parsed;
        continue;
      }
    }
    if (const Json* raw = member(*current, "raw"); raw && raw->is_object()) {
      step(*raw);
      continue;
    }
    break;
  }
  if (!parsed) return WorkflowSource::borrowed(*current);
  return WorkflowSource::owned(std::move(*parsed));
}

Result<WorkflowSource> loadWorkflowSource(std::string_view workflowDir, const WorkflowRequest& request) {
  if (!request.refusal.empty()) return fail(request.refusal);
  if (request.workflowJson) return unwrappedWorkflow(*request.workflowJson);
  std::string id = request.workflowId;
  if (id.empty()) return fail("任务没有 workflowJson 或 workflowId");
  // A NUL would end the name early in the file system's calls, past the
  // ".json" check; no file name of a workflow holds control characters.
  if (hasControlCharacter(id)) {
    return fail("workflowId 含有控制字符");
  }
  if (!asciiLower(id).ends_with(".json")) id += ".json";
  if (id.starts_with(kSavedWorkflowPrefix)) return fail("workflowId 路径不合法");

  // The id is appended as text, not with operator/, so that an absolute id
  // stays below the root instead of replacing it; the containment checks
  // below then see where its ".." steps lead.
  std::replace(id.begin(), id.end(), '/', static_cast<char>(fs::path::preferred_separator));
  fs::path root = workflowRoot(workflowDir);
  auto absoluteRoot = absolutePath(root);
  if (!absoluteRoot) return std::unexpected(absoluteRoot.error());
  auto file = absolutePath(
      platform::pathFromUtf8(platform::pathToUtf8(*absoluteRoot) + static_cast<char>(fs::path::preferred_separator) + id));
  if (!file) return std::unexpected(file.error());
  if (!staysInside(*file, *absoluteRoot)) return fail("workflowId 路径不合法");

  auto resolvedRoot = platform::resolveSymlinks(*absoluteRoot);
  if (!resolvedRoot) return std::unexpected(resolvedRoot.error());
  auto resolvedFile = platform::resolveSymlinks(*file);
  if (!resolvedFile) return std::unexpected(resolvedFile.error());
  if (!staysInside(*resolvedFile, *resolvedRoot)) return fail("workflowId 不能指向 workflows 目录之外");
  return WorkflowSource::owned(VANTREL_TRY(readWorkflowFile(*resolvedFile)));
}

Result<WorkflowSource> loadWorkflowSource(const Context& ctx, std::string_view workflowDir,
                                          const WorkflowRequest& request, SavedWorkflows* saved) {
  const std::string& id = request.workflowId;
  if (!request.refusal.empty() || request.workflowJson || !id.starts_with(kSavedWorkflowPrefix)) {
    return loadWorkflowSource(workflowDir, request);
  }
  std::string path = id.substr(kSavedWorkflowPrefix.size());
  if (!asciiLower(path).ends_with(".json")) path += ".json";
  // ComfyUI checks its own paths too; these are the directory's rules.
  bool plain = !path.starts_with("/") && path.find('\\') == std::string::npos && isWorkflowFileName(path) &&
               !hasControlCharacter(path);
  for (std::size_t start = 0; plain && start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = std::string_view(path).substr(start, end - start);
    plain = !step.empty() && step != "." && step != "..";
    start = end + 1;
  }
  if (!plain) return fail("workflowId 路径不合法");
  if (!saved) return fail("ComfyUI 中没有这个工作流");
  JsonMap found = VANTREL_TRY(saved->load(ctx, path));
  return WorkflowSource::owned(VANTREL_TRY(unwrapWorkflow(std::move(found))));
}

Result<JsonMap> normalizeWorkflow(const Context& ctx, NodeDefinitions& definitions, const JsonMap& workflow) {
  // A canvas of megabytes is read where it lies; only the result is new.
  const WorkflowSource source = VANTREL_TRY(unwrappedWorkflow(workflow));
  const JsonMap& unwrapped = source.get();
  const Json* nodes = member(unwrapped, "nodes");
  if (!nodes || !nodes->is_array() || nodes->empty()) return cloneMap(unwrapped);

  // Flattened once: a canvas that cannot be costs no lookup.
  auto flat = flattenCanvas(ctx, unwrapped);
  if (!flat) return std::unexpected(flat.error());
  auto known = definitions.lookup(ctx, flatClassTypes(*flat));
  if (!known) return fail(wrap("读取 ComfyUI 节点定义失败", known.error()));
  auto converted = convertFlatCanvas(ctx, *flat, **known);
  if (!converted) return converted;
  return cloneMap(*converted);
}

Result<JsonMap> loadWorkflow(const Context& ctx, const WorkflowRequest& request, std::string_view workflowDir,
                             NodeDefinitions& definitions, SavedWorkflows* saved) {
  const WorkflowSource source = VANTREL_TRY(loadWorkflowSource(ctx, workflowDir, request, saved));
  return normalizeWorkflow(ctx, definitions, source.get());
}

}  // namespace vantrel
