// Calls on one TCP connection: an accepted one of the output server, which
// reads each request head itself before the HTTP library sees it, or one
// this process opened (the ComfyUI event stream).
//
// Every call may be made from any thread; shutdownConnection() is how
// another thread ends a connection that a reader is blocked on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/file_io.h"

#include "core/error.h"
#include "platform/listen_socket.h"
#include "platform/net.h"

namespace vantrel::platform {

enum class SocketWait { ready, timeout, failed };

// Waits until the socket can be read (or has reached its end) or written.
SocketWait waitReadable(NativeSocket socket, std::chrono::milliseconds timeout);
SocketWait waitWritable(NativeSocket socket, std::chrono::milliseconds timeout);

// Bytes received (0 at the peer's end of stream, -1 on error); does not
// wait when nothing is there only if the socket was reported readable.
long receiveSome(NativeSocket socket, char* data, std::size_t size);
// Bytes sent without waiting for room, -1 on error (0 when the send buffer
// is full). Never raises SIGPIPE.
long sendSome(NativeSocket socket, const char* data, std::size_t size);

// Sends up to `size` bytes of `file` from `offset`, waiting at most `timeout`
// for room: TransmitFile on Windows, a buffer of the file and a blocking send
// elsewhere. Bytes sent (0 when none fitted in time), -1 on error. Never
// raises SIGPIPE.
long sendFileSome(NativeSocket socket, const ReadOnlyFile& file, std::uint64_t offset, std::size_t size,
                  std::chrono::milliseconds timeout);

// Bytes waiting to be received, copied without taking them (0 at the end of
// stream, -1 on error); does not wait when nothing is there only if the
// socket was reported readable.
long peekSome(NativeSocket socket, char* data, std::size_t size);

// Starts a TCP connection to `address`:`port` without waiting for it; the
// socket is writable once it is made (or has failed). Errors keep the OS
// error code.
Result<NativeSocket> startConnect(const IpAddress& address, int port);
// After startConnect's socket was reported writable: {} when the connection
// was made, else its error (the socket is then still to be closed). The
// socket waits in calls from then on, as an accepted one does.
Status finishConnect(NativeSocket socket);
// Sends segments at once instead of gathering small ones.
void disableDelay(NativeSocket socket);

// True while the peer has not closed its side (a pending end of stream
// counts as closed); never waits.
bool peerStillThere(NativeSocket socket);

// Ends both directions: a thread blocked on the socket wakes up.
void shutdownConnection(NativeSocket socket);
// Ends the sending direction: the peer reads the end of the stream.
void shutdownSending(NativeSocket socket);
void closeConnection(NativeSocket socket);

// The peer's and the local address and port; empty and 0 when unknown.
void peerAddress(NativeSocket socket, std::string& ip, int& port);
void localAddress(NativeSocket socket, std::string& ip, int& port);

}  // namespace vantrel::platform
