// Local time zone offset and the current time.
#pragma once

#include <cstdint>

#include "core/time.h"

namespace vantrel::platform {

// The machine's UTC offset, in seconds, at the given Unix time.
std::int32_t localUtcOffsetSeconds(std::int64_t unixSeconds);

// Now, in the machine's local offset.
Time now();

// The same instant in the machine's local offset.
Time withLocalOffset(const Time& t);

}  // namespace vantrel::platform
