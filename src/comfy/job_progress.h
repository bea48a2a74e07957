// Where each execute request in progress stands, told by the code doing the
// work (durable execution, the ComfyUI run) to whatever shows it (the
// status page). Every call names its request, so runs side by side keep
// apart. Durable execution and the ComfyUI run receive a pointer; nullptr
// tells nobody.
//
// Thread-safety: an implementation may be told from several threads while
// others read it. The calls for one job come from one thread, apart from
// jobRunProgress and jobPreview, which come from the event stream's thread
// while the job's run is under way (between its jobStarted and jobEnded).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "comfy/collect.h"
#include "core/json.h"
#include "core/time.h"
#include "workflow/identity.h"

namespace vantrel {

enum class JobStage {
  preparing,   // loading the workflow, fetching and uploading reference media
  submitting,  // recording the submission, then posting the prompt
  waiting,     // submitted; where ComfyUI holds it is not known yet
  queued,      // in ComfyUI's queue, `ahead` prompts before it
  running,     // ComfyUI is running it
  collecting,  // indexing the outputs of the finished prompt
  delivering,  // the result is stored and waits for the bridge service
};

// How a run ended, as the result body stored for delivery tells it (never
// its lease token).
struct JobOutcome {
  bool succeeded = false;
  std::string error;                     // when it failed
  std::vector<CollectedOutput> outputs;  // when it succeeded
};

// What ComfyUI's event stream told of a request's running prompt.
struct RunProgress {
  // The node running now: its id, class and title (the prompt's
  // _meta.title); empty before the first node and once the prompt ended.
  // Class and title are empty when the prompt is not known here (a run
  // resumed after a restart).
  std::string node;
  std::string nodeClass;
  std::string nodeTitle;
  // Nodes finished of the nodes to run: the prompt's nodes less those
  // ComfyUI took from its cache. nodesTotal is 0 when the prompt is not
  // known here.
  std::size_t nodesDone = 0;
  std::size_t nodesTotal = 0;
  // The running node's steps (a sampler's): step of steps; steps is 0
  // when the node told none.
  double step = 0;
  double steps = 0;
  // The share done, 0 to 1: finished nodes and the running node's steps
  // out of the nodes to run, or the steps alone without a total.
  std::optional<double> fraction;
  // How long the running node's remaining steps take at the pace of its
  // steps so far; none until two steps have shown a pace.
  std::optional<std::chrono::milliseconds> timeLeft;
  Time lastEvent;  // when the stream last told something of the prompt
};

class JobProgress {
 public:
  virtual ~JobProgress() = default;

  // A leased request's run begins. `workflowId` is the workflow file the
  // request names ("" when none); `carriesWorkflow` tells that it sent the
  // workflow itself, which is then what runs.
  virtual void jobStarted(const std::string& requestId, const std::string& workflowId, bool carriesWorkflow) = 0;
  // The request's run reached `stage`; `ahead` counts only for queued.
  virtual void jobStage(const std::string& requestId, JobStage stage, std::size_t ahead = 0) = 0;
  // The run ended. `outcome` is what the body stored for delivery tells,
  // or nullptr when the run stopped without one (a lost lease, a failed
  // write): the request comes back later. A second call for the same
  // request with nullptr withdraws a body whose storing failed.
  virtual void jobEnded(const std::string& requestId, const JobOutcome* outcome) = 0;
  // What tells the job from others (its prompt, workflow, size, mode),
  // once the workflow is ready to be submitted.
  virtual void jobIdentified(const std::string& requestId, const JobIdentity& identity) {
    (void)requestId;
    (void)identity;
  }
  // The event stream told something of the request's running prompt.
  virtual void jobRunProgress(const std::string& requestId, const RunProgress& progress) {
    (void)requestId;
    (void)progress;
  }
  // A preview image of the running prompt (`imageType` "image/jpeg" or
  // "image/png"); the newest replaces the ones before.
  virtual void jobPreview(const std::string& requestId, const std::string& imageType, std::string image) {
    (void)requestId;
    (void)imageType;
    (void)image;
  }
};

// Tells `progress` (when set) about one stage; the callers' one-liner.
inline void reportStage(JobProgress* progress, const std::string& requestId, JobStage stage, std::size_t ahead = 0) {
  if (progress) progress->jobStage(requestId, stage, ahead);
}

// One run's start and end, for code with many ways out: begin() tells the
// start, stored() the outcome of the body about to be stored, unstored() that
// storing it failed after all, and the destructor an end without a result
// when begin() came and stored() did not.
class JobReport {
 public:
  explicit JobReport(JobProgress* progress) : progress_(progress) {}
  ~JobReport() {
    if (progress_ && begun_ && !ended_) progress_->jobEnded(requestId_, nullptr);
  }
  JobReport(const JobReport&) = delete;
  JobReport& operator=(const JobReport&) = delete;

  void begin(const std::string& requestId, const std::string& workflowId, bool carriesWorkflow) {
    if (!progress_) return;
    requestId_ = requestId;
    begun_ = true;
    progress_->jobStarted(requestId, workflowId, carriesWorkflow);
  }
  void stored(const JobOutcome& outcome) {
    if (!progress_ || !begun_ || ended_) return;
    ended_ = true;
    progress_->jobEnded(requestId_, &outcome);
  }
  void unstored() {
    if (progress_ && begun_) progress_->jobEnded(requestId_, nullptr);
  }

 private:
  JobProgress* progress_;
  std::string requestId_;
  bool begun_ = false;
  bool ended_ = false;
};

}  // namespace vantrel
