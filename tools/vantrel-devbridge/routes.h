// HTTP routes of the development bridge service: the bridge API under
// /api/bridge/comfy/ (Bearer token, answer envelope) and the operator
// interface under /dev/ (plain JSON, no token: the service only listens on
// loopback and holds nothing but test data).
#pragma once

#include <string>

#include "bridge_state.h"

namespace httplib {
class Server;
}

namespace vantrel::devbridge {

// Registers every route on `server`. `bridge` must outlive the server.
void installRoutes(httplib::Server& server, DevBridge& bridge, const std::string& token);

}  // namespace vantrel::devbridge
