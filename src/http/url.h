// URL parsing and encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel::http {

struct Url {
  std::string scheme;    // lower case
  bool hasUserInfo = false;  // anything before an "@" in the authority, even nothing
  std::string host;      // as written, IPv6 literals with brackets
  std::string port;      // empty when not given
  std::string path;
  std::string query;     // without "?"

  // Host without brackets and without port, as written (not lower-cased).
  std::string hostname() const;
  // host[:port] as written in the URL.
  std::string hostPort() const;
};

// Parses an absolute URL with any scheme.
Result<Url> parseUrl(std::string_view text);

// Escapes text for use as one path segment ("/" and "?" escaped).
std::string escapePathSegment(std::string_view text);

// Query-component escaping: spaces become "+".
std::string queryEscape(std::string_view text);

// "k1=v1&k2=v2" with keys in sorted order.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace vantrel::http
