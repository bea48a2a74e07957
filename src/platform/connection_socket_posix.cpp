#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/connection_socket.h"

namespace vantrel::platform {

namespace {

SocketWait waitFor(NativeSocket socket, short events, std::chrono::milliseconds timeout) {
  pollfd fd{socket, events, 0};
  for (;;) {
    // A timeout of 0 looks once and returns; a negative one waits without limit.
    int n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketWait::failed;
    if (n == 0) return SocketWait::timeout;
    // An error or hang-up is "ready": the next call reports it.
    return SocketWait::ready;
  }
}

// For another address family the text stays empty and the port keeps the 0 set by the caller.
void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // The port is stored in network byte order; unconverted, 8189 (0x1FFD) would read as 0xFD1F on
    // a little-endian machine.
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
  return waitFor(socket, POLLIN, timeout);
}

SocketWait waitWritable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitFor(socket, POLLOUT, timeout);
}

long receiveSome(NativeSocket socket, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long sendSome(NativeSocket socket, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would end
    // the process. MSG_DONTWAIT applies to this call alone, whatever mode the socket is in.
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return static_cast<long>(n);
  }
}

// Not sendfile: every browser of this server is on the same machine, and
// over loopback the page-sized pieces sendfile hands the network stack cost
// the receiving side more than the copy it saves. Measured sending 1 GiB
// from the page cache: about 3 GB/s with sendfile against 4.5 GB/s through
// a buffer of 512 KiB with one blocking send each. A poll before each send
// is slower again (3.9 GB/s): it reports room later than a blocked send
// finds it.
long sendFileSome(NativeSocket socket, const ReadOnlyFile& file, std::uint64_t offset, std::size_t size,
                  std::chrono::milliseconds timeout) {
  // One per connection thread, so a connection pays for it only while it
  // lives and after it has sent a file.
  constexpr std::size_t kPiece = 512 << 10;
  thread_local const std::unique_ptr<char[]> buffer(new char[kPiece]);
  auto n = file.readAt(offset, buffer.get(), std::min(size, kPiece));
  if (!n || *n == 0) return -1;
  // The connection's socket blocks; the send timeout bounds each send's
  // waits, and a send cut short by it returns what it sent.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
  std::size_t sent = 0;
  while (sent < *n) {
    const ssize_t k = ::send(socket, buffer.get() + sent, *n - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && sent > 0) break;
    if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    sent += static_cast<std::size_t>(k);
  }
  return static_cast<long>(sent);
}

long peekSome(NativeSocket socket, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, data, size, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

Result<NativeSocket> startConnect(const IpAddress& address, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, address.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::fromCode(std::error_code(errno, std::generic_category()), "socket"));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    std::error_code code(errno, std::generic_category());
    ::close(fd);
    return fail(Error::fromCode(code, "connect: " + code.message()));
  }
  return fd;
}

Status finishConnect(NativeSocket socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    std::error_code code(err, std::generic_category());
    return fail(Error::fromCode(code, "connect: " + code.message()));
  }
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

void disableDelay(NativeSocket socket) {
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool peerStillThere(NativeSocket socket) {
  // Nothing to read means no end of stream has arrived, so the peer counts as present.
  if (waitReadable(socket, std::chrono::milliseconds(0)) != SocketWait::ready) return true;
  char byte = 0;
  // Peeking leaves the byte queued for the next receiveSome().
  ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 is the end of the stream. The three listed errors say nothing about the peer and count as
  // present; others, such as a reset, count as gone.
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void shutdownConnection(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

void shutdownSending(NativeSocket socket) { ::shutdown(socket, SHUT_WR); }

// The system may reuse the number at once, so no other thread may still be using it.
void closeConnection(NativeSocket socket) { ::close(socket); }

void peerAddress(NativeSocket socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

void localAddress(NativeSocket socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

}  // namespace vantrel::platform
