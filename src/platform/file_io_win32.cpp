/*
 * Implements the piecewise reader and the write-then-rename writer on Windows handles, stored as
 * integers with kNone for "nothing owned". A writer goes from create() through write() calls to
 * commit(), and discard() closes and deletes what was not committed. GetLastError() is read before
 * further API calls, since those may overwrite it. Transfers are cut to 1 GiB because ReadFile and
 * WriteFile count in 32 bits.
 */
#include <windows.h>

#include <utility>

#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

using win32::fileError;

namespace {

HANDLE handleOf(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile nativeOf(HANDLE h) { return reinterpret_cast<NativeFile>(h); }
// INVALID_HANDLE_VALUE is what CreateFileW returns on failure, not null, so ownership is tested
// against this value.
const NativeFile kNone = reinterpret_cast<NativeFile>(INVALID_HANDLE_VALUE);

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Shared for deletion: a copy evicted while a browser reads it is removed
  // from the folder, and the reader keeps its bytes.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", path, ::GetLastError()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    // Saved first, because CloseHandle may replace the last error.
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return std::unexpected(fileError("stat", path, code));
  }
  return ReadOnlyFile(nativeOf(h), static_cast<std::uint64_t>(size.QuadPart));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), size_(other.size_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Self-assignment would otherwise close the handle and then keep it.
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, kNone);
    size_ = other.size_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) ::CloseHandle(handleOf(handle_));
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, char* data, std::size_t size) const {
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 5 GiB is 0x140000000, so Offset gets 0x40000000 and
  // OffsetHigh gets 1. The handle was not opened for overlapped use, so ReadFile still waits and
  // `n` is final when it returns.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  // A request for 3 GiB reads at most 1 GiB; the caller must go on from the returned count.
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!::ReadFile(handleOf(handle_), data, want, &n, &at)) {
    DWORD code = ::GetLastError();
    // With an explicit offset, reading at or past the end is reported as this error instead of a
    // successful read of 0 bytes.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected(fileError("read", std::filesystem::path(), code));
  }
  return static_cast<std::size_t>(n);
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& dir, std::string_view tempPrefix) {
  std::filesystem::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return std::unexpected(suffix.error());
    temp = dir / (std::string(tempPrefix) + hexEncode(*suffix));
    // CREATE_NEW refuses an existing name, and share mode 0 keeps others from opening the file
    // while it is written.
    h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    code = ::GetLastError();
    // Only a name collision is retried with a new suffix; other errors end the loop and are
    // reported below.
    if (h == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", temp, code));
  return FileWriter(nativeOf(h), std::move(temp));
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), temp_(std::move(other.temp_)), written_(other.written_) {
  // A moved-from path has an unspecified value; a leftover name would make the old object's
  // destructor try to delete the new owner's file.
  other.temp_.clear();
}

FileWriter::~FileWriter() { discard(); }

// The handle is closed before the delete, since it was opened without delete sharing and would
// block it. Both members end up empty, so running this twice is harmless.
void FileWriter::discard() {
  if (handle_ != kNone) ::CloseHandle(handleOf(handle_));
  handle_ = kNone;
  if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
  temp_.clear();
}

Status FileWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // 2.5 GiB go out as requests of 1, 1 and 0.5 GiB if each is written in full.
    const DWORD want = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(handleOf(handle_), bytes.data(), want, &n, nullptr)) {
      return std::unexpected(fileError("write", temp_, ::GetLastError()));
    }
    bytes.remove_prefix(n);
    written_ += n;
  }
  return {};
}

Status FileWriter::commit(const std::filesystem::path& target) {
  if (!::FlushFileBuffers(handleOf(handle_))) {
    Error e = fileError("sync", temp_, ::GetLastError());
    discard();
    return std::unexpected(e);
  }
  ::CloseHandle(handleOf(handle_));
  // The handle has to be closed before the move: it does not share deletion, so renaming the file
  // under it would fail with a sharing violation.
  handle_ = kNone;
  // Replaces an existing target and returns once the move is on disk. Copying is not allowed by
  // the flags, so a target on another volume is an error.
  if (!::MoveFileExW(temp_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = fileError("rename", temp_, ::GetLastError());
    discard();
    return std::unexpected(e);
  }
  // Nothing is left under the temporary name, so the destructor must not try to delete it.
  temp_.clear();
  return {};
}

}  // namespace vantrel::platform
