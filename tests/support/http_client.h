// A client for tests that exchange with a fake directly, without a peer
// object: 600 s per exchange, like the worker's ComfyUI client.
#pragma once

#include <chrono>

#include "http/client.h"

namespace vantrel::testing {

inline http::Client& testHTTPClient() {
  // Never destroyed: a test's stream may outlive the test's scope.
  static http::Client* client = new http::Client(http::ClientConfig{.timeout = std::chrono::seconds(600)});
  return *client;
}

}  // namespace vantrel::testing
