// File system access: whole-file reads, atomic replacement, owner-only
// directories and files, listings. Errors keep the OS error code, so callers
// test "does not exist" with isNotFound().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path);

// The errors of readRegularFile for what it will not read.
const Error& errNotRegularFile();
const Error& errFileTooLarge();

// Reads a whole regular file of at most `limit` bytes. Anything else (a
// FIFO, a device, a socket, a directory) fails at once with an error for
// which is(errNotRegularFile()) holds, without waiting on it or reading
// from it; a larger file, also one that grows past the limit while it is
// read, with errFileTooLarge(), having read at most `limit` + 1 bytes.
Result<std::string> readRegularFile(const fs::path& path, std::uintmax_t limit);

struct AtomicWriteOptions {
  // Start of the temporary file's name in the target's directory; a random
  // suffix follows, so the name never ends in ".json". The file is created
  // exclusively (never an existing file, never through a symbolic link), so
  // two writers at once each get their own.
  std::string tempPrefix = ".tmp-";
};

// Replaces `path` with `bytes` in one step: temporary file in the same
// directory (owner read/write only), write, sync, close, rename over the
// target, owner-only mode on the target, sync the directory. The temporary
// file is removed on every failure before the rename succeeds; a failure
// leaves the previous content intact.
Status writeFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Adds `bytes` to the end of `path`, creating it owner-only when missing.
// Never waits for another program that holds the file: a log line is not
// worth a stall.
Status appendToFile(const fs::path& path, std::string_view bytes);

// Creates the directory and missing parents; new ones are owner-only.
Status createDirectories(const fs::path& path);

// Owner-only access (0700 for directories, 0600 for files). Where the file
// system has no owner permission bits it only keeps the entry writable.
Status setOwnerOnly(const fs::path& path, bool directory);

// Renames a file, replacing `to` if it exists.
Status renameFile(const fs::path& from, const fs::path& to);

// Deletes a file. A missing file is an error the caller can test with
// isNotFound().
Status removeFile(const fs::path& path);

// Moves a file to `to` in the same file system; fails when `to` exists.
Status moveFile(const fs::path& from, const fs::path& to);

struct FileInfo {
  bool directory = false;
  bool symlink = false;
  std::uintmax_t size = 0;
};

// Metadata without following a final symbolic link.
Result<FileInfo> statNoFollow(const fs::path& path);
Result<FileInfo> stat(const fs::path& path);

struct DirEntry {
  std::string name;
  bool directory = false;  // a real directory, not a link to one
  bool symlink = false;
  bool regular = false;  // a plain file: no link, FIFO, device or socket
};

// Entries of one directory in ascending byte order of their names.
Result<std::vector<DirEntry>> listDirectory(const fs::path& path);

// Resolves every symbolic link and returns the absolute path; fails when
// the path does not exist.
Result<fs::path> resolveSymlinks(const fs::path& path);

// The current working directory.
Result<fs::path> currentDirectory();

}  // namespace vantrel::platform
