// The snapshot of ConsoleStatus that /status.json gives, and what only the
// page needs: the setup, the offered workflows, ComfyUI's own details.
#include <utility>

#include "core/format.h"
#include "platform/clock.h"
#include "status/console_status.h"

namespace vantrel {

namespace {

// A zero time means the state has never been noted, and gives an empty Json value instead of a
// formatted zero date.
Json since(const Time& t) { return t.isZero() ? Json() : Json(t.format()); }

// The answer stays small whatever waits: the first results waiting for
// delivery (the rest counted), and the beginning of long names and texts.
constexpr std::size_t kShownPending = 50;
constexpr std::size_t kShownDetail = 500;  // characters

}  // namespace

void ConsoleStatus::configure(Setup setup) {
  MutexLock lock(mu_);
  setup_ = std::move(setup);
}

void ConsoleStatus::workflowsOffered(const Json& workflows) {
  Json offered = Json::array();
  if (workflows.is_array()) {
    for (const Json& w : workflows) {
      offered.push_back({{"workflowId", shownText(stringValue(w, "workflowId"), JobBoard::kShownName)},
                         {"title", shownText(stringValue(w, "title"), JobBoard::kShownName)}});
    }
  }
  MutexLock lock(mu_);
  workflows_ = std::move(offered);
}

void ConsoleStatus::refreshComfyDetails(const Context& ctx, ComfyEndpoint& comfy, Duration maxAge, Duration limit) {
  {
    MutexLock lock(mu_);
    // Checked before the age: while a first request is still out, `comfyAsked_` is unset and could
    // not hold back a second caller.
    if (comfyAsking_) return;
    // With a `maxAge` of 10 s, a call 4 s after the last answer returns here and the page keeps
    // the details it has.
    if (comfyAsked_ && Clock::now() - *comfyAsked_ < maxAge) return;
    comfyAsking_ = true;
  }
  // No lock while ComfyUI answers; the flag keeps other callers out.
  auto answer = askComfySystem(ctx.withTimeout(limit), comfy);
  MutexLock lock(mu_);
  comfyAsking_ = false;
  // Stamped once the call is over, and for failures too, so a ComfyUI that does not answer is also
  // asked at most once per `maxAge`. This clock measures the interval; the next line keeps the
  // time the page shows.
  comfyAsked_ = Clock::now();
  comfySystemAt_ = platform::now();
  if (answer) {
    comfySystem_ = std::move(*answer);
    comfySystemError_.clear();
  } else {
    // Old version and queue figures must not stand beside the new error.
    comfySystem_.reset();
    comfySystemError_ = transportSentence(answer.error());
  }
}

Json ConsoleStatus::bridgeJSON() {
  const char* state = bridge_ == Bridge::reachable      ? "connected"
                      : bridge_ == Bridge::unreachable  ? "unreachable"
                      : bridge_ == Bridge::tokenRefused ? "tokenRefused"
                                                        : "unknown";
  Json out = {{"address", setup_.server}, {"state", state}, {"since", since(bridgeSince_)}};
  if (!bridgeDetail_.empty()) out["detail"] = shownText(bridgeDetail_, kShownDetail);
  // A service that takes requests but answers none is no more connected
  // than one that is down, and the user should see it long before the
  // exchange's 70 s run out.
  const Duration waited = bridgeWait_ && bridge_ != Bridge::unreachable ? bridgeWait_() : Duration::zero();
  if (waited > kBridgeSilence) {
    out["state"] = "unresponsive";
    out["detail"] = vantrel::format("已经 {} 秒没有回应", std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    out["advice"] = kBridgeSilentAdvice;
    return out;
  }
  if (bridge_ == Bridge::unreachable) out["advice"] = kBridgeDownAdvice;
  if (bridge_ == Bridge::tokenRefused) out["advice"] = kTokenAdvice;
  return out;
}

Json ConsoleStatus::comfyJSON() {
  const char* state = comfy_ == Comfy::reachable     ? "reachable"
                      : comfy_ == Comfy::unreachable ? "unreachable"
                                                     : "unknown";
  Json out = {{"address", setup_.comfy}, {"state", state}, {"since", since(comfySince_)}};
  if (!comfyDetail_.empty()) out["detail"] = shownText(comfyDetail_, kShownDetail);
  if (!comfyFound_.empty()) out["found"] = comfyFound_;
  if (comfy_ == Comfy::unreachable) out["advice"] = kComfyDownAdvice;
  if (comfySystem_) {
    out["version"] = comfySystem_->version;
    out["device"] = comfySystem_->device;
    out["queueRunning"] = comfySystem_->running;
    out["queuePending"] = comfySystem_->pending;
  }
  if (!comfySystemAt_.isZero()) out["detailsAt"] = comfySystemAt_.format();
  if (!comfySystemError_.empty()) out["detailsError"] = shownText(comfySystemError_, kShownDetail);
  return out;
}

Json ConsoleStatus::snapshot(const std::vector<std::string>& pendingResults) {
  std::set<std::string, std::less<>> pending(pendingResults.begin(), pendingResults.end());
  Json jobs = jobs_.toJSON(pending);
  Json waiting = Json::array();
  for (std::size_t i = 0; i < pendingResults.size() && i < kShownPending; ++i) {
    waiting.push_back({{"requestId", shownText(pendingResults[i], JobBoard::kShownName)}});
  }
  MutexLock lock(mu_);
  Json out = {{"version", setup_.version},
          {"dataFolder", setup_.dataFolder},
          {"now", platform::now().format()},
          {"bridge", bridgeJSON()},
          {"comfy", comfyJSON()},
          {"job", std::move(jobs["job"])},
          {"recentJobs", std::move(jobs["recentJobs"])},
          {"pendingResults", std::move(waiting)},
          {"workflows", workflows_},
          {"autostart", autostart_ ? Json(*autostart_) : Json()}};
  if (pendingResults.size() > kShownPending) out["pendingResultsLeftOut"] = pendingResults.size() - kShownPending;
  return out;
}

}  // namespace vantrel
