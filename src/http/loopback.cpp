/*
 * Decides whether a host is this machine by comparing names without regard to case and by parsing
 * IP literals; no name is looked up.
 */
#include "http/loopback.h"

#include <string>

#include "core/text.h"
#include "platform/net.h"

namespace vantrel::http {

namespace {

bool isLoopbackAddress(std::string_view host) {
  auto ip = platform::IpAddress::parse(host);
  if (!ip) return false;
  if (auto v4 = ip->unmapV4()) ip = v4;
  if (!ip->v6) return ip->bytes[0] == 127;
  platform::IpAddress loopback6;
  loopback6.v6 = true;
  loopback6.bytes[15] = 1;
  return *ip == loopback6;
}

}  // namespace

bool hostSkipsProxy(std::string_view host) {
  std::string h = asciiLower(host);
  // The leading dot keeps "notlocalhost" from matching.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return isLoopbackAddress(h);
}

bool originHostIsLoopback(std::string_view host) { return equalFold(host, "localhost") || isLoopbackAddress(host); }

}  // namespace vantrel::http
