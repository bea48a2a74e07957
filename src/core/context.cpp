/*
 * Implements cancellation and deadlines as a tree of shared states. A derived Context is listed in
 * its parent by weak pointer, so a cancel travels down the tree while a parent keeps no child
 * alive. Cancelling marks the state, wakes its waiters, runs its callbacks and then cancels the
 * children. A deadline is only compared with the clock when someone asks or waits; its passing
 * runs no callbacks. Where a state's two locks are held together, mu is taken before callbackMu.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <vector>

#include "core/mutex.h"

namespace vantrel {

const Error& errCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& errDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

struct Context::State {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled VANTREL_GUARDED_BY(mu) = false;
  std::optional<Clock::time_point> deadline VANTREL_GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children VANTREL_GUARDED_BY(mu);

  // Held while callbacks run and while one is unregistered, so a callback
  // never runs after its Subscription is gone.
  Mutex callbackMu;
  std::map<std::uint64_t, std::function<void()>> callbacks VANTREL_GUARDED_BY(callbackMu);
  std::uint64_t nextCallback VANTREL_GUARDED_BY(callbackMu) = 0;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      // Later calls stop here, so the callbacks and children are handled once.
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    {
      MutexLock lock(callbackMu);
      auto fns = std::move(callbacks);
      callbacks.clear();
      // Runs with callbackMu held: a callback must not add or drop a subscription on this same
      // context, or it waits for a lock its own thread holds.
      for (auto& [id, fn] : fns) fn();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }

  bool doneLocked(Clock::time_point now) const VANTREL_REQUIRES(mu) {
    return cancelled || (deadline && now >= *deadline);
  }
};

struct Context::Subscription::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
};

Context::Subscription::Subscription() = default;
Context::Subscription::Subscription(Subscription&&) noexcept = default;

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));  // unregisters the previous callback
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!impl_) return;
  // The weak pointer lets a subscription outlive its context; then there is nothing left to
  // unregister.
  if (auto state = impl_->state.lock()) {
    MutexLock lock(state->callbackMu);
    state->callbacks.erase(impl_->id);
  }
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  bool parentCancelled;
  {
    MutexLock lock(state_->mu);
    MutexLock childLock(child->mu);  // nobody else knows the child yet
    child->deadline = state_->deadline;
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      // Drops children that are gone, so a long-lived parent's list does not grow with every
      // context ever derived from it.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  // Waits until both locks are released, because cancel() takes the child's mu itself.
  if (parentCancelled) child->cancel();
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  MutexLock lock(child.state_->mu);
  // A deadline can only move closer: with 5 s left on the parent, asking for 10 s keeps the 5 s.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  MutexLock lock(state_->mu);
  return state_->doneLocked(Clock::now());
}

std::optional<Error> Context::err() const {
  MutexLock lock(state_->mu);
  if (state_->cancelled) return errCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

Status Context::sleep(Duration d) const {
  {
    MutexLock lock(state_->mu);
    Clock::time_point until = Clock::now() + d;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    // Loops because a wait may wake without cause. A sleep of 10 s with 3 s left to the deadline
    // ends after 3 s, and err() then gives the deadline error.
    while (!state_->cancelled) {
      if (state_->cv.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
  }
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

void Context::wait() const {
  MutexLock lock(state_->mu);
  while (!state_->doneLocked(Clock::now())) {
    if (state_->deadline) {
      state_->cv.wait_until(lock.native(), *state_->deadline);
    } else {
      state_->cv.wait(lock.native());
    }
  }
}

Context::Subscription Context::onCancel(std::function<void()> fn) const {
  Subscription sub;
  {
    // Holding mu across the check and the registration closes the gap to cancel(): either the
    // callback is stored before the flag is set, or the flag is seen here.
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      MutexLock cbLock(state_->callbackMu);
      sub.impl_ = std::make_unique<Subscription::Impl>();
      sub.impl_->state = state_;
      sub.impl_->id = state_->nextCallback++;
      state_->callbacks.emplace(sub.impl_->id, std::move(fn));
      return sub;
    }
  }
  // Already cancelled: the callback runs at once on the caller's thread, with no lock held, and
  // the returned subscription is empty.
  fn();
  return sub;
}

}  // namespace vantrel
