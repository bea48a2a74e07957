#include "comfy/system_info.h"

#include "http/client.h"
#include "http/json_request.h"

namespace vantrel {

namespace {

std::size_t entries(const Json& answer, const char* name) {
  const Json* list = member(answer, name);
  return list && list->is_array() ? list->size() : 0;
}

}  // namespace

ComfySystem readSystemStats(const Json& answer) {
  ComfySystem out;
  if (const Json* system = member(answer, "system"); system && system->is_object()) {
    out.version = stringValue(*system, "comfyui_version");
  }
  if (const Json* devices = member(answer, "devices"); devices && devices->is_array() && !devices->empty()) {
    out.device = stringValue((*devices)[0], "name");
  }
  return out;
}

Result<ComfySystem> askComfySystem(const Context& ctx, const std::string& comfy) {
  Json stats;
  if (auto st = requestJSONContext(ctx, http::comfyHTTPClient(), "GET", comfy + "/system_stats", nullptr, &stats);
      !st) {
    return std::unexpected(st.error());
  }
  Json queue;
  if (auto st = requestJSONContext(ctx, http::comfyHTTPClient(), "GET", comfy + "/queue", nullptr, &queue); !st) {
    return std::unexpected(st.error());
  }
  ComfySystem out = readSystemStats(stats);
  out.running = entries(queue, "queue_running");
  out.pending = entries(queue, "queue_pending");
  return out;
}

}  // namespace vantrel
