#include "comfy/text_limit.h"

namespace vantrel {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 1 for a byte that
// does not start one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (len <= 1 || i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

std::string leadingChars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < text.size(); ++count) end += sequenceLength(text, end);
  return std::string(text.substr(0, end));
}

}  // namespace vantrel
