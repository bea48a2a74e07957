// Command line and saved options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/options.h"

namespace vantrel {

// Loads the saved options, lays the command line (arguments after the
// program name) over them, fills in the ComfyUI default, validates and saves
// the result.
Result<BridgeOptions> parseOptions(std::span<const std::string> args);

// The saved options; nothing (and no error) when the file does not exist.
Result<std::optional<BridgeOptions>> loadBridgeOptions();

// Writes the options file atomically, owner-only.
Status saveBridgeOptions(const BridgeOptions& options);

// An absolute http(s) address with a host and no user information.
Status validateHTTPURL(std::string_view address, std::string_view optionName);

// The options file's exact bytes: two-space indent, keys in declared order,
// no trailing newline.
std::string encodeBridgeOptions(const BridgeOptions& options);

// Writes the message on one line of standard error and exits with status 1.
[[noreturn]] void fatal(const Error& err);

}  // namespace vantrel
