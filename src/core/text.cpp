#include "core/text.h"

#include <algorithm>
#include <charconv>

namespace vantrel {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 1;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 1;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 1;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 1;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 1;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 1;  // beyond U+10FFFF
    return 4;
  }
  return 1;
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += utf8SequenceLength(text, end);
  return text.substr(0, end);
}

bool isTSpecial(unsigned char c) {
  return c != '\0' && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isTokenChar(unsigned char c) { return c > ' ' && c < 0x7F && !isTSpecial(c); }

bool isToken(std::string_view text) { return !text.empty() && tokenLength(text) == text.size(); }

std::size_t tokenLength(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vantrel
