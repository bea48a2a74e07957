// The leased request record: one request as the bridge service leases it.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace vantrel {

struct BridgeRequest {
  std::string id;
  std::string kind;      // carried, not interpreted
  std::string taskId;    // carried, not interpreted
  std::string bridgeId;  // carried, not interpreted
  JsonMap payload;       // object, or null when absent
  std::string leaseToken;
  Time leaseExpiresAt;   // zero when absent
  JsonMap checkpoint;    // object, or null when absent
  // Why the payload was not read, when the poll left it out for its size
  // (it is then an empty object); never part of the record.
  std::string payloadRefusal;

  // Keys in declared order; `checkpoint` left out when it has no key; the
  // payload borrowed, not copied (write the record while the request lives); the
  // zero `leaseExpiresAt` written as 0001-01-01T00:00:00Z.
  JsonRecord toRecord() const;

  // Reads a decoded JSON object. Unknown keys are dropped, missing keys stay
  // empty. Fails when a key has the wrong kind (a number for `id`, say) or
  // `leaseExpiresAt` is not RFC 3339.
  static Result<BridgeRequest> fromJSON(const Json& value);
  // The same, moving the payload out of `value` instead of copying it.
  static Result<BridgeRequest> fromJSON(Json&& value);
};

}  // namespace vantrel
