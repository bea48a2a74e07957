/*
 * Keeps jobs in progress by request id and a capped history of ended ones, newest first, both
 * under one mutex. A job enters through jobStarted, is moved on by jobStage and jobRunProgress,
 * and is copied into the history by jobEnded, while its own entry stays behind as delivering. A
 * non-empty outcome closes that entry: later stages, progress and previews for it are ignored.
 * toJSON renders both collections and also drops delivering entries whose result is no longer
 * pending.
 */
#include "status/job_board.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/format.h"
#include "core/text.h"
#include "http/url.h"
#include "platform/clock.h"

namespace vantrel {

namespace {

// Whole milliseconds, with the fraction cut off; negative if `to` lies before `from`.
std::int64_t millisBetween(const Time& from, const Time& to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(from.until(to)).count();
}

}  // namespace

// The id is escaped because it becomes one path segment. The number makes the address differ for
// each image: the third preview of a job ends in "?n=3".
std::string previewPath(std::string_view requestId, std::uint64_t number) {
  return std::string(kPreviewPrefix) + http::escapePathSegment(requestId) + "?n=" + std::to_string(number);
}

// Fields with nothing to tell are left out rather than sent as zero or null, so a reader has to
// test for their presence. Only nodesDone and lastEventAt are always there.
Json runProgressJSON(const RunProgress& run) {
  Json progress = {{"nodesDone", run.nodesDone}, {"lastEventAt", run.lastEvent.format()}};
  if (!run.node.empty()) progress["node"] = {{"id", run.node}, {"class", run.nodeClass}, {"title", run.nodeTitle}};
  if (run.nodesTotal > 0) progress["nodesTotal"] = run.nodesTotal;
  if (run.steps > 0) progress["step"] = {{"value", run.step}, {"max", run.steps}};
  if (run.fraction) progress["fraction"] = *run.fraction;
  if (run.timeLeft) progress["timeLeftMs"] = run.timeLeft->count();
  return progress;
}

// A kept part shorter than the text means that something was cut. The ellipsis is added on top of
// the count, so cutting "abcdef" to 3 gives "abc…", four characters.
std::string shownText(std::string_view text, std::size_t count) {
  std::string_view kept = leadingCharacters(text, count);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

// The index is the position in the job's reference list, the same one that referenceName looks up.
std::string referencePath(std::string_view requestId, std::size_t index) {
  return vantrel::format("/status/reference/{}/{}", http::escapePathSegment(requestId), index);
}

const char* jobStageName(JobStage stage) {
  switch (stage) {
    case JobStage::preparing: return "preparing";
    case JobStage::submitting: return "submitting";
    case JobStage::waiting: return "waiting";
    case JobStage::queued: return "queued";
    case JobStage::running: return "running";
    case JobStage::collecting: return "collecting";
    case JobStage::delivering: return "delivering";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new stage is not handled.
  return "preparing";
}

// The workflow's name comes from its id if there is one, else from generic words if the contents
// were sent, else it stays empty.
void JobBoard::jobStarted(const std::string& requestId, const std::string& workflowId, bool carriesWorkflow) {
  // The file's id names the workflow best, even when the canvas sent its
  // contents along.
  std::string workflow =
      !workflowId.empty() ? shownText(workflowId, kShownName) : carriesWorkflow ? "网页提交的工作流" : "";
  const Time now = platform::now();
  MutexLock lock(mu_);
  // Jobs still waiting for delivery give way to the next one: their
  // outcome is among the finished ones.
  std::erase_if(inProgress_, [](const auto& entry) { return entry.second.stage == JobStage::delivering; });
  // Assigning a whole Job replaces an entry with the same id, so its progress, preview and preview
  // count start afresh. The growing start number, taken under the lock, lets toJSON find the
  // latest job.
  inProgress_[requestId] = Job{.requestId = requestId,
                               .workflow = std::move(workflow),
                               .startedAt = now,
                               .stageSince = now,
                               .stage = JobStage::preparing,
                               .ahead = 0,
                               .outcome = {},
                               .error = {},
                               .endedAt = {},
                               .outputs = {},
                               .outputsLeftOut = 0,
                               .started = ++starts_,
                               .identity = {},
                               .run = {},
                               .preview = {},
                               .previews = 0};
}

// Does nothing for an id that is not in progress or a job that has already ended, so a late report
// cannot reopen it.
void JobBoard::jobStage(const std::string& requestId, JobStage stage, std::size_t ahead) {
  const Time now = platform::now();
  MutexLock lock(mu_);
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end() || !found->second.outcome.empty()) return;
  Job& job = found->second;
  // Once ComfyUI has told that it runs the prompt, the stages that only
  // guess where the prompt is (a POST's answer arriving after the prompt
  // started, a queue answer from before it) do not move it back.
  const bool guess = stage == JobStage::submitting || stage == JobStage::waiting || stage == JobStage::queued;
  // Say the progress stream has moved the job from submitting to running: a waiting that arrives
  // afterwards is dropped here, while collecting still passes.
  if (job.run && job.stage == JobStage::running && guess) return;
  // A repeated stage keeps its start time: going from queued with 3 ahead to queued with 2 ahead
  // updates only the count.
  if (job.stage != stage) job.stageSince = now;
  job.stage = stage;
  job.ahead = stage == JobStage::queued ? ahead : 0;
}

// A null outcome means the job was left without a result, and it also corrects a history entry
// made earlier for the same id. Otherwise the job is copied into the history, and its entry stays
// as delivering until toJSON or the next jobStarted removes it.
void JobBoard::jobEnded(const std::string& requestId, const JobOutcome* outcome) {
  const Time now = platform::now();
  MutexLock lock(mu_);
  if (!outcome) {
    // Withdrawn after all: the stored body never reached the disk.
    for (Job& job : finished_) {
      if (job.requestId == requestId && job.outcome != "left") {
        job.outcome = "left";
        job.error.clear();
        job.outputs.clear();
      }
    }
    if (auto found = inProgress_.find(requestId); found != inProgress_.end()) {
      Job left = std::move(found->second);
      inProgress_.erase(found);
      left.run.reset();
      left.preview.reset();
      // A job that already has an outcome was put into the history when it ended, and the loop
      // above has turned that copy into "left". Remembering it again would list it twice.
      if (left.outcome.empty()) {
        left.outcome = "left";
        left.endedAt = now;
        remember(std::move(left));
      }
    }
    return;
  }
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end()) return;
  Job& current = found->second;
  // The outputs take the preview's place.
  current.preview.reset();
  // Copied after the preview is reset, so the history does not hold on to image data. The run
  // progress is dropped from the copy as well.
  Job done = current;
  done.run.reset();
  done.endedAt = now;
  done.outcome = outcome->succeeded ? "succeeded" : "failed";
  if (outcome->succeeded) {
    // The first ones are shown; the rest only counted.
    const std::size_t shown = std::min(outcome->outputs.size(), kShownOutputs);
    done.outputs.assign(outcome->outputs.begin(), outcome->outputs.begin() + static_cast<std::ptrdiff_t>(shown));
    done.outputsLeftOut = outcome->outputs.size() - shown;
  } else {
    done.error = shownText(outcome->error, kShownError);
  }
  // Setting the outcome closes the entry for jobStage, jobRunProgress and jobPreview, and makes
  // preview and standing answer as if the job were unknown.
  current.outcome = done.outcome;
  current.stage = JobStage::delivering;
  current.stageSince = now;
  remember(std::move(done));
}

// Replaces the earlier progress as a whole, without merging. The report also proves that the
// prompt runs, so a job still submitting, waiting or queued becomes running; in other stages only
// the progress changes.
void JobBoard::jobRunProgress(const std::string& requestId, const RunProgress& progress) {
  const Time now = platform::now();
  MutexLock lock(mu_);
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end() || !found->second.outcome.empty()) return;
  Job& job = found->second;
  job.run = progress;
  // ComfyUI tells its start before the queue is asked again, and often
  // before the answer to the POST has arrived.
  if (job.stage == JobStage::submitting || job.stage == JobStage::waiting || job.stage == JobStage::queued) {
    job.stage = JobStage::running;
    job.stageSince = now;
    job.ahead = 0;
  }
}

// Drops an image larger than kMaxPreview, without touching the one on show. The new object is
// built before the lock is taken, which keeps the allocation out of the locked section.
void JobBoard::jobPreview(const std::string& requestId, const std::string& imageType, std::string image) {
  if (image.size() > kMaxPreview) return;
  auto preview = std::make_shared<Preview>();
  preview->imageType = imageType;
  preview->image = std::move(image);
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and freeing a large image holds up nobody.
  std::shared_ptr<const Preview> old;  // freed after the lock
  MutexLock lock(mu_);
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end() || !found->second.outcome.empty()) return;
  Job& job = found->second;
  // Counted only for an accepted image, so numbers begin at 1 and have no gaps.
  preview->number = ++job.previews;
  old = std::exchange(job.preview, std::move(preview));
}

// The shared pointer keeps the image alive for the caller even if a newer one replaces it or the
// job ends meanwhile.
std::shared_ptr<const JobBoard::Preview> JobBoard::preview(std::string_view requestId) {
  MutexLock lock(mu_);
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end() || !found->second.outcome.empty()) return nullptr;
  return found->second.preview;
}

std::optional<JobBoard::Standing> JobBoard::standing(std::string_view requestId) {
  MutexLock lock(mu_);
  auto found = inProgress_.find(requestId);
  if (found == inProgress_.end() || !found->second.outcome.empty()) return std::nullopt;
  const Job& job = found->second;
  // A preview of 0 means that there is none, since real numbers begin at 1.
  return Standing{.stage = job.stage, .run = job.run, .preview = job.preview ? job.preview->number : 0};
}

// Counts the images the board holds now; a replaced one that a caller still keeps is not included.
std::size_t JobBoard::previewBytes() {
  MutexLock lock(mu_);
  std::size_t bytes = 0;
  for (const auto& [id, job] : inProgress_) bytes += job.preview ? job.preview->image.size() : 0;
  return bytes;
}

// Both calls in jobEnded hold mu_, which this relies on. Adding at the front and trimming at the
// back drops the oldest job first.
void JobBoard::remember(Job job) {
  finished_.push_front(std::move(job));
  while (finished_.size() > kKept) finished_.pop_back();
}

// The generic words compared below must stay identical to those jobStarted stores, or the better
// name would never replace them.
void JobBoard::jobIdentified(const std::string& requestId, const JobIdentity& identity) {
  MutexLock lock(mu_);
  auto it = inProgress_.find(requestId);
  if (it == inProgress_.end()) return;
  it->second.identity = identity;
  // A canvas sent from the page has no file id; its output node's title
  // names it better than the generic words.
  if (!identity.workflow.empty() && it->second.workflow == "网页提交的工作流") it->second.workflow = identity.workflow;
}

// Looks at the job in progress first and then at the history, where the first match is the newest.
// An unknown id and an index past the end both give nothing.
std::optional<std::string> JobBoard::referenceName(std::string_view requestId, std::size_t index) {
  MutexLock lock(mu_);
  const Job* job = nullptr;
  if (auto found = inProgress_.find(requestId); found != inProgress_.end()) job = &found->second;
  for (const Job& done : finished_) {
    if (!job && done.requestId == requestId) job = &done;
  }
  if (!job || index >= job->identity.references.size()) return std::nullopt;
  return job->identity.references[index];
}

// The references array is written even when empty, unlike the other fields. Its paths use the full
// request id, because a shortened one would not be found again by referenceName.
void JobBoard::addIdentity(Json& out, const std::string& requestId, const JobIdentity& identity) {
  if (!identity.prompt.empty()) out["prompt"] = identity.prompt;
  // Both sides are needed: a width of 1024 with a height of 0 gives no size at all.
  if (identity.width > 0 && identity.height > 0) out["size"] = {{"width", identity.width}, {"height", identity.height}};
  if (!identity.mode.empty()) out["mode"] = identity.mode;
  Json references = Json::array();
  for (std::size_t i = 0; i < identity.references.size(); ++i) references.push_back(referencePath(requestId, i));
  out["references"] = std::move(references);
}

Json JobBoard::currentJSON(const Job& job, const Time& now) {
  Json out = {{"requestId", shownText(job.requestId, kShownName)},
              {"workflow", job.workflow},
              {"stage", jobStageName(job.stage)},
              {"startedAt", job.startedAt.format()},
              {"stageSince", job.stageSince.format()},
              {"elapsedMs", millisBetween(job.startedAt, now)}};
  if (job.stage == JobStage::queued) out["ahead"] = job.ahead;
  addIdentity(out, job.requestId, job.identity);
  addRunProgress(out, job);
  return out;
}

// What ComfyUI's event stream told of the running prompt: "progress" once
// it told anything, "preview" (the image's path on this server, changing
// with each new image) while there is one.
void JobBoard::addRunProgress(Json& out, const Job& job) {
  if (job.run) out["progress"] = runProgressJSON(*job.run);
  if (job.preview) out["preview"] = previewPath(job.requestId, job.preview->number);
}

// A result counts as delivered once its id is absent from `pending`. The lookup needs the full id,
// not the shortened one that is shown.
Json JobBoard::finishedJSON(const Job& job, const std::set<std::string, std::less<>>& pending) {
  Json outputs = Json::array();
  for (const CollectedOutput& o : job.outputs) {
    outputs.push_back(
        {{"kind", o.kind},
         {"path", OutputServerAddress::outputPath(shownText(o.localId, kShownName))},
         {"mimeType", shownText(o.mimeType, kShownName)}});
  }
  Json out = {{"requestId", shownText(job.requestId, kShownName)},
              {"workflow", job.workflow},
              {"status", job.outcome},
              {"startedAt", job.startedAt.format()},
              {"finishedAt", job.endedAt.format()},
              {"durationMs", millisBetween(job.startedAt, job.endedAt)},
              {"outputs", std::move(outputs)}};
  if (!job.error.empty()) out["error"] = job.error;
  if (job.outputsLeftOut > 0) out["outputsLeftOut"] = job.outputsLeftOut;
  // A job that was left has no result to deliver, so the field is omitted instead of being false.
  if (job.outcome != "left") out["delivered"] = !pending.contains(job.requestId);
  addIdentity(out, job.requestId, job.identity);
  return out;
}

// Not a pure read: it also prunes the board, so the set passed in must be the current one, or a
// job still being delivered would disappear from the jobs in progress.
Json JobBoard::toJSON(const std::set<std::string, std::less<>>& pending) {
  const Time now = platform::now();
  MutexLock lock(mu_);
  std::erase_if(inProgress_, [&](const auto& entry) {
    return entry.second.stage == JobStage::delivering && !pending.contains(entry.first);
  });
  // The map is ordered by id, which says nothing about age, so the highest start number decides.
  // With no job in progress the pointer stays null and "job" is written as null.
  const Job* latest = nullptr;
  for (const auto& [id, job] : inProgress_) {
    if (!latest || job.started > latest->started) latest = &job;
  }
  Json recent = Json::array();
  for (const Job& job : finished_) recent.push_back(finishedJSON(job, pending));
  return {{"job", latest ? currentJSON(*latest, now) : Json()}, {"recentJobs", std::move(recent)}};
}

}  // namespace vantrel
