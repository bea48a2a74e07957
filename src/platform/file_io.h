// Large files read and written piece by piece: the local copies of outputs,
// which may be videos of gigabytes and are never held whole in memory.
//
// A ReadOnlyFile or FileWriter belongs to one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::platform {

// The platform's file handle as an integer (a descriptor, or a HANDLE).
using NativeFile = std::intptr_t;

// A file opened for reading. Another process may delete or rename it while
// it is open (Windows included); the open handle keeps reading the old file.
class ReadOnlyFile {
 public:
  static Result<ReadOnlyFile> open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  std::uint64_t size() const { return size_; }
  // Up to `size` bytes from `offset`; 0 at the end of the file.
  Result<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) const;
  NativeFile native() const { return handle_; }

 private:
  ReadOnlyFile(NativeFile handle, std::uint64_t size) : handle_(handle), size_(size) {}
  NativeFile handle_;
  std::uint64_t size_ = 0;
};

// A new file written under a temporary name in `dir` and made visible under
// its real name in one step by commit(): sync, close, rename (replacing).
// Dropped without commit, the temporary file is removed.
class FileWriter {
 public:
  // The temporary name is `tempPrefix` and a random suffix, created
  // exclusively, owner-only.
  static Result<FileWriter> create(const std::filesystem::path& dir, std::string_view tempPrefix);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  Status write(std::string_view bytes);
  std::uint64_t written() const { return written_; }
  Status commit(const std::filesystem::path& target);

 private:
  FileWriter(NativeFile handle, std::filesystem::path temp) : handle_(handle), temp_(std::move(temp)) {}
  void discard();
  NativeFile handle_;
  std::filesystem::path temp_;
  std::uint64_t written_ = 0;
};

// Bytes free for this user on the volume that holds `path`.
Result<std::uint64_t> freeSpace(const std::filesystem::path& path);

// The file's last modification time, and setting it to now (the copies use
// it as their last fetch).
Result<std::filesystem::file_time_type> modifiedTime(const std::filesystem::path& path);
Status touchFile(const std::filesystem::path& path);

}  // namespace vantrel::platform
