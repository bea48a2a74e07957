/*
 * Checks the summary of nodes and edges drawn from a canvas workflow. A table fixes the exact
 * output for small canvases, including malformed ones, and a second test runs the same function
 * over the canvases in the source tree, where only general rules can be checked: unique ids,
 * titles with text, and edges between listed nodes.
 */
#include "workflow/graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

Json j(const char* text) { return Json::parse(text); }

// Ids are trimmed and turned into text before they are compared, so 5, "5" and 5.0 are one node
// and the first wins. The class comes from type, then class_type, then "Unknown"; the title from
// title, then the node name property, then the class. Blank text falls through to the next choice.
TEST(DiscoverWorkflowGraph, SummarisesCanvasNodesAndEdges) {
  struct Case {
    const char* name;
    const char* workflow;
    const char* summary;  // "{}" when there is none
  };
  // A link lists its id, source node, source slot, target node and target slot. In the edge row,
  // link 3 repeats the pair 3 to 7, link 4 joins a node to itself, link 5 names the unlisted node
  // 9 and link 6 is too short, so none of them adds an edge.
  const std::vector<Case> cases = {
      {"an API workflow has no summary", R"({"3": {"class_type": "KSampler", "inputs": {}}})", "{}"},
      {"an empty node list", R"({"nodes": [], "links": []})", "{}"},
      {"nodes that is not a list", R"({"nodes": {"id": 1}})", "{}"},
      {"nodes without ids", R"({"nodes": [{"type": "KSampler"}, {"id": " "}, {"id": null}, 5]})", "{}"},
      {"not an object", R"([1, 2])", "{}"},
      {"titles, classes and the fallbacks",
       R"({"nodes": [
            {"id": 3, "type": "KSampler", "title": "Sampler"},
            {"id": 4, "class_type": "CheckpointLoaderSimple", "properties": {"Node name for S&R": "Loader"}},
            {"id": " 5 ", "type": "", "class_type": "VAEDecode", "title": " "},
            {"id": 6, "properties": "x"},
            {"id": 7, "type": "Note", "mode": 4, "properties": {"Node name for S&R": ""}}]})",
       R"({"nodes": [
            {"id": "3", "title": "Sampler", "classType": "KSampler"},
            {"id": "4", "title": "Loader", "classType": "CheckpointLoaderSimple"},
            {"id": "5", "title": "VAEDecode", "classType": "VAEDecode"},
            {"id": "6", "title": "Unknown", "classType": "Unknown"},
            {"id": "7", "title": "Note", "classType": "Note"}],
           "edges": []})"},
      {"a repeated id keeps the first node",
       R"({"nodes": [{"id": 5, "type": "A"}, {"id": "5", "type": "B"}, {"id": 5.0, "type": "C"}]})",
       R"({"nodes": [{"id": "5", "title": "A", "classType": "A"}], "edges": []})"},
      {"edges once per pair, in link order",
       R"({"nodes": [{"id": 3, "type": "A"}, {"id": 7, "type": "B"}, {"id": 8, "type": "C"}],
           "links": [[1, 7, 0, 8, 0, "LATENT"], [2, 3, 0, 7, 0, "MODEL"], [3, 3, 1, 7, 1, "CLIP"],
                     [4, 3, 0, 3, 0, "X"], [5, 3, 0, 9, 0, "X"], [6, 3, 0], "bad", [7, null, 0, 8],
                     [8, "8", 0, " 3 "]]})",
       R"({"nodes": [{"id": "3", "title": "A", "classType": "A"}, {"id": "7", "title": "B", "classType": "B"},
                     {"id": "8", "title": "C", "classType": "C"}],
           "edges": [{"from": "7", "to": "8"}, {"from": "3", "to": "7"}, {"from": "8", "to": "3"}]})"},
      {"links that are not a list",
       R"({"nodes": [{"id": 1, "type": "A"}], "links": {"1": [1, 1, 0, 2]}})",
       R"({"nodes": [{"id": "1", "title": "A", "classType": "A"}], "edges": []})"},
  };
  for (const Case& c : cases) {
    Json workflow = j(c.workflow);
    // The copy shows that summarising leaves its input unchanged.
    Json before = workflow;
    JsonMap summary = discoverWorkflowGraph(workflow);
    EXPECT_EQ(summary, j(c.summary)) << c.name << "\n" << summary.dump(1);
    EXPECT_EQ(workflow, before) << c.name;
  }
}

// Every real canvas gets a summary whose edges join listed nodes.
TEST(DiscoverWorkflowGraph, RunsOverRealCanvases) {
  // The real pairs are part of the source tree.
  std::filesystem::path root = VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/pairs";
  // Stops here on a wrong path, since the directory iterator below would throw.
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    std::filesystem::path canvas = entry.path() / "canvas.json";
    if (!std::filesystem::is_regular_file(canvas)) continue;
    std::ifstream in(canvas);
    std::stringstream text;
    text << in.rdbuf();
    auto workflow = parseJSON(text.str());
    ASSERT_TRUE(workflow.has_value()) << canvas;
    JsonMap summary = discoverWorkflowGraph(*workflow);
    ASSERT_TRUE(summary.contains("nodes")) << canvas;
    std::set<std::string> ids;
    for (const Json& node : summary["nodes"]) {
      // insert reports false in second when the id was already there, which reveals a repeated
      // node.
      EXPECT_TRUE(ids.insert(node["id"].get<std::string>()).second) << canvas;
      EXPECT_FALSE(node["title"].get<std::string>().empty()) << canvas;
    }
    for (const Json& edge : summary["edges"]) {
      EXPECT_TRUE(ids.contains(edge["from"].get<std::string>())) << canvas;
      EXPECT_TRUE(ids.contains(edge["to"].get<std::string>())) << canvas;
    }
    EXPECT_TRUE(writeJSON(summary).has_value()) << canvas;
    ++files;
  }
  // Without this the test would pass if no directory held a canvas.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vantrel
