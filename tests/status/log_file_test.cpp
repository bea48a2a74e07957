// The log file: every line with its local time, messages of several lines
// stamped line by line, the lines from before it began, the turn to the
// older file at the size limit, and the token never in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/log.h"
#include "status/log_file.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "vantrel.log";
  }
  void TearDown() override {
    setLogFile({});
    (void)flushConsole(std::chrono::seconds(5));
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(LogFileTest, EveryLineWithItsTimeAndNothingSecret) {
  logLine("Vantrel before the log\n");
  redactFromLog("secret-token-123");
  startLogFile(path_);
  logLine("Vantrel 第一行\n");
  logLine("Vantrel 两部分的错误：\n第一部分\n第二部分\n");
  logLine("Vantrel \x1b]0;title\x07服务说：secret-token-123\n");
  logFileOnly("Vantrel connecting to https://b\n");

  const std::string text = slurp(path_);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
  const std::regex expected(stamp + "Vantrel before the log\n" + stamp + "Vantrel 第一行\n" + stamp +
                            "Vantrel 两部分的错误：\n" + stamp + "第一部分\n" + stamp + "第二部分\n" + stamp +
                            "Vantrel 服务说：\\*\\*\\*\n" + stamp + "Vantrel connecting to https://b\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, TurnsToTheOlderFileAtTheLimit) {
  std::ofstream(dir_ / "vantrel.1.log") << "the oldest, replaced\n";
  startLogFile(path_, 300);
  for (int i = 0; i < 20; ++i) logLine("Vantrel line " + std::to_string(i) + "\n");
  // 20 lines of 39 bytes: each file holds seven at most.
  const std::string current = slurp(path_);
  const std::string older = slurp(dir_ / "vantrel.1.log");
  EXPECT_LE(current.size(), 300u);
  EXPECT_LE(older.size(), 300u);
  EXPECT_EQ(older.find("oldest"), std::string::npos);
  EXPECT_NE(current.find("Vantrel line 19\n"), std::string::npos);
  const std::vector<std::string> last = lastLogLines(path_, 8);
  ASSERT_EQ(last.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(last[i].ends_with("Vantrel line " + std::to_string(12 + i))) << last[i];
}

}  // namespace
}  // namespace vantrel
