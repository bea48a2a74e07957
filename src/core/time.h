// Wall-clock time values as records carry them: an instant plus the UTC
// offset it was written with, RFC 3339 formatting with fractional seconds
// (trailing zeros dropped) and strict RFC 3339 parsing. The zero value is
// the first instant of year 1, UTC, written "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

class Time {
 public:
  // The zero time.
  Time() = default;

  // An instant given as system clock time, in UTC.
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds = 0);
  // The same instant written with another UTC offset (platform::now() and
  // platform::withLocalOffset() give the machine's).
  Time withOffset(std::int32_t offsetSeconds) const;

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t unixSeconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offsetSeconds() const { return offset_; }

  // Instants compare regardless of offset.
  bool before(const Time& other) const;
  bool after(const Time& other) const { return other.before(*this); }
  bool equal(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }

  // Distance to another instant (other - this), saturated to the clock's range.
  std::chrono::nanoseconds until(const Time& other) const;
  Time add(std::chrono::nanoseconds d) const;

  // RFC 3339 with fractional seconds as needed, "Z" for a zero offset.
  std::string format() const;
  // "YYYY-MM-DD HH:MM:SS.mmm" in the value's own offset, without the
  // offset: the time as a person at that clock reads it (the log's lines).
  std::string formatStamp() const;
  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
  static Result<Time> parse(std::string_view text);

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace vantrel
