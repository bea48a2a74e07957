// The worker process: start-up sequence and the execute loop.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/options.h"

namespace vantrel {

// Runs the worker with the command-line arguments after the program name.
// Returns only on a start-up failure (after printing it), with status 1.
int runWorker(std::span<const std::string> args);

// The warning line for a workflow directory that does not exist or is not a
// folder; nothing when it is one.
std::optional<std::string> workflowDirWarning(const BridgeOptions& options);

}  // namespace vantrel
