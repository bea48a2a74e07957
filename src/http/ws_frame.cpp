/*
 * Turns payloads into websocket frames, turns received bytes back into messages, and computes the
 * handshake's accept value. feed() appends raw bytes and next() parses frames from pos_ onward, so
 * a caller feeds, then calls next() until it yields nothing. Fragments gather in partial_ across
 * calls, while control frames pass between them. The first framing error latches in failed_ and
 * ends the reader.
 */
#include "http/ws_frame.h"

#include "core/format.h"
#include "platform/crypto.h"

namespace vantrel::http {

namespace {

std::unexpected<Error> protocolError(std::string what, int code = kWsCloseProtocolError) {
  return fail(Error::withDetail(WsProtocolError{code}, "WebSocket 协议错误：" + what));
}

bool isControl(WsOpcode op) { return static_cast<std::uint8_t>(op) >= 8; }

// Opcodes 3 to 7 and 11 to 15 are reserved by RFC 6455, so next() refuses them before the cast to
// WsOpcode.
bool knownOpcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

std::string encodeWsFrame(WsOpcode opcode, std::string_view payload, bool fin,
                          const std::array<std::uint8_t, 4>* mask) {
  std::string out;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t maskBit = mask ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(maskBit | size));
  } else if (size <= 0xffff) {
    // 126 announces a 16-bit length, high byte first: a payload of 300 bytes gives 126, 0x01,
    // 0x2c.
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  for (std::uint8_t b : *mask) out.push_back(static_cast<char>(b));
  const std::size_t start = out.size();
  out.append(payload);
  // Only the payload is masked, and the mask index counts from its first byte, not from the start
  // of the frame.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*mask)[i % 4]);
  return out;
}

std::string wsClosePayload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  // Two bytes of code and at most 123 of reason stay within the 125 bytes a control frame may
  // carry.
  out.append(reason.substr(0, 123));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: 20 bytes give 22 / 3 * 4 = 28.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string webSocketAccept(std::string_view key) {
  std::string text(key);
  // The fixed GUID of RFC 6455 is joined to the key's text as received; the key's own Base64 is
  // not decoded.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base64Encode(platform::sha1(text));
}

void WsReader::feed(std::string_view bytes) {
  // Consumed bytes are dropped once they are the larger part, so the
  // buffer stays near one frame's size however long the stream runs.
  if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

// Each call parses the header afresh from pos_, and pos_ moves only once a frame is complete, so
// returning nothing at any point loses no bytes. The loop repeats only after a fragment that does
// not end its message.
Result<std::optional<WsMessage>> WsReader::next() {
  if (failed_) return protocolError("连接已因错误结束");
  while (true) {
    std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
    if (rest.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(rest[0]);
    const auto b1 = static_cast<std::uint8_t>(rest[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t op = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t size = b1 & 0x7f;
    std::size_t header = 2;
    auto failWith = [this](std::string what, int code = kWsCloseProtocolError) {
      failed_ = true;
      return protocolError(std::move(what), code);
    };
    if ((b0 & 0x70) != 0) return failWith("保留位不为 0");
    if (!knownOpcode(op)) return failWith(vantrel::format("未知的帧类型 {}", op));
    if (masked != fromClient_) return failWith(fromClient_ ? "客户端帧未加掩码" : "服务器帧带有掩码");
    const auto opcode = static_cast<WsOpcode>(op);
    if (size == 126) {
      if (rest.size() < 4) return std::nullopt;
      size = (std::uint64_t(std::uint8_t(rest[2])) << 8) | std::uint8_t(rest[3]);
      header = 4;
    } else if (size == 127) {
      if (rest.size() < 10) return std::nullopt;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | std::uint8_t(rest[2 + i]);
      header = 10;
      // RFC 6455 requires the top bit of the 64-bit length to be 0.
      if (size >> 63) return failWith("帧长度无效");
    }
    if (isControl(opcode)) {
      if (!fin) return failWith("控制帧不能分片");
      if (size > 125) return failWith("控制帧超过 125 字节");
    } else if (opcode == WsOpcode::continuation) {
      if (!inMessage_) return failWith("续帧前没有消息");
      // Checked before the payload has arrived: with a limit of 10 and 8 bytes gathered, a header
      // announcing 3 more is refused at once.
      if (partial_.size() + size > maxMessage_) {
        return failWith(vantrel::format("消息超过 {} 字节上限", maxMessage_), kWsCloseTooBig);
      }
    } else {
      if (inMessage_) return failWith("上一条分片消息尚未结束");
      if (size > maxMessage_) return failWith(vantrel::format("消息超过 {} 字节上限", maxMessage_), kWsCloseTooBig);
    }
    const std::size_t maskBytes = masked ? 4 : 0;
    // By now size is at most 125 or maxMessage_, so a peer cannot make the buffer wait for an
    // arbitrarily long frame.
    if (rest.size() < header + maskBytes + size) return std::nullopt;
    std::string payload(rest.substr(header + maskBytes, size));
    if (masked) {
      const char* key = rest.data() + header;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    pos_ += header + maskBytes + size;

    // Returns without touching partial_ or inMessage_, so a ping between two fragments leaves the
    // message under way intact.
    if (isControl(opcode)) {
      WsMessage message{opcode, std::move(payload), 0};
      if (opcode == WsOpcode::close) {
        // A close payload is either empty or starts with a two-byte code; a single byte can be
        // neither.
        if (message.data.size() == 1) return failWith("关闭帧长度无效");
        if (message.data.size() >= 2) {
          // The code is big-endian: 0x03 0xe8 reads as 1000. Erasing it leaves the reason alone in
          // data.
          message.closeCode = (std::uint8_t(message.data[0]) << 8) | std::uint8_t(message.data[1]);
          message.data.erase(0, 2);
        } else {
          message.closeCode = 1005;
        }
      }
      return message;
    }
    if (opcode != WsOpcode::continuation) {
      messageOpcode_ = opcode;
      partial_.clear();
    }
    // A message in a single frame is returned directly, without the copy through partial_.
    if (fin && partial_.empty() && opcode != WsOpcode::continuation) {
      return WsMessage{opcode, std::move(payload), 0};
    }
    partial_ += payload;
    inMessage_ = !fin;
    if (fin) {
      WsMessage message{messageOpcode_, std::move(partial_), 0};
      // A moved-from string has an unspecified value; clearing it keeps held() from counting stale
      // bytes.
      partial_.clear();
      return message;
    }
  }
}

}  // namespace vantrel::http
