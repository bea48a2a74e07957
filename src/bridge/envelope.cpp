/*
 * Turns an HTTP answer of the bridge into its data or a typed error. requestBridgeJSON runs the
 * exchange, whose own failure returns at once, and hands the response to readBridgeAnswer, which
 * parses the body, reads the envelope fields and only then judges success. The caller's target is
 * written on success alone. tokenRefusal is asked afterwards, about an error that came out of this
 * path.
 */
#include "bridge/envelope.h"

#include <optional>

#include "core/format.h"

namespace vantrel {

namespace {

struct Envelope {
  Json code;  // null when absent
  const Json* data = nullptr;
  std::string msg;
  std::string error;
};

// Reads the envelope fields out of a parsed body. nullopt when the body is
// not an envelope: not an object, or msg/error not text.
std::optional<Envelope> readEnvelope(const Json& body) {
  Envelope env;
  // A body of JSON null passes as an empty envelope, so a 500 with it is reported as "Bridge 服务
  // HTTP 500" and not as an answer that is not JSON.
  if (body.is_null()) return env;
  if (!body.is_object()) return std::nullopt;
  if (const Json* code = member(body, "code")) env.code = *code;
  env.data = member(body, "data");
  for (auto [key, out] : {std::pair{"msg", &env.msg}, std::pair{"error", &env.error}}) {
    const Json* v = member(body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  return env;
}

}  // namespace

Status readBridgeAnswer(http::Response response, Json* target, AnswerReading* reading) {
  auto notJSON = [&] { return fail(vantrel::format("Bridge 服务返回非 JSON：HTTP {}", response.status)); };
  auto parsed = parseJSON(response.body, {.maxTreeBytes = kMaxTreeBytes});
  if (!parsed && is(parsed.error(), errJSONTreeTooLarge()) && reading && !reading->leftOut.empty()) {
    // The tree of the first read went with its failure.
    parsed = parseJSON(response.body, {.maxTreeBytes = kMaxTreeBytes, .leftOut = reading->leftOut});
    // Whatever else the answer holds fitted, so what was left out is what
    // did not.
    if (parsed) reading->wasLeftOut = true;
  }
  // The swap gives the buffer back, where clear() could keep its capacity. It must stay below the
  // second parse, which reads the same text again.
  std::string().swap(response.body);
  if (!parsed && is(parsed.error(), errJSONTreeTooLarge())) {
    return fail(vantrel::format("Bridge 服务响应解析后超过 {}MB", kMaxTreeBytes >> 20));
  }
  if (!parsed) return notJSON();
  auto env = readEnvelope(*parsed);
  if (!env) return notJSON();

  // Both tests are needed: HTTP 200 with code 7 is a failure, and its error keeps status 200
  // beside code 7.
  bool success = response.status >= 200 && response.status <= 299 && numberValue(env->code) == 0;
  if (!success) {
    std::string fallback = vantrel::format("Bridge 服务 HTTP {}", response.status);
    std::string message = firstNonEmpty({env->msg, env->error, fallback});
    return fail(Error::withDetail(BridgeResponseError{response.status, message, numberValue(env->code)}, message));
  }
  // Missing or null data leaves *target as the caller had it, so a reused target still holds its
  // earlier value.
  if (Json* data = member(*parsed, "data"); target && data && !data->is_null()) *target = std::move(*data);
  return {};
}

const BridgeResponseError* tokenRefusal(const Error& err) {
  const BridgeResponseError* response = as<BridgeResponseError>(err);
  if (!response) return nullptr;
  for (double refused : {401.0, 403.0}) {
    if (response->statusCode == refused || response->code == refused) return response;
  }
  return nullptr;
}

Status requestBridgeJSON(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                         const Json* body, Json* target, const RequestDecorator& decorate, AnswerReading* reading) {
  auto response = exchangeJSON(ctx, client, method, url, body, decorate);
  if (!response) return std::unexpected(response.error());
  return readBridgeAnswer(std::move(*response), target, reading);
}

}  // namespace vantrel
