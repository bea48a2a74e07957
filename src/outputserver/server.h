// The local output server: a loopback HTTP server through which the browser
// page fetches outputs kept on this machine and relays reference videos into
// ComfyUI (see serve.h for the requests it answers).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/options.h"
#include "store/store.h"

namespace vantrel {

struct OutputServerAddress {
  std::string host = "127.0.0.1";
  int port = 8189;  // 0 picks a free port (tests)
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
  friend Result<std::unique_ptr<OutputServer>> startOutputServer(const BridgeOptions&, RecoveryStore&,
                                                                 OutputServerAddress);
  std::unique_ptr<Impl> impl_;
};

// Binds the address at once and returns the bind error unchanged (the port
// is taken, say); after a successful bind it serves on a task of its own,
// each connection on a thread of its own, and returns. Requests have 10 s
// for their headers and no other time limit of the server's. If serving
// ever ends with an error, "Vantrel 本地结果服务失败：%v" goes to standard
// error and the server stays down. The store must outlive the server.
[[nodiscard]] Result<std::unique_ptr<OutputServer>> startOutputServer(const BridgeOptions& options,
                                                                      RecoveryStore& store,
                                                                      OutputServerAddress address = {});

}  // namespace vantrel
