/*
 * Tracks whether ComfyUI answers and holds a request back until it does. Outcomes reach record()
 * through note() or probe(); it swaps the atomic state and tells the observer about changes.
 * waitUntilUp repeats probe(), and waitForComfyBeforeSubmission builds on both, keeping its time
 * budget in the caller's ComfyOutage from one call to the next.
 */
#include "comfy/availability.h"

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "http/transport_error.h"

namespace vantrel {

namespace {

// "10 分钟", "30 秒": how long a wait lasted, for a sentence.
std::string spoken(Duration d) {
  // The cast drops fractions: 600 s reads "10 分钟", 90 s reads "90 秒", and 0.9 s reads "0 秒".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds >= 60 && seconds % 60 == 0) return vantrel::format("{} 分钟", seconds / 60);
  return vantrel::format("{} 秒", seconds);
}

}  // namespace

ComfyAvailability::ComfyAvailability(std::string comfy, Probe probe, std::function<void()> onUnreachable)
    : comfy_(std::move(comfy)), probe_(std::move(probe)), onUnreachable_(std::move(onUnreachable)) {}

void ComfyAvailability::record(State now, const Status& outcome) {
  // The exchange hands back the old state in one step, so of two threads reporting down together
  // just one sees the change. Going from unknown to up is no change; from unknown to down is.
  const State before = state_.exchange(now);
  const bool changed = now == State::down ? before != State::down : before == State::down;
  if (changed && changeObserver_) changeObserver_(outcome);
}

void ComfyAvailability::note(const Status& outcome) {
  record(!outcome && as<http::TransportFailure>(outcome.error()) ? State::down : State::up, outcome);
}

Status ComfyAvailability::probe() {
  Status outcome = probe_();
  // Any failed probe counts: a ComfyUI that answers /system_stats with an
  // error is still loading or broken, and cannot run a prompt either.
  record(outcome ? State::up : State::down, outcome);
  // When it answers again it may have restarted with other custom nodes.
  if (!outcome && http::peerUnreachable(outcome.error()) && onUnreachable_) onUnreachable_();
  return outcome;
}

Status ComfyAvailability::waitUntilUp(const Context& ctx, std::optional<Duration> limit, const Observer& observe) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    Status outcome = probe();
    if (observe) observe(outcome);
    if (outcome) return {};
    Duration pause = intervals().comfyProbe;
    if (limit) {
      // The limit is checked after a probe and the pause cut to what is left, so even a zero limit
      // gets one probe. With a 10 s limit, a 4 s interval and instant probes, they run at about 0,
      // 4, 8 and 10 s.
      const Duration left = start + *limit - Clock::now();
      if (left <= Duration::zero()) return outcome;
      pause = std::min(pause, left);
    }
    if (auto ok = ctx.sleep(pause); !ok) return ok;
  }
}

Status waitForComfyBeforeSubmission(const Context& ctx, ComfyAvailability& availability, const Error& err,
                                    ComfyOutage* outage) {
  if (!http::peerUnreachable(err)) return fail(err);
  const std::string& comfy = availability.address();
  // The failure may have been another host's (a reference download):
  // only a ComfyUI that does not answer now is waited for.
  if (availability.probe()) return fail(err);
  ComfyOutage single;
  ComfyOutage& seen = outage ? *outage : single;
  const Clock::time_point now = Clock::now();
  const bool again = seen.since.has_value();
  if (!again) seen.since = now;
  const Duration limit = intervals().comfyWaitLimit;
  // The budget is never refilled: with a limit of 10 minutes, a second refusal 4 minutes after the
  // first leaves 6, and one after 11 minutes leaves zero.
  const Duration left = std::max(Duration::zero(), *seen.since + limit - now);
  if (!again) {
    logLine(vantrel::format("Vantrel 无法连接 ComfyUI（{}），任务等它启动后再提交（最多等 {}）\n", comfy, spoken(limit)));
  } else if (left > Duration::zero()) {
    logLine(vantrel::format("Vantrel ComfyUI（{}）又无法连接了，任务再等它最多 {}\n", comfy, spoken(left)));
  }
  // With nothing left there is no further wait, and `err` itself supplies the reason quoted in the
  // messages below.
  Status waited = left > Duration::zero() ? availability.waitUntilUp(ctx, left) : fail(err);
  if (waited) {
    seen.returns++;
    return {};
  }
  // Checked before the messages are built, or a cancelled wait would be reported as ComfyUI not
  // running.
  if (auto cancelled = ctx.err()) return fail(*cancelled);
  if (seen.returns > 0) {
    return fail(vantrel::format(
        "ComfyUI 反复停止运行：从第一次无法连接 {} 起已过 {}，其间它恢复了 {} 次又停止（{}）；请查看 ComfyUI "
        "为什么反复重启，等它稳定运行后重新提交任务",
        comfy, spoken(limit), seen.returns, http::transportSentence(waited.error())));
  }
  return fail(vantrel::format(
      "ComfyUI 没有运行：等了 {}仍无法连接 {}（{}）；请启动 ComfyUI，等它加载完成（地址须与 --comfy 一致），"
      "然后重新提交任务",
      spoken(limit), comfy, http::transportSentence(waited.error())));
}

}  // namespace vantrel
