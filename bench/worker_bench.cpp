// Benchmarks of the outbox, read by scripts/bench (the canvas load has its
// own file, canvas_load_bench.cpp):
// - BM_OutboxPass/acknowledged: one outbox pass over 10,000 stored items
//   that wait for clean-up (the steady state: nothing to deliver).
// - BM_OutboxPass/refused: the same pass over 10,000 pending items while the
//   bridge service refuses connections (the pass ends at the first refusal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "durable/outbox.h"
#include "platform/clock.h"
#include "store/store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// A store under a fresh temporary LOCALAPPDATA with `count` outbox items.
std::unique_ptr<RecoveryStore> outboxOf(int count, bool acknowledged, const StoreKey& options) {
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
  const StoreKey options{"http://127.0.0.1:9", "bench", "http://127.0.0.1:8188"};
  auto store = outboxOf(10'000, acknowledged, options);
  if (!store) return state.SkipWithError("cannot build the outbox");
  setLogSink([](std::string_view) {});
  BridgeClient bridge(options.server, options.token);
  for (auto _ : state) outboxPass(bridge, *store);
  setLogSink({});
  state.SetLabel(acknowledged ? "10000 acknowledged items" : "10000 pending items, bridge refusing");
  fs::remove_all(store->jobsDir().parent_path().parent_path().parent_path());
}
BENCHMARK(BM_OutboxPass)->Arg(1)->ArgName("acknowledged")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OutboxPass)->Arg(0)->ArgName("refused")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
