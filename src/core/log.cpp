#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace vantrel {

namespace {
std::mutex logMu;  // guards sink and the stderr writes
std::function<void(std::string_view)> sink;
}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(logMu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view)> newSink) {
  std::lock_guard lock(logMu);
  sink = std::move(newSink);
}

}  // namespace vantrel
