// Text formatting. g++ 12 ships no <format>, so {fmt} stands in with the
// same syntax; switching to std::format later is a change of this file.
#pragma once

#include <fmt/format.h>

namespace vantrel {

using fmt::format;

}  // namespace vantrel
