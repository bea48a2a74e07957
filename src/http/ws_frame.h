// RFC 6455 framing without I/O: frames written, received bytes read back
// into whole messages. The websocket client below uses it for its side, and
// the test doubles for the server's.
//
// Thread-safety: a WsReader belongs to one thread at a time; the free
// functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::http {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes this side sends.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseProtocolError = 1002;
inline constexpr int kWsCloseTooBig = 1009;

// One frame of `payload`. Client frames are masked with `mask` (RFC 6455
// 5.3: every frame a client sends); server frames pass none.
std::string encodeWsFrame(WsOpcode opcode, std::string_view payload, bool fin,
                          const std::array<std::uint8_t, 4>* mask);

// The payload of a close frame: the code, big-endian, and the reason.
std::string wsClosePayload(int code, std::string_view reason = {});

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

// One message as read: a text or binary message whole (its fragments
// joined), or one control frame.
struct WsMessage {
  WsOpcode opcode = WsOpcode::text;  // text, binary, close, ping or pong
  std::string data;                  // for close: the reason
  int closeCode = 0;                 // for close: the peer's code, 1005 when it gave none
};

// The detail of a framing error: the close code to answer it with.
struct WsProtocolError {
  int closeCode = kWsCloseProtocolError;
};

class WsReader {
 public:
  // `maxMessage` bounds a message's payload, all fragments together;
  // `fromClient` says the frames must be masked (a server reads them) or
  // must not be (a client does).
  WsReader(std::size_t maxMessage, bool fromClient) : maxMessage_(maxMessage), fromClient_(fromClient) {}

  void feed(std::string_view bytes);

  // The next message, nothing while its bytes are incomplete, or an error
  // carrying WsProtocolError: reserved bits or opcodes, a masking that does
  // not fit the side, a control frame that is fragmented or over 125 bytes,
  // a continuation without a message or a new message inside one (1002),
  // and a message over the limit (1009), refused as soon as its header
  // announces it, so the bytes are never held. After an error the reader
  // is spent.
  Result<std::optional<WsMessage>> next();

  // Bytes held, fragments of an unfinished message included.
  std::size_t held() const { return buffer_.size() - pos_ + partial_.size(); }

 private:
  const std::size_t maxMessage_;
  const bool fromClient_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool inMessage_ = false;
  WsOpcode messageOpcode_ = WsOpcode::text;
  std::string partial_;
  bool failed_ = false;
};

}  // namespace vantrel::http
