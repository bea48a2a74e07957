// A prompt that failed while running, in words. ComfyUI's history entry of
// such a prompt lists every event of the run under status.messages, each as
// [event, data]; the one that matters is `execution_error` (node id and
// class, exception type and message, a Python traceback naming files of the
// machine) or `execution_interrupted` (someone stopped the prompt). The user
// should read which node failed and why, not the event list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantrel {

// From the last `execution_error` or `execution_interrupted` event of
// `messages` (a history entry's status.messages):
// - an error: "节点 <id>（<class>）执行出错：<type>: <message's first line>",
//   then up to two more lines of the message, each line cut to 300
//   characters and the whole to 1000; an out-of-memory error, and a loader
//   that could not read its file (a reference that is missing or no
//   image), get one more line of advice. The traceback is never read, and paths of the machine
//   in the message are cut down to their last component.
// - an interruption: a sentence saying the prompt was stopped in ComfyUI,
//   naming the node it stopped at.
// Nothing when `messages` holds neither event with an object as its data.
std::optional<std::string> describeExecutionFailure(const Json& messages);

// `text` with every absolute path (C:\..., \\server\..., /a/b...) replaced
// by its last component, so a message names the file without the folders
// of the user's machine.
std::string withoutMachinePaths(std::string_view text);

}  // namespace vantrel
