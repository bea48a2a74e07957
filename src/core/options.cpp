#include "core/options.h"

#include "core/json.h"
#include "platform/env.h"

namespace vantrel {

Result<std::filesystem::path> bridgeOptionsPath() {
  std::string base = trimSpace(platform::getEnv("LOCALAPPDATA").value_or(""));
  if (base.empty()) return fail("LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
  return std::filesystem::path(base) / "Quillmere" / "vantrel.json";
}

}  // namespace vantrel
