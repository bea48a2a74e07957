// The real binary's start-up: banner, fatal messages and exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

const std::string kBinary = VANTREL_BINARY_DIR "/vantrel";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantrel-startup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    work_ = home_ / "cwd";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::map<std::string, std::optional<std::string>> env() const { return {{"LOCALAPPDATA", home_.string()}}; }
  std::vector<std::string> validArgs() const {
    return {"--server", bridge.url() + "/", "--token", "t0k", "--comfy", comfy.url(), "--workflow-dir",
            (home_ / "wf").string()};
  }

  fs::path home_;
  fs::path work_;
  testing::FakeServer bridge;
  testing::FakeServer comfy;
};

TEST_F(StartupTest, FatalMessagesAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string prefix;
  };
  // A file where the store directory must go makes opening the store fail.
  fs::create_directories(home_ / "blocked" / "Quillmere");
  std::ofstream(home_ / "blocked" / "Quillmere" / "vantrel-state") << "not a directory";
  const Case cases[] = {
      {"no options", {}, env(), "需要 --server 和 --token；首次启动请使用网页生成的启动命令\n"},
      {"no LOCALAPPDATA", {"--server", "http://a.example", "--token", "t"}, {{"LOCALAPPDATA", std::nullopt}},
       "LOCALAPPDATA 未设置，无法保存 Bridge 本机配置\n"},
      {"bad comfy", {"--server", "http://a.example", "--token", "t", "--comfy", "ftp://x"}, env(),
       "--comfy 只支持不含账号密码的完整 HTTP/HTTPS 地址\n"},
      {"store", {"--server", "http://a.example", "--token", "t"}, {{"LOCALAPPDATA", (home_ / "blocked").string()}},
       "初始化 Bridge 本机恢复目录失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess vantrel(kBinary, c.args, c.env);
    EXPECT_EQ(vantrel.wait(10s), 1);
    const std::string err = vantrel.err();
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(vantrel.out(), "");
  }
}

TEST_F(StartupTest, BannerThenSecondInstanceFailsOnThePort) {
  ChildProcess first(kBinary, validArgs(), env());
  ASSERT_TRUE(first.waitForOut("outputs available")) << first.err();
  EXPECT_EQ(first.out(),
            "Vantrel connecting to " + bridge.url() + "\nVantrel outputs available at http://127.0.0.1:8189\n");

  // The saved options let a second start go without arguments; it stops at
  // the taken port.
  ChildProcess second(kBinary, {}, env());
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_TRUE(second.err().starts_with("启动 Bridge 本地结果服务失败：")) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(first.running());
}

TEST_F(StartupTest, UnreachableBridgeKeepsRunningAndReports) {
  std::vector<std::string> args = validArgs();
  args[1] = "http://127.0.0.1:9";  // nothing listens on the discard port
  ChildProcess vantrel(kBinary, args, env());
  ASSERT_TRUE(vantrel.waitForOut("outputs available"));
  EXPECT_TRUE(vantrel.waitForErr("Vantrel: ")) << vantrel.err();
  EXPECT_TRUE(vantrel.waitForErr("Vantrel 工作流检查失败：")) << vantrel.err();
  EXPECT_TRUE(vantrel.running());
}

}  // namespace
}  // namespace vantrel
