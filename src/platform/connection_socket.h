// Calls on one accepted connection of the output server, which reads each
// request head itself before the HTTP library sees it.
//
// Every call may be made from any thread; shutdownConnection() is how
// another thread ends a connection that a reader is blocked on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/file_io.h"
#include "platform/listen_socket.h"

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

// Whether sendFileSome sends straight from the file system's cache (sendfile
// on Linux, TransmitFile on Windows); elsewhere it reads and sends.
bool hasZeroCopySend();
// Sends up to `size` bytes of `file` from `offset`, waiting at most `timeout`
// for room. Bytes sent (0 when none fitted in time), -1 on error. Never
// raises SIGPIPE.
long sendFileSome(NativeSocket socket, const ReadOnlyFile& file, std::uint64_t offset, std::size_t size,
                  std::chrono::milliseconds timeout);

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
