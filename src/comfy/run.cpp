#include "comfy/run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "comfy/availability.h"
#include "comfy/collect.h"
#include "comfy/execution_error.h"
#include "comfy/prompt_progress.h"
#include "comfy/prompt_refusal.h"
#include "comfy/queue.h"
#include "comfy/upload.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "core/text.h"
#include "core/wakeup.h"
#include "http/url.h"
#include "platform/clock.h"
#include "workflow/discover.h"
#include "workflow/identity.h"
#include "workflow/fields.h"
#include "workflow/library.h"
#include "workflow/nodes.h"

namespace vantrel {

namespace {

// Consecutive successes without outputs accepted as final.
constexpr int kMaxEmptySuccesses = 10;
// After the event stream told the prompt's end: ComfyUI sends it just before
// it files the history entry, so a query that finds nothing yet is repeated
// after 20 ms, 40 ms, ... up to five times before the usual pauses.
constexpr std::chrono::milliseconds kEndedRetry{20};
constexpr int kEndedQuickQueries = 5;

struct HistoryStatus {
  std::string text;  // lower case; "" when none
  bool completed = false;
  const Json* messages = nullptr;
  std::size_t outputCount = 0;
};

HistoryStatus readHistoryStatus(const Json& entry) {
  HistoryStatus out;
  const Json* status = member(entry, "status");
  if (status && status->is_object()) {
    out.text = asciiLower(firstNonEmpty({stringValue(*status, "status_str"), stringValue(*status, "status")}));
    const Json* completed = member(*status, "completed");
    out.completed = completed && isTrue(*completed);
    out.messages = member(*status, "messages");
  }
  const Json* outputs = member(entry, "outputs");
  if (outputs && outputs->is_object()) out.outputCount = outputs->size();
  return out;
}

Status contextError(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

// The definitions of the workflow's classes, which tell the inputs that
// name files. Without them (ComfyUI not answering now) only ComfyUI's own
// loaders are known; the submission that follows meets the same ComfyUI.
std::shared_ptr<const Json> fileInputDefinitions(const Context& ctx, ComfyEndpoint& comfy, const JsonMap& workflow) {
  std::set<std::string> classes;
  for (const Json& node : workflow) {
    if (std::string type = stringValue(node, "class_type"); !type.empty()) classes.insert(std::move(type));
  }
  auto known = comfy.objectInfo().lookup(ctx, classes);
  return known ? *known : nullptr;
}

// A mapping discovered for a request without one: as the job record keeps
// it, and its records read once.
struct DiscoveredFields {
  Json mapping;
  std::vector<FieldRecord> records;
};

// Steps up to the submission: load, map, upload, apply. Returns the
// workflow ready to be submitted. A mapping discovered here goes to
// *discovered and is used again when the steps are tried again.
Result<JsonMap> prepareWorkflow(const Context& ctx, ComfyEndpoint& comfy, std::string_view workflowDir,
                                const WorkflowRequest& request, std::optional<DiscoveredFields>& discovered,
                                ReferenceUploads& uploads) {
  JsonMap workflow = VANTREL_TRY(loadWorkflow(ctx, request, workflowDir, comfy.objectInfo(), &comfy.savedWorkflows()));
  if (!request.fields && !discovered) {
    Json mapping = discoverWorkflowFields(workflow, request.mode);
    std::vector<FieldRecord> records = readFieldRecords(mapping);
    discovered = DiscoveredFields{.mapping = std::move(mapping), .records = std::move(records)};
  }
  const std::vector<FieldRecord>& fields = request.fields ? *request.fields : discovered->records;
  VANTREL_TRY(validateWorkflowMediaInputs(fields, request));
  const MediaMapping media = VANTREL_TRY(uploadReferences(ctx, comfy, request, &uploads));
  const std::shared_ptr<const Json> definitions = fileInputDefinitions(ctx, comfy, workflow);
  VANTREL_TRY(applyWorkflowFields(workflow, fields, request, media, definitions.get()));
  // A workflow sent with the request was written outside, every value of it.
  if (request.workflowJson) VANTREL_TRY(checkWorkflowFileNames(workflow, definitions.get()));
  stripCanvasAnnotationNodes(workflow);
  return workflow;
}

// The history entry under the prompt id when ComfyUI answered (null when
// the answer has none), nothing when it did not answer.
std::optional<Json> askHistory(const Context& ctx, ComfyEndpoint& comfy, const std::string& path,
                               const std::string& promptId) {
  Json answer;
  if (!comfy.exchange(ctx, "GET", path, nullptr, &answer)) return std::nullopt;
  const Json* entry = member(answer, promptId);
  return entry && entry->is_object() ? *entry : Json();
}

// Watches the queue beside the history: whether ComfyUI still holds the
// prompt (the wait's deadline only runs while it does not) and whether it
// lost it. The queue is asked at most once per queueCheck interval, and
// only after a history answer without the prompt; the prompt counts as
// lost after two such queue answers in a row, with only history answers
// without it in between. Unanswered requests prove nothing lost: an
// unreachable ComfyUI is waited for, but it shows nothing held either.
class PromptWatch {
 public:
  PromptWatch(ComfyEndpoint& comfy, const std::string& promptId, JobProgress* progress, const std::string& requestId,
              PromptSightings* sightings)
      : sightings_(sightings ? *sightings : own_),
        comfy_(comfy),
        promptId_(promptId),
        start_(Clock::now()),
        last_(start_),
        progress_(progress),
        requestId_(requestId) {}

  // After a history answer with the prompt (finished or not): it has left
  // the queue.
  void seen() {
    misses_ = 0;
    held_ = false;
    note(false, true);  // only a prompt that ran reaches the history
  }
  // Whether the queue only ever showed the prompt waiting: it never started.
  bool neverRan() const { return sightings_.waiting && !sightings_.ran; }
  // After a history request that got no answer.
  void unanswered() { held_ = false; }
  // After a history answer without the prompt. True when it is lost.
  bool missedInHistory(const Context& ctx) {
    const Clock::time_point now = Clock::now();
    if (queueAsked_ && now - lastQueueCheck_ < intervals().queueCheck) return false;
    queueAsked_ = true;
    lastQueueCheck_ = now;
    auto place = askQueue(ctx, comfy_, promptId_);
    if (!place) {
      held_ = false;
      return false;
    }
    held_ = place->held();
    note(place->pending, place->running);
    if (held_) {
      misses_ = 0;
      tellWhereItWaits(*place, now);
      reportStage(progress_, requestId_, place->running ? JobStage::running : JobStage::queued, place->ahead);
      return false;
    }
    return ++misses_ >= 2;
  }

  // The wait's error once it has gone on too long: the deadline counts the
  // time in which ComfyUI showed the prompt neither queued nor running;
  // the time it held the prompt counts only against the longer limit.
  std::optional<std::string> overdue() {
    const Clock::time_point now = Clock::now();
    if (!held_) unheld_ += now - last_;
    last_ = now;
    if (unheld_ >= intervals().historyDeadline) return "ComfyUI 任务超时";
    if (now - start_ >= intervals().historyHeldLimit) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(intervals().historyHeldLimit).count();
      return vantrel::format("ComfyUI 任务超时：任务在 ComfyUI 中排队和执行已超过 {}",
                             seconds % 3600 == 0 ? vantrel::format("{} 小时", seconds / 3600)
                                                 : vantrel::format("{} 秒", seconds));
    }
    return std::nullopt;
  }

 private:
  void note(bool waiting, bool ran) {
    if ((!waiting || sightings_.waiting) && (!ran || sightings_.ran)) return;
    sightings_.waiting = sightings_.waiting || waiting;
    sightings_.ran = sightings_.ran || ran;
    if (sightings_.changed) sightings_.changed(sightings_);
  }

  PromptSightings own_;
  PromptSightings& sightings_;
  // One line, once per wait, for a prompt queued behind others for a while.
  void tellWhereItWaits(const QueuePlace& place, Clock::time_point now) {
    if (told_ || !place.pending || now - start_ < intervals().queueNotice) return;
    told_ = true;
    logLine(vantrel::format("Vantrel ComfyUI 任务 {} 仍在 ComfyUI 队列中，前面还有 {} 个任务；会一直等到它完成\n",
                            promptId_, place.ahead));
  }

  ComfyEndpoint& comfy_;
  const std::string& promptId_;
  const Clock::time_point start_;
  Clock::time_point last_;
  Duration unheld_{};
  bool held_ = false;
  bool told_ = false;
  // (Not an optional: g++ 12 takes its value for uninitialised once the
  // stage report is inlined here.)
  bool queueAsked_ = false;
  Clock::time_point lastQueueCheck_{};
  int misses_ = 0;
  JobProgress* progress_;
  const std::string& requestId_;
};

// Tells the run's JobProgress what ComfyUI's event stream says of its
// prompt while the run lasts: the progress and the previews, from the
// stream's thread. It listens under the planned id before the POST leaves,
// so the first events of a prompt that starts at once are heard, and moves
// to the id ComfyUI answered when that differs.
class RunEvents {
 public:
  RunEvents(ComfyEventStream* events, JobProgress* progress, const std::string& requestId)
      : events_(events), progress_(progress), requestId_(requestId) {}

  // Listens for `promptId` from now on; `prompt` (the submitted workflow,
  // null when not known) names the nodes, taken from the first call.
  void follow(const std::string& promptId, const Json* prompt) {
    if (!events_ || !progress_ || promptId.empty() || promptId == promptId_) return;
    subscription_.reset();  // no call of the old listener is under way after this
    if (!tracker_) tracker_.emplace(prompt);
    promptId_ = promptId;
    subscription_ = events_->listen(promptId, [this](const ComfyEvent& event) { heard(event); });
  }

 private:
  void heard(const ComfyEvent& event) {
    if (event.kind == ComfyEvent::Kind::preview) {
      if (!event.image.empty()) progress_->jobPreview(requestId_, event.imageType, event.image);
      return;
    }
    tracker_->take(event, Clock::now(), platform::now());
    progress_->jobRunProgress(requestId_, tracker_->current());
  }

  ComfyEventStream* const events_;
  JobProgress* const progress_;
  const std::string& requestId_;
  std::optional<PromptProgress> tracker_;
  std::string promptId_;
  ComfyEventStream::Subscription subscription_;  // declared last: it ends first
};

// The history path of one prompt. The id comes from outside (the
// bridge service's checkpoint, a job record, ComfyUI's answer) and becomes a
// path segment: "." and ".." would be resolved away into another address of
// ComfyUI, so only the characters of the ids ComfyUI and this worker make
// (UUIDs) and a few more are taken.
Result<std::string> historyPath(const std::string& promptId) {
  constexpr std::size_t kMaxPromptID = 128;
  const bool plain = !promptId.empty() && promptId.size() <= kMaxPromptID && promptId != "." && promptId != ".." &&
                     std::all_of(promptId.begin(), promptId.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.' || c == ':';
                     });
  if (!plain) return fail("ComfyUI prompt_id 无效：只能由字母、数字和 - _ . : 组成，最长 128 个字符");
  return "/history/" + http::escapePathSegment(promptId);
}

// The run ends without the prompt's result: a prompt ComfyUI still holds
// is taken back, so no GPU time goes to a result nobody receives. A lost
// lease (the cancelled context) is no giving up: the request may come back
// under a new lease and wait for the same prompt.
void giveUpPrompt(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId) {
  if (ctx.done()) return;
  Context bounded = Context::background().withTimeout(std::chrono::seconds(30));
  auto released = releasePrompt(bounded, comfy, promptId);
  if (!released) {
    logLine(vantrel::format("Vantrel 无法撤回 ComfyUI 任务 {}：{}\n", promptId, released.error().message()));
  } else if (released->pending) {
    logLine(vantrel::format("Vantrel 已从 ComfyUI 队列中删除不再等待的任务 {}\n", promptId));
  } else if (released->running) {
    logLine(vantrel::format("Vantrel 已让 ComfyUI 停止不再等待的任务 {}\n", promptId));
  }
}

}  // namespace

Result<CollectedResult> runComfyRequest(const Context& ctx, ComfyEndpoint& comfy, std::string_view workflowDir,
                                        RecoveryStore& store, const WorkflowRequest& request, const PromptPlan& plan) {
  RunEvents runEvents(plan.events, plan.progress, plan.requestId);
  std::optional<DiscoveredFields> discovered;
  std::optional<JsonMap> workflow;
  // A reference is fetched and uploaded once per run, whatever comes between.
  ReferenceUploads uploads;
  // One submission under `planned`, with the plan's callbacks around it.
  auto submit = [&](const std::string& planned) -> Result<std::string> {
    reportStage(plan.progress, plan.requestId, JobStage::preparing);
    // Nothing has reached ComfyUI before the POST: a step that finds it not
    // running waits for it and is tried again.
    // One bound for every wait of this submission, whatever ComfyUI does
    // in between.
    ComfyOutage outage;
    if (!workflow) {
      auto prepared = prepareWorkflow(ctx, comfy, workflowDir, request, discovered, uploads);
      while (!prepared) {
        VANTREL_TRY(waitForComfyBeforeSubmission(ctx, comfy.availability(), prepared.error(), &outage));
        prepared = prepareWorkflow(ctx, comfy, workflowDir, request, discovered, uploads);
      }
      workflow = std::move(*prepared);
    }
    uploads.fetched.clear();
    if (plan.progress) {
      const std::vector<FieldRecord> none;
      const std::vector<FieldRecord>& fields = request.fields ? *request.fields : discovered ? discovered->records : none;
      std::vector<std::string> uploaded;
      for (const auto& [item, name] : uploads.stored) uploaded.push_back(name);
      plan.progress->jobIdentified(plan.requestId, identifyJob(*workflow, fields, request, uploaded));
    }
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    reportStage(plan.progress, plan.requestId, JobStage::submitting);
    if (plan.onSubmitting) {
      if (auto ok = plan.onSubmitting(); !ok) return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
    }
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // Nothing may come between this mark and the POST: a crash after it
    // means the prompt may have reached ComfyUI.
    if (plan.onPosting) {
      if (auto ok = plan.onPosting(discovered ? &discovered->mapping : nullptr); !ok) {
        return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
      }
    }
    runEvents.follow(planned, &*workflow);
    auto submitted = submitPrompt(ctx, comfy, *workflow, planned);
    while (!submitted) {
      if (auto ok = waitForComfyBeforeSubmission(ctx, comfy.availability(), submitted.error(), &outage); !ok) {
        return std::unexpected(ok.error());
      }
      submitted = submitPrompt(ctx, comfy, *workflow, planned);
    }
    runEvents.follow(*submitted, &*workflow);
    if (plan.onSubmitted) {
      if (auto ok = plan.onSubmitted(*submitted); !ok) {
        giveUpPrompt(ctx, comfy, *submitted);
        return fail(wrap("保存 ComfyUI prompt_id 失败", ok.error()));
      }
    }
    return submitted;
  };

  // What earlier waits saw holds for the known prompt only.
  PromptSightings sightings = plan.sightings;
  std::string id = plan.promptId;
  if (id.empty()) {
    sightings.waiting = sightings.ran = false;
    id = VANTREL_TRY(submit(plan.plannedPromptId));
  }
  runEvents.follow(id, nullptr);
  bool resubmitted = false;
  for (;;) {
    reportStage(plan.progress, plan.requestId, JobStage::waiting);
    auto entry = waitForHistoryContext(ctx, comfy, id, plan.progress, plan.requestId, plan.events, &sightings);
    if (entry) {
      reportStage(plan.progress, plan.requestId, JobStage::collecting);
      return collectOutputs(store, request.mode, *entry, comfy.id());
    }
    // A prompt ComfyUI lost before it started never ran: it is sent once
    // more, under a new id, after the durable layer has recorded that the
    // first one is given up.
    const PromptLost* lost = as<PromptLost>(entry.error());
    if (lost && lost->neverRan && plan.onWithdrawing && !resubmitted && !ctx.done()) {
      resubmitted = true;
      const std::string next = newPromptID();
      if (auto ok = plan.onWithdrawing(id, next); !ok) return fail(wrap("保存 ComfyUI 提交状态失败", ok.error()));
      giveUpPrompt(ctx, comfy, id);
      logLine(vantrel::format("Vantrel ComfyUI 在任务 {} 开始执行前丢失了它（可能重启过），已重新提交一次\n", id));
      sightings.waiting = sightings.ran = false;
      id = VANTREL_TRY(submit(next));
      continue;
    }
    giveUpPrompt(ctx, comfy, id);
    return std::unexpected(entry.error());
  }
}

std::string newPromptID() { return newComfyUUID(); }

Result<std::string> submitPrompt(const Context& ctx, ComfyEndpoint& comfy, const JsonMap& workflow,
                                 const std::string& plannedPromptId) {
  Json body = Json::object();
  body["prompt"] = workflow;
  body["client_id"] = comfy.clientId();
  if (!plannedPromptId.empty()) body["prompt_id"] = plannedPromptId;
  Json answer;
  if (auto ok = comfy.prompt(ctx, body, &answer); !ok) {
    return fail(promptSubmissionError(ok.error()));
  }
  std::string id = stringValue(answer, "prompt_id");
  if (id.empty()) return fail("ComfyUI 未返回 prompt_id");
  return id;
}

Result<Json> waitForHistoryContext(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId,
                                   JobProgress* progress, const std::string& requestId,
                                   ComfyEventStream* events, PromptSightings* sightings) {
  const std::string path = VANTREL_TRY(historyPath(promptId));
  int emptySuccesses = 0;
  PromptWatch watch(comfy, promptId, progress, requestId, sightings);
  // Listening starts before the first query, so an end that comes between
  // the two is not missed: the wake-up keeps it for the next pause.
  Wakeup ended;
  ComfyEventStream::Subscription subscription;
  if (events) {
    subscription = events->listen(promptId, [&ended](const ComfyEvent& event) {
      if (event.ends()) ended.notify();
    });
  }
  // Quick queries left after an end was heard, and the next one's pause.
  int quickLeft = 0;
  std::chrono::milliseconds quickPause = kEndedRetry;
  while (true) {
    if (auto late = watch.overdue()) return fail(*late);
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    // A failed query (ComfyUI restarting, a bad answer) is not the prompt's
    // failure: the wait goes on and the counter stays as it is.
    std::optional<Json> entry = askHistory(ctx, comfy, path, promptId);
    if (!entry) {
      watch.unanswered();
    } else if (entry->is_object()) {
      watch.seen();
      auto finished = completedHistory(*entry);
      if (!finished) return std::unexpected(finished.error());
      if (*finished) return *entry;
      if (historyCompletedWithoutOutputs(*entry)) {
        if (++emptySuccesses >= kMaxEmptySuccesses) {
          return fail("ComfyUI 工作流已完成，但没有返回可下载产物；请检查启用的输出节点");
        }
      } else {
        emptySuccesses = 0;
      }
    } else if (watch.missedInHistory(ctx)) {
      return fail(Error::withDetail(
          PromptLost{watch.neverRan()},
          vantrel::format("ComfyUI 丢失了任务 {}：它的队列和历史记录里都已没有这个任务，可能是 ComfyUI 重启过；请在网页上重新生成",
                          promptId)));
    }
    if (quickLeft > 0) {
      // A second end (ComfyUI's "executing" without a node comes once the
      // history holds the entry) asks again at once.
      --quickLeft;
      (void)ended.wait(ctx, std::min<Duration>(quickPause, intervals().historyPause));
      if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
      quickPause *= 2;
      continue;
    }
    if (!events) {
      if (auto ok = ctx.sleep(intervals().historyPause); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (ended.wait(ctx, intervals().historyPause)) {
      quickLeft = kEndedQuickQueries;
      quickPause = kEndedRetry;
    }
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
  }
}

Result<std::optional<bool>> promptKnown(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId) {
  const std::string path = VANTREL_TRY(historyPath(promptId));
  // Queue first: a prompt only ever moves from the queue to the history,
  // so asking in this order cannot miss one that finishes in between.
  if (auto queued = askQueue(ctx, comfy, promptId)) {
    if (queued->held()) return std::optional<bool>(true);
    if (auto entry = askHistory(ctx, comfy, path, promptId)) return std::optional<bool>(entry->is_object());
  }
  return std::optional<bool>();
}

Result<bool> locateSubmittedPrompt(const Context& ctx, ComfyEndpoint& comfy, const std::string& promptId) {
  const Clock::time_point deadline = Clock::now() + intervals().historyDeadline;
  VANTREL_TRY(historyPath(promptId));
  while (true) {
    if (auto ok = contextError(ctx); !ok) return std::unexpected(ok.error());
    if (auto known = VANTREL_TRY(promptKnown(ctx, comfy, promptId))) return *known;
    if (Clock::now() >= deadline) return false;
    if (auto ok = ctx.sleep(intervals().historyPause); !ok) return std::unexpected(ok.error());
  }
}

Result<bool> completedHistory(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  if (status.text == "error" || status.text == "failed") {
    if (status.messages) {
      if (auto told = describeExecutionFailure(*status.messages)) {
        return fail(vantrel::format("ComfyUI 工作流执行失败：{}", *told));
      }
    }
    std::string detail = status.messages ? stringValue(*status.messages) : std::string();
    if (detail.empty()) detail = status.text;
    return fail(vantrel::format("ComfyUI 工作流执行失败：{}", leadingCharacters(detail, 500)));
  }
  if (status.outputCount == 0) return false;
  return status.text.empty() || status.text == "success" || status.completed;
}

bool historyCompletedWithoutOutputs(const Json& entry) {
  HistoryStatus status = readHistoryStatus(entry);
  return status.text == "success" && status.outputCount == 0;
}

}  // namespace vantrel
