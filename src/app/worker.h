// The worker process: start-up sequence and the execute loop.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/options.h"
#include "store/output_copies.h"

namespace vantrel {

// Runs the worker with the command-line arguments after the program name.
// Returns only on a start-up failure (after printing it), with status 1.
int runWorker(std::span<const std::string> args);

// The warning line for a workflow directory that does not exist or is not a
// folder; nothing when it is one.
std::optional<std::string> workflowDirWarning(const BridgeOptions& options);

// The bound of the outputs' local copies: --copy-limit when given (GB), else
// the default for the free space where the store lies.
CopyLimits outputCopyLimits(const BridgeOptions& options, const std::filesystem::path& storeDir);

}  // namespace vantrel
