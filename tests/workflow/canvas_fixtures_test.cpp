// Converts the real canvas workflows of the shared ComfyUI fixtures and
// compares the result with ComfyUI's own API export of the same graph.
#include "workflow/canvas.h"

#include "workflow/discover.h"
#include "workflow/graph.h"
#include "workflow/library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The copies in the source tree: the pairs and the one dump whose licence
// allows it (tests/fixtures/comfyui/LICENSES.md).
const fs::path kFixtures = fs::path(VANTREL_SOURCE_DIR "/tests/fixtures/comfyui");
// The whole collection beside the source tree, with the two dumps that state
// no licence and the subgraph canvases; absent on a plain clone.
const fs::path kShared = fs::path(VANTREL_SOURCE_DIR "/../shared/fixtures/comfyui");

bool haveShared() { return fs::is_directory(kShared / "object_info"); }

// Converting each pair's canvas with every dump against ComfyUI's export of
// it: "match", the exact error, or "differs: " and the node inputs that come
// out differently, each explained.
const std::map<std::string, std::string> kExpected = {
    {"txt2img_basic_sd15", "match"},
    {"upscale_esrgan_hiresfix", "match"},
    {"markdown_note_hidream", "match"},
    {"video_wan22_i2v", "match"},
    {"reroutes_was_gradient_map", "match"},
    {"primitive_nodes_sdxl_refiner", "match"},
    {"video_hunyuan_i2v_muted_bypassed", "match"},
    {"video_wan21_t2v_bypassed_savewebm", "match"},
    // The editor of 2023 and 2024 also sent LoadImage's upload button as an
    // input (under two names); the definitions know no such input, ComfyUI
    // ignores it and today's editor no longer sends it.
    {"img2img_sd15", "differs: 10.choose file to upload"},
    {"controlnet_sd15", "differs: 11.choose file to upload"},
    // VideoHelperSuite's per-format widgets are declared only inside the
    // `format` option's `formats` map, not among the inputs.
    {"video_vhs_mochi", "differs: 40.crf 40.pix_fmt 40.save_metadata"},
    // Canvases older than the definitions: ComfyUI added these required
    // inputs after the export was made; the conversion gives them their
    // defaults, as the editor does when it opens the canvas today.
    {"inpaint_mask_sd15", "differs: 20.choose file to upload 26.grow_mask_by"},
    {"muted_node_sdxl_turbo", "differs: 22.denoise"},
    {"flux2_bypass_primitives", "differs: 41.resolution_steps 45.resolution_steps"},
    // The same, for DualCFGGuider's `style` inside the group node; and the
    // upload button of 2024.
    {"group_node_ip2p_sdxl", "differs: 13.upload 37:7.style"},
    // Custom nodes none of the dumps has.
    {"getnode_setnode_supir", "这台电脑的 ComfyUI 里没有节点类型 SUPIR_encode、SUPIR_conditioner、SUPIR_decode、SUPIR_model_loader_v2、SUPIR_first_stage、SUPIR_sample（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    {"audio_to_video_sonic_lipsync", "这台电脑的 ComfyUI 里没有节点类型 SONICSampler、SONIC_PreData、SONICTLoader（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    {"controlnet_instantid_ipadapter",
     "这台电脑的 ComfyUI 里没有节点类型 InstantIDModelLoader、ApplyInstantID、InstantIDFaceAnalysis（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    {"inpaint_brushnet_rmbg_mask", "这台电脑的 ComfyUI 里没有节点类型 BrushNet、BrushNetLoader（没有安装）\n建议：安装提供这个节点的自定义节点包（例如在 ComfyUI Manager 里点“安装缺失的节点”），然后重启 ComfyUI 再试"},
    // An editor of early 2024 expanded group nodes under fresh ids (60..66)
    // instead of "<group>:<member>": the same nodes and values under other
    // ids; and the hand-edited image name of the export.
    {"group_node_legacy_stable_cascade_inpaint",
     "differs: 49.image 50.upload 60 (only exported) 61 (only exported) 62 (only exported) 64 (only exported) "
     "66 (only exported) 68:0 (only converted) 68:1 (only converted) 68:2 (only converted) 68:3 (only converted) "
     "68:5 (only converted)"},
};

// Each node converted on its own, compared on its widget values: every
// difference of the pairs, as "node.input" or "node: error". Pairs not named
// here have none. The reasons are those of kExpected; in addition the
// author of the supir export replaced the image name by a URL by hand, and
// rgthree's Image Comparer serialises its value its own way.
const std::map<std::string, std::vector<std::string>> kNodeDifferences = {
    {"img2img_sd15", {"10.choose file to upload"}},
    {"controlnet_sd15", {"11.choose file to upload"}},
    {"inpaint_mask_sd15", {"26.grow_mask_by", "20.choose file to upload"}},
    {"muted_node_sdxl_turbo", {"22.denoise"}},
    {"flux2_bypass_primitives", {"41.resolution_steps", "45.resolution_steps"}},
    {"video_vhs_mochi", {"40.crf", "40.pix_fmt", "40.save_metadata"}},
    {"group_node_ip2p_sdxl", {"13.upload"}},
    {"group_node_legacy_stable_cascade_inpaint", {"50.upload"}},
    {"audio_to_video_sonic_lipsync", {"2.upload"}},
    {"controlnet_instantid_ipadapter", {"95.upload", "94.upload", "7.upload"}},
    {"inpaint_brushnet_rmbg_mask", {"66.upload"}},
    // KJNodes' ColorMatch gained two optional widgets after this export;
    // the editor adds them with their defaults when it opens the canvas.
    {"getnode_setnode_supir",
     {"14.multithread", "14.strength", "20.rgthree_comparer", "2.image", "2.upload"}},
};

Json readJSON(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// All dumps in one object; where two define a class, the later dump in name
// order wins (the newest dump, the only one flagging control_after_generate).
Json loadDefinitions() {
  std::vector<fs::path> dumps;
  for (const fs::path& dir : {kFixtures / "object_info", kShared / "object_info"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) dumps.push_back(entry.path());
  }
  std::sort(dumps.begin(), dumps.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Json merged = Json::object();
  for (const fs::path& dump : dumps) {
    Json definitions = readJSON(dump);
    for (auto& [cls, definition] : definitions.items()) merged[cls] = std::move(definition);
  }
  return merged;
}

const Json& mergedDefinitions() {
  static const Json merged = loadDefinitions();
  return merged;
}

// Differences between the conversion and the export: nodes present on one
// side only, other classes, and inputs whose values differ. ComfyUI's own
// `is_changed` is no part of the comparison, and neither is `_meta`: the
// export writes the editor's display title, the conversion the canvas title
// or the S&R name, which ComfyUI does not read.
std::vector<std::string> differences(const Json& ours, const Json& exported) {
  std::vector<std::string> out;
  std::set<std::string> ids;
  for (const auto& [id, _] : ours.items()) ids.insert(id);
  for (const auto& [id, _] : exported.items()) ids.insert(id);
  for (const std::string& id : ids) {
    if (!ours.contains(id) || !exported.contains(id)) {
      out.push_back(id + (ours.contains(id) ? " (only converted)" : " (only exported)"));
      continue;
    }
    const Json& a = ours[id];
    const Json& b = exported[id];
    if (a["class_type"] != b["class_type"]) {
      out.push_back(id + ".class_type");
      continue;
    }
    std::set<std::string> names;
    for (const auto& [name, _] : a["inputs"].items()) names.insert(name);
    for (const auto& [name, _] : b["inputs"].items()) names.insert(name);
    names.erase("is_changed");
    for (const std::string& name : names) {
      if (!a["inputs"].contains(name) || !b["inputs"].contains(name) || a["inputs"][name] != b["inputs"][name]) {
        out.push_back(id + "." + name);
      }
    }
  }
  return out;
}

std::string outcome(const fs::path& pair, const Json& definitions) {
  auto converted = convertComfyCanvasWorkflow(readJSON(pair / "canvas.json"), definitions);
  if (!converted) return converted.error().message();
  std::vector<std::string> diff = differences(*converted, readJSON(pair / "api.json"));
  if (diff.empty()) return "match";
  std::string text = "differs:";
  for (const std::string& d : diff) text += " " + d;
  return text;
}

bool isLink(const Json& value) {
  return value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number();
}

// Each node of the canvas converted on its own and compared with its export
// on the widget values only (links may lead through nodes the editor
// removes). Nodes of classes no dump defines are left to the whole-canvas
// outcome.
std::vector<std::string> nodeDifferences(const fs::path& pair, const Json& definitions) {
  Json canvas = readJSON(pair / "canvas.json");
  Json exported = readJSON(pair / "api.json");
  std::vector<std::string> out;
  for (const Json& node : canvas["nodes"]) {
    std::string id = stringValue(node, "id");
    if (!exported.contains(id) || !definitions.contains(stringValue(node, "type"))) continue;
    Json single = {{"nodes", Json::array({node})}, {"links", canvas["links"]}};
    auto converted = convertComfyCanvasWorkflow(single, definitions);
    if (!converted) {
      out.push_back(id + ": " + converted.error().message());
      continue;
    }
    const Json& ours = (*converted)[id]["inputs"];
    const Json& theirs = exported[id]["inputs"];
    std::set<std::string> names;
    for (const auto& [name, _] : ours.items()) names.insert(name);
    for (const auto& [name, _] : theirs.items()) names.insert(name);
    names.erase("is_changed");
    for (const std::string& name : names) {
      if ((ours.contains(name) && isLink(ours[name])) || (theirs.contains(name) && isLink(theirs[name]))) continue;
      if (!ours.contains(name) || !theirs.contains(name) || ours[name] != theirs[name]) out.push_back(id + "." + name);
    }
  }
  return out;
}

// Whether every class the export names is defined.
bool classesKnown(const fs::path& pair, const Json& definitions) {
  Json exported = readJSON(pair / "api.json");
  return std::all_of(exported.begin(), exported.end(),
                     [&](const Json& node) { return definitions.contains(stringValue(node, "class_type")); });
}

TEST(CanvasFixtures, NodesConvertAsExpected) {
  if (!haveShared()) GTEST_SKIP() << "the expected differences need the dumps of " << kShared << ", absent here";
  const Json& definitions = mergedDefinitions();
  for (const auto& entry : fs::directory_iterator(kFixtures / "pairs")) {
    std::string name = entry.path().filename().string();
    auto expected = kNodeDifferences.find(name);
    EXPECT_EQ(nodeDifferences(entry.path(), definitions),
              expected == kNodeDifferences.end() ? std::vector<std::string>{} : expected->second)
        << name;
  }
}

// Every pair converted whole and compared with ComfyUI's export. The tally
// counts the pairs whose classes are all defined.
TEST(CanvasFixtures, PairsConvertAsExpected) {
  const Json& definitions = mergedDefinitions();
  std::set<std::string> seen;
  int known = 0;
  int equal = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "pairs")) {
    std::string name = entry.path().filename().string();
    seen.insert(name);
    std::string actual = outcome(entry.path(), definitions);
    if (classesKnown(entry.path(), definitions)) {
      ++known;
      if (actual == "match") ++equal;
    }
    auto expected = kExpected.find(name);
    if (expected == kExpected.end()) {
      ADD_FAILURE() << "no expected outcome for pair " << name << "; it converts to: " << actual;
      continue;
    }
    // Without the shared dumps only the pairs the in-tree dump covers can be
    // held to their outcome: the newer definitions decide the defaults.
    if (haveShared()) {
      EXPECT_EQ(actual, expected->second) << name;
    } else if (classesKnown(entry.path(), definitions)) {
      EXPECT_FALSE(actual.starts_with("ComfyUI /object_info")) << name << ": " << actual;
    }
  }
  for (const auto& [name, _] : kExpected) EXPECT_TRUE(seen.contains(name)) << "pair missing: " << name;
  std::cout << "pairs equal " << equal << " of " << known << " (of " << seen.size() << " pairs; "
            << (haveShared() ? "all three dumps" : "only the in-tree dump: the shared dumps are absent") << ")\n";
}

// What an inspection answers for each real canvas that converts: fields of
// the converted workflow and the summary of the canvas.
TEST(CanvasFixtures, ConvertedCanvasesInspect) {
  const Json& definitions = mergedDefinitions();
  int inspected = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "pairs")) {
    Json canvas = readJSON(entry.path() / "canvas.json");
    auto converted = convertComfyCanvasWorkflow(canvas, definitions);
    if (!converted) continue;
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(isComfyAPIWorkflow(*converted)) << name;
    Json fields = discoverWorkflowFields(*converted, "image");
    EXPECT_FALSE(fields.empty()) << name;
    EXPECT_TRUE(std::any_of(fields.begin(), fields.end(),
                            [](const Json& f) { return stringValue(f, "source") == "prompt"; }))
        << name << " has no prompt field";
    JsonMap graph = discoverWorkflowGraph(canvas);
    EXPECT_FALSE(graph["nodes"].empty()) << name;
    ++inspected;
  }
  EXPECT_GE(inspected, haveShared() ? 16 : 1);
}

// Whether every connection of an API workflow leads to one of its nodes.
void expectLinksResolve(const Json& workflow) {
  for (const auto& [id, node] : workflow.items()) {
    for (const auto& [name, value] : node["inputs"].items()) {
      if (!isLink(value)) continue;
      EXPECT_TRUE(workflow.contains(value[0].get<std::string>())) << id << "." << name;
    }
  }
}

// The subgraph canvases (no export of them exists): the Qwen one, whose
// ResizeImageMaskNode outside the subgraph has dynamic inputs, and the
// ACE-Step one, their inner nodes under "<instance>:<inner>".
TEST(CanvasFixtures, SubgraphCanvases) {
  if (!fs::is_directory(kShared / "canvas_only")) GTEST_SKIP() << "no subgraph canvases at " << kShared;
  const Json& definitions = mergedDefinitions();
  auto qwen = convertComfyCanvasWorkflow(readJSON(kShared / "canvas_only/02_qwen_Image_edit_subgraphed.json"),
                                         definitions);
  ASSERT_TRUE(qwen.has_value()) << qwen.error().message();
  expectLinksResolve(*qwen);
  EXPECT_EQ((*qwen)["143"]["inputs"], Json::parse(R"({"input": ["78", 0], "resize_type": "scale total pixels",
                                                     "resize_type.megapixels": 1, "scale_method": "area"})"));
  EXPECT_EQ((*qwen)["144"]["inputs"]["image"], Json::parse(R"(["143", 0])"));
  EXPECT_EQ((*qwen)["60"]["inputs"]["images"], Json::parse(R"(["141:138", 0])")) << qwen->dump(1);

  auto ace = convertComfyCanvasWorkflow(
      readJSON(kShared / "canvas_only/05_audio_ace_step_1_t2a_song_subgraphed.json"), definitions);
  ASSERT_TRUE(ace.has_value()) << ace.error().message();
  EXPECT_EQ((*ace)["59"]["inputs"]["audio"], Json::parse(R"(["127:123", 0])"));
  EXPECT_EQ((*ace)["127:3"]["inputs"]["model"], Json::parse(R"(["127:78", 0])"));
  // The PrimitiveNode inside the subgraph feeds both seeds.
  EXPECT_EQ((*ace)["127:3"]["inputs"]["seed"], 561594583201063);
  EXPECT_FALSE(ace->contains("127:126"));
  expectLinksResolve(*ace);
}

// Small canvases of current editors, one per rule of the export (their
// README names the editor's code), against ComfyUI 0.3.64's own definitions
// (tests/fixtures/comfyui/realcomfy) and those of the newer classes they use:
// ColorToRGBInt and CurveEditor, and CreateVideo's `bit_depth`, as a 2026
// ComfyUI describes them. `tolerate` names inputs a ComfyUI without them
// ignores.
TEST(CanvasFixtures, CurrentCanvasesConvertAsTheEditorExports) {
  Json definitions = readJSON(kFixtures / "realcomfy" / "object_info.json");
  const Json newer = Json::parse(R"({
    "ColorToRGBInt": {"input": {"required": {"color": ["COLOR", {"default": "#ffffff", "socketless": true}]}},
                      "input_order": {"required": ["color"]}, "output": ["INT"]},
    "CurveEditor": {"input": {"required": {"curve": ["CURVE", {"default": {"points": [[0.0, 0.0], [1.0, 1.0]],
                                                                           "interpolation": "monotone_cubic"},
                                                               "socketless": true}]},
                              "optional": {"histogram": ["HISTOGRAM", {}]}},
                    "input_order": {"required": ["curve"], "optional": ["histogram"]}, "output": ["CURVE"]}})");
  for (const auto& [cls, definition] : newer.items()) definitions[cls] = definition;
  definitions["CreateVideo"]["input"]["optional"]["bit_depth"] = Json::parse(R"(["INT", {"default": 8}])");
  definitions["CreateVideo"]["input_order"]["optional"].push_back("bit_depth");

  const fs::path dir = kFixtures / "current_canvases";
  for (const char* name : {"proxy_widgets_order", "socketless_color_curve", "subgraph_widget_feeds_socket",
                           "duplicate_note_ids", "optional_widget_default"}) {
    SCOPED_TRACE(name);
    auto converted = convertComfyCanvasWorkflow(readJSON(dir / (std::string(name) + ".canvas.json")), definitions);
    ASSERT_TRUE(converted.has_value()) << converted.error().message();
    const Json expected = readJSON(dir / (std::string(name) + ".expected.json"));
    EXPECT_EQ(differences(*converted, expected["prompt"]), std::vector<std::string>{}) << converted->dump();
  }
}

}  // namespace
}  // namespace vantrel
