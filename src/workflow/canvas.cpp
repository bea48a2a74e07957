#include "workflow/canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/format.h"
#include "core/text.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Link key -> the link list; a later link with the same key replaces an
// earlier one.
using LinkTable = std::unordered_map<std::string, const Json*>;

// Widget values given by name; the object form of widgets_values replaces
// entries of widgets_values_named.
using NamedValues = std::map<std::string, const Json*, std::less<>>;

// An input slot of a canvas node, by its name.
struct Slot {
  bool hasWidget = false;  // `widget` is an object: a widget converted to a socket
  std::string widgetName;
};
using Slots = std::map<std::string, Slot, std::less<>>;

constexpr std::array<std::string_view, 4> kControlModes = {"fixed", "increment", "decrement", "randomize"};
constexpr std::array<std::string_view, 5> kWidgetTypes = {"INT", "COMBO", "FLOAT", "STRING", "BOOLEAN"};

// numberValue truncated toward zero, saturated at the int64 range (NaN -> 0).
std::int64_t truncatedInteger(const Json& value) {
  double n = std::trunc(numberValue(value));
  if (std::isnan(n)) return 0;
  if (n >= 9.2233720368547758e18) return INT64_MAX;
  if (n <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(n);
}

LinkTable buildLinkTable(const Json& canvas) {
  LinkTable table;
  const Json* links = member(canvas, "links");
  if (!links || !links->is_array()) return table;
  for (const Json& link : *links) {
    if (!link.is_array() || link.size() < 4) continue;
    std::string key = workflowNumberKey(link[0]);
    if (!key.empty()) table[key] = &link;
  }
  return table;
}

// Reads the node's input slots, and writes every slot whose link resolves
// into `inputs` as [source node id, source output index].
Slots readSlots(const Json& node, const LinkTable& links, Json& inputs) {
  Slots slots;
  const Json* list = member(node, "inputs");
  if (!list || !list->is_array()) return slots;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    std::string name = stringValue(element, "name");
    if (name.empty()) continue;
    Slot& slot = slots[name];
    if (const Json* widget = member(element, "widget"); widget && widget->is_object()) {
      slot.hasWidget = true;
      slot.widgetName = firstNonEmpty({stringValue(*widget, "name"), name});
    }
    const Json* linkId = member(element, "link");
    std::string key = linkId ? workflowNumberKey(*linkId) : std::string();
    if (key.empty()) continue;
    auto found = links.find(key);
    if (found == links.end()) continue;
    const Json& link = *found->second;
    std::string source = stringValue(link[1]);
    if (source.empty()) continue;
    inputs[name] = Json::array({source, truncatedInteger(link[2])});
  }
  return slots;
}

NamedValues readNamedValues(const Json& node) {
  NamedValues named;
  for (std::string_view key : {"widgets_values_named", "widgets_values"}) {
    const Json* values = member(node, key);
    if (!values || !values->is_object()) continue;
    for (const auto& [name, value] : values->items()) named[name] = &value;
  }
  return named;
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
  explicit WidgetCursor(const Json& node) {
    const Json* values = member(node, "widgets_values");
    if (values && values->is_array()) values_ = values;
  }

  const Json* current() const { return pos_ < size() ? &(*values_)[pos_] : nullptr; }

  void advance(const Json& options, std::string_view inputName) {
    if (pos_ >= size()) return;
    size_t step = 1;
    if (pos_ + 1 < size()) {
      const Json* control = member(options, "control_after_generate");
      if (control && isTrue(*control)) {
        step = 2;
      } else if (isSeedField(inputName)) {
        std::string next = asciiLower(stringValue((*values_)[pos_ + 1]));
        if (std::find(kControlModes.begin(), kControlModes.end(), next) != kControlModes.end()) step = 2;
      }
    }
    pos_ += step;
  }

 private:
  size_t size() const { return values_ ? values_->size() : 0; }

  const Json* values_ = nullptr;
  size_t pos_ = 0;
};

Json widgetValue(const Json& value) {
  if (!value.is_array()) return value;
  Json wrapped = Json::object();
  wrapped["__value__"] = value;
  return wrapped;
}

// Walks the definition's inputs of one section in their declared order and
// fills `inputs` with the widget values of the unlinked ones.
Status convertSection(std::string_view section, std::string_view classType, const Json& inputDefs,
                      const Json& inputOrder, const Slots& slots, const NamedValues& named, WidgetCursor& cursor,
                      Json& inputs) {
  const Json* order = member(inputOrder, section);
  if (!order || !order->is_array()) return {};
  const Json* specs = member(inputDefs, section);
  static const Json noOptions = Json::object();
  for (const Json& entry : *order) {
    std::string name = stringValue(entry);
    if (name.empty()) continue;
    bool linked = inputs.contains(name);
    const Json* spec = specs ? member(*specs, name) : nullptr;
    if (!spec || !spec->is_array() || spec->empty()) continue;

    // Only a text type can name COMFY_ or widget types; any other kind reads
    // as JSON text, which never does.
    const Json& type = (*spec)[0];
    std::string typeText = type.is_string() ? trimSpace(type.get_ref<const std::string&>()) : std::string();
    if (typeText.starts_with("COMFY_")) {
      return fail(vantrel::format("节点 {} 的动态输入 {} 需要 ComfyUI 前端转换，请导出 API JSON", classType, name));
    }
    const Json& options = spec->size() >= 2 && (*spec)[1].is_object() ? (*spec)[1] : noOptions;
    bool widget = (type.is_array() || namesWidgetType(typeText)) && !forcedInput(options);

    auto slot = slots.find(name);
    if (slot != slots.end() && !slot->second.hasWidget) continue;  // a pure socket
    if (!widget) continue;

    std::string widgetName = firstNonEmpty({slot != slots.end() ? slot->second.widgetName : std::string(), name});
    const Json* value = lookup(named, widgetName);
    if (!value && widgetName != name) value = lookup(named, name);
    if (!value) value = cursor.current();
    // The position is consumed even when a link or a named value fills it.
    cursor.advance(options, name);

    if (linked) continue;
    if (value) {
      inputs[name] = widgetValue(*value);
    } else if (section == "required") {
      return fail(vantrel::format("节点 {} 缺少必填控件 {} 的值", classType, name));
    }
  }
  return {};
}

Result<Json> convertNode(const Json& node, const std::string& classType, const Json& definitions,
                         const LinkTable& links) {
  double mode = std::trunc(numberValue(node, "mode"));
  if (mode == 2 || mode == 4) {
    return fail(vantrel::format("节点 {} 使用了静音或绕过模式，请从 ComfyUI 导出 API JSON", classType));
  }
  const Json* definition = member(definitions, classType);
  if (!definition || !definition->is_object()) {
    return fail(vantrel::format("ComfyUI /object_info 未返回节点类型 {}，请从 ComfyUI 导出 API JSON", classType));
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
  Slots slots = readSlots(node, links, inputs);
  NamedValues named = readNamedValues(node);
  WidgetCursor cursor(node);
  for (std::string_view section : {"required", "optional"}) {
    if (auto st = convertSection(section, classType, *inputDefs, *inputOrder, slots, named, cursor, inputs); !st) {
      return std::unexpected(st.error());
    }
  }

  Json apiNode = Json::object();
  apiNode["class_type"] = classType;
  apiNode["inputs"] = std::move(inputs);
  std::string title = firstNonEmpty({stringValue(node, "title"), nodeTitle(node)});
  if (!title.empty()) apiNode["_meta"] = Json::object({{"title", title}});
  return apiNode;
}

}  // namespace

Result<JsonMap> convertComfyCanvasWorkflow(const Json& canvas, const Json& definitions) {
  JsonMap result = JsonMap::object();
  const Json* nodes = member(canvas, "nodes");
  if (!nodes || !nodes->is_array() || nodes->empty()) return result;

  LinkTable links = buildLinkTable(canvas);
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    std::string id = stringValue(node, "id");
    std::string classType = firstNonEmpty({stringValue(node, "type"), stringValue(node, "class_type")});
    if (id.empty() || classType.empty() || isCanvasAnnotationNode(classType)) continue;
    auto apiNode = convertNode(node, classType, definitions, links);
    if (!apiNode) return std::unexpected(apiNode.error());
    result[id] = std::move(*apiNode);
  }
  if (result.empty()) return fail("画布 JSON 没有可执行节点");
  return result;
}

}  // namespace vantrel
