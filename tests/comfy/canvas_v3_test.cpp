// Canvases with ComfyUI's dynamic inputs, converted with the newest shared
// /object_info dump as the worker reads it, against the prompt the editor's
// export gives for them (tests/fixtures/comfyui/v3, README.md there).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comfy/object_info.h"
#include "workflow/canvas.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path kCanvases = fs::path(VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/v3");
// The dump states no licence, so it stays in the shared collection beside
// the source tree.
const fs::path kDump =
    fs::path(VANTREL_SOURCE_DIR "/../shared/fixtures/comfyui/object_info/yuzuki-phone_1686-classes.object_info.json");

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Node id -> {class_type, inputs}: what ComfyUI reads of a prompt.
Json executed(const Json& prompt) {
  Json out = Json::object();
  for (const auto& [id, node] : prompt.items()) {
    out[id] = {{"class_type", node["class_type"]}, {"inputs", node["inputs"]}};
  }
  return out;
}

TEST(CanvasDynamicInputs, ConvertAsTheEditorExports) {
  if (!fs::exists(kDump)) GTEST_SKIP() << "the node definitions of " << kDump << " are absent here";
  std::string dump = readText(kDump);
  for (const char* name : {"dynamic_combo", "autogrow", "matchtype"}) {
    SCOPED_TRACE(name);
    Json canvas = Json::parse(readText(kCanvases / (std::string(name) + ".canvas.json")));
    auto info = parseObjectInfo(dump, canvasClassTypes(canvas));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    auto converted = convertComfyCanvasWorkflow(canvas, info->definitions);
    ASSERT_TRUE(converted.has_value()) << converted.error().message();
    Json expected = Json::parse(readText(kCanvases / (std::string(name) + ".api.json")));
    EXPECT_EQ(executed(*converted), executed(expected)) << converted->dump(1);
  }
}

// The same definitions decoded without the reader, as any JSON parser gives
// them: an option bringing several widgets can no longer be laid out and is
// refused by name rather than guessed.
TEST(CanvasDynamicInputs, WithoutTheDeclaredOrderIsRefused) {
  if (!fs::exists(kDump)) GTEST_SKIP() << "the node definitions of " << kDump << " are absent here";
  Json canvas = Json::parse(readText(kCanvases / "dynamic_combo.canvas.json"));
  auto converted = convertComfyCanvasWorkflow(canvas, Json::parse(readText(kDump)));
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().message(),
            "节点 ResizeImageMaskNode 的动态输入 resize_type 需要 ComfyUI 前端转换，请导出 API JSON");
}

}  // namespace
}  // namespace vantrel
