#include "bridge/endpoints.h"

#include <utility>
#include <vector>

#include "bridge/envelope.h"
#include "core/format.h"
#include "core/intervals.h"
#include "core/json_fields.h"
#include "http/url.h"

namespace vantrel {

namespace {

constexpr const char* kPollPath = "/api/bridge/comfy/poll";
constexpr const char* kLeasePath = "/api/bridge/comfy/lease";
constexpr const char* kResultPath = "/api/bridge/comfy/result";
constexpr const char* kHeartbeatPath = "/api/bridge/comfy/heartbeat";

const Error& errResultNotAcknowledged() {
  static const Error err("Bridge 服务尚未确认结果");
  return err;
}

struct PollAnswer {
  std::optional<BridgeRequest> request;
  bool cleanupAcknowledged = false;
};

Result<PollAnswer> decodePollAnswer(const Json& data) {
  PollAnswer answer;
  // The answer records' `data`: null or absent reads as all fields empty.
  FieldReader fields(data, "a poll answer");
  if (!fields.flag("cleanupAcknowledged", answer.cleanupAcknowledged).status()) {
    return std::unexpected(fields.status().error());
  }
  if (const Json* request = member(data, "request"); request && !request->is_null()) {
    auto decoded = BridgeRequest::fromJSON(*request);
    if (!decoded) return std::unexpected(decoded.error());
    answer.request = std::move(*decoded);
  }
  return answer;
}

Result<LeaseResponse> decodeLeaseResponse(const Json& data) {
  LeaseResponse answer;
  FieldReader fields(data, "a lease answer");
  fields.flag("accepted", answer.accepted).time("leaseExpiresAt", answer.leaseExpiresAt);
  if (!fields.status()) return std::unexpected(fields.status().error());
  return answer;
}

}  // namespace

Status sendHeartbeat(const BridgeOptions& options, const JsonMap& capabilities) {
  Json body = {{"capabilities", capabilities}};
  return requestBridgeJSONContext(Context::background(), "POST", options.server + kHeartbeatPath, &body, options,
                                  nullptr);
}

const Error& errLeaseNotAccepted() {
  static const Error err("Bridge 租约续期未被接受");
  return err;
}

Result<std::optional<BridgeRequest>> pollRequest(const BridgeOptions& options, OutboxCleanup* cleanup,
                                                 std::string_view queue) {
  std::vector<std::pair<std::string, std::string>> query = {{"queue", std::string(queue)}};
  std::optional<CleanupItem> named;
  if (queue == "execute" && cleanup) {
    named = cleanup->cleanupCandidate();
    if (named) {
      query.emplace_back("cleanupRequestId", named->requestId);
      query.emplace_back("cleanupLeaseToken", named->leaseToken);
    }
  }

  std::string url = options.server + kPollPath + "?" + http::encodeQuery(std::move(query));
  Json data;
  if (auto st = requestBridgeJSONContext(Context::background(), "GET", url, nullptr, options, &data); !st) {
    return std::unexpected(st.error());
  }
  auto answer = decodePollAnswer(data);
  if (!answer) return std::unexpected(answer.error());

  if (named && answer->cleanupAcknowledged) {
    if (auto st = cleanup->confirmCleanup(*named); !st) return std::unexpected(st.error());
  }
  return std::move(answer->request);
}

Result<LeaseResponse> updateLease(const Context& ctx, const JsonMap& checkpoint, const BridgeOptions& options,
                                  const BridgeRequest& request) {
  Json body = Json::object();
  body["requestId"] = request.id;
  body["leaseToken"] = request.leaseToken;
  if (checkpoint.is_object() && !checkpoint.empty()) body["checkpoint"] = checkpoint;

  Json data;
  if (auto st = requestBridgeJSONContext(ctx, "POST", options.server + kLeasePath, &body, options, &data); !st) {
    return std::unexpected(st.error());
  }
  auto answer = decodeLeaseResponse(data);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->accepted) return fail(errLeaseNotAccepted());
  return *answer;
}

Result<bool> submitResult(const BridgeOptions& options, const JsonMap& body) {
  Json data;
  if (auto st = requestBridgeJSONContext(Context::background(), "POST", options.server + kResultPath, &body, options,
                                         &data);
      !st) {
    return std::unexpected(st.error());
  }
  bool acknowledged = false;
  FieldReader fields(data, "a result answer");
  if (!fields.flag("acknowledged", acknowledged).status()) return std::unexpected(fields.status().error());
  return acknowledged;
}

Status submitResultWithRetry(const BridgeOptions& options, const JsonMap& body) {
  const std::chrono::milliseconds waits[] = {intervals().resultRetryFirst, intervals().resultRetrySecond};
  Error last = errResultNotAcknowledged();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto acknowledged = submitResult(options, body);
    if (acknowledged && *acknowledged) return {};
    last = acknowledged ? errResultNotAcknowledged() : acknowledged.error();
    if (leaseWasReplaced(last)) return fail(last);
    if (attempt < 2) (void)Context::background().sleep(waits[attempt]);
  }
  return fail(last);
}

bool leaseWasReplaced(const Error& err) {
  if (is(err, errLeaseNotAccepted())) return true;
  const BridgeResponseError* response = as<BridgeResponseError>(err);
  return response && (response->statusCode == 409 || response->statusCode == 404 || response->statusCode == 401);
}

}  // namespace vantrel
