#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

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
  std::mutex mu;  // guards everything below except callbacks
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  // Held while callbacks run and while one is unregistered, so a callback
  // never runs after its Subscription is gone.
  std::mutex callbackMu;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextCallback = 0;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    {
      std::lock_guard lock(callbackMu);
      auto fns = std::move(callbacks);
      callbacks.clear();
      for (auto& [id, fn] : fns) fn();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }

  bool doneLocked(Clock::time_point now) const { return cancelled || (deadline && now >= *deadline); }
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
  if (auto state = impl_->state.lock()) {
    std::lock_guard lock(state->callbackMu);
    state->callbacks.erase(impl_->id);
  }
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  bool parentCancelled;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancel();
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  std::lock_guard lock(child.state_->mu);
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->doneLocked(Clock::now());
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return errCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::sleep(Duration d) const {
  {
    std::unique_lock lock(state_->mu);
    Clock::time_point until = Clock::now() + d;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  }
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->doneLocked(Clock::now())) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

Context::Subscription Context::onCancel(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      std::lock_guard cbLock(state_->callbackMu);
      sub.impl_ = std::make_unique<Subscription::Impl>();
      sub.impl_->state = state_;
      sub.impl_->id = state_->nextCallback++;
      state_->callbacks.emplace(sub.impl_->id, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace vantrel
