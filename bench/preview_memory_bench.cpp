// BM_PreviewMemory: the previews of a 30-step sampler, one 512 px image per
// step, from their frames on the wire to the job board, as the worker takes
// them: frame, decode, route to the run's listener, keep the newest per
// job. Each iteration is one job: started, 30 steps with a progress message
// and a preview each, ended.
//
// Each preview is 768 KiB of incompressible bytes, the raw size of a
// 512 x 512 RGB picture and so more than ComfyUI's JPEG or PNG of it.
// Counters: kept_max_MiB, the most the board held in previews at any
// moment (bound: 2 MiB per job); kept_after_end_MiB, what it holds once the
// job ended (0); rss_growth_MiB, the process's resident memory after all
// iterations against after the first.
//
// BM_ProgressToBoard: one progress message from its frame to the job
// board, through the run's PromptProgress (BM_ProgressMessage in
// comfy_events_bench.cpp stops at the listener); counter
// core_percent_at_1000_per_s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "comfy/events.h"
#include "comfy/prompt_progress.h"
#include "http/ws_frame.h"
#include "platform/clock.h"
#include "status/job_board.h"

namespace {

using namespace vantrel;

constexpr int kSteps = 30;
constexpr std::size_t kPreviewBytes = 512 * 512 * 3;
const std::string kPrompt = "4b0d1f0c-7a55-4d0e-9c43-0d3b2f5b1e11";

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// ComfyUI's type-4 preview frame: metadata, then the image.
std::string previewFrame(const std::string& image) {
  const std::string metadata =
      Json{{"node_id", "3"}, {"prompt_id", kPrompt}, {"display_node_id", "3"}, {"image_type", "image/jpeg"}}.dump();
  return http::encodeWsFrame(http::WsOpcode::binary, bigEndian32(4) + bigEndian32(metadata.size()) + metadata + image,
                             true, nullptr);
}

void BM_PreviewMemory(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<std::string> frames;
  std::vector<std::string> progress;
  for (int step = 1; step <= kSteps; ++step) {
    std::string image(kPreviewBytes, '\0');
    for (char& c : image) c = static_cast<char>(random());
    frames.push_back(previewFrame(image));
    progress.push_back(http::encodeWsFrame(
        http::WsOpcode::text,
        Json{{"type", "progress"}, {"data", {{"value", step}, {"max", kSteps}, {"prompt_id", kPrompt}, {"node", "3"}}}}
            .dump(),
        true, nullptr));
  }
  const Json prompt = Json::parse(R"({"3": {"class_type": "KSampler", "inputs": {}, "_meta": {"title": "采样"}}})");

  ComfyEventStream stream("http://127.0.0.1:1", "c");
  JobBoard board;
  http::WsReader reader(8 << 20, false);
  std::size_t keptMax = 0;
  std::size_t keptAfterEnd = 0;
  long residentFirst = -1;
  int job = 0;
  for (auto _ : state) {
    const std::string requestId = "req-" + std::to_string(++job);
    board.jobStarted(requestId, "", true);
    board.jobStage(requestId, JobStage::running);
    PromptProgress tracker(&prompt);
    auto sub = stream.listen(kPrompt, [&](const ComfyEvent& event) {
      if (event.kind == ComfyEvent::Kind::preview) {
        board.jobPreview(requestId, event.imageType, event.image);
        return;
      }
      tracker.take(event, Clock::now(), platform::now());
      board.jobRunProgress(requestId, tracker.current());
    });
    for (int step = 0; step < kSteps; ++step) {
      for (const std::string* frame : {&progress[step], &frames[step]}) {
        reader.feed(*frame);
        auto message = reader.next();
        auto event = (**message).opcode == http::WsOpcode::text ? parseComfyEvent((**message).data)
                                                                : parseComfyPreview((**message).data);
        stream.dispatch(std::move(*event));
      }
      keptMax = std::max(keptMax, board.previewBytes());
    }
    sub.reset();
    const JobOutcome done{.succeeded = true, .error = {}, .outputs = {}};
    board.jobEnded(requestId, &done);
    keptAfterEnd = std::max(keptAfterEnd, board.previewBytes());
    if (residentFirst < 0) residentFirst = residentKiB();
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["kept_max_MiB"] = static_cast<double>(keptMax) / mib;
  state.counters["kept_after_end_MiB"] = static_cast<double>(keptAfterEnd) / mib;
  state.counters["rss_growth_MiB"] = static_cast<double>(residentKiB() - residentFirst) / 1024.0;
}
BENCHMARK(BM_PreviewMemory)->Unit(benchmark::kMillisecond);

void BM_ProgressToBoard(benchmark::State& state) {
  const Json prompt = Json::parse(R"({"3": {"class_type": "KSampler", "inputs": {}, "_meta": {"title": "采样"}}})");
  ComfyEventStream stream("http://127.0.0.1:1", "c");
  JobBoard board;
  board.jobStarted("req", "", true);
  PromptProgress tracker(&prompt);
  auto sub = stream.listen(kPrompt, [&](const ComfyEvent& event) {
    tracker.take(event, Clock::now(), platform::now());
    board.jobRunProgress("req", tracker.current());
  });
  const std::string frame = http::encodeWsFrame(
      http::WsOpcode::text,
      Json{{"type", "progress"}, {"data", {{"value", 12}, {"max", 30}, {"prompt_id", kPrompt}, {"node", "3"}}}}.dump(),
      true, nullptr);
  http::WsReader reader(8 << 20, false);
  for (auto _ : state) {
    reader.feed(frame);
    auto message = reader.next();
    stream.dispatch(std::move(*parseComfyEvent((**message).data)));
  }
  state.counters["core_percent_at_1000_per_s"] =
      benchmark::Counter(1.0 / (1000.0 * 100.0), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgressToBoard);

}  // namespace
