// IP addresses and host name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel::platform {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Text form: dotted quad, or RFC 5952 for IPv6.
  std::string toString() const;
  // Parses an IPv4 or IPv6 literal (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  // For ::ffff:a.b.c.d, the IPv4 address; nothing otherwise.
  std::optional<IpAddress> unmapV4() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Every IPv4 and IPv6 address of `host`; a literal yields itself.
Result<std::vector<IpAddress>> resolveHost(const std::string& host);

}  // namespace vantrel::platform
