// The HTTP library's server with the request head read by us first.
//
// The library (0.11) bounds only each single read of a request head: a
// client sending one header line every few seconds, or megabytes of header
// lines, keeps a connection and its memory for as long as it likes. Here
// each head is read under a total deadline and size and line caps before the
// library parses it, and every write to a browser has a time limit.
//
// The hook is the library's private virtual process_and_close_socket and its
// protected process_request, as cpp-httplib 0.11.4 has them; a test of the
// output server fails on any other version until they are checked again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

#include "outputserver/connection_limits.h"
#include "outputserver/connection_tasks.h"

namespace vantrel::outputserver {

class GuardedServer final : public httplib::Server {
 public:
  GuardedServer(ConnectionTable& table, ConnectionLimits limits) : table_(table), limits_(limits) {}

 private:
  // Runs on the connection's thread, or on the accepting thread when the
  // table refused the connection.
  bool process_and_close_socket(socket_t sock) override;
  bool serveConnection(socket_t sock, ConnectionTable::Handle handle);

  ConnectionTable& table_;
  const ConnectionLimits limits_;
};

// The name a request's Range header reaches the library under. The library
// parses a Range header into byte ranges before any route sees it, with a
// recursive regular expression whose depth grows with the number of
// ranges: a header of a few thousand of them (6 KB) overflowed a
// connection thread's stack on Windows. No answer here is cut by ranges
// (the relay hands the header to ComfyUI), so the library never gets one.
inline constexpr const char* kHiddenRangeHeader = "X-Vantrel-Range";

// What reading one head gave.
enum class HeadOutcome { complete, closed, timedOut, tooLarge };

// Reads from `socket` into `buffer` (which may already hold bytes) until
// it holds a whole request head, within the limits. Returns the head's
// length through `headLength` when complete.
HeadOutcome readRequestHead(platform::NativeSocket socket, std::string& buffer, std::size_t& headLength,
                            const ConnectionLimits& limits);

}  // namespace vantrel::outputserver
