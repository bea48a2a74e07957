// Durable execution of one leased execute request: ComfyUI receives the
// request's prompt at most once and one result per request is stored for
// delivery, across crashes, restarts and lease takeovers.
#pragma once

#include <optional>
#include <string>

#include "bridge/client.h"
#include "bridge/request.h"
#include "comfy/endpoint.h"
#include "comfy/events.h"
#include "comfy/job_progress.h"
#include "core/context.h"
#include "durable/cancels.h"
#include "core/json.h"
#include "core/wakeup.h"
#include "store/output_address.h"
#include "store/store.h"

namespace vantrel {

// Largest serialised result (128 MiB) and result body (129 MiB).
inline constexpr std::size_t kMaxResultBytes = 134217728;
inline constexpr std::size_t kMaxResultBodyBytes = 135266304;

// What a durable run talks to and tells; the caller's, outliving the run.
struct DurableDeps {
  BridgeClient& bridge;
  ComfyEndpoint& comfy;
  RecoveryStore& store;
  // A workflow named by the request is loaded from below it.
  std::string workflowDir;
  // Notified once a result has been stored, so delivery starts at once.
  Wakeup* outboxReady = nullptr;
  // Told the run's start, stages and end.
  JobProgress* progress = nullptr;
  // Where the collected outputs are served.
  OutputServerAddress outputs{};
  // ComfyUI's event stream, when the worker keeps one: the history wait
  // hears the prompt's end from it. Without, the wait polls alone.
  ComfyEventStream* events = nullptr;
  // Where the user may cancel the run on this computer.
  JobCancels* cancels = nullptr;
};

// Runs the request to its end as far as this worker is concerned: its result
// body is in the outbox, or it was given up and left to a later lease. Every
// outcome is recorded on disk or printed. Runs on the calling thread (the
// only writer of job records). The run's work is cancelled when `ctx` ends,
// as by a lost lease: the job record stays and nothing is stored, unless the
// work had succeeded already.
void executeDurableRequest(const Context& ctx, const DurableDeps& deps, BridgeRequest request);

// Runs every interrupted job whose prompt was already submitted to its end,
// one after another, before new work is taken.
void resumeDurableJobs(const Context& ctx, const DurableDeps& deps);

// The prompt id a checkpoint carries: promptId, else prompt_id; "" if none.
std::string checkpointPromptID(const JsonMap& checkpoint);

// The result body for a run's outcome, with the size caps applied. The
// error the body carries instead of a result goes to *failure when given
// (left unset for a body that tells success).
JsonMap buildResultBody(const BridgeRequest& request, Result<JsonMap> outcome,
                        std::optional<std::string>* failure = nullptr);

}  // namespace vantrel
