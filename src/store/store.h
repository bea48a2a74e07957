// The recovery store: the worker's durable memory on local disk.
//
// One directory per connection (server, token, ComfyUI address) holding
// job records (`jobs`), undelivered results (`outbox`) and the local output
// index (`outputs`). Every record file is written by atomic replace, so a
// reader sees either the whole old or the whole new record.
//
// Locking: `mu` serialises every outbox operation (except listing) and both
// output-index operations, for their whole load-modify-write; it is never
// held across a network call. Job records are written by the execute thread
// alone and read without the lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/cleanup.h"
#include "bridge/request.h"
#include "core/error.h"
#include "core/json.h"
#include "core/options.h"
#include "core/time.h"

namespace vantrel {

struct DurableJob {
  BridgeRequest request;
  std::string promptId;  // left out of the file when empty
  Time createdAt;
  Time updatedAt;
};

struct OutboxItem {
  std::string requestId;
  JsonMap body;  // the result body sent to the bridge service
  bool acknowledged = false;
  bool leaseRejected = false;
  Time createdAt;

  // stringValue of body["leaseToken"].
  std::string leaseToken() const;
};

struct LocalOutput {
  std::string resultId;
  std::string filename;
  std::string subfolder;
  std::string type;
};

// dir / (sha256 hex of id) + ".json".
std::filesystem::path recoveryFilename(const std::filesystem::path& dir, const std::string& id);

// 32 lower-case hex digits from the cryptographic random source; no fallback.
Result<std::string> newLocalOutputID();

class RecoveryStore final : public OutboxCleanup {
 public:
  // Opens (creating, owner-only) the store of these options beside the
  // options file.
  static Result<std::unique_ptr<RecoveryStore>> open(const BridgeOptions& options);
  // The same under an explicit base directory instead of the options file's.
  static Result<std::unique_ptr<RecoveryStore>> openAt(const std::filesystem::path& base,
                                                       const BridgeOptions& options);

  const std::filesystem::path& jobsDir() const { return jobsDir_; }
  const std::filesystem::path& outboxDir() const { return outboxDir_; }
  const std::filesystem::path& outputsDir() const { return outputsDir_; }

  // Job records (no lock).
  Status saveJob(DurableJob job);
  Result<DurableJob> loadJob(const std::string& requestId);
  Status removeJob(const std::string& requestId);  // missing counts as success
  std::vector<DurableJob> listJobs();              // loadRecoveryFiles over jobsDir

  // Outbox.
  std::vector<OutboxItem> listOutbox();  // loadRecoveryFiles over outboxDir, no lock
  Status saveOutbox(OutboxItem item);
  bool hasOutbox(const std::string& requestId);
  // Whether an item existed and now carries `leaseToken`; the error comes first.
  Result<bool> replaceOutboxLease(const std::string& requestId, const std::string& leaseToken);
  Status rejectOutboxLease(const std::string& requestId, const std::string& leaseToken);
  Status acknowledgeOutboxLease(const std::string& requestId, const std::string& leaseToken);
  Status removeOutboxLease(const std::string& requestId, const std::string& leaseToken);

  // Local output index.
  Status saveLocalOutput(const std::string& resultId, const std::string& filename, const std::string& subfolder,
                         const std::string& type);
  Result<LocalOutput> loadLocalOutput(const std::string& resultId);

  // OutboxCleanup, for the execute poll.
  std::optional<CleanupItem> cleanupCandidate() override;
  Status confirmCleanup(const CleanupItem& item) override;

 private:
  RecoveryStore(std::filesystem::path jobs, std::filesystem::path outbox, std::filesystem::path outputs);
  Status saveOutboxLocked(OutboxItem item);
  Result<OutboxItem> loadOutboxLocked(const std::string& requestId);

  std::filesystem::path jobsDir_;
  std::filesystem::path outboxDir_;
  std::filesystem::path outputsDir_;
  std::mutex mu_;
};

}  // namespace vantrel
