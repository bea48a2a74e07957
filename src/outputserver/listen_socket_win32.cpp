#include <winsock2.h>

#include "outputserver/listen_socket.h"

namespace vantrel::outputserver {

void prepareListenSocket(::socket_t socket) {
  // SO_REUSEADDR would let another process bind the same port on Windows.
  BOOL yes = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void clearSocketError() { ::WSASetLastError(0); }

std::error_code lastSocketError() { return std::error_code(::WSAGetLastError(), std::system_category()); }

}  // namespace vantrel::outputserver
