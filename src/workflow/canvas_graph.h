// The first step of canvas conversion: the graph the editor saved, reduced
// to the nodes ComfyUI runs, the way the editor's own "queue prompt" export
// reduces it. Editor-only nodes vanish (Reroute, PrimitiveNode, KJNodes'
// SetNode/GetNode, annotations), links are followed through them to the real
// source, muted nodes (mode 2) drop the inputs they fed, bypassed nodes
// (mode 4) pass an input of the matching type through, and legacy group
// nodes (`extra.groupNodes`) and subgraphs (`definitions.subgraphs`) are
// expanded into their inner nodes with the ids "<instance>:<inner>".
//
// Needs no node definitions: the widget values themselves are read by the
// second step (canvas.cpp). Pure and never throws; the result points into
// the canvas, which must outlive it.
//
// A canvas of a few hundred kilobytes can describe millions of nodes (a
// group or subgraph used a thousand times) or long chains of links. The
// flattening therefore works against a budget: a limit on the nodes of the
// flattened graph, one on the steps spent following links, one on the bytes
// of what it builds, and the caller's context, looked at between steps. A
// group or subgraph definition is read once, whatever the number of its
// instances: they share its nodes, links and slots, and each keeps only its
// own prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace vantrel {

// Where one input slot of a flattened node gets its value.
struct FlatInput {
  enum class Kind {
    Open,     // nothing connected (or a chain that ends nowhere): the widget keeps its own value
    Link,     // connected to output `slot` of node `source`
    Value,    // set from outside the node's widget (a PrimitiveNode): `value`
    Promoted,  // an unconnected subgraph input shown as a widget on its instance: `value`, for a widget
               // or a plain socket alike
    Dropped,  // fed by a muted node, or by a bypassed one with nothing to pass: no input at all
  };
  Kind kind = Kind::Open;
  std::string source;
  std::int64_t slot = 0;
  const Json* value = nullptr;
};

struct FlatNode {
  std::string id;         // as ComfyUI gets it
  std::string classType;  // first non-empty of `type` and `class_type`
  const Json* node = nullptr;
  // False for a muted or bypassed node of a legacy group: it is not emitted
  // but still owns its share of the group's widget values.
  bool emitted = true;
  std::vector<FlatInput> inputs;  // by position in the node's `inputs` list
  // Legacy group members take their widget values from the group instance,
  // one node after the other in the group's order: `groupValues` is the
  // instance's widgets_values and `group` the instance's id.
  std::string group;
  const Json* groupValues = nullptr;
};

// At most this many nodes in all: those of the canvas itself and the
// members of every group and subgraph instance it expands. The largest
// canvases people share have a few hundred; an execute request costs about
// 13 KB per node (the discovered fields and the job record hold every
// input), so four thousand keeps even a canvas built only to multiply
// near 64 MiB.
inline constexpr std::size_t kMaxFlatNodes = 4'000;
// At most this many steps spent following links (a step is one node passed
// on the way from an input to the node that feeds it).
inline constexpr std::size_t kMaxFlatSteps = 2'000'000;
// At most this many bytes, roughly, in what flattening builds: the tables of
// the canvas and its definitions, the instances' prefixes, the flat nodes
// and inputs with their ids (an id is copied into every node and link of an
// instance, so long ids and deep nesting cost here). The canvases people
// share use well under a megabyte.
inline constexpr std::size_t kMaxFlatBytes = 16u << 20;

// The executable nodes of `canvas` in canvas order, group and subgraph
// members in place of their instance. Annotation nodes, nodes without id or
// class, and editor-only nodes are left out; muted and bypassed nodes too,
// except inside a legacy group (see FlatNode::emitted). Of two nodes of one
// graph (the canvas, a subgraph, a group) with the same id, the later gets
// a new id as the editor gives it on loading: one after the graph's
// `last_node_id` (`state.lastNodeId`) or after the highest id before it.
// Fails for subgraphs nested too deeply (a subgraph that contains itself);
// beyond kMaxFlatNodes, kMaxFlatSteps or kMaxFlatBytes; and with the
// context's error once `ctx` ends.
[[nodiscard]] Result<std::vector<FlatNode>> flattenCanvas(const Context& ctx, const Json& canvas);

// Frontend-only classes that never reach ComfyUI and are resolved away.
bool isEditorOnlyNode(std::string_view classType);

}  // namespace vantrel
