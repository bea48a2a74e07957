#include "workflow/canvas.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "workflow/canvas_graph.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Widget values given by name; the object form of widgets_values replaces
// entries of widgets_values_named.
using NamedValues = std::map<std::string, const Json*, std::less<>>;

// An input slot of a canvas node, by its name.
struct Slot {
  bool hasWidget = false;  // `widget` is an object: a widget converted to a socket
  std::string widgetName;
};
using Slots = std::map<std::string, Slot, std::less<>>;

// What the flattened graph says about a node's inputs besides its links.
struct Fed {
  std::set<std::string, std::less<>> dropped;                     // inputs left out entirely
  std::map<std::string, const Json*, std::less<>> widgetValues;  // widget name -> value set from outside
};

constexpr std::array<std::string_view, 4> kControlModes = {"fixed", "increment", "decrement", "randomize"};
// The editor's widget types whose values its export writes: the plain
// ones, and the colour, curve and bounding-box editors of newer nodes.
constexpr std::array<std::string_view, 8> kWidgetTypes = {"INT",   "COMBO", "FLOAT", "STRING",
                                                          "BOOLEAN", "COLOR", "CURVE", "BOUNDING_BOX"};

// The dynamic input types of ComfyUI's V3 node schema the editor resolves.
constexpr std::string_view kDynamicCombo = "COMFY_DYNAMICCOMBO_V3";
constexpr std::string_view kAutogrow = "COMFY_AUTOGROW_V3";
constexpr std::string_view kMatchType = "COMFY_MATCHTYPE_V3";

// A widget's value as ComfyUI takes it: a list would read as a link.
Json widgetValue(const Json& value) {
  if (!value.is_array()) return value;
  Json wrapped = Json::object();
  wrapped["__value__"] = value;
  return wrapped;
}

// What a canvas node says of its input slots and its widget values by name,
// read once: a node inside a group or subgraph stands for one flat node per
// instance.
struct NodeReading {
  Slots slots;
  // Slot i of the node's `inputs` list: its name (null when it has none)
  // and what was known of that name once slots 0..i were read.
  std::vector<std::pair<const std::string*, Slot>> at;
  NamedValues named;
};

NodeReading readNode(const Json& node) {
  NodeReading reading;
  if (const Json* list = member(node, "inputs"); list && list->is_array()) {
    reading.at.resize(list->size(), {nullptr, Slot{}});
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& element = (*list)[i];
      if (!element.is_object()) continue;
      std::string name = stringValue(element, "name");
      if (name.empty()) continue;
      auto entry = reading.slots.try_emplace(std::move(name)).first;
      Slot& slot = entry->second;
      if (const Json* widget = member(element, "widget"); widget && widget->is_object()) {
        slot.hasWidget = true;
        slot.widgetName = firstNonEmpty({stringValue(*widget, "name"), entry->first});
      }
      reading.at[i] = {&entry->first, slot};
    }
  }
  for (std::string_view key : {"widgets_values_named", "widgets_values"}) {
    const Json* values = member(node, key);
    if (!values || !values->is_object()) continue;
    for (const auto& [name, value] : values->items()) reading.named[name] = &value;
  }
  return reading;
}

// Writes every slot that the flattened graph connects into `inputs` as
// [source node id, source output index], and notes what else it says.
void applyFlatInputs(const FlatNode& flat, const NodeReading& reading, Json& inputs, Fed& fed) {
  for (size_t i = 0; i < flat.inputs.size() && i < reading.at.size(); ++i) {
    const auto& [name, slot] = reading.at[i];
    if (!name) continue;
    const FlatInput& input = flat.inputs[i];
    switch (input.kind) {
      case FlatInput::Kind::Open:
        break;
      case FlatInput::Kind::Link:
        inputs[*name] = Json::array({input.source, input.slot});
        break;
      case FlatInput::Kind::Value:
        if (slot.hasWidget && input.value) fed.widgetValues[slot.widgetName] = input.value;
        break;
      case FlatInput::Kind::Promoted:
        if (!input.value) break;
        if (slot.hasWidget) {
          fed.widgetValues[slot.widgetName] = input.value;
        } else {
          inputs[*name] = widgetValue(*input.value);
        }
        break;
      case FlatInput::Kind::Dropped:
        inputs.erase(*name);
        fed.dropped.insert(*name);
        break;
    }
  }
}

const Json* lookup(const NamedValues& named, std::string_view name) {
  auto it = named.find(name);
  return it == named.end() ? nullptr : it->second;
}

// Present, not null, and with non-blank text.
bool hasText(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_string()) return !trimSpace(value->get_ref<const std::string&>()).empty();
  return true;
}

// forceInput / force_input: the first one that is set decides.
bool forcedInput(const Json& options) {
  for (std::string_view key : {"forceInput", "force_input"}) {
    const Json* value = member(options, key);
    if (hasText(value)) return isTrue(*value);
  }
  return false;
}

// A type text may list several types separated by commas ("INT,FLOAT").
bool namesWidgetType(std::string_view typeText) {
  while (true) {
    size_t comma = typeText.find(',');
    std::string part = trimSpace(typeText.substr(0, comma));
    if (std::find(kWidgetTypes.begin(), kWidgetTypes.end(), part) != kWidgetTypes.end()) return true;
    if (comma == std::string_view::npos) return false;
    typeText.remove_prefix(comma + 1);
  }
}

// The position in a node's positional widgets_values from which the next
// widget takes its value. Every widget of the node occupies one position,
// and the editor stores a seed's "control after generate" mode in the
// position right after it.
class WidgetCursor {
 public:
  // The positional values of `values`, when it is a list.
  explicit WidgetCursor(const Json* values) {
    if (values && values->is_array()) values_ = values;
  }

  const Json* current() const { return pos_ < size() ? &(*values_)[pos_] : nullptr; }

  // Past the widget `inputName` and, when one follows it, its control mode.
  void advance(const Json& options, std::string_view inputName) {
    if (pos_ >= size()) return;
    pos_ += pos_ + 1 < size() && controlFollows(options, inputName) ? 2 : 1;
  }

  // Past a widget that never has a control mode.
  void advanceOne() {
    if (pos_ < size()) ++pos_;
  }

 private:
  size_t size() const { return values_ ? values_->size() : 0; }

  bool controlFollows(const Json& options, std::string_view inputName) const {
    // A text names the mode the control starts in; the editor adds it too.
    const Json* control = member(options, "control_after_generate");
    if (control && (isTrue(*control) || (control->is_string() && !control->get_ref<const std::string&>().empty()))) {
      return true;
    }
    if (!isSeedField(inputName)) return false;
    const Json& next = (*values_)[pos_ + 1];
    // Editors of early 2023 kept a true/false "random seed after every
    // generation" toggle after the widgets they gave one, seed and
    // noise_seed; loading such a canvas turns it into the control mode.
    if (next.is_boolean()) return inputName == "seed" || inputName == "noise_seed";
    std::string mode = asciiLower(stringValue(next));
    return std::find(kControlModes.begin(), kControlModes.end(), mode) != kControlModes.end();
  }

  const Json* values_ = nullptr;
  size_t pos_ = 0;
};

// The value the editor gives a widget that the saved canvas lacks (a node
// that gained an input after the canvas was saved): the `default` option,
// else the first choice of a choice list.
const Json* defaultValue(const Json& type, const Json& options) {
  if (const Json* value = member(options, "default")) return value;
  if (type.is_array()) return type.empty() ? nullptr : &type[0];
  if (type.is_string() && trimSpace(type.get_ref<const std::string&>()) == "COMBO") {
    const Json* choices = member(options, "options");
    if (choices && choices->is_array() && !choices->empty()) return &(*choices)[0];
  }
  return nullptr;
}

std::string dynamicInputRefusal(std::string_view classType, std::string_view name) {
  return vantrel::format("节点 {} 的动态输入 {} 需要 ComfyUI 前端转换，请导出 API JSON", classType, name);
}

std::string typeTextOf(const Json& type) {
  return type.is_string() ? trimSpace(type.get_ref<const std::string&>()) : std::string();
}

const Json& optionsOf(const Json& spec) {
  static const Json noOptions = Json::object();
  return spec.size() >= 2 && spec[1].is_object() ? spec[1] : noOptions;
}

// The type a COMFY_MATCHTYPE_V3 input stands for before anything is linked
// to it: the types its template allows ("IMAGE,MASK", "*").
std::string matchTypeOf(const Json& options) {
  const Json* match = member(options, "template");
  return match && match->is_object() ? trimSpace(stringValue(*match, "allowed_types")) : std::string();
}

// Whether the editor shows a widget for the input (and so keeps a value for
// it in widgets_values). A dynamic combo is a widget too.
bool isWidgetSpec(const Json& spec) {
  if (!spec.is_array() || spec.empty()) return false;
  const Json& options = optionsOf(spec);
  std::string typeText = typeTextOf(spec[0]);
  if (typeText == kDynamicCombo) return true;
  if (typeText == kMatchType) typeText = matchTypeOf(options);
  return (spec[0].is_array() || namesWidgetType(typeText)) && !forcedInput(options);
}

// Converts one canvas node input by input, in the order in which the editor
// lays out its widgets and keeps their values.
class NodeConverter {
 public:
  NodeConverter(std::string_view classType, const Slots& slots, const Fed& fed, const NamedValues& named,
                WidgetCursor& cursor, Json& inputs)
      : classType_(classType), slots_(slots), fed_(fed), named_(named), cursor_(cursor), inputs_(inputs) {}

  // The class's inputs: required, then optional, each in `input_order`.
  Status convertClass(const Json& inputDefs, const Json& inputOrder) {
    for (std::string_view section : {"required", "optional"}) {
      const Json* order = member(inputOrder, section);
      if (!order || !order->is_array()) continue;
      const Json* specs = member(inputDefs, section);
      for (const Json& entry : *order) {
        std::string name = stringValue(entry);
        if (name.empty()) continue;
        const Json* spec = specs ? member(*specs, name) : nullptr;
        if (!spec || !spec->is_array() || spec->empty()) continue;
        if (auto st = convertInput(name, *spec, section == "required"); !st) return st;
      }
    }
    return {};
  }

 private:
  Status convertInput(const std::string& name, const Json& spec, bool required) {
    // Only a text type can name COMFY_ or widget types; any other kind reads
    // as JSON text, which never does.
    const Json& options = optionsOf(spec);
    std::string typeText = typeTextOf(spec[0]);
    const Json* type = &spec[0];
    Json matched;
    if (typeText == kDynamicCombo) return convertDynamicCombo(name, options);
    // The growing list's inputs are sockets named "<input>.<entry>": the
    // links of the slots already carry them.
    if (typeText == kAutogrow) return {};
    if (typeText == kMatchType) {
      typeText = matchTypeOf(options);
      matched = typeText;
      type = &matched;
    } else if (typeText.starts_with("COMFY_")) {
      return fail(dynamicInputRefusal(classType_, name));
    }
    bool widget = (type->is_array() || namesWidgetType(typeText)) && !forcedInput(options);

    auto slot = slots_.find(name);
    if (slot != slots_.end() && !slot->second.hasWidget) return {};  // a pure socket
    if (!widget) return {};

    const Json* value = widgetValueFor(name);
    // The position is consumed even when a link or a named value fills it.
    cursor_.advance(options, name);
    if (const Json* fromOutside = outsideValue(name)) value = fromOutside;

    if (linked(name)) return {};
    // A widget the canvas has no value for is newer than the canvas: the
    // editor adds it with its default when it opens the canvas and exports
    // that. An optional one without a `default` is left out.
    if (!value && required) value = defaultValue(*type, options);
    if (const Json* given = member(options, "default"); !value && !required && given && !given->is_null()) {
      value = given;
    }
    if (value) {
      inputs_[name] = widgetValue(*value);
    } else if (required) {
      return fail(vantrel::format("节点 {} 缺少必填控件 {} 的值", classType_, name));
    }
    return {};
  }

  // A COMFY_DYNAMICCOMBO_V3 input: a choice among option keys, followed by
  // the inputs of the chosen option under "<input>.<name>", whose widgets
  // the editor places right after the choice. ComfyUI nests them again by
  // the dots.
  Status convertDynamicCombo(const std::string& name, const Json& options) {
    const Json* choices = member(options, "options");
    if (!choices || !choices->is_array() || choices->empty()) return fail(dynamicInputRefusal(classType_, name));
    auto slot = slots_.find(name);
    bool socket = slot != slots_.end() && !slot->second.hasWidget;
    const Json* value = socket ? nullptr : widgetValueFor(name);
    if (!socket) cursor_.advanceOne();
    if (const Json* fromOutside = outsideValue(name)) value = fromOutside;
    // A canvas older than the definition: the editor starts with the first
    // option.
    if (!value) value = member((*choices)[0], "key");

    const Json* chosen = nullptr;
    for (const Json& option : *choices) {
      const Json* key = member(option, "key");
      if (value && key && *key == *value) chosen = &option;
      if (chosen) break;
    }
    if (!chosen) {
      return fail(vantrel::format("节点 {} 的动态输入 {} 没有选项 {}，请从 ComfyUI 导出 API JSON", classType_, name,
                                  value ? stringValue(*value) : std::string()));
    }
    if (!linked(name)) inputs_[name] = *value;
    return convertOption(name, *chosen);
  }

  // The inputs an option brings, required then optional, each in the order
  // ComfyUI declares them (`input_order`, recorded when its answer was
  // read). Without that order, a section with more than one widget cannot
  // be matched to positions.
  Status convertOption(const std::string& prefix, const Json& option) {
    const Json* defs = member(option, "inputs");
    if (!defs || !defs->is_object()) return {};
    const Json* order = member(option, "input_order");
    for (std::string_view section : {"required", "optional"}) {
      const Json* specs = member(*defs, section);
      if (!specs || !specs->is_object()) continue;
      std::vector<std::string> names;
      const Json* listed = order && order->is_object() ? member(*order, section) : nullptr;
      if (listed && listed->is_array()) {
        for (const Json& entry : *listed) names.push_back(stringValue(entry));
      } else {
        size_t widgets = 0;
        for (const auto& [key, spec] : specs->items()) {
          names.push_back(key);
          if (isWidgetSpec(spec)) ++widgets;
        }
        if (widgets > 1) return fail(dynamicInputRefusal(classType_, prefix));
      }
      for (const std::string& inner : names) {
        const Json* spec = member(*specs, inner);
        if (inner.empty() || !spec || !spec->is_array() || spec->empty()) continue;
        if (auto st = convertInput(prefix + "." + inner, *spec, section == "required"); !st) return st;
      }
    }
    return {};
  }

  // The value the canvas keeps for the widget of input `name`: by the
  // widget's name, by the input's, else at the cursor.
  const Json* widgetValueFor(const std::string& name) const {
    auto slot = slots_.find(name);
    std::string widgetName = firstNonEmpty({slot != slots_.end() ? slot->second.widgetName : std::string(), name});
    const Json* value = lookup(named_, widgetName);
    if (!value && widgetName != name) value = lookup(named_, name);
    return value ? value : cursor_.current();
  }

  const Json* outsideValue(const std::string& name) const {
    auto slot = slots_.find(name);
    return lookup(fed_.widgetValues, firstNonEmpty({slot != slots_.end() ? slot->second.widgetName : std::string(), name}));
  }

  bool linked(const std::string& name) const { return inputs_.contains(name) || fed_.dropped.contains(name); }

  std::string_view classType_;
  const Slots& slots_;
  const Fed& fed_;
  const NamedValues& named_;
  WidgetCursor& cursor_;
  Json& inputs_;
};

Result<Json> convertNode(const FlatNode& flat, const NodeReading& reading, const Json& definitions,
                         WidgetCursor& cursor) {
  const std::string& classType = flat.classType;
  const Json* definition = member(definitions, classType);
  if (!definition || !definition->is_object()) {
    return fail(vantrel::format("这台电脑的 ComfyUI 里没有节点类型 {}（没有安装）\n{}", classType, kMissingNodeAdvice));
  }
  const Json* inputDefs = member(*definition, "input");
  if (!inputDefs || !inputDefs->is_object()) {
    return fail(vantrel::format("ComfyUI 节点 {} 缺少输入定义", classType));
  }
  const Json* inputOrder = member(*definition, "input_order");
  if (!inputOrder || !inputOrder->is_object()) {
    return fail(vantrel::format("ComfyUI 节点 {} 缺少 input_order", classType));
  }

  Json inputs = Json::object();
  Fed fed;
  applyFlatInputs(flat, reading, inputs, fed);
  NodeConverter converter(classType, reading.slots, fed, reading.named, cursor, inputs);
  if (auto st = converter.convertClass(*inputDefs, *inputOrder); !st) return std::unexpected(st.error());

  Json apiNode = Json::object();
  apiNode["class_type"] = classType;
  apiNode["inputs"] = std::move(inputs);
  std::string title = firstNonEmpty({stringValue(*flat.node, "title"), nodeTitle(*flat.node)});
  if (!title.empty()) apiNode["_meta"] = Json::object({{"title", title}});
  return apiNode;
}

// What `value` takes in memory, roughly: each value, each entry of an object
// with its key and the allocator's bookkeeping, and the texts; counted only
// up to `limit`. Many small entries cost more than their JSON text.
std::size_t jsonFootprint(const Json& value, std::size_t limit) {
  constexpr std::size_t kValue = 16;
  constexpr std::size_t kHeap = 32;   // one allocation of a text, list or object
  constexpr std::size_t kEntry = 80;  // an object entry besides its value
  if (value.is_string()) return kValue + kHeap + value.get_ref<const std::string&>().size();
  if (!value.is_structured()) return kValue;
  std::size_t total = kValue + kHeap;
  for (auto item = value.begin(); item != value.end() && total <= limit; ++item) {
    if (value.is_object()) total += kEntry + item.key().size();
    total += jsonFootprint(*item, limit - std::min(limit, total));
  }
  return total;
}

}  // namespace

Result<JsonMap> convertComfyCanvasWorkflow(const Json& canvas, const Json& definitions) {
  const Json* nodes = member(canvas, "nodes");
  if (!nodes || !nodes->is_array() || nodes->empty()) return JsonMap::object();
  const Context ctx = Context::background();
  auto flat = flattenCanvas(ctx, canvas);
  if (!flat) return std::unexpected(flat.error());
  return convertFlatCanvas(ctx, *flat, definitions);
}

std::set<std::string> flatClassTypes(const std::vector<FlatNode>& flat) {
  std::set<std::string> classes;
  for (const FlatNode& node : flat) classes.insert(node.classType);
  return classes;
}

// Every class the canvas runs that ComfyUI does not know, named at once:
// the user installs the missing packs in one go, not one per attempt.
// Exporting the canvas in API form would not help: the node is missing.
Status knownClasses(const std::vector<FlatNode>& flat, const Json& definitions) {
  constexpr std::size_t kNamed = 8;
  std::vector<std::string> missing;
  std::set<std::string, std::less<>> seen;
  for (const FlatNode& node : flat) {
    if (!node.emitted || seen.contains(node.classType)) continue;
    seen.insert(node.classType);
    const Json* definition = member(definitions, node.classType);
    if (!definition || !definition->is_object()) missing.push_back(node.classType);
  }
  if (missing.empty()) return {};
  if (!definitions.is_object() || definitions.empty()) {
    return fail("ComfyUI 没有给出任何节点定义（/object_info 是空的），可能还没有加载完\n建议：等 ComfyUI 完全启动后再试");
  }
  std::string names;
  for (std::size_t i = 0; i < missing.size() && i < kNamed; ++i) names += (i ? "、" : "") + missing[i];
  if (missing.size() > kNamed) names += vantrel::format(" 等 {} 种", missing.size());
  return fail(vantrel::format("这台电脑的 ComfyUI 里没有节点类型 {}（没有安装）\n{}", names, kMissingNodeAdvice));
}

Result<JsonMap> convertFlatCanvas(const Context& ctx, const std::vector<FlatNode>& flat, const Json& definitions) {
  VANTREL_TRY(knownClasses(flat, definitions));
  JsonMap result = JsonMap::object();
  std::size_t valueBytes = 0;
  // The members of one legacy group read the group's widget values one
  // after the other.
  std::map<std::string, WidgetCursor, std::less<>> groupCursors;
  std::unordered_map<const Json*, NodeReading> readings;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const FlatNode& node = flat[i];
    if (i % 1024 == 1023) {
      if (auto err = ctx.err()) return fail(*err);
    }
    WidgetCursor own(member(*node.node, "widgets_values"));
    WidgetCursor* cursor = &own;
    if (!node.group.empty() && node.groupValues) {
      cursor = &groupCursors.try_emplace(node.group, node.groupValues).first->second;
    }
    auto reading = readings.find(node.node);
    if (reading == readings.end()) reading = readings.emplace(node.node, readNode(*node.node)).first;
    auto apiNode = convertNode(node, reading->second, definitions, *cursor);
    if (!node.emitted) continue;
    if (!apiNode) return std::unexpected(apiNode.error());
    valueBytes += node.id.size() + jsonFootprint(*apiNode, kMaxConvertedValueBytes);
    if (valueBytes > kMaxConvertedValueBytes) {
      return fail(vantrel::format("画布展开后的控件值超过 {} MB，无法转换", kMaxConvertedValueBytes >> 20));
    }
    result[node.id] = std::move(*apiNode);
  }
  if (result.empty()) return fail("画布 JSON 没有可执行节点");
  return result;
}

std::set<std::string> canvasClassTypes(const Json& canvas) {
  auto flat = flattenCanvas(Context::background(), canvas);
  return flat ? flatClassTypes(*flat) : std::set<std::string>();
}

}  // namespace vantrel
