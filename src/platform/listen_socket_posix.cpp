/*
 * Sets up a listening socket through POSIX calls, before and after its bind, and sorts the errno
 * of a failed bind into a BindRefusal.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/listen_socket.h"

namespace vantrel::platform {

void prepareListenSocket(NativeSocket socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widenListenQueue(NativeSocket socket) { ::listen(socket, kListenBacklog); }

void clearSocketError() { errno = 0; }

// The generic category lets bindRefusal compare the code with std::errc values.
std::error_code lastSocketError() { return std::error_code(errno, std::generic_category()); }

BindRefusal bindRefusal(const std::error_code& ec) {
  if (ec == std::errc::address_in_use) return BindRefusal::inUse;
  if (ec == std::errc::permission_denied) return BindRefusal::forbidden;
  return BindRefusal::other;
}

}  // namespace vantrel::platform
