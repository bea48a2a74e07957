// Fuzz target: the output server's reading of a request head, with the
// input as everything a client sends before closing its side. The head
// reader must end with one of its outcomes and never keep more than its
// caps allow.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_main.h"
#include "outputserver/guarded_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The sender runs beside the reader, which may stop reading early.
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });

  outputserver::ConnectionLimits limits;
  limits.idle = std::chrono::milliseconds(1000);
  limits.head = std::chrono::milliseconds(1000);
  limits.maxHeadBytes = 2048;
  limits.maxHeaderLines = 8;
  std::string buffer;
  std::size_t headLength = 0;
  auto outcome = outputserver::readRequestHead(fds[0], buffer, headLength, limits);
  ::shutdown(fds[0], SHUT_RDWR);
  sender.join();
  ::close(fds[0]);
  ::close(fds[1]);

  // Never more than the cap and one read beyond it is held.
  if (buffer.size() > limits.maxHeadBytes + 4096) std::abort();
  if (outcome == outputserver::HeadOutcome::complete) {
    if (headLength == 0 || headLength > buffer.size() || headLength > limits.maxHeadBytes) std::abort();
    std::string_view head(buffer.data(), headLength);
    if (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) std::abort();
    if (static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) > limits.maxHeaderLines + 2) std::abort();
  }
  return 0;
}
