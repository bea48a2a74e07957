// Benchmarks of ComfyUI's event stream, read by scripts/bench:
// - BM_ResultDelay/polling and /stream: the delay from a prompt's end (the
//   history holds it and, on the stream, execution_success goes out) to the
//   history wait returning its entry, with the product's 1.5 s pause. The
//   counter delay_ms is the mean over the iterations.
// - BM_IdleStream: CPU of the whole process (worker side and the ComfyUI
//   stand-in) while one stream is open and nothing happens, as a share of
//   one core (counter cpu_percent).
// - BM_ProgressMessage: one progress message from its bytes on the wire to
//   its listener (frame, decode, route); counter core_percent_at_1000_per_s
//   is the share of a core that 1,000 such messages a second take.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "comfy/events.h"
#include "comfy/run.h"
#include "core/intervals.h"
#include "http/ws_frame.h"
#include "common/ws_upgrade.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

// A ComfyUI stand-in: /history/<id> answers the entry once `done`, /queue
// holds the prompt until then, /ws keeps the peers for emit().
class MiniComfy {
 public:
  MiniComfy() {
    server_.Get("/history/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1];
      std::lock_guard lock(mu_);
      Json answer = Json::object();
      if (done_.count(id)) {
        answer[id] = Json{{"status", {{"status_str", "success"}, {"completed", true}}},
                          {"outputs", {{"9", {{"images", Json::array({{{"filename", "a.png"}, {"subfolder", ""}, {"type", "output"}}})}}}}}};
      }
      res.set_content(answer.dump(), "application/json");
    });
    server_.Get("/queue", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Json running = Json::array();
      if (!current_.empty() && !done_.count(current_)) running.push_back(Json::array({1, current_, {}, {}, {}}));
      res.set_content(Json{{"queue_running", running}, {"queue_pending", Json::array()}}.dump(), "application/json");
    });
    server_.onWebSocket("/ws", [this](const std::shared_ptr<tools::WsPeer>& peer, const std::string&) {
      {
        std::lock_guard lock(mu_);
        peers_.push_back(peer);
      }
      peer->readUntilClosed([](const http::WsMessage&) {});
      std::lock_guard lock(mu_);
      std::erase(peers_, peer);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~MiniComfy() {
    server_.stopWebSockets();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void running(const std::string& id) {
    std::lock_guard lock(mu_);
    current_ = id;
  }
  // The prompt ends: ComfyUI sends execution_success, then files the entry.
  void finish(const std::string& id) {
    std::vector<std::shared_ptr<tools::WsPeer>> peers;
    {
      std::lock_guard lock(mu_);
      peers = peers_;
    }
    const std::string message = Json{{"type", "execution_success"}, {"data", {{"prompt_id", id}}}}.dump();
    for (auto& p : peers) p->sendText(message);
    std::lock_guard lock(mu_);
    done_.insert(id);
  }
  std::size_t peers() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  tools::WsUpgradeServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string current_;
  std::set<std::string> done_;
  std::vector<std::shared_ptr<tools::WsPeer>> peers_;
};

void BM_ResultDelay(benchmark::State& state) {
  const bool streamed = state.range(0) == 1;
  setIntervals(Intervals{});
  MiniComfy comfy;
  ComfyEndpoint endpoint(comfy.url());
  ComfyEventStream stream(comfy.url(), "bench-client");
  if (streamed) {
    stream.start();
    while (comfy.peers() == 0) std::this_thread::sleep_for(1ms);
  }
  double totalMs = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "prompt-" + std::to_string(n);
    comfy.running(id);
    std::atomic<Clock::time_point> endedAt{};
    auto wait = std::async(std::launch::async, [&] {
      auto entry = waitForHistoryContext(Context::background(), endpoint, id, nullptr, "", streamed ? &stream : nullptr);
      return std::pair{entry.has_value(), Clock::now()};
    });
    // The prompt runs for a while; its end falls anywhere within a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (n * 317) % 1500));
    const Clock::time_point ended = Clock::now();
    comfy.finish(id);
    auto [ok, returned] = wait.get();
    if (!ok) state.SkipWithError("the wait failed");
    totalMs += std::chrono::duration<double, std::milli>(returned - ended).count();
    ++n;
  }
  state.counters["delay_ms"] = n ? totalMs / n : 0;
}
BENCHMARK(BM_ResultDelay)->Arg(0)->Arg(1)->ArgName("stream")->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleStream(benchmark::State& state) {
  MiniComfy comfy;
  ComfyEventStream stream(comfy.url(), "idle-client");
  stream.start();
  while (comfy.peers() == 0) std::this_thread::sleep_for(1ms);
  for (auto _ : state) {
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(5s);
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_IdleStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ProgressMessage(benchmark::State& state) {
  ComfyEventStream stream("http://127.0.0.1:1", "c");
  std::size_t heard = 0;
  auto sub = stream.listen("4b0d1f0c-7a55-4d0e-9c43-0d3b2f5b1e11", [&](const ComfyEvent&) { ++heard; });
  const std::string frame = http::encodeWsFrame(
      http::WsOpcode::text,
      R"({"type": "progress", "data": {"value": 12, "max": 30, "prompt_id": "4b0d1f0c-7a55-4d0e-9c43-0d3b2f5b1e11", "node": "3"}})",
      true, nullptr);
  http::WsReader reader(8 << 20, false);
  for (auto _ : state) {
    reader.feed(frame);
    auto message = reader.next();
    auto event = parseComfyEvent((**message).data);
    stream.dispatch(std::move(*event));
  }
  benchmark::DoNotOptimize(heard);
  state.counters["core_percent_at_1000_per_s"] =
      benchmark::Counter(1.0 / (1000.0 * 100.0), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgressMessage);

}  // namespace
