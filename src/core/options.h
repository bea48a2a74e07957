// The connection settings every part of the worker reads.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace vantrel {

// Settled once at start-up and only read afterwards; every loop gets its own
// copy.
struct BridgeOptions {
  std::string server;       // bridge service base address, no trailing "/"
  std::string token;        // Bearer credential for the bridge service
  std::string comfy;        // ComfyUI base address
  std::string workflowDir;  // workflow directory; empty means ./workflows
  // Bound of the outputs' local copies in GB as given; empty means the
  // default (app/worker.cpp).
  std::string copyLimit{};

  friend bool operator==(const BridgeOptions&, const BridgeOptions&) = default;
};

inline constexpr const char* kDefaultComfyURL = "http://127.0.0.1:8188";

}  // namespace vantrel
