/*
 * Turns a method, path and optional body into one authenticated exchange, handing the stored
 * address, token header and HTTP client to requestBridgeJSON.
 */
#include "bridge/client.h"

#include <chrono>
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
                              const Json* body, Json* target) {
  const std::string authorization = "Bearer " + token_;
  // No separator is added, so pathAndQuery must start with "/". The callback borrows
  // `authorization`, which outlives the exchange.
  return requestBridgeJSON(ctx, http_, method, server_ + std::string(pathAndQuery), body, target,
                           [&](http::Request& request) { request.headers.push_back({"Authorization", authorization}); });
}

}  // namespace vantrel
