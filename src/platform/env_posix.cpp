/*
 * Backs the environment, signal, allocator and local-time helpers with C library calls.
 */
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "platform/env.h"

namespace vantrel::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// With the signal ignored, writing to a closed peer returns EPIPE instead of ending the process.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void prepareConsole() {}

void limitMemoryArenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::int32_t localUtcOffsetSeconds(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  // Seconds east of UTC at that instant, daylight saving included: UTC+8 gives 28800.
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace vantrel::platform
