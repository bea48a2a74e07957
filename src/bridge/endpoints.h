// The bridge service's poll, lease, result and heartbeat endpoints.
//
// Every call goes through BridgeClient::exchange, so failures the service
// reports come back as errors carrying a BridgeResponseError. None of these
// functions keeps state between calls; all may run on any thread at once.
// `ctx` cancels the exchange; the client's time limit bounds it.
#pragma once

#include <optional>
#include <string_view>

#include "bridge/cleanup.h"
#include "bridge/client.h"
#include "bridge/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace vantrel {

// Returned when a lease answer does not say accepted. One fixed value, so
// is() recognises it inside wrapped errors.
const Error& errLeaseNotAccepted();

struct LeaseResponse {
  bool accepted = false;
  Time leaseExpiresAt;  // the lease's new end; meaningful when accepted
};

// Leases the next request of `queue` ("execute" or "inspect"); nothing when
// the queue is empty. For "execute" with a clean-up source, the poll also
// names one acknowledged outbox item and, when the service confirms it,
// tells the source to forget it; a failure there fails the poll and the
// request of that answer is dropped (its lease runs out at the service).
Result<std::optional<BridgeRequest>> pollRequest(const Context& ctx, BridgeClient& bridge, OutboxCleanup* cleanup,
                                                 std::string_view queue);

// Confirms or renews the lease of `request`, storing `checkpoint` with the
// service when it is an object with at least one key. Errors of the
// exchange come back unchanged; an answer that does not say accepted gives
// errLeaseNotAccepted().
Result<LeaseResponse> updateLease(const Context& ctx, BridgeClient& bridge, const JsonMap& checkpoint,
                                  const BridgeRequest& request);

// Delivers a result body as it is; true when the service acknowledged it.
Result<bool> submitResult(const Context& ctx, BridgeClient& bridge, const JsonMap& body);

// submitResult up to three times, waiting intervals().resultRetryFirst and
// then resultRetrySecond between attempts. Stops at once when the lease was
// replaced. An answer without acknowledgement counts as a failed attempt
// ("Bridge 服务尚未确认结果"). Returns the last attempt's error.
Status submitResultWithRetry(const Context& ctx, BridgeClient& bridge, const JsonMap& body);

// Posts {"capabilities": capabilities} as the heartbeat; the answer's data
// is ignored.
Status sendHeartbeat(const Context& ctx, BridgeClient& bridge, const JsonMap& capabilities);

// True when `err` (or anything it wraps) says the lease has passed to
// someone else: errLeaseNotAccepted(), or a BridgeResponseError with status
// 409, 404 or 401.
bool leaseWasReplaced(const Error& err);

}  // namespace vantrel
