// JSON exchanges in plain mode: the answer's HTTP status and whole body.
// (The bridge service's answer envelope is read in bridge/envelope.h.)
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"

namespace vantrel {

// A plain-mode answer with a status outside 2xx, for callers that read the
// server's own account of the failure. The error's message stays
// "HTTP %d: %.500s"; `body` holds at most the first 1 MiB of the answer.
struct HTTPStatusError {
  int statusCode = 0;
  std::string body;
};

// Largest JSON answer read: 128 MiB.
inline constexpr std::size_t kMaxJSONAnswer = 134217728;

using RequestDecorator = std::function<void(http::Request&)>;

// Sends `body` (when given) as compact JSON with "Accept: application/json"
// and returns the answer, whatever its status. A body over 128 MiB fails
// with "Bridge 服务响应超过 128MB".
Result<http::Response> exchangeJSON(const Context& ctx, http::Client& client, std::string_view method,
                                    const std::string& url, const Json* body, const RequestDecorator& decorate = {});

// exchangeJSON, then: a non-2xx status fails with "HTTP %d: %.500s" (an
// HTTPStatusError) and the whole body is decoded into *target (when given).
Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate = {});

// requestJSONContext in plain mode without decoding: the 2xx answer's body
// is stored into *text as it came, for callers that parse large answers
// their own way. Fails as requestJSONContext does.
Status requestTextContext(const Context& ctx, http::Client& client, const std::string& url, std::string* text);

}  // namespace vantrel
