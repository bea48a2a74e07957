/*
 * Drains a queue of outputs on one worker thread, streaming each file into a writer and committing
 * it only after the length and ETag checks. Callers touch just the two lists under mu_ and signal
 * ready_; transfers run with the mutex released, so enqueuing never waits for a download. An
 * output that got no answer moves to waiting_, and comfyBack puts it back on the queue.
 */
#include "comfy/output_copier.h"

#include <utility>

#include "core/format.h"
#include "core/text.h"
#include "http/transport_error.h"

namespace vantrel {

OutputCopier::OutputCopier(ComfyEndpoint& comfy, OutputCopies& copies, Done done)
    : comfy_(comfy), copies_(copies), done_(std::move(done)) {
  thread_ = std::thread([this] { run(); });
}

OutputCopier::~OutputCopier() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  // The worker looks at stopping_ only between outputs, so cancelling is what keeps join from
  // waiting for a whole transfer.
  lifetime_.cancel();
  thread_.join();
}

void OutputCopier::enqueue(std::vector<LocalOutput> outputs) {
  {
    MutexLock lock(mu_);
    for (LocalOutput& output : outputs) queue_.push_back(std::move(output));
  }
  ready_.notify_all();
}

void OutputCopier::comfyBack() {
  {
    MutexLock lock(mu_);
    for (LocalOutput& output : waiting_) queue_.push_back(std::move(output));
    waiting_.clear();
  }
  ready_.notify_all();
}

void OutputCopier::run() {
  for (;;) {
    LocalOutput output;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) ready_.wait(lock.native());
      // Stopping wins over a filled queue: what is still queued is dropped without a call to
      // done_.
      if (stopping_) return;
      output = std::move(queue_.front());
      queue_.pop_front();
    }
    // A result that already has a copy counts as success, so enqueuing it twice costs no second
    // transfer.
    Status outcome = copies_.has(output.resultId) ? Status{} : copyOne(output);
    if (!outcome && http::transportCause(outcome.error())) {
      {
        MutexLock lock(mu_);
        // Once the list is full a further output is not retried; done_ hears of the failure either
        // way.
        if (waiting_.size() < kMaxWaiting) waiting_.push_back(output);
      }
      // Nobody answered: ComfyUI is known to be down from now on, so the
      // next probe or exchange that finds it tells of its return.
      comfy_.availability().note(outcome);
    }
    if (done_) done_(output.resultId, outcome);
  }
}

Status OutputCopier::copyOne(const LocalOutput& output) {
  const ViewFile file{output.filename, output.subfolder, output.type};
  const CopyLimits& limits = copies_.limits();
  auto opened = comfy_.view(lifetime_, file, {});
  if (!opened) return std::unexpected(opened.error());
  http::Stream& answer = **opened;
  if (answer.status() != 200) return fail(vantrel::format("ComfyUI /view 回应 HTTP {}", answer.status()));
  const std::optional<std::uint64_t> length = parseDecimal(answer.header("Content-Length"));
  if (length && *length > limits.perFile) return fail("本地结果副本超过大小上限");
  CopyHeaders headers{answer.header("Content-Type"), answer.header("Content-Disposition"), answer.header("ETag"),
                      answer.header("Last-Modified")};
  auto writer = copies_.begin();
  if (!writer) return std::unexpected(writer.error());
  for (;;) {
    auto chunk = answer.read();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    // Content-Length may be missing, so the limit is also kept chunk by chunk, before the write.
    if (writer->written() + (*chunk)->size() > limits.perFile) return fail("本地结果副本超过大小上限");
    if (auto st = writer->write(**chunk); !st) return st;
  }
  if (length && writer->written() != *length) return fail("本地结果副本不完整：长度与 ComfyUI 所说的不同");
  // `answer` refers to the stream released here, so nothing below may use it; the headers were
  // taken before.
  opened->reset();
  if (!headers.etag.empty()) {
    // The file may have been replaced while it was copied; its ETag says.
    auto again = comfy_.view(lifetime_, file, {{"Range", "bytes=0-0"}});
    if (!again) return std::unexpected(again.error());
    if ((*again)->header("ETag") != headers.etag) return fail("本地结果副本已过期：ComfyUI 的文件在复制期间变了");
  }
  return copies_.commit(output.resultId, std::move(*writer), headers);
}

}  // namespace vantrel
