// The bridge service's answer envelope and its authenticated JSON exchange.
//
// Every answer of the service is an object {code, data, msg, error}: success
// needs a 2xx status and code 0, and then `data` is the answer; anything
// else is a failure the service reports, carried as a BridgeResponseError.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"
#include "http/json_request.h"

namespace vantrel {

// A failure the bridge service reported. The error's message is `message`.
struct BridgeResponseError {
  int statusCode = 0;
  std::string message;
  double code = 0;  // the envelope's code as numberValue reads it
};

// The service's refusal of the token, when `err` (or anything it wraps) is
// one: a BridgeResponseError with HTTP status 401 or 403, or with that code
// in the envelope, as a service that answers every call with 200 tells it.
// Null otherwise.
const BridgeResponseError* tokenRefusal(const Error& err);

// How an answer's text becomes a tree. The tree may take kMaxTreeBytes
// (a few MB of small objects would otherwise take hundreds of MB); past
// that the answer fails with "Bridge 服务响应解析后超过 24MB", unless
// `leftOut` names a value, by its keys from the envelope's top, that may be
// read as empty instead. The answer is then read once more without it, and
// `wasLeftOut` is set.
struct AnswerReading {
  std::span<const std::string_view> leftOut;
  bool wasLeftOut = false;
};

// Reads an answer as a bridge envelope. Success stores `data` (when present
// and not null) into *target; a reported failure is a BridgeResponseError
// whose message is the first non-blank of msg, error and "Bridge 服务 HTTP
// %d"; a body that is no envelope fails with "Bridge 服务返回非 JSON：HTTP %d".
// The body is let go once parsed, and `data` moved, not copied: a poll
// answer may carry megabytes of canvas.
Status readBridgeAnswer(http::Response response, Json* target, AnswerReading* reading = nullptr);

// exchangeJSON with `client`, its answer read by readBridgeAnswer.
Status requestBridgeJSON(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                         const Json* body, Json* target, const RequestDecorator& decorate = {},
                         AnswerReading* reading = nullptr);

}  // namespace vantrel
