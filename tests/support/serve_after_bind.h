// Starting a bound cpp-httplib server of a test on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace vantrel::testing {

// Runs listen_after_bind() of `server` (already bound) on a new thread and
// returns the thread once the accept loop runs, so a request sent next
// cannot meet a server that has not started yet.
inline std::thread serveAfterBind(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  // The library offers no event for this; its flag is set right before the
  // accept loop starts.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace vantrel::testing
