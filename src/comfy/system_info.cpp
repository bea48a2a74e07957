/*
 * Turns ComfyUI's answers to /system_stats and /queue into a ComfySystem. askComfySystem fetches
 * both answers before it builds anything, so a failure of either request gives an error and no
 * half-filled record. Within an answer, a missing or wrongly typed member is no error and leaves
 * "" or 0. comfyAnswersAt sends the same stats request as a probe with its own context and keeps
 * nothing of the answer.
 */
#include "comfy/system_info.h"


namespace vantrel {

namespace {

// A member that is absent or not an array counts as 0, so a /queue answer of another shape reads
// as an idle queue.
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

Result<ComfySystem> askComfySystem(const Context& ctx, ComfyEndpoint& comfy) {
  Json stats;
  if (auto st = comfy.exchange(ctx, "GET", "/system_stats", nullptr, &stats); !st) return std::unexpected(st.error());
  Json queue;
  if (auto st = comfy.queue(ctx, &queue); !st) return std::unexpected(st.error());
  ComfySystem out = readSystemStats(stats);
  out.running = entries(queue, "queue_running");
  out.pending = entries(queue, "queue_pending");
  return out;
}

bool comfyAnswersAt(const std::string& address) {
  ComfyEndpoint endpoint(address);
  Json answer;
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(5));
  if (!endpoint.exchange(ctx, "GET", "/system_stats", nullptr, &answer)) return false;
  const Json* system = member(answer, "system");
  const Json* devices = member(answer, "devices");
  return system && system->is_object() && devices && devices->is_array();
}

}  // namespace vantrel
