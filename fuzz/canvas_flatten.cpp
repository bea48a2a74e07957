// Fuzz target: canvas flattening and conversion against what they may cost.
// The input is canvas JSON text. Canvases of a few kilobytes can describe
// millions of nodes (group or subgraph instances, nodes sharing an
// instance's id, nested subgraphs) or long and circular chains of links
// (Reroutes, Get/Set pairs, bypassed nodes), or copy a definition's large
// tables and long ids into every instance; the seeds hold such shapes. Four
// of them are tests/support/canvas_shapes.h's, made small:
//   subgraph_link_tables.json  subgraphLinkTables(1'990, 2'000)
//   group_link_tables.json     groupLinkTables(1'300, 1'000)
//   long_ids.json              longIdsAndPrefixes(8, 2'000, 12, 1, 2)
//   identical_links.json       identicalLinks(2'000, 4'000)
// Whatever the shape, flattening must answer within the run's time and
// memory limits (fuzz/canvas_flatten.options: 5 s and 512 MB under the
// sanitizers; each of those four once ran for 8 to 50 s or took 0.7 to
// 1.5 GB), and what it emits stays within its node limit.
#include <cstdlib>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "fuzz_main.h"
#include "workflow/canvas.h"
#include "workflow/canvas_graph.h"

namespace {

using namespace vantrel;

constexpr std::string_view kDefinitions = R"({
"L":{"input":{"required":{"name":[["a","b"]]}},"input_order":{"required":["name"]},"output":["LATENT"]},
"T":{"input":{"required":{"text":["STRING",{}],"seed":["INT",{"control_after_generate":true}]},
  "optional":{"latent":["LATENT"]}},"input_order":{"required":["text","seed"],"optional":["latent"]},"output":["LATENT"]},
"S":{"input":{"required":{"images":["LATENT"],"prefix":["STRING",{"default":"x"}]}},
  "input_order":{"required":["images","prefix"]},"output":[]}
})";

const Json& definitions() {
  static const Json defs = *parseJSON(kDefinitions);
  return defs;
}

}  // namespace

// The address sanitizer keeps up to 256 MB of freed memory by default, which
// counts against the run's memory limit; a small quarantine leaves the limit
// to what flattening itself holds. ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read within the tree budget, as every canvas from outside is.
  auto canvas = parseJSON(std::string_view(reinterpret_cast<const char*>(data), size), {.maxTreeBytes = kMaxTreeBytes});
  if (!canvas) return 0;
  const Context ctx = Context::background();
  auto flat = flattenCanvas(ctx, *canvas);
  if (!flat) return 0;
  if (flat->size() > kMaxFlatNodes) std::abort();
  (void)flatClassTypes(*flat);
  auto workflow = convertFlatCanvas(ctx, *flat, definitions());
  if (workflow && !workflow->is_object()) std::abort();
  return 0;
}
