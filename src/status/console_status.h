// Console lines that follow states, not failures. The loops meet the same
// failure every few seconds (the bridge service or ComfyUI down, a refused
// token); the user needs one line when something changes and what to do
// about it, not a line per attempt.
//
// - The bridge service unreachable (a transfer failed before any answer)
//   and the token refused (HTTP 401 or 403) are states: one line when the
//   state begins, one when it ends, nothing from the loops meanwhile.
// - ComfyUI unreachable, as the heartbeat's probe sees it: the same.
// - Any other failure of a loop is printed once; the same line again from
//   the same loop is counted and summarised ("同样的错误又出现 N 次") at most
//   once per repeatSummary interval. A success of the loop starts afresh.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the state, and lines are written while it is held so they come
// out in the order of the changes.
#pragma once

#include <functional>
#include <map>
#include "core/mutex.h"
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/context.h"

namespace vantrel {

class ConsoleStatus {
 public:
  using Describe = std::function<std::string(const Error&)>;

  // Lines go to logLine().
  ConsoleStatus() = default;

  // One exchange of the loop `source` with the bridge service at `server`.
  // `describe` makes the loop's own line (ending in "\n") for a failure
  // that is not a state of the service.
  void bridgeOutcome(std::string_view source, const std::string& server, const Status& outcome,
                     const Describe& describe);

  // The outcome of one availability probe of ComfyUI at `address`.
  void comfyOutcome(const std::string& address, const Status& probe);

  // A loop's own failure line (ending in "\n"), or nothing when it
  // succeeded.
  void loopOutcome(std::string_view source, const std::optional<std::string>& failureLine);

  // Forgets every state, as at process start (tests running loops in one
  // process).
  void reset();

 private:
  enum class Bridge { unknown, reachable, unreachable, tokenRefused };
  enum class Comfy { unknown, reachable, unreachable };
  struct Repeats {
    std::string line;
    int pending = 0;  // repeats not yet told
    Clock::time_point lastTold{};
  };

  void repeatable(std::string_view source, const std::string& line) VANTREL_REQUIRES(mu_);

  Mutex mu_;
  Bridge bridge_ VANTREL_GUARDED_BY(mu_) = Bridge::unknown;
  Comfy comfy_ VANTREL_GUARDED_BY(mu_) = Comfy::unknown;
  std::map<std::string, Repeats, std::less<>> repeats_ VANTREL_GUARDED_BY(mu_);  // by source
};

// The worker's one instance, shared by its loops.
ConsoleStatus& consoleStatus();

// The sentence that tells why a transfer failed (the innermost error that
// carries a transport failure), or the whole message when it was no
// transfer failure.
std::string transportSentence(const Error& err);

}  // namespace vantrel
