// The local output server: a loopback HTTP server through which the browser
// page fetches outputs kept on this machine and relays reference videos into
// ComfyUI (see serve.h for the requests it answers).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "comfy/endpoint.h"
#include "core/error.h"
#include "outputserver/connection_limits.h"
#include "status/console_status.h"
#include "store/output_address.h"
#include "store/store.h"

namespace vantrel {

// What one local client may cost the server; the defaults are the
// product's (tests shorten the times).
struct OutputServerLimits {
  // Connections served at once. A browser opens at most six per host, so
  // this leaves room for many pages and tabs, while a local program opening
  // thousands gets no more threads than this: those still waiting for their
  // request head make room for new ones, and when every connection is busy
  // answering, a new one is refused at once with 503.
  std::size_t maxConnections = 128;
  // Upload bodies held in memory at once (each up to 64 MiB); more are
  // answered 503 before their body is read. The canvas uploads one
  // reference video at a time.
  int uploadsAtOnce = 2;
  // The whole of an upload body. 64 MiB over loopback take well under a
  // second; this bounds how long a stalled upload keeps its memory.
  std::chrono::milliseconds uploadBodyTime{120'000};
  outputserver::ConnectionLimits connection;
};

// A running server. Production keeps it for the life of the process; tests
// stop it. Not copyable; stop() and the destructor may be called from any
// one thread.
class OutputServer {
 public:
  ~OutputServer();
  OutputServer(const OutputServer&) = delete;
  OutputServer& operator=(const OutputServer&) = delete;

  // The port it listens on.
  int port() const;

  // Stops accepting, ends the relays in flight and waits for every
  // connection task to finish. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit OutputServer(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<OutputServer>> startOutputServer(ComfyEndpoint&, std::string, RecoveryStore&,
                                                                 OutputServerAddress, OutputServerLimits,
                                                                 ConsoleStatus*);
  std::unique_ptr<Impl> impl_;
};

// Binds the address at once and returns the bind error unchanged (the port
// is taken, say); after a successful bind it serves on a task of its own,
// each connection on a thread of its own, and returns. `limits` bounds
// what a client may cost (see OutputServerLimits). If serving
// ever ends with an error, "Vantrel 本地结果服务失败：<the error>" goes to standard
// error and the server stays down. Outputs and uploads are relayed to and
// from `comfy`; pages of the bridge service at `bridgeServer` may call the
// server (see localOutputOriginAllowed). The endpoint and the store must
// outlive the server. With `status` (which must outlive it too) the server
// also answers the status page "/" and "/status.json" (see
// status_routes.h) and the progress of a request to the bridge service's
// page (progress_route.h); without, those paths are not found like any
// other.
[[nodiscard]] Result<std::unique_ptr<OutputServer>> startOutputServer(ComfyEndpoint& comfy, std::string bridgeServer,
                                                                      RecoveryStore& store,
                                                                      OutputServerAddress address = {},
                                                                      OutputServerLimits limits = {},
                                                                      ConsoleStatus* status = nullptr);

}  // namespace vantrel
