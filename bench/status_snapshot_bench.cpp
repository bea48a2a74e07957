// BM_StatusSnapshot: one answer of GET /status.json after 20 large jobs,
// as the page asks every 1.5 s: the snapshot of the console state and its
// JSON text. Ten jobs succeeded with 3,000 images each, ten failed with an
// error of 512 KiB; every request id is 1 KiB and every workflow id 4 KiB,
// and 200 results wait for delivery. Counter: answer_KiB (target: under
// 256 KiB; the time target is under 1 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "status/console_status.h"
#include "store/output_address.h"

namespace {

using namespace vantrel;

void BM_StatusSnapshot(benchmark::State& state) {
  ConsoleStatus status;
  status.configure({.server = "https://bridge.example", .comfy = "http://127.0.0.1:8188", .version = "1.0.0",
                    .dataFolder = "C:/Users/someone/AppData/Local/Quillmere"});
  JobBoard& jobs = status.jobs();
  for (int n = 0; n < 20; ++n) {
    const std::string id = std::to_string(n) + std::string(1024, 'r');
    jobs.jobStarted(id, std::string(4096, 'w'), true);
    JobOutcome outcome{.succeeded = n % 2 == 0, .error = {}, .outputs = {}};
    if (outcome.succeeded) {
      for (int i = 0; i < 3000; ++i) {
        outcome.outputs.push_back({.kind = "image",
                                   .localId = std::string(32, static_cast<char>('a' + i % 6)),
                                   .name = "ComfyUI_" + std::to_string(i) + ".png",
                                   .mimeType = "image/png"});
      }
    } else {
      outcome.error = std::string(512 * 1024, 'e');
    }
    jobs.jobEnded(id, &outcome);
  }
  std::vector<std::string> pending;
  for (int i = 0; i < 200; ++i) pending.push_back(std::to_string(i) + std::string(64, 'p'));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = writeJSON(status.snapshot(pending)).value_or("");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
