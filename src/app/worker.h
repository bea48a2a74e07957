// The worker process: start-up sequence and the execute loop.
#pragma once

#include <span>
#include <string>

namespace vantrel {

// Runs the worker with the command-line arguments after the program name.
// Returns only on a start-up failure (after printing it), with status 1.
int runWorker(std::span<const std::string> args);

}  // namespace vantrel
