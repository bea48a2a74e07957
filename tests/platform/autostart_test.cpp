// The per-user start entry: written and removed under Wine (the Windows
// test set), refused in words elsewhere.
#include "platform/autostart.h"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

#ifdef _WIN32
TEST(Autostart, TheEntryIsWrittenAndRemoved) {
  ASSERT_TRUE(setAutostart(true));
  auto command = autostartCommand();
  ASSERT_TRUE(command) << command.error().message();
  ASSERT_TRUE(command->has_value());
  // This program, minimised, without arguments, through cmd's start.
  EXPECT_NE((*command)->find("cmd.exe\" /c start \"Vantrel\" /min /D \""), std::string::npos) << **command;
  EXPECT_TRUE((*command)->ends_with("test_platform.exe\"")) << **command;

  ASSERT_TRUE(setAutostart(false));
  command = autostartCommand();
  ASSERT_TRUE(command) << command.error().message();
  EXPECT_FALSE(command->has_value());
  EXPECT_TRUE(setAutostart(false));  // nothing to remove is no error
}
#else
TEST(Autostart, IsForWindowsOnly) {
  for (bool on : {true, false}) {
    auto done = setAutostart(on);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kAutostartWindowsOnly);
  }
  EXPECT_FALSE(autostartCommand());
}
#endif

}  // namespace
}  // namespace vantrel::platform
