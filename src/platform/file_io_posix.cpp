/*
 * Implements the piecewise reader and the write-then-rename writer on POSIX descriptors. A handle
 * of -1 means that nothing is owned; moving, closing and committing keep to that, so a descriptor
 * is not closed twice. A writer goes from create() through write() calls to commit(); if it ends
 * earlier, discard() deletes the temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/format.h"
#include "platform/crypto.h"
#include "platform/file_io.h"

namespace vantrel::platform {

namespace {

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  std::error_code code(err, std::generic_category());
  return Error::fromCode(code, vantrel::format("{} {}: {}", op, path.string(), code.message()));
}

int fd(NativeFile handle) { return static_cast<int>(handle); }

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) return std::unexpected(osError("open", path, errno));
  struct ::stat st {};
  // A directory can be opened read-only too, so the type is checked, and on the descriptor rather
  // than the path, which could name another file by now.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(file);
    return std::unexpected(osError("stat", path, err));
  }
  // The size is a snapshot from the time of opening; it does not follow a file that grows later.
  return ReadOnlyFile(file, static_cast<std::uint64_t>(st.st_size));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (handle_ >= 0) ::close(fd(handle_));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) ::close(fd(handle_));
}

// pread leaves the file position alone, so calls do not depend on each other. It may return less
// than asked: with a file of 100 bytes, 64 bytes from offset 90 give 10, and the next call at
// offset 100 gives 0.
Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, char* data, std::size_t size) const {
  for (;;) {
    ssize_t n = ::pread(fd(handle_), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", std::filesystem::path(), errno));
    return static_cast<std::size_t>(n);
  }
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& dir, std::string_view tempPrefix) {
  std::filesystem::path temp;
  int file = -1;
  for (int attempt = 0; attempt < 16 && file < 0; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return std::unexpected(suffix.error());
    temp = dir / (std::string(tempPrefix) + hexEncode(*suffix));
    file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A taken name is worth another random suffix, up to 16 tries; another error, such as a
    // missing directory, would only repeat.
    if (file < 0 && errno != EEXIST) break;
  }
  if (file < 0) return std::unexpected(osError("open", temp, errno));
  return FileWriter(file, std::move(temp));
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), temp_(std::move(other.temp_)), written_(other.written_) {
  // A moved-from path has an unspecified value. A name left here would let the old object's
  // destructor delete the file that the new one is writing.
  other.temp_.clear();
}

FileWriter::~FileWriter() { discard(); }

// Leaves both members empty, so a second call does nothing. That is why commit() can call it and
// the destructor can run it again.
void FileWriter::discard() {
  if (handle_ >= 0) ::close(fd(handle_));
  handle_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status FileWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("write", temp_, errno));
    // The kernel may take part of the data: of 10 bytes it may accept 6, and the loop then offers
    // the other 4. written_ grows with each part, so it stays right when a later part fails.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status FileWriter::commit(const std::filesystem::path& target) {
  // Synced before the rename: a power loss never leaves a short file under
  // the real name.
  if (::fsync(fd(handle_)) != 0) {
    Error e = osError("sync", temp_, errno);
    discard();
    return std::unexpected(e);
  }
  int closed = ::close(fd(handle_));
  // Given up even when close reports an error: the number may already belong to another file,
  // which discard() must not close.
  handle_ = -1;
  // A failed close skips the rename. The rename works within one file system, so the target must
  // be on the same one as the temporary file.
  if (closed != 0 || ::rename(temp_.c_str(), target.c_str()) != 0) {
    Error e = osError("rename", temp_, errno);
    discard();
    return std::unexpected(e);
  }
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // delete.
  temp_.clear();
  return {};
}

}  // namespace vantrel::platform
