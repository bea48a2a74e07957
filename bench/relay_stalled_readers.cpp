// BM_RelayStalledReaders: 120 local clients each ask the output server for
// a large output and then never read a byte, so every relay fills what it
// may hold and waits; then they all leave.
//
// The server runs in a child process of its own, set up as the worker sets
// up its process, so the figures are the server's alone. Counters:
// rss_stalled_MiB, the server's resident memory once the relays have filled
// up; rss_after_MiB, a few seconds after the clients left; peak_MiB, the
// highest; each beside rss_baseline_MiB, before any relay.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "forked_output_server.h"
#include "outputserver/server.h"
#include "platform/env.h"
#include "store/store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 120;
constexpr std::size_t kBlock = 256 * 1024;
const std::string kResultId(32, 'c');
const bench::ForkedServerSpec kServer{"stalled", kResultId, "big.mp4"};
using bench::statusKiB;

// A connection that asks for the output and will not read the answer.
int stalledRequest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string head = "GET /outputs/" + kResultId + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The child's resident size once it has stopped growing for a second (at
// most `limit` of waiting).
long settledKiB(pid_t child, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  long last = statusKiB(child, "VmRSS:");
  auto steadySince = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = statusKiB(child, "VmRSS:");
    if (std::labs(now - last) > 256) steadySince = Clock::now();
    last = now;
    if (Clock::now() - steadySince >= std::chrono::seconds(1)) break;
  }
  return last;
}

void BM_RelayStalledReaders(benchmark::State& state) {
  const std::string block(kBlock, 'v');
  httplib::Server comfy;
  comfy.new_task_queue = [] { return new httplib::ThreadPool(kClients + 8); };
  comfy.Get("/view", [&](const httplib::Request& req, httplib::Response& res) {
    (void)req;
    res.set_content_provider(std::size_t{4} << 30, "video/mp4", [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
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

  long baseline = 0, stalled = 0, after = 0, peak = 0;
  if (!started) {
    state.SkipWithError("the output server did not start");
  } else {
    for (auto _ : state) {
      baseline = settledKiB(child, std::chrono::seconds(5));
      std::vector<int> clients;
      for (int i = 0; i < kClients; ++i) {
        int fd = stalledRequest(serverPort);
        if (fd >= 0) clients.push_back(fd);
      }
      stalled = settledKiB(child, std::chrono::seconds(30));
      for (int fd : clients) ::close(fd);
      // The relays notice the browsers are gone and end; their threads go.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      after = settledKiB(child, std::chrono::seconds(30));
      peak = statusKiB(child, "VmHWM:");
      if (clients.size() != kClients) state.SkipWithError("not every client could connect");
    }
  }

  bench::stopForkedServer(kServer, forked);
  comfy.stop();
  listener.join();

  state.counters["rss_baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
  state.counters["rss_stalled_MiB"] = static_cast<double>(stalled) / 1024.0;
  state.counters["rss_after_MiB"] = static_cast<double>(after) / 1024.0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_RelayStalledReaders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
