// The development bridge service inside the caller's process, on a free
// loopback port: for tests that need the service's full memory (leases that
// run out, checkpoints handed to the next lease, the clean-up handshake)
// and want to act at moments of a request's life through RouteHooks.
//
// Thread-safety: bridge() may be used from any thread. The destructor
// releases parked polls, stops the server and joins its thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "bridge_state.h"
#include "routes.h"

namespace vantrel::devbridge {

class InProcessBridge {
 public:
  InProcessBridge(Settings settings, std::string token, RouteHooks hooks = {});
  ~InProcessBridge();
  InProcessBridge(const InProcessBridge&) = delete;
  InProcessBridge& operator=(const InProcessBridge&) = delete;

  // "http://127.0.0.1:PORT", or "" when no port could be bound.
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  DevBridge& bridge() { return bridge_; }

 private:
  DevBridge bridge_;
  std::string token_;
  std::string url_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vantrel::devbridge
