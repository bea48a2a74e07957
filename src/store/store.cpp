#include "store/store.h"

#include <array>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/leftovers.h"
#include "store/record_file.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// One store per connection: any change of server, token or ComfyUI address
// starts afresh, and the old store stays untouched on disk.
std::string storeKey(const StoreKey& key) {
  return platform::sha256Hex(key.server + "\n" + key.token + "\n" + key.comfy);
}

// Creates the directory (and parents) and then sets owner-only mode, so a
// directory that already existed with looser permissions is tightened too.
Status makeOwnerOnlyDirectory(const fs::path& dir) {
  if (auto st = platform::createDirectories(dir); !st) return st;
  return platform::setOwnerOnly(dir, true);
}

// The item is not there (any more): missing, or damaged and just set aside,
// which has been reported already.
bool isGone(const Error& err) { return isNotFound(err) || is(err, errRecordSetAside()); }

}  // namespace

Result<std::string> newLocalOutputID() {
  auto bytes = platform::randomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::hexEncode(*bytes);
}

RecoveryStore::RecoveryStore(fs::path jobs, fs::path outbox, fs::path outputs)
    : jobsDir_(std::move(jobs)), outboxDir_(std::move(outbox)), outputsDir_(std::move(outputs)) {}

Result<std::unique_ptr<RecoveryStore>> RecoveryStore::open(const StoreKey& key) {
  auto optionsPath = platform::bridgeOptionsPath();
  if (!optionsPath) return std::unexpected(optionsPath.error());
  return openAt(optionsPath->parent_path(), key);
}

Result<std::unique_ptr<RecoveryStore>> RecoveryStore::openAt(const fs::path& base, const StoreKey& key) {
  fs::path root = base / "vantrel-state" / storeKey(key);
  std::array<fs::path, 4> dirs{root, root / "jobs", root / "outbox", root / "outputs"};
  for (const fs::path& dir : dirs) {
    if (auto st = makeOwnerOnlyDirectory(dir); !st) return std::unexpected(st.error());
    // A write killed before its rename leaves its temporary file behind.
    platform::removeLeftoverTemporaries(dir, platform::AtomicWriteOptions{}.tempPrefix);
  }
  std::unique_ptr<RecoveryStore> store(new RecoveryStore(dirs[1], dirs[2], dirs[3]));
  store->loadOutboxView();
  return store;
}

// Job records: written by the execute thread only, so no lock.

Status RecoveryStore::saveJob(DurableJob job) {
  Time now = platform::now();
  if (job.createdAt.isZero()) job.createdAt = now;
  job.updatedAt = now;
  return writeJSONAtomic(recoveryFilename(jobsDir_, job.request.id), job.toRecord());
}

Result<DurableJob> RecoveryStore::loadJob(const std::string& requestId) {
  // The caller is the only writer of job records, so setting a damaged one
  // aside cannot race a write.
  return readRecoveryFile(jobsDir_, recoveryFilename(jobsDir_, requestId).filename().string(), &DurableJob::fromJSON);
}

Status RecoveryStore::removeJob(const std::string& requestId) {
  auto st = platform::removeFile(recoveryFilename(jobsDir_, requestId));
  if (!st && !isNotFound(st.error())) return st;
  return {};
}

Result<fs::path> RecoveryStore::keepGivenUpJob(const DurableJob& job) {
  const fs::path folder = jobsDir_ / kGivenUpFolder;
  if (auto st = platform::createDirectories(folder); !st) return std::unexpected(st.error());
  fs::path to = recoveryFilename(folder, job.request.id);
  auto there = platform::statNoFollow(to);
  if (there || !isNotFound(there.error())) to += "." + platform::randomID();
  if (auto st = writeJSONAtomic(to, job.toRecord()); !st) return std::unexpected(st.error());
  return to;
}

std::vector<DurableJob> RecoveryStore::listJobs() { return loadRecoveryFiles(jobsDir_, &DurableJob::fromJSON); }

// Outbox. Listing takes no lock: the atomic rename means it never sees half
// a record, and the token checks below make answers to a stale listing
// harmless.

std::vector<OutboxItem> RecoveryStore::listOutbox() { return loadRecoveryFiles(outboxDir_, &OutboxItem::fromJSON); }

Result<OutboxItem> RecoveryStore::loadOutbox(const std::string& requestId) {
  MutexLock lock(mu_);
  return loadOutboxLocked(requestId);
}

// The view starts from what is on disk; an unreadable item is reported here
// once and stays out of the view, so it is neither delivered nor offered
// for clean-up.
void RecoveryStore::loadOutboxView() {
  MutexLock lock(mu_);
  outboxView_.clear();
  for (const OutboxItem& item : listOutbox()) noteOutboxLocked(item, true);
}

void RecoveryStore::noteOutboxLocked(const OutboxItem& item, bool jobMayExist) {
  OutboxEntry& entry = outboxView_[recoveryFilename(outboxDir_, item.requestId).filename().string()];
  entry.requestId = item.requestId;
  entry.leaseToken = item.leaseToken();
  entry.hasBody = item.body.is_object() && !item.body.empty();
  entry.acknowledged = item.acknowledged;
  entry.leaseRejected = item.leaseRejected;
  if (jobMayExist) entry.jobRemoved = false;
}

void RecoveryStore::refreshOutboxLocked(const std::string& requestId) {
  auto item = loadOutboxLocked(requestId);
  if (item) {
    noteOutboxLocked(*item, true);
  } else if (isNotFound(item.error())) {
    outboxView_.erase(recoveryFilename(outboxDir_, requestId).filename().string());
  }
}

std::vector<RecoveryStore::OutboxWork> RecoveryStore::outboxWork() {
  MutexLock lock(mu_);
  std::vector<OutboxWork> work;
  for (const auto& [name, entry] : outboxView_) {
    if (entry.requestId.empty() || !entry.hasBody) continue;
    const bool deliver = !entry.acknowledged && !entry.leaseRejected;
    if (entry.jobRemoved && !deliver) continue;
    work.push_back(OutboxWork{entry.requestId, !entry.jobRemoved, deliver});
  }
  return work;
}

std::vector<std::string> RecoveryStore::outboxRequestIds() {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [name, entry] : outboxView_) ids.push_back(entry.requestId);
  return ids;
}

void RecoveryStore::noteJobRemoved(const std::string& requestId) {
  MutexLock lock(mu_);
  auto it = outboxView_.find(recoveryFilename(outboxDir_, requestId).filename().string());
  if (it != outboxView_.end()) it->second.jobRemoved = true;
}

Status RecoveryStore::saveOutbox(OutboxItem item) {
  const bool succeeded = stringValue(item.body, "status") == "succeeded";
  std::vector<LocalOutput> toCopy;
  Status st;
  {
    MutexLock lock(mu_);
    st = saveOutboxLocked(std::move(item));
    if (st && succeeded) toCopy = std::move(uncopied_);
    uncopied_.clear();
  }
  if (!toCopy.empty() && copyRequested_) copyRequested_(std::move(toCopy));
  return st;
}

void RecoveryStore::enableCopies(CopyLimits limits, std::function<void(std::vector<LocalOutput>)> copyRequested) {
  copies_ = std::make_unique<OutputCopies>(outputsDir_.parent_path(), limits);
  copyRequested_ = std::move(copyRequested);
}

std::optional<OutputCopy> RecoveryStore::openCopy(const FoundOutput& found) {
  if (found.storeDir == outputsDir_.parent_path()) {
    return copies_ ? copies_->open(found.record.resultId) : std::nullopt;
  }
  return OutputCopies::openIn(found.storeDir, found.record.resultId);
}

Status RecoveryStore::saveOutboxLocked(OutboxItem item, bool jobMayExist) {
  if (item.createdAt.isZero()) item.createdAt = platform::now();
  auto st = writeJSONAtomic(recoveryFilename(outboxDir_, item.requestId), item.toRecord());
  if (st) {
    noteOutboxLocked(item, jobMayExist);
  } else {
    refreshOutboxLocked(item.requestId);  // a late step may have failed after the rename
  }
  return st;
}

// A damaged item found while the worker runs is set aside like one found at
// start-up, and leaves the view: it is reported once, not on every pass.
Result<OutboxItem> RecoveryStore::loadOutboxLocked(const std::string& requestId) {
  const std::string name = recoveryFilename(outboxDir_, requestId).filename().string();
  auto item = readRecoveryFile(outboxDir_, name, &OutboxItem::fromJSON);
  if (!item && is(item.error(), errRecordSetAside())) outboxView_.erase(name);
  return item;
}

bool RecoveryStore::hasOutbox(const std::string& requestId) {
  MutexLock lock(mu_);
  return platform::stat(recoveryFilename(outboxDir_, requestId)).has_value();
}

Result<bool> RecoveryStore::replaceOutboxLease(const std::string& requestId, const std::string& leaseToken) {
  MutexLock lock(mu_);
  auto item = loadOutboxLocked(requestId);
  if (!item) {
    if (isGone(item.error())) return false;
    return std::unexpected(item.error());
  }
  if (item->body.is_null()) return fail("Bridge 本地待回传结果无效");
  // A new lease always wins: no comparison with the old token.
  item->body["leaseToken"] = leaseToken;
  item->leaseRejected = false;
  if (auto st = saveOutboxLocked(std::move(*item)); !st) return std::unexpected(st.error());
  return true;
}

Status RecoveryStore::markOutboxLease(const std::string& requestId, const std::string& leaseToken,
                                      bool OutboxItem::*flag) {
  MutexLock lock(mu_);
  auto item = loadOutboxLocked(requestId);
  if (!item) {
    if (isGone(item.error())) return {};
    return std::unexpected(item.error());
  }
  // An answer given under an earlier token must not touch an item whose
  // lease has been replaced since.
  if (item->leaseToken() != leaseToken) return {};
  (*item).*flag = true;
  return saveOutboxLocked(std::move(*item), false);
}

Status RecoveryStore::rejectOutboxLease(const std::string& requestId, const std::string& leaseToken) {
  return markOutboxLease(requestId, leaseToken, &OutboxItem::leaseRejected);
}

Status RecoveryStore::acknowledgeOutboxLease(const std::string& requestId, const std::string& leaseToken) {
  return markOutboxLease(requestId, leaseToken, &OutboxItem::acknowledged);
}

Status RecoveryStore::removeOutboxLease(const std::string& requestId, const std::string& leaseToken) {
  MutexLock lock(mu_);
  auto item = loadOutboxLocked(requestId);
  if (!item) {
    if (isGone(item.error())) return {};
    return std::unexpected(item.error());
  }
  if (item->leaseToken() != leaseToken) return {};
  auto st = platform::removeFile(recoveryFilename(outboxDir_, requestId));
  if (!st && !isNotFound(st.error())) {
    refreshOutboxLocked(requestId);
    return st;
  }
  outboxView_.erase(recoveryFilename(outboxDir_, requestId).filename().string());
  return {};
}

// Offered from the view: an execute poll costs no disk reads however many
// acknowledged items wait.
std::optional<CleanupItem> RecoveryStore::cleanupCandidate() {
  MutexLock lock(mu_);
  for (const auto& [name, entry] : outboxView_) {
    if (entry.acknowledged && !entry.leaseRejected) return CleanupItem{entry.requestId, entry.leaseToken};
  }
  return std::nullopt;
}

Status RecoveryStore::confirmCleanup(const CleanupItem& item) {
  return removeOutboxLease(item.requestId, item.leaseToken);
}

// Local output index: the output server's handlers read it while the execute
// thread adds to it, hence the lock on both sides.

Status RecoveryStore::saveLocalOutput(const std::string& resultId, const std::string& filename,
                                      const std::string& subfolder, const std::string& type,
                                      std::string_view endpoint) {
  MutexLock lock(mu_);
  LocalOutput output{resultId, filename, subfolder, type, std::string(endpoint)};
  auto st = writeJSONAtomic(recoveryFilename(outputsDir_, resultId), output.toRecord());
  if (st && copies_ && copies_->limits().total > 0) uncopied_.push_back(std::move(output));
  return st;
}

Result<LocalOutput> RecoveryStore::loadLocalOutput(const std::string& resultId) {
  MutexLock lock(mu_);
  return readJSONFile(recoveryFilename(outputsDir_, resultId), &LocalOutput::fromJSON);
}

Result<RecoveryStore::FoundOutput> RecoveryStore::findLocalOutput(const std::string& resultId) {
  const fs::path storeDir = outputsDir_.parent_path();
  auto own = loadLocalOutput(resultId);
  if (own) return FoundOutput{std::move(*own), storeDir};
  // The other folders are written by no one while this worker runs (one
  // worker per machine), so they are read without the lock; a record there
  // is written by atomic rename like any other.
  const fs::path stateDir = storeDir.parent_path();
  auto folders = platform::listDirectory(stateDir);
  if (!folders) return std::unexpected(own.error());
  for (const platform::DirEntry& entry : *folders) {
    if (!entry.directory || stateDir / entry.name == storeDir) continue;
    const fs::path other = stateDir / entry.name;
    auto record = readJSONFile(recoveryFilename(other / "outputs", resultId), &LocalOutput::fromJSON);
    if (record) return FoundOutput{std::move(*record), other};
  }
  return std::unexpected(own.error());
}

}  // namespace vantrel
