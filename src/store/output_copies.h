// Local copies of outputs, so that a result opens while ComfyUI is stopped.
//
// One folder per store (`copies`): the file of each copied output under its
// result id, and beside it `<id>.json` with what ComfyUI's /view said about
// it (type, disposition, ETag, last modification, size). A copy appears by
// rename once its bytes are complete and checked, so a reader finds a whole
// copy or none. The folder is bounded: a copy over the per-file limit is not
// kept, and to make room the copies fetched least recently go first (a
// copy's modification time is its last fetch).
//
// Thread-safety: every member may be called from any thread; `mu_` guards
// the in-memory list of copies and is held for the file operations that
// change the folder, never across a network call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "platform/file_io.h"

namespace vantrel {

struct CopyLimits {
  std::uint64_t total = 0;    // 0: no copies are made
  std::uint64_t perFile = 0;  // a larger output is not copied
};

// The default bound for a desktop: 10 GiB or a tenth of the free space,
// whichever is smaller; one file at most 4 GiB or the whole bound.
CopyLimits defaultCopyLimits(std::uint64_t freeBytes);

// What ComfyUI's /view answered with the file, served again with the copy.
struct CopyHeaders {
  std::string contentType;
  std::string contentDisposition;
  std::string etag;
  std::string lastModified;
};

struct OutputCopy {
  platform::ReadOnlyFile file;
  CopyHeaders headers;
};

class OutputCopies {
 public:
  // The copies of `storeDir` (its `copies` folder, made when missing).
  // Leftover temporary files and files without their other half are removed,
  // and the oldest copies go when the folder is over `limits.total`.
  OutputCopies(std::filesystem::path storeDir, CopyLimits limits);

  const CopyLimits& limits() const { return limits_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The copy of `resultId`, counted as fetched now; none when there is no
  // whole copy.
  std::optional<OutputCopy> open(const std::string& resultId);
  // The copy in another store folder, only read.
  static std::optional<OutputCopy> openIn(const std::filesystem::path& storeDir, const std::string& resultId);
  bool has(const std::string& resultId);

  // A new copy is written into `begin`'s file and kept with `commit`, which
  // refuses one over the per-file limit or the bound and otherwise makes
  // room by removing the least recently fetched copies.
  Result<platform::FileWriter> begin();
  Status commit(const std::string& resultId, platform::FileWriter file, const CopyHeaders& headers);

  struct Usage {
    std::uint64_t usedBytes = 0;
    std::uint64_t limitBytes = 0;
    std::size_t files = 0;
  };
  Usage usage();

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::filesystem::file_time_type fetched{};
  };
  void scan();
  // Removes the least recently fetched copies until `room` more bytes fit.
  void makeRoomLocked(std::uint64_t room) VANTREL_REQUIRES(mu_);
  void removeLocked(const std::string& resultId) VANTREL_REQUIRES(mu_);

  const std::filesystem::path dir_;
  const CopyLimits limits_;
  Mutex mu_;
  std::map<std::string, Entry> entries_ VANTREL_GUARDED_BY(mu_);
  std::uint64_t used_ VANTREL_GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel
