// Local time zone offset.
#pragma once

#include <cstdint>

namespace vantrel::platform {

// The machine's UTC offset, in seconds, at the given Unix time.
std::int32_t localUtcOffsetSeconds(std::int64_t unixSeconds);

}  // namespace vantrel::platform
