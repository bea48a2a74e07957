// Converts the real canvas workflows of the shared ComfyUI fixtures and
// compares the result with ComfyUI's own API export of the same graph.
#include "workflow/canvas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VANTREL_SOURCE_DIR "/../shared/fixtures/comfyui");

// What converting each pair's canvas gives: "match" (the same classes and
// inputs as ComfyUI's export), the exact error, or "differs: " and the
// node inputs that come out differently.
const std::map<std::string, std::string> kExpected = {
    {"txt2img_basic_sd15", "match"},
    {"upscale_esrgan_hiresfix", "match"},
    {"markdown_note_hidream", "match"},
    {"video_wan22_i2v", "match"},
    // The editor of 2023 also sent LoadImage's upload button as an input;
    // the definitions know no such input, and ComfyUI ignores it.
    {"img2img_sd15", "differs: 10.choose file to upload"},
    {"controlnet_sd15", "differs: 11.choose file to upload"},
    // VideoHelperSuite's per-format widgets are declared only inside the
    // `format` option's `formats` map, not among the inputs.
    {"video_vhs_mochi", "differs: 40.crf 40.pix_fmt 40.save_metadata"},
    // Canvases older than the definitions: inputs ComfyUI added later have
    // no value in the canvas.
    {"inpaint_mask_sd15", "节点 VAEEncodeForInpaint 缺少必填控件 grow_mask_by 的值"},
    {"muted_node_sdxl_turbo", "节点 SDTurboScheduler 缺少必填控件 denoise 的值"},
    {"flux2_bypass_primitives", "节点 ImageScaleToTotalPixels 缺少必填控件 resolution_steps 的值"},
    // Muted and bypassed nodes.
    {"group_node_ip2p_sdxl", "节点 ImageScaleToTotalPixels 使用了静音或绕过模式，请从 ComfyUI 导出 API JSON"},
    {"video_hunyuan_i2v_muted_bypassed", "节点 VAEDecode 使用了静音或绕过模式，请从 ComfyUI 导出 API JSON"},
    {"video_wan21_t2v_bypassed_savewebm", "节点 SaveWEBM 使用了静音或绕过模式，请从 ComfyUI 导出 API JSON"},
    // Editor-only nodes, group nodes and custom nodes none of the dumps has.
    {"primitive_nodes_sdxl_refiner", "ComfyUI /object_info 未返回节点类型 PrimitiveNode，请从 ComfyUI 导出 API JSON"},
    {"reroutes_was_gradient_map", "ComfyUI /object_info 未返回节点类型 Reroute，请从 ComfyUI 导出 API JSON"},
    {"getnode_setnode_supir", "ComfyUI /object_info 未返回节点类型 Reroute，请从 ComfyUI 导出 API JSON"},
    {"group_node_legacy_stable_cascade_inpaint",
     "ComfyUI /object_info 未返回节点类型 workflow/StableCascadeInpaintCnet，请从 ComfyUI 导出 API JSON"},
    {"audio_to_video_sonic_lipsync", "ComfyUI /object_info 未返回节点类型 SONICSampler，请从 ComfyUI 导出 API JSON"},
    {"controlnet_instantid_ipadapter",
     "ComfyUI /object_info 未返回节点类型 InstantIDModelLoader，请从 ComfyUI 导出 API JSON"},
    {"inpaint_brushnet_rmbg_mask", "ComfyUI /object_info 未返回节点类型 BrushNet，请从 ComfyUI 导出 API JSON"},
};

// Each node converted on its own, compared on its widget values: every
// difference of the pairs, as "node.input" or "node: error". Pairs not named
// here have none.
const std::map<std::string, std::vector<std::string>> kNodeDifferences = {
    {"img2img_sd15", {"10.choose file to upload"}},
    {"controlnet_sd15", {"11.choose file to upload"}},
    {"inpaint_mask_sd15", {"26: 节点 VAEEncodeForInpaint 缺少必填控件 grow_mask_by 的值", "20.choose file to upload"}},
    {"muted_node_sdxl_turbo", {"22: 节点 SDTurboScheduler 缺少必填控件 denoise 的值"}},
    {"flux2_bypass_primitives",
     {"41: 节点 ImageScaleToTotalPixels 缺少必填控件 resolution_steps 的值",
      "45: 节点 ImageScaleToTotalPixels 缺少必填控件 resolution_steps 的值"}},
    {"video_vhs_mochi", {"40.crf", "40.pix_fmt", "40.save_metadata"}},
    // Exports saved from the editor of 2024 carry the upload button too.
    {"group_node_ip2p_sdxl", {"13.upload"}},
    {"group_node_legacy_stable_cascade_inpaint", {"50.upload"}},
    {"audio_to_video_sonic_lipsync", {"2.upload"}},
    {"controlnet_instantid_ipadapter", {"95.upload", "94.upload", "7.upload"}},
    {"inpaint_brushnet_rmbg_mask", {"66.upload"}},
    // rgthree's Image Comparer serialises its value its own way, and the
    // author replaced the image name by a URL in the export by hand.
    {"getnode_setnode_supir", {"20.rgthree_comparer", "2.image", "2.upload"}},
};

// Subgraph workflows (no export exists): their instance nodes carry a
// subgraph id as class.
const std::map<std::string, std::string> kCanvasOnlyErrors = {
    {"02_qwen_Image_edit_subgraphed.json",
     "ComfyUI /object_info 未返回节点类型 6b4b0518-e42a-4e8b-a377-f0da6dacfcac，请从 ComfyUI 导出 API JSON"},
    {"05_audio_ace_step_1_t2a_song_subgraphed.json",
     "ComfyUI /object_info 未返回节点类型 f2e2ae00-c892-4af3-81bd-68de1e31fa9b，请从 ComfyUI 导出 API JSON"},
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
  for (const auto& entry : fs::directory_iterator(kFixtures / "object_info")) dumps.push_back(entry.path());
  std::sort(dumps.begin(), dumps.end());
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
// `is_changed` and the `_meta` titles are no part of the comparison.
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

TEST(CanvasFixtures, NodesConvertAsExpected) {
  if (!fs::is_directory(kFixtures / "pairs")) GTEST_SKIP() << "no ComfyUI fixtures at " << kFixtures;
  const Json& definitions = mergedDefinitions();
  for (const auto& entry : fs::directory_iterator(kFixtures / "pairs")) {
    std::string name = entry.path().filename().string();
    auto expected = kNodeDifferences.find(name);
    EXPECT_EQ(nodeDifferences(entry.path(), definitions),
              expected == kNodeDifferences.end() ? std::vector<std::string>{} : expected->second)
        << name;
  }
}

TEST(CanvasFixtures, SubgraphsAreRefused) {
  if (!fs::is_directory(kFixtures / "canvas_only")) GTEST_SKIP() << "no ComfyUI fixtures at " << kFixtures;
  const Json& definitions = mergedDefinitions();
  for (const auto& [file, message] : kCanvasOnlyErrors) {
    auto converted = convertComfyCanvasWorkflow(readJSON(kFixtures / "canvas_only" / file), definitions);
    ASSERT_FALSE(converted.has_value()) << file;
    EXPECT_EQ(converted.error().message(), message) << file;
  }
}

TEST(CanvasFixtures, PairsConvertAsExpected) {
  if (!fs::is_directory(kFixtures / "pairs")) GTEST_SKIP() << "no ComfyUI fixtures at " << kFixtures;
  const Json& definitions = mergedDefinitions();
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(kFixtures / "pairs")) {
    std::string name = entry.path().filename().string();
    seen.insert(name);
    auto expected = kExpected.find(name);
    std::string actual = outcome(entry.path(), definitions);
    if (expected == kExpected.end()) {
      ADD_FAILURE() << "no expected outcome for pair " << name << "; it converts to: " << actual;
      continue;
    }
    EXPECT_EQ(actual, expected->second) << name;
  }
  for (const auto& [name, _] : kExpected) EXPECT_TRUE(seen.contains(name)) << "pair missing: " << name;
}

}  // namespace
}  // namespace vantrel
