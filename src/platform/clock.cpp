/*
 * Gives times the local offset valid at their own instant, which may differ from today's.
 */
#include "platform/clock.h"

#include <chrono>

namespace vantrel::platform {

Time now() { return withLocalOffset(Time::fromSystem(std::chrono::system_clock::now())); }

Time withLocalOffset(const Time& t) { return t.withOffset(localUtcOffsetSeconds(t.unixSeconds())); }

}  // namespace vantrel::platform
