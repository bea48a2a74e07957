// Command line and saved options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace vantrel {

// The connection settings: settled once at start-up and only read
// afterwards; every loop gets its own copy.
struct BridgeOptions {
  std::string server;       // bridge service base address, no trailing "/"
  std::string token;        // Bearer credential for the bridge service
  std::string comfy;        // ComfyUI base address
  std::string workflowDir;  // workflow directory; empty means ./workflows
  // Bound of the outputs' local copies in GB as given; empty means the
  // default (app/worker.cpp).
  std::string copyLimit{};

  // The connection whose recovery store these options open.
  StoreKey storeKey() const { return {.server = server, .token = token, .comfy = comfy}; }

  friend bool operator==(const BridgeOptions&, const BridgeOptions&) = default;
};

inline constexpr const char* kDefaultComfyURL = "http://127.0.0.1:8188";

// Loads the saved options, lays the command line (arguments after the
// program name) over them, fills in the ComfyUI default, validates and saves
// the result. A damaged options file stops the start unless the command line
// gives both --server and --token; then the file is renamed aside and the
// line saying so is appended to *notices (when given) for the caller to
// print.
Result<BridgeOptions> parseOptions(std::span<const std::string> args, std::vector<std::string>* notices = nullptr);

// Decodes the options file's bytes: a JSON object whose four keys, when
// present and not null, are texts. Other keys are ignored.
Result<BridgeOptions> decodeBridgeOptions(std::string_view bytes);

// Whether the command line names ComfyUI's address (--comfy with a value
// that is not blank).
bool comfyOnCommandLine(std::span<const std::string> args);

// The --copy-limit value (GB, decimals allowed, 0 for no copies) in bytes;
// none when it is not such a number.
std::optional<std::uint64_t> copyLimitBytes(std::string_view text);

// What the command line asks for instead of a start.
struct CommandLineRequest {
  bool help = false;     // --help or -h anywhere
  bool version = false;  // --version anywhere
  std::optional<std::string> autostart;  // the value after --autostart ("" when none follows)
};
CommandLineRequest scanCommandLine(std::span<const std::string> args);

// One console line naming the arguments the start ignores: anything that is
// neither one of the four options, nor the value after one, nor a request
// for help or the version. No value is ever repeated, since it may be the
// token: "--name=value" forms are named without their value, and a stray
// argument that does not look like an option name by its position and the
// option it follows. Nothing when every argument was used.
std::optional<std::string> ignoredArgumentsLine(std::span<const std::string> args);

// The saved options; nothing (and no error) when the file does not exist.
Result<std::optional<BridgeOptions>> loadBridgeOptions();

// Writes the options file atomically, owner-only.
Status saveBridgeOptions(const BridgeOptions& options);

// An absolute http(s) address with a host and no user information.
Status validateHTTPURL(std::string_view address, std::string_view optionName);

// The options file's exact bytes: two-space indent, keys in declared order,
// no trailing newline.
std::string encodeBridgeOptions(const BridgeOptions& options);

// The usage text of --help, in Chinese: the options, where they are saved
// and where the launch command comes from.
std::string usageText();

// Writes the message on one line of standard error and exits with status 1.
[[noreturn]] void fatal(const Error& err);

}  // namespace vantrel
