// Canvas conversion and field discovery with the node definitions a real
// ComfyUI (0.3.64) answered: its V3 nodes give choices as
// ["COMBO", {"options": [...]}], its older ones as [[...]], and seed inputs
// carry control_after_generate. See tests/fixtures/comfyui/realcomfy.
#include "workflow/canvas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "workflow/discover.h"

namespace vantrel {
namespace {

// Reads the fixture on the first call and hands out the same object afterwards, so both tests
// share one parse and must treat it as read-only.
const Json& realDefinitions() {
  static const Json defs = [] {
    // VANTREL_SOURCE_DIR has to be a string literal supplied by the build, since it is joined to
    // the rest of the path by literal concatenation.
    std::ifstream in(std::filesystem::path(VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/realcomfy/object_info.json"),
                     std::ios::binary);
    std::stringstream text;
    // If the file cannot be opened, nothing is copied and the text stays empty. The parse then
    // throws, so a missing fixture fails the test instead of passing as empty definitions.
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return defs;
}

// One row: a single unlinked node and its exact inputs. Sockets such as SaveWEBM's images do not
// appear in the expected text, because no row has links.
struct NodeCase {
  const char* what;
  const char* node;    // one canvas node
  const char* inputs;  // the inputs it must convert to
};

// Values are matched to widgets by position. For SaveWEBM, ["clip"] fills filename_prefix alone,
// so codec becomes "vp9", fps 24.0 and crf 32.0. For RandomNoise, [123, "randomize"] leaves just
// noise_seed 123.
const NodeCase kNodes[] = {
    {"COMBO choices of a V3 node take the canvas's values",
     R"({"id": 3, "type": "SaveWEBM", "widgets_values": ["clip", "av1", 12, 40]})",
     R"({"filename_prefix": "clip", "codec": "av1", "fps": 12, "crf": 40})"},
    {"a V3 COMBO without a default takes its first option when the canvas is older than the node",
     R"({"id": 3, "type": "SaveWEBM", "widgets_values": ["clip"]})",
     R"({"filename_prefix": "clip", "codec": "vp9", "fps": 24.0, "crf": 32.0})"},
    {"a V3 COMBO with a default takes the default",
     R"({"id": 4, "type": "SaveVideo", "widgets_values": ["video/x"]})",
     R"({"filename_prefix": "video/x", "format": "auto", "codec": "auto"})"},
    {"V3 COMBO values given", R"({"id": 4, "type": "SaveVideo", "widgets_values": ["video/x", "mp4", "h264"]})",
     R"({"filename_prefix": "video/x", "format": "mp4", "codec": "h264"})"},
    {"legacy choice lists next to booleans",
     R"({"id": 5, "type": "SaveAnimatedWEBP", "widgets_values": ["anim", 6, false, 80, "fastest"]})",
     R"({"filename_prefix": "anim", "fps": 6, "lossless": false, "quality": 80, "method": "fastest"})"},
    {"a seed marked control_after_generate skips its control slot",
     R"({"id": 6, "type": "RandomNoise", "widgets_values": [123, "randomize"]})", R"({"noise_seed": 123})"},
    {"LoadImage skips its upload button",
     R"({"id": 7, "type": "LoadImage", "widgets_values": ["in.png", "image"]})", R"({"image": "in.png"})"},
    {"an empty file list is still a widget", R"({"id": 8, "type": "LoadAudio", "widgets_values": ["in.wav"]})",
     R"({"audio": "in.wav"})"},
};

TEST(CanvasRealDefinitions, NodesConvertAsComfyUIDescribesThem) {
  for (const NodeCase& c : kNodes) {
    SCOPED_TRACE(c.what);
    Json node = Json::parse(c.node);
    Json canvas{{"nodes", Json::array({node})}, {"links", Json::array()}};
    auto converted = convertComfyCanvasWorkflow(canvas, realDefinitions());
    ASSERT_TRUE(converted) << converted.error().message();
    // The converted workflow is keyed by text, so the canvas's id 3 is looked up as "3". get<int>
    // means that rows here must use numeric ids.
    std::string id = std::to_string(node["id"].get<int>());
    EXPECT_EQ((*converted)[id]["class_type"], node["type"]);
    // Compares the whole inputs object, so a surplus input fails the row just as a wrong value
    // does.
    EXPECT_EQ((*converted)[id]["inputs"], Json::parse(c.inputs));
  }
}

// The canvas of the end-to-end stage: an image batch, blurred and saved as
// WEBM, with a note. ComfyUI runs what this converts to.
TEST(CanvasRealDefinitions, LinkedGraphConvertsAndItsMediaFieldsAreFound) {
  // Link 1 runs from node 1 slot 0 to node 2, link 2 from node 2 slot 0 to node 3. Node 4 is a
  // Note and must not appear in the result.
  Json canvas = Json::parse(R"({
    "nodes": [
      {"id": 1, "type": "LoadImage", "widgets_values": ["in.png", "image"],
       "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}, {"name": "MASK", "type": "MASK", "links": []}]},
      {"id": 2, "type": "ImageBlur", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}],
       "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [2]}], "widgets_values": [3, 1.5]},
      {"id": 3, "type": "SaveWEBM", "inputs": [{"name": "images", "type": "IMAGE", "link": 2}],
       "widgets_values": ["canvas", "vp9", 12.0, 30.0]},
      {"id": 4, "type": "Note", "widgets_values": ["made for the test"]}],
    "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 2, 0, 3, 0, "IMAGE"]]})");
  auto converted = convertComfyCanvasWorkflow(canvas, realDefinitions());
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(Json(*converted), Json::parse(R"({
    "1": {"class_type": "LoadImage", "inputs": {"image": "in.png"}},
    "2": {"class_type": "ImageBlur", "inputs": {"image": ["1", 0], "blur_radius": 3, "sigma": 1.5}},
    "3": {"class_type": "SaveWEBM", "inputs": {"images": ["2", 0], "filename_prefix": "canvas", "codec": "vp9",
                                               "fps": 12.0, "crf": 30.0}}})"));

  Json fields = discoverWorkflowFields(*converted, "video");
  // Starts as false, so a field that is not found at all fails the test like one with the wrong
  // source.
  bool reference = false;
  for (const Json& field : fields) {
    // Node 1 is the LoadImage node; its image input is the one a user would replace, so it has to
    // be found as a reference image.
    if (stringValue(field, "nodeId") == "1" && stringValue(field, "fieldName") == "image") {
      reference = stringValue(field, "source") == "referenceImage";
    }
  }
  EXPECT_TRUE(reference) << writeJSON(fields).value_or("");
}

}  // namespace
}  // namespace vantrel
