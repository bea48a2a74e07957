// The worker's log, vantrel.log beside the options file: every console
// line with the local date and time to the millisecond, so that what
// happened is still there after the window was closed, and a request for
// help can say when. At 5 MiB the file becomes vantrel.1.log (replacing
// the one before) and a new one begins.
//
// The console keeps its form, without times; the log is the one place
// with them. Lines reach it from core/log.h, already made printable; the
// access token is redacted there as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr std::uint64_t kLogRotateBytes = 5 * 1024 * 1024;

// The log's files beside the options file `optionsFile`.
std::filesystem::path logFilePath(const std::filesystem::path& optionsFile);
std::filesystem::path olderLogFilePath(const std::filesystem::path& logFile);

// Makes every line from now on (and the few before) go to the log at
// `path` as well. A line that cannot be written is skipped: the worker
// goes on without its log.
void startLogFile(const std::filesystem::path& path, std::uint64_t rotateBytes = kLogRotateBytes);

// The last `count` lines of the log (the older file's end included when the
// current one is shorter), oldest first; empty when there is no log yet.
std::vector<std::string> lastLogLines(const std::filesystem::path& path, std::size_t count);

}  // namespace vantrel
