/*
 * Implements whole-file reads, atomic replacement, appending, directory creation and listings with
 * POSIX calls, and with std::filesystem where paths are walked or resolved. System failures become
 * an Error through the osError overloads, which take an errno or an error_code. Descriptors are
 * plain ints closed by hand, so an error has to be captured before the close or unlink that may
 * overwrite errno. writeFileAtomic has the strictest order: private temporary file, data, sync,
 * close, rename, directory sync.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include "core/format.h"

#include "platform/crypto.h"
#include "platform/fs.h"

namespace vantrel::platform {

namespace {

Error osError(std::string_view op, const fs::path& path, int err) {
  std::error_code code(err, std::generic_category());
  return Error::fromCode(code, vantrel::format("{} {}: {}", op, path.string(), code.message()));
}

// For errors from std::filesystem. The number is kept and the category changed, while the text
// still comes from the code as it was delivered.
Error osError(std::string_view op, const fs::path& path, std::error_code code) {
  // Map system_category codes onto generic ones so errc comparisons hold.
  std::error_code generic(code.value(), std::generic_category());
  return Error::fromCode(generic, vantrel::format("{} {}: {}", op, path.string(), code.message()));
}

// Loops because write may accept only part of the data; an interrupted call is repeated with the
// same remainder. The caller keeps the descriptor and closes it, also on failure.
Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A rename changes the directory, not the file, so the directory needs its own sync for the new
// name to survive a power loss.
Status syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", dir, errno));
  int rc = ::fsync(fd);
  // Taken before close can change it; it means something only when rc is not 0.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is done all the same.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(osError("sync", dir, err));
  return {};
}

}  // namespace

// Reads until the end whatever the path names, with no check of type or size; readRegularFile adds
// both.
Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readRegularFile(const fs::path& path, std::uintmax_t limit) {
  // A FIFO is never opened (an open for reading waits for a writer), nor is
  // a device; the check on the open file catches a swap in between.
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(wrap(vantrel::format("open {}", path.string()), errNotRegularFile()));
  // If a FIFO was swapped in after the check, O_NONBLOCK makes the open return at once, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. For regular files neither changes
  // the reads below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  // For the two sentinel errors, which do not depend on errno, so closing first loses nothing.
  // System errors are built before the close instead.
  auto failWith = [&](const Error& err) {
    ::close(fd);
    return std::unexpected(wrap(vantrel::format("read {}", path.string()), err));
  };
  if (::fstat(fd, &st) != 0) {
    Error e = osError("stat", path, errno);
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) return failWith(errNotRegularFile());
  // The limit itself is allowed: with a limit of 10, a file of 10 bytes passes and one of 11 is
  // refused before a read or a reservation is made.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return failWith(errFileTooLarge());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = osError("read", path, errno);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size seen by fstat may be out of date, so the bytes really read are counted as well.
    if (out.size() > limit) return failWith(errFileTooLarge());
  }
  ::close(fd);
  return out;
}

Status writeFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path dir = path.parent_path();
  // A bare name such as "a.json" has an empty parent, which could not be opened for the directory
  // sync.
  if (dir.empty()) dir = ".";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return std::unexpected(suffix.error());
    temp = dir / (options.tempPrefix + hexEncode(*suffix));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision earns a new suffix; other errors would come back on each of the 16
    // tries.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(osError("open", temp, errno));

  bool renamed = false;
  // Each failure between here and the rename goes through this. It sets fd to -1, and where the
  // file was already closed it skips the close and just deletes the temporary name.
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!renamed) ::unlink(temp.c_str());
  };

  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    Error e = osError("chmod", temp, errno);
    cleanup();
    return std::unexpected(e);
  }
  if (auto st = writeAll(fd, bytes, temp); !st) {
    cleanup();
    return st;
  }
  // The data must be on disk before the rename makes it visible, or a power
  // loss can leave an empty file under the real name.
  if (::fsync(fd) != 0) {
    Error e = osError("sync", temp, errno);
    cleanup();
    return std::unexpected(e);
  }
  int closeResult = ::close(fd);
  // Set before the result is looked at, so cleanup() does not close the number again, which
  // another thread may have been given meanwhile.
  fd = -1;
  if (closeResult != 0) {
    Error e = osError("close", temp, errno);
    cleanup();
    return std::unexpected(e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = osError("rename", temp, errno);
    cleanup();
    return std::unexpected(e);
  }
  // From here on the temporary name no longer exists and must not be unlinked.
  renamed = true;
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(osError("chmod", path, errno));
  return syncDirectory(dir);
}

// Works from the deepest existing parent downwards: for "a/b/c" with only "a" present, the call
// for "a/b" finds "a", makes "a/b", and then this call makes "c". Existing directories keep their
// mode.
Status createDirectories(const fs::path& path) {
  if (path.empty()) return {};
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // A relative path ends in an empty parent and the root is its own parent; both stop the
  // recursion.
  if (!parent.empty() && parent != path) {
    if (auto r = createDirectories(parent); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the check. It
  // also covers "a/b/", whose parent is "a/b": the recursion has made the same directory already.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(osError("mkdir", path, errno));
  return {};
}

Status setOwnerOnly(const fs::path& path, bool directory) {
  if (::chmod(path.c_str(), directory ? 0700 : 0600) != 0) return std::unexpected(osError("chmod", path, errno));
  return {};
}

Status appendToFile(const fs::path& path, std::string_view bytes) {
  // O_APPEND puts each write at the current end, even when another process appends too. O_NOFOLLOW
  // refuses a symbolic link as the last component, and the mode matters only when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(osError("write", path, err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the result counts.
  if (::close(fd) != 0) return std::unexpected(osError("close", path, errno));
  return {};
}

Status renameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(osError("rename", from, errno));
  return {};
}

Status removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(osError("remove", path, errno));
  return {};
}

Status moveFile(const fs::path& from, const fs::path& to) {
  // link + unlink never replaces an existing target, which rename would.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(osError("rename", from, errno));
  // Until this succeeds the file has both names. If it fails, the new name is taken back so that
  // the file stays at `from`; errno is saved first because that second unlink may change it.
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(osError("rename", from, err));
  }
  return {};
}

Result<FileInfo> statNoFollow(const fs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(osError("lstat", path, errno));
  // For a symbolic link the size is the length of its target path, and directory is false even
  // when the link leads to one.
  return FileInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), static_cast<std::uintmax_t>(st.st_size)};
}

Result<FileInfo> stat(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(osError("stat", path, errno));
  // symlink is fixed to false because ::stat has already followed the link; a dangling link fails
  // above instead.
  return FileInfo{S_ISDIR(st.st_mode), false, static_cast<std::uintmax_t>(st.st_size)};
}

Result<std::vector<DirEntry>> listDirectory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(osError("open", path, ec));
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(osError("readdir", path, ec));
    std::error_code typeEc;
    // Looks at the entry itself, so a link to a directory is listed as a link and not as a
    // directory.
    auto status = it->symlink_status(typeEc);
    // An entry renamed or removed since the directory was read (another
    // thread's temporary file, say) is simply no longer there.
    if (typeEc == std::errc::no_such_file_or_directory) continue;
    if (typeEc) return std::unexpected(osError("lstat", it->path(), typeEc));
    entries.push_back({it->path().filename().string(), fs::is_directory(status), fs::is_symlink(status),
                       fs::is_regular_file(status)});
  }
  // A failed increment can leave the end iterator, which ends the loop like a finished listing;
  // without this check a partial list would pass as complete.
  if (ec) return std::unexpected(osError("readdir", path, ec));
  // std::string compares chars as unsigned bytes, so "B" (0x42) comes before "a" (0x61) whatever
  // the locale.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<fs::path> resolveSymlinks(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(osError("lstat", path, ec));
  return resolved;
}

Result<fs::path> currentDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(osError("getwd", fs::path(), ec));
  return cwd;
}

}  // namespace vantrel::platform
