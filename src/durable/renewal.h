// Lease renewal: keeps one running request's lease alive and reports, once,
// when it is gone.
#pragma once

#include <functional>
#include <thread>

#include "bridge/client.h"
#include "bridge/request.h"
#include "core/context.h"
#include "core/error.h"
#include "durable/checkpoint.h"

namespace vantrel {

// "Bridge 租约已到期": the reason given when a lease ran out.
const Error& errLeaseExpired();

using LeaseLostFn = std::function<void(const Error& reason)>;

// Renews `request`'s lease every leaseRenewal interval until `ctx` is
// cancelled, sending checkpoint.get() with each renewal. Calls onLeaseLost
// at most once, right before it returns, when the lease was refused, taken
// over or ran out; a cancellation ends it without a call. Each attempt's
// deadline is the current lease expiry. Runs on the calling thread.
void renewLeaseLoop(const Context& ctx, const PromptCheckpoint& checkpoint, const LeaseLostFn& onLeaseLost,
                    BridgeClient& bridge, const BridgeRequest& request);

// renewLeaseLoop on a task of its own, for the lease of `request` (its id,
// lease token and expiry are kept; its payload is not). stop() (also run by the destructor)
// cancels it and waits until it has ended, so after stop() returns no
// renewal happens and onLeaseLost is not called any more. `bridge` must
// outlive it.
class LeaseRenewal {
 public:
  LeaseRenewal(const PromptCheckpoint& checkpoint, LeaseLostFn onLeaseLost, BridgeClient& bridge,
               const BridgeRequest& request);
  ~LeaseRenewal() { stop(); }
  LeaseRenewal(const LeaseRenewal&) = delete;
  LeaseRenewal& operator=(const LeaseRenewal&) = delete;

  void stop();

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace vantrel
