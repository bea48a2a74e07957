// The worker with short intervals, for tests of its console that would
// otherwise wait for the 30-second heartbeat and the one-minute summary of
// repeated lines. Everything else is the real worker.
#include "app/worker.h"
#include "core/intervals.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  vantrel::Intervals quick;
  quick.leaseRenewal = milliseconds(500);
  quick.heartbeat = milliseconds(200);
  quick.outboxPass = milliseconds(200);
  quick.pollRetry = milliseconds(50);
  quick.checkpointRetry = milliseconds(50);
  quick.historyPause = milliseconds(50);
  quick.resultRetryFirst = milliseconds(50);
  quick.resultRetrySecond = milliseconds(100);
  quick.repeatSummary = milliseconds(1000);
  vantrel::setIntervals(quick);
  return vantrel::runWorker(vantrel::platform::commandLineArguments(argc, argv));
}
