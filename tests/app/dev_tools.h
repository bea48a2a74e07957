// Helpers for tests that drive the development tools (vantrel-devbridge,
// vantrel-simcomfy) as separate processes: start one on a free port, learn
// its address from its announcement line, and exchange JSON with it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace vantrel::devtools
