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

// One line per problem, in node-id order: "节点 <id>（<class>）的输入
// <input>：<message>（<details>）", without the parts ComfyUI left empty;
// with no node errors, the top-level error in the same form. Each line is
// cut to 300 characters and the whole to 2000. Nothing for an answer of
// another shape (an `error` that is not an object with a message text).
std::optional<std::string> describePromptRefusal(const Json& answer);

// The error of a failed submission: "ComfyUI 提交工作流失败：" followed by
// describePromptRefusal of the answer when `cause` is an HTTP status error
// whose body holds a refusal of the known shape (the status error stays
// readable with as<HTTPStatusError>()), otherwise followed by the cause.
Error promptSubmissionError(const Error& cause);

}  // namespace vantrel
