// BM_RelayMemory: streams one 1 GiB output through the local output server
// and reports how much the server process's resident memory grew.
//
// The output server runs in a child process of its own, so the figure is
// the server's alone: a fake ComfyUI in this process generates the body on
// the fly, a client here reads and discards it, and the child's peak
// resident size (VmHWM) after the transfer is compared with its resident
// size (VmRSS) after a 1 MiB warm-up transfer. Counters: rss_growth_MiB
// (must stay under 16) and bytes_per_second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "forked_output_server.h"
#include "outputserver/server.h"
#include "store/store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;
const std::string kResultId(32, 'a');
const bench::ForkedServerSpec kServer{"relay", kResultId, "big.mp4"};
using bench::statusKiB;

// Has ComfyUI serve `size` bytes and reads them through /outputs/<id>;
// returns the bytes read.
std::uint64_t fetch(int port, std::uint64_t size, std::atomic<std::uint64_t>& served) {
  served = size;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  std::uint64_t got = 0;
  auto res = client.Get("/outputs/" + kResultId, [&](const char*, std::size_t n) {
    got += n;
    return true;
  });
  return res && res->status == 200 ? got : 0;
}

void BM_RelayMemory(benchmark::State& state) {
  const std::uint64_t size = std::uint64_t{1} << 30;
  std::atomic<std::uint64_t> served{0};
  const std::string block(kChunk, 'v');

  // ComfyUI's /view: `served` bytes made while sending.
  httplib::Server comfy;
  comfy.Get("/view", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<std::size_t>(served), "video/mp4",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  int comfyPort = comfy.bind_to_any_port("127.0.0.1");
  if (comfyPort <= 0) {
    state.SkipWithError("cannot set up the fake ComfyUI");
    return;
  }
  // Before any thread starts in this process.
  const bench::ForkedServer forked = bench::forkOutputServer(kServer, comfyPort);
  const pid_t child = forked.child;
  const int serverPort = forked.port;
  const bool started = serverPort != 0;
  std::thread listener([&] { comfy.listen_after_bind(); });
  while (!comfy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  long baseline = 0;
  long peak = 0;
  std::uint64_t got = 0;
  if (!started || fetch(serverPort, 1 << 20, served) != (1u << 20)) {
    state.SkipWithError("the output server did not relay the warm-up output");
  } else {
    baseline = statusKiB(child, "VmRSS:");
    for (auto _ : state) got = fetch(serverPort, size, served);
    peak = statusKiB(child, "VmHWM:");
    if (got != size) state.SkipWithError("the 1 GiB output did not arrive whole");
  }

  bench::stopForkedServer(kServer, forked);
  comfy.stop();
  listener.join();

  state.SetBytesProcessed(static_cast<std::int64_t>(got));
  state.counters["rss_baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - baseline) / 1024.0;
}

BENCHMARK(BM_RelayMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
