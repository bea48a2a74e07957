// The state of one request's ComfyUI submission, shared by the executing
// thread (writer) and its lease renewal task (reader).
#pragma once

#include <shared_mutex>
#include <string>

#include "core/json.h"

namespace vantrel {

class PromptCheckpoint {
 public:
  PromptCheckpoint() = default;
  PromptCheckpoint(std::string state, std::string promptId) : state_(std::move(state)), promptId_(std::move(promptId)) {}

  void setState(std::string state);
  // State "submitted" with the prompt id.
  void set(std::string promptId);
  // {state, promptId} with the empty ones left out; null when both are empty
  // (a lease update then carries no checkpoint).
  JsonMap get() const;

 private:
  mutable std::shared_mutex mu_;  // guards both texts
  std::string state_;
  std::string promptId_;
};

}  // namespace vantrel
