#include "outputserver/guarded_server.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "outputserver/file_body.h"
#include "platform/connection_socket.h"

namespace vantrel::outputserver {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Where the head ends (after its blank line), or npos. Bare line feeds end
// lines too, as the library accepts them.
std::size_t headEnd(const std::string& buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i >= 1 && buffer[i - 1] == '\n') return i + 1;
    if (i >= 2 && buffer[i - 1] == '\r' && buffer[i - 2] == '\n') return i + 1;
  }
  return std::string::npos;
}

std::size_t lineCount(std::string_view head) { return static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')); }

// Renames every Range header line of the head (its first `headLength`
// bytes) to kHiddenRangeHeader.
void hideRangeHeaders(std::string& buffer, std::size_t& headLength) {
  constexpr std::string_view kName = "range:";
  const std::string prefix = std::string(kHiddenRangeHeader).substr(0, std::string_view(kHiddenRangeHeader).size() - 5);
  for (std::size_t line = buffer.find('\n'); line != std::string::npos && line + 1 < headLength;
       line = buffer.find('\n', line + 1)) {
    const std::size_t start = line + 1;
    if (headLength - start < kName.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[start + i]))) == kName[i];
    }
    if (!match) continue;
    buffer.insert(start, prefix);
    headLength += prefix.size();
  }
}

// Reads and drops what the client still sends, for a moment, so that
// closing with unread bytes does not reset the connection before the
// client has read the answer.
void lingerBeforeClose(platform::NativeSocket socket) {
  constexpr std::size_t kMaxDrained = 4 << 20;
  const Clock::time_point deadline = Clock::now() + milliseconds(1000);
  char chunk[4096];
  for (std::size_t drained = 0; drained < kMaxDrained;) {
    if (platform::waitReadable(socket, leftUntil(deadline)) != platform::SocketWait::ready) return;
    long n = platform::receiveSome(socket, chunk, sizeof chunk);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

// Sends a short fixed answer and gives up on what does not go at once.
void sendFixedAnswer(platform::NativeSocket socket, int status, std::string_view reason) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Connection: close\r\nContent-Length: " +
                     std::to_string(reason.size() + 1) + "\r\n\r\n" + std::string(reason) + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    if (platform::waitWritable(socket, milliseconds(1000)) != platform::SocketWait::ready) return;
    long n = platform::sendSome(socket, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The connection as the library reads and writes it: first the bytes that
// came with the head, then the socket, each wait bounded.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(platform::NativeSocket socket, std::string& pending, const ConnectionLimits& limits)
      : socket_(socket), pending_(pending), limits_(limits) {}
  // What the library did not read stays for the next request.
  ~ConnectionStream() override { pending_.erase(0, used_); }

  bool is_readable() const override {
    return used_ < pending_.size() || platform::waitReadable(socket_, limits_.read) == platform::SocketWait::ready;
  }

  // Also asked by a relay while ComfyUI is quiet, to learn whether the
  // browser has gone: an end of stream from it counts as not writable.
  bool is_writable() const override {
    return platform::waitWritable(socket_, limits_.write) == platform::SocketWait::ready &&
           platform::peerStillThere(socket_);
  }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads a head byte by byte: hand them out by position.
    if (used_ < pending_.size()) {
      std::size_t n = std::min(size, pending_.size() - used_);
      std::copy_n(pending_.data() + used_, n, ptr);
      used_ += n;
      return static_cast<ssize_t>(n);
    }
    if (platform::waitReadable(socket_, limits_.read) != platform::SocketWait::ready) return -1;
    return platform::receiveSome(socket_, ptr, size);
  }

  // A browser that takes nothing for the write limit ends the answer, and
  // with it the relay and its ComfyUI transfer.
  ssize_t write(const char* ptr, size_t size) override {
    if (auto stretch = takeFileStretch(ptr)) return sendStretch(*stretch, size);
    std::size_t sent = 0;
    while (sent < size) {
      if (platform::waitWritable(socket_, limits_.write) != platform::SocketWait::ready) return -1;
      long n = platform::sendSome(socket_, ptr + sent, size - sent);
      if (n < 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  // A local copy's bytes go from the file to the socket, under the same
  // write limit as any other bytes.
  ssize_t sendStretch(const FileStretch& stretch, size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      long n = platform::sendFileSome(socket_, *stretch.file, stretch.offset + sent, size - sent, limits_.write);
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { platform::peerAddress(socket_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { platform::localAddress(socket_, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }

 private:
  platform::NativeSocket socket_;
  std::string& pending_;
  std::size_t used_ = 0;
  const ConnectionLimits& limits_;
};

}  // namespace

HeadOutcome readRequestHead(platform::NativeSocket socket, std::string& buffer, std::size_t& headLength,
                            const ConnectionLimits& limits) {
  // Line breaks before a request are skipped, as the library does.
  auto skipBlankLines = [&] {
    std::size_t n = buffer.find_first_not_of("\r\n");
    buffer.erase(0, n == std::string::npos ? buffer.size() : n);
  };
  skipBlankLines();
  if (buffer.empty()) {
    if (platform::waitReadable(socket, limits.idle) != platform::SocketWait::ready) return HeadOutcome::timedOut;
  }
  const Clock::time_point deadline = Clock::now() + limits.head;
  std::size_t scanned = 0;
  char chunk[4096];
  for (;;) {
    if (std::size_t end = headEnd(buffer, scanned > 2 ? scanned - 2 : 0); end != std::string::npos) {
      // The request line plus the header lines plus the blank line.
      if (end > limits.maxHeadBytes || lineCount(std::string_view(buffer).substr(0, end)) > limits.maxHeaderLines + 2) {
        return HeadOutcome::tooLarge;
      }
      headLength = end;
      return HeadOutcome::complete;
    }
    scanned = buffer.size();
    if (buffer.size() > limits.maxHeadBytes || lineCount(buffer) > limits.maxHeaderLines + 1) return HeadOutcome::tooLarge;
    auto wait = platform::waitReadable(socket, leftUntil(deadline));
    if (wait == platform::SocketWait::timeout) return HeadOutcome::timedOut;
    if (wait == platform::SocketWait::failed) return HeadOutcome::closed;
    long n = platform::receiveSome(socket, chunk, sizeof chunk);
    if (n <= 0) return HeadOutcome::closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (scanned == 0) skipBlankLines();
  }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto socket = static_cast<platform::NativeSocket>(sock);
  if (ConnectionTable::refusing()) {
    // Nothing is read: the accepting thread must not wait on this client.
    sendFixedAnswer(socket, 503, "Service Unavailable");
    platform::shutdownConnection(socket);
    platform::closeConnection(socket);
    return false;
  }
  auto handle = table_.enter(socket);
  bool ok = serveConnection(sock, handle);
  // The client reads the end of the stream after the last answer; what it
  // still sends is dropped for a moment (the connection stays evictable).
  table_.readingHead(handle, true);
  platform::shutdownSending(socket);
  lingerBeforeClose(socket);
  table_.leave(handle);
  platform::shutdownConnection(socket);
  platform::closeConnection(socket);
  return ok;
}

bool GuardedServer::serveConnection(socket_t sock, ConnectionTable::Handle handle) {
  const auto socket = static_cast<platform::NativeSocket>(sock);
  std::string pending;
  bool ok = false;
  for (std::size_t served = 0; served < limits_.requestsPerConnection; ++served) {
    table_.readingHead(handle, true);
    std::size_t headLength = 0;
    HeadOutcome outcome = readRequestHead(socket, pending, headLength, limits_);
    // A connection refused for its head stays evictable while it lingers.
    if (outcome == HeadOutcome::complete) table_.readingHead(handle, false);
    if (outcome == HeadOutcome::tooLarge) {
      sendFixedAnswer(socket, 431, "Request Header Fields Too Large");
      return false;
    }
    if (outcome == HeadOutcome::timedOut) {
      // A request begun and not finished in time hears why; an idle
      // kept-alive connection is just closed.
      if (!pending.empty()) sendFixedAnswer(socket, 408, "Request Timeout");
      return ok;
    }
    if (outcome != HeadOutcome::complete) return ok;
    hideRangeHeaders(pending, headLength);

    ConnectionStream stream(socket, pending, limits_);
    ConnectionSendsFiles filesSentHere;
    bool closed = false;
    const bool last = served + 1 == limits_.requestsPerConnection;
    ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed) return ok;
  }
  return ok;
}

}  // namespace vantrel::outputserver
