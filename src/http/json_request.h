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

// Largest JSON answer read: 128 MiB.
inline constexpr std::size_t kMaxJSONAnswer = 134217728;

using RequestDecorator = std::function<void(http::Request&)>;

// Sends `body` (when given) as compact JSON with "Accept: application/json"
// and returns the answer, whatever its status. A body over 128 MiB fails
// with "Bridge 服务响应超过 128MB".
Result<http::Response> exchangeJSON(const Context& ctx, http::Client& client, std::string_view method,
                                    const std::string& url, const Json* body, const RequestDecorator& decorate = {});

// exchangeJSON, then: a non-2xx status fails with "HTTP %d: %.500s" and the
// whole body is decoded into *target (when given).
Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate = {});

}  // namespace vantrel
