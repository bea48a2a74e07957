/*
 * Passes each log line to the installed sink or, without one, to stderr, under one mutex.
 */
#include "core/log.h"

#include <cstdio>

#include "core/mutex.h"

namespace vantrel {

namespace {
Mutex logMu;  // also orders the stderr writes
std::function<void(std::string_view)> sink VANTREL_GUARDED_BY(logMu);
}  // namespace

void logLine(std::string_view line) {
  MutexLock lock(logMu);
  if (sink) {
    // Runs with logMu held, so a sink must not call logLine or setLogSink.
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view)> newSink) {
  MutexLock lock(logMu);
  sink = std::move(newSink);
}

}  // namespace vantrel
