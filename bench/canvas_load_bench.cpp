// Canvas load as the worker does it since /object_info is read per class:
// - BM_CanvasLoadFirst: the first canvas after a fetch: read the
//   /object_info answer keeping only the classes the canvas names, parse the
//   canvas, convert it, discover its fields.
// - BM_CanvasLoadCached: a later canvas of the same classes: the decoded
//   definitions are kept, so parse, convert and discover only.
// - BM_ObjectInfoWhole: the whole answer decoded into a tree, as the worker
//   did before, for comparison.
// The dump is VANTREL_OBJECT_INFO, or else the largest /object_info of the
// ComfyUI fixtures (the shared collection beside the source tree when
// present, and the one in tests/fixtures); the canvas is the
// video_wan22_i2v pair's. scripts/bench and bench/canvas_load.sh run these
// next to Node's JSON.parse of the same dump.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "comfy/object_info.h"
#include "workflow/canvas.h"
#include "workflow/discover.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Case {
  fs::path objectInfoPath;
  std::string objectInfo;
  std::string canvas;
};

const Case* benchCase() {
  static std::unique_ptr<Case> found = []() -> std::unique_ptr<Case> {
    auto c = std::make_unique<Case>();
    const fs::path source = VANTREL_SOURCE_DIR;
    if (const char* chosen = std::getenv("VANTREL_OBJECT_INFO"); chosen && *chosen) {
      c->objectInfoPath = chosen;
    } else {
      std::error_code ec;
      for (const fs::path& dir : {source.parent_path() / "shared/fixtures/comfyui/object_info",
                                  source / "tests/fixtures/comfyui/object_info"}) {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
          if (c->objectInfoPath.empty() || fs::file_size(entry.path()) > fs::file_size(c->objectInfoPath)) {
            c->objectInfoPath = entry.path();
          }
        }
      }
    }
    if (c->objectInfoPath.empty()) return nullptr;
    c->objectInfo = readFile(c->objectInfoPath);
    c->canvas = readFile(source / "tests/fixtures/comfyui/pairs/video_wan22_i2v/canvas.json");
    if (c->objectInfo.empty() || c->canvas.empty()) return nullptr;
    return c;
  }();
  return found.get();
}

std::string label(const Case& c) {
  return "video_wan22_i2v with " + c.objectInfoPath.filename().string() + " (" + std::to_string(c.objectInfo.size()) +
         " bytes)";
}

void BM_CanvasLoadFirst(benchmark::State& state) {
  const Case* c = benchCase();
  if (c == nullptr) return state.SkipWithError("no /object_info dump or canvas found");
  for (auto _ : state) {
    auto canvas = parseJSON(c->canvas);
    auto info = parseObjectInfo(c->objectInfo, canvasClassTypes(*canvas));
    if (!info) return state.SkipWithError(info.error().message().c_str());
    auto workflow = convertComfyCanvasWorkflow(*canvas, info->definitions);
    if (!workflow) return state.SkipWithError(workflow.error().message().c_str());
    Json fields = discoverWorkflowFields(*workflow, "image");
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(label(*c));
}
BENCHMARK(BM_CanvasLoadFirst)->Unit(benchmark::kMillisecond);

void BM_CanvasLoadCached(benchmark::State& state) {
  const Case* c = benchCase();
  if (c == nullptr) return state.SkipWithError("no /object_info dump or canvas found");
  auto info = parseObjectInfo(c->objectInfo, canvasClassTypes(*parseJSON(c->canvas)));
  if (!info) return state.SkipWithError(info.error().message().c_str());
  for (auto _ : state) {
    auto canvas = parseJSON(c->canvas);
    auto workflow = convertComfyCanvasWorkflow(*canvas, info->definitions);
    if (!workflow) return state.SkipWithError(workflow.error().message().c_str());
    Json fields = discoverWorkflowFields(*workflow, "image");
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(label(*c));
}
BENCHMARK(BM_CanvasLoadCached)->Unit(benchmark::kMillisecond);

void BM_ObjectInfoWhole(benchmark::State& state) {
  const Case* c = benchCase();
  if (c == nullptr) return state.SkipWithError("no /object_info dump found");
  for (auto _ : state) {
    auto definitions = parseJSON(c->objectInfo);
    benchmark::DoNotOptimize(definitions);
  }
  state.SetLabel(label(*c));
}
BENCHMARK(BM_ObjectInfoWhole)->Unit(benchmark::kMillisecond);

}  // namespace
