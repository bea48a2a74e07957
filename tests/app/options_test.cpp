/*
 * Checks how start options are put together from the command line, the saved JSON file and the
 * defaults, how they are written back, and what the user is told about bad input. The fixture
 * points LOCALAPPDATA at a temporary directory, which makes Quillmere/vantrel.json below it the
 * state shared by the tests and the functions that parse, load and save. A test usually plants
 * bytes there, parses a list of arguments, then compares the result, the file's bytes and the
 * directory listing. The decoder and the argument scanner are also called directly on plain
 * strings.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

class OptionsTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so tests of this fixture must not run at the
  // same time within one process.
  void SetUp() override {
    root_ = temp_.path();
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }
  fs::path file() const { return root_ / "Quillmere" / "vantrel.json"; }
  // Writes the bytes directly instead of going through saveBridgeOptions, so that a test can plant
  // damaged content.
  void save(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  // The marker makes a missing file show up in a failed comparison, where an empty string could
  // pass for an empty file.
  std::string read(const fs::path& path) const { return platform::readFile(path).value_or("<missing>"); }
  std::string read() const { return read(file()); }
  // Keeps the order that listDirectory gives and returns an empty list if the directory cannot be
  // read.
  std::vector<std::string> listNames() const {
    std::vector<std::string> names;
    for (const auto& e : platform::listDirectory(file().parent_path()).value_or(std::vector<platform::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }

  testing::TempDir temp_{"options"};
  fs::path root_;
};

// Passes no notices list; tests that look at the notices call parseOptions themselves.
Result<BridgeOptions> parse(std::vector<std::string> args) { return parseOptions(args); }

TEST_F(OptionsTest, CopyLimitIsSavedAndKeptAndAWrongOneRefused) {
  auto first = parse({"--server", "https://b.example", "--token", "t", "--copy-limit", "2.5"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->copyLimit, "2.5");
  EXPECT_NE(read().find("\"copyLimit\": \"2.5\""), std::string::npos) << read();
  // No arguments this time, so the limit can come only from the file that the first start saved.
  auto later = parse({});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->copyLimit, "2.5");
  // The unit is 1024 cubed bytes: 2.5 × 1,073,741,824 = 2,684,354,560. Zero is a valid limit and
  // differs from the empty optional that wrong text gives.
  EXPECT_EQ(copyLimitBytes("2.5"), std::optional<std::uint64_t>(2684354560u));
  EXPECT_EQ(copyLimitBytes("0"), std::optional<std::uint64_t>(0u));
  for (const char* wrong : {"-1", "abc", "10GB", "nan"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(copyLimitBytes(wrong));
    // The file still holds a good 2.5 here. A wrong value on the command line must stop the start
    // and not fall back to it.
    auto refused = parse({"--copy-limit", wrong});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "--copy-limit 应该是一个不小于 0 的数字（单位 GB），例如 --copy-limit 20");
  }
}

TEST_F(OptionsTest, CommandLineCases) {
  // An option takes the next argument as its value whatever it looks like, and its first
  // occurrence wins. So --server --token t makes "--token" the server, which then fails the
  // address check, while a --server in last place has no value and is skipped.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* saved;  // options file before, or nullptr
    // Compared only when error is null, so the failing rows leave it empty.
    BridgeOptions want;
    const char* error;  // expected message, or nullptr
  };
  const char* required = "需要 --server 和 --token；首次启动请使用网页生成的启动命令";
  // The unknown key must be accepted when read and is gone after the rewrite. The empty comfy
  // shows that a blank saved value gives way to the default address.
  const char* savedFile = R"({"server":"https://saved.example","token":"old","comfy":"","workflowDir":"/wf","extra":1})";
  // Values are trimmed, and a blank one counts as not given, so "  " for --server keeps the saved
  // server. "///" is not blank: it replaces the saved server and then shrinks to nothing, which
  // ends in the message about required options. For --comfy the same input ends in the default
  // address.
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
      {"damaged file stops start without a token", {"--server", "https://a.example"}, "{not json", {},
       "Bridge 本机配置格式无效（"},
      {"damaged file stops start with a blank server", {"--server", " ", "--token", "t"}, "{not json", {},
       "Bridge 本机配置格式无效（"},
      {"non-text value", {}, R"({"server":1})", {}, "Bridge 本机配置格式无效（"},
      {"not an object", {}, "[]", {}, "Bridge 本机配置格式无效（"},
      {"cut short", {}, "{\"server\": \"x\",\n", {}, "Bridge 本机配置格式无效（"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each successful case rewrites the file, so without this the next case would start from saved
    // options it did not ask for. It also removes the directories, which parse then has to create.
    fs::remove_all(root_);
    // The rows with damaged bytes all lack a usable server or token on the command line, so the
    // file would be needed and the start has to stop.
    if (c.saved) save(c.saved);
    auto got = parse(c.args);
    if (c.error) {
      ASSERT_FALSE(got);
      // A message ending in a bracket is a prefix: the file's path and the
      // decoder's text follow.
      if (std::string_view(c.error).ends_with("（")) {
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // A successful start saves the options in effect, including those that came from the old file
    // or from a default.
    EXPECT_EQ(read(), encodeBridgeOptions(c.want));
  }
}

TEST_F(OptionsTest, SavedFileBytesAndModes) {
  auto got = parse({"--server", "https://a.example", "--token", "t\"k", "--workflow-dir", "C:\\wf"});
  ASSERT_TRUE(got);
  // The exact text fixes the key order, the two-space indent, the escaping of the quote and the
  // backslash, and the lack of a final newline. An unset copy limit leaves no key behind.
  EXPECT_EQ(read(),
            "{\n  \"server\": \"https://a.example\",\n  \"token\": \"t\\\"k\",\n  \"comfy\": "
            "\"http://127.0.0.1:8188\",\n  \"workflowDir\": \"C:\\\\wf\"\n}");
  struct ::stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file holds the token, so only its owner may read or write it, and the directory is closed
  // to others as well. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name of a temporary file in this list would mean that the save had not cleaned up after
  // itself.
  EXPECT_EQ(listNames(), std::vector<std::string>{"vantrel.json"});

  // A later start without arguments rewrites the same content.
  auto again = parse({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

TEST_F(OptionsTest, DamagedFileNamedAndMovedAsideForALaunchCommand) {
  save("{not json");
  auto stopped = parse({});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("Bridge 本机配置格式无效（" + file().string() +
                                                    "；用网页生成的启动命令启动即可替换它）："))
      << stopped.error().message();
  // A start that stops must leave the damaged bytes as they were, so that nothing is lost before a
  // launch command replaces them.
  EXPECT_EQ(read(), "{not json");

  std::vector<std::string> notices;
  // Server and token are both given, so nothing from the old file is needed. It is renamed, not
  // deleted, and the start goes on.
  auto started = parseOptions(std::vector<std::string>{"--server", "https://a.example", "--token", "t"}, &notices);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, (BridgeOptions{"https://a.example", "t", "http://127.0.0.1:8188", ""}));
  EXPECT_EQ(read(), encodeBridgeOptions(*started));
  std::vector<std::string> names = listNames();
  // The checks on names[1] rely on the listing putting vantrel.json before the longer name that
  // begins with it.
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names[1].starts_with("vantrel.json.damaged-")) << names[1];
  EXPECT_EQ(platform::readFile(file().parent_path() / names[1]).value_or(""), "{not json");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Vantrel 本机配置文件 " + file().string() + " 已损坏，已改名为 " +
                                     (file().parent_path() / names[1]).string() + " 留存，本次使用命令行中的设置："))
      << notices[0];
  EXPECT_TRUE(notices[0].ends_with("\n"));
  // One newline, at the end: the decoder's message inside the notice must not break it into
  // several lines.
  EXPECT_EQ(std::count(notices[0].begin(), notices[0].end(), '\n'), 1);
}

// Two damaged starts within one second keep both copies; neither is ever
// written over.
TEST_F(OptionsTest, DamagedCopiesNeverOverwriteEachOther) {
  const std::vector<std::string> launch = {"--server", "https://a.example", "--token", "t"};
  // Copies already named for this second and the next stand in the way.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fs::create_directories(file().parent_path());
  std::vector<fs::path> earlier;
  // Two seconds are covered because the clock may tick over between this point and the parse; in
  // either second the plain name is already taken.
  for (auto at : {now, now + std::chrono::seconds(1)}) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    char stamp[32];
    // This has to give the same UTC stamp as the code under test, or the planted copies would
    // stand in nobody's way.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&t));
    earlier.push_back(file().string() + ".damaged-" + stamp);
    std::ofstream(earlier.back()) << "earlier";
  }
  for (const char* damaged : {"{first", "{second"}) {
    // Also replaces the good file that the previous round saved, so each round starts from damage
    // again.
    save(damaged);
    std::vector<std::string> notices;
    ASSERT_TRUE(parseOptions(launch, &notices)) << damaged;
    ASSERT_EQ(notices.size(), 1u);
  }
  std::vector<std::string> kept;
  for (const std::string& name : listNames()) {
    if (name.starts_with("vantrel.json.damaged-")) kept.push_back(read(file().parent_path() / name));
  }
  // Listing order follows the file names, so the contents are sorted before the comparison.
  // "earlier" comes before "{first" because the brace has a higher character code than the
  // letters.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"earlier", "earlier", "{first", "{second"}));
}

// A start killed while saving left a temporary copy of the options file,
// token included; the next save removes it.
TEST_F(OptionsTest, LeftoverTemporaryFileGoesAtTheNextSave) {
  fs::create_directories(file().parent_path());
  const fs::path leftover = file().string() + ".tmp-0123456789abcdef";
  save("{}");
  std::ofstream(leftover) << R"({"token": "old"})";
  // The age marks the file as abandoned; a fresh one could belong to another start that is still
  // saving.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(parse({"--server", "https://a.example", "--token", "t"}));
  EXPECT_EQ(listNames(), std::vector<std::string>{"vantrel.json"});
}

TEST_F(OptionsTest, DamageToldInWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"server\": \"x\",\n", "内容不是有效的 JSON（第 2 行第 1 个字符附近有错）"},
      {"[]", "内容应该是一个 JSON 对象（{…}），现在是数组"},
      {R"({"token": true})", "token 的值应该是文本，现在是true/false"},
      {R"({"comfy": {}})", "comfy 的值应该是文本，现在是对象"},
  };
  for (const auto& [bytes, message] : cases) {
    auto got = decodeBridgeOptions(bytes);
    ASSERT_FALSE(got) << bytes;
    EXPECT_EQ(got.error().message(), message);
  }
  // A null value counts as not set, and unknown keys are ignored.
  EXPECT_TRUE(decodeBridgeOptions(R"({"server": null, "other": 1})"));
}

TEST_F(OptionsTest, ConcurrentSavesNeverLeaveAPartialFile) {
  // Two starts at once used to share one temporary name and could rename
  // each other's half-written file into place.
  const BridgeOptions a{"https://a.example", std::string(4000, 'a'), "http://127.0.0.1:8188", "/wf-a"};
  const BridgeOptions b{"https://b.example", std::string(9000, 'b'), "http://127.0.0.1:8188", "/wf-b"};
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> failures{0};
    {
      // Leaving the block joins all four threads, so failures and the file are read only after
      // every save has ended.
      std::vector<std::jthread> writers;
      for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
          // Writers 1 and 3 save a, writers 0 and 2 save b. The index is captured by value because
          // the loop goes on changing its own.
          if (!saveBridgeOptions(i % 2 ? a : b)) ++failures;
        });
      }
    }
    ASSERT_EQ(failures.load(), 0);
    auto loaded = loadBridgeOptions();
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
    // The outer result says that loading worked, the inner optional that there was a file to load.
    ASSERT_TRUE(*loaded);
    // Whichever save came last may win, as long as its content is whole.
    EXPECT_TRUE(**loaded == a || **loaded == b);
    ASSERT_EQ(listNames(), std::vector<std::string>{"vantrel.json"}) << "round " << round;
  }
}

TEST_F(OptionsTest, PlantedLinkAtATemporaryNameIsNotFollowed) {
  fs::create_directories(file().parent_path());
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  // A save that opened this fixed name for writing would go through the link and overwrite the
  // victim file.
  fs::create_symlink(victim, file().string() + ".tmp");
  ASSERT_TRUE(saveBridgeOptions({"https://a.example", "t", "http://127.0.0.1:8188", ""}));
  EXPECT_EQ(platform::readFile(victim).value_or(""), "keep");
  // Fails both when the file cannot be loaded and when it does not exist.
  EXPECT_TRUE(loadBridgeOptions().value_or(std::nullopt).has_value());
}

TEST_F(OptionsTest, IgnoredArgumentsAndRequests) {
  struct Case {
    std::vector<std::string> args;
    // Empty when no argument was ignored; then no line is to be printed at all.
    std::optional<std::string> line;
  };
  // Values after an equals sign are cut to an ellipsis, so --token=secret does not reveal the
  // token. In the row with --server --token TOKEN-abc123, the second argument is used up as the
  // server's value, which leaves the third as a stray. -v is shown as typed, but --Token, a lone
  // dash and the overlong --xxx… are told by position, counted from one.
  const Case cases[] = {
      {{"--server", "https://a.example", "--token", "t"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"--server=https://a.example", "--token=secret", "--verbose"},
       "Vantrel 已忽略无法识别的参数：--server=…（值要用空格隔开：--server 值）、--token=…（值要用空格隔开：--token "
       "值）、--verbose\n"},
      // A stray value is never repeated (it may be the token): its position
      // and the option it follows are named instead.
      {{"--token", "t", "stray", "--server"},
       "Vantrel 已忽略无法识别的参数：第 3 个参数（在 --token 的值之后）、--server（后面缺少值）\n"},
      {{"--server", "--token", "TOKEN-abc123"},
       "Vantrel 已忽略无法识别的参数：第 3 个参数（在 --token 之后；--server 后面似乎缺少值）\n"},
      {{"TOKEN-abc123", "--server", "https://a.example", "-v", "--Token", "-"},
       "Vantrel 已忽略无法识别的参数：第 1 个参数、-v、第 5 个参数、第 6 个参数\n"},
      {{std::string(50, 'x') + "\xe4\xb8\xad"}, "Vantrel 已忽略无法识别的参数：第 1 个参数\n"},
      {{"--" + std::string(40, 'x')}, "Vantrel 已忽略无法识别的参数：第 1 个参数\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ignoredArgumentsLine(c.args), c.line);
  }
  // Both flags are reported; neither hides the other, so the choice between them is left to the
  // caller.
  const std::vector<std::string> both = {"-h", "--version"};
  EXPECT_TRUE(scanCommandLine(both).help);
  EXPECT_TRUE(scanCommandLine(both).version);
  EXPECT_FALSE(scanCommandLine(std::vector<std::string>{"--server", "x"}).help);
}

TEST_F(OptionsTest, LocalAppDataMissingOrBlank) {
  // A value of spaces counts the same as an unset variable. The cast gives the list one element
  // type, which a bare nullptr beside a string literal would not.
  for (const char* value : {static_cast<const char*>(nullptr), "   "}) {
    if (value) {
      ::setenv("LOCALAPPDATA", value, 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    // The arguments are complete, yet the start is refused, because the options in effect have no
    // place to be saved.
    auto got = parse({"--server", "https://a.example", "--token", "t"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
  }
}

}  // namespace
}  // namespace vantrel
