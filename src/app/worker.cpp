#include "app/worker.h"

#include <cstdio>
#include <thread>

#include "app/options.h"
#include "core/context.h"
#include "platform/env.h"

namespace vantrel {

int runWorker(std::span<const std::string> args) {
  platform::prepareConsole();
  platform::ignoreBrokenPipe();

  auto options = parseOptions(args);
  if (!options) fatal(options.error());

  std::printf("Vantrel connecting to %s\n", options->server.c_str());
  std::printf("Vantrel outputs available at http://%s\n", "127.0.0.1:8189");
  std::fflush(stdout);

  // The worker runs until it is ended from outside.
  Context::background().wait();
  return 0;
}

}  // namespace vantrel
