/*
 * Turns heartbeats, polls, lease renewals and result submissions into JSON exchanges through
 * BridgeClient, and decodes the answers that carry data. A failed exchange or an unreadable answer
 * returns early as an error. A refused lease inside an otherwise successful answer becomes an
 * error too, so callers can test it with leaseWasReplaced, as the result retry does to stop early.
 */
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

Result<PollAnswer> decodePollAnswer(Json& data) {
  PollAnswer answer;
  // The answer records' `data`: null or absent reads as all fields empty.
  FieldReader fields(data, "轮询应答");
  VANTREL_TRY(fields.flag("cleanupAcknowledged", answer.cleanupAcknowledged).status());
  // An absent or null request leaves the optional empty, which means a poll without work rather
  // than an error. The request is moved out, so `data` must not be read for it afterwards.
  if (Json* request = member(data, "request"); request && !request->is_null()) {
    answer.request = VANTREL_TRY(BridgeRequest::fromJSON(std::move(*request)));
  }
  return answer;
}

Result<LeaseResponse> decodeLeaseResponse(const Json& data) {
  LeaseResponse answer;
  FieldReader fields(data, "租约应答");
  VANTREL_TRY(fields.flag("accepted", answer.accepted).time("leaseExpiresAt", answer.leaseExpiresAt).status());
  return answer;
}

}  // namespace

Status sendHeartbeat(const Context& ctx, BridgeClient& bridge, const JsonMap& capabilities) {
  Json body = {{"capabilities", capabilities}};
  return bridge.exchange(ctx, "POST", kHeartbeatPath, &body, nullptr);
}

// One shared value: updateLease returns it and leaseWasReplaced compares against it, so a refusal
// is recognised without looking at its text.
const Error& errLeaseNotAccepted() {
  static const Error err("Bridge 租约续期未被接受");
  return err;
}

Result<std::optional<BridgeRequest>> pollRequest(const Context& ctx, BridgeClient& bridge, OutboxCleanup* cleanup,
                                                 std::string_view queue) {
  std::vector<std::pair<std::string, std::string>> query = {{"queue", std::string(queue)}};
  std::optional<CleanupItem> named;
  // Only the execute queue carries a clean-up. For any other queue `named` stays empty, and an
  // acknowledgement in the answer is then ignored.
  if (queue == "execute" && cleanup) {
    named = cleanup->cleanupCandidate();
    if (named) {
      query.emplace_back("cleanupRequestId", named->requestId);
      query.emplace_back("cleanupLeaseToken", named->leaseToken);
    }
  }

  std::string path = kPollPath + ("?" + http::encodeQuery(std::move(query)));
  Json data;
  // A payload too big to read still comes with the request's id and lease,
  // so the request gets a failed result instead of coming back forever.
  static constexpr std::string_view kPayload[] = {"data", "request", "payload"};
  AnswerReading reading{.leftOut = kPayload};
  VANTREL_TRY(bridge.exchange(ctx, "GET", path, nullptr, &data, &reading));
  PollAnswer answer = VANTREL_TRY(decodePollAnswer(data));
  // The limit is shown in whole megabytes: shifting right by 20 divides by 1048576, so 67108864
  // bytes would read as 64MB.
  if (reading.wasLeftOut && answer.request) {
    answer.request->payloadRefusal =
        vantrel::format("请求内容的结构过于复杂（解析后超过 {}MB），无法处理", kMaxTreeBytes >> 20);
  }
  // Confirms the very item sent in this query, not a newly chosen candidate, so the store can
  // compare the lease token the service saw with its current one.
  if (named && answer.cleanupAcknowledged) VANTREL_TRY(cleanup->confirmCleanup(*named));
  return std::move(answer.request);
}

Result<LeaseResponse> updateLease(const Context& ctx, BridgeClient& bridge, const JsonMap& checkpoint,
                                  const BridgeRequest& request) {
  Json body = Json::object();
  body["requestId"] = request.id;
  body["leaseToken"] = request.leaseToken;
  // A null or empty checkpoint is left out of the body, making the call a plain renewal.
  if (checkpoint.is_object() && !checkpoint.empty()) body["checkpoint"] = checkpoint;

  Json data;
  VANTREL_TRY(bridge.exchange(ctx, "POST", kLeasePath, &body, &data));
  LeaseResponse answer = VANTREL_TRY(decodeLeaseResponse(data));
  if (!answer.accepted) return fail(errLeaseNotAccepted());
  return answer;
}

// Keeps three outcomes apart: an error when the exchange or decoding fails, false when the service
// answered without acknowledging, and true when it has the result.
Result<bool> submitResult(const Context& ctx, BridgeClient& bridge, const JsonMap& body) {
  Json data;
  VANTREL_TRY(bridge.exchange(ctx, "POST", kResultPath, &body, &data));
  bool acknowledged = false;
  FieldReader fields(data, "结果应答");
  VANTREL_TRY(fields.flag("acknowledged", acknowledged).status());
  return acknowledged;
}

Status submitResultWithRetry(const Context& ctx, BridgeClient& bridge, const JsonMap& body) {
  const std::chrono::milliseconds waits[] = {intervals().resultRetryFirst, intervals().resultRetrySecond};
  Error last = errResultNotAcknowledged();
  // Three attempts with two waits between them; the last failure returns without sleeping, which
  // also keeps the index inside `waits`. A replaced lease ends the loop at once, since repeating
  // the same body cannot win it back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto acknowledged = submitResult(ctx, bridge, body);
    if (acknowledged && *acknowledged) return {};
    last = acknowledged ? errResultNotAcknowledged() : acknowledged.error();
    if (leaseWasReplaced(last)) return fail(last);
    if (attempt < 2) (void)ctx.sleep(waits[attempt]);
  }
  return fail(last);
}

bool leaseWasReplaced(const Error& err) {
  if (is(err, errLeaseNotAccepted())) return true;
  // Besides the refusal value, statuses 409, 404 and 401 count as a lost lease. Anything else,
  // such as a 500 or an error that is no BridgeResponseError, yields false and stays retryable.
  const BridgeResponseError* response = as<BridgeResponseError>(err);
  return response && (response->statusCode == 409 || response->statusCode == 404 || response->statusCode == 401);
}

}  // namespace vantrel
