/*
 * Builds the options path from LOCALAPPDATA, trimmed first; an unset variable becomes empty text
 * and fails like a blank one.
 */
#include "platform/env.h"

#include "core/json.h"
#include "platform/path.h"

namespace vantrel::platform {

Result<std::filesystem::path> bridgeOptionsPath() {
  std::string base = trimSpace(getEnv("LOCALAPPDATA").value_or(""));
  if (base.empty()) return fail("LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
  return pathFromUtf8(base) / "Quillmere" / "vantrel.json";
}

}  // namespace vantrel::platform
