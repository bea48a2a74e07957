// What a request may carry along when it follows a redirect.
//
// The access token in Authorization belongs to the server it was configured
// for: it goes only to that scheme, host and port (a subdomain, another port
// or a step down from https to http is another party), and once dropped it
// stays dropped for the rest of the exchange. A body that 307/308 would send
// again goes only to the same origin; elsewhere the exchange stops.
#pragma once

#include <string>

#include "core/error.h"
#include "http/url.h"

namespace vantrel::http {

// Scheme, host and port as they decide who receives a request: scheme and
// host lower case, IPv6 brackets removed, the scheme's default port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
Origin originOf(const Url& url);

// The state a hop is sent with.
struct HopState {
  std::string method;
  bool withBody = true;
  bool withCredentials = true;
};

// The next hop after a redirect answer `status` to `target`, for an
// exchange that began at `first`. Fails when a 307/308 would carry the body
// to another origin.
Result<HopState> nextHop(const HopState& current, int status, const Url& first, const Url& target);

bool isRedirectStatus(int status);

// The URL as it may appear in an error: the values of query parameters
// whose name ends in "token" (any case) replaced by "REDACTED", so lease
// tokens never reach a printed line.
std::string redactUrl(std::string_view url);

}  // namespace vantrel::http
