// The output server in a child process of its own, for the benchmarks that
// measure its memory: the figures read from /proc are then the server's
// alone, not those of the fake ComfyUI and the clients in the parent.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/options.h"
#include "outputserver/server.h"
#include "platform/env.h"
#include "store/store.h"

namespace vantrel::bench {

// A kB figure ("VmRSS:", "VmHWM:") from /proc/<pid>/status; -1 when absent.
inline long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// What a forked output server holds: one stored output that it relays from
// the ComfyUI at `comfyPort`.
struct ForkedServerSpec {
  std::string tag;       // names the child's store folder
  std::string resultId;  // the output's id under /outputs/
  std::string filename;  // the ComfyUI file it stands for
};

struct ForkedServer {
  pid_t child = -1;
  int port = 0;  // 0 when the child did not start its server
};

// The child: an output server in front of `comfy`; writes its port to `out`
// and serves until killed.
[[noreturn]] inline void runForkedServer(const ForkedServerSpec& spec, const std::string& comfy, int out) {
  platform::limitMemoryArenas();  // as the worker does
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("vantrel-" + spec.tag + "-bench-" + std::to_string(::getpid()));
  BridgeOptions options{"https://bridge.example", "tok", comfy, ""};
  auto store = RecoveryStore::openAt(base, options.storeKey());
  if (!store || !(*store)->saveLocalOutput(spec.resultId, spec.filename, "", "output")) ::_exit(2);
  ComfyEndpoint endpoint(comfy);
  auto server = startOutputServer(endpoint, options.server, **store, {"127.0.0.1", 0});
  if (!server) ::_exit(3);
  int port = (*server)->port();
  if (::write(out, &port, sizeof port) != sizeof port) ::_exit(4);
  ::close(out);
  for (;;) ::pause();
}

// Forks the child and waits for its port. Call it before this process
// starts any thread: a forked copy of a running thread's locks is unsafe.
inline ForkedServer forkOutputServer(const ForkedServerSpec& spec, int comfyPort) {
  ForkedServer forked;
  int ports[2];
  if (::pipe(ports) != 0) return forked;
  forked.child = ::fork();
  if (forked.child == 0) {
    ::close(ports[0]);
    runForkedServer(spec, "http://127.0.0.1:" + std::to_string(comfyPort), ports[1]);
  }
  ::close(ports[1]);
  if (forked.child > 0 && ::read(ports[0], &forked.port, sizeof forked.port) != sizeof forked.port) forked.port = 0;
  ::close(ports[0]);
  return forked;
}

// Ends the child and removes its store folder.
inline void stopForkedServer(const ForkedServerSpec& spec, const ForkedServer& forked) {
  if (forked.child <= 0) return;
  ::kill(forked.child, SIGKILL);
  ::waitpid(forked.child, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(
      std::filesystem::temp_directory_path() / ("vantrel-" + spec.tag + "-bench-" + std::to_string(forked.child)), ignored);
}

}  // namespace vantrel::bench
