/*
 * Sweeps a single directory, without descending into subdirectories, and deletes old regular files
 * matched by name prefix; an error only ends the scan or skips an entry.
 */
#include "platform/leftovers.h"

#include <chrono>

#include "platform/fs.h"

namespace vantrel::platform {

std::size_t removeLeftoverTemporaries(const fs::path& dir, std::string_view tempPrefix) {
  constexpr std::chrono::minutes kMinAge{1};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  // Taken from the file system's own clock, so that it can be compared directly with
  // last_write_time below.
  const auto cutoff = fs::file_time_type::clock::now() - kMinAge;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!path.filename().u8string().starts_with(std::u8string_view(
            reinterpret_cast<const char8_t*>(tempPrefix.data()), tempPrefix.size()))) {
      continue;
    }
    // Not through a link: a link planted under such a name is not ours.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // A file that vanished since it was listed sets ec here and is passed over.
    auto written = fs::last_write_time(path, ec);
    if (ec || written > cutoff) continue;
    if (removeFile(path)) ++removed;
  }
  return removed;
}

}  // namespace vantrel::platform
