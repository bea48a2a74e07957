// vantrel-devbridge: a bridge service for development and tests, in memory,
// on loopback. `serve` runs the service; the other subcommands talk to a
// running one (see client.h).
#include <httplib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/tool_server.h"
#include "bridge_state.h"
#include "client.h"
#include "routes.h"

namespace {

using namespace vantrel;

// serve() repeats these defaults as literals (port 0, "dev-token", 90, 20000), so a change to one
// has to be made in both places. The text ends in a newline because error messages print it
// straight after their own line.
constexpr const char* kUsage = R"(usage:
  vantrel-devbridge serve [--listen 127.0.0.1:PORT] [--token T] [--lease-seconds N] [--poll-wait-ms N]
      PORT 0 (the default) picks a free port; the first line on standard output
      tells which: "vantrel-devbridge listening on http://127.0.0.1:PORT".
      Defaults: token "dev-token", lease 90 s, empty polls held 20000 ms.
  vantrel-devbridge enqueue --server URL [--kind execute|inspect] [--payload FILE] [--payload-json JSON]
      [--workflow ID] [--capability C] [--mode M] [--text NODE.INPUT=TEXT]... [--set NODE.INPUT=JSON]...
      prints the new request's id
  vantrel-devbridge list --server URL
  vantrel-devbridge show --server URL --id ID [--field PATH]      (PATH like result.result.images.0.url)
  vantrel-devbridge watch --server URL --id ID [--until acknowledged|cleaned-up] [--timeout SECONDS]
  vantrel-devbridge summary --server URL --id ID
  vantrel-devbridge heartbeat --server URL [--field PATH]     (PATH like body.capabilities.comfyOnline)
  vantrel-devbridge totals --server URL
  vantrel-devbridge events --server URL [--since N]
)";

// Checks all flags before it creates anything, so a bad command line ends with status 2 and no
// port opened. Otherwise the status is whatever serveUntilSignalled returns.
int serve(const std::vector<std::string>& args) {
  auto flags = tools::Flags::parse(args);
  if (!flags) {
    std::fprintf(stderr, "vantrel-devbridge: %s\n%s", flags.error().message().c_str(), kUsage);
    return 2;
  }
  if (auto unknown = flags->unknown({"listen", "token", "lease-seconds", "poll-wait-ms"})) {
    std::fprintf(stderr, "vantrel-devbridge: unknown option %s\n%s", unknown->c_str(), kUsage);
    return 2;
  }
  auto listen = tools::parseListen(flags->get("listen", "127.0.0.1:0"));
  auto leaseSeconds = flags->number("lease-seconds", 90);
  auto pollWait = flags->number("poll-wait-ms", 20'000);
  // Picks out the errors of the three parsed values and reports the first in this order: listen,
  // lease, poll wait. The dereferences further down rely on this loop having returned for a failed
  // value.
  for (const Error* err : {listen ? nullptr : &listen.error(), leaseSeconds ? nullptr : &leaseSeconds.error(),
                           pollWait ? nullptr : &pollWait.error()}) {
    if (err != nullptr) {
      std::fprintf(stderr, "vantrel-devbridge: %s\n", err->message().c_str());
      return 2;
    }
  }
  if (*leaseSeconds == 0) {
    std::fprintf(stderr, "vantrel-devbridge: --lease-seconds must be at least 1\n");
    return 2;
  }
  std::string token = flags->get("token", "dev-token");

  devbridge::Settings settings;
  settings.leaseDuration = std::chrono::seconds(*leaseSeconds);
  settings.pollWait = std::chrono::milliseconds(*pollWait);
  // The route handlers keep a reference to the bridge, so it is declared before the server and is
  // destroyed after it.
  devbridge::DevBridge bridge(settings);
  httplib::Server server;
  tools::useWidePool(server);
  devbridge::installRoutes(server, bridge, token);
  // The callback stops the bridge so that polls parked in it are released. Without that, a
  // shutdown could have to wait for them to run out.
  return tools::serveUntilSignalled(server, *listen, "vantrel-devbridge", [&bridge] { bridge.stop(); });
}

}  // namespace

// Usage goes to standard output with status 0 when asked for, but to standard error with status 2
// when no command is given, so a script notices the mistake.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "serve") return serve(args);
  int status = devbridge::runClientCommand(command, args);
  // The client's -1 means the command is not one of its own. It is turned into status 2 here, like
  // other usage errors.
  if (status == -1) {
    std::fprintf(stderr, "vantrel-devbridge: unknown command %s\n%s", command.c_str(), kUsage);
    return 2;
  }
  return status;
}
