#include "store/output_copies.h"

#include <algorithm>
#include <vector>

#include "core/json.h"
#include "core/json_fields.h"
#include "platform/fs.h"
#include "platform/leftovers.h"
#include "store/record_file.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::uint64_t kGiB = 1ull << 30;

// Copies are named by their result ids, which this worker makes: plain
// lower-case hex. Anything else names no copy.
bool plainId(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct CopyRecord {
  std::string resultId;
  std::uint64_t size = 0;
  CopyHeaders headers;

  JsonRecord toRecord() const {
    JsonRecord r;
    r.field("resultId", resultId)
        .field("size", size)
        .optional("contentType", headers.contentType)
        .optional("contentDisposition", headers.contentDisposition)
        .optional("etag", headers.etag)
        .optional("lastModified", headers.lastModified);
    return r;
  }
  static Result<CopyRecord> fromJSON(const Json& value) {
    CopyRecord out;
    FieldReader fields(value);
    fields.text("resultId", out.resultId)
        .text("contentType", out.headers.contentType)
        .text("contentDisposition", out.headers.contentDisposition)
        .text("etag", out.headers.etag)
        .text("lastModified", out.headers.lastModified);
    if (!fields.status()) return std::unexpected(fields.status().error());
    const Json* size = member(value, "size");
    if (!size || !size->is_number_unsigned()) return fail("本地结果副本记录缺少大小");
    out.size = size->get<std::uint64_t>();
    return out;
  }
};

fs::path recordPath(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }

// The copy whose record names it and whose file has the recorded size.
std::optional<OutputCopy> openCopy(const fs::path& dir, const std::string& id) {
  if (!plainId(id)) return std::nullopt;
  auto record = readJSONFile(recordPath(dir, id), &CopyRecord::fromJSON);
  if (!record || record->resultId != id) return std::nullopt;
  auto file = platform::ReadOnlyFile::open(dir / id);
  if (!file || file->size() != record->size) return std::nullopt;
  return OutputCopy{std::move(*file), record->headers};
}

}  // namespace

CopyLimits defaultCopyLimits(std::uint64_t freeBytes) {
  const std::uint64_t total = std::min<std::uint64_t>(10 * kGiB, freeBytes / 10);
  return CopyLimits{total, std::min<std::uint64_t>(total, 4 * kGiB)};
}

OutputCopies::OutputCopies(fs::path storeDir, CopyLimits limits) : dir_(storeDir / "copies"), limits_(limits) {
  scan();
}

void OutputCopies::scan() {
  if (!platform::createDirectories(dir_)) return;
  (void)platform::setOwnerOnly(dir_, true);
  platform::removeLeftoverTemporaries(dir_, kTempPrefix);
  auto listed = platform::listDirectory(dir_);
  if (!listed) return;
  std::map<std::string, bool> files;  // name -> has a record beside it
  for (const platform::DirEntry& entry : *listed) {
    if (entry.directory || entry.name.starts_with(kTempPrefix)) continue;
    files.emplace(entry.name, false);
  }
  MutexLock lock(mu_);
  for (auto& [name, paired] : files) {
    if (name.ends_with(".json")) continue;
    auto record = readJSONFile(recordPath(dir_, name), &CopyRecord::fromJSON);
    auto info = platform::stat(dir_ / name);
    auto time = platform::modifiedTime(dir_ / name);
    if (!plainId(name) || !record || record->resultId != name || !info || info->size != record->size || !time) {
      continue;  // removed below with the other strays
    }
    paired = true;
    files[name + ".json"] = true;
    entries_[name] = Entry{record->size, *time};
    used_ += record->size;
  }
  // A copy killed between its two renames, or a damaged record: neither
  // half is served, so neither is kept.
  for (const auto& [name, paired] : files) {
    if (!paired) (void)platform::removeFile(dir_ / name);
  }
  makeRoomLocked(0);
}

std::optional<OutputCopy> OutputCopies::open(const std::string& resultId) {
  {
    MutexLock lock(mu_);
    auto it = entries_.find(resultId);
    if (it == entries_.end()) return std::nullopt;
    it->second.fetched = fs::file_time_type::clock::now();
  }
  auto copy = openCopy(dir_, resultId);
  // The fetch is what keeps a copy: the oldest fetched go first, also
  // after a restart.
  if (copy) (void)platform::touchFile(dir_ / resultId);
  return copy;
}

std::optional<OutputCopy> OutputCopies::openIn(const fs::path& storeDir, const std::string& resultId) {
  return openCopy(storeDir / "copies", resultId);
}

bool OutputCopies::has(const std::string& resultId) {
  MutexLock lock(mu_);
  return entries_.contains(resultId);
}

Result<platform::FileWriter> OutputCopies::begin() { return platform::FileWriter::create(dir_, kTempPrefix); }

Status OutputCopies::commit(const std::string& resultId, platform::FileWriter file, const CopyHeaders& headers) {
  const std::uint64_t size = file.written();
  if (!plainId(resultId)) return fail("本地结果副本的编号无效");
  if (size > limits_.perFile || size > limits_.total) return fail("本地结果副本超过大小上限");
  MutexLock lock(mu_);
  removeLocked(resultId);
  makeRoomLocked(size);
  // The file first, then its record: a copy without a record is never
  // served, and the next start removes it.
  if (auto st = file.commit(dir_ / resultId); !st) return st;
  CopyRecord record{resultId, size, headers};
  if (auto st = writeJSONAtomic(recordPath(dir_, resultId), record.toRecord()); !st) {
    (void)platform::removeFile(dir_ / resultId);
    return st;
  }
  entries_[resultId] = Entry{size, fs::file_time_type::clock::now()};
  used_ += size;
  return {};
}

void OutputCopies::makeRoomLocked(std::uint64_t room) {
  while (!entries_.empty() && used_ + room > limits_.total) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.fetched < b.second.fetched; });
    removeLocked(oldest->first);
  }
}

void OutputCopies::removeLocked(const std::string& resultId) {
  auto it = entries_.find(resultId);
  if (it == entries_.end()) return;
  // The record first: from then on nobody opens the copy; one open already
  // keeps its bytes.
  (void)platform::removeFile(recordPath(dir_, resultId));
  (void)platform::removeFile(dir_ / resultId);
  used_ -= it->second.size;
  entries_.erase(it);
}

OutputCopies::Usage OutputCopies::usage() {
  MutexLock lock(mu_);
  return Usage{used_, limits_.total, entries_.size()};
}

}  // namespace vantrel
