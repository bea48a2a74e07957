#include <cstdint>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

std::optional<std::string> getEnv(const std::string& name) {
  // The wide call: the narrow one converts through the ANSI code page and
  // loses a user name such as "张三" in LOCALAPPDATA.
  std::wstring wideName = win32::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  // The variable may have changed between the two calls; the second answer
  // is as good as any.
  if (got >= n) return std::nullopt;
  value.resize(got);
  return win32::narrow(value);
}

// Windows has no SIGPIPE: a write to a closed socket fails with an error.
void ignoreBrokenPipe() {}

// The Windows heap has no per-thread arenas to limit.
void limitMemoryArenas() {}

void releaseFreedMemory() {}

void prepareConsole() {
  // The worker writes UTF-8; without this the console shows the Chinese
  // messages in the ANSI code page as mojibake. Fails harmlessly when
  // there is no console (output redirected to a file or a pipe).
  ::SetConsoleOutputCP(CP_UTF8);
  // A new console starts in QuickEdit mode: a click selects text, and the
  // console then holds every write until a key is pressed. The worker's
  // lines never wait for the console, but a window whose output stands
  // still looks like a hung worker. The flag lives on the input handle;
  // ENABLE_EXTENDED_FLAGS makes the console take the QuickEdit bit.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != INVALID_HANDLE_VALUE && input && ::GetConsoleMode(input, &mode)) {
    ::SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE));
  }
}

std::int32_t localUtcOffsetSeconds(std::int64_t unixSeconds) {
  // FILETIME counts 100 ns ticks since 1601-01-01 UTC.
  // Instants before 1601 or beyond the tick range have no local offset.
  constexpr std::int64_t kEpochDelta = 11644473600;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  if (unixSeconds < -kEpochDelta || unixSeconds > INT64_MAX / kTicksPerSecond - kEpochDelta) return 0;
  std::int64_t ticks = (unixSeconds + kEpochDelta) * kTicksPerSecond;
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return 0;
  // The zone's rules for that very year, so a timestamp from a year with
  // other daylight-saving dates gets the offset that applied then.
  TIME_ZONE_INFORMATION zone{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) return 0;
  if (!::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) return 0;
  FILETIME localFile{};
  if (!::SystemTimeToFileTime(&local, &localFile)) return 0;
  std::int64_t localTicks = (std::int64_t{localFile.dwHighDateTime} << 32) | localFile.dwLowDateTime;
  return static_cast<std::int32_t>((localTicks - ticks) / kTicksPerSecond);
}

}  // namespace vantrel::platform
