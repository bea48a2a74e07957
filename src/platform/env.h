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

// Makes console output show UTF-8 text as such, and on Windows turns the
// console's QuickEdit mode off, so a click into the window does not hold
// its output (no-ops where neither applies).
void prepareConsole();

// Keeps the C library's allocator to two memory arenas. glibc gives threads
// that allocate at once arenas of their own, up to eight per core, and
// keeps what is freed in them: after a burst of connections to the output
// server (a thread each, and a pump thread per relay) the memory stayed
// with the process. A no-op where the allocator has no such setting.
void limitMemoryArenas();

// Hands the memory the allocator holds free back to the system: glibc
// keeps freed memory in its arenas, so a burst that has ended still showed
// in the resident size. For when a burst is over; a no-op where the
// allocator has no such call.
void releaseFreedMemory();

}  // namespace vantrel::platform
