// HTTP routes of the development bridge service: the bridge API under
// /api/bridge/comfy/ (Bearer token, answer envelope) and the operator
// interface under /dev/ (plain JSON, no token: the service only listens on
// loopback and holds nothing but test data).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge_state.h"

namespace httplib {
class Server;
}

namespace vantrel::devbridge {

// Hooks around the bridge API, for crash tests that act at a moment of a
// request's life. `call` is "poll", "lease", "result" or "heartbeat";
// `body` is the decoded request body, or for a poll an object of its query
// parameters. Both run on the serving thread of an authorised call.
struct RouteHooks {
  // Runs before the service sees the call; an answer it returns goes out
  // instead, and the service never sees the call.
  std::function<std::optional<Answer>(const std::string& call, const JsonMap& body)> before;
  // Runs after the service answered, before the answer leaves; it may
  // change the answer.
  std::function<void(const std::string& call, const JsonMap& body, Answer& answer)> after;
};

// Registers every route on `server`. `bridge` must outlive the server.
void installRoutes(httplib::Server& server, DevBridge& bridge, const std::string& token, RouteHooks hooks = {});

}  // namespace vantrel::devbridge
