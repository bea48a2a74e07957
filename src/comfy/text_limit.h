// Shortening texts for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// At most the first `n` characters of `text`, counting a UTF-8 sequence as
// one character and every byte of a broken sequence as one; a sequence is
// never cut in half.
std::string leadingChars(std::string_view text, std::size_t n);

}  // namespace vantrel
