// The two loopback tests, side by side because they differ on purpose.
//
// Both ask "is this host this machine?", for different ends. Skipping the
// proxy only changes the road a request takes, and a proxy could not reach
// this machine's loopback anyway, so that test takes every name that
// resolves to loopback, subdomains of localhost included. Letting a browser
// origin read the outputs is an access decision: it takes only the names
// that surely are this machine, so "a.localhost" (which some resolvers send
// elsewhere) is not trusted.
#pragma once

#include <string_view>

namespace vantrel::http {

// Whether a request to `host` goes without the environment's proxy:
// "localhost" and any name under ".localhost" in any case, or an IP literal
// in 127.0.0.0/8 or ::1 (the IPv4-mapped form included).
bool hostSkipsProxy(std::string_view host);

// Whether a browser origin on `host` counts as this machine for the output
// server: "localhost" in any case, or an IP literal in 127.0.0.0/8 or ::1
// (the IPv4-mapped form included). A subdomain of localhost does not.
bool originHostIsLoopback(std::string_view host);

}  // namespace vantrel::http
