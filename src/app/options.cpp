#include "app/options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/format.h"
#include "core/log.h"
#include <fmt/chrono.h>

#include "core/json.h"
#include "http/url.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/leftovers.h"
#include "platform/path.h"

namespace vantrel {

namespace {

// The value after the first occurrence of `name` that has one.
std::optional<std::string> optionValue(std::span<const std::string> args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

constexpr std::string_view kOptionNames[] = {"--server", "--token", "--comfy", "--workflow-dir", "--copy-limit"};

bool isOptionName(std::string_view arg) {
  for (std::string_view name : kOptionNames) {
    if (arg == name) return true;
  }
  return false;
}

// An argument shaped like a mistyped option name ("--verbose", "-v"): short,
// lower-case letters, digits and dashes. Only such arguments are named in
// messages; any other stray argument may be a token pasted in the wrong
// place (a launch command whose --server lost its value leaves the token
// behind as a stray), so it is named by its position instead.
bool looksLikeOptionName(std::string_view arg) {
  constexpr std::size_t kMax = 24;
  std::string_view name = arg.starts_with("--") ? arg.substr(2) : arg.starts_with("-") ? arg.substr(1) : std::string_view();
  if (name.empty() || arg.size() > kMax || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// JSON type names as a user reads them.
const char* jsonTypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "true/false";
  if (v.is_number()) return "数字";
  if (v.is_string()) return "文本";
  if (v.is_array()) return "数组";
  return "对象";
}

Status readTextKey(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(vantrel::format("{} 的值应该是文本，现在是{}", key, jsonTypeName(*v)));
  out = v->get<std::string>();
  return {};
}

}  // namespace

std::optional<std::uint64_t> copyLimitBytes(std::string_view text) {
  std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double gb = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !(gb >= 0) || gb > 1e6) return std::nullopt;
  return static_cast<std::uint64_t>(gb * 1073741824.0);
}

Result<BridgeOptions> decodeBridgeOptions(std::string_view bytes) {
  auto decoded = parseJSON(bytes);
  if (!decoded) {
    // The parser's own text is English; where it names the place, the
    // user gets the place in words instead.
    const std::string& raw = decoded.error().message();
    auto at = raw.find("at line ");
    int line = 0, column = 0;
    if (at != std::string::npos && std::sscanf(raw.c_str() + at, "at line %d, column %d", &line, &column) == 2) {
      return fail(vantrel::format("内容不是有效的 JSON（第 {} 行第 {} 个字符附近有错）", line, column));
    }
    return std::unexpected(wrap("内容不是有效的 JSON", decoded.error()));
  }
  if (!decoded->is_object()) {
    return fail(vantrel::format("内容应该是一个 JSON 对象（{{…}}），现在是{}", jsonTypeName(*decoded)));
  }
  BridgeOptions options;
  // Read key by key rather than with the record reader: the user who opens
  // the file is told in words which key holds what.
  for (auto st : {readTextKey(*decoded, "server", options.server), readTextKey(*decoded, "token", options.token),
                  readTextKey(*decoded, "comfy", options.comfy),
                  readTextKey(*decoded, "workflowDir", options.workflowDir),
                  readTextKey(*decoded, "copyLimit", options.copyLimit)}) {
    if (!st) return std::unexpected(st.error());
  }
  return options;
}

// A file that is not a readable options record, while the command line
// brings a server and a token: the file is renamed aside (kept for the
// user) and the start goes on as if there were none. Returns the line
// that says so.
Result<std::string> moveDamagedOptionsAside(const Error& damage) {
  auto path = platform::bridgeOptionsPath();
  if (!path) return std::unexpected(path.error());
  auto bytes = platform::readFile(*path);
  if (!bytes) return std::unexpected(damage);
  auto decoded = decodeBridgeOptions(*bytes);
  if (decoded) return std::unexpected(damage);  // not damaged after all: someone replaced it meanwhile
  auto aside = *path;
  aside += ".damaged-" + vantrel::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(
                                                                  std::chrono::system_clock::now()));
  // Never over an earlier copy: two damaged starts within one second would
  // otherwise keep only the later one.
  Status moved = platform::moveFile(*path, aside);
  if (!moved && !isNotFound(moved.error())) {
    aside += "-" + platform::randomID();
    moved = platform::moveFile(*path, aside);
  }
  if (!moved) return std::unexpected(wrap(damage.message(), moved.error()));
  return vantrel::format("Vantrel 本机配置文件 {} 已损坏，已改名为 {} 留存，本次使用命令行中的设置：{}\n",
                         platform::pathToUtf8(*path), platform::pathToUtf8(aside), decoded.error().message());
}

Status validateHTTPURL(std::string_view address, std::string_view optionName) {
  auto url = http::parseUrl(address);
  bool ok = url && (url->scheme == "http" || url->scheme == "https") && !url->hostname().empty() &&
            !url->hasUserInfo;
  if (!ok) return fail(vantrel::format("{} 只支持不含账号密码的完整 HTTP/HTTPS 地址", optionName));
  return {};
}

std::string encodeBridgeOptions(const BridgeOptions& options) {
  JsonRecord record;
  record.field("server", options.server)
      .field("token", options.token)
      .field("comfy", options.comfy)
      .field("workflowDir", options.workflowDir)
      .optional("copyLimit", options.copyLimit);
  // Only text values: writing cannot fail.
  return record.writeIndented(2).value_or("");
}

Result<std::optional<BridgeOptions>> loadBridgeOptions() {
  auto path = platform::bridgeOptionsPath();
  if (!path) return std::unexpected(path.error());
  auto bytes = platform::readFile(*path);
  if (!bytes) {
    if (isNotFound(bytes.error())) return std::optional<BridgeOptions>();
    return std::unexpected(wrap("读取 Bridge 本机配置失败", bytes.error()));
  }
  auto options = decodeBridgeOptions(*bytes);
  if (!options) {
    return std::unexpected(wrap(vantrel::format("Bridge 本机配置格式无效（{}；用网页生成的启动命令启动即可替换它）",
                                                platform::pathToUtf8(*path)),
                                options.error()));
  }
  return std::optional<BridgeOptions>(std::move(*options));
}

Status saveBridgeOptions(const BridgeOptions& options) {
  auto path = platform::bridgeOptionsPath();
  if (!path) return std::unexpected(path.error());
  if (auto st = platform::createDirectories(path->parent_path()); !st) return st;
  // The file holds the access token: owner-only, replaced in one step, and
  // synced before the rename so a power loss never leaves it empty.
  // The temporary name is unique and created exclusively: two starts at
  // once must not write into one file, and a link planted under a fixed
  // name must not be followed.
  const std::string tempPrefix = platform::pathToUtf8(path->filename()) + ".tmp-";
  // A start killed while saving left its temporary file, token and all.
  platform::removeLeftoverTemporaries(path->parent_path(), tempPrefix);
  return platform::writeFileAtomic(*path, encodeBridgeOptions(options), {.tempPrefix = tempPrefix});
}

Result<BridgeOptions> parseOptions(std::span<const std::string> args, std::vector<std::string>* notices) {
  auto saved = loadBridgeOptions();
  if (!saved) {
    auto given = [&](std::string_view name) {
      auto value = optionValue(args, name);
      return value && !trimSpace(*value).empty();
    };
    if (!given("--server") || !given("--token")) return std::unexpected(saved.error());
    auto moved = moveDamagedOptionsAside(saved.error());
    if (!moved) return std::unexpected(moved.error());
    if (notices) notices->push_back(std::move(*moved));
    saved = std::optional<BridgeOptions>();
  }
  BridgeOptions options = saved->value_or(BridgeOptions{});

  struct Binding {
    const char* name;
    std::string* field;
    bool trimSlashes;
  };
  const Binding bindings[] = {
      {"--server", &options.server, true},
      {"--token", &options.token, false},
      {"--comfy", &options.comfy, true},
      {"--workflow-dir", &options.workflowDir, false},
      {"--copy-limit", &options.copyLimit, false},
  };
  for (const Binding& b : bindings) {
    auto value = optionValue(args, b.name);
    if (!value) continue;
    std::string trimmed = trimSpace(*value);
    if (trimmed.empty()) continue;
    *b.field = b.trimSlashes ? trimTrailingSlashes(std::move(trimmed)) : std::move(trimmed);
  }

  if (options.comfy.empty()) options.comfy = kDefaultComfyURL;
  if (options.server.empty() || options.token.empty()) {
    return fail("需要 --server 和 --token；首次启动请使用网页生成的启动命令");
  }
  if (auto st = validateHTTPURL(options.comfy, "--comfy"); !st) return std::unexpected(st.error());
  if (auto st = validateHTTPURL(options.server, "--server"); !st) return std::unexpected(st.error());
  if (!options.copyLimit.empty() && !copyLimitBytes(options.copyLimit)) {
    return fail("--copy-limit 应该是一个不小于 0 的数字（单位 GB），例如 --copy-limit 20");
  }
  if (auto st = saveBridgeOptions(options); !st) return std::unexpected(wrap("保存 Bridge 本机配置失败", st.error()));
  return options;
}

CommandLineRequest scanCommandLine(std::span<const std::string> args) {
  CommandLineRequest request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      request.help = true;
    } else if (arg == "--version") {
      request.version = true;
    } else if (arg == "--autostart" && !request.autostart) {
      request.autostart = i + 1 < args.size() ? args[i + 1] : std::string();
    }
  }
  return request;
}

std::optional<std::string> ignoredArgumentsLine(std::span<const std::string> args) {
  std::vector<std::string> ignored;
  // The option whose value the previous argument was, and whether that
  // value was itself an option name (the option before it lacks a value).
  std::string_view valueOf;
  bool valueWasOptionName = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (isOptionName(arg)) {
      if (i + 1 == args.size()) ignored.push_back(vantrel::format("{}（后面缺少值）", arg));
      valueOf = arg;
      valueWasOptionName = i + 1 < args.size() && isOptionName(args[i + 1]);
      ++i;  // its value
      continue;
    }
    std::string_view after = valueOf;
    const bool afterOptionName = valueWasOptionName;
    valueOf = {};
    if (arg == "--help" || arg == "-h" || arg == "--version") continue;
    auto eq = arg.find('=');
    if (eq != std::string_view::npos && isOptionName(arg.substr(0, eq))) {
      // The value is left out: it may be the token.
      std::string_view name = arg.substr(0, eq);
      ignored.push_back(vantrel::format("{}=…（值要用空格隔开：{} 值）", name, name));
      continue;
    }
    if (looksLikeOptionName(arg)) {
      ignored.push_back(std::string(arg));
    } else if (afterOptionName) {
      ignored.push_back(vantrel::format("第 {} 个参数（在 {} 之后；{} 后面似乎缺少值）", i + 1, args[i - 1], after));
    } else if (!after.empty()) {
      ignored.push_back(vantrel::format("第 {} 个参数（在 {} 的值之后）", i + 1, after));
    } else {
      ignored.push_back(vantrel::format("第 {} 个参数", i + 1));
    }
  }
  if (ignored.empty()) return std::nullopt;
  std::string line = "Vantrel 已忽略无法识别的参数：";
  for (size_t i = 0; i < ignored.size(); ++i) {
    if (i > 0) line += "、";
    line += ignored[i];
  }
  return line + "\n";
}

bool comfyOnCommandLine(std::span<const std::string> args) {
  auto value = optionValue(args, "--comfy");
  return value && !trimSpace(*value).empty();
}

std::string usageText() {
  auto path = platform::bridgeOptionsPath();
  std::string saved = path ? platform::pathToUtf8(*path)
                           : std::string("%LOCALAPPDATA%\\Quillmere\\vantrel.json（现在没有设置 LOCALAPPDATA）");
  return vantrel::format(
      "用法：vantrel --server 地址 --token 令牌 [--comfy 地址] [--workflow-dir 文件夹] [--copy-limit GB]\n"
      "\n"
      "Vantrel 把这台电脑上的 ComfyUI 接到网页画布：从网页领取生成任务，交给 ComfyUI 执行，\n"
      "再把结果交回网页。\n"
      "\n"
      "第一次启动请使用网页生成的启动命令（在网页上连接本机 ComfyUI 的地方复制），\n"
      "它已经带好 --server 和 --token。之后直接运行 vantrel 即可，上次的设置会自动沿用。\n"
      "\n"
      "选项（选项和值之间用空格隔开）：\n"
      "  --server 地址          Bridge 服务地址，来自启动命令\n"
      "  --token 令牌           访问令牌，来自启动命令\n"
      "  --comfy 地址           ComfyUI 地址，默认 {}\n"
      "  --workflow-dir 文件夹  工作流文件夹，默认是当前目录下的 workflows\n"
      "  --autostart on|off     登录 Windows 后自动启动 Vantrel（on），或不再自动启动（off）\n"
      "  --copy-limit GB        本机结果副本最多占用的空间，默认 10 GB 和空闲空间的十分之一中较小的；0 表示不留副本\n"
      "  -h, --help             显示本说明\n"
      "  --version              显示版本\n"
      "\n"
      "设置保存在：{}\n",
      kDefaultComfyURL, saved);
}

void fatal(const Error& err) {
  logLine(err.message() + "\n");
  // A console that stays blocked does not keep the process alive.
  (void)flushConsole(std::chrono::seconds(5));
  std::exit(1);
}

}  // namespace vantrel
