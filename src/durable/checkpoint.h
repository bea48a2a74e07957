// The state of one request's ComfyUI submission, shared by the executing
// thread (writer) and its lease renewal task (reader).
#pragma once

#include <string>

#include "core/json.h"
#include "core/mutex.h"

namespace vantrel {

class PromptCheckpoint {
 public:
  PromptCheckpoint() = default;
  PromptCheckpoint(std::string state, std::string promptId) : state_(std::move(state)), promptId_(std::move(promptId)) {}

  void setState(std::string state);
  // State "submitted" with the prompt id.
  void set(std::string promptId);
  // Neither state nor prompt id: the prompt was given up, and the next
  // submission starts afresh.
  void withdraw();
  // {state, promptId} with the empty ones left out; null when both are empty
  // (a lease update then carries no checkpoint).
  JsonMap get() const;

 private:
  mutable SharedMutex mu_;
  std::string state_ VANTREL_GUARDED_BY(mu_);
  std::string promptId_ VANTREL_GUARDED_BY(mu_);
};

}  // namespace vantrel
