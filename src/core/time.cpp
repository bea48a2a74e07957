#include "core/time.h"

#include "core/format.h"
#include <limits>

namespace vantrel {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the end.
  y -= m <= 2;
  // Rounds down to a 400-year era for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306
// and mp 10: 1 January, with the year moved from 1969 back to 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Plain division rounds towards zero; this rounds down, so -1 by 1000000000 gives -1 and leaves a
// remainder of 999999999, not a negative one.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n digits, with its own bounds check; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.seconds_ = floorDiv(ns, 1'000'000'000);
  t.nanos_ = static_cast<std::int32_t>(ns - t.seconds_ * 1'000'000'000);
  t.offset_ = 0;
  return t;
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  t.seconds_ = seconds + nanos / 1'000'000'000;
  t.nanos_ = nanos % 1'000'000'000;
  // The remainder takes the sign of nanos, so a negative one borrows a second: 0 s and -1 ns
  // become -1 s and 999999999 ns.
  if (t.nanos_ < 0) {
    t.nanos_ += 1'000'000'000;
    t.seconds_ -= 1;
  }
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::withOffset(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

bool Time::before(const Time& other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

std::chrono::nanoseconds Time::until(const Time& other) const {
  using Rep = std::chrono::nanoseconds::rep;
  // One second less than the whole seconds the type can hold, 9223372035, leaves room for the
  // nanosecond difference added below.
  constexpr Rep limit = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
  std::int64_t ds = other.seconds_ - seconds_;
  if (ds > limit) return std::chrono::nanoseconds::max();
  if (ds < -limit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(ds * 1'000'000'000 + (other.nanos_ - nanos_));
}

Time Time::add(std::chrono::nanoseconds d) const {
  Time t = *this;
  std::int64_t total = d.count();
  t.seconds_ += floorDiv(total, 1'000'000'000);
  std::int64_t rest = total - floorDiv(total, 1'000'000'000) * 1'000'000'000;
  t.nanos_ += static_cast<std::int32_t>(rest);
  // Both parts are below one second, so their sum fits 32 bits and a single carry is enough.
  if (t.nanos_ >= 1'000'000'000) {
    t.nanos_ -= 1'000'000'000;
    t.seconds_ += 1;
  }
  return t;
}

std::string Time::formatStamp() const {
  std::int64_t local = seconds_ + offset_;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  return vantrel::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60,
                         nanos_ / 1'000'000);
}

std::string Time::format() const {
  std::int64_t local = seconds_ + offset_;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = vantrel::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and is written
  // ".005".
  if (nanos_ != 0) {
    std::string frac = vantrel::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so hours and minutes are divided from a positive number.
    int off = offset_ < 0 ? -offset_ : offset_;
    out += vantrel::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] { return fail(vantrel::format("parsing time \"{}\" as RFC 3339: invalid date-time", s)); };
  int year, month, day, hour, minute, second;
  // The shortest valid text, ending in "Z", has 20 characters; the length test comes before the
  // fixed positions are indexed.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month range is tested before daysInMonth, which uses the month as an array index. A leap
  // second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" gives 200000000 + 50000000. After nine digits scale is 0, so further digits are
      // accepted but cut off, not rounded.
      if (scale > 0) nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  // "1970-01-01T08:00:00+08:00" gives 28800 - 28800 = 0 seconds and keeps the offset 28800.
  return fromUnix(local - offset, nanos, offset);
}

}  // namespace vantrel
