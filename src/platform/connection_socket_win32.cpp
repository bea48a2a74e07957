#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/connection_socket.h"

namespace vantrel::platform {

namespace {

SOCKET native(NativeSocket socket) { return static_cast<SOCKET>(socket); }

SocketWait waitFor(NativeSocket socket, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD fd{native(socket), events, 0};
  int n = ::WSAPoll(&fd, 1, static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) return SocketWait::failed;
  if (n == 0) return SocketWait::timeout;
  // Error and hang-up flags also end up here; the next receive or send then reports what happened.
  return SocketWait::ready;
}

// Leaves the text empty and the port untouched for families other than IPv4 and IPv6.
void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

}  // namespace

SocketWait waitReadable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitFor(socket, POLLRDNORM, timeout);
}

SocketWait waitWritable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitFor(socket, POLLWRNORM, timeout);
}

long receiveSome(NativeSocket socket, char* data, std::size_t size) {
  // Winsock takes the length as an int, so one call asks for at most 1 GiB (1 << 30). Callers must
  // go by the returned count, not by the size they passed.
  int n = ::recv(native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendSome(NativeSocket socket, const char* data, std::size_t size) {
  // Only called once the socket was reported writable; Windows has no
  // per-call non-blocking flag, and a send then takes what fits at once.
  int n = ::send(native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  // A full send buffer is not a failure: it gives 0, and the caller can wait for room and try
  // again. Other errors give -1.
  if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
}

long sendFileSome(NativeSocket socket, const ReadOnlyFile& file, std::uint64_t offset, std::size_t size,
                  std::chrono::milliseconds timeout) {
  // Overlapped, so that a browser that stopped reading is given up after
  // `timeout` instead of holding the connection's thread for ever.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  at.hEvent = done;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  HANDLE source = reinterpret_cast<HANDLE>(file.native());
  long result = -1;
  if (::TransmitFile(native(socket), source, want, 0, &at, nullptr, 0) ||
      ::WSAGetLastError() == WSA_IO_PENDING || ::WSAGetLastError() == ERROR_IO_PENDING) {
    if (::WaitForSingleObject(done, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      ::CancelIoEx(reinterpret_cast<HANDLE>(native(socket)), &at);
    }
    DWORD sent = 0;
    DWORD flags = 0;
    if (::WSAGetOverlappedResult(native(socket), &at, &sent, TRUE, &flags)) {
      result = static_cast<long>(sent);
    } else if (sent > 0) {
      result = static_cast<long>(sent);
    } else {
      result = ::WSAGetLastError() == WSA_OPERATION_ABORTED ? 0 : -1;
    }
  }
  ::CloseHandle(done);
  return result;
}

long peekSome(NativeSocket socket, char* data, std::size_t size) {
  int n = ::recv(native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), MSG_PEEK);
  return n == SOCKET_ERROR ? -1 : n;
}

Result<NativeSocket> startConnect(const IpAddress& address, int port) {
  sockaddr_storage addr{};
  int len = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<u_short>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<u_short>(port));
    std::memcpy(&in->sin_addr, address.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  // Not inherited by child processes, as on POSIX.
  SOCKET s = ::WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    std::error_code code(::WSAGetLastError(), std::system_category());
    return fail(Error::fromCode(code, "socket: " + code.message()));
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    std::error_code code(::WSAGetLastError(), std::system_category());
    ::closesocket(s);
    return fail(Error::fromCode(code, "connect: " + code.message()));
  }
  return static_cast<NativeSocket>(s);
}

Status finishConnect(NativeSocket socket) {
  // WSAPoll reports a refused connection as POLLERR/POLLHUP, which the
  // waits above count as ready; SO_ERROR then tells which it was.
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = ::WSAGetLastError();
  }
  if (err != 0) {
    std::error_code code(err, std::system_category());
    return fail(Error::fromCode(code, "connect: " + code.message()));
  }
  u_long nonBlocking = 0;
  ::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
  return {};
}

void disableDelay(NativeSocket socket) {
  BOOL yes = TRUE;
  ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool peerStillThere(NativeSocket socket) {
  // This check must come first: the peek below has no flag against waiting and could block on a
  // quiet connection.
  if (waitReadable(socket, std::chrono::milliseconds(0)) != SocketWait::ready) return true;
  char byte = 0;
  // The byte is only looked at and stays queued for the next receiveSome().
  int n = ::recv(native(socket), &byte, 1, MSG_PEEK);
  // Both the end of the stream (0) and an error count as a closed peer.
  return n > 0;
}

void shutdownConnection(NativeSocket socket) { ::shutdown(native(socket), SD_BOTH); }

// Only sending ends; what the peer still sends can be received.
void shutdownSending(NativeSocket socket) { ::shutdown(native(socket), SD_SEND); }

// Sockets are not file descriptors on Windows and need closesocket(). No other thread may use the
// socket after this.
void closeConnection(NativeSocket socket) { ::closesocket(native(socket)); }

void peerAddress(NativeSocket socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  ip.clear();
  port = 0;
  if (::getpeername(native(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

void localAddress(NativeSocket socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  ip.clear();
  port = 0;
  // If the call fails, the empty address and port 0 set above are the answer.
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

}  // namespace vantrel::platform
