// ComfyUI's queue: where it holds a prompt, and taking back a prompt the
// worker no longer waits for.
//
// GET /queue answers {"queue_running": [...], "queue_pending": [...]}, each
// entry [number, prompt_id, prompt, extra_data, outputs_to_execute];
// pending entries come in the queue's heap order, and `number` gives their
// order of execution. POST /queue {"delete": [id]} takes a pending prompt
// out; POST /interrupt {"prompt_id": id} stops a running one between two
// of its nodes.
//
// Stateless; every function may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace vantrel {

// Where a queue answer shows a prompt.
struct QueuePlace {
  bool running = false;
  bool pending = false;
  // Prompts that run before it: those running and those pending with a
  // lower number. 0 when it is not pending.
  std::size_t ahead = 0;

  bool held() const { return running || pending; }
};

// Reads a /queue answer; entries of another shape are passed over.
QueuePlace findInQueue(const Json& answer, const std::string& promptId);

// Asks ComfyUI's /queue; nothing when ComfyUI did not answer with JSON.
std::optional<QueuePlace> askQueue(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId);

// Takes back a prompt that ComfyUI still holds, so no GPU time goes to a
// result nobody receives: deleted from the queue while pending,
// interrupted while running (a prompt that starts between the two
// questions is interrupted too). Returns where it was (nothing held: it
// had finished or was never there); an error when ComfyUI did not answer.
[[nodiscard]] Result<QueuePlace> releasePrompt(const Context& ctx, ComfyEndpoint& comfy,
                                               const std::string& promptId);

}  // namespace vantrel
