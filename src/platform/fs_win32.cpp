#include <algorithm>
#include <limits>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

using win32::fileError;

namespace {

// Closes a file handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&&) = delete;
  ~Handle() { close(); }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Antivirus scanners, the search indexer and backup tools open freshly
// written files for a moment without sharing them. A rename or delete that
// meets such a handle fails with a sharing violation (or access denied while
// the file is delete-pending); it succeeds once the other handle is closed,
// which takes milliseconds, so a short wait beats failing the write.
// When opening for reading, access denied is almost always a real refusal
// (or a directory) and is not waited on.
enum class Busy { sharing, sharingOrDenied };

bool transientError(DWORD code, Busy busy) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  return busy == Busy::sharingOrDenied && code == ERROR_ACCESS_DENIED;
}

// Runs `attempt` until it succeeds or fails for a lasting reason; returns 0
// or the last error code.
template <class Attempt>
DWORD retryWhileBusy(Busy busy, Attempt attempt) {
  constexpr int kAttempts = 20;  // about 1.5 s in all
  DWORD code = 0;
  for (int i = 0; i < kAttempts; ++i) {
    if (attempt()) return 0;
    code = ::GetLastError();
    if (!transientError(code, busy)) return code;
    ::Sleep(std::min<DWORD>(DWORD{1} << std::min(i, 7), 100));
  }
  return code;
}

// POSIX rename and unlink ignore the target's own mode; on Windows a
// read-only target refuses both, so the attribute is cleared first.
void clearReadOnly(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
}

Status writeAll(HANDLE h, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(fileError("write", path, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

bool isLinkTag(DWORD reparseTag) {
  return reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

Result<fs::path> currentDirectoryW() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(n, L'\0');
  DWORD got = ::GetCurrentDirectoryW(n, buffer.data());
  if (got == 0 || got >= n) return std::unexpected(fileError("getwd", fs::path(), ::GetLastError()));
  buffer.resize(got);
  return fs::path(buffer);
}

// Readers share everything, delete included, so a writer can rename a
// new version over the file while it is being read.
Result<Handle> openForReading(const fs::path& path) {
  HANDLE raw = INVALID_HANDLE_VALUE;
  DWORD code = retryWhileBusy(Busy::sharing, [&] {
    raw = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return raw != INVALID_HANDLE_VALUE;
  });
  Handle file(raw);
  if (code != 0) return std::unexpected(fileError("open", path, code));
  return file;
}

// Appends the rest of `file` to `out`; a file that grows past `limit` while
// it is read is refused.
Status readToEnd(const Handle& file, const fs::path& path, std::uintmax_t limit, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(fileError("read", path, ::GetLastError()));
    }
    if (n == 0) return {};
    out.append(buf, n);
    if (out.size() > limit) return std::unexpected(wrap("read " + pathToUtf8(path), errFileTooLarge()));
  }
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  auto opened = openForReading(path);
  if (!opened) return std::unexpected(opened.error());
  std::string out;
  if (auto st = readToEnd(*opened, path, std::numeric_limits<std::uintmax_t>::max(), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

Result<std::string> readRegularFile(const fs::path& path, std::uintmax_t limit) {
  auto notRegular = [&] { return std::unexpected(wrap("read " + pathToUtf8(path), errNotRegularFile())); };
  // A folder cannot be opened as a file at all, and a device need not be.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(fileError("stat", path, ::GetLastError()));
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return notRegular();
  auto opened = openForReading(path);
  if (!opened) return std::unexpected(opened.error());
  Handle file = std::move(*opened);
  auto failWith = [&](const Error& err) {
    return std::unexpected(wrap("read " + pathToUtf8(path), err));
  };
  // A name such as CON or a pipe opens a device: only disk files are read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    return failWith(errNotRegularFile());
  }
  const std::uintmax_t size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return failWith(errFileTooLarge());
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  if (auto st = readToEnd(file, path, limit, out); !st) return std::unexpected(st.error());
  return out;
}

Status writeFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  DWORD openError = 0;
  // CREATE_NEW fails on any existing entry, including a link planted
  // under the name.
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix) return std::unexpected(suffix.error());
    temp = dir / pathFromUtf8(options.tempPrefix + hexEncode(*suffix));
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      openError = ::GetLastError();
      if (openError != ERROR_FILE_EXISTS && openError != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", temp, openError));

  // The new file has no read-only attribute, which is all "owner read and
  // write only" means here: who else may read it is decided by the folder's
  // inherited access rules (the user's own profile).
  Handle file(raw);
  bool renamed = false;
  auto cleanup = [&] {
    file.close();
    if (!renamed) ::DeleteFileW(temp.c_str());
  };

  if (auto st = writeAll(file.get(), bytes, temp); !st) {
    cleanup();
    return st;
  }
  // The data must be on disk before the rename makes it visible, or a power
  // loss can leave an empty file under the real name.
  if (!::FlushFileBuffers(file.get())) {
    Error e = fileError("sync", temp, ::GetLastError());
    cleanup();
    return std::unexpected(e);
  }
  if (!file.close()) {
    Error e = fileError("close", temp, ::GetLastError());
    cleanup();
    return std::unexpected(e);
  }
  // A directory in the way is a lasting refusal, not a scanner to wait for.
  DWORD targetAttrs = ::GetFileAttributesW(path.c_str());
  if (targetAttrs != INVALID_FILE_ATTRIBUTES && (targetAttrs & FILE_ATTRIBUTE_DIRECTORY)) {
    Error e = fileError("rename", temp, ERROR_ACCESS_DENIED);
    cleanup();
    return std::unexpected(e);
  }
  clearReadOnly(path);
  // WRITE_THROUGH returns only once the rename itself is on disk, which is
  // what syncing the directory does on POSIX.
  DWORD code = retryWhileBusy(Busy::sharingOrDenied, [&] {
    return ::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (code != 0) {
    Error e = fileError("rename", temp, code);
    cleanup();
    return std::unexpected(e);
  }
  renamed = true;
  return {};
}

Status createDirectories(const fs::path& path) {
  if (path.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(fileError("mkdir", path, ERROR_DIRECTORY));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = createDirectories(parent); !r) return r;
  }
  // No security descriptor: the new directory inherits the access rules of
  // the user's profile folder it is made in.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return std::unexpected(fileError("mkdir", path, code));
  }
  return {};
}

Status setOwnerOnly(const fs::path& path, bool directory) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(fileError("chmod", path, ::GetLastError()));
  // Windows has no owner permission bits: the user profile's access rules
  // already keep others out, so only "writable by the owner" is left to do.
  if (!directory && (attrs & FILE_ATTRIBUTE_READONLY)) {
    if (!::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      return std::unexpected(fileError("chmod", path, ::GetLastError()));
    }
  }
  return {};
}

Status appendToFile(const fs::path& path, std::string_view bytes) {
  // Shared for everything, delete included, so the status page can read
  // the log and the log can be renamed aside while a reader has it open.
  Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.valid()) return std::unexpected(fileError("open", path, ::GetLastError()));
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) {
      return std::unexpected(fileError("write", path, ::GetLastError()));
    }
    bytes.remove_prefix(n);
  }
  if (!file.close()) return std::unexpected(fileError("close", path, ::GetLastError()));
  return {};
}

Status renameFile(const fs::path& from, const fs::path& to) {
  clearReadOnly(to);
  DWORD code = retryWhileBusy(Busy::sharingOrDenied, [&] {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (code != 0) return std::unexpected(fileError("rename", from, code));
  return {};
}

Status removeFile(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(fileError("remove", path, ::GetLastError()));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(fileError("remove", path, ERROR_ACCESS_DENIED));
  clearReadOnly(path);
  DWORD code = retryWhileBusy(Busy::sharingOrDenied, [&] { return ::DeleteFileW(path.c_str()) != 0; });
  if (code != 0) return std::unexpected(fileError("remove", path, code));
  return {};
}

Status moveFile(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error.
  DWORD code = retryWhileBusy(Busy::sharingOrDenied, [&] {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (code != 0) return std::unexpected(fileError("rename", from, code));
  return {};
}

Result<FileInfo> statNoFollow(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(fileError("lstat", path, ::GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(fileError("lstat", path, ::GetLastError()));
  }
  // Other reparse points (cloud placeholders, deduplicated files) are
  // ordinary files and folders to us; only links and junctions are links.
  bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag.ReparseTag);
  bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link;
  std::uintmax_t size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return FileInfo{directory, link, size};
}

Result<FileInfo> stat(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(fileError("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(fileError("stat", path, ::GetLastError()));
  }
  std::uintmax_t size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return FileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, false, size};
}

Result<std::vector<DirEntry>> listDirectory(const fs::path& path) {
  fs::path pattern = path / L"*";
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A drive root has no "." entry, so an empty one reports "no files".
    if (code == ERROR_FILE_NOT_FOUND && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return entries;
    return std::unexpected(fileError("open", path, code));
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    // dwReserved0 holds the reparse tag when the entry is a reparse point.
    bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(data.dwReserved0);
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link;
    bool regular = !directory && !link && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    entries.push_back({win32::narrow(name), directory, link, regular});
  } while (::FindNextFileW(find, &data) || (code = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(fileError("readdir", path, code));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<fs::path> resolveSymlinks(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(fileError("lstat", path, ::GetLastError()));
  DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags);
  std::wstring buffer(n, L'\0');
  DWORD got = n ? ::GetFinalPathNameByHandleW(file.get(), buffer.data(), n, flags) : 0;
  if (got == 0 || got >= n) return std::unexpected(fileError("lstat", path, ::GetLastError()));
  buffer.resize(got);
  // The answer carries the extended-length prefix: \\?\C:\... or \\?\UNC\server\share\...
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view local = L"\\\\?\\";
  if (buffer.starts_with(unc)) return fs::path(L"\\\\" + buffer.substr(unc.size()));
  if (buffer.starts_with(local)) return fs::path(buffer.substr(local.size()));
  return fs::path(buffer);
}

Result<fs::path> currentDirectory() { return currentDirectoryW(); }

}  // namespace vantrel::platform
