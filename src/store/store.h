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
// alone and read without the lock. Listings take no lock either: they may
// hand out an item that changes right after, which the lease token checks
// make harmless. Apart from that, every operation may be called from any
// thread; the store is opened once and shared by reference.
//
// Errors: file system and decoding errors are returned unchanged; a missing
// record file gives an error for which isNotFound() holds.
#pragma once

#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/cleanup.h"
#include "bridge/request.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/time.h"
#include "store/endpoint_id.h"
#include "store/output_copies.h"

namespace vantrel {

// The folder beside the job records that records of given-up requests go to.
inline constexpr const char* kGivenUpFolder = "given-up";

// The connection a store keeps the state of: any change of one of these
// opens another store.
struct StoreKey {
  std::string server;  // the bridge service's base address
  std::string token;
  std::string comfy;  // ComfyUI's base address
};

struct DurableJob {
  BridgeRequest request;
  std::string promptId;  // left out of the file when empty
  Time createdAt{};
  Time updatedAt;
  // The prompt id chosen for the submission before it is announced; older
  // records have none. Left out of the file when empty.
  std::string plannedPromptId{};
  // The submission's POST was about to leave (or left): after a crash the
  // prompt may be in ComfyUI under plannedPromptId. Left out when false.
  bool posting = false;
  // A prompt ComfyUI lost before it ran, given up for a second submission
  // under plannedPromptId; recorded before that POST. A request is
  // submitted again at most once. Left out of the file when empty.
  std::string withdrawnPromptId{};
  // What ComfyUI's queue showed of the prompt under promptId: waiting,
  // running (or finished). Left out when false.
  bool promptWaited = false;
  bool promptRan = false;
  // The ComfyUI it runs on; left out of the file when it is the default.
  std::string endpoint{kDefaultEndpoint};
  // Runs of the request that began and never ended: the worker stopped
  // during each. Counted before a run's work starts and taken back when
  // the run ends with the record kept. Left out when 0, and a record
  // without it reads as 0.
  int interruptedRuns = 0;

  // `version` 1, `request`, `promptId`, `plannedPromptId`, `posting`,
  // `withdrawnPromptId`, `promptWaited`, `promptRan`, `interruptedRuns`,
  // `createdAt`, `updatedAt`, `endpoint`.
  JsonRecord toRecord() const;
  // Unknown keys are ignored, missing ones stay zero; a value of the wrong
  // kind is an error.
  static Result<DurableJob> fromJSON(const Json& value);
};

struct OutboxItem {
  std::string requestId;
  JsonMap body;  // the result body sent to the bridge service
  bool acknowledged = false;
  bool leaseRejected = false;
  Time createdAt{};

  // stringValue of body["leaseToken"].
  std::string leaseToken() const;

  // `version` 1, `requestId`, `body` (null when missing), `acknowledged` and
  // `leaseRejected` (left out when false), `createdAt`.
  JsonRecord toRecord() const;
  // As DurableJob::fromJSON; a missing or null body stays null.
  static Result<OutboxItem> fromJSON(const Json& value);
};

struct LocalOutput {
  std::string resultId;
  std::string filename;
  std::string subfolder;
  std::string type;
  // The ComfyUI that holds the file; left out of the file when it is the
  // default.
  std::string endpoint{kDefaultEndpoint};

  // `resultId`, `filename`, `subfolder` (left out when empty), `type`,
  // `endpoint`.
  JsonRecord toRecord() const;
  static Result<LocalOutput> fromJSON(const Json& value);
};

// dir / (sha256 hex of id) + ".json".
std::filesystem::path recoveryFilename(const std::filesystem::path& dir, const std::string& id);

// 32 lower-case hex digits from the cryptographic random source; no fallback.
Result<std::string> newLocalOutputID();

class RecoveryStore final : public OutboxCleanup {
 public:
  // Opens the store of this connection beside the options file: creates the
  // store directory and `jobs`, `outbox`, `outputs` (owner-only, 0700, also
  // when they already exist). Fails with the options path error when
  // LOCALAPPDATA is unset, or with the first directory error.
  static Result<std::unique_ptr<RecoveryStore>> open(const StoreKey& key);
  // The same under an explicit base directory instead of the options file's.
  static Result<std::unique_ptr<RecoveryStore>> openAt(const std::filesystem::path& base, const StoreKey& key);

  const std::filesystem::path& jobsDir() const { return jobsDir_; }
  const std::filesystem::path& outboxDir() const { return outboxDir_; }
  const std::filesystem::path& outputsDir() const { return outputsDir_; }

  // Job records, no lock: written by the execute thread alone.
  // saveJob stamps version 1, createdAt when zero and updatedAt now on its
  // own copy and replaces the request's record atomically.
  Status saveJob(DurableJob job);
  // A missing file gives an error for which isNotFound() holds; a damaged
  // one is set aside (reported once) and gives errRecordSetAside().
  Result<DurableJob> loadJob(const std::string& requestId);
  Status removeJob(const std::string& requestId);  // missing counts as success
  // Writes a copy of the record into the folder kGivenUpFolder beside the
  // records, where it is kept for the user and never read again (beside
  // any earlier copy of the same request); returns where it went.
  Result<std::filesystem::path> keepGivenUpJob(const DurableJob& job);
  // Every readable record in file name order; damaged files are reported on
  // standard error and skipped.
  std::vector<DurableJob> listJobs();

  // Outbox. Every operation but the listing holds `mu` for its whole
  // load-modify-write. Tokens are compared byte for byte with the item's
  // leaseToken(); a missing item is success and changes nothing.
  //
  // Only this process writes the outbox, so the store keeps a view of it in
  // memory (built when the store is opened, changed with every write and
  // removal): what a pass of the outbox loop or a clean-up offer needs to
  // know comes from the view, and only the items to deliver are read again.
  std::vector<OutboxItem> listOutbox();  // every item read from disk, as listJobs, no lock
  // One item read from disk, under `mu`: a damaged item is set aside
  // (reported once), leaves the view and gives errRecordSetAside(). The
  // operations below that read an item set a damaged one aside the same way
  // and then treat it as missing.
  Result<OutboxItem> loadOutbox(const std::string& requestId);

  // What the outbox loop has to do with one item, from the view.
  struct OutboxWork {
    std::string requestId;
    bool removeJob = false;  // the request's job record may still exist
    bool deliver = false;    // pending with a body
  };
  // The items with something to do, in file name order: those with a body
  // whose job record has not yet been found gone, and the pending ones.
  std::vector<OutboxWork> outboxWork();
  // Request ids of every item (also those without a body), in file name order.
  std::vector<std::string> outboxRequestIds();
  // The job record of an item's request is gone; outboxWork stops asking
  // for its removal (durable execution never writes a job record for a
  // request with a stored result).
  void noteJobRemoved(const std::string& requestId);
  // Stamps createdAt when zero; replaces any item of the same request.
  Status saveOutbox(OutboxItem item);
  // Whether the item's file can be inspected.
  bool hasOutbox(const std::string& requestId);
  // Puts `leaseToken` into the item's body and clears leaseRejected
  // (acknowledged and createdAt stay). false when there is no item; the error
  // "Bridge 本地待回传结果无效" when the item has no body.
  Result<bool> replaceOutboxLease(const std::string& requestId, const std::string& leaseToken);
  // Set leaseRejected / acknowledged when the item still carries `leaseToken`.
  Status rejectOutboxLease(const std::string& requestId, const std::string& leaseToken);
  Status acknowledgeOutboxLease(const std::string& requestId, const std::string& leaseToken);
  // Deletes the item when it still carries `leaseToken`.
  Status removeOutboxLease(const std::string& requestId, const std::string& leaseToken);

  // Local output index, both under `mu`. Records are never removed. Neither
  // the id's form nor the loaded resultId is checked here.
  Status saveLocalOutput(const std::string& resultId, const std::string& filename, const std::string& subfolder,
                         const std::string& type, std::string_view endpoint = kDefaultEndpoint);
  Result<LocalOutput> loadLocalOutput(const std::string& resultId);
  // An output found in the index of this store or, failing that, of any
  // other store folder beside it (another token, server or ComfyUI address
  // of this user): ids are random and never reused, so an id names one
  // output wherever it is found. The other folders are only read. `storeDir`
  // is the folder whose index holds the record.
  struct FoundOutput {
    LocalOutput record;
    std::filesystem::path storeDir;
  };
  // Not found anywhere (or damaged) gives the current store's read error.
  Result<FoundOutput> findLocalOutput(const std::string& resultId);

  // Local copies of outputs (none until enableCopies). Once a succeeded
  // result is stored in the outbox, the outputs indexed since the previous
  // stored result (the execute thread collects one request at a time) are
  // handed to `copyRequested`, on the storing thread, outside the lock.
  void enableCopies(CopyLimits limits, std::function<void(std::vector<LocalOutput>)> copyRequested = {});
  OutputCopies* copies() { return copies_.get(); }
  // The copy of a found output: this store's (counted as fetched) or, for
  // one found in another folder, that folder's, only read.
  std::optional<OutputCopy> openCopy(const FoundOutput& found);

  // OutboxCleanup, for the execute poll.
  std::optional<CleanupItem> cleanupCandidate() override;
  Status confirmCleanup(const CleanupItem& item) override;

 private:
  RecoveryStore(std::filesystem::path jobs, std::filesystem::path outbox, std::filesystem::path outputs);
  // What the view keeps of one item: no body, which may be large.
  struct OutboxEntry {
    std::string requestId;
    std::string leaseToken;
    bool hasBody = false;  // a body with at least one key
    bool acknowledged = false;
    bool leaseRejected = false;
    bool jobRemoved = false;
  };
  void loadOutboxView();
  // `jobMayExist` false keeps the entry's jobRemoved: the delivery marks
  // change nothing about the request's job record.
  Status saveOutboxLocked(OutboxItem item, bool jobMayExist = true) VANTREL_REQUIRES(mu_);
  Result<OutboxItem> loadOutboxLocked(const std::string& requestId) VANTREL_REQUIRES(mu_);
  void noteOutboxLocked(const OutboxItem& item, bool jobMayExist) VANTREL_REQUIRES(mu_);
  // After a failed write or removal: the view takes what is on disk now.
  void refreshOutboxLocked(const std::string& requestId) VANTREL_REQUIRES(mu_);
  Status markOutboxLease(const std::string& requestId, const std::string& leaseToken, bool OutboxItem::*flag);

  std::filesystem::path jobsDir_;
  std::filesystem::path outboxDir_;
  std::filesystem::path outputsDir_;
  // Guards the outbox files and their view, and the output-index files;
  // not re-entrant, the *Locked helpers expect it held.
  Mutex mu_;
  std::map<std::string, OutboxEntry> outboxView_ VANTREL_GUARDED_BY(mu_);  // by record file name
  // Set once at start-up, before any other thread uses the store.
  std::unique_ptr<OutputCopies> copies_;
  std::function<void(std::vector<LocalOutput>)> copyRequested_;
  std::vector<LocalOutput> uncopied_ VANTREL_GUARDED_BY(mu_);  // indexed since the last stored result
};

}  // namespace vantrel
