// Conversion of a workflow saved by the ComfyUI editor (the canvas form: a
// `nodes` list, a `links` list, widget values by position) into the API form
// that ComfyUI's /prompt endpoint runs, with the help of ComfyUI's node
// definitions (the answer of GET /object_info).
//
// Pure: keeps no state and changes neither argument, so it may run on any
// thread with its own arguments. Never throws, whatever the JSON shapes.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "workflow/canvas_graph.h"

namespace vantrel {

// Converts the canvas workflow `canvas` into an API workflow: node id ->
// {class_type, inputs, _meta{title} when the node has a title}. `definitions`
// is only read (it is several megabytes; nothing of it is copied).
//
// The graph is first reduced as the editor's own export reduces it
// (canvas_graph.h: editor-only nodes, muted and bypassed nodes, legacy group
// nodes and subgraphs). Annotation nodes, nodes without id or class,
// non-object elements, malformed links and unnamed input slots are skipped.
// A required widget the canvas has no value for takes the definition's
// default (or first choice), an optional one its default when the
// definition gives one, as the editor fills them when it opens an older
// canvas. ComfyUI's dynamic inputs come out as the editor exports them: a
// dynamic combo's chosen key under its own name and the inputs of that
// option as "<input>.<name>" (their order is the option's `input_order`,
// which the /object_info reader records), a growing list's linked entries
// under their slot names, a matched-type input as a socket (or a widget
// when its allowed type is one). A `nodes` list that is absent or empty
// gives an empty object and no error. Fails, returning nothing, for a class
// ComfyUI does not define (or defines without `input` / `input_order`), a
// dynamic input of another kind, a dynamic combo whose value is none of its
// options or whose option's widgets come in no known order, a required
// widget without a value or default, or when no node is converted; and for
// the reasons flattenCanvas (canvas_graph.h) gives, or when the widget
// values of the converted nodes come to more than kMaxConvertedValueBytes.
// The errors are plain messages without a cause.
[[nodiscard]] Result<JsonMap> convertComfyCanvasWorkflow(const Json& canvas, const Json& definitions);

// The same in two steps, so that a caller flattens a canvas once: the
// classes whose definitions the conversion needs (those of the nodes
// ComfyUI would run, group and subgraph members included), then the
// conversion of the flattened canvas. `ctx` ends a long conversion early
// with its error.
std::set<std::string> flatClassTypes(const std::vector<FlatNode>& flat);
[[nodiscard]] Result<JsonMap> convertFlatCanvas(const Context& ctx, const std::vector<FlatNode>& flat,
                                                const Json& definitions);

// Widget values are copied into every node that uses them, and a group or
// subgraph used many times copies its members' values and links as often:
// the converted nodes, measured by what they take in memory, stop at this.
inline constexpr std::size_t kMaxConvertedValueBytes = 32u << 20;

// flatClassTypes of the flattened canvas; empty when it cannot be flattened.
std::set<std::string> canvasClassTypes(const Json& canvas);

}  // namespace vantrel
