#include "durable/cancels.h"

#include <algorithm>

namespace vantrel {

JobCancels::Answer JobCancels::cancel(const std::string& requestId) {
  MutexLock lock(mu_);
  auto it = runs_.find(requestId);
  if (it == runs_.end()) {
    return std::find(ended_.begin(), ended_.end(), requestId) != ended_.end() ? Answer::finished : Answer::unknown;
  }
  if (it->second.cancelled) return Answer::alreadyCancelled;
  it->second.cancelled = true;
  it->second.stop();
  return Answer::cancelling;
}

void JobCancels::enter(const std::string& requestId, std::function<void()> stop) {
  MutexLock lock(mu_);
  runs_.insert_or_assign(requestId, Run{std::move(stop), false});
  std::erase(ended_, requestId);
}

void JobCancels::leave(const std::string& requestId) {
  MutexLock lock(mu_);
  runs_.erase(requestId);
  ended_.push_back(requestId);
  if (ended_.size() > kEndedKept) ended_.pop_front();
}

}  // namespace vantrel
