// A wake-up flag: one side notifies, the other waits for a notification or
// a timeout, whichever comes first. Notifications while nobody waits are
// kept (at most one), so none is lost between two waits.
#pragma once

#include <chrono>
#include <condition_variable>

#include "core/context.h"
#include "core/mutex.h"

namespace vantrel {

class Wakeup {
 public:
  void notify() {
    {
      MutexLock lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Waits up to `timeout`, for a notification, or until ctx ends. Returns
  // true when woken by a notification.
  //
  // The context's locks are never taken while mu_ is held: its
  // cancellation runs the callback below under a lock of its own, so
  // asking the context under mu_ would order the locks both ways.
  bool wait(const Context& ctx, Duration timeout) {
    auto until = Clock::now() + timeout;
    if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
    bool ended = false;  // under mu_
    auto sub = ctx.onCancel([this, &ended] {
      {
        MutexLock lock(mu_);
        ended = true;
      }
      cv_.notify_all();
    });
    MutexLock lock(mu_);
    while (!pending_ && !ended) {
      if (cv_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
    bool woken = pending_;
    pending_ = false;
    return woken;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ VANTREL_GUARDED_BY(mu_) = false;
};

}  // namespace vantrel
