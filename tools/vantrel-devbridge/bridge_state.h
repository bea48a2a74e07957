// The development bridge service's memory: requests, their leases and
// checkpoints, results, the clean-up handshake, the last heartbeat and an
// event list for progress displays.
//
// It plays the part of the real service as the worker relies on it: a poll
// hands out at most one request with a fresh random lease token; a lease
// that runs out without a result makes the request available again, and the
// next lease carries the last checkpoint the service accepted; lease
// updates and results are refused with 409 once their token is no longer
// the current one; a result is acknowledged once taken, and a later execute
// poll may ask to forget it (clean-up) under the token it was taken with.
//
// Every request also keeps counters for crash tests: how often it was
// leased, every distinct checkpoint seen, how many result deliveries came,
// how many were taken and whether a second, different result ever arrived.
//
// Thread-safety: all members may be called from any thread; one mutex
// guards the state and is never held while waiting on anything but its own
// condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel::devbridge {

struct Settings {
  std::chrono::milliseconds leaseDuration{90'000};
  // How long an empty poll is held open before it is answered without work.
  std::chrono::milliseconds pollWait{20'000};
  // When set, the lease duration of each request instead (crash tests give
  // some requests longer leases than others).
  std::function<std::chrono::milliseconds(const std::string& requestId)> leaseDurationOf;
};

// An answer of the bridge API: HTTP status plus the envelope's data or the
// failure message.
struct Answer {
  int status = 200;
  Json data;            // envelope data on success
  std::string message;  // failure message when status is not 2xx
};

class DevBridge {
 public:
  explicit DevBridge(Settings settings);

  // --- the bridge API, as the worker calls it ---

  // Leases the oldest available request of `queue` ("execute" or
  // "inspect"), waiting up to the poll wait when there is none. Named
  // clean-up keys are answered first.
  Answer poll(const std::string& queue, const std::string& cleanupRequestId, const std::string& cleanupLeaseToken);
  // Body: requestId, leaseToken, optional checkpoint object.
  Answer lease(const JsonMap& body);
  // Body: requestId, leaseToken, status, result or error.
  Answer result(const JsonMap& body);
  Answer heartbeat(const JsonMap& body);

  // --- the operator interface ---

  // Adds a request to a queue; returns its id, or an error for a bad kind.
  Result<std::string> enqueue(const std::string& kind, const JsonMap& payload);
  // Summaries of every request, oldest first.
  Json list() const;
  // The full record of one request, or nothing.
  std::optional<Json> show(const std::string& id) const;
  // Makes a held lease run out now, so tests need not wait for it. False
  // when the request does not exist.
  bool expire(const std::string& id);
  // The last heartbeat with when it came and how many came; null before any.
  Json lastHeartbeat() const;
  // Events with a sequence number above `since`, waiting up to `wait` for
  // the first one. Answer: {"events": [...], "next": last sequence number}.
  Json events(std::uint64_t since, std::chrono::milliseconds wait);
  // Totals over all requests, for quick checks in crash tests.
  Json totals() const;

  // Releases parked polls and event waits; later polls answer at once.
  void stop();

 private:
  using SystemClock = std::chrono::system_clock;

  struct CheckpointSeen {
    std::string state;
    std::string promptId;
    SystemClock::time_point at;
  };

  struct Request {
    std::string id;
    std::string kind;  // queue name
    std::uint64_t number = 0;
    JsonMap payload;
    SystemClock::time_point createdAt;
    // "queued", "leased", "submitting", "submitted", "succeeded", "failed",
    // "cleaned-up".
    std::string state = "queued";
    std::string leaseToken;
    SystemClock::time_point leaseExpiresAt;
    int leases = 0;
    int leaseUpdates = 0;
    int leaseRefusals = 0;
    JsonMap checkpoint;  // last accepted, handed to the next lease
    std::vector<CheckpointSeen> checkpoints;
    int resultPosts = 0;
    int resultsAccepted = 0;
    int resultsRefused = 0;
    int redeliveries = 0;
    int conflictingResults = 0;
    std::optional<JsonMap> resultBody;
    std::string acceptedToken;
    SystemClock::time_point acceptedAt;
    int cleanups = 0;
    int cleanupRefusals = 0;
    SystemClock::time_point cleanedUpAt;
  };

  bool finished(const Request& r) const { return r.resultBody.has_value(); }
  bool leaseRunning(const Request& r, SystemClock::time_point now) const;
  Request* find(const std::string& id);
  const Request* find(const std::string& id) const;
  Request* nextAvailable(const std::string& queue, SystemClock::time_point now);
  std::optional<SystemClock::time_point> nextExpiry() const;
  Json leaseTo(Request& r, SystemClock::time_point now);
  bool cleanUp(const std::string& requestId, const std::string& token);
  void recordCheckpoint(Request& r, const JsonMap& checkpoint);
  void addEvent(const std::string& requestId, const std::string& type, Json detail);
  Json summary(const Request& r, SystemClock::time_point now) const;
  std::chrono::milliseconds leaseDurationOf(const std::string& requestId) const;

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int pollsInProgress_ = 0;
  std::deque<Request> requests_;  // deque: references stay valid on growth
  std::uint64_t nextNumber_ = 1;
  std::vector<Json> events_;
  Json heartbeat_;
  SystemClock::time_point heartbeatAt_;
  int heartbeats_ = 0;
};

// RFC 3339 text of a system clock instant.
std::string timeText(std::chrono::system_clock::time_point tp);

}  // namespace vantrel::devbridge
