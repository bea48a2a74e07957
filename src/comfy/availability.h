// Whether the ComfyUI at one address is running, as the worker last saw it.
//
// Users restart ComfyUI often (after installing a custom node or a model,
// after running out of memory), and it takes from seconds to a minute. A
// request leased meanwhile would fail at once; so the execute loop leases
// nothing while ComfyUI is known to be down, and a request that finds it
// down before its submission waits for it.
//
// The state comes from every probe (GET /system_stats: the heartbeat's,
// and the waits' below) and from the failures callers report. A transfer
// that failed without any answer marks ComfyUI down; any answer, even an
// error status, marks it up.
//
// Thread-safety: every member may be called from any thread; the state is
// an atomic, and probes run without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace vantrel {

class ComfyAvailability {
 public:
  using Probe = std::function<Status()>;
  using Observer = std::function<void(const Status& probe)>;

  // `probe` asks ComfyUI at `comfy` whether it runs (GET /system_stats, a
  // stand-in in tests); `onUnreachable`, when given, runs after a probe
  // that reached nobody.
  ComfyAvailability(std::string comfy, Probe probe, std::function<void()> onUnreachable = {});

  const std::string& address() const { return comfy_; }

  // Down only after a failure said so; unknown counts as not up.
  bool up() const { return state_.load() == State::up; }
  bool down() const { return state_.load() == State::down; }

  // Records the outcome of an exchange with ComfyUI (see above).
  void note(const Status& outcome);

  // Sees every exchange and probe that changed what is known: one that
  // marked ComfyUI down when it was not known to be down, and one that
  // answered after it was (the console and the page follow both at once,
  // not at the next probe; the local copies that found ComfyUI gone are
  // made once it is back). Set once, before any exchange.
  void setChangeObserver(Observer observer) { changeObserver_ = std::move(observer); }

  // One probe, recorded; its outcome. A probe that reaches nobody also
  // runs onUnreachable (the endpoint has its kept /object_info answer
  // fetched again: ComfyUI may come back with other custom nodes).
  Status probe();

  // Probes at once and then every comfyProbe interval until ComfyUI
  // answers (then {}), `ctx` ends (its error) or `limit` has passed (the
  // last probe's error). `observe`, when given, sees each probe's outcome.
  Status waitUntilUp(const Context& ctx, std::optional<Duration> limit = std::nullopt,
                     const Observer& observe = {});

 private:
  enum class State { unknown, up, down };
  void record(State now, const Status& outcome);
  std::string comfy_;
  Probe probe_;
  std::function<void()> onUnreachable_;
  Observer changeObserver_;
  std::atomic<State> state_{State::unknown};
};

// What one request's waits for ComfyUI have used up. A ComfyUI that keeps
// restarting answers between its refusals: the limit runs from the first
// refusal all the same, so the request's wait ends.
struct ComfyOutage {
  std::optional<Clock::time_point> since;  // the first refusal
  int returns = 0;                          // times ComfyUI answered again since
};

// For a request whose step before the submission failed with `err`: when
// ComfyUI does not answer a probe now, waits for it (up to comfyWaitLimit
// from the first refusal kept in `outage`, or from now without one) and
// returns {} once it answers, so the step can be tried again; otherwise
// returns `err` unchanged. After the limit the error says in words that
// ComfyUI is not running, or keeps stopping, and what to do. A cancelled
// `ctx` gives its error.
Status waitForComfyBeforeSubmission(const Context& ctx, ComfyAvailability& comfy, const Error& err,
                                    ComfyOutage* outage = nullptr);

}  // namespace vantrel
