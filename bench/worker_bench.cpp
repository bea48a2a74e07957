// Benchmarks of the worker's CPU-bound steps, read by scripts/bench:
// - BM_CanvasLoad: a canvas workflow loaded as the worker loads it when
//   ComfyUI's /object_info is large: parse /object_info, parse the canvas,
//   convert it to API form and discover its fields. The /object_info dump
//   and the canvas come from the ComfyUI fixtures (VANTREL_FIXTURES, or
//   tests/fixtures/comfyui in the source tree), read at run time.
// - BM_ObjectInfoParse: the /object_info parse alone, the part comparable
//   with Node's JSON.parse of the same file.
// - BM_OutboxPass/acknowledged: one outbox pass over 10,000 stored items
//   that wait for clean-up (the steady state: nothing to deliver).
// - BM_OutboxPass/refused: the same pass over 10,000 pending items while the
//   bridge service refuses connections (every item tried and reported).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "durable/recovery.h"
#include "platform/clock.h"
#include "store/store.h"
#include "workflow/canvas.h"
#include "workflow/discover.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

fs::path fixtures() {
  const char* dir = std::getenv("VANTREL_FIXTURES");
  return dir && *dir ? fs::path(dir) : fs::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "comfyui";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The largest /object_info dump, and the largest canvas of the pairs that
// converts against it.
struct CanvasCase {
  fs::path objectInfoPath;
  std::string objectInfo;
  fs::path canvasPath;
  std::string canvas;
};

const CanvasCase* canvasCase() {
  static std::unique_ptr<CanvasCase> found = []() -> std::unique_ptr<CanvasCase> {
    auto c = std::make_unique<CanvasCase>();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fixtures() / "object_info", ec)) {
      if (fs::file_size(entry.path()) > (c->objectInfo.empty() ? 0 : c->objectInfo.size())) {
        c->objectInfoPath = entry.path();
        c->objectInfo = readFile(entry.path());
      }
    }
    if (c->objectInfo.empty()) return nullptr;
    Json definitions = parseJSON(c->objectInfo).value_or(Json());
    for (const auto& entry : fs::directory_iterator(fixtures() / "pairs", ec)) {
      std::string text = readFile(entry.path() / "canvas.json");
      auto canvas = parseJSON(text);
      if (!canvas || !convertComfyCanvasWorkflow(*canvas, definitions)) continue;
      if (text.size() > c->canvas.size()) {
        c->canvasPath = entry.path() / "canvas.json";
        c->canvas = std::move(text);
      }
    }
    if (c->canvas.empty()) return nullptr;
    return c;
  }();
  return found.get();
}

void BM_CanvasLoad(benchmark::State& state) {
  const CanvasCase* c = canvasCase();
  if (c == nullptr) return state.SkipWithError("ComfyUI fixtures not found or no canvas converts");
  for (auto _ : state) {
    auto definitions = parseJSON(c->objectInfo);
    auto canvas = parseJSON(c->canvas);
    auto workflow = convertComfyCanvasWorkflow(*canvas, *definitions);
    if (!workflow) return state.SkipWithError(workflow.error().message().c_str());
    Json fields = discoverWorkflowFields(*workflow, "image");
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(c->canvasPath.parent_path().filename().string() + " with " + c->objectInfoPath.filename().string() +
                 " (" + std::to_string(c->objectInfo.size()) + " bytes)");
}
BENCHMARK(BM_CanvasLoad)->Unit(benchmark::kMillisecond);

void BM_ObjectInfoParse(benchmark::State& state) {
  const CanvasCase* c = canvasCase();
  if (c == nullptr) return state.SkipWithError("ComfyUI fixtures not found");
  for (auto _ : state) {
    auto definitions = parseJSON(c->objectInfo);
    benchmark::DoNotOptimize(definitions);
  }
  state.SetLabel(c->objectInfoPath.string());
}
BENCHMARK(BM_ObjectInfoParse)->Unit(benchmark::kMillisecond);

// A store under a fresh temporary LOCALAPPDATA with `count` outbox items.
std::unique_ptr<RecoveryStore> outboxOf(int count, bool acknowledged, const BridgeOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  auto store = RecoveryStore::openAt(pattern, options);
  if (!store) return nullptr;
  for (int i = 0; i < count; ++i) {
    const std::string id = "request-" + std::to_string(i);
    Json body{{"requestId", id}, {"leaseToken", "token-" + std::to_string(i)}, {"status", "succeeded"},
              {"result", {{"images", Json::array({Json{{"url", "http://127.0.0.1:8189/outputs/" + id}}})}}}};
    if (!(*store)->saveOutbox(OutboxItem{id, body, acknowledged, false, platform::now()})) return nullptr;
  }
  return std::move(*store);
}

void BM_OutboxPass(benchmark::State& state) {
  const bool acknowledged = state.range(0) == 1;
  // Port 9 (discard) refuses connections on loopback: every delivery fails
  // at once.
  const BridgeOptions options{"http://127.0.0.1:9", "bench", "http://127.0.0.1:8188", ""};
  auto store = outboxOf(10'000, acknowledged, options);
  if (!store) return state.SkipWithError("cannot build the outbox");
  setLogSink([](std::string_view) {});
  for (auto _ : state) outboxPass(options, *store);
  setLogSink({});
  state.SetLabel(acknowledged ? "10000 acknowledged items" : "10000 pending items, bridge refusing");
  fs::remove_all(store->jobsDir().parent_path().parent_path().parent_path());
}
BENCHMARK(BM_OutboxPass)->Arg(1)->ArgName("acknowledged")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OutboxPass)->Arg(0)->ArgName("refused")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
