/*
 * Answers small questions about a path, its modification time and the free space of its volume,
 * through the std::filesystem calls that report by error_code, and turns a failure into an Error
 * that names the operation and the path.
 */
#include "platform/file_io.h"

#include "core/format.h"

namespace vantrel::platform {

namespace {

Error fsError(std::string_view op, const std::filesystem::path& path, std::error_code code) {
  std::error_code generic(code.value(), std::generic_category());
  return Error::fromCode(generic, vantrel::format("{} {}: {}", op, path.string(), code.message()));
}

}  // namespace

Result<std::filesystem::file_time_type> modifiedTime(const std::filesystem::path& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::unexpected(fsError("stat", path, ec));
  return time;
}

Status touchFile(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file is an error here; unlike the shell's touch, this creates nothing.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
  if (ec) return std::unexpected(fsError("touch", path, ec));
  return {};
}

Result<std::uint64_t> freeSpace(const std::filesystem::path& path) {
  std::error_code ec;
  auto info = std::filesystem::space(path, ec);
  // Tested before the fields are used: on failure space() fills them with -1, which the cast below
  // would turn into a huge amount.
  if (ec) return std::unexpected(fsError("statfs", path, ec));
  return static_cast<std::uint64_t>(info.available);
}

}  // namespace vantrel::platform
