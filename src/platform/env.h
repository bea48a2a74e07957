// Environment variables and process-wide settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace vantrel::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);

// %LOCALAPPDATA%/Quillmere/vantrel.json; fails when LOCALAPPDATA is unset or
// blank. The recovery store lives beside it.
Result<std::filesystem::path> bridgeOptionsPath();

// Makes a peer that goes away mid-write end one transfer, not the process.
void ignoreBrokenPipe();

// Makes console output show UTF-8 text as such (a no-op where it already does).
void prepareConsole();

}  // namespace vantrel::platform
