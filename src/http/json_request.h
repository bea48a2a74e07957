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
  double code = 0;  // the envelope's code as numberValue reads it
};

// Largest JSON answer read: 128 MiB.
inline constexpr std::size_t kMaxJSONAnswer = 134217728;

using RequestDecorator = std::function<void(http::Request&)>;

// Sends `body` (when given) as compact JSON and reads the answer. With a
// client whose config has bridgeEnvelope set, the answer must be a bridge
// envelope: success needs a 2xx status and code 0; a failure is a
// BridgeResponseError; on success `data` (when present and not null) is
// stored into *target. Otherwise a non-2xx status fails with
// "HTTP %d: %.500s" and the whole body is decoded into *target.
// A body over 128 MiB fails with "Bridge 服务响应超过 128MB" in both modes.
Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate = {});

// requestJSONContext with the bridge client and "Authorization: Bearer <token>".
Status requestBridgeJSONContext(const Context& ctx, std::string_view method, const std::string& url,
                                const Json* body, const BridgeOptions& options, Json* target);

}  // namespace vantrel
