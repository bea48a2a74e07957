// Temporary files that killed writes left behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vantrel::platform {

// Removes the regular files of `dir` whose names begin with `tempPrefix` and
// that were last written more than a minute ago: temporary files of a write
// that was killed before its rename (writeFileAtomic removes its own on
// every other way out). A younger one may belong to a write in progress in
// another process, since no write takes that long, and is left alone.
// Returns how many were removed; a file that cannot be removed, or a
// directory that cannot be listed, is skipped silently (the next start
// tries again).
std::size_t removeLeftoverTemporaries(const std::filesystem::path& dir, std::string_view tempPrefix);

}  // namespace vantrel::platform
