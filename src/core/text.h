// Text helpers every layer shares: ASCII case, UTF-8 characters and the
// token characters of MIME and HTTP header parameters.
//
// Protocol texts (schemes, host names, header names, media types) compare
// case-insensitively in ASCII only, whatever the locale; user texts are
// never case-folded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string asciiLower(std::string_view text);

// Equal when A-Z and a-z are taken as the same.
bool equalFold(std::string_view a, std::string_view b);

// Byte length of the UTF-8 sequence at text[i]: 2 to 4 for a well-formed
// sequence, 1 for ASCII and for a byte that starts no well-formed sequence
// (overlong forms, surrogates and code points beyond U+10FFFF included), as
// such a byte counts as one character of its own when the text is printed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// At most the first `count` characters of `text` (a message's "%.500s"),
// counted as utf8SequenceLength does: a sequence is never cut in half.
std::string_view leadingCharacters(std::string_view text, std::size_t count);

// `text` as a console or a log may show it, whoever wrote it: terminal
// escape sequences, control characters (line feeds excepted; a tab becomes
// a space) and the characters that reorder text right to left are taken
// out, a byte that starts no UTF-8 character becomes U+FFFD, and the
// result is cut to at most `maxBytes` bytes (never inside a character),
// ending in "…" when cut.
std::string printableText(std::string_view text, std::size_t maxBytes);

// The tspecials of MIME and HTTP header parameters: ()<>@,;:\"/[]?=
bool isTSpecial(unsigned char c);
// Visible ASCII other than the tspecials.
bool isTokenChar(unsigned char c);
// A non-empty run of token characters.
bool isToken(std::string_view text);
// How many token characters `text` begins with.
std::size_t tokenLength(std::string_view text);

// `text` as a decimal number of plain digits (a Content-Length, say);
// nothing for an empty text, a sign, spaces or a value out of range.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// Whether `text` holds an ASCII control character (below 0x20, or DEL).
bool hasControlCharacter(std::string_view text);

}  // namespace vantrel
