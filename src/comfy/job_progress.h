// Where each execute request in progress stands, told by the code doing the
// work (durable execution, the ComfyUI run) to whatever shows it (the
// status page). Every call names its request, so runs side by side keep
// apart. Durable execution and the ComfyUI run receive a pointer; nullptr
// tells nobody.
//
// Thread-safety: an implementation may be told from several threads while
// others read it; the calls for one job come from one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "comfy/collect.h"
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
