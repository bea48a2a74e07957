// A local output server on an ephemeral port in front of a fake ComfyUI,
// with a fresh recovery store, plus a ComfyUI stand-in for long streams.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "outputserver/connection_tasks.h"
#include "outputserver/server.h"
#include "store/store.h"
#include "support/fake_server.h"
#include "support/raw_body.h"
#include "support/serve_after_bind.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// The byte at `offset` of every generated test body.
inline char patternByte(std::size_t offset) { return static_cast<char>('a' + offset % 26); }

inline std::string patternBytes(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = patternByte(offset + i);
  return out;
}

class OutputServerTest : public ::testing::Test {
 protected:
  // The bridge service address used for the origin check.
  static constexpr const char* kBridge = "https://bridge.example:8443";

  void SetUp() override {
    base_ = temp_.path();
    comfy_ = std::make_unique<fakes::FakeServer>();
    start(comfy_->url());
  }

  void TearDown() override {
    server_.reset();
    store_.reset();
    comfy_.reset();
  }

  // (Re)starts the output server with `comfy` as ComfyUI's address and
  // `bridge` as the bridge service's; with `status`, it also serves the
  // status page.
  void start(const std::string& comfy, const std::string& bridge = kBridge, OutputServerLimits limits = {},
             ConsoleStatus* status = nullptr) {
    server_.reset();
    store_.reset();
    options_ = BridgeOptions{bridge, "tok", comfy, ""};
    endpoint_ = std::make_unique<ComfyEndpoint>(comfy);
    auto opened = RecoveryStore::openAt(base_, options_.storeKey());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    auto started = startOutputServer(*endpoint_, options_.server, *store_, {"127.0.0.1", 0}, limits, status);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  // Indexes an output and returns its id.
  std::string saveOutput(const std::string& filename, const std::string& subfolder = "",
                         const std::string& type = "output") {
    auto id = newLocalOutputID();
    EXPECT_TRUE(id);
    EXPECT_TRUE(store_->saveLocalOutput(*id, filename, subfolder, type));
    return *id;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(20, 0);
    return c;
  }

  TempDir temp_{"outputs"};
  std::filesystem::path base_;
  BridgeOptions options_;
  std::unique_ptr<ComfyEndpoint> endpoint_;  // outlives the server
  std::unique_ptr<fakes::FakeServer> comfy_;
  std::unique_ptr<RecoveryStore> store_;
  std::unique_ptr<OutputServer> server_;
};

// A ComfyUI /view stand-in for long answers: every connection on a thread
// of its own (so it never limits how many streams run at once), a patterned
// body of `total` bytes in `chunk`-sized writes `pause` apart, optionally
// going quiet after `stallAfter` bytes. It counts the streams running at
// once and notices when the relay hangs up before the end. It also records
// the Range headers it gets, those its HTTP library refuses to parse
// included (answered 416 "bad range"), and can leave out Content-Type.
class StreamingView {
 public:
  struct Script {
    std::size_t total = 1 << 20;
    std::size_t chunk = 16 * 1024;
    std::chrono::milliseconds pause{0};
    std::size_t stallAfter = SIZE_MAX;
    // When > 0, each stream holds its first byte back until this many
    // streams are running at once (or 30 s pass).
    int together = 0;
    std::string contentType = "video/mp4";  // empty: none at all
  };

  explicit StreamingView(Script script) : script_(script) {
    server_.new_task_queue = [] { return new outputserver::ConnectionTasks(); };
    server_.set_write_timeout(30, 0);
    server_.set_keep_alive_max_count(1);  // so stopping waits for no idle connection
    server_.Get("/view", [this](const httplib::Request& req, httplib::Response& res) {
      recordRange(req);
      serve(res);
    });
    server_.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                          httplib::Response& res) {
      if (res.status != 416) return httplib::Server::HandlerResponse::Unhandled;
      recordRange(req);
      res.set_content("bad range", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }));
    if (script_.contentType.empty()) {
      // The library adds a Content-Type to every body; take it out again.
      server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.headers.erase("Content-Type");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = fakes::serveAfterBind(server_);
  }

  ~StreamingView() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int hungUp() const {
    std::lock_guard lock(mu_);
    return hungUp_;
  }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Waits until `n` streams saw their peer hang up before the end.
  bool waitHungUp(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return hungUp_ >= n; });
  }

 private:
  void recordRange(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ranges_.push_back(req.get_header_value("Range"));
  }

  void serve(httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      ++started_;
      ++running_;
      peak_ = std::max(peak_, running_);
    }
    cv_.notify_all();
    res.set_content_provider(
        script_.total, script_.contentType,
        [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) { return provide(offset, length, sink); },
        [this](bool success) {
          std::lock_guard lock(mu_);
          --running_;
          if (!success) ++hungUp_;
          cv_.notify_all();
        });
  }

  bool provide(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::unique_lock lock(mu_);
    if (offset == 0 && script_.together > 0) {
      cv_.wait_for(lock, 30s, [&] { return stopping_ || running_ >= script_.together; });
    }
    if (offset >= script_.stallAfter) {
      // Quiet: only look whether the relay is still there.
      while (!stopping_) {
        lock.unlock();
        bool present = sink.is_writable();
        lock.lock();
        if (!present) return false;
        cv_.wait_for(lock, 20ms);
      }
      return false;
    }
    if (offset > 0 && script_.pause.count() > 0 && cv_.wait_for(lock, script_.pause, [&] { return stopping_; })) {
      return false;
    }
    if (stopping_) return false;
    lock.unlock();
    std::size_t n = std::min({script_.chunk, length, script_.stallAfter - offset});
    std::string bytes = patternBytes(offset, n);
    return sink.write(bytes.data(), bytes.size());
  }

  Script script_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  int started_ = 0;        // guarded by mu_
  int running_ = 0;        // guarded by mu_
  int peak_ = 0;           // guarded by mu_
  int hungUp_ = 0;         // guarded by mu_
  std::vector<std::string> ranges_;  // guarded by mu_
};

// A ComfyUI /upload/image stand-in that keeps each upload's type and body
// as they came, and answers every one alike.
class UploadSink {
 public:
  // Answers every upload with `status` and `body` (JSON).
  UploadSink(int status, std::string body) {
    server_.set_keep_alive_max_count(1);
    server_.Post("/upload/image",
                 [this, status, body](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
                   const std::string raw = fakes::readRawBody(req, reader);
                   const std::string type = req.get_header_value("Content-Type");
                   {
                     std::lock_guard lock(mu_);
                     bodies_.push_back(type + "\n" + raw);
                   }
                   res.status = status;
                   res.set_content(body, "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = fakes::serveAfterBind(server_);
  }
  ~UploadSink() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Each upload as its Content-Type header, a line feed and its body.
  std::vector<std::string> uploads() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

}  // namespace vantrel::testing
