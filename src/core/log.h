// Console lines. Standard output carries only the two start-up lines;
// every event goes to standard error as one line.
//
// Nothing that logs waits for the console. A console may hold a write for
// as long as it likes: a Windows console in which the user has selected
// text holds every write until a key is pressed, and a pipe that nobody
// reads fills up. So logLine only queues the line, and one writer thread
// writes the queue to standard error. Lines that find the queue full are
// counted, and once the console takes writes again one line says how many
// did not reach the screen.
//
// The log file, once set, gets every line at once, in the caller's thread,
// whatever the console does. Lines are made printable first (core/text.h
// printableText): text from the bridge service or ComfyUI within a line
// can carry terminal escapes or be a megabyte long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/mutex.h"

namespace vantrel {

// Writes `line` (which ends with "\n") to standard error in one piece, so
// lines from several tasks never interleave. Never waits for the console.
void logLine(std::string_view line);

// Where every line goes as well, in the order of logLine calls and with
// the log's lock held. Lines logged before the file was set are handed to
// it first (the last few dozen). An empty function ends it.
void setLogFile(std::function<void(std::string_view)> write);

// For the lines that go to standard output: the log file keeps them too.
void logFileOnly(std::string_view line);

// Every later line has `secret` replaced by "***" (the access token: no
// line should hold it, and none reaches the console or the log if one did).
void redactFromLog(std::string secret);

// Waits up to `limit` until every queued line has been written; false when
// the console is still behind. For the last line before the process ends.
bool flushConsole(std::chrono::milliseconds limit);

// Tests capture the lines instead, at once and in the caller's thread; an
// empty function restores stderr.
void setLogSink(std::function<void(std::string_view)> sink);

// A bounded queue of lines in front of a writer that may block, with the
// thread that drains it. The console's is one of these; tests make their
// own with a writer they hold up.
//
// Thread-safety: push() and flush() may be called from any thread; the
// writer is called on the queue's own thread only, one batch at a time.
class LineQueue {
 public:
  // `dropped(n)` makes the line that stands for n lines that found the
  // queue full.
  LineQueue(std::function<void(std::string_view)> write, std::size_t capacityBytes,
            std::function<std::string(std::size_t)> dropped);
  // Writes what is queued and joins the thread, so the writer must not be
  // blocked then. The process's own queue is never destroyed: at the end
  // of the process its thread may be stuck in a blocked write.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues the line, or counts it when it does not fit.
  void push(std::string_view line);
  // See flushConsole().
  bool flush(std::chrono::milliseconds limit);

 private:
  void drain();

  std::function<void(std::string_view)> write_;
  std::function<std::string(std::size_t)> dropped_;
  const std::size_t capacity_;
  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_ VANTREL_GUARDED_BY(mu_);
  std::size_t bytes_ VANTREL_GUARDED_BY(mu_) = 0;
  std::size_t droppedCount_ VANTREL_GUARDED_BY(mu_) = 0;
  bool writing_ VANTREL_GUARDED_BY(mu_) = false;
  bool stopping_ VANTREL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vantrel
