// The execute requests in progress that the user may cancel on this
// computer (the status page's 取消 button), by request id.
//
// A run enters when it starts and leaves when it ends; cancel() runs the
// run's own stop (which cancels its context and marks it cancelled here)
// once. A cancelled request ends as a failed result saying so, stored and
// delivered like any other (durable/execute.cpp).
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the state, and a run's stop is called with it held, so a run that
// has left is never stopped.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "core/mutex.h"

namespace vantrel {

class JobCancels {
 public:
  enum class Answer {
    cancelling,        // the run is stopping now
    alreadyCancelled,  // asked before: nothing more to do
    finished,          // the run has ended (recently, on this worker)
    unknown,           // no such request here
  };

  Answer cancel(const std::string& requestId);

  void enter(const std::string& requestId, std::function<void()> stop);
  void leave(const std::string& requestId);

 private:
  static constexpr std::size_t kEndedKept = 100;
  struct Run {
    std::function<void()> stop;
    bool cancelled = false;
  };
  Mutex mu_;
  std::map<std::string, Run, std::less<>> runs_ VANTREL_GUARDED_BY(mu_);
  std::deque<std::string> ended_ VANTREL_GUARDED_BY(mu_);  // newest last
};

}  // namespace vantrel
