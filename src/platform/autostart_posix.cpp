#include "platform/autostart.h"

namespace vantrel::platform {

Status setAutostart(bool) { return fail(kAutostartWindowsOnly); }

Result<std::optional<std::string>> autostartCommand() { return fail(kAutostartWindowsOnly); }

}  // namespace vantrel::platform
