// The server side of a websocket, for the doubles of ComfyUI (the tests'
// fake and the simulated one): an HTTP library server whose connections
// asking GET <path> with an upgrade become websocket peers, while every
// other request is served by the library as before.
//
// The hook is the library's private virtual process_and_close_socket and
// its protected process_request (cpp-httplib 0.11.4, as the output server
// uses them). A connection is first only peeked at; one that is no upgrade
// is served by process_request over the same socket, one request after
// another while it is kept alive.
//
// Header-only so that tools/common builds no library of its own; the
// tests' fake includes it too.
//
// Thread-safety: WsPeer's sends may come from any thread (one lock);
// receiving runs on the connection's thread. stopWebSockets() ends every
// peer and may be called from any thread.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/text.h"
#include "http/ws_frame.h"
#include "platform/connection_socket.h"

namespace vantrel::tools {

// One upgraded connection.
class WsPeer {
 public:
  explicit WsPeer(platform::NativeSocket socket) : socket_(socket) {}

  bool sendText(std::string_view text) { return send(http::WsOpcode::text, text); }
  bool sendBinary(std::string_view bytes) { return send(http::WsOpcode::binary, bytes); }
  // Sends a close frame and ends the connection, as a stopping server does.
  void close(int code = http::kWsCloseNormal) {
    send(http::WsOpcode::close, http::wsClosePayload(code));
    shutdown();
  }
  // Drops the connection without a close frame (a server that died).
  void shutdown() {
    std::lock_guard lock(mu_);
    if (open_) platform::shutdownConnection(socket_);
    open_ = false;
  }
  bool open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // A frame as given (tests of the client's framing send odd ones).
  bool sendRaw(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return open_ && writeLocked(bytes);
  }

  // Reads the client's messages (pongs included) until it closes or the
  // connection ends; pings are answered, a close is answered and ends the
  // loop.
  void readUntilClosed(const std::function<void(const http::WsMessage&)>& onMessage) {
    http::WsReader reader(1 << 20, true);
    char buf[16384];
    while (true) {
      while (true) {
        auto next = reader.next();
        if (!next) {
          close(http::kWsCloseProtocolError);
          return;
        }
        if (!*next) break;
        const http::WsMessage& m = **next;
        if (m.opcode == http::WsOpcode::ping) {
          send(http::WsOpcode::pong, m.data);
        } else if (m.opcode == http::WsOpcode::close) {
          close(m.closeCode == 1005 ? http::kWsCloseNormal : m.closeCode);
          return;
        } else {
          onMessage(m);
        }
      }
      if (platform::waitReadable(socket_, std::chrono::milliseconds(60'000)) == platform::SocketWait::failed) return;
      if (!open()) return;
      long n = platform::receiveSome(socket_, buf, sizeof buf);
      if (n <= 0) {
        shutdown();
        return;
      }
      reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

 private:
  bool send(http::WsOpcode opcode, std::string_view payload) {
    std::lock_guard lock(mu_);
    return open_ && writeLocked(http::encodeWsFrame(opcode, payload, true, nullptr));
  }
  bool writeLocked(std::string_view bytes) {
    while (!bytes.empty()) {
      if (platform::waitWritable(socket_, std::chrono::milliseconds(10'000)) != platform::SocketWait::ready) {
        return false;
      }
      long n = platform::sendSome(socket_, bytes.data(), bytes.size());
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const platform::NativeSocket socket_;
  mutable std::mutex mu_;
  bool open_ = true;
};

class WsUpgradeServer : public httplib::Server {
 public:
  // Called on the connection's thread for an upgraded connection, with the
  // request target (path and query); the connection ends when it returns.
  using Handler = std::function<void(const std::shared_ptr<WsPeer>&, const std::string& target)>;

  // `keepAlive`: plain HTTP connections serve more than one request.
  explicit WsUpgradeServer(bool keepAlive = true) : keepAlive_(keepAlive) {}

  void onWebSocket(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    handler_ = std::move(handler);
  }
  // Refuses upgrades from now on (they get 404, as a server without the
  // route) or accepts them again.
  void refuseWebSockets(bool refuse) {
    std::lock_guard lock(mu_);
    refusing_ = refuse;
  }
  // Ends every open peer without a close frame; new upgrades still work.
  void dropWebSockets() {
    std::lock_guard lock(mu_);
    for (const auto& peer : peers_) peer->shutdown();
  }
  // Ends every open peer and refuses new ones; before stop().
  void stopWebSockets() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (const auto& peer : peers_) peer->close(1001);
  }

 private:
  // The socket as the library reads and writes it.
  class SocketStream final : public httplib::Stream {
   public:
    explicit SocketStream(platform::NativeSocket socket) : socket_(socket) {}
    bool is_readable() const override {
      return platform::waitReadable(socket_, std::chrono::milliseconds(1000)) == platform::SocketWait::ready;
    }
    bool is_writable() const override {
      return platform::waitWritable(socket_, std::chrono::milliseconds(20'000)) == platform::SocketWait::ready &&
             platform::peerStillThere(socket_);
    }
    ssize_t read(char* ptr, size_t size) override {
      if (!is_readable()) return -1;
      return platform::receiveSome(socket_, ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
      std::size_t sent = 0;
      while (sent < size) {
        if (platform::waitWritable(socket_, std::chrono::milliseconds(20'000)) != platform::SocketWait::ready) return -1;
        long n = platform::sendSome(socket_, ptr + sent, size - sent);
        if (n < 0) return -1;
        sent += static_cast<std::size_t>(n);
      }
      return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { platform::peerAddress(socket_, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { platform::localAddress(socket_, ip, port); }
    socket_t socket() const override { return static_cast<socket_t>(socket_); }

   private:
    platform::NativeSocket socket_;
  };

  static std::string headerOf(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
      pos += 2;
      std::size_t end = head.find("\r\n", pos);
      std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
        return std::string(value);
      }
    }
    return {};
  }

  // The head of an upgrade request for our path, read off the socket; empty
  // (nothing read) for any other request.
  std::string takeUpgradeHead(platform::NativeSocket socket) {
    std::string path;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return {};
      path = path_;
    }
    char buf[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t seen = 0;
    long n = 0;
    std::size_t end = std::string::npos;
    // Peeks until the head is there (or enough of it to tell).
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::waitReadable(socket, std::chrono::milliseconds(100)) != platform::SocketWait::ready) continue;
      n = platform::peekSome(socket, buf, sizeof buf);
      if (n <= 0) return {};
      std::string_view text(buf, static_cast<std::size_t>(n));
      const std::string prefix = "GET " + path;
      if (!text.starts_with(prefix.substr(0, std::min(text.size(), prefix.size())))) return {};
      if (text.size() > prefix.size() && text[prefix.size()] != '?' && text[prefix.size()] != ' ') return {};
      end = text.find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (static_cast<std::size_t>(n) == sizeof buf) return {};
      if (static_cast<std::size_t>(n) == seen) {
        // Nothing new yet: wait a moment instead of spinning on the peek.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      seen = static_cast<std::size_t>(n);
    }
    if (end == std::string::npos) return {};
    std::string_view head(buf, end + 4);
    if (!equalFold(headerOf(head, "Upgrade"), "websocket")) return {};
    std::string taken(end + 4, '\0');
    std::size_t got = 0;
    while (got < taken.size()) {
      long r = platform::receiveSome(socket, taken.data() + got, taken.size() - got);
      if (r <= 0) return {};
      got += static_cast<std::size_t>(r);
    }
    return taken;
  }

  bool process_and_close_socket(socket_t sock) override {
    const auto socket = static_cast<platform::NativeSocket>(sock);
    std::string head = takeUpgradeHead(socket);
    if (!head.empty()) {
      serveUpgrade(socket, head);
    } else {
      SocketStream stream(socket);
      for (int served = 0; served < (keepAlive_ ? 100 : 1); ++served) {
        bool closed = false;
        const bool last = !keepAlive_ || served == 99;
        if (!process_request(stream, last, closed, nullptr) || closed) break;
      }
    }
    platform::shutdownConnection(socket);
    platform::closeConnection(socket);
    return true;
  }

  void serveUpgrade(platform::NativeSocket socket, const std::string& head) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t targetStart = 4;
    const std::size_t targetEnd = requestLine.find(' ', targetStart);
    const std::string target = requestLine.substr(targetStart, targetEnd - targetStart);
    Handler handler;
    bool refuse = false;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
      refuse = refusing_ || stopped_;
    }
    auto peer = std::make_shared<WsPeer>(socket);
    if (refuse) {
      peer->sendRaw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string key = headerOf(head, "Sec-WebSocket-Key");
    peer->sendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                  http::webSocketAccept(key) + "\r\n\r\n");
    {
      std::lock_guard lock(mu_);
      peers_.insert(peer);
    }
    handler(peer, target);
    peer->shutdown();
    std::lock_guard lock(mu_);
    peers_.erase(peer);
  }

  const bool keepAlive_;
  std::mutex mu_;
  std::string path_;
  Handler handler_;
  bool refusing_ = false;
  bool stopped_ = false;
  std::set<std::shared_ptr<WsPeer>> peers_;
};

}  // namespace vantrel::tools
