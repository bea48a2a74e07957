// Every waiting interval of the worker in one record. The defaults are the
// product's values; tests install short ones before starting any task.
#pragma once

#include <chrono>

namespace vantrel {

struct Intervals {
  std::chrono::milliseconds leaseRenewal{30'000};     // lease renewal tick
  std::chrono::milliseconds heartbeat{30'000};        // heartbeat period
  std::chrono::milliseconds outboxPass{5'000};        // pause between outbox passes
  std::chrono::milliseconds pollRetry{2'500};         // after a failed poll
  std::chrono::milliseconds checkpointRetry{1'000};   // between checkpoint update attempts
  std::chrono::milliseconds historyPause{1'500};      // between ComfyUI history queries
  std::chrono::milliseconds historyDeadline{3'600'000};  // longest wait for a prompt ComfyUI shows neither queued nor running
  std::chrono::milliseconds historyHeldLimit{86'400'000};  // longest wait for a prompt in all
  std::chrono::milliseconds queueNotice{300'000};     // wait in ComfyUI's queue after which the console says how many are ahead
  std::chrono::milliseconds comfyProbe{2'500};        // between probes of a ComfyUI that is not running
  std::chrono::milliseconds comfyWaitLimit{600'000};  // longest wait of a leased request for ComfyUI to start
  std::chrono::milliseconds queueCheck{5'000};        // least time between ComfyUI queue queries of one wait
  std::chrono::milliseconds resultRetryFirst{1'000};  // after the first failed result delivery
  std::chrono::milliseconds resultRetrySecond{2'000}; // after the second
  std::chrono::milliseconds repeatSummary{60'000};    // least time between summaries of a repeated console line
  std::chrono::milliseconds objectInfoRefresh{300'000};  // longest reuse of ComfyUI's node definitions
};

// The intervals in force. Read from any thread.
const Intervals& intervals();

// Replaces the intervals. Call only before any task that reads them starts
// (tests do this at their beginning).
void setIntervals(const Intervals& values);

}  // namespace vantrel
