// Starting with Windows: a per-user entry under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run that starts this
// program, without arguments (the saved options apply), in a minimised
// console, in the folder it was set up from (where ./workflows is found).
// Other systems have none: every call fails with kAutostartWindowsOnly.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace vantrel::platform {

inline constexpr const char* kAutostartWindowsOnly =
    "--autostart 只用于 Windows（开机后自动启动 Vantrel）；在这个系统上请用它自己的开机启动方式，例如 systemd 的用户服务";

// Adds (on) or removes (off) the entry; removing an absent one is no error.
Status setAutostart(bool on);

// The command of the entry, or nothing when there is none.
Result<std::optional<std::string>> autostartCommand();

}  // namespace vantrel::platform
