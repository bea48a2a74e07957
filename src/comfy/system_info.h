// What the status page tells about the ComfyUI it works with: its version
// and device (GET /system_stats) and how many prompts it holds (GET
// /queue). Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace vantrel {

struct ComfySystem {
  std::string version;  // system.comfyui_version; "" when not told
  std::string device;   // the first device's name; "" when none
  std::size_t running = 0;  // prompts running
  std::size_t pending = 0;  // prompts waiting in its queue
};

// Reads a /system_stats answer (the two counts stay 0). Only the version
// and the device are taken: the answer also holds ComfyUI's command line,
// which is nobody else's business.
ComfySystem readSystemStats(const Json& answer);

// ComfyUI Desktop's address: it listens on port 8000, not 8188.
inline constexpr const char* kComfyDesktopURL = "http://127.0.0.1:8000";

// Whether a ComfyUI answers at `address`: /system_stats answers with
// ComfyUI's own shape (a `system` object and a `devices` list), not merely
// some program on that port. Within the probe's 5 s.
bool comfyAnswersAt(const std::string& address);

// Asks `comfy` both questions; the first failure comes back.
[[nodiscard]] Result<ComfySystem> askComfySystem(const Context& ctx, ComfyEndpoint& comfy);

}  // namespace vantrel
