// What flattening a canvas may cost: canvases small on disk that describe
// millions of nodes, duplicate ids, and long or circular chains of links.
#include "workflow/canvas_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/canvas_shapes.h"

namespace vantrel {
namespace {

const std::string kTooManyNodes = "画布展开分组节点和子图后超过 4000 个节点，无法转换";
const std::string kTooManySteps = "画布的连线过于复杂：解析超过 2000000 步，无法转换";
const std::string kTooManyBytes = "画布展开分组节点和子图后超过 16 MB，无法转换";

Json node(const Json& id, const std::string& type) { return Json{{"id", id}, {"type", type}}; }

// `instances` nodes of a legacy group of `members` members.
Json groupCanvas(int instances, int members) {
  Json memberList = Json::array();
  for (int i = 0; i < members; ++i) memberList.push_back(Json{{"index", i}, {"type", "Loader"}});
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "workflow>G"));
  return Json{{"nodes", nodes},
              {"extra", {{"groupNodes", {{"G", {{"nodes", memberList}, {"links", Json::array()}}}}}}}};
}

// A subgraph "sg" of `members` nodes, for the canvas's `definitions`.
Json subgraphDefinitions(int members) {
  Json inner = Json::array();
  for (int i = 1; i <= members; ++i) inner.push_back(node(i, "Loader"));
  return Json{{"subgraphs", Json::array({Json{{"id", "sg"}, {"nodes", inner}}})}};
}

TEST(FlattenCanvas, NodesOfEveryInstanceCountAgainstOneLimit) {
  struct Case {
    const char* name;
    Json canvas;
    size_t nodes;  // 0: refused
  };
  Json subgraphs = groupCanvas(0, 0);
  subgraphs["definitions"] = subgraphDefinitions(100);
  for (int i = 1; i <= 39; ++i) subgraphs["nodes"].push_back(node(i, "sg"));
  Json mixed = groupCanvas(20, 100);
  mixed["definitions"] = subgraphDefinitions(100);
  for (int i = 21; i <= 40; ++i) mixed["nodes"].push_back(node(i, "sg"));
  const Case cases[] = {
      // 1,000 instances of 1,000 members: a million nodes from 100 KB.
      {"group instances multiply", groupCanvas(1'000, 1'000), 0},
      {"group members up to the limit, instances included", groupCanvas(40, 99), 3'960},
      {"one node more", groupCanvas(41, 97), 0},
      {"subgraph members", subgraphs, 3'900},
      {"groups and subgraphs together", mixed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flat = flattenCanvas(Context::background(), c.canvas);
    if (c.nodes == 0) {
      ASSERT_FALSE(flat.has_value());
      EXPECT_EQ(flat.error().message(), kTooManyNodes);
    } else {
      ASSERT_TRUE(flat.has_value()) << flat.error().message();
      EXPECT_EQ(flat->size(), c.nodes);
    }
  }
}

std::vector<std::string> flatIds(const std::vector<FlatNode>& flat) {
  std::vector<std::string> ids;
  for (const FlatNode& node : flat) ids.push_back(node.id);
  return ids;
}

// As the editor loads them: the first keeps its id, a later one gets one
// after the highest so far (or the graph's last_node_id), links lead to the
// first, and annotation nodes take no id from the others.
TEST(FlattenCanvas, ALaterNodeOfATakenIdGetsTheNextOne) {
  Json beside = Json{{"nodes", Json::array({node(7, "sg")})}, {"definitions", subgraphDefinitions(2)}};
  for (int i = 0; i < 3; ++i) beside["nodes"].push_back(node(7, "Loader"));
  Json inSubgraph = Json{{"nodes", Json::array({node(12, "sg")})}, {"definitions", subgraphDefinitions(2)}};
  inSubgraph["definitions"]["subgraphs"][0]["nodes"].push_back(node(" 2 ", "Loader"));
  Json recorded = inSubgraph;
  recorded["definitions"]["subgraphs"][0]["state"] = {{"lastNodeId", 40}};
  recorded["last_node_id"] = 90;
  recorded["nodes"].push_back(node(12, "Loader"));
  Json inGroup = groupCanvas(1, 2);
  inGroup["extra"]["groupNodes"]["G"]["nodes"][1]["index"] = 0;
  Json reader = node(20, "Img");
  reader["inputs"] = Json::array({Json{{"name", "image"}, {"type", "IMAGE"}, {"link", 1}}});
  Json linked = Json{{"nodes", Json::array({node(5, "Loader"), node(5, "Img"), reader})},
                     {"links", Json::array({Json::array({1, 5, 0, 20, 0, "IMAGE"})})}};
  Json notes = Json{{"nodes", Json::array({node(5, "Note"), node(5, "Loader"), node(5, "MarkdownNote"),
                                           node(5, "Img"), node(6, "Img")})}};
  struct Case {
    const char* name;
    Json canvas;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"beside a subgraph instance", beside, {"7:1", "7:2", "8", "9", "10"}},
      {"the same number as text", Json{{"nodes", Json::array({node(3, "Loader"), node("3", "Img")})}}, {"3", "4"}},
      {"inside a subgraph", inSubgraph, {"12:1", "12:2", "12:3"}},
      {"after each graph's recorded last id", recorded, {"12:1", "12:2", "12:41", "91"}},
      {"group members with the same index", inGroup, {"1:0", "1:1"}},
      {"links lead to the first", linked, {"5", "6", "20"}},
      // The second note uses up 6, as in the editor, but takes it from no
      // node: the later Img keeps its 6.
      {"annotation nodes", notes, {"5", "7", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flat = flattenCanvas(Context::background(), c.canvas);
    ASSERT_TRUE(flat.has_value()) << flat.error().message();
    EXPECT_EQ(flatIds(*flat), c.ids);
  }
  auto withLink = flattenCanvas(Context::background(), linked);
  ASSERT_TRUE(withLink.has_value());
  EXPECT_EQ(withLink->back().inputs.at(0).source, "5");
  EXPECT_EQ((*withLink)[0].classType, "Loader");

  // Nodes sharing an instance's id no longer expand it once each, and
  // instances sharing one id are each paid for: 200 of a 50-node subgraph.
  Json bomb = Json{{"nodes", Json::array()}, {"definitions", subgraphDefinitions(50)}};
  for (int i = 0; i < 200; ++i) bomb["nodes"].push_back(node(7, "sg"));
  auto refused = flattenCanvas(Context::background(), bomb);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kTooManyNodes);

  // Nodes without an id are no duplicates of each other.
  auto unnamed = flattenCanvas(Context::background(),
                               Json{{"nodes", Json::array({node(nullptr, "Loader"), node("", "Loader"),
                                                           node(1, "Loader")})}});
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().message();
  EXPECT_EQ(unnamed->size(), 1u);
}

// Instances share their definition's tables: what they cost besides their
// nodes is their prefix. What each instance still makes of its own (flat
// nodes, inputs and the ids in them) is paid from one budget of bytes.
TEST(FlattenCanvas, InstancesShareTheirDefinitionAndPayForWhatIsTheirOwn) {
  struct Case {
    const char* name;
    Json canvas;
    size_t nodes;       // when flattened
    std::string error;  // else
  };
  Json longId = Json{{"nodes", Json::array({node(std::string(300, '7'), "sg")})}, {"definitions", subgraphDefinitions(3)}};
  const Case cases[] = {
      // 1,990 instances of a 10,000-link table: 20 million entries once.
      {"subgraph instances of a large link table", shapes::subgraphLinkTables(), 1'990, ""},
      // 1,300 instances of a group whose member has 10,000 inputs.
      {"group instances of a large member", shapes::groupLinkTables(), 0, kTooManyBytes},
      // A megabyte of prefixes in each of 3,000 links.
      {"long ids in deep subgraphs", shapes::longIdsAndPrefixes(), 0, kTooManyBytes},
      {"the same, shallow and short", shapes::longIdsAndPrefixes(3, 100, 200), 200, ""},
      // 800 million link entries read, none of them needed.
      {"identical links in every instance", shapes::identicalLinks(), 0, ""},
      {"a long id alone", longId, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flat = flattenCanvas(Context::background(), c.canvas);
    if (c.error.empty()) {
      ASSERT_TRUE(flat.has_value()) << flat.error().message();
      EXPECT_EQ(flat->size(), c.nodes);
    } else {
      ASSERT_FALSE(flat.has_value()) << flat->size();
      EXPECT_EQ(flat.error().message(), c.error);
    }
  }

  // Every instance resolves its links through the shared table with its
  // own prefix.
  auto chain = flattenCanvas(Context::background(), shapes::longIdsAndPrefixes(2, 3, 3));
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ(chain->back().id, "1:aaa:bbb:3");
  ASSERT_EQ(chain->back().inputs.size(), 16u);
  EXPECT_EQ(chain->back().inputs[15].source, "1:aaa:bbb:2");
}

// Set/Get pairs in a chain: pair k's setter is fed by pair k-1's getter, the
// first by node 1. `consumers` nodes read the last getter.
Json getSetChain(int pairs, int fillers, int consumers) {
  Json nodes = Json::array();
  Json links = Json::array();
  auto link = [&links](int from, int to) {
    int id = static_cast<int>(links.size()) + 1;
    links.push_back(Json::array({id, from, 0, to, 0, "LATENT"}));
    return id;
  };
  for (int i = 0; i < fillers; ++i) nodes.push_back(node(100'000 + i, "Filler"));
  nodes.push_back(node(1, "Loader"));
  int previous = 1;
  for (int k = 0; k < pairs; ++k) {
    Json setter = node(1'000 + k, "SetNode");
    setter["widgets_values"] = Json::array({"v" + std::to_string(k)});
    setter["inputs"] = Json::array({Json{{"name", "LATENT"}, {"type", "LATENT"}, {"link", link(previous, 1'000 + k)}}});
    Json getter = node(5'000 + k, "GetNode");
    getter["widgets_values"] = Json::array({"v" + std::to_string(k)});
    nodes.push_back(setter);
    nodes.push_back(getter);
    previous = 5'000 + k;
  }
  for (int j = 0; j < consumers; ++j) {
    Json consumer = node(10'000 + j, "Img");
    consumer["inputs"] = Json::array({Json{{"name", "image"}, {"type", "LATENT"}, {"link", link(previous, 10'000 + j)}}});
    nodes.push_back(consumer);
  }
  return Json{{"nodes", nodes}, {"links", links}};
}

const FlatInput& lastInput(const std::vector<FlatNode>& flat) { return flat.back().inputs.at(0); }

TEST(FlattenCanvas, GetSetChainsResolveByName) {
  // Each getter once scanned every node: 128 pairs, 1,500 fillers and
  // 2,000 consuming inputs ran for minutes.
  auto chain = flattenCanvas(Context::background(), getSetChain(128, 1'500, 2'000));
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->size(), 1'500u + 1 + 2'000);
  // 128 pairs are longer than any chain followed: the input stays open.
  EXPECT_EQ(lastInput(*chain).kind, FlatInput::Kind::Open);

  auto shorter = flattenCanvas(Context::background(), getSetChain(40, 10, 3));
  ASSERT_TRUE(shorter.has_value()) << shorter.error().message();
  EXPECT_EQ(lastInput(*shorter).kind, FlatInput::Kind::Link);
  EXPECT_EQ(lastInput(*shorter).source, "1");

  // A getter whose setter reads the getter itself, and two setters of one
  // name (the first counts).
  Json cycle = getSetChain(1, 0, 1);
  cycle["links"][0] = Json::array({1, 5'000, 0, 1'000, 0, "LATENT"});
  Json second = node(1'001, "SetNode");
  second["widgets_values"] = Json::array({"v0"});
  second["inputs"] = Json::array({Json{{"name", "LATENT"}, {"type", "LATENT"}, {"link", 9}}});
  cycle["nodes"].push_back(second);
  cycle["links"].push_back(Json::array({9, 1, 0, 1'001, 0, "LATENT"}));
  auto circular = flattenCanvas(Context::background(), cycle);
  ASSERT_TRUE(circular.has_value()) << circular.error().message();
  EXPECT_EQ(circular->back().id, "10000");
  EXPECT_EQ(circular->back().inputs.at(0).kind, FlatInput::Kind::Open);
}

TEST(FlattenCanvas, FollowingLinksStopsAtItsBudget) {
  // Every input of a bypassed node is looked at for each pass through it:
  // 100 readers of a node with 30,000 inputs of another type.
  Json bypassed = node(2, "Img");
  bypassed["mode"] = 4;
  bypassed["inputs"] = Json::array();
  for (int i = 0; i < 30'000; ++i) bypassed["inputs"].push_back(Json{{"name", "x"}, {"type", "MASK"}});
  Json canvas = Json{{"nodes", Json::array({bypassed})}, {"links", Json::array()}};
  for (int j = 0; j < 100; ++j) {
    Json reader = node(10 + j, "Img");
    reader["inputs"] = Json::array({Json{{"name", "image"}, {"type", "IMAGE"}, {"link", j + 1}}});
    canvas["nodes"].push_back(reader);
    canvas["links"].push_back(Json::array({j + 1, 2, 0, 10 + j, 0, "IMAGE"}));
  }
  auto flat = flattenCanvas(Context::background(), canvas);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().message(), kTooManySteps);

  // Half as many readers fit.
  canvas["nodes"].erase(canvas["nodes"].begin() + 51, canvas["nodes"].end());
  auto fewer = flattenCanvas(Context::background(), canvas);
  ASSERT_TRUE(fewer.has_value()) << fewer.error().message();
  EXPECT_EQ(fewer->size(), 50u);
  EXPECT_EQ(fewer->back().inputs.at(0).kind, FlatInput::Kind::Dropped);
}

TEST(FlattenCanvas, EndsWithTheContext) {
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  Json withSubgraph = Json{{"nodes", Json::array({node(1, "sg")})}, {"definitions", subgraphDefinitions(2)}};
  for (const Json& canvas : {withSubgraph, getSetChain(100, 0, 100)}) {
    auto flat = flattenCanvas(cancelled, canvas);
    ASSERT_FALSE(flat.has_value());
    EXPECT_EQ(flat.error().message(), errCanceled().message());
  }
}

}  // namespace
}  // namespace vantrel
