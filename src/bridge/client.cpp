/*
 * Sends the worker's requests to the bridge service with the Bearer header, and keeps the start
 * time of each non-poll exchange under way. Exchanges add and remove their own start time, and
 * longestWait reads the same set, so waitsMu_ guards both sides. The lock is held only around the
 * set, never during the request.
 */
#include "bridge/client.h"

#include <chrono>
#include <optional>
#include <utility>

#include "bridge/envelope.h"

namespace vantrel {

namespace {

http::ClientConfig bridgeClientConfig() {
  http::ClientConfig config;
  config.timeout = std::chrono::seconds(70);
  return config;
}

}  // namespace

BridgeClient::BridgeClient(std::string server, std::string token)
    : server_(std::move(server)), token_(std::move(token)), http_(bridgeClientConfig()) {}

Status BridgeClient::exchange(const Context& ctx, std::string_view method, std::string_view pathAndQuery,
                              const Json* body, Json* target, AnswerReading* reading) {
  const std::string authorization = "Bearer " + token_;
  std::optional<std::multiset<Clock::time_point>::iterator> waiting;
  if (!pathAndQuery.starts_with("/api/bridge/comfy/poll")) {
    MutexLock lock(waitsMu_);
    waiting = waits_.insert(Clock::now());
  }
  // Removes the start time on every way out, once the request has returned. Erasing by iterator
  // drops just this entry, even when two exchanges started at the same instant.
  struct Done {
    BridgeClient& client;
    std::optional<std::multiset<Clock::time_point>::iterator>& waiting;
    ~Done() {
      if (!waiting) return;
      MutexLock lock(client.waitsMu_);
      client.waits_.erase(*waiting);
    }
  } done{*this, waiting};
  return requestBridgeJSON(ctx, http_, method, server_ + std::string(pathAndQuery), body, target,
                           [&](http::Request& request) { request.headers.push_back({"Authorization", authorization}); },
                           reading);
}

Duration BridgeClient::longestWait() {
  MutexLock lock(waitsMu_);
  if (waits_.empty()) return Duration::zero();
  // The multiset is sorted, so its first entry is the oldest start.
  return std::chrono::duration_cast<Duration>(Clock::now() - *waits_.begin());
}

}  // namespace vantrel
