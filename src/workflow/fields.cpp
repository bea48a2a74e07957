/*
 * Checks a request against a workflow's field mapping and writes the request's values into the API
 * workflow. Bindings are compared in normalised form: mediaKindOf sorts them into media kinds,
 * which validateWorkflowMediaInputs uses to count slots and applyWorkflowFields to decide which
 * inputs vanish when the canvas sends nothing. Overrides are looked up by node and input, media
 * ids become uploaded names, and nodes emptied on the way are removed only after all records are
 * handled. isFileNameInput and checkInputFileName guard file names, both for written overrides and
 * for a whole workflow in checkWorkflowFileNames. The overloads taking Json parse the records with
 * readFieldRecords and delegate.
 */
#include "workflow/fields.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Normalised names under which a record names the prompt.
constexpr std::array<std::string_view, 7> kPromptWords = {
    "prompt", "text", "positiveprompt", "caption", "description", "提示词", "正向提示词"};

// The first three kinds are counted by slot; mask is only mapped or not mapped.
enum class MediaKind { image, video, audio, mask };

// Every normalised binding that stands for canvas media.
struct MediaSource {
  std::string_view source;
  MediaKind kind;
};
// Looked up by exact comparison, so each entry must be spelled as normalizeSourceName leaves it:
// "referenceimage", not "referenceImage".
constexpr std::array<MediaSource, 10> kMediaSources = {{
    {"image", MediaKind::image},
    {"referenceimage", MediaKind::image},
    {"referenceimages", MediaKind::image},
    {"video", MediaKind::video},
    {"referencevideo", MediaKind::video},
    {"referencevideos", MediaKind::video},
    {"audio", MediaKind::audio},
    {"referenceaudio", MediaKind::audio},
    {"referenceaudios", MediaKind::audio},
    {"mask", MediaKind::mask},
}};

// The slot-counted kinds, in the order their counts are checked.
struct SlotKind {
  MediaKind kind;
  ReferenceList WorkflowRequest::*sent;
  std::string_view label;
};
// The order decides which shortage is reported when several kinds exceed their slots.
constexpr std::array<SlotKind, 3> kSlotKinds = {{
    {MediaKind::image, &WorkflowRequest::referenceImages, "参考图片"},
    {MediaKind::video, &WorkflowRequest::referenceVideos, "参考视频"},
    {MediaKind::audio, &WorkflowRequest::referenceAudios, "参考音频"},
}};

// Media kinds a record declares with sourceFromUpstream, by lower-case type.
struct UpstreamBinding {
  std::string_view type;
  std::string_view source;
};
// These names may keep their capitals because normalizedWorkflowFieldSource normalises whatever it
// picks before returning it.
constexpr std::array<UpstreamBinding, 3> kUpstreamBindings = {{
    {"audio", "referenceAudio"},
    {"image", "referenceImage"},
    {"video", "referenceVideo"},
}};

// Gives no kind for bindings such as "prompt" or "width"; callers treat those fields as ordinary
// inputs that keep their value when no override exists.
std::optional<MediaKind> mediaKindOf(std::string_view normalizedSource) {
  for (const MediaSource& m : kMediaSources) {
    if (m.source == normalizedSource) return m.kind;
  }
  return std::nullopt;
}

bool flagged(const Json& record, std::string_view key) {
  const Json* v = member(record, key);
  return v && isTrue(*v);
}

// Node "6" with input "text" gives "6::text". The override table and its lookup must both build
// their keys here.
std::string fieldKey(std::string_view node, std::string_view input) { return format("{}::{}", node, input); }

// Positions far beyond any real slot count are clamped so that the
// arithmetic on them stays defined whatever a record carries.
long long truncatedPosition(double value) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  // NaN would pass through clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  value = std::clamp(std::trunc(value), -kLimit, kLimit);
  return static_cast<long long>(value);
}

// The overrides by node input; a later one for the same input wins.
std::map<std::string, const OverrideRecord*> overrideTable(const WorkflowRequest& request) {
  // The table holds pointers into request.overrides, so it must not outlive the request.
  std::map<std::string, const OverrideRecord*> table;
  for (const OverrideRecord& item : request.overrides) table[fieldKey(item.node, item.input)] = &item;
  return table;
}

// The file inputs of ComfyUI's own loaders, known without its definitions.
struct LoaderInput {
  std::string_view classType;
  std::string_view input;
};
constexpr std::array<LoaderInput, 7> kLoaderInputs = {{
    {"LoadImage", "image"},
    {"LoadImageMask", "image"},
    {"LoadImageOutput", "image"},
    {"LoadAudio", "audio"},
    {"LoadVideo", "file"},
    {"Load3D", "model_file"},
    {"Load3DAnimation", "model_file"},
}};

// The options object of an input's definition ([type, options]), or null.
const Json* inputOptions(const Json* definitions, std::string_view classType, std::string_view input) {
  if (!definitions) return nullptr;
  const Json* definition = member(*definitions, classType);
  const Json* sections = definition ? member(*definition, "input") : nullptr;
  if (!sections) return nullptr;
  for (std::string_view section : {"required", "optional"}) {
    const Json* inputs = member(*sections, section);
    const Json* spec = inputs ? member(*inputs, input) : nullptr;
    // A definition without an options object, such as ["IMAGE"], does not end the search: the
    // other section is still tried.
    if (spec && spec->is_array() && spec->size() >= 2 && (*spec)[1].is_object()) return &(*spec)[1];
  }
  return nullptr;
}

// The file name the override writes, in words, for an error.
Status checkedFileName(const Json& value, std::string_view node, std::string_view input) {
  // Numbers, null and links are no file names and pass unchecked.
  if (!value.is_string()) return {};
  if (auto st = checkInputFileName(value.get_ref<const std::string&>()); !st) {
    return fail(format("工作流字段 {}.{} 的文件名不能用：{}", node, input, st.error().message()));
  }
  return {};
}

// Cuts every input that consumes an output of a removed node. One pass:
// nodes losing inputs here stay, whatever is left of them.
void cutLinksTo(JsonMap& workflow, const std::set<std::string>& removed) {
  for (auto& [id, node] : workflow.items()) {
    Json* inputs = member(node, "inputs");
    if (!inputs || !inputs->is_object()) continue;
    for (auto it = inputs->begin(); it != inputs->end();) {
      const Json& value = *it;
      // A link is an array that starts with the id of its source node, so ["4", 0] goes when "4"
      // was removed.
      if (value.is_array() && !value.empty() && removed.contains(stringValue(value.front()))) {
        // erase returns the iterator after the removed input, which is why only the other branch
        // advances.
        it = inputs->erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

bool isPromptWorkflowField(const Json& record) {
  for (std::string_view key : {"fieldName", "input", "label", "name"}) {
    std::string n = normalizeSourceName(stringValue(record, key));
    if (std::find(kPromptWords.begin(), kPromptWords.end(), n) != kPromptWords.end()) return true;
  }
  return false;
}

std::string normalizedWorkflowFieldSource(const Json& record) {
  std::string source = stringValue(record, "source");
  // An explicit source beats both flags, and the prompt flag beats the upstream flag, since each
  // step runs only while source is still empty.
  if (source.empty() && (flagged(record, "bindPrompt") || flagged(record, "bind_prompt"))) source = "prompt";
  if (source.empty() && (flagged(record, "sourceFromUpstream") || flagged(record, "source_from_upstream"))) {
    std::string type = asciiLower(firstNonEmpty({stringValue(record, "fieldType"), stringValue(record, "type")}));
    for (const UpstreamBinding& b : kUpstreamBindings) {
      if (b.type == type) source = b.source;
    }
    // With the upstream flag but no media type, the record's names decide: one called "text"
    // becomes the prompt, others stay unbound.
    if (source.empty() && isPromptWorkflowField(record)) source = "prompt";
  }
  return normalizeSourceName(source);
}

long long workflowSourceIndex(const Json& record) {
  // imageOrder counts from 1, so 3 means slot 2. Zero, a negative number or a fraction such as
  // 0.5, which truncates to 0, falls through to sourceIndex.
  long long imageOrder = truncatedPosition(numberValue(record, "imageOrder"));
  if (imageOrder > 0) return imageOrder - 1;
  return std::max(0LL, truncatedPosition(numberValue(record, "sourceIndex")));
}

bool emptyWorkflowValue(const Json& value) {
  if (value.is_null()) return true;
  return value.is_string() && trimSpace(value.get_ref<const std::string&>()).empty();
}

Status validateWorkflowMediaInputs(const std::vector<FieldRecord>& fields, const WorkflowRequest& request) {
  std::map<MediaKind, long long> slots;
  bool maskMapped = false;
  for (const FieldRecord& record : fields) {
    if (!record.enabled) continue;
    std::optional<MediaKind> kind = mediaKindOf(record.source);
    if (!kind) continue;
    if (*kind == MediaKind::mask) {
      maskMapped = true;
      continue;
    }
    // Capacity is the highest slot plus one, not the number of records: two image records at slots
    // 0 and 2 give 3. Several records may thus share a slot without adding capacity.
    slots[*kind] = std::max(slots[*kind], record.slot + 1);
  }
  for (const SlotKind& k : kSlotKinds) {
    auto sent = static_cast<long long>((request.*k.sent).listed);
    // Only a surplus fails; mapped slots the canvas leaves unfilled are accepted here. A kind
    // without any record reads as 0 slots.
    if (sent > slots[k.kind]) {
      return fail(format("工作流只配置了 {} 个{}槽位，但画布传入了 {} 个；请在字段映射中补齐槽位", slots[k.kind],
                         k.label, sent));
    }
  }
  if (request.maskSent && !maskMapped) return fail("画布传入了蒙版，但工作流没有配置蒙版字段映射");
  return {};
}

// Works on the text alone and touches no file system, so passing says nothing about whether the
// file exists.
Status checkInputFileName(std::string_view name) {
  constexpr std::string_view kReasons =
      "只能是 ComfyUI 输入文件夹里的文件名，不能是绝对路径，不能含 .. 、反斜杠或控制字符，也不能带 [output] 或 [temp] 标注";
  auto refuse = [&](std::string_view what) { return fail(format("{}（{}）", what, kReasons)); };
  if (hasControlCharacter(name)) {
    return refuse("含有控制字符");
  }
  if (name.find('\\') != std::string_view::npos) return refuse("含有反斜杠");
  // Catches "C:a.png" as well as "C:/a.png". The cast is needed because isalpha is undefined for
  // negative char values, which bytes of UTF-8 text can be. UNC paths are already refused by the
  // backslash test.
  const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  if (name.starts_with('/') || drive) return refuse("是绝对路径");
  // Windows drops trailing dots and spaces of a segment, so "..." and ". ."
  // step up as ".." does.
  for (std::size_t start = 0; start <= name.size();) {
    // The last segment ends at name.size(), which moves start past the end and stops the loop.
    // "sub/../a.png" is examined as "sub", ".." and "a.png".
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view segment = name.substr(start, end - start);
    const bool dotsOnly = segment.find_first_not_of(". ") == std::string_view::npos;
    // Needs two dots and nothing but dots and spaces, so "a..b", a single "." and the empty
    // segment in "a//b" pass.
    if (dotsOnly && std::count(segment.begin(), segment.end(), '.') >= 2) return refuse("含有 .. 路径段");
    start = end + 1;
  }
  // Trimmed and lowered so that "a.png [Output] " is recognised too.
  std::string tail = asciiLower(trimSpace(name));
  if (tail.ends_with("[output]") || tail.ends_with("[temp]")) return refuse("带有 [output] 或 [temp] 标注");
  return {};
}

bool isFileNameInput(std::string_view classType, std::string_view input, const Json* definitions) {
  // Asked first, so these loaders are covered even when definitions is null.
  for (const LoaderInput& known : kLoaderInputs) {
    if (known.classType == classType && known.input == input) return true;
  }
  const Json* options = inputOptions(definitions, classType, input);
  if (!options) return false;
  for (const auto& [key, value] : options->items()) {
    // An upload option counts only when it is true, whereas a folder option counts by its
    // presence, whatever its value.
    if (key.ends_with("_upload") && isTrue(value)) return true;
    if (key.ends_with("_folder")) return true;
  }
  return false;
}

Status checkWorkflowFileNames(const JsonMap& workflow, const Json* definitions) {
  if (!workflow.is_object()) return {};
  for (const auto& [id, node] : workflow.items()) {
    const Json* inputs = member(node, "inputs");
    if (!inputs || !inputs->is_object()) continue;
    const std::string classType = stringValue(node, "class_type");
    for (const auto& [input, value] : inputs->items()) {
      // A file input fed by another node holds an array, not text, and is skipped.
      if (!value.is_string() || !isFileNameInput(classType, input, definitions)) continue;
      VANTREL_TRY(checkedFileName(value, id, input));
    }
  }
  return {};
}

Status validateWorkflowMediaInputs(const Json& fields, const WorkflowRequest& request) {
  return validateWorkflowMediaInputs(readFieldRecords(fields), request);
}

Status applyWorkflowFields(JsonMap& workflow, const std::vector<FieldRecord>& fields, const WorkflowRequest& request,
                           const MediaMapping& media, const Json* definitions) {
  const std::map<std::string, const OverrideRecord*> overrides = overrideTable(request);
  std::set<std::string> removed;
  for (const FieldRecord& record : fields) {
    if (!record.enabled) continue;
    const std::string& node = record.node;
    const std::string& input = record.input;
    if (node.empty() || input.empty()) continue;
    Json* target = member(workflow, node);
    if (!target || !target->is_object()) {
      if (record.required) return fail(format("工作流缺少必填映射节点 {}", node));
      continue;
    }
    Json* existing = member(*target, "inputs");
    // Edits a copy that is stored back at the end of the step, so a failure leaves this node's
    // inputs as they were, though earlier records are already written. Inputs that are no object
    // are replaced by an empty one.
    Json inputs = existing && existing->is_object() ? *existing : Json::object();
    bool mediaSource = mediaKindOf(record.source).has_value();

    auto found = overrides.find(fieldKey(node, input));
    // An override applies whatever the record's binding is. Without one, only media inputs change.
    if (found != overrides.end()) {
      const OverrideRecord& chosen = *found->second;
      Json value = chosen.value ? *chosen.value : Json(nullptr);
      // A media id takes precedence over a value in the same override.
      if (const std::string& id = chosen.mediaId; !id.empty()) {
        auto file = media.find(id);
        std::string name = file == media.end() ? std::string() : file->second;
        if (emptyWorkflowValue(Json(name))) return fail(format("工作流字段 {}.{} 的素材上传结果不存在", node, input));
        value = name;
      }
      // Runs after the media id is resolved, so uploaded names pass the same check as typed ones.
      if (isFileNameInput(stringValue(*target, "class_type"), input, definitions)) {
        VANTREL_TRY(checkedFileName(value, node, input));
      }
      inputs[input] = std::move(value);
    } else if (mediaSource) {
      // Media the canvas did not send must not reach ComfyUI as the
      // workflow's sample file.
      inputs.erase(input);
    }
    // Must be read before inputs is moved from.
    bool leftEmpty = inputs.empty();
    (*target)["inputs"] = std::move(inputs);
    // A node emptied through a non-media record is kept.
    if (leftEmpty && mediaSource) removed.insert(node);
  }
  // Removal waits for the end of the loop: erasing a node earlier would make a later required
  // record for it fail as missing.
  for (const std::string& node : removed) workflow.erase(node);
  if (!removed.empty()) cutLinksTo(workflow, removed);
  return {};
}

Status applyWorkflowFields(JsonMap& workflow, const Json& fields, const WorkflowRequest& request,
                           const MediaMapping& media, const Json* definitions) {
  return applyWorkflowFields(workflow, readFieldRecords(fields), request, media, definitions);
}

}  // namespace vantrel
