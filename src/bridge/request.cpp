#include "bridge/request.h"

#include "core/format.h"

namespace vantrel {

namespace {

Status readText(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(vantrel::format("json: cannot unmarshal {} into field {} of type string", v->type_name(), key));
  out = v->get<std::string>();
  return {};
}

Status readObject(const Json& obj, const char* key, JsonMap& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return fail(vantrel::format("json: cannot unmarshal {} into field {} of type object", v->type_name(), key));
  out = *v;
  return {};
}

}  // namespace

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
  if (value.is_null()) return req;
  if (!value.is_object()) return fail(vantrel::format("json: cannot unmarshal {} into a request", value.type_name()));
  for (auto st : {readText(value, "id", req.id), readText(value, "kind", req.kind), readText(value, "taskId", req.taskId),
                  readText(value, "bridgeId", req.bridgeId), readText(value, "leaseToken", req.leaseToken),
                  readObject(value, "payload", req.payload), readObject(value, "checkpoint", req.checkpoint)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (const Json* v = member(value, "leaseExpiresAt"); v && !v->is_null()) {
    if (!v->is_string()) return fail("json: leaseExpiresAt is not a date-time text");
    auto t = Time::parse(v->get_ref<const std::string&>());
    if (!t) return std::unexpected(t.error());
    req.leaseExpiresAt = *t;
  }
  return req;
}

}  // namespace vantrel
