/*
 * Flattens a JSON refusal into readable lines and puts them into the error of a failed submission.
 * promptSubmissionError lets through only a status 400 whose body parses, then hands it to
 * describePromptRefusal, which gathers lines from describeNode and turns to the top-level error
 * when there are none. Whatever cannot be read as a refusal leaves the original cause in place, so
 * the failure still says something.
 */
#include "comfy/prompt_refusal.h"

#include <vector>

#include "core/text.h"
#include "core/format.h"
#include "http/json_request.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

constexpr std::size_t kMaxLine = 300;
constexpr std::size_t kMaxText = 2000;

// The ellipsis comes on top of `limit`. The head is a prefix of the text, so comparing byte sizes
// is enough to tell whether anything was dropped.
std::string cut(const std::string& text, std::size_t limit) {
  std::string head(leadingCharacters(text, limit));
  return head.size() < text.size() ? head + "…" : head;
}

// "<message>（<details>）", leaving out what is empty or repeated.
std::string problem(const Json& error) {
  std::string message = stringValue(error, "message");
  std::string details = stringValue(error, "details");
  if (message.empty()) return details;
  if (details.empty() || details == message) return message;
  return vantrel::format("{}（{}）", message, details);
}

std::string nodeLabel(const std::string& id, const std::string& classType) {
  return classType.empty() ? vantrel::format("节点 {}", id) : vantrel::format("节点 {}（{}）", id, classType);
}

void describeNode(const std::string& id, const Json& entry, std::vector<std::string>& lines) {
  std::string classType = stringValue(entry, "class_type");
  const Json* errors = member(entry, "errors");
  // A node listed without usable errors still gets a line; otherwise its id would be lost and the
  // caller could fall back to the top-level error.
  if (!errors || !errors->is_array() || errors->empty()) {
    lines.push_back(nodeLabel(id, classType) + "：未通过 ComfyUI 校验");
    return;
  }
  for (const Json& error : *errors) {
    std::string input;
    if (const Json* extra = member(error, "extra_info"); extra && extra->is_object()) {
      input = stringValue(*extra, "input_name");
    }
    std::string where = nodeLabel(id, classType);
    if (!input.empty()) where += vantrel::format("的输入 {}", input);
    lines.push_back(cut(vantrel::format("{}：{}", where, problem(error)), kMaxLine));
  }
}

}  // namespace

std::optional<std::string> describePromptRefusal(const Json& answer) {
  const Json* error = member(answer, "error");
  if (!error || !error->is_object()) return std::nullopt;
  const Json* message = member(*error, "message");
  // An empty message string passes this check; problem() then gives the details alone.
  if (!message || !message->is_string()) return std::nullopt;

  std::vector<std::string> lines;
  if (const Json* nodes = member(answer, "node_errors"); nodes && nodes->is_object()) {
    for (const std::string& id : sortedNodeIDs(*nodes)) describeNode(id, (*nodes)[id], lines);
  }
  if (lines.empty()) {
    // A refusal before validation names its node in extra_info (a class
    // ComfyUI does not know).
    std::string where;
    if (const Json* extra = member(*error, "extra_info"); extra && extra->is_object()) {
      std::string id = stringValue(*extra, "node_id");
      if (!id.empty()) where = nodeLabel(id, stringValue(*extra, "class_type")) + "：";
    }
    lines.push_back(cut(where + problem(*error), kMaxLine));
  }
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  // The line limit does not bound the number of lines, so the whole is cut again: seven lines of
  // 301 characters with six line breaks make 2113, and the seventh is shortened.
  return cut(text, kMaxText);
}

Error promptSubmissionError(const Error& cause) {
  constexpr std::string_view kContext = "ComfyUI 提交工作流失败";
  const HTTPStatusError* status = as<HTTPStatusError>(cause);
  if (!status || status->statusCode != 400) return wrap(kContext, cause);
  auto answer = parseJSON(status->body);
  if (!answer) return wrap(kContext, cause);
  std::optional<std::string> text = describePromptRefusal(*answer);
  if (!text) return wrap(kContext, cause);
  return wrap(kContext, Error::withDetail(*status, std::move(*text)));
}

}  // namespace vantrel
