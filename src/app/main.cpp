/*
 * Hands the platform-read command line to runWorker, whose result becomes the exit status.
 */
#include "app/worker.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  return vantrel::runWorker(vantrel::platform::commandLineArguments(argc, argv));
}
