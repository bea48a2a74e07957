#include "bridge/request.h"

#include "core/json_fields.h"

namespace vantrel {

JsonRecord BridgeRequest::toRecord() const {
  JsonRecord r;
  r.field("id", id)
      .field("kind", kind)
      .field("taskId", taskId)
      .field("bridgeId", bridgeId)
      .field("payload", payload.is_object() ? payload : Json(nullptr))
      .field("leaseToken", leaseToken)
      .field("leaseExpiresAt", leaseExpiresAt.format());
  if (checkpoint.is_object() && !checkpoint.empty()) r.field("checkpoint", checkpoint);
  return r;
}

Result<BridgeRequest> BridgeRequest::fromJSON(const Json& value) {
  BridgeRequest req;
  FieldReader fields(value, "a request");
  fields.text("id", req.id)
      .text("kind", req.kind)
      .text("taskId", req.taskId)
      .text("bridgeId", req.bridgeId)
      .text("leaseToken", req.leaseToken)
      .object("payload", req.payload)
      .object("checkpoint", req.checkpoint)
      .time("leaseExpiresAt", req.leaseExpiresAt);
  if (!fields.status()) return std::unexpected(fields.status().error());
  return req;
}

}  // namespace vantrel
