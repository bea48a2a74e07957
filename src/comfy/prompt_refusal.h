// ComfyUI's refusal of a prompt in words. POST /prompt answers a workflow it
// will not run with status 400 and {error: {type, message, details,
// extra_info}, node_errors: {node id: {errors: [...], class_type}}}; the
// user should read which node and input is wrong, not the raw JSON.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace vantrel {

// One line per problem, in node-id order, then one line of advice for each
// kind of problem met ("建议：…"). The kinds a user meets most are told in
// Chinese: a node class ComfyUI does not know (it is not installed), a
// model file not among those a loader offers (which file, which input,
// which models folder, the first few files there), a required input
// missing, a value out of range or not among the choices, a reference
// image ComfyUI cannot find, a node without a class, no output node.
// Others keep ComfyUI's words: "节点 <id>（<class>）的输入 <input>：
// <message>（<details>）". Each line is cut to 300 characters and the
// problems to 2000 with the advice kept whole. Nothing for an answer of
// another shape (an `error` that is not an object with a message text).
std::optional<std::string> describePromptRefusal(const Json& answer);

// The error of a failed submission: "ComfyUI 提交工作流失败：" followed by
// describePromptRefusal of the answer when `cause` is an HTTP status error
// whose body holds a refusal of the known shape (the status error stays
// readable with as<HTTPStatusError>()), otherwise followed by the cause.
Error promptSubmissionError(const Error& cause);

}  // namespace vantrel
