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
  // The sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The caller must keep i below text.size(), as text[i] is read unchecked; only the continuation
// bytes are bounds-checked.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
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
  // With count 2, "a€b" gives 1 + 3 = 4 bytes.
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += utf8SequenceLength(text, end);
  return text.substr(0, end);
}

namespace {

// Where the escape sequence that begins at text[i] (ESC) ends.
std::size_t escapeEnd(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t k = i + 1;
  if (k >= text.size()) return k;
  const unsigned char kind = at(k++);
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    while (k < text.size() && at(k) >= 0x20 && at(k) <= 0x3F) ++k;
    while (k < text.size() && at(k) >= 0x20 && at(k) <= 0x2F) ++k;
    return k < text.size() && at(k) >= 0x40 && at(k) <= 0x7E ? k + 1 : k;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string up to BEL or ESC \ (the window title, for one).
    while (k < text.size() && at(k) != 0x07 && at(k) != 0x1B) ++k;
    if (k < text.size() && at(k) == 0x07) return k + 1;
    if (k + 1 < text.size() && at(k + 1) == '\\') return k + 2;
    return k;
  }
  return kind >= 0x20 && kind <= 0x7E ? k : k - 1;
}

// U+0080..U+009F (C1 controls) and the bidirectional embeddings,
// overrides and isolates U+202A..U+202E, U+2066..U+2069.
bool invisibleControl(std::string_view ch) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(ch[k]); };
  if (ch.size() == 2) return at(0) == 0xC2 && at(1) <= 0x9F;
  if (ch.size() == 3 && at(0) == 0xE2 && at(1) == 0x80) return at(2) >= 0xAA && at(2) <= 0xAE;
  if (ch.size() == 3 && at(0) == 0xE2 && at(1) == 0x81) return at(2) >= 0xA6 && at(2) <= 0xA9;
  return false;
}

}  // namespace

std::string printableText(std::string_view text, std::size_t maxBytes) {
  static constexpr std::string_view kCut = "…";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    std::size_t next = i + 1;
    if (c == 0x1B) {
      i = escapeEnd(text, i);
      continue;
    }
    if (c == '\t') {
      piece = " ";
    } else if (c == '\n') {
      piece = "\n";
    } else if (c < 0x20 || c == 0x7F) {
      i = next;
      continue;
    } else {
      const std::size_t length = utf8SequenceLength(text, i);
      next = i + length;
      if (length == 1 && c >= 0x80) {
        piece = kReplacement;
      } else {
        piece = text.substr(i, length);
        if (invisibleControl(piece)) {
          i = next;
          continue;
        }
      }
    }
    if (out.size() + piece.size() > maxBytes) {
      while (!out.empty() && out.size() + kCut.size() > maxBytes) {
        std::size_t start = out.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
        out.resize(start);
      }
      if (out.size() + kCut.size() <= maxBytes) out += kCut;
      return out;
    }
    out += piece;
    i = next;
  }
  return out;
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

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace vantrel
