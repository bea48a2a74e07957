// Running one execute request on ComfyUI: preparing the workflow, submitting
// it once, waiting for its history entry and collecting the outputs.
//
// Everything runs on the caller's thread (the execute thread); nothing is
// kept between calls. The execution context cancels the wait and every
// ComfyUI exchange except reference uploads and downloads, which are
// bounded by their clients' own time limits.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/options.h"
#include "store/store.h"

namespace vantrel {

// Runs the request whose payload is `payload`. With a non-empty `promptId`
// nothing is prepared or submitted: only that prompt's history is awaited
// and collected. Otherwise the workflow is loaded, its fields taken from
// the payload or discovered (then stored in `payload` under
// `workflowFields`), the reference media uploaded and the fields applied;
// `onSubmitting` (when set) runs right before the submission and its error
// prevents it; `onSubmitted` (when set) gets the new prompt id right after
// it and its error ends the run without waiting. Errors of the steps are
// returned unchanged, apart from the two callbacks' errors, which are
// wrapped; a cancelled context gives the context's error.
[[nodiscard]] Result<JsonMap> runComfyRequestFromCheckpoint(const Context& ctx, RecoveryStore& store,
                                                            JsonMap& payload, const std::string& promptId,
                                                            const std::function<Status()>& onSubmitting,
                                                            const std::function<Status(const std::string&)>& onSubmitted,
                                                            const BridgeOptions& options);

// POSTs `workflow` to `comfy`/prompt with a fresh client id and returns
// ComfyUI's prompt id.
[[nodiscard]] Result<std::string> submitPrompt(const Context& ctx, const std::string& comfy, const JsonMap& workflow);

// Polls `comfy`/history/<promptId> until the entry is finished with outputs
// and returns it. Failed or empty answers keep the wait going; a reported
// failure ends it; ten successes without outputs in a row end it with an
// error; so does the overall deadline. Pauses between polls and the
// requests themselves end at once when `ctx` is cancelled.
[[nodiscard]] Result<Json> waitForHistoryContext(const Context& ctx, const std::string& comfy,
                                                 const std::string& promptId);

// Whether a history entry is finished with outputs; an error when ComfyUI
// reports the run as failed.
[[nodiscard]] Result<bool> completedHistory(const Json& entry);

// Whether a history entry reports success without any output.
bool historyCompletedWithoutOutputs(const Json& entry);

}  // namespace vantrel
