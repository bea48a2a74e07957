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
// video_wan22_i2v pair's when that dump defines its classes, else the
// largest canvas of the pairs that it can convert. scripts/bench and
// bench/canvas_load.sh run these next to Node's JSON.parse of the same dump.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
  std::string canvasName;
  std::string canvas;
};

bool converts(const std::string& canvasText, const std::string& objectInfo) {
  auto canvas = parseJSON(canvasText);
  if (!canvas) return false;
  auto info = parseObjectInfo(objectInfo, canvasClassTypes(*canvas));
  return info && convertComfyCanvasWorkflow(*canvas, info->definitions).has_value();
}

// The preferred pair first, then the others from the largest canvas down.
std::vector<fs::path> canvasCandidates(const fs::path& pairs) {
  std::vector<fs::path> others;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pairs, ec)) {
    if (entry.path().filename() != "video_wan22_i2v" && fs::exists(entry.path() / "canvas.json")) {
      others.push_back(entry.path());
    }
  }
  std::sort(others.begin(), others.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a / "canvas.json") > fs::file_size(b / "canvas.json");
  });
  others.insert(others.begin(), pairs / "video_wan22_i2v");
  return others;
}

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
    if (c->objectInfo.empty()) return nullptr;
    for (const fs::path& pair : canvasCandidates(source / "tests/fixtures/comfyui/pairs")) {
      std::string canvas = readFile(pair / "canvas.json");
      if (canvas.empty() || !converts(canvas, c->objectInfo)) continue;
      c->canvasName = pair.filename().string();
      c->canvas = std::move(canvas);
      return c;
    }
    return nullptr;
  }();
  return found.get();
}

std::string label(const Case& c) {
  return c.canvasName + " with " + c.objectInfoPath.filename().string() + " (" + std::to_string(c.objectInfo.size()) +
         " bytes)";
}

void BM_CanvasLoadFirst(benchmark::State& state) {
  const Case* c = benchCase();
  if (c == nullptr) return state.SkipWithError("no /object_info dump, or no canvas it converts");
  for (auto _ : state) {
    auto canvas = parseJSON(c->canvas);
    auto flat = flattenCanvas(Context::background(), *canvas);
    if (!flat) return state.SkipWithError(flat.error().message().c_str());
    auto info = parseObjectInfo(c->objectInfo, flatClassTypes(*flat));
    if (!info) return state.SkipWithError(info.error().message().c_str());
    auto workflow = convertFlatCanvas(Context::background(), *flat, info->definitions);
    if (!workflow) return state.SkipWithError(workflow.error().message().c_str());
    Json fields = discoverWorkflowFields(*workflow, "image");
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(label(*c));
}
BENCHMARK(BM_CanvasLoadFirst)->Unit(benchmark::kMillisecond);

void BM_CanvasLoadCached(benchmark::State& state) {
  const Case* c = benchCase();
  if (c == nullptr) return state.SkipWithError("no /object_info dump, or no canvas it converts");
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
  if (c == nullptr) return state.SkipWithError("no /object_info dump, or no canvas it converts");
  for (auto _ : state) {
    auto definitions = parseJSON(c->objectInfo);
    benchmark::DoNotOptimize(definitions);
  }
  state.SetLabel(label(*c));
}
BENCHMARK(BM_ObjectInfoWhole)->Unit(benchmark::kMillisecond);

}  // namespace
