#include "durable/checkpoint.h"

#include <mutex>

namespace vantrel {

void PromptCheckpoint::setState(std::string state) {
  std::unique_lock lock(mu_);
  state_ = std::move(state);
}

void PromptCheckpoint::set(std::string promptId) {
  std::unique_lock lock(mu_);
  state_ = "submitted";
  promptId_ = std::move(promptId);
}

JsonMap PromptCheckpoint::get() const {
  std::string state, promptId;
  {
    std::shared_lock lock(mu_);
    state = state_;
    promptId = promptId_;
  }
  if (state.empty() && promptId.empty()) return nullptr;
  JsonMap out = JsonMap::object();
  if (!state.empty()) out["state"] = state;
  if (!promptId.empty()) out["promptId"] = promptId;
  return out;
}

}  // namespace vantrel
