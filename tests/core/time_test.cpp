/*
 * Pins how Time turns instants into text and back, and how it orders them. Values built from Unix
 * seconds, nanoseconds and an offset in seconds are checked against exact strings, while parsing
 * is checked by formatting the result again.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(Time, FormatsFractionsAndOffsets) {
  EXPECT_EQ(Time::fromUnix(1700000000, 500000000).format(), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(Time::fromUnix(1700000000, 123456789, 8 * 3600).format(), "2023-11-15T06:13:20.123456789+08:00");
  // The offset is -19800 seconds, so 22:13:20 UTC shows as 16:43:20; with zero nanoseconds the
  // fraction is left out entirely.
  EXPECT_EQ(Time::fromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)).format(), "2023-11-14T16:43:20-05:30");
}

TEST(Time, StampsInTheValuesOwnOffset) {
  // 2027-01-03T17:28:34.1239Z seen from UTC+8 (no rounding up).
  const Time t = Time::fromUnix(1798997314, 123900000, 8 * 3600);
  EXPECT_EQ(t.formatStamp(), "2027-01-04 01:28:34.123");
  // Unlike format(), the stamp keeps three fraction digits even when they are zero.
  EXPECT_EQ(Time::fromUnix(0, 0).formatStamp(), "1970-01-01 00:00:00.000");
}

TEST(Time, StrictParsing) {
  const char* good[] = {"2026-12-15T05:30:00Z", "2026-12-15T05:30:00.25+08:00", "2024-02-29T23:59:59.999999999-01:00"};
  for (const char* text : good) {
    auto t = Time::parse(text);
    ASSERT_TRUE(t) << text;
    // Equality with the input means parsing must retain the offset and the fraction, not just the
    // instant.
    EXPECT_EQ(t->format(), text);
  }
  const char* bad[] = {"2026-12-15 05:30:00Z", "2026-12-15T05:30:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                       "2026-12-15T05:30:00.Z", "2026-12-15T05:30:00+0800", "tomorrow", "", "2026-12-15T24:00:00Z",
                       "2026-12-15T05:30:00Zjunk"};
  for (const char* text : bad) EXPECT_FALSE(Time::parse(text)) << text;
}

TEST(Time, ComparesInstantsAcrossOffsets) {
  auto a = Time::parse("2026-01-01T08:00:00+08:00").value();
  auto b = Time::parse("2026-01-01T00:00:00Z").value();
  // 08:00 at +08:00 is 00:00 UTC, so neither value comes before the other.
  EXPECT_TRUE(a.equal(b));
  EXPECT_FALSE(a.before(b));
  EXPECT_TRUE(b.before(b.add(std::chrono::nanoseconds(1))));
  EXPECT_EQ(b.until(b.add(std::chrono::seconds(30))), std::chrono::seconds(30));
  EXPECT_TRUE(Time().before(Time::fromSystem(std::chrono::system_clock::now())));
}

}  // namespace
}  // namespace vantrel
