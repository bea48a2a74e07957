// BM_OutputServerUnderAttack: the local output server while a local
// program attacks it with 3,000 connections that trickle their request
// heads and six uploads that stall one byte short of their declared
// length, and a browser asks for an output in the middle of it.
//
// The server runs in a child process of its own, so its memory is its own.
// Counters: answer_ms, how long the browser's GET /outputs/ took during the
// attack (must stay under 1000); rss_during_MiB, the server's resident
// memory with the attack in full swing; rss_after_MiB, once the attack's
// connections have ended (must stay under 64); peak_MiB, the highest.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

const std::string kResultId(32, 'b');
const bench::ForkedServerSpec kServer{"attack", kResultId, "a.png"};
using bench::statusKiB;
constexpr int kTricklers = 3000;
constexpr int kStalledUploads = 6;
constexpr std::size_t kUploadSize = 64u << 20;

int connectTo(int port, bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void BM_OutputServerUnderAttack(benchmark::State& state) {
  httplib::Server comfy;
  comfy.Get("/view", [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  int comfyPort = comfy.bind_to_any_port("127.0.0.1");
  if (comfyPort <= 0) {
    state.SkipWithError("cannot set up the fake ComfyUI");
    return;
  }
  // Before any thread starts in this process.
  const bench::ForkedServer forked = bench::forkOutputServer(kServer, comfyPort);
  const pid_t child = forked.child;
  const int port = forked.port;
  const bool started = port != 0;
  std::thread listener([&] { comfy.listen_after_bind(); });
  while (!comfy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double answerMs = -1;
  long during = 0;
  long after = 0;
  long peak = 0;
  if (!started) state.SkipWithError("the output server did not start");
  for (auto _ : state) {
    if (!started) break;
    std::atomic<bool> stop{false};
    // The tricklers: each sends a request line, then a header line every
    // second, on one thread. Their connects do not wait: the server's
    // listen queue is short, and the attack must not pace itself by it.
    std::vector<int> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
      int fd = connectTo(port, false);
      if (fd >= 0) tricklers.push_back(fd);
    }
    std::thread trickle([&] {
      const std::string requestLine = "GET /outputs/" + kResultId + " HTTP/1.1\r\n";
      for (int line = 0; !stop; ++line) {
        for (int fd : tricklers) {
          std::string text = line == 0 ? requestLine : "X-" + std::to_string(line) + ": v\r\n";
          (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Six uploads from an allowed page, each one byte short.
    std::vector<std::thread> uploads;
    for (int i = 0; i < kStalledUploads; ++i) {
      uploads.emplace_back([&] {
        int fd = connectTo(port);
        if (fd < 0) return;
        sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:5173\r\nContent-Type: video/mp4\r\n"
                    "Content-Length: " + std::to_string(kUploadSize) + "\r\n\r\n");
        sendAll(fd, std::string(kUploadSize - 1, 'v'));
        while (!stop) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) break;  // answered or closed
        }
        ::close(fd);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    httplib::Client browser("127.0.0.1", port);
    browser.set_read_timeout(30, 0);
    auto begin = Clock::now();
    auto res = browser.Get("/outputs/" + kResultId);
    answerMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!res || res->status != 200) state.SkipWithError("the browser's request was not answered");
    during = statusKiB(child, "VmRSS:");

    stop = true;
    trickle.join();
    for (auto& t : uploads) t.join();
    for (int fd : tricklers) ::close(fd);
    // The server notices the closed connections at its next read.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = statusKiB(child, "VmRSS:");
    peak = statusKiB(child, "VmHWM:");
  }

  bench::stopForkedServer(kServer, forked);
  comfy.stop();
  listener.join();
  state.counters["answer_ms"] = answerMs;
  state.counters["rss_during_MiB"] = static_cast<double>(during) / 1024.0;
  state.counters["rss_after_MiB"] = static_cast<double>(after) / 1024.0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_OutputServerUnderAttack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
