// Running one execute request on ComfyUI: preparing the workflow, submitting
// it once, waiting for its history entry and collecting the outputs.
//
// Everything runs on the caller's thread (the execute thread); nothing is
// kept between calls. The execution context cancels the wait and every
// ComfyUI exchange except reference uploads and downloads, which are
// bounded by their clients' own time limits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "comfy/collect.h"
#include "comfy/endpoint.h"
#include "comfy/events.h"
#include "comfy/job_progress.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "store/store.h"
#include "workflow/request.h"

namespace vantrel {

// What ComfyUI's queue has shown of one prompt, kept by the caller across
// waits (and lives of the worker): seen waiting, seen running (or in the
// history). `changed`, when set, is told each time one of them turns true.
struct PromptSightings {
  bool waiting = false;
  bool ran = false;
  std::function<void(const PromptSightings&)> changed;
};

// What the durable layer knows and wants to hear about one submission.
struct PromptPlan {
  // Known prompt id: nothing is prepared or submitted, only awaited.
  std::string promptId;
  // The id asked of ComfyUI for a new submission ("" lets ComfyUI choose).
  // ComfyUI may ignore it; the id it answers is the one that counts.
  std::string plannedPromptId;
  // Right before the submission; an error prevents it.
  std::function<Status()> onSubmitting;
  // Right after onSubmitting and immediately before the POST leaves, with
  // the field mapping discovered for this run (null when the request
  // brought its own): whoever keeps the request keeps the mapping the
  // prompt was made with. An error prevents the POST.
  std::function<Status(const Json* discoveredFields)> onPosting;
  // Right after the submission, with the prompt id; an error ends the run.
  std::function<Status(const std::string&)> onSubmitted;
  // When ComfyUI lost the prompt before it started (the queue showed it
  // waiting, never running), with its id and the new planned id: the run
  // submits once more under the new id unless this returns an error, which
  // ends the run without a second POST. Unset: no second submission.
  std::function<Status(const std::string& lostId, const std::string& nextId)> onWithdrawing;
  // What earlier waits saw of the known prompt, and whom to tell what this
  // run sees of its prompt (reset for each new prompt).
  PromptSightings sightings;
  // Told each stage of the run, when set, under requestId.
  JobProgress* progress = nullptr;
  std::string requestId{};
  // ComfyUI's event stream (made with comfy.clientId()), when there is
  // one: the history wait hears the prompt's end from it.
  ComfyEventStream* events = nullptr;
};

// Runs `request` on `comfy`, loading a named workflow from below
// `workflowDir`. With a known prompt id in `plan` nothing is prepared or
// submitted: only that prompt's history is awaited and collected.
// Otherwise the workflow is loaded, its fields taken from the request or
// discovered (and handed to onPosting), the reference media uploaded and
// the fields applied;
// a step up to the submission that finds ComfyUI not running waits for it
// (waitForComfyBeforeSubmission, all waits of the submission within one
// limit from the first refusal) and is tried again, without downloading or
// uploading again the reference media it had already; then the prompt is
// submitted with the plan's callbacks around the POST. Errors of the steps
// are returned unchanged, apart from the callbacks' errors, which are
// wrapped ("保存 ComfyUI 提交状态失败" for onSubmitting and onPosting,
// "保存 ComfyUI prompt_id 失败" for onSubmitted); a cancelled context gives
// the context's error. A prompt ComfyUI lost before it started is
// submitted once more (onWithdrawing). A run that ends in an error after the submission,
// with `ctx` still live, takes back the prompt when ComfyUI still holds it
// (releasePrompt); a cancelled context (a lost lease) leaves it, since the
// request may come back for it.
[[nodiscard]] Result<CollectedResult> runComfyRequest(const Context& ctx, ComfyEndpoint& comfy,
                                                      std::string_view workflowDir, RecoveryStore& store,
                                                      const WorkflowRequest& request, const PromptPlan& plan);

// The detail of the error with which waitForHistoryContext says ComfyUI
// lost the prompt: `neverRan` when its queue only ever showed it waiting.
struct PromptLost {
  bool neverRan = false;
};

// A fresh prompt id: newComfyUUID().
std::string newPromptID();

// POSTs `workflow` to ComfyUI's /prompt with the endpoint's client id and returns
// ComfyUI's prompt id. A non-empty `plannedPromptId` goes along as
// `prompt_id`; ComfyUI's answer wins when it differs.
[[nodiscard]] Result<std::string> submitPrompt(const Context& ctx, ComfyEndpoint& comfy, const JsonMap& workflow,
                                               const std::string& plannedPromptId = "");

// Polls ComfyUI's /history/<promptId> until the entry is finished with outputs
// and returns it. Failed or empty answers keep the wait going; a reported
// failure ends it; ten successes without outputs in a row end it with an
// error. While ComfyUI answers without the prompt, its /queue is asked too,
// at most once per queueCheck interval; two queue answers in a row without
// the prompt (and no history answer with it in between) end the wait with
// an error naming the prompt id: ComfyUI lost it, typically by restarting.
// That error carries a PromptLost and tells the user to generate it again
// on the page (runComfyRequest sends one that never ran once more itself).
// The historyDeadline counts only the time in which ComfyUI did not show
// the prompt queued or running (a ComfyUI that does not answer shows
// nothing); a prompt it holds is waited for up to historyHeldLimit in all,
// and once it has waited queueNotice in the queue, one console line says
// how many prompts are ahead of it. Either limit ends the wait with "ComfyUI
// 任务超时". Pauses between polls and the requests themselves end at once
// when `ctx` is cancelled. The prompt is left as it is in ComfyUI:
// runComfyRequest takes back what it gives up. A prompt id that is empty,
// "." or "..", longer than 128 characters or with a character other than
// letters, digits and "-_.:" is refused before anything is asked.
// `progress`, when given, is told where the queue shows the prompt, as the
// stage of `requestId`.
// With `events`, the prompt's end on ComfyUI's event stream (success, error,
// interruption) ends the pause at once; ComfyUI may send it a moment before
// its history holds the entry, so the next few queries follow quickly
// (20 ms apart, doubling, or at once on a further end such as the
// "executing" without a node that ComfyUI sends once the entry is filed)
// before the pauses are the usual ones again. The
// polling stays as it is: it is the check, and the fallback when the
// stream is down or never says anything.
// `sightings`, when given, starts from what earlier waits saw and keeps
// what this one sees; a lost prompt "never ran" when they saw it waiting
// and never running.
[[nodiscard]] Result<Json> waitForHistoryContext(const Context& ctx, ComfyEndpoint& comfy,
                                                 const std::string& promptId, JobProgress* progress = nullptr,
                                                 const std::string& requestId = {},
                                                 ComfyEventStream* events = nullptr,
                                                 PromptSightings* sightings = nullptr);

// Whether ComfyUI holds the prompt: queued, running or in its history.
// Asked again after each historyPause while ComfyUI does not answer, up to
// the historyDeadline (then false: nothing shows it arrived). Only a
// cancelled `ctx` and a prompt id refused as above give an error.
[[nodiscard]] Result<bool> locateSubmittedPrompt(const Context& ctx, ComfyEndpoint& comfy,
                                                 const std::string& promptId);

// One look, without waiting: whether ComfyUI holds the prompt (queued,
// running or in its history); nothing when it did not answer. A prompt id
// refused as above gives an error.
[[nodiscard]] Result<std::optional<bool>> promptKnown(const Context& ctx, ComfyEndpoint& comfy,
                                                      const std::string& promptId);

// Whether a history entry is finished with outputs; an error when ComfyUI
// reports the run as failed: "ComfyUI 工作流执行失败：" and the failure in
// words (describeExecutionFailure), or, for messages of another shape, the
// start of their text.
[[nodiscard]] Result<bool> completedHistory(const Json& entry);

// Whether a history entry reports success without any output.
bool historyCompletedWithoutOutputs(const Json& entry);

}  // namespace vantrel
