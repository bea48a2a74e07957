// Socket options of a listening socket.
//
// The HTTP library opens the socket and hands it to a callback of ours
// before it binds; these are the OS calls that callback makes.
#pragma once

#include <cstdint>
#include <system_error>

namespace vantrel::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Lets a restarted worker bind at once while connections of the previous
// process linger in TIME_WAIT, yet keeps a second listener off the port:
// SO_REUSEADDR alone on POSIX (SO_REUSEPORT would let a second instance
// bind too), SO_EXCLUSIVEADDRUSE on Windows. Failures are ignored: the bind
// that follows reports what matters.
void prepareListenSocket(NativeSocket socket);

// Room for a burst of connections in the listen queue: the HTTP library's
// own backlog is 5, and a burst beyond it waits out 1 s SYN retransmits.
inline constexpr int kListenBacklog = 512;

// Gives a bound, listening socket the queue of kListenBacklog (the kernel
// may cap it lower). POSIX takes a second listen() as a new backlog; on
// Windows a second listen() changes nothing, so there the library itself
// is built with this backlog and this does nothing.
void widenListenQueue(NativeSocket socket);

// Clears, and then reads, the error of the last failed socket call on this
// thread; lastSocketError() is empty when no call failed since the clear.
void clearSocketError();
std::error_code lastSocketError();

// Why a bind failed, as far as the user can act on it.
enum class BindRefusal {
  inUse,      // another program listens on the port
  forbidden,  // the system keeps the port (Windows reserves ranges for Hyper-V, for one)
  other,
};
BindRefusal bindRefusal(const std::error_code& ec);

}  // namespace vantrel::platform
