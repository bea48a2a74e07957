// Environment variables and process-wide settings.
#pragma once

#include <optional>
#include <string>

namespace vantrel::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);

// Makes a peer that goes away mid-write end one transfer, not the process.
void ignoreBrokenPipe();

// Makes console output show UTF-8 text as such (a no-op where it already does).
void prepareConsole();

}  // namespace vantrel::platform
