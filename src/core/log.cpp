#include "core/log.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/text.h"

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
  return vantrel::format("Vantrel 控制台窗口曾停止显示（例如在窗口里选中了文字），有 {} 行没有显示在屏幕上，日志文件 vantrel.log 里都有\n", count);
}

// A line is cut here: a whole error of several parts fits, a megabyte of
// someone else's text does not.
constexpr std::size_t kLineBytes = 8 * 1024;
// What the log file is given of the lines before it was set.
constexpr std::size_t kEarlyLines = 64;

Mutex sinkMu;  // also orders the log file's writes
std::function<void(std::string_view)> sink VANTREL_GUARDED_BY(sinkMu);
std::function<void(std::string_view)> logFile VANTREL_GUARDED_BY(sinkMu);
std::deque<std::string> early VANTREL_GUARDED_BY(sinkMu);
bool fileEnded VANTREL_GUARDED_BY(sinkMu) = false;
std::vector<std::string> secrets VANTREL_GUARDED_BY(sinkMu);

std::string printable(std::string_view line) VANTREL_REQUIRES(sinkMu) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  std::string text(line);
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return printableText(text, kLineBytes) + "\n";
}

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
  std::string text;
  {
    MutexLock lock(sinkMu);
    text = printable(line);
    if (sink) {
      sink(text);
      return;
    }
    if (logFile) {
      logFile(text);
    } else if (!fileEnded) {
      early.push_back(text);
      if (early.size() > kEarlyLines) early.pop_front();
    }
  }
  console().push(text);
}

void logFileOnly(std::string_view line) {
  MutexLock lock(sinkMu);
  if (sink) return;
  std::string text = printable(line);
  if (logFile) {
    logFile(text);
  } else if (!fileEnded) {
    early.push_back(std::move(text));
    if (early.size() > kEarlyLines) early.pop_front();
  }
}

void setLogFile(std::function<void(std::string_view)> write) {
  MutexLock lock(sinkMu);
  logFile = std::move(write);
  fileEnded = !logFile;
  if (logFile) {
    for (const std::string& line : early) logFile(line);
  }
  early.clear();
}

void redactFromLog(std::string secret) {
  if (secret.empty()) return;
  MutexLock lock(sinkMu);
  secrets.push_back(std::move(secret));
}

bool flushConsole(std::chrono::milliseconds limit) { return console().flush(limit); }

void setLogSink(std::function<void(std::string_view)> newSink) {
  MutexLock lock(sinkMu);
  sink = std::move(newSink);
}

}  // namespace vantrel
