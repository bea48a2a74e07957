// Cancellation and deadlines.
//
// A Context is a cheap handle to shared cancellation state. Derived contexts
// are cancelled with their parent and can only shorten the deadline. Every
// call that may wait takes a Context first: sleeps return at once on
// cancellation, and HTTP transfers poll done() or subscribe with onCancel()
// to abort in flight.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace vantrel {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The error of a cancelled context.
const Error& errCanceled();
// The error of a context whose deadline has passed.
const Error& errDeadlineExceeded();

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that is cancelled with this context, or by its own cancel().
  Context withCancel() const;
  // A child with a deadline no later than this context's.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Cancels this context and every context derived from it. Idempotent.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // errCanceled() or errDeadlineExceeded() once done; nothing before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d`, or less when the context ends first; then returns err().
  Status sleep(Duration d) const;
  // Waits until the context ends.
  void wait() const;

  // Calls `fn` once when the context is cancelled (from the cancelling
  // thread), or at once if it already is. Deadlines do not trigger it: code
  // that waits on I/O bounds its own waits by deadline(). The callback is
  // unregistered when the returned handle is destroyed.
  class Subscription {
   public:
    Subscription();
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vantrel
