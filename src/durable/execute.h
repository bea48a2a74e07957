// Durable execution of one leased execute request: ComfyUI receives the
// request's prompt at most once and one result per request is stored for
// delivery, across crashes, restarts and lease takeovers.
#pragma once

#include "bridge/client.h"
#include "bridge/request.h"
#include "comfy/endpoint.h"
#include "comfy/job_progress.h"
#include "core/json.h"
#include "core/wakeup.h"
#include "store/store.h"

namespace vantrel {

// Largest serialised result (128 MiB) and result body (129 MiB).
inline constexpr std::size_t kMaxResultBytes = 134217728;
inline constexpr std::size_t kMaxResultBodyBytes = 135266304;

// Runs the request to its end as far as this worker is concerned: its result
// body is in the outbox, or it was given up and left to a later lease. Every
// outcome is recorded on disk or printed. Runs on the calling thread (the
// only writer of job records). `outboxReady`, when given, is notified once a
// result has been stored, so delivery starts at once. A workflow named by
// the request is loaded from below `workflowDir`. `progress`, when given, is
// told the run's start, stages and end.
void executeDurableRequest(BridgeClient& bridge, ComfyEndpoint& comfy, const std::string& workflowDir,
                           RecoveryStore& store, BridgeRequest request, Wakeup* outboxReady = nullptr,
                           JobProgress* progress = nullptr);

// The prompt id a checkpoint carries: promptId, else prompt_id; "" if none.
std::string checkpointPromptID(const JsonMap& checkpoint);

// The result body for a run's outcome, with the size caps applied.
JsonMap buildResultBody(const BridgeRequest& request, Result<JsonMap> outcome);

}  // namespace vantrel
