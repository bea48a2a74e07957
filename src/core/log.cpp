#include "core/log.h"

#include <cstdio>
#include <utility>

#include "core/format.h"

namespace vantrel {

namespace {

// Room for a few hundred ordinary lines: enough for any burst the worker
// makes while the console is merely slow.
constexpr std::size_t kConsoleQueueBytes = 256 * 1024;

void writeStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string droppedLine(std::size_t count) {
  return vantrel::format("Vantrel 控制台窗口曾停止显示（例如在窗口里选中了文字），有 {} 行没有显示在屏幕上\n", count);
}

Mutex sinkMu;
std::function<void(std::string_view)> sink VANTREL_GUARDED_BY(sinkMu);

LineQueue& console() {
  // Never destroyed: its thread may be inside a blocked write when the
  // process ends.
  static LineQueue* queue = new LineQueue(writeStandardError, kConsoleQueueBytes, droppedLine);
  return *queue;
}

}  // namespace

LineQueue::LineQueue(std::function<void(std::string_view)> write, std::size_t capacityBytes,
                     std::function<std::string(std::size_t)> dropped)
    : write_(std::move(write)), dropped_(std::move(dropped)), capacity_(capacityBytes), thread_([this] { drain(); }) {}

LineQueue::~LineQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineQueue::push(std::string_view line) {
  {
    MutexLock lock(mu_);
    if (bytes_ + line.size() > capacity_) {
      ++droppedCount_;
      return;
    }
    bytes_ += line.size();
    lines_.emplace_back(line);
  }
  changed_.notify_all();
}

bool LineQueue::flush(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!lines_.empty() || droppedCount_ > 0 || writing_) {
    if (changed_.wait_until(lock.native(), until) == std::cv_status::timeout) return false;
  }
  return true;
}

void LineQueue::drain() {
  MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && lines_.empty() && droppedCount_ == 0) changed_.wait(lock.native());
    if (lines_.empty() && droppedCount_ == 0) return;  // stopping, all written
    // One write for the whole batch: a slow console then costs one wait,
    // not one per line. The lines that did not fit came after the batch.
    std::string batch;
    for (const std::string& line : lines_) batch += line;
    lines_.clear();
    bytes_ = 0;
    if (droppedCount_ > 0) batch += dropped_(std::exchange(droppedCount_, 0));
    writing_ = true;
    lock.unlock();
    write_(batch);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

void logLine(std::string_view line) {
  {
    MutexLock lock(sinkMu);
    if (sink) {
      sink(line);
      return;
    }
  }
  console().push(line);
}

bool flushConsole(std::chrono::milliseconds limit) { return console().flush(limit); }

void setLogSink(std::function<void(std::string_view)> newSink) {
  MutexLock lock(sinkMu);
  sink = std::move(newSink);
}

}  // namespace vantrel
