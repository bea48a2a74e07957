// The status page at "/" of the output server: one self-contained page in
// Chinese (its style and script inline, nothing fetched from elsewhere) that
// reads /status.json every 1.5 s and shows it.
#pragma once

#include <string>

namespace vantrel::outputserver {

// The page, the same bytes every time.
const std::string& statusPageHTML();

// The Content-Security-Policy of the page: nothing but its own inline
// style and script (by their SHA-256), images and media from this server,
// fetch() to this server only, no frames, forms or base address.
const std::string& statusPagePolicy();

// The policy of /status.json: nothing at all.
inline constexpr const char* kStatusJSONPolicy = "default-src 'none'; frame-ancestors 'none'";

}  // namespace vantrel::outputserver
