#include "durable/renewal.h"

#include <algorithm>

#include "bridge/endpoints.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/clock.h"

namespace vantrel {

const Error& errLeaseExpired() {
  static const Error err("Bridge 租约已到期");
  return err;
}

namespace {

// The steady-clock moment at which the wall-clock `expiry` is reached.
Clock::time_point steadyAt(const Time& expiry) {
  auto remaining = platform::now().until(expiry);
  auto cap = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365));
  return Clock::now() + std::chrono::duration_cast<Duration>(std::clamp(remaining, -cap, cap));
}

bool expired(const Time& expiry) { return !platform::now().before(expiry); }

}  // namespace

void renewLeaseLoop(const Context& ctx, const PromptCheckpoint& checkpoint, const LeaseLostFn& onLeaseLost,
                    BridgeClient& bridge, const BridgeRequest& request) {
  Time expiry = request.leaseExpiresAt;
  if (expiry.isZero() || expired(expiry)) {
    onLeaseLost(errLeaseExpired());
    return;
  }
  const Duration period = intervals().leaseRenewal;
  Clock::time_point nextTick = Clock::now() + period;

  for (;;) {
    Clock::time_point expiryAt = steadyAt(expiry);
    if (!ctx.sleep(std::min(nextTick, expiryAt) - Clock::now())) return;  // cancelled
    if (expired(expiry)) {
      onLeaseLost(errLeaseExpired());
      return;
    }
    if (Clock::now() < nextTick) continue;

    // Ticks that fall during a slow attempt are not stored up: at most one
    // follows at once, then the period keeps its phase.
    nextTick += period;

    Context attempt = ctx.withDeadline(steadyAt(expiry));
    auto renewed = updateLease(attempt, bridge, checkpoint.get(), request);
    attempt.cancel();
    if (!renewed) {
      const Error& err = renewed.error();
      if (ctx.done()) return;
      if (leaseWasReplaced(err)) {
        onLeaseLost(err);
        return;
      }
      if (expired(expiry)) {
        onLeaseLost(join({errLeaseExpired(), err}));
        return;
      }
      logLine(vantrel::format("Vantrel 租约续期失败（请求 {}）：{}\n", request.id, err.message()));
    } else {
      if (!renewed->leaseExpiresAt.after(platform::now())) {
        onLeaseLost(errLeaseExpired());
        return;
      }
      expiry = renewed->leaseExpiresAt;
    }
    Clock::time_point now = Clock::now();
    if (nextTick < now) {
      Duration behind = now - nextTick;
      nextTick = now + (period - behind % period) - period;  // one pending tick, due now
    }
  }
}

LeaseRenewal::LeaseRenewal(const PromptCheckpoint& checkpoint, LeaseLostFn onLeaseLost, BridgeClient& bridge,
                           const BridgeRequest& request)
    : ctx_(Context::background().withCancel()) {
  // A lease that is already gone is reported before the caller goes on, so
  // no work can start under it.
  if (request.leaseExpiresAt.isZero() || expired(request.leaseExpiresAt)) {
    onLeaseLost(errLeaseExpired());
    return;
  }
  // The lease without the payload, which may be megabytes.
  BridgeRequest lease{.id = request.id,
                      .kind = request.kind,
                      .taskId = request.taskId,
                      .bridgeId = request.bridgeId,
                      .payload = {},
                      .leaseToken = request.leaseToken,
                      .leaseExpiresAt = request.leaseExpiresAt,
                      .checkpoint = {},
                      .payloadRefusal = {}};
  thread_ = std::thread([this, &checkpoint, onLeaseLost = std::move(onLeaseLost), &bridge,
                         lease = std::move(lease)] { renewLeaseLoop(ctx_, checkpoint, onLeaseLost, bridge, lease); });
}

void LeaseRenewal::stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel
