// The real binary's start-up: banner, fatal messages and exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/autostart.h"
#include "support/child_process.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

// VANTREL_BINARY_DIR has to be a string literal from the build: it joins with "/vantrel" at
// compile time to give the path of the program that the tests start.
const std::string kBinary = VANTREL_BINARY_DIR "/vantrel";

// Gives a test its own home folder and two fake servers. Children of one test share that home
// through env(), so a later child finds the options an earlier one saved. A child that gets as far
// as the banner holds port 8189, so two such tests cannot run side by side on one machine.
class StartupTest : public ::testing::Test {
 protected:
  // home_ comes first because the other paths derive from it. The wf folder must exist: without it
  // a start with validArgs() prints the workflow folder warning, and tests that compare stderr
  // exactly would fail.
  void SetUp() override {
    home_ = temp_.path();
    fs::create_directories(home_);
    work_ = home_ / "cwd";
    fs::create_directories(work_);
    fs::create_directories(home_ / "wf");
    comfy.reply("GET", "/system_stats", testing::Reply::json("{}"));
  }

  // The values are optional so that a case can ask for a variable to be unset with nullopt, as the
  // "no LOCALAPPDATA" case does.
  std::map<std::string, std::optional<std::string>> env() const { return {{"LOCALAPPDATA", home_.string()}}; }
  // Tests patch this list by position: args[1] is the server, args[3] the token and back() the
  // workflow folder, so keep that order. The slash added to the server address must be gone from
  // the banner, which is compared with the plain bridge.url().
  std::vector<std::string> validArgs() const {
    return {"--server", bridge.url() + "/", "--token", "t0k", "--comfy", comfy.url(), "--workflow-dir",
            (home_ / "wf").string()};
  }

  testing::TempDir temp_{"startup"};
  fs::path home_;
  fs::path work_;
  testing::FakeServer bridge;
  testing::FakeServer comfy;
};

// A fatal start exits with 1, writes a single line to stderr and prints nothing to stdout, not
// even the first banner line.
TEST_F(StartupTest, FatalMessagesAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // Compared as a prefix because the store message goes on after its colon with a cause that the
    // test leaves open.
    std::string prefix;
  };
  // A file where the store directory must go makes opening the store fail.
  fs::create_directories(home_ / "blocked" / "Quillmere");
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // child starts.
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
    // For the three prefixes that end in a newline this means nothing follows them; for the store
    // case it means that the cause stays on the same line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(vantrel.out(), "");
  }
}

TEST_F(StartupTest, BannerThenSecondInstanceFailsOnThePort) {
  ChildProcess first(kBinary, validArgs(), env());
  // The awaited text is in the last banner line, so the output can be compared whole afterwards,
  // and by then this child holds the port.
  ASSERT_TRUE(first.waitForOut("outputs available")) << first.err();
  EXPECT_EQ(first.out(),
            "Vantrel connecting to " + bridge.url() + "\nVantrel outputs available at http://127.0.0.1:8189\n");

  // The saved options let a second start go without arguments; it stops at
  // the taken port.
  ChildProcess second(kBinary, {}, env());
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_TRUE(second.err().starts_with("启动 Bridge 本地结果服务失败：")) << second.err();
  // The port is taken before any of the banner is printed, so a start that fails on it leaves
  // stdout empty.
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(first.running());
}

TEST_F(StartupTest, UnreachableBridgeKeepsRunningAndReports) {
  std::vector<std::string> args = validArgs();
  // Only the bridge is out of reach; ComfyUI and the workflow folder stay valid, so no other
  // complaint mixes into stderr.
  args[1] = "http://127.0.0.1:9";  // nothing listens on the discard port
  ChildProcess vantrel(kBinary, args, env());
  ASSERT_TRUE(vantrel.waitForOut("outputs available"));
  // One line for the state, not one per failed poll of each loop.
  const std::string line =
      "Vantrel 无法连接 Bridge 服务（http://127.0.0.1:9）：连接被拒绝，这个地址和端口上没有程序在接收连接；请检查网络连接和 "
      "--server 地址，连接恢复后会自动继续\n";
  EXPECT_TRUE(vantrel.waitForErr(line)) << vantrel.err();
  // The wait above only needs the line to be present; equality also rules out other text before it
  // and a repeat by another loop up to this moment.
  EXPECT_EQ(vantrel.err(), line);
  EXPECT_TRUE(vantrel.running());
}

TEST_F(StartupTest, HelpVersionAndIgnoredArguments) {
  // Built by hand from LOCALAPPDATA, because the help text must end with this exact path and the
  // absence of the file shows that nothing was saved.
  const std::string optionsFile = (home_ / "Quillmere" / "vantrel.json").string();
  for (const char* ask : {"--help", "-h"}) {
    SCOPED_TRACE(ask);
    ChildProcess vantrel(kBinary, {ask}, env());
    EXPECT_EQ(vantrel.wait(10s), 0);
    const std::string out = vantrel.out();
    EXPECT_TRUE(out.starts_with("用法：vantrel --server 地址 --token 令牌 [--comfy 地址] [--workflow-dir 文件夹] [--copy-limit GB]\n"))
        << out;
    EXPECT_NE(out.find("网页生成的启动命令"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("设置保存在：" + optionsFile + "\n")) << out;
    EXPECT_EQ(vantrel.err(), "");
    EXPECT_FALSE(fs::exists(optionsFile));  // help starts nothing
  }
  // The start entry is Windows's; here the option says so and starts nothing.
  for (const char* value : {"on", "off"}) {
    ChildProcess vantrel(kBinary, {"--autostart", value}, env());
    EXPECT_EQ(vantrel.wait(10s), 1);
    EXPECT_EQ(vantrel.err(), std::string(platform::kAutostartWindowsOnly) + "\n");
    EXPECT_FALSE(fs::exists(optionsFile));
  }
  {
    ChildProcess vantrel(kBinary, {"--autostart", "maybe"}, env());
    // A value that is neither on nor off is a usage error with status 2, unlike the valid values
    // above, which are understood but cannot be carried out here and give 1.
    EXPECT_EQ(vantrel.wait(10s), 2);
    EXPECT_TRUE(vantrel.err().starts_with("用法：vantrel --autostart on")) << vantrel.err();
  }
  {
    ChildProcess vantrel(kBinary, {"--version"}, env());
    EXPECT_EQ(vantrel.wait(10s), 0);
    const std::string out = vantrel.out();
    // "Vantrel " and the newline take 9 characters, so a size above 10 leaves at least two for the
    // version itself.
    EXPECT_TRUE(out.starts_with("Vantrel ") && out.ends_with("\n") && out.size() > 10) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(vantrel.err(), "");
  }
  {
    // The joined form names the option without its value, then the start
    // goes on as before (here: nothing usable was given).
    ChildProcess vantrel(kBinary, {"--server=http://a.example", "--token=secret", "--verbose"}, env());
    EXPECT_EQ(vantrel.wait(10s), 1);
    // The ignored options count as not given, so the second line is the one that a start with no
    // options prints. The value "secret" must not appear in the first.
    EXPECT_EQ(vantrel.err(),
              "Vantrel 已忽略无法识别的参数：--server=…（值要用空格隔开：--server 值）、--token=…（值要用空格隔开："
              "--token 值）、--verbose\n"
              "需要 --server 和 --token；首次启动请使用网页生成的启动命令\n");
    EXPECT_EQ(vantrel.out(), "");
  }
  {
    std::vector<std::string> args = validArgs();
    args.push_back("--debug");
    ChildProcess vantrel(kBinary, args, env());
    ASSERT_TRUE(vantrel.waitForOut("outputs available")) << vantrel.err();
    EXPECT_EQ(vantrel.out(),
              "Vantrel connecting to " + bridge.url() + "\nVantrel outputs available at http://127.0.0.1:8189\n");
    // The unknown option only adds a warning on stderr; the banner on stdout is the same as
    // without it.
    EXPECT_TRUE(vantrel.err().starts_with("Vantrel 已忽略无法识别的参数：--debug\n")) << vantrel.err();
  }
}

// A launch command whose --server lost its value leaves the token behind as
// a stray argument: the console names its place, never the token.
TEST_F(StartupTest, StrayTokenIsNotEchoed) {
  // --server takes the next word, "--token", as its value, which leaves the third argument without
  // an option. Hence two lines: the stray third argument, then the refusal of "--token" as an
  // address.
  ChildProcess vantrel(kBinary, {"--server", "--token", "STRAY-t0k-secret"}, env());
  EXPECT_EQ(vantrel.wait(10s), 1);
  EXPECT_EQ(vantrel.err(),
            "Vantrel 已忽略无法识别的参数：第 3 个参数（在 --token 之后；--server 后面似乎缺少值）\n"
            "--server 只支持不含账号密码的完整 HTTP/HTTPS 地址\n");
  EXPECT_EQ(vantrel.out(), "");
}

// Once the options are saved, other processes no longer read the token in
// the worker's command line.
TEST_F(StartupTest, TokenLeavesTheCommandLineOnceSaved) {
  const fs::path cmdline = "/proc/self/cmdline";
  if (!fs::exists(cmdline)) GTEST_SKIP() << "no /proc on this system";
  std::vector<std::string> args = validArgs();
  args[3] = "CMDLINE-t0k-secret";
  ChildProcess vantrel(kBinary, args, env());
  // The banner has to come first: reading the command line earlier would race with the start-up
  // step that hides the arguments.
  ASSERT_TRUE(vantrel.waitForOut("outputs available")) << vantrel.err();
  std::ifstream in("/proc/" + std::to_string(vantrel.pid()) + "/cmdline", std::ios::binary);
  // The arguments in /proc are separated by NUL bytes; reading by character into a std::string
  // keeps them, so find() searches past the first argument.
  const std::string shown(std::istreambuf_iterator<char>(in), {});
  // Guards the two checks below, which an empty read would also satisfy.
  EXPECT_NE(shown.find("vantrel"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("CMDLINE"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(bridge.url()), std::string::npos) << shown;
}

TEST_F(StartupTest, DamagedOptionsFile) {
  const fs::path dir = home_ / "Quillmere";
  const std::string file = (dir / "vantrel.json").string();
  fs::create_directories(dir);
  // Well-formed JSON with a value of the wrong type, so the complaint is about the server key and
  // not about syntax.
  std::ofstream(file) << "{\"server\": 1}";
  {
    // Without arguments the file is the only source of options, so the damage is fatal. This start
    // must leave the file in place, since the next one is expected to move it aside with its
    // content unchanged.
    ChildProcess vantrel(kBinary, {}, env());
    EXPECT_EQ(vantrel.wait(10s), 1);
    EXPECT_EQ(vantrel.err(), "Bridge 本机配置格式无效（" + file +
                                 "；用网页生成的启动命令启动即可替换它）：server 的值应该是文本，现在是数字\n");
  }
  // A launch command brings everything the file held: the file is kept
  // aside and the start goes on.
  ChildProcess vantrel(kBinary, validArgs(), env());
  ASSERT_TRUE(vantrel.waitForOut("outputs available")) << vantrel.err();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The rest of the name is not fixed here, so the copy is found by its prefix; the message
    // below must then give the name actually found.
    if (e.path().filename().string().starts_with("vantrel.json.damaged-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"server\": 1}");
  EXPECT_TRUE(vantrel.err().starts_with("Vantrel 本机配置文件 " + file + " 已损坏，已改名为 " + aside[0].string() +
                                        " 留存，本次使用命令行中的设置：server 的值应该是文本，现在是数字\n"))
      << vantrel.err();
}

TEST_F(StartupTest, WorkflowFolderThatIsNoFolder) {
  std::ofstream(home_ / "file.json") << "{}";
  fs::create_directories(home_ / "wf-ok");
  struct Case {
    fs::path dir;
    std::string line;  // empty: no warning
  };
  const Case cases[] = {
      {home_ / "missing", "Vantrel 工作流文件夹 " + (home_ / "missing").string() +
                              " 不存在，网页上将没有可选的工作流；请用 --workflow-dir 指定正确的文件夹\n"},
      {home_ / "file.json", "Vantrel 工作流文件夹 " + (home_ / "file.json").string() +
                                " 不是文件夹，网页上将没有可选的工作流；请用 --workflow-dir 指定正确的文件夹\n"},
      {home_ / "wf-ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    std::vector<std::string> args = validArgs();
    args.back() = c.dir.string();
    // Declared inside the loop so that the child of one case is gone, and port 8189 free, before
    // the next case starts its own.
    ChildProcess vantrel(kBinary, args, env());
    // The banner is expected in all three cases: a bad workflow folder is a warning, not a reason
    // to stop.
    ASSERT_TRUE(vantrel.waitForOut("outputs available")) << vantrel.err();
    // The heartbeat reaches the fake bridge after the warning would have
    // been written: start-up prints it before the banner.
    if (c.line.empty()) {
      // Looks for the warning's wording instead of demanding an empty stderr, so unrelated lines
      // do not fail the case.
      EXPECT_EQ(vantrel.err().find("工作流文件夹"), std::string::npos) << vantrel.err();
    } else {
      EXPECT_TRUE(vantrel.err().starts_with(c.line)) << vantrel.err();
    }
    EXPECT_TRUE(vantrel.running());
  }
}

}  // namespace
}  // namespace vantrel
