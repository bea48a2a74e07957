#include "app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-options-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::unsetenv("LOCALAPPDATA");
  }
  fs::path file() const { return root_ / "Quillmere" / "vantrel.json"; }
  void save(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string read() const { return platform::readFile(file()).value_or("<missing>"); }

  fs::path root_;
};

Result<BridgeOptions> parse(std::vector<std::string> args) { return parseOptions(args); }

TEST_F(OptionsTest, CommandLineCases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* saved;  // options file before, or nullptr
    BridgeOptions want;
    const char* error;  // expected message, or nullptr
  };
  const char* required = "需要 --server 和 --token；首次启动请使用网页生成的启动命令";
  const char* savedFile = R"({"server":"https://saved.example","token":"old","comfy":"","workflowDir":"/wf","extra":1})";
  const Case cases[] = {
      {"nothing at all", {}, nullptr, {}, required},
      {"saved only", {}, savedFile, {"https://saved.example", "old", "http://127.0.0.1:8188", "/wf"}, nullptr},
      {"token over saved server", {"--token", " new "}, savedFile,
       {"https://saved.example", "new", "http://127.0.0.1:8188", "/wf"}, nullptr},
      {"equals form ignored", {"--server=https://x.example", "--token", "t"}, nullptr, {}, required},
      {"equals form keeps saved", {"--server=https://x.example"}, savedFile,
       {"https://saved.example", "old", "http://127.0.0.1:8188", "/wf"}, nullptr},
      {"first occurrence wins", {"--server", "https://a.example", "--server", "https://b.example", "--token", "t"},
       nullptr, {"https://a.example", "t", "http://127.0.0.1:8188", ""}, nullptr},
      {"last position skipped", {"--token", "t", "--server"}, savedFile,
       {"https://saved.example", "t", "http://127.0.0.1:8188", "/wf"}, nullptr},
      {"server swallows --token", {"--server", "--token", "t"}, nullptr, {},
       "--server 只支持不含账号密码的完整 HTTP/HTTPS 地址"},
      {"trailing spaces and slashes", {"--server", " https://b.example/api// ", "--token", "t"}, nullptr,
       {"https://b.example/api", "t", "http://127.0.0.1:8188", ""}, nullptr},
      {"only slashes empties saved server", {"--server", "///"}, savedFile, {}, required},
      {"comfy only slashes gets default", {"--server", "https://a.example", "--token", "t", "--comfy", "//"}, nullptr,
       {"https://a.example", "t", "http://127.0.0.1:8188", ""}, nullptr},
      {"blank values keep saved", {"--server", "  ", "--token", "", "--workflow-dir", " "}, savedFile,
       {"https://saved.example", "old", "http://127.0.0.1:8188", "/wf"}, nullptr},
      {"comfy without scheme", {"--server", "https://a.example", "--token", "t", "--comfy", "127.0.0.1:8188"}, nullptr,
       {}, "--comfy 只支持不含账号密码的完整 HTTP/HTTPS 地址"},
      {"both bad: comfy first", {"--server", "ftp://a", "--token", "t", "--comfy", "http://u:p@h"}, nullptr, {},
       "--comfy 只支持不含账号密码的完整 HTTP/HTTPS 地址"},
      {"bare at sign", {"--server", "http://@a.example", "--token", "t"}, nullptr, {},
       "--server 只支持不含账号密码的完整 HTTP/HTTPS 地址"},
      {"no host", {"--server", "http://:80", "--token", "t"}, nullptr, {},
       "--server 只支持不含账号密码的完整 HTTP/HTTPS 地址"},
      {"scheme case and query allowed", {"--server", "HTTPS://a.example:8443/x?y=1", "--token", "t"}, nullptr,
       {"HTTPS://a.example:8443/x?y=1", "t", "http://127.0.0.1:8188", ""}, nullptr},
      {"damaged file stops start", {"--server", "https://a.example", "--token", "t"}, "{not json", {},
       "Bridge 本机配置格式无效："},
      {"non-text value", {}, R"({"server":1})", {}, "Bridge 本机配置格式无效："},
      {"not an object", {}, "[]", {}, "Bridge 本机配置格式无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    if (c.saved) save(c.saved);
    auto got = parse(c.args);
    if (c.error) {
      ASSERT_FALSE(got);
      // A message ending in the colon is a prefix: the decoder's text follows.
      if (std::string_view(c.error).ends_with("：")) {
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(read(), encodeBridgeOptions(c.want));
  }
}

TEST_F(OptionsTest, SavedFileBytesAndModes) {
  auto got = parse({"--server", "https://a.example", "--token", "t\"k", "--workflow-dir", "C:\\wf"});
  ASSERT_TRUE(got);
  EXPECT_EQ(read(),
            "{\n  \"server\": \"https://a.example\",\n  \"token\": \"t\\\"k\",\n  \"comfy\": "
            "\"http://127.0.0.1:8188\",\n  \"workflowDir\": \"C:\\\\wf\"\n}");
  struct ::stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // A later start without arguments rewrites the same content.
  auto again = parse({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

TEST_F(OptionsTest, LocalAppDataMissingOrBlank) {
  for (const char* value : {static_cast<const char*>(nullptr), "   "}) {
    if (value) {
      ::setenv("LOCALAPPDATA", value, 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    auto got = parse({"--server", "https://a.example", "--token", "t"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
  }
}

}  // namespace
}  // namespace vantrel
