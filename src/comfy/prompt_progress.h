// Following one prompt through ComfyUI's events: which node runs, how many
// are done of how many, the sampler's steps, the share done and the time
// left at the steps' pace (RunProgress).
//
// Pure bookkeeping: the caller hands it each event with the time it came.
// Not thread-safe; one thread (the event stream's) feeds it.
#pragma once

#include <map>
#include <set>
#include <string>

#include "comfy/events.h"
#include "comfy/job_progress.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"

namespace vantrel {

class PromptProgress {
 public:
  // `prompt` is the API prompt as submitted (node id to {class_type, _meta,
  // inputs}); null when it is not known here, as for a run resumed after a
  // restart: then nodes are told by id alone and there is no total.
  explicit PromptProgress(const Json* prompt);

  // Takes one event of the prompt, which came at `at` (`wallAt` on the
  // wall clock). Previews change nothing here.
  void take(const ComfyEvent& event, Clock::time_point at, const Time& wallAt);

  const RunProgress& current() const { return current_; }

 private:
  struct Node {
    std::string nodeClass;
    std::string title;
  };
  // Node `id` runs now: the one before it is done.
  void enter(const std::string& id, const std::string& shownId);
  void finish(const std::string& id);
  void update(Clock::time_point at);

  std::map<std::string, Node, std::less<>> nodes_;  // the prompt's
  bool known_ = false;
  std::set<std::string, std::less<>> cached_;
  std::set<std::string, std::less<>> done_;
  std::string running_;
  // The pace of the running node's steps: its first step seen, and when.
  std::optional<std::pair<double, Clock::time_point>> firstStep_;
  RunProgress current_;
};

}  // namespace vantrel
