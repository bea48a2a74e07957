#include "workflow/canvas_graph.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/format.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Longer chains than this are taken to be cycles: the input stays open.
constexpr int kMaxHops = 256;
constexpr int kMaxSubgraphDepth = 16;
// How many steps pass between two looks at the context.
constexpr std::size_t kStepsBetweenChecks = 4096;

// Ids the editor gives the two boundary nodes inside a subgraph.
constexpr std::string_view kSubgraphInputNode = "-10";

constexpr std::array<std::string_view, 4> kEditorOnly = {"Reroute", "PrimitiveNode", "GetNode", "SetNode"};

// numberValue truncated toward zero, saturated at the int64 range (NaN -> 0).
std::int64_t truncatedInteger(const Json& value) {
  double n = std::trunc(numberValue(value));
  if (std::isnan(n)) return 0;
  if (n >= 9.2233720368547758e18) return INT64_MAX;
  if (n <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(n);
}

std::string classOf(const Json& node) {
  return firstNonEmpty({stringValue(node, "type"), stringValue(node, "class_type")});
}

double modeOf(const Json& node) { return std::trunc(numberValue(node, "mode")); }
bool isSkipped(const Json& node) {
  double mode = modeOf(node);
  return mode == 2 || mode == 4;
}

const Json* element(const Json* list, size_t index) {
  if (!list || !list->is_array() || index >= list->size()) return nullptr;
  return &(*list)[index];
}

struct Link {
  std::string origin;
  const Json* originSlot = nullptr;
};

// What one graph holds (the canvas, a subgraph definition or a legacy
// group definition), read once: every instance of a definition shares it.
struct Graph {
  // The highest numeric id given so far, or the graph's own record of it
  // (`last_node_id`, `state.lastNodeId`) when higher: a node whose id is
  // taken gets the next one.
  std::int64_t lastId = 0;
  std::vector<std::pair<std::string, const Json*>> nodes;  // local id, node; in order
  std::unordered_map<std::string, const Json*> byId;       // the node of each id
  std::unordered_map<std::string, Link> links;             // by link key (root, subgraphs)
  // KJNodes' SetNode by the name in its first widget: the first of each
  // name, as its local id and node.
  std::unordered_map<std::string, std::pair<std::string, const Json*>> setters;

  // Legacy groups: links between members by "<target>:<slot>", and the
  // instance's input and output slots in the members' terms.
  std::unordered_map<std::string, Link> memberLinks;
  std::unordered_map<std::string, size_t> groupInputOf;  // "<member>:<slot>" -> instance input
  std::vector<std::pair<std::string, std::int64_t>> groupOutputs;
};

// What a subgraph instance node says of its inputs: the first input of each
// name, and where the value of each of the subgraph's own inputs shown as a
// widget stands in its widgets_values when `properties.proxyWidgets` lists
// it (an entry ["-1", name]; the first of each name).
struct InstanceInputs {
  std::unordered_map<std::string, size_t> byName;
  std::unordered_map<std::string, size_t> proxied;
};

// One place of the flattened graph: the canvas, or one instance of a group
// or subgraph, which keeps its prefix and refers to its definition's graph.
struct Scope {
  enum class Kind { Root, Group, Subgraph };
  Kind kind = Kind::Root;
  std::string prefix;  // prepended to inner ids: "" at the root, "<instance id>:" below
  const Scope* parent = nullptr;
  std::string instanceId;  // the instance's id in the parent scope
  const Json* instance = nullptr;
  const Json* definition = nullptr;  // group or subgraph definition
  const Graph* graph = nullptr;
  const InstanceInputs* instanceInputs = nullptr;  // subgraph instances

  std::unordered_map<std::string, const Scope*> children;  // expanded instance id -> its scope
};

struct Resolved {
  FlatInput::Kind kind = FlatInput::Kind::Open;
  std::string source;
  std::int64_t slot = 0;
  const Json* value = nullptr;
};

std::string slotKey(std::string_view node, std::int64_t slot) { return vantrel::format("{}:{}", node, slot); }

// The `visible` setting a legacy group's `config` gives one input (by name)
// or output (by index) of the member at `memberId`, when it gives one.
std::optional<bool> groupVisibility(const Json& group, const std::string& memberId, std::string_view kind,
                                    const std::string& key) {
  const Json* config = member(group, "config");
  const Json* forMember = config ? member(*config, memberId) : nullptr;
  const Json* ofKind = forMember ? member(*forMember, kind) : nullptr;
  const Json* setting = ofKind ? member(*ofKind, key) : nullptr;
  const Json* visible = setting ? member(*setting, "visible") : nullptr;
  if (!visible || !visible->is_boolean()) return std::nullopt;
  return visible->get<bool>();
}

// What one flattening may spend, and the context that may end it first.
class FlattenBudget {
 public:
  explicit FlattenBudget(const Context& ctx) : ctx_(ctx) {}

  // Takes `count` more nodes of the flattened graph, before they are built.
  Status takeNodes(std::size_t count) {
    if (count > kMaxFlatNodes - nodes_) {
      return fail(vantrel::format("画布展开分组节点和子图后超过 {} 个节点，无法转换", kMaxFlatNodes));
    }
    nodes_ += count;
    return {};
  }

  // Takes `count` more steps of following links.
  Status takeSteps(std::size_t count) {
    if (count > kMaxFlatSteps - steps_) {
      return fail(vantrel::format("画布的连线过于复杂：解析超过 {} 步，无法转换", kMaxFlatSteps));
    }
    std::size_t before = steps_ / kStepsBetweenChecks;
    steps_ += count;
    if (steps_ / kStepsBetweenChecks != before) return checkContext();
    return {};
  }

  // Takes `count` more bytes of what the flattening builds and keeps, before
  // it is built.
  Status takeBytes(std::size_t count) {
    if (count > kMaxFlatBytes - bytes_) {
      return fail(vantrel::format("画布展开分组节点和子图后超过 {} MB，无法转换", kMaxFlatBytes >> 20));
    }
    bytes_ += count;
    return {};
  }

  Status checkContext() const {
    if (auto err = ctx_.err()) return fail(*err);
    return {};
  }

 private:
  const Context& ctx_;
  std::size_t nodes_ = 0;
  std::size_t steps_ = 0;
  std::size_t bytes_ = 0;
};

// What one entry of a table or list costs besides its texts, roughly: the
// entry, the hash node and the bookkeeping of the allocator.
constexpr std::size_t kEntryBytes = 64;

// Where a subgraph's inputs lead, worked out once per definition: for each
// input, its position among the inputs that feed widgets of inner nodes
// (the order in which an instance stores their values), or nothing when it
// feeds none.
using WidgetPositions = std::vector<std::optional<size_t>>;

class Flattener {
 public:
  Flattener(const Context& ctx, const Json& canvas) : canvas_(canvas), budget_(ctx) {
    if (const Json* extra = member(canvas, "extra"); extra && extra->is_object()) {
      groupDefinitions_ = member(*extra, "groupNodes");
    }
    if (const Json* defs = member(canvas, "definitions"); defs && defs->is_object()) {
      if (const Json* subgraphs = member(*defs, "subgraphs"); subgraphs && subgraphs->is_array()) {
        for (const Json& subgraph : *subgraphs) {
          std::string id = stringValue(subgraph, "id");
          if (!id.empty() && !subgraphs_.contains(id)) subgraphs_[id] = &subgraph;
        }
      }
    }
  }

  Result<std::vector<FlatNode>> run() {
    Scope root;
    root.graph = &rootGraph_;
    rootGraph_.lastId = std::max(recordedLastId(member(canvas_, "last_node_id")), recordedLastId(canvas_));
    const Json* nodes = member(canvas_, "nodes");
    if (nodes && nodes->is_array()) {
      if (auto st = budget_.takeNodes(nodes->size()); !st) return std::unexpected(st.error());
      for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        if (auto st = addNode(rootGraph_, stringValue(node, "id"), node); !st) return std::unexpected(st.error());
      }
    }
    // Root links keep the list form only, the later of two with the same key.
    if (const Json* links = member(canvas_, "links"); links && links->is_array()) {
      for (const Json& link : *links) {
        if (!link.is_array() || link.size() < 4) continue;
        if (auto st = addLink(rootGraph_, workflowNumberKey(link[0]), stringValue(link[1]), link[2]); !st) {
          return std::unexpected(st.error());
        }
      }
    }
    if (auto st = expand(root, 0); !st) return std::unexpected(st.error());
    std::vector<FlatNode> out;
    if (auto st = emit(root, out); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  // Two nodes of one graph with one id: the editor, loading such a canvas,
  // gives the later one a new id (one after the highest given so far) and
  // the earlier keeps its own, so links lead to the earlier. Annotation
  // nodes, never exported, take no id from a node that is; a later one of
  // a taken id still uses up the next id, as in the editor.
  Status addNode(Graph& graph, std::string id, const Json& node) {
    if (auto st = budget_.takeBytes(2 * (kEntryBytes + id.size())); !st) return st;
    bool annotation = isCanvasAnnotationNode(classOf(node));
    if (!id.empty()) {
      auto [taken, fresh] = graph.byId.try_emplace(id, &node);
      if (!fresh && annotation) {
        if (graph.lastId < INT64_MAX) ++graph.lastId;
        return {};
      }
      if (!fresh && isCanvasAnnotationNode(classOf(*taken->second))) {
        taken->second = &node;
      } else if (!fresh) {
        if (graph.lastId == INT64_MAX) return {};
        id = std::to_string(++graph.lastId);
        if (auto st = budget_.takeBytes(2 * (kEntryBytes + id.size())); !st) return st;
        graph.byId.try_emplace(id, &node);
      }
      graph.lastId = std::max(graph.lastId, numericId(id));
    }
    if (classOf(node) == "SetNode") {
      if (const Json* name = element(member(node, "widgets_values"), 0)) {
        std::string key = stringValue(*name);
        if (auto st = budget_.takeBytes(kEntryBytes + key.size() + id.size()); !st) return st;
        graph.setters.try_emplace(std::move(key), id, &node);
      }
    }
    graph.nodes.emplace_back(std::move(id), &node);
    return {};
  }

  // An id as the editor counts it: a decimal integer, else nothing (0).
  static std::int64_t numericId(std::string_view id) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    return ec == std::errc() && end == id.data() + id.size() ? n : 0;
  }

  // A graph's record of its highest node id: `value` itself when it is a
  // number, else the `lastNodeId` of the object's `state`.
  static std::int64_t recordedLastId(const Json* value) {
    if (!value) return 0;
    if (value->is_object()) {
      const Json* state = member(*value, "state");
      return state && state->is_object() ? recordedLastId(member(*state, "lastNodeId")) : 0;
    }
    return value->is_number() ? std::max<std::int64_t>(0, truncatedInteger(*value)) : 0;
  }
  static std::int64_t recordedLastId(const Json& graph) { return recordedLastId(&graph); }

  // A link by its key; the later of two with the same key replaces the
  // earlier.
  Status addLink(Graph& graph, std::string key, std::string origin, const Json& originSlot) {
    if (key.empty()) return {};
    if (auto st = budget_.takeBytes(kEntryBytes + key.size() + origin.size()); !st) return st;
    graph.links[std::move(key)] = Link{std::move(origin), &originSlot};
    return {};
  }

  const Json* groupDefinition(std::string_view classType) const {
    if (!groupDefinitions_ || !groupDefinitions_->is_object()) return nullptr;
    for (std::string_view prefix : {"workflow/", "workflow>"}) {
      if (!classType.starts_with(prefix)) continue;
      const Json* definition = member(*groupDefinitions_, classType.substr(prefix.size()));
      if (!definition || !definition->is_object()) return nullptr;
      const Json* nodes = member(*definition, "nodes");
      return nodes && nodes->is_array() ? definition : nullptr;
    }
    return nullptr;
  }

  const Json* subgraphDefinition(const std::string& classType) const {
    auto it = subgraphs_.find(classType);
    return it == subgraphs_.end() ? nullptr : it->second;
  }

  // Builds the scopes of every active group and subgraph instance below
  // `scope`. Muted and bypassed instances stay single nodes. Every member
  // is paid for before its scope is built.
  Status expand(Scope& scope, int depth) {
    for (const auto& [id, node] : scope.graph->nodes) {
      if (id.empty() || isSkipped(*node)) continue;
      std::string classType = classOf(*node);
      if (const Json* group = groupDefinition(classType)) {
        if (auto st = budget_.takeNodes(member(*group, "nodes")->size()); !st) return st;
        auto child = newScope(Scope::Kind::Group, scope, id, *node, *group);
        if (!child) return std::unexpected(child.error());
        scope.children[id] = *child;
      } else if (const Json* subgraph = subgraphDefinition(classType)) {
        if (depth >= kMaxSubgraphDepth) return fail(vantrel::format("画布子图 {} 嵌套过深", classType));
        const Json* inner = member(*subgraph, "nodes");
        if (auto st = budget_.takeNodes(inner && inner->is_array() ? inner->size() : 0); !st) return st;
        if (auto st = budget_.checkContext(); !st) return st;
        auto child = newScope(Scope::Kind::Subgraph, scope, id, *node, *subgraph);
        if (!child) return std::unexpected(child.error());
        if (auto st = expand(**child, depth + 1); !st) return st;
        scope.children[id] = *child;
      }
    }
    return {};
  }

  // An instance's scope: its prefix, and its definition's graph, read when
  // the first instance needs it.
  Result<Scope*> newScope(Scope::Kind kind, const Scope& parent, const std::string& id, const Json& instance,
                          const Json& definition) {
    std::size_t prefixBytes = parent.prefix.size() + id.size() + 1;
    if (auto st = budget_.takeBytes(sizeof(Scope) + kEntryBytes + prefixBytes + id.size()); !st) {
      return std::unexpected(st.error());
    }
    auto scope = std::make_unique<Scope>();
    scope->kind = kind;
    scope->prefix = parent.prefix + id + ":";
    scope->parent = &parent;
    scope->instanceId = id;
    scope->instance = &instance;
    scope->definition = &definition;
    auto graph = graphOf(kind, definition);
    if (!graph) return std::unexpected(graph.error());
    scope->graph = *graph;
    if (kind == Scope::Kind::Subgraph) {
      auto inputs = instanceInputsOf(instance);
      if (!inputs) return std::unexpected(inputs.error());
      scope->instanceInputs = *inputs;
    }
    scopes_.push_back(std::move(scope));
    return scopes_.back().get();
  }

  Result<const Graph*> graphOf(Scope::Kind kind, const Json& definition) {
    if (auto found = graphs_.find(&definition); found != graphs_.end()) return found->second.get();
    auto graph = std::make_unique<Graph>();
    Status built = kind == Scope::Kind::Group ? readGroup(*graph, definition) : readSubgraph(*graph, definition);
    if (!built) return std::unexpected(built.error());
    return graphs_.emplace(&definition, std::move(graph)).first->second.get();
  }

  // The inputs of a subgraph instance, read once per instance node (a node
  // inside a subgraph is the instance of every copy of that subgraph).
  Result<const InstanceInputs*> instanceInputsOf(const Json& instance) {
    auto [found, fresh] = instanceInputs_.try_emplace(&instance);
    if (!fresh) return &found->second;
    if (const Json* inputs = member(instance, "inputs"); inputs && inputs->is_array()) {
      for (size_t i = 0; i < inputs->size(); ++i) {
        std::string name = stringValue((*inputs)[i], "name");
        if (auto st = budget_.takeBytes(kEntryBytes + name.size()); !st) return std::unexpected(st.error());
        found->second.byName.try_emplace(std::move(name), i);
      }
    }
    const Json* properties = member(instance, "properties");
    const Json* proxied = properties && properties->is_object() ? member(*properties, "proxyWidgets") : nullptr;
    if (proxied && proxied->is_array()) {
      for (size_t i = 0; i < proxied->size(); ++i) {
        const Json& entry = (*proxied)[i];
        if (!entry.is_array() || entry.size() < 2 || stringValue(entry[0]) != "-1") continue;
        std::string name = stringValue(entry[1]);
        if (auto st = budget_.takeBytes(kEntryBytes + name.size()); !st) return std::unexpected(st.error());
        found->second.proxied.try_emplace(std::move(name), i);
      }
    }
    return &found->second;
  }

  // A legacy group: its members are known by their position (`index`), its
  // links are [origin, origin slot, target, target slot, ...] between
  // members (a null origin only records where an outside link came from).
  // The instance's inputs are the members' input slots that no member link
  // feeds, its outputs the members' outputs that lead nowhere inside or
  // are listed under `external`; both in member order. The group's `config`
  // may hide a member's input (it then stays open) and show or hide a
  // member's output whatever its links.
  Status readGroup(Graph& graph, const Json& group) {
    const Json& nodes = *member(group, "nodes");
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Json& node = nodes[i];
      if (!node.is_object()) continue;
      const Json* index = member(node, "index");
      if (auto st = addNode(graph, index && !index->is_null() ? stringValue(*index) : std::to_string(i), node); !st) {
        return st;
      }
    }
    std::unordered_map<std::string, bool> linkedOutputs;
    if (const Json* links = member(group, "links"); links && links->is_array()) {
      for (const Json& link : *links) {
        if (!link.is_array() || link.size() < 4 || link[0].is_null()) continue;
        std::string origin = stringValue(link[0]);
        std::string target = slotKey(stringValue(link[2]), truncatedInteger(link[3]));
        std::string from = slotKey(origin, truncatedInteger(link[1]));
        if (auto st = budget_.takeBytes(2 * kEntryBytes + target.size() + origin.size() + from.size()); !st) return st;
        graph.memberLinks[std::move(target)] = Link{std::move(origin), &link[1]};
        linkedOutputs[std::move(from)] = true;
      }
    }
    if (const Json* external = member(group, "external"); external && external->is_array()) {
      for (const Json& entry : *external) {
        if (!entry.is_array() || entry.size() < 2) continue;
        const Json* index = entry[0].is_object() ? member(entry[0], "index") : &entry[0];
        if (!index) continue;
        std::string key = slotKey(stringValue(*index), truncatedInteger(entry[1]));
        if (auto st = budget_.takeBytes(kEntryBytes + key.size()); !st) return st;
        linkedOutputs[std::move(key)] = false;
      }
    }
    for (const auto& [memberId, node] : graph.nodes) {
      if (const Json* inputs = member(*node, "inputs"); inputs && inputs->is_array()) {
        for (size_t slot = 0; slot < inputs->size(); ++slot) {
          const Json& input = (*inputs)[slot];
          const Json* widget = member(input, "widget");
          if (!input.is_object() || (widget && widget->is_object())) continue;
          std::string key = slotKey(memberId, static_cast<std::int64_t>(slot));
          if (graph.memberLinks.contains(key) || graph.groupInputOf.contains(key)) continue;
          if (groupVisibility(group, memberId, "input", stringValue(input, "name")) == false) continue;
          if (auto st = budget_.takeBytes(kEntryBytes + key.size()); !st) return st;
          size_t next = graph.groupInputOf.size();
          graph.groupInputOf[std::move(key)] = next;
        }
      }
      if (const Json* outputs = member(*node, "outputs"); outputs && outputs->is_array()) {
        for (size_t slot = 0; slot < outputs->size(); ++slot) {
          auto linked = linkedOutputs.find(slotKey(memberId, static_cast<std::int64_t>(slot)));
          bool visible = linked == linkedOutputs.end() || !linked->second;
          visible = groupVisibility(group, memberId, "output", std::to_string(slot)).value_or(visible);
          if (!visible) continue;
          if (auto st = budget_.takeBytes(kEntryBytes + memberId.size()); !st) return st;
          graph.groupOutputs.emplace_back(memberId, static_cast<std::int64_t>(slot));
        }
      }
    }
    return {};
  }

  // A subgraph: its own nodes and links (objects, or lists as at the root);
  // links from node -10 come in through the instance's inputs, and the
  // subgraph's `outputs` name the links that leave it.
  Status readSubgraph(Graph& graph, const Json& subgraph) {
    graph.lastId = recordedLastId(subgraph);
    if (const Json* nodes = member(subgraph, "nodes"); nodes && nodes->is_array()) {
      for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        if (auto st = addNode(graph, stringValue(node, "id"), node); !st) return st;
      }
    }
    if (const Json* links = member(subgraph, "links"); links && links->is_array()) {
      for (const Json& link : *links) {
        Status added;
        if (link.is_array() && link.size() >= 4) {
          added = addLink(graph, workflowNumberKey(link[0]), stringValue(link[1]), link[2]);
        } else if (link.is_object()) {
          const Json* slot = member(link, "origin_slot");
          if (slot) {
            added = addLink(graph, workflowNumberKey(link.contains("id") ? link["id"] : Json()),
                            stringValue(link, "origin_id"), *slot);
          }
        }
        if (!added) return added;
      }
    }
    return {};
  }

  Status emit(const Scope& scope, std::vector<FlatNode>& out) {
    for (const auto& [id, node] : scope.graph->nodes) {
      std::string classType = classOf(*node);
      if (id.empty() || classType.empty() || isCanvasAnnotationNode(classType) || isEditorOnlyNode(classType)) {
        continue;
      }
      bool skipped = isSkipped(*node);
      if (skipped && scope.kind != Scope::Kind::Group) continue;
      if (auto child = scope.children.find(id); child != scope.children.end()) {
        // Only the instance itself stands for its members.
        if (child->second->instance != node) continue;
        if (auto st = emit(*child->second, out); !st) return st;
        continue;
      }
      const Json* inputs = skipped ? nullptr : member(*node, "inputs");
      std::size_t slots = inputs && inputs->is_array() ? inputs->size() : 0;
      std::size_t bytes = sizeof(FlatNode) + scope.prefix.size() + id.size() + classType.size() +
                          slots * sizeof(FlatInput);
      if (scope.kind == Scope::Kind::Group) bytes += scope.parent->prefix.size() + scope.instanceId.size();
      if (auto st = budget_.takeBytes(bytes); !st) return st;
      FlatNode flat;
      flat.id = scope.prefix + id;
      flat.classType = std::move(classType);
      flat.node = node;
      flat.emitted = !skipped;
      if (scope.kind == Scope::Kind::Group) {
        flat.group = scope.parent->prefix + scope.instanceId;
        const Json* values = member(*scope.instance, "widgets_values");
        if (values && values->is_array()) flat.groupValues = values;
      }
      flat.inputs.reserve(slots);
      for (size_t i = 0; i < slots; ++i) {
        Resolved r = resolveInput(scope, id, *node, i, member((*inputs)[i], "type"), 0, true);
        if (stopped_) return std::unexpected(*stopped_);
        flat.inputs.push_back({r.kind, std::move(r.source), r.slot, r.value});
      }
      out.push_back(std::move(flat));
    }
    return {};
  }

  // Pays for `count` steps. Once the budget or the context says no, every
  // resolution answers "open" at once and the flattening ends with the
  // error.
  bool pay(std::size_t count = 1) {
    if (stopped_) return false;
    if (auto st = budget_.takeSteps(count); !st) {
      stopped_ = st.error();
      return false;
    }
    return true;
  }

  // A link to output `slot` of node `id` in `scope`, its flat id paid for
  // before it is built.
  Resolved linkTo(const Scope& scope, const std::string& id, const Json& slot) {
    if (stopped_) return {};
    if (auto st = budget_.takeBytes(scope.prefix.size() + id.size()); !st) {
      stopped_ = st.error();
      return {};
    }
    return {FlatInput::Kind::Link, scope.prefix + id, truncatedInteger(slot), nullptr};
  }

  // What feeds input `index` of node `id` in `scope`. `type` is the type of
  // the input that asked, which decides the pass-through of bypassed nodes.
  // A PrimitiveNode's value only travels through Reroutes, as the editor
  // writes it only into the widgets its links (and Reroutes) reach.
  Resolved resolveInput(const Scope& scope, const std::string& id, const Json& node, size_t index, const Json* type,
                        int hops, bool primitives) {
    if (hops > kMaxHops || !pay()) return {};
    const Json* input = element(member(node, "inputs"), index);
    if (!input || !input->is_object()) return {};

    if (scope.kind == Scope::Kind::Group) {
      std::string key = slotKey(id, static_cast<std::int64_t>(index));
      if (auto link = scope.graph->memberLinks.find(key); link != scope.graph->memberLinks.end()) {
        return resolveOutput(scope, link->second.origin, *link->second.originSlot, type, hops + 1, primitives);
      }
      auto outer = scope.graph->groupInputOf.find(key);
      if (outer == scope.graph->groupInputOf.end()) return {};
      return resolveInput(*scope.parent, scope.instanceId, *scope.instance, outer->second, type, hops + 1, primitives);
    }

    const Json* linkId = member(*input, "link");
    std::string key = linkId ? workflowNumberKey(*linkId) : std::string();
    if (key.empty()) return {};
    auto link = scope.graph->links.find(key);
    if (link == scope.graph->links.end() || link->second.origin.empty()) return {};
    if (scope.kind == Scope::Kind::Subgraph && link->second.origin == kSubgraphInputNode) {
      return subgraphInput(scope, truncatedInteger(*link->second.originSlot), type, hops + 1, primitives);
    }
    return resolveOutput(scope, link->second.origin, *link->second.originSlot, type, hops + 1, primitives);
  }

  // Input `slot` of a subgraph, seen from inside: whatever feeds the
  // instance's input of the same name; when that is not connected, the
  // value of the instance's widget for it, given to widgets and plain
  // sockets inside alike, as the editor's export does; else nothing. The
  // widget's value stands at its place in `properties.proxyWidgets` when
  // that lists it with a value, else (as in canvases saved before that
  // list, and as the editor falls back) at its place among the subgraph's
  // inputs that feed widgets.
  Resolved subgraphInput(const Scope& scope, std::int64_t slot, const Json* type, int hops, bool primitives) {
    const Json* inputs = member(*scope.definition, "inputs");
    if (slot < 0) return {};
    const Json* input = element(inputs, static_cast<size_t>(slot));
    if (!input) return {};
    std::string name = stringValue(*input, "name");
    if (auto outer = scope.instanceInputs->byName.find(name); outer != scope.instanceInputs->byName.end()) {
      const Json* link = member((*member(*scope.instance, "inputs"))[outer->second], "link");
      if (link && !workflowNumberKey(*link).empty()) {
        return resolveInput(*scope.parent, scope.instanceId, *scope.instance, outer->second, type, hops, primitives);
      }
    }
    const Json* values = member(*scope.instance, "widgets_values");
    const Json* value = nullptr;
    if (auto proxied = scope.instanceInputs->proxied.find(name); proxied != scope.instanceInputs->proxied.end()) {
      value = element(values, proxied->second);
      if (value && value->is_null()) value = nullptr;
    }
    if (!value) {
      const WidgetPositions& positions = widgetPositions(scope);
      if (static_cast<size_t>(slot) >= positions.size() || !positions[static_cast<size_t>(slot)]) return {};
      value = element(values, *positions[static_cast<size_t>(slot)]);
    }
    if (!value) return {};
    return {FlatInput::Kind::Promoted, {}, 0, value};
  }

  // The widget positions of the subgraph of `scope`: an input feeds a
  // widget when one of its links leads to an input slot of an inner node
  // that has a `widget` object. All instances of a subgraph share them.
  const WidgetPositions& widgetPositions(const Scope& scope) {
    auto [cached, fresh] = widgetPositions_.try_emplace(scope.definition);
    if (!fresh) return cached->second;
    WidgetPositions& positions = cached->second;
    const Json* inputs = member(*scope.definition, "inputs");
    if (!inputs || !inputs->is_array()) return positions;
    // The keys of the links that lead to a widget.
    std::unordered_set<std::string> toWidgets;
    if (const Json* links = member(*scope.definition, "links"); links && links->is_array()) {
      pay(links->size());
      for (const Json& link : *links) {
        bool listForm = link.is_array() && link.size() >= 5;
        const Json* id = listForm ? &link[0] : member(link, "id");
        if (!id) continue;
        std::string target = listForm ? stringValue(link[3]) : stringValue(link, "target_id");
        const Json* targetSlot = listForm ? &link[4] : member(link, "target_slot");
        auto node = scope.graph->byId.find(target);
        if (node == scope.graph->byId.end() || !targetSlot) continue;
        std::int64_t slot = truncatedInteger(*targetSlot);
        const Json* slotInput = slot < 0 ? nullptr : element(member(*node->second, "inputs"), static_cast<size_t>(slot));
        const Json* widget = slotInput ? member(*slotInput, "widget") : nullptr;
        if (widget && widget->is_object()) toWidgets.insert(workflowNumberKey(*id));
      }
    }
    size_t next = 0;
    for (const Json& input : *inputs) {
      const Json* linkIds = member(input, "linkIds");
      bool feeds = false;
      if (linkIds && linkIds->is_array()) {
        pay(linkIds->size());
        for (const Json& linkId : *linkIds) {
          if (toWidgets.contains(workflowNumberKey(linkId))) feeds = true;
        }
      }
      positions.push_back(feeds ? std::optional<size_t>(next++) : std::nullopt);
    }
    return positions;
  }

  // Output `slotValue` of node `id` in `scope`, followed to the node that
  // really produces it.
  Resolved resolveOutput(const Scope& scope, const std::string& id, const Json& slotValue, const Json* type, int hops,
                         bool primitives) {
    if (hops > kMaxHops || !pay()) return {};
    auto found = scope.graph->byId.find(id);
    // A node the canvas does not have: the link is kept as written.
    if (found == scope.graph->byId.end()) return linkTo(scope, id, slotValue);
    const Json& node = *found->second;
    std::string classType = classOf(node);

    if (classType == "Reroute" || classType == "SetNode") {
      return resolveInput(scope, id, node, 0, type, hops + 1, primitives);
    }
    if (classType == "GetNode") {
      const Json* wanted = element(member(node, "widgets_values"), 0);
      auto setter = scope.graph->setters.find(wanted ? stringValue(*wanted) : std::string());
      if (setter == scope.graph->setters.end()) return {};
      const auto& [setterId, setterNode] = setter->second;
      return resolveInput(scope, setterId, *setterNode, 0, type, hops + 1, primitives);
    }
    if (classType == "PrimitiveNode") {
      const Json* value = element(member(node, "widgets_values"), 0);
      if (!primitives || !value) return {};
      return {FlatInput::Kind::Value, {}, 0, value};
    }
    if (isCanvasAnnotationNode(classType)) return linkTo(scope, id, slotValue);

    double mode = modeOf(node);
    if (mode == 2) return {FlatInput::Kind::Dropped, {}, 0, nullptr};
    if (mode == 4) return bypass(scope, id, node, truncatedInteger(slotValue), type, hops);

    if (auto child = scope.children.find(id); child != scope.children.end()) {
      return instanceOutput(*child->second, truncatedInteger(slotValue), type, hops, primitives);
    }
    return linkTo(scope, id, slotValue);
  }

  // A bypassed node hands on the input of the asked type: the one at the
  // output's own index first, else the first of that type. Nothing of that
  // type: the input is dropped.
  Resolved bypass(const Scope& scope, const std::string& id, const Json& node, std::int64_t slot, const Json* type,
                  int hops) {
    const Json* inputs = member(node, "inputs");
    if (!type || !inputs || !inputs->is_array()) return {FlatInput::Kind::Dropped, {}, 0, nullptr};
    // Each pass looks at every input of the node.
    if (!pay(inputs->size())) return {};
    auto matches = [&](size_t index) {
      const Json* candidate = member((*inputs)[index], "type");
      return candidate && *candidate == *type;
    };
    std::optional<size_t> chosen;
    if (slot >= 0 && static_cast<size_t>(slot) < inputs->size() && matches(static_cast<size_t>(slot))) {
      chosen = static_cast<size_t>(slot);
    }
    for (size_t i = 0; !chosen && i < inputs->size(); ++i) {
      if (matches(i)) chosen = i;
    }
    if (!chosen) return {FlatInput::Kind::Dropped, {}, 0, nullptr};
    return resolveInput(scope, id, node, *chosen, type, hops + 1, false);
  }

  Resolved instanceOutput(const Scope& inner, std::int64_t slot, const Json* type, int hops, bool primitives) {
    if (slot < 0) return {};
    if (inner.kind == Scope::Kind::Group) {
      if (static_cast<size_t>(slot) >= inner.graph->groupOutputs.size()) return {};
      const auto& [memberId, memberSlot] = inner.graph->groupOutputs[static_cast<size_t>(slot)];
      Json slotValue = memberSlot;
      return resolveOutput(inner, memberId, slotValue, type, hops + 1, primitives);
    }
    const Json* output = element(member(*inner.definition, "outputs"), static_cast<size_t>(slot));
    const Json* linkIds = output ? member(*output, "linkIds") : nullptr;
    const Json* first = element(linkIds, 0);
    if (!first) return {};
    auto link = inner.graph->links.find(workflowNumberKey(*first));
    if (link == inner.graph->links.end() || link->second.origin.empty()) return {};
    if (link->second.origin == kSubgraphInputNode) {
      return subgraphInput(inner, truncatedInteger(*link->second.originSlot), type, hops + 1, primitives);
    }
    return resolveOutput(inner, link->second.origin, *link->second.originSlot, type, hops + 1, primitives);
  }

  const Json& canvas_;
  FlattenBudget budget_;
  std::optional<Error> stopped_;  // why resolution stopped
  const Json* groupDefinitions_ = nullptr;
  std::unordered_map<std::string, const Json*> subgraphs_;
  std::unordered_map<const Json*, WidgetPositions> widgetPositions_;
  Graph rootGraph_;
  std::unordered_map<const Json*, std::unique_ptr<Graph>> graphs_;  // by definition
  std::unordered_map<const Json*, InstanceInputs> instanceInputs_;  // by instance node
  std::vector<std::unique_ptr<Scope>> scopes_;
};

}  // namespace

bool isEditorOnlyNode(std::string_view classType) {
  return std::find(kEditorOnly.begin(), kEditorOnly.end(), classType) != kEditorOnly.end();
}

Result<std::vector<FlatNode>> flattenCanvas(const Context& ctx, const Json& canvas) {
  Flattener flattener(ctx, canvas);
  return flattener.run();
}

}  // namespace vantrel
