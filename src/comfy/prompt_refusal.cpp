/*
 * Turns the JSON body of a rejected prompt into a readable Chinese text of problem lines followed
 * by advice. promptSubmissionError picks out HTTP 400 answers and hands the parsed body to
 * describePromptRefusal, which walks the node errors and uses the top error only when they yield
 * no line. The describing functions add their findings to one shared Told, which shortens lines
 * and drops repeated advice. The pieces are joined last, with the problems cut so that the advice
 * stays whole. An answer of another shape falls back to the plain wrapped error.
 */
#include "comfy/prompt_refusal.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/text.h"
#include "core/format.h"
#include "http/json_request.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Limits one problem line; kMaxText below is the room for the whole text, advice included.
constexpr std::size_t kMaxLine = 300;
constexpr std::size_t kMaxText = 2000;
constexpr std::size_t kOffered = 5;  // files named of those ComfyUI offers

constexpr const char* kEditAdvice = "建议：在 ComfyUI 里打开这个工作流，把提示的地方改好并确认能运行，保存后再试";
constexpr const char* kExportAdvice =
    "建议：在 ComfyUI 里打开这个工作流，确认能运行后用“导出（API）”重新导出，再用导出的文件";
constexpr const char* kRangeAdvice = "建议：在工作流里把这个值改到允许的范围内";
constexpr const char* kChoiceAdvice = "建议：在工作流里改选列出的值之一；工作流来自更新的 ComfyUI 时，请先更新 ComfyUI";
constexpr const char* kReferenceAdvice =
    "建议：重新提交一次，让 Vantrel 再上传参考文件；工作流里写死了文件名时，请把这个文件放进 ComfyUI 的 input 文件夹";
constexpr const char* kOutputAdvice = "建议：在工作流里加一个输出节点（例如“保存图像”“保存视频”或“预览图像”）后再试";

// A head shorter than the text means something was dropped, and only then is the mark added. The
// mark comes on top of `limit`.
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

// Id 7 with class KSampler gives "节点 7（KSampler）"; without a class only the id is shown.
std::string nodeLabel(const std::string& id, const std::string& classType) {
  return classType.empty() ? vantrel::format("节点 {}", id) : vantrel::format("节点 {}（{}）", id, classType);
}

// The lines of the problems, then each piece of advice once.
struct Told {
  // Kept apart from the advice so that the final cut can shorten the problems alone.
  std::vector<std::string> lines;
  std::vector<std::string> advice;

  // Cut line by line, so one very long value cannot push the other problems out of the text.
  void say(std::string line) { lines.push_back(cut(line, kMaxLine)); }
  void advise(std::string_view text) {
    // The text itself is compared, so advice with a file name in it repeats for different files
    // but not for the same file and folder. The order of first mention is kept.
    if (std::find(advice.begin(), advice.end(), text) == advice.end()) advice.emplace_back(text);
  }
};

// The models folder a loader's file input reads from, by the input's name
// (and the class where one name serves several folders).
std::string modelsFolder(std::string_view classType, std::string_view input) {
  // The transparent std::less<> lets find() take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> byInput = {
      {"ckpt_name", "checkpoints"},         {"lora_name", "loras"},
      {"vae_name", "vae"},                  {"control_net_name", "controlnet"},
      {"unet_name", "diffusion_models"},    {"clip_name", "text_encoders"},
      {"clip_name1", "text_encoders"},      {"clip_name2", "text_encoders"},
      {"clip_name3", "text_encoders"},      {"clip_name4", "text_encoders"},
      {"style_model_name", "style_models"}, {"gligen_name", "gligen"},
      {"hypernetwork_name", "hypernetworks"}, {"config_name", "configs"},
      {"upscale_model_name", "upscale_models"}, {"photomaker_model_name", "photomaker"},
      {"audio_encoder_name", "audio_encoders"}, {"model_patch_name", "model_patches"},
  };
  // Must come before the table, which would send every clip_name to text_encoders.
  if (classType.starts_with("CLIPVision") && input == "clip_name") return "clip_vision";
  // model_name is too general for the table, so it counts for this class alone; in other classes
  // it gives no folder.
  if (classType == "UpscaleModelLoader" && input == "model_name") return "upscale_models";
  auto it = byInput.find(input);
  return it == byInput.end() ? std::string() : it->second;
}

// Recognises a model file by its value when the input's name is not in the folder table, as with a
// custom loader. Case is ignored, so "A.GGUF" counts.
bool looksLikeModelFile(std::string_view value) {
  const std::string lower = asciiLower(value);
  for (std::string_view ext : {".safetensors", ".ckpt", ".pt", ".pth", ".bin", ".gguf", ".sft", ".onnx", ".pkl"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// What ComfyUI offers for the input: input_config [list, options] or
// ["COMBO", {options: list}].
std::vector<std::string> offered(const Json& extra) {
  std::vector<std::string> names;
  const Json* config = member(extra, "input_config");
  if (!config || !config->is_array() || config->empty()) return names;
  const Json* list = &(*config)[0];
  // In the second form the first element is a type name, so the list is taken from the options. A
  // lone type name stays a string and ends in the empty result below.
  if (list->is_string() && config->size() > 1) list = member((*config)[1], "options");
  if (!list || !list->is_array()) return names;
  for (const Json& item : *list) names.push_back(stringValue(item));
  return names;
}

std::string namesOf(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kOffered; ++i) text += (i ? "、" : "") + names[i];
  // The number is the full count, not the rest: seven names show five and then "等 7 个".
  if (names.size() > kOffered) text += vantrel::format(" 等 {} 个", names.size());
  return text;
}

void notInList(const std::string& where, const std::string& classType, const std::string& input, const Json& error,
               const Json& extra, Told& told) {
  const std::string value = stringValue(extra, "received_value");
  const std::vector<std::string> choices = offered(extra);
  const std::string folder = modelsFolder(classType, input);
  // Either sign is enough to treat the value as a missing model file: a known folder for the
  // input, or a model file's extension. Otherwise it is an ordinary choice, such as a sampler
  // name, and the advice is to pick another value.
  if (folder.empty() && !looksLikeModelFile(value)) {
    told.say(choices.empty() ? vantrel::format("{}：值 {} 不是可选的值（{}）", where, value, stringValue(error, "details"))
                             : vantrel::format("{}：值 {} 不是可选的值；可选的有 {}", where, value, namesOf(choices)));
    told.advise(kChoiceAdvice);
    return;
  }
  // The folder is empty here when only the extension gave the file away, so the place is named in
  // general terms.
  const std::string place = folder.empty() ? "ComfyUI 的模型文件夹" : vantrel::format("ComfyUI 的 models/{} 文件夹", folder);
  told.say(vantrel::format("{}：模型文件 {} 不在 {}里", where, value, place));
  told.say(choices.empty() ? vantrel::format("{}里现在没有任何文件", place)
                           : vantrel::format("{}里现有 {}", place, namesOf(choices)));
  told.advise(vantrel::format("建议：把 {} 放进 {}后重启 ComfyUI，或在工作流里改选已有的文件", value, place));
}

// Adds the line and the advice for one error of a node. The first matching type wins and returns,
// and a type not handled here reaches the end, where ComfyUI's own words are quoted.
void describeError(const std::string& id, const std::string& classType, const Json& error, Told& told) {
  const std::string type = stringValue(error, "type");
  const Json* extraValue = member(error, "extra_info");
  // A missing extra_info becomes an empty object, so the lookups below need no check of their own.
  const Json extra = extraValue && extraValue->is_object() ? *extraValue : Json::object();
  const std::string input = stringValue(extra, "input_name");
  std::string where = nodeLabel(id, classType);
  if (type == "required_input_missing") {
    told.say(vantrel::format("{}缺少必需的输入 {}", where, input.empty() ? stringValue(error, "details") : input));
    told.advise(kEditAdvice);
    return;
  }
  // Added only after the missing-input case, whose sentence names the input itself.
  if (!input.empty()) where += vantrel::format("的输入 {}", input);
  if (type == "value_not_in_list") return notInList(where, classType, input, error, extra, told);
  if (type == "value_smaller_than_min" || type == "value_bigger_than_max") {
    const Json* config = member(extra, "input_config");
    const bool below = type == "value_smaller_than_min";
    std::string limit;
    // The bounds sit in the second element of input_config: ["INT", {"min": 1, "max": 100}] with a
    // received 200 reads "值 200 大于最大值 100". Without them the sentence ends with no number.
    if (config && config->is_array() && config->size() > 1) limit = stringValue((*config)[1], below ? "min" : "max");
    const Json* received = member(extra, "received_value");
    told.say(vantrel::format("{}：值 {} {}{}", where, received ? stringValue(*received) : std::string(),
                             below ? "小于最小值 " : "大于最大值 ", limit));
    told.advise(kRangeAdvice);
    return;
  }
  const std::string details = stringValue(error, "details");
  if (type == "custom_validation_failed" && details.find("Invalid image file: ") != std::string::npos) {
    // 20 is the length of "Invalid image file: ", so the file name is all that follows it; a
    // change to the searched text must change this number too.
    const std::string file = details.substr(details.find("Invalid image file: ") + 20);
    told.say(vantrel::format("{}：参考文件 {} 不在 ComfyUI 的 input 文件夹里，或不是能读取的图片", where, file));
    told.advise(kReferenceAdvice);
    return;
  }
  // Python prints a KeyError as the quoted key, so details of '12' means node 12. The size check
  // makes sure something stands between the quotes before they are stripped.
  if (type == "exception_during_validation" && stringValue(extra, "exception_type") == "KeyError" &&
      details.size() > 2 && details.front() == '\'' && details.back() == '\'') {
    // ComfyUI looked the linked node up and found none.
    told.say(vantrel::format("{}的一个输入连到了工作流里不存在的节点 {}", where, details.substr(1, details.size() - 2)));
    told.advise(kExportAdvice);
    return;
  }
  if (type == "dependency_cycle") {
    told.say(vantrel::format("{}：连线绕成了一个圈（{}）", where, details));
    told.advise(kEditAdvice);
    return;
  }
  // Quotes ComfyUI's message and details, since there is no sentence of our own for this type.
  told.say(vantrel::format("{}：{}", where, problem(error)));
  told.advise(kExportAdvice);
}

void describeNode(const std::string& id, const Json& entry, Told& told) {
  std::string classType = stringValue(entry, "class_type");
  const Json* errors = member(entry, "errors");
  // A node listed without usable errors still gets a line, because it was refused all the same.
  if (!errors || !errors->is_array() || errors->empty()) {
    told.say(nodeLabel(id, classType) + "：未通过 ComfyUI 校验");
    told.advise(kExportAdvice);
    return;
  }
  for (const Json& error : *errors) describeError(id, classType, error, told);
}

// "Node ID '#7'" → "7".
std::string nodeIdOf(const std::string& details) {
  const std::string prefix = "Node ID '#";
  // Passing both tests means at least 11 characters, since the prefix of 10 does not end in a
  // quote, so the length below cannot go negative. "Node ID '#7'" has 12, which leaves 12 - 10 - 1
  // = 1.
  if (!details.starts_with(prefix) || !details.ends_with("'")) return {};
  return details.substr(prefix.size(), details.size() - prefix.size() - 1);
}

// A refusal before validation: a class ComfyUI does not know (ComfyUI
// 0.3.x says so as invalid_prompt, newer ones as missing_node_type with
// the node named), a node without a class, no output node.
void describeTop(const Json& error, Told& told) {
  const std::string type = stringValue(error, "type");
  const std::string message = stringValue(error, "message");
  const Json* extraValue = member(error, "extra_info");
  const Json extra = extraValue && extraValue->is_object() ? *extraValue : Json::object();
  std::string id = stringValue(extra, "node_id");
  // Some answers carry the id only in the details text, so that is the second place to look.
  if (id.empty()) id = nodeIdOf(stringValue(error, "details"));
  std::string classType = stringValue(extra, "class_type");
  const std::string unknownPrefix = "Cannot execute because node ";
  const std::string unknownSuffix = " does not exist.";
  // When extra_info has no class, it is read out of the message: "Cannot execute because node Foo
  // does not exist." gives Foo.
  if (classType.empty() && message.starts_with(unknownPrefix) && message.ends_with(unknownSuffix)) {
    classType = message.substr(unknownPrefix.size(), message.size() - unknownPrefix.size() - unknownSuffix.size());
  }
  // A message that speaks of the class_type field is about a node lacking one, so it must not be
  // told as a class that is not installed.
  const bool noClass = message.find("class_type") != std::string::npos;
  if (!classType.empty() && (type == "missing_node_type" || type == "invalid_prompt") && !noClass) {
    told.say(id.empty() ? vantrel::format("这台电脑的 ComfyUI 里没有节点类型 {}（没有安装）", classType)
                        : vantrel::format("节点 {} 的类型 {} 在这台电脑的 ComfyUI 里没有安装", id, classType));
    told.advise(kMissingNodeAdvice);
    return;
  }
  if (noClass) {
    told.say(vantrel::format("节点 {} 没有写明节点类型（class_type），工作流不完整", id.empty() ? "?" : id));
    told.advise(kExportAdvice);
    return;
  }
  if (type == "prompt_no_outputs") {
    told.say("工作流里没有输出节点，ComfyUI 不会运行它");
    told.advise(kOutputAdvice);
    return;
  }
  // The node is named only if an id was found; the rest is ComfyUI's own wording.
  std::string where = id.empty() ? std::string() : nodeLabel(id, classType) + "：";
  told.say(vantrel::format("ComfyUI 认为这个工作流无效：{}{}", where, problem(error)));
  told.advise(kExportAdvice);
}

}  // namespace

std::optional<std::string> describePromptRefusal(const Json& answer) {
  const Json* error = member(answer, "error");
  // The result stays empty for a body without an error object holding a text message, which tells
  // the caller to keep the original error.
  if (!error || !error->is_object()) return std::nullopt;
  const Json* message = member(*error, "message");
  if (!message || !message->is_string()) return std::nullopt;

  Told told;
  if (const Json* nodes = member(answer, "node_errors"); nodes && nodes->is_object()) {
    for (const std::string& id : sortedNodeIDs(*nodes)) describeNode(id, (*nodes)[id], told);
  }
  // Each listed node adds at least one line, so this is reached when node_errors is missing, empty
  // or not an object.
  if (told.lines.empty()) describeTop(*error, told);
  // The advice is what the user acts on: the problems give way to it.
  std::string advice;
  // Each piece brings its own leading newline, so the block can be appended as it is and its size
  // includes the separators.
  for (const std::string& line : told.advice) advice += "\n" + line;
  std::string text;
  for (const std::string& line : told.lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  // Advice of 300 bytes leaves 1700 for the problems. If the advice alone fills kMaxText the limit
  // becomes 0 instead of wrapping around, and the advice is still given whole.
  return cut(text, kMaxText > advice.size() ? kMaxText - advice.size() : 0) + advice;
}

Error promptSubmissionError(const Error& cause) {
  constexpr std::string_view kContext = "ComfyUI 提交工作流失败";
  const HTTPStatusError* status = as<HTTPStatusError>(cause);
  // Only a 400 is read as ComfyUI's verdict on the workflow; other statuses and transport errors
  // pass on unchanged under the same context.
  if (!status || status->statusCode != 400) return wrap(kContext, cause);
  auto answer = parseJSON(status->body);
  if (!answer) return wrap(kContext, cause);
  std::optional<std::string> text = describePromptRefusal(*answer);
  if (!text) return wrap(kContext, cause);
  return wrap(kContext, Error::withDetail(*status, std::move(*text)));
}

}  // namespace vantrel
