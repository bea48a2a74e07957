// JSON exchanges: bridge envelope mode and plain mode.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/options.h"
#include "http/client.h"

namespace vantrel {

// A failure the bridge service reported. The error's message is `message`.
struct BridgeResponseError {
  int statusCode = 0;
  std::string message;
};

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

// Sends `body` (when given) as compact JSON and reads the answer. With a
// client whose config has bridgeEnvelope set, the answer must be a bridge
// envelope: success needs a 2xx status and code 0; a failure is a
// BridgeResponseError; on success `data` (when present and not null) is
// stored into *target. Otherwise a non-2xx status fails with
// "HTTP %d: %.500s" (an HTTPStatusError) and the whole body is decoded into
// *target.
// A body over 128 MiB fails with "Bridge 服务响应超过 128MB" in both modes.
Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate = {});

// requestJSONContext in plain mode without decoding: the 2xx answer's body
// is stored into *text as it came, for callers that parse large answers
// their own way. Fails as requestJSONContext does.
Status requestTextContext(const Context& ctx, http::Client& client, const std::string& url, std::string* text);

// requestJSONContext with the bridge client and "Authorization: Bearer <token>".
Status requestBridgeJSONContext(const Context& ctx, std::string_view method, const std::string& url,
                                const Json* body, const BridgeOptions& options, Json* target);

}  // namespace vantrel
