/*
 * Builds the path of the options file below LOCALAPPDATA; an unset or blank variable gives an
 * error instead.
 */
#include "core/options.h"

#include "core/json.h"
#include "platform/env.h"
#include "platform/path.h"

namespace vantrel {

Result<std::filesystem::path> bridgeOptionsPath() {
  std::string base = trimSpace(platform::getEnv("LOCALAPPDATA").value_or(""));
  if (base.empty()) return fail("LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
  return platform::pathFromUtf8(base) / "Quillmere" / "vantrel.json";
}

}  // namespace vantrel
