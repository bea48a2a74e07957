/*
 * Fetches the list of workflows from ComfyUI and turns it into titled entries for a picker, and
 * fetches one workflow's body on request. refresh() builds the new list in locals and swaps it
 * into offered_ as its last step, so a request error or a malformed answer leaves the earlier list
 * for offered(). load() does not consult that list: it asks ComfyUI by path and checks status,
 * size and shape itself.
 */
#include "comfy/saved_workflows.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "http/json_request.h"
#include "http/url.h"

namespace vantrel {

namespace {

constexpr std::size_t kMaxOffered = 500;

std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Only a dot after the last slash starts an extension: "a/b.json" gives "a/b", while "v1.2/flow"
// stays whole.
std::string titleOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

ComfySavedWorkflows::ComfySavedWorkflows(std::string comfy, http::Client& client)
    : base_(trimmedBase(std::move(comfy))), client_(client) {}

Status ComfySavedWorkflows::refresh(const Context& ctx) {
  Json answer;
  auto asked = requestJSONContext(ctx, client_, "GET", base_ + "/api/userdata?dir=workflows&recurse=true&full_info=true",
                                  nullptr, &answer);
  if (!asked) {
    // A user who has saved nothing has no folder yet.
    const auto* status = as<HTTPStatusError>(asked.error());
    // A 404 counts as an empty list and replaces the kept one; other errors return here.
    if (!status || status->statusCode != 404) return asked;
    answer = Json::array();
  }
  if (!answer.is_array()) return fail("ComfyUI 的工作流列表格式不对");
  struct Entry {
    std::string path;
    std::string title;
    std::string key;
  };
  std::vector<Entry> entries;
  for (const Json& file : answer) {
    std::string path = file.is_string() ? file.get<std::string>() : stringValue(file, "path");
    const Json* size = member(file, "size");
    if (path.empty() || !isWorkflowFileName(path)) continue;
    // An entry without a numeric size passes; load() measures the body itself.
    if (size && size->is_number() && size->get<double>() > static_cast<double>(kMaxSavedWorkflowBytes)) continue;
    std::string title = "ComfyUI/" + titleOf(path);
    std::string key = asciiLower(title);
    entries.push_back({std::move(path), std::move(title), std::move(key)});
    // The cap counts accepted files in ComfyUI's order, before sorting.
    if (entries.size() >= kMaxOffered) break;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  Json offered = Json::array();
  for (Entry& e : entries) {
    offered.push_back({{"workflowId", std::string(kSavedWorkflowPrefix) + e.path}, {"title", std::move(e.title)}});
  }
  MutexLock lock(mu_);
  offered_ = std::move(offered);
  return {};
}

Json ComfySavedWorkflows::offered() {
  MutexLock lock(mu_);
  return offered_;
}

Result<JsonMap> ComfySavedWorkflows::load(const Context& ctx, std::string_view path) {
  // Escaping turns the slashes into %2F, so the whole path travels as one segment.
  auto answer = exchangeJSON(ctx, client_, "GET",
                             base_ + "/api/userdata/" + http::escapePathSegment("workflows/" + std::string(path)),
                             nullptr);
  if (!answer) return fail(wrap("读取 ComfyUI 中保存的工作流失败", answer.error()));
  if (answer->status == 404) return fail(vantrel::format("ComfyUI 中没有这个工作流：{}", path));
  if (answer->status < 200 || answer->status > 299) {
    return fail(vantrel::format("读取 ComfyUI 中保存的工作流失败：HTTP {}", answer->status));
  }
  if (answer->body.size() > kMaxSavedWorkflowBytes) return fail("ComfyUI 中保存的工作流超过 64MB");
  auto parsed = parseCanvasText(answer->body);
  // Passed on unchanged so that callers can still recognise it with is().
  if (!parsed && is(parsed.error(), errCanvasTooComplex())) return std::unexpected(parsed.error());
  if (!parsed) return fail("ComfyUI 中保存的工作流不是 JSON 对象");
  return std::move(*parsed);
}

}  // namespace vantrel
