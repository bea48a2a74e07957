/*
 * Turns IP addresses into text and back with the C library, and host names into address lists with
 * getaddrinfo. resolveHost tries parse first, so a literal never reaches the resolver. Addresses
 * are kept in network byte order throughout, which is why plain memcpy is enough.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include "core/format.h"

#include "platform/net.h"

namespace vantrel::platform {

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::unmapV4() const {
  if (!v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

Result<std::vector<IpAddress>> resolveHost(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(vantrel::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
      ip.v6 = true;
    } else {
      continue;
    }
    bool seen = false;
    // Duplicates are dropped while the resolver's order is kept.
    for (const auto& existing : out) seen = seen || existing == ip;
    if (!seen) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace vantrel::platform
