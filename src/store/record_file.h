// Record files of the recovery store: atomic writes, single reads, listings
// of a whole directory. Record decoders read their fields with FieldReader
// (core/json_fields.h).
//
// All functions are free of shared state; callers decide about locking.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/time.h"
#include "platform/fs.h"

namespace vantrel {

// Writes the record compactly in its declared key order, by temporary file,
// sync and rename: a reader sees the whole old or the whole new record.
// On failure the previous file, if any, is intact.
Status writeJSONAtomic(const std::filesystem::path& path, const JsonRecord& record);

// Reads and parses a whole record file. A missing file gives an error for
// which isNotFound() holds; damaged content gives the parser's error.
Result<Json> readJSONText(const std::filesystem::path& path);

template <class T>
Result<T> readJSONFile(const std::filesystem::path& path, RecordDecoder<T> decode) {
  auto json = readJSONText(path);
  if (!json) return std::unexpected(json.error());
  return decode(*json);
}

// Names of the record files in `dir`, in ascending byte order: plain entries
// whose extension is exactly ".json". Leftover temporary files (".tmp-...")
// never match. A directory that cannot be listed is reported on standard
// error and gives no names.
std::vector<std::string> recoveryFileNames(const std::filesystem::path& dir);

// Reports a record file that could not be read or decoded on standard error.
void reportUnreadableRecoveryFile(const std::string& name, const Error& err);

// Every record of `dir` that can be read, in file name order. Unreadable
// files are reported on standard error and skipped on every call; nothing
// is cached, and no error is returned.
template <class T>
std::vector<T> loadRecoveryFiles(const std::filesystem::path& dir, RecordDecoder<T> decode) {
  std::vector<T> records;
  for (const std::string& name : recoveryFileNames(dir)) {
    auto record = readJSONFile(dir / name, decode);
    if (!record) {
      reportUnreadableRecoveryFile(name, record.error());
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace vantrel
