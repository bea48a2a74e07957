// Canvases that cost far more to flatten than their size, as an outside
// review built them, for the end-to-end test and the benchmark. The nodes
// are of ComfyUI's core classes (EmptyLatentImage, VAEDecode) and of one
// class it lacks ("Filler").
#pragma once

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

}  // namespace vantrel::shapes
