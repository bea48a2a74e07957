// Helpers shared by the durable-execution tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/intervals.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/clock.h"
#include "support/bridge_envelope.h"
#include "support/fake_server.h"

namespace vantrel::testing {

// Captures console lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the object must stay at its address while installed; the lock lets
    // lines arrive from other threads.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while the mutex and vector
  // still exist.
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t countContaining(std::string_view text) const {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Short intervals for the life of the object; the product's values after.
class FastIntervals {
 public:
  explicit FastIntervals(Intervals values = fast()) { setIntervals(values); }
  // Restores the defaults, not the values found at construction, so when a nested instance ends,
  // the outer one's values are gone too.
  ~FastIntervals() { setIntervals(Intervals{}); }
  static Intervals fast() {
    using namespace std::chrono_literals;
    // Intervals not set below keep their defaults; a test needing others changes the returned
    // copy.
    Intervals v;
    v.leaseRenewal = 100ms;
    v.heartbeat = 100ms;
    v.outboxPass = 100ms;
    v.pollRetry = 50ms;
    v.checkpointRetry = 50ms;
    v.historyPause = 20ms;
    v.resultRetryFirst = 10ms;
    v.resultRetrySecond = 20ms;
    return v;
  }
};

inline std::string inFuture(std::chrono::milliseconds d) { return platform::now().add(d).format(); }

inline Reply leaseAccepted(std::chrono::milliseconds validFor) {
  // The expiry is computed at the call, so a route handler calling this per request grants a fresh
  // lease each time.
  return envelope(Json{{"accepted", true}, {"leaseExpiresAt", inFuture(validFor)}});
}

}  // namespace vantrel::testing
