/*
 * Turns raw bytes into hex text and builds IDs from 16 random bytes, with the clock as fallback.
 */
#include "platform/crypto.h"

#include <chrono>

#include "core/format.h"

namespace vantrel::platform {

std::string hexEncode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up don't index below the table; 0xAF gives "a", then "f".
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string randomID() {
  auto bytes = randomBytes(16);
  if (bytes) return hexEncode(*bytes);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return vantrel::format("{:x}", nanos);
}

}  // namespace vantrel::platform
