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

// Reports a record file that could not be read on standard error.
void reportUnreadableRecoveryFile(const std::string& name, const Error& err);

// The folder beside the records of `dir` that damaged records are moved to.
inline constexpr const char* kDamagedFolder = "damaged";

// Moves the record `name` of `dir`, whose content cannot be parsed or
// decoded, into the damaged folder beside it (kept for the user, never read
// again) and reports once on standard error where it went. When it cannot
// be moved, reports that and leaves it.
void setAsideDamagedRecoveryFile(const std::filesystem::path& dir, const std::string& name, const Error& err);

// The error of a record that was damaged and has been set aside.
const Error& errRecordSetAside();

// Reads and decodes the record `name` of `dir`. A file that cannot be read
// gives the read error (isNotFound() when it is missing); one that reads but
// does not parse or decode is set aside with setAsideDamagedRecoveryFile, so
// it is reported once, and gives errRecordSetAside(). The caller must keep
// writers of the record out meanwhile, or a record written just now could be
// moved aside in place of the damaged one.
template <class T>
Result<T> readRecoveryFile(const std::filesystem::path& dir, const std::string& name, RecordDecoder<T> decode) {
  auto text = platform::readFile(dir / name);
  if (!text) return std::unexpected(text.error());
  auto json = parseJSON(*text);
  auto record = json ? decode(*json) : Result<T>(std::unexpected(json.error()));
  if (!record) {
    setAsideDamagedRecoveryFile(dir, name, record.error());
    return std::unexpected(errRecordSetAside());
  }
  return record;
}

// Every record of `dir` that can be read, in file name order. A file that
// cannot be read is reported and skipped (it may be readable next time); a
// damaged one is set aside as readRecoveryFile does. Nothing is cached, and
// no error is returned.
template <class T>
std::vector<T> loadRecoveryFiles(const std::filesystem::path& dir, RecordDecoder<T> decode) {
  std::vector<T> records;
  for (const std::string& name : recoveryFileNames(dir)) {
    auto record = readRecoveryFile(dir, name, decode);
    if (record) {
      records.push_back(std::move(*record));
    } else if (!is(record.error(), errRecordSetAside())) {
      reportUnreadableRecoveryFile(name, record.error());
    }
  }
  return records;
}

}  // namespace vantrel
