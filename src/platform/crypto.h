// Cryptographic random bytes, SHA-256 and SHA-1.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::platform {

// `n` bytes from the cryptographic random source.
Result<std::string> randomBytes(size_t n);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// SHA-1 of `data`, the 20 raw bytes (the websocket handshake's digest;
// nothing secret is hashed with it).
std::string sha1(std::string_view data);

// 32 lower-case hex digits from the cryptographic random source; the current
// time in nanoseconds as hex when the source fails.
std::string randomID();

// Lower-case hex, two digits per byte, high half first.
std::string hexEncode(std::string_view bytes);

}  // namespace vantrel::platform
