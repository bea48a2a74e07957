#include "app/options.h"

#include <cstdio>
#include <cstdlib>
#include "core/format.h"

#include "core/json.h"
#include "http/url.h"
#include "platform/fs.h"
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

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Status readTextKey(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return fail(vantrel::format("json: cannot unmarshal {} into field {} of type string", v->type_name(), key));
  }
  out = v->get<std::string>();
  return {};
}

}  // namespace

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
      .field("workflowDir", options.workflowDir);
  // Only text values: writing cannot fail.
  return record.writeIndented(2).value_or("");
}

Result<std::optional<BridgeOptions>> loadBridgeOptions() {
  auto path = bridgeOptionsPath();
  if (!path) return std::unexpected(path.error());
  auto bytes = platform::readFile(*path);
  if (!bytes) {
    if (isNotFound(bytes.error())) return std::optional<BridgeOptions>();
    return std::unexpected(wrap("读取 Bridge 本机配置失败", bytes.error()));
  }
  auto decoded = parseJSONObject(*bytes);
  if (!decoded) return std::unexpected(wrap("Bridge 本机配置格式无效", decoded.error()));
  BridgeOptions options;
  for (auto st : {readTextKey(*decoded, "server", options.server), readTextKey(*decoded, "token", options.token),
                  readTextKey(*decoded, "comfy", options.comfy),
                  readTextKey(*decoded, "workflowDir", options.workflowDir)}) {
    if (!st) return std::unexpected(wrap("Bridge 本机配置格式无效", st.error()));
  }
  return std::optional<BridgeOptions>(std::move(options));
}

Status saveBridgeOptions(const BridgeOptions& options) {
  auto path = bridgeOptionsPath();
  if (!path) return std::unexpected(path.error());
  if (auto st = platform::createDirectories(path->parent_path()); !st) return st;
  // The file holds the access token: owner-only, replaced in one step, and
  // synced before the rename so a power loss never leaves it empty.
  // The temporary name is unique and created exclusively: two starts at
  // once must not write into one file, and a link planted under a fixed
  // name must not be followed.
  return platform::writeFileAtomic(*path, encodeBridgeOptions(options),
                                   {.tempPrefix = platform::pathToUtf8(path->filename()) + ".tmp-"});
}

Result<BridgeOptions> parseOptions(std::span<const std::string> args) {
  auto saved = loadBridgeOptions();
  if (!saved) return std::unexpected(saved.error());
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
  if (auto st = saveBridgeOptions(options); !st) return std::unexpected(wrap("保存 Bridge 本机配置失败", st.error()));
  return options;
}

void fatal(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace vantrel
