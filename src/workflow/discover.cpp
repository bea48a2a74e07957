/*
 * Scans the nodes of a workflow and turns every unlinked input outside annotation nodes into a
 * JSON field record with a guessed type and, where a rule matches, a source binding. One pass over
 * the whole workflow first picks the single best prompt input, and a second pass then builds the
 * records. For each input the type is settled first, because the binding falls back on it when the
 * name says nothing. Nodes and inputs are visited in sorted order, which fixes the numbering of
 * reference media. The rules are constant tables, and the only running state is a set of counters
 * local to one call.
 */
#include "workflow/discover.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>

#include "core/text.h"
#include "workflow/fields.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

using Words = std::vector<std::string_view>;

// A binding and the normalised input names that lead to it.
struct NameBinding {
  std::string_view source;
  Words names;
};

// Size and shape names, looked at before the resolution rule.
const std::vector<NameBinding> kShapeBindings = {
    {"width", {"pixelwidth", "widthpixels"}},
    {"height", {"pixelheight", "heightpixels"}},
    {"aspectRatio", {"ratio", "aspectratio", "imageaspectratio", "imageratio", "videoaspectratio", "videoratio"}},
    {"vquality", {"videoresolution", "videoquality", "vquality"}},
    {"size", {"size", "imagesize", "imageresolution"}},
};

// Generation parameters, looked at last.
const std::vector<NameBinding> kParameterBindings = {
    {"count", {"batch", "batchsize", "count", "numimages", "numberofimages", "imagecount", "imagescount"}},
    {"quality", {"quality"}},
    {"videoSeconds",
     {"duration", "seconds", "durationseconds", "videoseconds", "videoduration", "videodurationseconds",
      "videolength", "clipduration"}},
    {"videoGenerateAudio", {"generateaudio", "videogenerateaudio"}},
    {"videoWatermark", {"watermark", "videowatermark"}},
    {"audioFormat", {"audioformat"}},
    {"audioVoice", {"voice", "audiovoice"}},
    {"audioSpeed", {"audiospeed"}},
    {"audioInstructions", {"audioinstructions"}},
    {"transparentBackground", {"transparent", "transparentbackground"}},
};

// Prefixes of width and height inputs, the bare words first.
const Words kSizePrefixes = {"",       "image",  "video",  "size",   "output",     "target",
                             "latent", "frame",  "canvas", "source", "resolution", "final"};

// An input named "resolution" means the video quality on a video canvas and
// the image size on an image canvas.
struct ModeBinding {
  std::string_view mode;
  std::string_view source;
};
// With another mode, or an empty one, neither row matches and "resolution" stays without a
// binding.
const std::vector<ModeBinding> kResolutionBindings = {{"video", "vquality"}, {"image", "size"}};

// File extensions by media kind, in the order the kinds are tried.
struct ExtensionGroup {
  std::string_view type;
  Words extensions;
};
// Extensions are lowercase and keep their dot, since they are compared with the end of a
// lowercased value.
const std::vector<ExtensionGroup> kMediaExtensions = {
    {"IMAGE", {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".avif"}},
    {"VIDEO", {".mp4", ".webm", ".mov", ".m4v", ".mkv"}},
    {"AUDIO", {".mp3", ".wav", ".ogg", ".m4a", ".flac", ".aac"}},
};

// Affixes that make a media input name together with the kind word.
const Words kMediaPrefixes = {"input", "reference", "ref",   "source",     "init",  "start",  "end",
                              "first", "last",      "control", "controlnet", "style", "subject"};
const Words kMediaSuffixes = {"file", "path", "filename", "upload"};
const Words kImageWholeNames = {"firstframe", "lastframe", "startframe", "endframe"};

// Loader classes whose file input takes media of their kind.
struct LoaderRule {
  std::string_view classWord;
  std::string_view kindWord;
  std::string_view type;
};
const std::vector<LoaderRule> kLoaderRules = {
    {"loadimage", "image", "IMAGE"},
    {"loadvideo", "video", "VIDEO"},
    {"loadaudio", "audio", "AUDIO"},
};
const Words kLoaderFileNames = {"file", "path"};

// Kinds tried by name and by value, in this order, for unrecognised inputs.
struct MediaKindWord {
  std::string_view word;
  std::string_view type;
};
const std::vector<MediaKindWord> kMediaKinds = {{"image", "IMAGE"}, {"video", "VIDEO"}, {"audio", "AUDIO"}};

// Field types that bind to reference media by themselves.
struct TypeBinding {
  std::string_view type;
  std::string_view source;
};
// Types are uppercase here; discoveredDynamicSource trims and uppercases the field type before
// comparing.
const std::vector<TypeBinding> kTypeBindings = {
    {"AUDIO", "referenceAudio"}, {"IMAGE", "referenceImage"}, {"VIDEO", "referenceVideo"}};

// Prompt candidates by normalised name; "value" inputs qualify only on
// nodes whose class or title speaks of text.
const Words kPromptInputNames = {"text", "prompt", "positiveprompt", "positive", "caption", "description"};
const Words kTextNodeWords = {"cliptextencode", "text", "string", "prompt", "提示词", "文本"};

// Prompt target scoring: the words are looked for in "<input> <title>".
const Words kNegativeWords = {"negative", "负面", "反向", "负向"};
const Words kPositiveWords = {"positive", "正面", "正向"};
// The penalty outweighs all bonuses together: a negative word leaves at most -100 + 20 + 5 + 2 =
// -73, below any candidate without one.
constexpr int kNegativeScore = -100;
constexpr int kPositiveScore = 20;
constexpr int kTextEncoderScore = 5;
constexpr int kPromptWordScore = 2;

// Slot counters, by the normalised source of a media field.
struct SlotRule {
  std::string_view source;
  bool imageOrder;
};
// Sources are spelled in normalised form, so a record's "referenceImage" has to be normalised
// before it is compared.
const std::vector<SlotRule> kSlotRules = {
    {"referenceimage", true}, {"referencevideo", false}, {"referenceaudio", false}};

// Whole-word comparison, whereas containsAny below also accepts a word found inside a longer text.
bool contains(const Words& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool containsAny(std::string_view text, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The first row that lists the name wins, and an empty view means no row does. The returned view
// points at a literal of the table, so it outlives the call.
std::string_view bindingFor(const std::vector<NameBinding>& table, std::string_view n) {
  for (const NameBinding& b : table) {
    if (contains(b.names, n)) return b.source;
  }
  return {};
}

std::string nodeTitleText(const Json& node) {
  const Json* meta = member(node, "_meta");
  return meta && meta->is_object() ? stringValue(*meta, "title") : std::string();
}

// The node's inputs when it is an object holding an inputs object.
const Json* nodeInputs(const Json* node) {
  if (!node || !node->is_object()) return nullptr;
  const Json* inputs = member(*node, "inputs");
  return inputs && inputs->is_object() ? inputs : nullptr;
}

// Empty for strings, lists, objects and null, which tells discoveredFieldType to go on to names
// and file extensions.
std::string typeByValue(const Json& value) {
  if (value.is_boolean()) return "BOOLEAN";
  if (value.is_number()) return "NUMBER";
  return {};
}

// Sums independent hints, so both signs can apply. An input "text" on a CLIPTextEncode node titled
// "Negative" gets -100 + 5, plus 2 if isPromptWorkflowField accepts the name. The class must
// already be lowercase; name and title are lowered here.
int promptScore(std::string_view name, std::string_view lowerClass, std::string_view lowerTitle) {
  std::string text = asciiLower(std::string(name) + " " + std::string(lowerTitle));
  int score = 0;
  if (containsAny(text, kNegativeWords)) score += kNegativeScore;
  if (containsAny(text, kPositiveWords)) score += kPositiveScore;
  if (lowerClass.find("cliptextencode") != std::string_view::npos) score += kTextEncoderScore;
  if (isPromptWorkflowField(Json{{"fieldName", std::string(name)}})) score += kPromptWordScore;
  return score;
}

// The inputs a dynamic input brings are named "<input>.<name>" (nested
// ones "<input>.<option input>.<name>"); the rules look at their own name.
std::string_view ownName(std::string_view name) {
  // "a.b.c" gives "c", and a name without a dot comes back whole. The result is a view into the
  // argument, which must stay alive while it is used.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Sorting makes the field order, and with it the slot numbers, independent of how the JSON object
// orders its keys. The order is by bytes, so "image10" comes before "image2".
std::vector<std::string> sortedInputNames(const Json& inputs) {
  std::vector<std::string> names;
  for (const auto& [name, _] : inputs.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A link is a pair of a non-empty node id and a whole slot number: ["12", 0] and ["12", 1.0]
// qualify, ["12", 0.5] and ["12", "a"] do not.
bool isWorkflowLink(const Json& value) {
  if (!value.is_array() || value.size() != 2) return false;
  const Json& slot = value[1];
  if (stringValue(value[0]).empty() || !slot.is_number()) return false;
  double n = slot.get<double>();
  // The finite test is needed because infinity equals its own truncation and would otherwise pass
  // as whole.
  return std::isfinite(n) && std::trunc(n) == n;
}

bool isPromptCandidate(std::string_view name, std::string_view lowerClass, std::string_view lowerTitle) {
  if (contains(kPromptInputNames, normalizeSourceName(name))) return true;
  if (asciiLower(name) != "value") return false;
  // The space keeps a word from forming across the seam between class and title. Both must arrive
  // in lowercase, as the word list is matched byte for byte.
  return containsAny(std::string(lowerClass) + " " + std::string(lowerTitle), kTextNodeWords);
}

// The highest score wins, and a tie keeps the candidate met first in the order of `ids`. When
// nothing qualifies, the target is returned as default-constructed.
PromptTarget findWorkflowPromptTarget(const JsonMap& workflow, const std::vector<std::string>& ids) {
  PromptTarget target;
  // Optional instead of a starting number, because scores can be negative: a lone candidate at -95
  // must still be chosen.
  std::optional<int> best;
  for (const std::string& id : ids) {
    const Json* node = member(workflow, id);
    const Json* inputs = nodeInputs(node);
    if (!inputs) continue;
    std::string cls = asciiLower(stringValue(*node, "class_type"));
    std::string title = asciiLower(nodeTitleText(*node));
    for (const auto& [name, value] : inputs->items()) {
      // Linked inputs drop out here as well, since a link is a list and not a string.
      if (!value.is_string() || !isPromptCandidate(ownName(name), cls, title)) continue;
      int score = promptScore(ownName(name), cls, title);
      if (!best || score > *best) {
        best = score;
        // Keeps the full input name, dots included, because discoverWorkflowFields compares it
        // with the full name.
        target = {id, name};
      }
    }
  }
  return target;
}

// Judges a list by its first element. "Clip.MP4?x=1" is lowered and cut to "clip.mp4", giving
// VIDEO; a value with no known extension gives an empty string.
std::string mediaValueType(const Json& value) {
  const Json& item = value.is_array() && !value.empty() ? value.front() : value;
  std::string text = asciiLower(stringValue(item));
  text = text.substr(0, text.find_first_of("?#"));
  for (const ExtensionGroup& group : kMediaExtensions) {
    for (std::string_view ext : group.extensions) {
      if (text.ends_with(ext)) return std::string(group.type);
    }
  }
  return {};
}

// Expects a normalised name. The length checks make affix and kind fill the name exactly:
// "referenceimage" passes, while "referencebigimage" fails although both its ends match.
bool mediaFieldName(std::string_view n, std::string_view kind) {
  if (n == kind) return true;
  for (std::string_view affix : kMediaPrefixes) {
    if (n.size() == affix.size() + kind.size() && n.starts_with(affix) && n.ends_with(kind)) return true;
  }
  for (std::string_view affix : kMediaSuffixes) {
    if (n.size() == kind.size() + affix.size() && n.starts_with(kind) && n.ends_with(affix)) return true;
  }
  return kind == "image" && contains(kImageWholeNames, n);
}

// The first rule that matches decides, so order matters: "maskwidth" is a mask and not a width.
// Size prefixes must match whole, so "imagewidth" gives width but "stripwidth" does not. An empty
// result means the name alone decides nothing.
std::string discoveredNamedDynamicSource(std::string_view name, std::string_view mode) {
  std::string n = normalizeSourceName(name);
  if (n.find("mask") != std::string::npos) return "mask";
  for (std::string_view prefix : kSizePrefixes) {
    if (n == std::string(prefix) + "width") return "width";
    if (n == std::string(prefix) + "height") return "height";
  }
  if (std::string_view shape = bindingFor(kShapeBindings, n); !shape.empty()) return std::string(shape);
  if (n == "resolution") {
    for (const ModeBinding& b : kResolutionBindings) {
      if (b.mode == mode) return std::string(b.source);
    }
  }
  return std::string(bindingFor(kParameterBindings, n));
}

// The name goes before the type. A mask input has type IMAGE, so asking the type first would turn
// it into a reference image.
std::string discoveredDynamicSource(std::string_view name, std::string_view fieldType, std::string_view mode) {
  std::string named = discoveredNamedDynamicSource(name, mode);
  if (!named.empty()) return named;
  std::string type = upper(trimSpace(fieldType));
  for (const TypeBinding& b : kTypeBindings) {
    if (b.type == type) return std::string(b.source);
  }
  return {};
}

std::string discoveredFieldType(std::string_view name, const Json& value, std::string_view classType) {
  std::string n = normalizeSourceName(name);
  std::string c = normalizeSourceName(classType);
  // Goes first so that a mask counts as an image whatever its value or loader class.
  if (n.find("mask") != std::string::npos) return "IMAGE";
  for (const LoaderRule& rule : kLoaderRules) {
    if (c.find(rule.classWord) != std::string::npos && (n == rule.kindWord || contains(kLoaderFileNames, n))) {
      return std::string(rule.type);
    }
  }
  std::string byValue = typeByValue(value);
  // A name with a known binding skips the media checks below, so an input "voice" holding "a.mp3"
  // stays TEXT instead of becoming AUDIO. The mode is left empty, so a plain "resolution" does not
  // count as known here.
  if (!discoveredNamedDynamicSource(name, "").empty()) return byValue.empty() ? "TEXT" : byValue;
  if (!byValue.empty()) return byValue;
  std::string valueType = mediaValueType(value);
  for (const MediaKindWord& kind : kMediaKinds) {
    // Name and value are tested together for each kind, so the earlier kind wins: outside the
    // loader rules, "video" holding "a.png" becomes IMAGE through its value.
    if (mediaFieldName(n, kind.word) || valueType == kind.type) return std::string(kind.type);
  }
  return "TEXT";
}

Json discoverWorkflowFields(const JsonMap& workflow, std::string_view mode) {
  Json fields = Json::array();
  const std::vector<std::string> ids = sortedNodeIDs(workflow);
  // Needs the whole workflow, so it runs before any record is built; the loop then only compares
  // against it.
  const PromptTarget target = findWorkflowPromptTarget(workflow, ids);
  std::map<std::string_view, int> slots;  // by normalised media source

  for (const std::string& id : ids) {
    const Json* node = member(workflow, id);
    const Json* inputs = nodeInputs(node);
    if (!inputs) continue;
    std::string title = nodeTitleText(*node);
    std::string cls = stringValue(*node, "class_type");
    if (isCanvasAnnotationNode(cls)) continue;

    for (const std::string& name : sortedInputNames(*inputs)) {
      const Json& value = *member(*inputs, name);
      // A linked input takes its value from another node, so there is nothing to fill in.
      if (isWorkflowLink(value)) continue;
      // The rules see the last part of a dotted name, while the record keeps the full name, which
      // identifies the input in the node.
      std::string_view own = ownName(name);
      std::string type = discoveredFieldType(own, value, cls);
      Json record = {
          {"id", id + "::" + name},
          {"nodeId", id},
          {"fieldName", name},
          {"fieldValue", value},
          {"fieldType", type},
          {"label", title.empty() ? name : title + " · " + name},
          {"enabled", true},
      };
      // Checked before the naming rules, so the chosen prompt input keeps this source even if
      // another rule fits its name.
      if (id == target.nodeId && name == target.inputName) {
        record["source"] = "prompt";
        record["sourceAutomatic"] = true;
        record["required"] = true;
      } else if (std::string source = discoveredDynamicSource(own, type, mode); !source.empty()) {
        record["source"] = source;
        record["sourceAutomatic"] = true;
      }

      // Read back from the record so that both branches above, and an input without a source, go
      // through the same steps.
      std::string source = normalizeSourceName(stringValue(record, "source"));
      if (source == "mask") record["required"] = false;
      for (const SlotRule& rule : kSlotRules) {
        if (source != rule.source) continue;
        // Counters start at 0 and run across all nodes, one per media kind. The first reference
        // image gets imageOrder 1, sourceIndex 0 and is required; the second gets 2 and 1 and is
        // optional.
        int& counter = slots[rule.source];
        if (rule.imageOrder) record["imageOrder"] = counter + 1;
        record["sourceIndex"] = counter;
        record["required"] = counter == 0;
        ++counter;
      }
      if (isSeedField(own)) record["randomEnabled"] = true;
      fields.push_back(std::move(record));
    }
  }
  return fields;
}

}  // namespace vantrel
