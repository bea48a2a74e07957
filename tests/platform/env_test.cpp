// Environment, command line and local time offset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "platform/args.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace vantrel::platform {
namespace {

// Checks what the platform layer reads from the process: environment variables, arguments and the
// local UTC offset. Two tests change the environment of the whole process, so they clear or
// restore it before they end and must not run beside threads that read it. An unset variable has
// to come back as no value.
TEST(GetEnv, UnsetAndTextsOutsideAscii) {
  ::unsetenv("VANTREL_PLATFORM_TEST");
  EXPECT_FALSE(getEnv("VANTREL_PLATFORM_TEST"));
  // A Windows profile folder of a user named 张三.
  const std::string value = "C:\\Users\\张三\\AppData\\Local";
  ::setenv("VANTREL_PLATFORM_TEST", value.c_str(), 1);
  EXPECT_EQ(getEnv("VANTREL_PLATFORM_TEST"), value);
  ::unsetenv("VANTREL_PLATFORM_TEST");
  EXPECT_FALSE(getEnv("VANTREL_PLATFORM_TEST"));
}

TEST(CommandLine, ArgumentsAfterTheProgramName) {
  // On Windows the wide command line is read instead of argv, so argv only
  // tells the count there.
  char program[] = "vantrel";
  char* argv[] = {program, nullptr};
  auto args = commandLineArguments(1, argv);
#ifdef _WIN32
  EXPECT_EQ(args.size(), static_cast<size_t>(::testing::internal::GetArgvs().size() - 1));
#else
  EXPECT_TRUE(args.empty());
  char server[] = "--server";
  char url[] = "http://b.example";
  char* two[] = {program, server, url, nullptr};
  EXPECT_EQ(commandLineArguments(3, two), (std::vector<std::string>{"--server", "http://b.example"}));
#endif
}

TEST(LocalUtcOffset, WholeMinutesWithinTheWorldsRange) {
  // The times run from 1970 to 2100 and include a November and a July, so zones with summer time
  // are asked on both sides of the change.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{1720000000}, std::int64_t{4102444800}}) {
    std::int32_t offset = localUtcOffsetSeconds(t);
    EXPECT_EQ(offset % 60, 0) << t;
    EXPECT_LE(offset, 14 * 3600) << t;
    EXPECT_GE(offset, -12 * 3600) << t;
  }
  // Comparing the call with itself checks no particular offset, only that it returns and gives the
  // same answer twice.
  EXPECT_EQ(localUtcOffsetSeconds(-62135596800), localUtcOffsetSeconds(-62135596800)) << "year 1 does not crash";
}

#ifndef _WIN32
TEST(LocalUtcOffset, FollowsTheZoneAndItsSummerTime) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(localUtcOffsetSeconds(1705000000), 3600);  // January 2024
  EXPECT_EQ(localUtcOffsetSeconds(1720000000), 7200);  // July 2024
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Shanghai has no summer time, so July gives the plain 28800 seconds.
  EXPECT_EQ(localUtcOffsetSeconds(1720000000), 8 * 3600);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
#endif

}  // namespace
}  // namespace vantrel::platform
