// The worker with short intervals, for tests of its console that would
// otherwise wait for the 30-second heartbeat and the one-minute summary of
// repeated lines. Everything else is the real worker.
//
// The end-to-end stories against the real ComfyUI shorten the history
// wait's limits too: VANTREL_QUICK_HISTORY_DEADLINE_MS and
// VANTREL_QUICK_HISTORY_HELD_LIMIT_MS, when set, replace them.
#include <cstdlib>
#include <string>

#include "app/worker.h"
#include "core/intervals.h"
#include "platform/args.h"

namespace {

void fromEnvironment(const char* name, std::chrono::milliseconds& interval) {
  const char* value = std::getenv(name);
  if (value && *value) interval = std::chrono::milliseconds(std::stoll(value));
}

}  // namespace

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  vantrel::Intervals quick;
  quick.leaseRenewal = milliseconds(500);
  quick.heartbeat = milliseconds(200);
  quick.outboxPass = milliseconds(200);
  quick.pollRetry = milliseconds(50);
  quick.checkpointRetry = milliseconds(50);
  quick.historyPause = milliseconds(50);
  quick.comfyProbe = milliseconds(100);
  quick.resultRetryFirst = milliseconds(50);
  quick.resultRetrySecond = milliseconds(100);
  quick.repeatSummary = milliseconds(1000);
  fromEnvironment("VANTREL_QUICK_HISTORY_DEADLINE_MS", quick.historyDeadline);
  fromEnvironment("VANTREL_QUICK_HISTORY_HELD_LIMIT_MS", quick.historyHeldLimit);
  vantrel::setIntervals(quick);
  return vantrel::runWorker(vantrel::platform::commandLineArguments(argc, argv));
}
