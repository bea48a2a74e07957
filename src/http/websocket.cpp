/*
 * Implements the client side of a WebSocket over a plain TCP socket: connect() resolves, connects
 * and performs the HTTP upgrade, after which receive() and the send methods exchange frames.
 * Incoming bytes go through reader_, which yields complete messages, while outgoing frames are
 * masked and pass through sendAll. Waiting goes through waitSocket, which combines a time limit
 * with the context's cancellation. Once open_ is false, receive() and the frame senders return
 * errWebSocketClosed(), and the socket handle itself is released by the destructor.
 */
#include "http/websocket.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "http/url.h"
#include "platform/crypto.h"
#include "platform/net.h"

namespace vantrel::http {

namespace {

constexpr std::size_t kMaxHandshakeAnswer = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

Error errClosedValue() { return Error("WebSocket 连接已关闭"); }

// The earlier of now + limit and the context's deadline.
Clock::time_point waitEnd(const Context& ctx, std::chrono::milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  if (auto deadline = ctx.deadline(); deadline && *deadline < end) end = *deadline;
  return end;
}

std::chrono::milliseconds remaining(Clock::time_point end) {
  // Rounds up so that 0.4 ms left becomes a 1 ms wait; rounded down to 0, waitSocket would report
  // a timeout early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Waits for the socket until `end`; cancelling `ctx` shuts the socket
// down, which ends the wait at once. True when ready.
Result<bool> waitSocket(const Context& ctx, platform::NativeSocket socket, bool forReading, Clock::time_point end) {
  // The subscription lives only as long as this call, so a cancellation after it returns does not
  // shut the socket down. One during the call does, which leaves the connection unusable.
  auto sub = ctx.onCancel([socket] { platform::shutdownConnection(socket); });
  while (true) {
    if (auto err = ctx.err()) return fail(*err);
    auto left = remaining(end);
    // Bounded slices keep a wait honest about deadlines set on the context.
    auto slice = std::min(left, std::chrono::milliseconds(60'000));
    auto state = forReading ? platform::waitReadable(socket, slice) : platform::waitWritable(socket, slice);
    // Checked before the state, because the shutdown done by a cancellation can itself make the
    // socket look ready.
    if (auto err = ctx.err()) return fail(*err);
    if (state == platform::SocketWait::ready) return true;
    if (state == platform::SocketWait::failed) return fail("WebSocket 等待连接失败");
    // Tested after the wait, so even an expired limit gets one zero-length poll and data that is
    // already there still counts as ready.
    if (left == std::chrono::milliseconds(0) || Clock::now() >= end) return false;
  }
}

std::string headerOf(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the status line. The first matching header wins, and an
  // absent one gives an empty string.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

// Whether a comma-separated header value holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  // Connection may list several options: "keep-alive, Upgrade" is split at the comma and trimmed,
  // and its second part matches "upgrade".
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

const Error& errWebSocketClosed() {
  static const Error err = errClosedValue();
  return err;
}

WebSocket::WebSocket(platform::NativeSocket socket, const WebSocketOptions& options)
    : socket_(socket), options_(options), reader_(options.maxMessage, false) {}

WebSocket::~WebSocket() { platform::closeConnection(socket_); }

Result<std::unique_ptr<WebSocket>> WebSocket::connect(const Context& ctx, std::string_view url,
                                                      const WebSocketOptions& options) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(wrap("WebSocket 地址无效", parsed.error()));
  if (parsed->scheme != "ws" && parsed->scheme != "http") {
    return fail(vantrel::format("WebSocket 地址不支持 {}:// （只支持 ws:// 和 http://）", parsed->scheme));
  }
  int port = 80;
  if (!parsed->port.empty()) {
    port = 0;
    for (char c : parsed->port) {
      // Testing port before each multiplication keeps it from overflowing on a long digit string:
      // 99999 is caught after the loop, a sixth digit already inside it.
      if (c < '0' || c > '9' || port > 65535) return fail("WebSocket 地址的端口无效");
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return fail("WebSocket 地址的端口无效");
  }
  // One end time covers the whole of connect(): time spent on resolving or on a dead address is
  // taken from the later addresses and the handshake.
  const Clock::time_point end = waitEnd(ctx, options.connectLimit);
  const std::string host = parsed->hostname();
  auto addresses = platform::resolveHost(host);
  if (!addresses) return fail(wrap(vantrel::format("解析 {} 失败", host), addresses.error()));

  std::optional<Error> lastError;
  std::unique_ptr<WebSocket> ws;
  for (const platform::IpAddress& address : *addresses) {
    auto socket = platform::startConnect(address, port);
    if (!socket) {
      lastError = socket.error();
      continue;
    }
    auto ready = waitSocket(ctx, *socket, false, end);
    Status made = ready ? (*ready ? platform::finishConnect(*socket) : Status(fail("连接超时"))) : Status(fail(ready.error()));
    if (!made) {
      // No WebSocket owns this socket yet, so it must be closed by hand. After a cancellation the
      // remaining addresses are not tried.
      platform::closeConnection(*socket);
      if (auto err = ctx.err()) return fail(*err);
      lastError = made.error();
      continue;
    }
    platform::disableDelay(*socket);
    ws.reset(new WebSocket(*socket, options));
    break;
  }
  if (!ws) {
    Error cause = lastError ? *lastError : Error("没有可用的地址");
    return fail(wrap(vantrel::format("连接 {} 失败", parsed->hostPort()), cause));
  }

  auto nonce = platform::randomBytes(16);
  // RFC 6455 asks for a 16-byte nonce, so the fallback is cut to that length too. The key is kept
  // to check Sec-WebSocket-Accept later.
  const std::string key = base64Encode(nonce ? *nonce : platform::randomID().substr(0, 16));
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->query.empty()) target += "?" + parsed->query;
  const std::string request = vantrel::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      target, parsed->hostPort(), key);
  // sendAll applies options_.sendLimit by itself; the added deadline keeps the request within the
  // connect limit as well.
  Context bounded = ctx.withDeadline(end);
  if (auto sent = ws->sendAll(bounded, request); !sent) return fail(wrap("WebSocket 握手失败", sent.error()));

  std::string answer;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    auto ready = waitSocket(ctx, ws->socket_, true, end);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail("WebSocket 握手超时");
    char buf[4096];
    long n = platform::receiveSome(ws->socket_, buf, sizeof buf);
    if (n <= 0) return fail("WebSocket 握手失败：服务器在回应前断开了连接");
    answer.append(buf, static_cast<std::size_t>(n));
    // Searches the whole answer again, since the blank line may be split between two reads.
    headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos && answer.size() > kMaxHandshakeAnswer) {
      return fail("WebSocket 握手失败：回应头过长");
    }
  }
  // Keeps the CRLF of the last header line and drops the blank line; headerOf stops at that final
  // CRLF.
  std::string_view head(answer.data(), headEnd + 2);
  int status = 0;
  if (head.starts_with("HTTP/1.") && head.size() >= 12) {
    // In "HTTP/1.1 101" the status digits are at offsets 9 to 11, hence the minimum size of 12.
    for (std::size_t i = 9; i < 12; ++i) {
      char c = head[i];
      if (c < '0' || c > '9') {
        status = 0;
        break;
      }
      status = status * 10 + (c - '0');
    }
  }
  if (status == 0) return fail("WebSocket 握手失败：回应不是 HTTP");
  if (status != 101) {
    return fail(Error::withDetail(WebSocketRefused{status}, vantrel::format("WebSocket 握手被拒绝：HTTP {}", status)));
  }
  if (!equalFold(headerOf(head, "Upgrade"), "websocket") || !hasToken(headerOf(head, "Connection"), "upgrade")) {
    return fail("WebSocket 握手失败：回应没有升级到 websocket");
  }
  if (headerOf(head, "Sec-WebSocket-Accept") != webSocketAccept(key)) {
    return fail("WebSocket 握手失败：Sec-WebSocket-Accept 不符");
  }
  // Frames the server sent right behind its answer.
  ws->reader_.feed(std::string_view(answer).substr(headEnd + 4));
  return ws;
}

Result<std::optional<WsMessage>> WebSocket::receive(const Context& ctx, std::chrono::milliseconds idle) {
  // Fixed once per call: pings and partial messages that arrive meanwhile do not extend the idle
  // time.
  const Clock::time_point end = waitEnd(ctx, idle);
  while (true) {
    if (!open_) return fail(errWebSocketClosed());
    // Buffered frames are used up before the socket is read. Waiting first could stall on a
    // message that has already arrived, such as one fed in by connect().
    auto next = reader_.next();
    if (!next) {
      const WsProtocolError* detail = as<WsProtocolError>(next.error());
      // Tells the peer why the connection ends, then returns the reader's own error rather than
      // errWebSocketClosed().
      close(detail ? detail->closeCode : kWsCloseProtocolError);
      return fail(next.error());
    }
    if (*next) {
      WsMessage& message = **next;
      switch (message.opcode) {
        case WsOpcode::text:
        case WsOpcode::binary:
        case WsOpcode::pong:
          return std::move(*next);
        case WsOpcode::ping:
          VANTREL_TRY(sendFrame(ctx, WsOpcode::pong, message.data));
          continue;
        // RFC 6455 reserves 1005 for a close frame without a code and forbids sending it, so the
        // reply uses the normal code instead.
        case WsOpcode::close:
          // The closing handshake: answer with the peer's code.
          close(message.closeCode == 1005 ? kWsCloseNormal : message.closeCode);
          return fail(errWebSocketClosed());
        default:
          continue;
      }
    }
    auto ready = waitSocket(ctx, socket_, true, end);
    if (!ready) {
      // A failed or cancelled wait ends the connection for good, unlike the idle timeout below.
      open_ = false;
      return fail(ready.error());
    }
    // Nothing complete came in time. The connection stays open and reader_ keeps any partial
    // frame, so the caller can call receive() again.
    if (!*ready) return std::nullopt;
    char buf[kReadChunk];
    long n = platform::receiveSome(socket_, buf, sizeof buf);
    if (n == 0) {
      open_ = false;
      return fail(errWebSocketClosed());
    }
    if (n < 0) {
      open_ = false;
      return fail(Error::fromCode(platform::lastSocketError(), "WebSocket 读取失败"));
    }
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Status WebSocket::sendText(const Context& ctx, std::string_view text) { return sendFrame(ctx, WsOpcode::text, text); }

Status WebSocket::sendBinary(const Context& ctx, std::string_view bytes) {
  return sendFrame(ctx, WsOpcode::binary, bytes);
}

Status WebSocket::ping(const Context& ctx) { return sendFrame(ctx, WsOpcode::ping, {}); }

void WebSocket::close(int code) {
  if (!open_) return;
  // Uses a context of its own so that the close frame can go out even if the caller's is
  // cancelled, but for at most 500 ms.
  Context bounded = Context::background().withTimeout(std::chrono::milliseconds(500));
  (void)sendFrame(bounded, WsOpcode::close, wsClosePayload(code));
  // Makes further calls to close() return at once. The socket is only shut down here; its handle
  // stays valid until the destructor closes it.
  open_ = false;
  platform::shutdownConnection(socket_);
}

Status WebSocket::sendFrame(const Context& ctx, WsOpcode opcode, std::string_view payload) {
  if (!open_) return fail(errWebSocketClosed());
  // RFC 6455 requires a client to mask its frames, with a new unpredictable mask for each one.
  std::array<std::uint8_t, 4> mask{};
  auto random = platform::randomBytes(4);
  const std::string bytes = random ? *random : platform::randomID().substr(0, 4);
  for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(bytes[i]);
  return sendAll(ctx, encodeWsFrame(opcode, payload, true, &mask));
}

Status WebSocket::sendAll(const Context& ctx, std::string_view bytes) {
  const Clock::time_point end = waitEnd(ctx, options_.sendLimit);
  while (!bytes.empty()) {
    auto ready = waitSocket(ctx, socket_, false, end);
    if (!ready) {
      // Part of a frame may already be sent, and the peer would read a new frame as the rest of
      // it. Every failure here therefore marks the connection closed.
      open_ = false;
      return fail(ready.error());
    }
    if (!*ready) {
      open_ = false;
      return fail("WebSocket 发送超时");
    }
    long n = platform::sendSome(socket_, bytes.data(), bytes.size());
    if (n < 0) {
      open_ = false;
      return fail(Error::fromCode(platform::lastSocketError(), "WebSocket 发送失败"));
    }
    // A send may take only part: after 4000 of 10000 bytes the loop waits again and offers the
    // other 6000, still under the same end time.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vantrel::http
