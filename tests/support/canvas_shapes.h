// Canvases that cost far more to flatten than their size, as outside
// reviews built them, for the tests, the benchmark and the fuzz seeds. The
// nodes are of ComfyUI's core classes (EmptyLatentImage, VAEDecode) and of
// one class it lacks ("Filler").
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/json.h"

namespace vantrel::shapes {

inline Json node(int id, const std::string& type) { return Json{{"id", id}, {"type", type}}; }

// 1,000 instances of a legacy group of 1,000 members: a million nodes.
inline Json multipliedGroups() {
  Json members = Json::array();
  for (int i = 0; i < 1'000; ++i) {
    members.push_back(Json{{"index", i}, {"type", "EmptyLatentImage"}, {"widgets_values", {512, 512, 1}}});
  }
  Json nodes = Json::array();
  for (int i = 1; i <= 1'000; ++i) nodes.push_back(node(i, "workflow>G"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"extra", {{"groupNodes", {{"G", {{"nodes", members}, {"links", Json::array()}}}}}}}};
}

// 200 nodes sharing id 7 with an instance of a 50,000-node subgraph.
inline Json idSharedWithASubgraph() {
  Json inner = Json::array();
  for (int i = 1; i <= 50'000; ++i) inner.push_back(node(i, "EmptyLatentImage"));
  Json nodes = Json::array({node(7, "sg-1")});
  for (int i = 0; i < 200; ++i) nodes.push_back(node(7, "EmptyLatentImage"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", Json::array({Json{{"id", "sg-1"}, {"nodes", inner}}})}}}};
}

// 128 Set/Get pairs in a chain (each setter fed by the previous getter),
// 2,500 nodes of a class ComfyUI lacks, and 1,000 decoders reading the
// last getter with both inputs: as many nodes as a canvas may have, nearly.
inline Json getSetChains() {
  Json nodes = Json::array();
  Json links = Json::array();
  auto link = [&links](int from, int to, int slot, const char* type) {
    int id = static_cast<int>(links.size()) + 1;
    links.push_back(Json::array({id, from, 0, to, slot, type}));
    return id;
  };
  for (int i = 0; i < 2'500; ++i) nodes.push_back(node(100'000 + i, "Filler"));
  nodes.push_back(node(1, "EmptyLatentImage"));
  int previous = 1;
  for (int k = 0; k < 128; ++k) {
    std::string name = "v" + std::to_string(k);
    Json setter = node(1'000 + k, "SetNode");
    setter["widgets_values"] = Json::array({name});
    setter["inputs"] =
        Json::array({Json{{"name", "LATENT"}, {"type", "LATENT"}, {"link", link(previous, 1'000 + k, 0, "LATENT")}}});
    Json getter = node(5'000 + k, "GetNode");
    getter["widgets_values"] = Json::array({name});
    nodes.push_back(setter);
    nodes.push_back(getter);
    previous = 5'000 + k;
  }
  for (int j = 0; j < 1'000; ++j) {
    int id = 10'000 + j;
    Json decoder = node(id, "VAEDecode");
    decoder["inputs"] =
        Json::array({Json{{"name", "samples"}, {"type", "LATENT"}, {"link", link(previous, id, 0, "LATENT")}},
                     Json{{"name", "vae"}, {"type", "VAE"}, {"link", link(previous, id, 1, "VAE")}}});
    nodes.push_back(decoder);
  }
  return Json{{"nodes", nodes}, {"links", links}};
}

// 39 instances of a 100-member subgraph: nearly every node the limit
// allows (the instances count too), each of them converted.
inline Json subgraphsUpToTheLimit() {
  Json inner = Json::array();
  for (int i = 1; i <= 100; ++i) {
    Json member = node(i, "EmptyLatentImage");
    member["widgets_values"] = Json::array({512, 512, 1});
    inner.push_back(member);
  }
  Json nodes = Json::array();
  for (int i = 1; i <= 39; ++i) nodes.push_back(node(i, "sg-1"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", Json::array({Json{{"id", "sg-1"}, {"nodes", inner}}})}}}};
}


// A subgraph "sg-<name>" of `inner` EmptyLatentImage nodes (ids 1, 2, ...)
// with `links` list-form links, as a `definitions` object.
inline Json subgraphWithLinks(const std::string& name, int inner, const Json& links) {
  Json nodes = Json::array();
  for (int i = 1; i <= inner; ++i) nodes.push_back(node(i, "EmptyLatentImage"));
  return Json{{"id", "sg-" + name}, {"nodes", nodes}, {"links", links}};
}

// 1,990 instances of a subgraph whose one node has 10,000 links (255 KB):
// each instance once copied the whole link table, 20 million entries.
inline Json subgraphLinkTables(int instances = 1'990, int links = 10'000) {
  Json table = Json::array();
  for (int i = 1; i <= links; ++i) table.push_back(Json::array({i, 1, 0, 1, 0, "LATENT"}));
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "sg-links"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", Json::array({subgraphWithLinks("links", 1, table)})}}}};
}

// 1,300 instances of a legacy group of two members joined by 10,000 links
// (one per input slot of the second, 400 KB): each instance once built its
// own table of the members' links and inputs.
inline Json groupLinkTables(int instances = 1'300, int links = 10'000) {
  Json inputs = Json::array();
  Json table = Json::array();
  for (int i = 0; i < links; ++i) {
    inputs.push_back(Json{{"name", "in" + std::to_string(i)}, {"type", "LATENT"}, {"link", nullptr}});
    table.push_back(Json::array({0, 0, 1, i, "LATENT"}));
  }
  Json members = Json::array({Json{{"index", 0}, {"type", "EmptyLatentImage"}, {"widgets_values", {512, 512, 1}}},
                              Json{{"index", 1}, {"type", "VAEDecode"}, {"inputs", inputs}}});
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "workflow>G"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"extra", {{"groupNodes", {{"G", {{"nodes", members}, {"links", table}}}}}}}};
}

// Subgraphs nested 15 deep, each holding the next under an id of 64 KB,
// the last one 200 nodes in a chain whose 16 input slots each, with names
// of 64 bytes, read the node before (1.3 MB in all): every node and every
// link of the chain once carried its own copy of the megabyte of prefixes.
// With `width` above 1, each level holds that many instances of the next.
inline Json longIdsAndPrefixes(int depth = 15, std::size_t idBytes = 64 << 10, int chain = 200,
                               std::size_t slotNameBytes = 64, int width = 1) {
  Json subgraphs = Json::array();
  for (int level = 0; level < depth; ++level) {
    Json inner = Json::array();
    for (int k = 0; k < width; ++k) {
      std::string id(idBytes, static_cast<char>('a' + level % 26));
      if (width > 1) id += std::to_string(k);
      inner.push_back(Json{{"id", id}, {"type", "sg-level" + std::to_string(level + 1)}});
    }
    subgraphs.push_back(Json{{"id", "sg-level" + std::to_string(level)}, {"nodes", inner}});
  }
  Json nodes = Json::array();
  Json links = Json::array();
  for (int i = 1; i <= chain; ++i) {
    Json decoder = node(i, "VAEDecode");
    decoder["inputs"] = Json::array();
    for (int slot = 0; slot < 16 && i > 1; ++slot) {
      int id = static_cast<int>(links.size()) + 1;
      links.push_back(Json::array({id, i - 1, 0, i, slot, "LATENT"}));
      std::string name = std::to_string(slot);
      name.resize(std::max(slotNameBytes, name.size()), 's');
      decoder["inputs"].push_back(Json{{"name", name}, {"type", "LATENT"}, {"link", id}});
    }
    nodes.push_back(decoder);
  }
  subgraphs.push_back(Json{{"id", "sg-level" + std::to_string(depth)}, {"nodes", nodes}, {"links", links}});
  return Json{{"nodes", Json::array({node(1, "sg-level0")})},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", subgraphs}}}};
}

// 3,999 instances of an empty subgraph with 200,000 copies of one link
// (2.6 MB): each instance once read them all, 800 million times in all.
inline Json identicalLinks(int instances = 3'999, int copies = 200'000) {
  Json table = Json::array();
  for (int i = 0; i < copies; ++i) table.push_back(Json::array({1, -10, 0, 1, 0}));
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "sg-same"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", Json::array({subgraphWithLinks("same", 0, table)})}}}};
}

// The execute request's canvas (745 KB): a subgraph with a link table of
// 22,000 links used 1,000 times beside 900 instances of the legacy group
// above, each with a table of 2,000 links.
inline Json mixedExecuteCanvas() {
  Json canvas = groupLinkTables(900, 2'000);
  Json table = Json::array();
  for (int i = 1; i <= 22'000; ++i) table.push_back(Json::array({i, 1, 0, 1, 0, "LATENT"}));
  for (int i = 1; i <= 1'000; ++i) canvas["nodes"].push_back(node(10'000 + i, "sg-links"));
  canvas["definitions"] = {{"subgraphs", Json::array({subgraphWithLinks("links", 1, table)})}};
  return canvas;
}

// 1,999 instances of a subgraph whose one node keeps 100,000 widget values
// by name (1.7 MB): each instance once read them all again.
inline Json namedValuesInEveryInstance(int instances = 1'999, int values = 100'000) {
  Json named = Json::object();
  for (int i = 0; i < values; ++i) named["k" + std::to_string(i)] = i;
  Json inner = node(1, "EmptyLatentImage");
  inner["widgets_values"] = named;
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "sg-named"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"definitions", {{"subgraphs", Json::array({Json{{"id", "sg-named"}, {"nodes", Json::array({inner})}}})}}}};
}

// 1,999 instances of a legacy group whose one member, muted, has 100,000
// input slots (5 MB): each instance once read them all again.
inline Json mutedMemberSlots(int instances = 1'999, int slots = 100'000) {
  Json inputs = Json::array();
  for (int i = 0; i < slots; ++i) inputs.push_back(Json{{"name", "i" + std::to_string(i)}, {"type", "LATENT"}, {"link", nullptr}});
  Json members = Json::array({Json{{"index", 0}, {"type", "VAEDecode"}, {"mode", 2}, {"inputs", inputs}}});
  Json nodes = Json::array();
  for (int i = 1; i <= instances; ++i) nodes.push_back(node(i, "workflow>M"));
  return Json{{"nodes", nodes},
              {"links", Json::array()},
              {"extra", {{"groupNodes", {{"M", {{"nodes", members}, {"links", Json::array()}}}}}}}};
}

}  // namespace vantrel::shapes
