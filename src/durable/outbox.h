// The outbox loop: delivering stored results to the bridge service, and
// forgetting the job records of requests whose result is stored.
#pragma once

#include <functional>
#include <string>

#include "bridge/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/wakeup.h"
#include "store/store.h"

namespace vantrel {

// Removes the job records of requests whose result is already stored.
void prepareRecovery(RecoveryStore& store);

// Told the outcome of every result delivery that got an answer or failed to
// reach the bridge service, with the line that describes a failure (ending
// in "\n"). Without one, failure lines go to logLine(); the worker's
// console prints a bridge service that stays down once instead of per pass.
using DeliveryReport = std::function<void(const Status& outcome, const std::string& failureLine)>;

// One pass over the outbox: delivers pending results one at a time and
// records the bridge service's answers.
void outboxPass(BridgeClient& bridge, RecoveryStore& store, const DeliveryReport& report = {});

// Passes until ctx ends: the first at once, then one after each pause of
// intervals().outboxPass, or as soon as `resultStored` is notified.
void outboxLoop(const Context& ctx, BridgeClient& bridge, RecoveryStore& store, Wakeup* resultStored,
                const DeliveryReport& report = {});

}  // namespace vantrel
