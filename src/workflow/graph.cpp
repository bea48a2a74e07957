/*
 * Condenses a canvas workflow into a list of nodes and a list of edges. Nodes are read first,
 * because the ids collected from them decide which links may become edges; each edge therefore
 * joins two listed nodes.
 */
#include "workflow/graph.h"

#include <set>
#include <string>

#include "workflow/nodes.h"

namespace vantrel {

namespace {

// The title falls back to the class, and the class to "Unknown", so neither is left blank.
Json nodeEntry(const Json& node, const std::string& id) {
  std::string cls = firstNonEmpty({stringValue(node, "type"), stringValue(node, "class_type")});
  if (cls.empty()) cls = "Unknown";
  std::string title = firstNonEmpty({stringValue(node, "title"), nodeTitle(node), cls});
  return {{"id", id}, {"title", title}, {"classType", cls}};
}

// Link lists of the canvas form: [id, from node, from slot, to node, ...].
Json edgeEntries(const Json& workflow, const std::set<std::string>& ids) {
  Json edges = Json::array();
  const Json* links = member(workflow, "links");
  if (!links || !links->is_array()) return edges;
  std::set<std::string> seen;
  for (const Json& link : *links) {
    if (!link.is_array() || link.size() < 4) continue;
    std::string from = stringValue(link[1]);
    std::string to = stringValue(link[3]);
    // A link from a node to itself is left out.
    if (from.empty() || to.empty() || from == to) continue;
    if (!ids.contains(from) || !ids.contains(to)) continue;
    // Slots are ignored: two links from node 4 to node 7 give a single edge.
    if (!seen.insert(from + ":" + to).second) continue;
    edges.push_back({{"from", from}, {"to", to}});
  }
  return edges;
}

}  // namespace

JsonMap discoverWorkflowGraph(const Json& workflowAsFound) {
  const Json* nodes = member(workflowAsFound, "nodes");
  if (!nodes || !nodes->is_array() || nodes->empty()) return JsonMap::object();
  Json entries = Json::array();
  std::set<std::string> ids;
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    std::string id = stringValue(node, "id");
    // When an id repeats, the first node keeps it and later ones are dropped.
    if (id.empty() || !ids.insert(id).second) continue;
    entries.push_back(nodeEntry(node, id));
  }
  if (entries.empty()) return JsonMap::object();
  return {{"nodes", std::move(entries)}, {"edges", edgeEntries(workflowAsFound, ids)}};
}

}  // namespace vantrel
