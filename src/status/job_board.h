// The execute requests in progress, by request id, and the last finished
// ones, as the status page shows them. Memory only: a restart starts it afresh.
//
// Durable execution and the ComfyUI run tell it (JobProgress); the output
// server reads it. Thread-safety: every member may be called from any
// thread; one mutex guards the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/job_progress.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/time.h"

namespace vantrel {

class JobBoard final : public JobProgress {
 public:
  // Finished jobs kept; older ones are forgotten.
  static constexpr std::size_t kKept = 20;
  // What a job shows, so the page's answer stays small and quick to make
  // however large the results and errors were: the first outputs of each
  // job (the rest only counted) and the beginning of long texts.
  static constexpr std::size_t kShownOutputs = 24;
  static constexpr std::size_t kShownError = 500;  // characters
  static constexpr std::size_t kShownName = 128;   // characters of ids and workflow names

  void jobStarted(const std::string& requestId, const std::string& workflowId, bool carriesWorkflow) override;
  void jobStage(const std::string& requestId, JobStage stage, std::size_t ahead = 0) override;
  void jobEnded(const std::string& requestId, const JobOutcome* outcome) override;
  void jobIdentified(const std::string& requestId, const JobIdentity& identity) override;
  // The running prompt's progress and newest preview, kept while the job
  // is in progress and dropped when it ends. A preview over kMaxPreview is
  // not kept (the one before stays).
  void jobRunProgress(const std::string& requestId, const RunProgress& progress) override;
  void jobPreview(const std::string& requestId, const std::string& imageType, std::string image) override;

  // The largest preview kept, and so what one job's preview may hold.
  static constexpr std::size_t kMaxPreview = 2 << 20;
  struct Preview {
    std::string imageType;
    std::string image;
    std::uint64_t number = 0;  // counts the job's previews, 1 for the first
  };
  // The newest preview of a job in progress; null when there is none.
  std::shared_ptr<const Preview> preview(std::string_view requestId);
  // The bytes all kept previews hold.
  std::size_t previewBytes();

  // Where a job in progress stands, for a page that knows its request id;
  // nothing for an unknown request or one whose run has ended.
  struct Standing {
    JobStage stage = JobStage::preparing;
    std::optional<RunProgress> run;
    std::uint64_t preview = 0;  // the newest preview's number; 0 when none
  };
  std::optional<Standing> standing(std::string_view requestId);

  // {"job": ..., "recentJobs": [...]}, given the request ids whose results
  // wait for delivery; "job" is the one in progress started last. A job
  // whose result has been delivered stops being in progress.
  Json toJSON(const std::set<std::string, std::less<>>& pending);

  // The ComfyUI input file of reference image `index` of the job in
  // progress or finished with `requestId`; std::nullopt when there is none.
  std::optional<std::string> referenceName(std::string_view requestId, std::size_t index);

 private:
  struct Job {
    std::string requestId;
    std::string workflow;
    Time startedAt;
    Time stageSince;
    JobStage stage = JobStage::preparing;
    std::size_t ahead = 0;
    // Once ended: succeeded, failed, or left (no result; the request
    // comes back later).
    std::string outcome;
    std::string error;
    Time endedAt;
    std::vector<CollectedOutput> outputs;  // the first kShownOutputs
    std::size_t outputsLeftOut = 0;        // beyond those
    std::uint64_t started = 0;  // order of the starts
    JobIdentity identity;
    std::optional<RunProgress> run;
    std::shared_ptr<const Preview> preview;
    std::uint64_t previews = 0;
  };

  static void addIdentity(Json& out, const std::string& requestId, const JobIdentity& identity);

  static Json currentJSON(const Job& job, const Time& now);
  static void addRunProgress(Json& out, const Job& job);
  static Json finishedJSON(const Job& job, const std::set<std::string, std::less<>>& pending);
  void remember(Job job) VANTREL_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, Job, std::less<>> inProgress_ VANTREL_GUARDED_BY(mu_);  // by request id
  std::uint64_t starts_ VANTREL_GUARDED_BY(mu_) = 0;
  std::deque<Job> finished_ VANTREL_GUARDED_BY(mu_);  // newest first
};

// Where the status page finds a job's newest preview: kPreviewPrefix and
// the request id as one path segment; `number` (the preview's) makes each
// new image a new address.
inline constexpr std::string_view kPreviewPrefix = "/status/preview/";
std::string previewPath(std::string_view requestId, std::uint64_t number);

// A run's progress as JSON: nodesDone and lastEventAt always; node {id,
// class, title}, nodesTotal, step {value, max}, fraction and timeLeftMs
// when known.
Json runProgressJSON(const RunProgress& run);

// At most the first `count` characters of `text`, with "…" in place of the
// rest.
std::string shownText(std::string_view text, std::size_t count);

// The page's address of reference image `index` of the job with
// `requestId`: "/status/reference/<requestId>/<index>".
std::string referencePath(std::string_view requestId, std::size_t index);

// The stage's name in /status.json and its words on the page.
const char* jobStageName(JobStage stage);

}  // namespace vantrel
