#include "durable/checkpoint.h"

namespace vantrel {

void PromptCheckpoint::setState(std::string state) {
  WriterLock lock(mu_);
  state_ = std::move(state);
}

void PromptCheckpoint::withdraw() {
  WriterLock lock(mu_);
  state_.clear();
  promptId_.clear();
}

void PromptCheckpoint::set(std::string promptId) {
  WriterLock lock(mu_);
  state_ = "submitted";
  promptId_ = std::move(promptId);
}

JsonMap PromptCheckpoint::get() const {
  std::string state, promptId;
  {
    // Only the copying holds the lock; the JSON is built after its release.
    ReaderLock lock(mu_);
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
