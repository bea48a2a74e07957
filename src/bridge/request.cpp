#include "bridge/request.h"

#include <utility>

#include "core/json_fields.h"

namespace vantrel {

JsonRecord BridgeRequest::toRecord() const {
  JsonRecord r;
  r.field("id", id).field("kind", kind).field("taskId", taskId).field("bridgeId", bridgeId);
  // Borrowed, not copied: the record is written while the request is at
  // hand, and a payload may be megabytes.
  if (payload.is_object()) {
    r.borrowed("payload", payload);
  } else {
    r.field("payload", nullptr);
  }
  r.field("leaseToken", leaseToken)
      .field("leaseExpiresAt", leaseExpiresAt.format());
  if (checkpoint.is_object() && !checkpoint.empty()) r.field("checkpoint", checkpoint);
  return r;
}

Result<BridgeRequest> BridgeRequest::fromJSON(const Json& value) {
  BridgeRequest req;
  FieldReader fields(value, "请求");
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

namespace vantrel {

Result<BridgeRequest> BridgeRequest::fromJSON(Json&& value) {
  // The reader copies what it reads: an empty object stands in for the
  // payload while it checks the rest, and the payload itself is moved.
  Json payload;
  if (Json* sent = member(value, "payload"); sent && sent->is_object()) {
    payload = std::move(*sent);
    *sent = Json::object();
  }
  BridgeRequest req = VANTREL_TRY(fromJSON(std::as_const(value)));
  if (payload.is_object()) req.payload = std::move(payload);
  return req;
}

}  // namespace vantrel
