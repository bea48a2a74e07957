/*
 * Sets up a listening socket through Winsock before its bind, and sorts the thread's last Winsock
 * error into a BindRefusal.
 */
#include <winsock2.h>

#include "platform/listen_socket.h"

namespace vantrel::platform {

void prepareListenSocket(NativeSocket socket) {
  // SO_REUSEADDR would let another process bind the same port on Windows.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void widenListenQueue(NativeSocket) {}

void clearSocketError() { ::WSASetLastError(0); }

std::error_code lastSocketError() { return std::error_code(::WSAGetLastError(), std::system_category()); }

// Compares bare Winsock numbers and ignores the category, so ec has to come from lastSocketError.
BindRefusal bindRefusal(const std::error_code& ec) {
  if (ec.value() == WSAEADDRINUSE) return BindRefusal::inUse;
  if (ec.value() == WSAEACCES) return BindRefusal::forbidden;
  return BindRefusal::other;
}

}  // namespace vantrel::platform
