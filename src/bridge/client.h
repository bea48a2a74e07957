// The bridge service as this worker talks to it: its address, the Bearer
// token and the one HTTP client (70 s per exchange) every call shares. The
// token goes nowhere else: only the Authorization header built here carries
// it.
//
// Thread-safety: nothing changes after construction; every member may be
// called from any thread at once.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "bridge/envelope.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "http/client.h"

namespace vantrel {

class BridgeClient {
 public:
  // `server` is the service's base address without a trailing "/".
  BridgeClient(std::string server, std::string token);
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  const std::string& server() const { return server_; }

  // requestBridgeJSON of server() followed by `pathAndQuery`, with
  // "Authorization: Bearer <token>".
  [[nodiscard]] Status exchange(const Context& ctx, std::string_view method, std::string_view pathAndQuery,
                                const Json* body, Json* target, AnswerReading* reading = nullptr);

  // How long the oldest exchange under way has waited for its answer
  // (zero when none). Polls are left out: the service holds them on
  // purpose until it has work.
  Duration longestWait();

 private:
  std::string server_;
  std::string token_;
  http::Client http_;
  Mutex waitsMu_;
  std::multiset<Clock::time_point> waits_ VANTREL_GUARDED_BY(waitsMu_);  // starts of the exchanges under way
};

}  // namespace vantrel
