// Helpers for tests that drive the development tools (vantrel-devbridge,
// vantrel-simcomfy) as separate processes: start one on a free port, learn
// its address from its announcement line, and exchange JSON with it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"

namespace vantrel::devtools {

inline std::string binary(const std::string& name) { return std::string(VANTREL_BINARY_DIR) + "/" + name; }

inline bool haveBinary(const std::string& name) { return ::access(binary(name).c_str(), X_OK) == 0; }

// A running tool and its base address "http://127.0.0.1:PORT". The process
// is killed and reaped when this goes out of scope, also on a failed
// assertion.
struct Tool {
  std::unique_ptr<testing::ChildProcess> process;
  std::string url;
  int port = 0;
};

// Starts `name` with `args` plus "--listen 127.0.0.1:0" and waits for its
// announcement. On failure `url` stays empty and the test has a failure.
inline Tool startTool(const std::string& name, std::vector<std::string> args) {
  args.push_back("--listen");
  args.push_back("127.0.0.1:0");
  Tool tool;
  tool.process = std::make_unique<testing::ChildProcess>(binary(name), args);
  if (!tool.process->waitForOut("listening on http://", std::chrono::seconds(10))) {
    ADD_FAILURE() << name << " did not start: " << tool.process->err();
    return tool;
  }
  std::string out = tool.process->out();
  auto at = out.find("http://");
  auto end = out.find('\n', at);
  tool.url = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  tool.port = std::stoi(tool.url.substr(tool.url.rfind(':') + 1));
  return tool;
}

struct JsonReply {
  int status = 0;  // 0 when the exchange failed
  Json body;       // null when the body is not JSON
  std::string text;
  httplib::Headers headers;
};

inline JsonReply toReply(const httplib::Result& res) {
  JsonReply reply;
  if (!res) return reply;
  reply.status = res->status;
  reply.text = res->body;
  reply.headers = res->headers;
  reply.body = parseJSON(res->body).value_or(Json(nullptr));
  return reply;
}

inline httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  return c;
}

inline JsonReply getJSON(int port, const std::string& path, const httplib::Headers& headers = {}) {
  auto c = client(port);
  return toReply(c.Get(path, headers));
}

inline JsonReply postJSON(int port, const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
  auto c = client(port);
  return toReply(c.Post(path, headers, writeJSON(body).value_or("null"), "application/json"));
}

// True when something accepts connections on 127.0.0.1:`port`.
inline bool portInUse(int port) {
  auto c = client(port);
  c.set_connection_timeout(1, 0);
  return static_cast<bool>(c.Get("/"));
}

// Polls the development bridge's record of a request until `done` says so;
// the last record seen.
inline Json waitForRequest(int bridgePort, const std::string& id, const std::function<bool(const Json&)>& done,
                           std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  Json record;
  while (std::chrono::steady_clock::now() < until) {
    record = getJSON(bridgePort, "/dev/requests/" + id).body;
    if (done(record)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return record;
}

// A test of the real worker beside the development tools: skipped when they
// are not built or 127.0.0.1:8189 is taken; `home_` is the worker's
// LOCALAPPDATA, new for each test.
class RealWorkerTest : public ::testing::Test {
 protected:
  explicit RealWorkerTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    for (const char* name : {"vantrel", "vantrel-devbridge", "vantrel-simcomfy"}) {
      if (!haveBinary(name)) GTEST_SKIP() << name << " is not built in " << VANTREL_BINARY_DIR;
    }
    if (portInUse(8189)) GTEST_SKIP() << "127.0.0.1:8189 is in use by another program";
    home_ = std::filesystem::temp_directory_path() / ("vantrel-" + tag_ + "-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_;

 private:
  std::string tag_;
};

}  // namespace vantrel::devtools
