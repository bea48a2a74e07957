// The operator's side of the development bridge service: subcommands that
// talk to a running `vantrel-devbridge serve` over its /dev/ routes, for
// scripts (scripts/demo) and people at a terminal.
#pragma once

#include <string>
#include <vector>

namespace vantrel::devbridge {

// Runs one client subcommand (enqueue, list, show, heartbeat, events, watch,
// summary, totals) with its flags. Returns the process exit status and
// prints its own messages; -1 when `command` is not a client subcommand.
int runClientCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace vantrel::devbridge
