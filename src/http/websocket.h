// A websocket client (RFC 6455) over a plain TCP connection of platform/:
// the HTTP upgrade, masked frames, text and binary messages (fragments
// joined), answers to pings, the closing handshake and a size limit per
// message. Only ws:// (or http://) addresses: ComfyUI serves its event
// stream without TLS on this machine or the local network.
//
// Every wait takes a Context: cancelling it ends a blocked receive or send
// within milliseconds (the connection is shut down under it, and is spent
// afterwards); deadlines bound each wait as well.
//
// Thread-safety: one thread at a time uses a WebSocket; only the Context's
// cancellation comes from another thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/ws_frame.h"
#include "platform/connection_socket.h"

namespace vantrel::http {

struct WebSocketOptions {
  std::chrono::milliseconds connectLimit{10'000};  // connection and handshake
  std::chrono::milliseconds sendLimit{10'000};     // one frame going out
  std::size_t maxMessage = 8 << 20;                // one message coming in, all fragments
};

// The detail of a handshake the server answered with another status than
// 101 (an older server without the route, a proxy without websockets).
struct WebSocketRefused {
  int status = 0;
};

// The peer closed the connection (a close frame, or the end of the stream).
const Error& errWebSocketClosed();

class WebSocket {
 public:
  // Connects to `url` and completes the upgrade. Errors: the address,
  // "连接 … 失败" with the socket's error, WebSocketRefused for another
  // status, a handshake answer that is not a valid upgrade, a cancelled
  // context, and the connectLimit.
  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> connect(const Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message or pong, or nothing when none came
  // within `idle` (send ping() first to learn whether a quiet peer is still
  // there). Pings are answered on the way. Errors:
  // errWebSocketClosed() after the peer's close (answered) or end of
  // stream; a framing error or a message over the limit, after which the
  // connection is closed with 1002 or 1009; a socket error; the context's.
  [[nodiscard]] Result<std::optional<WsMessage>> receive(const Context& ctx, std::chrono::milliseconds idle);

  [[nodiscard]] Status sendText(const Context& ctx, std::string_view text);
  [[nodiscard]] Status sendBinary(const Context& ctx, std::string_view bytes);
  [[nodiscard]] Status ping(const Context& ctx);

  // Sends a close frame (within a short limit, best effort) and closes the
  // connection. The destructor closes without it.
  void close(int code = kWsCloseNormal);

 private:
  WebSocket(platform::NativeSocket socket, const WebSocketOptions& options);
  Status sendFrame(const Context& ctx, WsOpcode opcode, std::string_view payload);
  Status sendAll(const Context& ctx, std::string_view bytes);

  platform::NativeSocket socket_;
  const WebSocketOptions options_;
  WsReader reader_;
  bool open_ = true;
};

}  // namespace vantrel::http
