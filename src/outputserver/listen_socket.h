// Socket options of the output server's listening socket.
//
// These are the only OS calls of the output server; they sit here, behind
// one header with a file per platform, because the HTTP library hands the
// socket to a callback of ours before it binds.
#pragma once

#include <system_error>

#include <httplib.h>

namespace vantrel::outputserver {

// Lets a restarted worker bind at once while connections of the previous
// process linger in TIME_WAIT, yet keeps a second listener off the port:
// SO_REUSEADDR alone on POSIX (the library's default adds SO_REUSEPORT,
// which would let a second instance bind too), SO_EXCLUSIVEADDRUSE on
// Windows. Failures are ignored: the bind that follows reports what matters.
void prepareListenSocket(::socket_t socket);

// Clears, and then reads, the error of the last failed socket call on this
// thread; lastSocketError() is empty when no call failed since the clear.
void clearSocketError();
std::error_code lastSocketError();

}  // namespace vantrel::outputserver
