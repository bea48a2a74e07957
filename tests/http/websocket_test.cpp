/*
 * Tests the WebSocket client at two levels. The reader and encoder first work on byte strings in
 * memory, with no network. The later tests connect a real WebSocket to a FakeServer, mostly with a
 * ScriptedPeer that sends chosen frames and records what arrives. Those records are written on
 * server threads and read by the test thread, so a test waits for the expected count and then
 * takes the mutex before looking.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/ws_upgrade.h"
#include "http/ws_frame.h"
#include "support/fake_server.h"

namespace vantrel::http {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;

// Builds an unmasked frame by hand, so a test can also produce headers that break the protocol. b0
// carries the final bit 0x80, the reserved bits and the opcode: 0x81 is a whole text message, 0x01
// opens a fragmented one. The payload must stay within 125 bytes, because 126 and 127 in the
// length byte announce a longer length field.
std::string frame(std::uint8_t b0, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(b0));
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

// Framing read back from bytes, one table of what a server may and may not send.
TEST(WsReaderTest, ReadsWhatServersSendAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    int closeCode;  // 0: read fine
    WsOpcode opcode;
    std::string data;
    std::size_t limit = 1 << 20;
  };
  std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  // Above 65,535 bytes, so the length needs the 64-bit form; the 300-byte row needs the 16-bit
  // one.
  const std::string big(70'000, 'x');
  // In the ping row the control frame comes out before the unfinished text, and the loop stops
  // there. The header row announces 0x01000000 bytes, 16 MiB, against a limit of 150 and carries
  // no payload, so the header alone must cause the refusal. In the fragment row each 100-byte
  // piece fits, but their sum of 200 does not.
  const std::vector<Case> cases = {
      {"text", frame(0x81, "hi"), 0, WsOpcode::text, "hi"},
      {"binary 16-bit length", encodeWsFrame(WsOpcode::binary, std::string(300, 'b'), true, nullptr), 0,
       WsOpcode::binary, std::string(300, 'b')},
      {"binary 64-bit length", encodeWsFrame(WsOpcode::binary, big, true, nullptr), 0, WsOpcode::binary, big},
      {"fragments with a ping between", frame(0x01, "ab") + frame(0x89, "p") + frame(0x80, "cd"), 0, WsOpcode::ping,
       "p"},
      {"reserved bit", frame(0xC1, "x"), kWsCloseProtocolError, {}, {}},
      {"unknown opcode", frame(0x83, "x"), kWsCloseProtocolError, {}, {}},
      {"masked server frame", encodeWsFrame(WsOpcode::text, "x", true, &mask), kWsCloseProtocolError, {}, {}},
      {"fragmented ping", frame(0x09, "x"), kWsCloseProtocolError, {}, {}},
      {"continuation without message", frame(0x80, "x"), kWsCloseProtocolError, {}, {}},
      {"new message inside one", frame(0x01, "a") + frame(0x81, "b"), kWsCloseProtocolError, {}, {}},
      {"over the limit by header", std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x00", 10), kWsCloseTooBig, {}, {},
       150},
      {"over the limit in fragments", frame(0x02, std::string(100, 'a')) + frame(0x80, std::string(100, 'a')),
       kWsCloseTooBig, {}, {}, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsReader reader(c.limit, false);
    // Byte by byte: every partial frame must wait, not fail.
    Result<std::optional<WsMessage>> got = std::optional<WsMessage>();
    for (char ch : c.bytes) {
      reader.feed(std::string_view(&ch, 1));
      got = reader.next();
      // An empty optional means more bytes are needed; an error or a complete message ends the
      // feeding.
      if (!got || *got) break;
    }
    if (c.closeCode != 0) {
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(as<WsProtocolError>(got.error()), nullptr);
      EXPECT_EQ(as<WsProtocolError>(got.error())->closeCode, c.closeCode);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->opcode, c.opcode);
    EXPECT_EQ((*got)->data, c.data);
  }
}

TEST(WsReaderTest, JoinsFragmentsAroundAControlFrame) {
  WsReader reader(1 << 20, false);
  // Everything is fed at once, so each next() must leave the remaining bytes for the following
  // call. The ping overtakes the text, which is complete only at the 0x80 frame.
  reader.feed(frame(0x01, "ab") + frame(0x89, "p") + frame(0x00, "cd") + frame(0x80, "ef") + frame(0x88, "\x03\xe8"));
  auto ping = reader.next();
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->opcode, WsOpcode::ping);
  auto text = reader.next();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->opcode, WsOpcode::text);
  EXPECT_EQ((*text)->data, "abcdef");
  auto close = reader.next();
  ASSERT_TRUE(close && *close);
  EXPECT_EQ((*close)->opcode, WsOpcode::close);
  // The payload bytes 0x03 0xe8 are the code in big-endian order: 3 * 256 + 232 = 1000.
  EXPECT_EQ((*close)->closeCode, 1000);
}

TEST(WsFrameTest, AcceptKeyAndMaskingFollowTheRfc) {
  // RFC 6455 section 1.3's example.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  // RFC 6455 section 5.7: a masked "Hello".
  EXPECT_EQ(encodeWsFrame(WsOpcode::text, "Hello", true, &mask),
            std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
}

// A server side a test scripts: what the client sent, and a hook to answer.
struct ScriptedPeer {
  // Guards received and target, which server threads write.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsMessage> received;
  std::string target;

  // The handler stores the target before running onOpen, then records messages until the
  // connection ends. It captures this, so the peer must outlive the server.
  void install(FakeServer& server, std::function<void(tools::WsPeer&)> onOpen) {
    server.webSockets().onWebSocket("/ws", [this, onOpen](const std::shared_ptr<tools::WsPeer>& peer,
                                                          const std::string& t) {
      {
        std::lock_guard lock(mu);
        target = t;
      }
      onOpen(*peer);
      peer->readUntilClosed([this](const WsMessage& m) {
        std::lock_guard lock(mu);
        received.push_back(m);
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      // Marks the end of the connection for waitFor. No close code on the wire can be -1, since
      // those are unsigned 16-bit values.
      received.push_back(WsMessage{WsOpcode::close, "", -1});
      cv.notify_all();
    });
  }
  // Returns false if fewer than n entries have arrived after ten seconds. The lock is released on
  // return, so callers take mu again to read the entries.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
  }
};

TEST(WebSocketTest, ExchangesMessagesAnswersPingsAndClosesCleanly) {
  ScriptedPeer peer;  // outlives the server, whose threads write into it
  FakeServer server;
  peer.install(server, [](tools::WsPeer& p) {
    p.sendText("{\"type\":\"status\"}");
    p.sendRaw(std::string("\x89\x02hb", 4));
    // A binary message in three fragments.
    p.sendRaw(frame(0x02, std::string(2, '\0')) + frame(0x00, std::string("\x00\x01", 2)) + frame(0x80, "img"));
  });
  auto ws = WebSocket::connect(Context::background(), server.url("/ws?clientId=abc"));
  ASSERT_TRUE(ws) << ws.error().message();
  auto first = (*ws)->receive(Context::background(), milliseconds(10'000));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->opcode, WsOpcode::text);
  EXPECT_EQ((*first)->data, "{\"type\":\"status\"}");
  // The ping sent between the two messages is answered inside receive and not returned, so this
  // call yields the binary message.
  auto second = (*ws)->receive(Context::background(), milliseconds(10'000));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->opcode, WsOpcode::binary);
  EXPECT_EQ((*second)->data, std::string("\x00\x00\x00\x01img", 7));
  // The server only reads masked frames: these arriving proves the masking.
  ASSERT_TRUE((*ws)->sendText(Context::background(), "{\"type\":\"feature_flags\"}"));
  // The pong comes first, as it was sent during the second receive, before sendText.
  ASSERT_TRUE(peer.waitFor(2));
  {
    // Scoped so that mu is free again before the next waitFor, which locks the same non-recursive
    // mutex.
    std::lock_guard lock(peer.mu);
    EXPECT_EQ(peer.target, "/ws?clientId=abc");
    EXPECT_EQ(peer.received[0].opcode, WsOpcode::pong);
    EXPECT_EQ(peer.received[0].data, "hb");
    EXPECT_EQ(peer.received[1].data, "{\"type\":\"feature_flags\"}");
  }
  (*ws)->close();
  // The third entry is the end marker, added once the server's read loop has returned.
  ASSERT_TRUE(peer.waitFor(3));
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.received[2].closeCode, -1);
}

TEST(WebSocketTest, PeerCloseAndOversizeMessageEndTheConnection) {
  for (bool oversize : {false, true}) {
    SCOPED_TRACE(oversize ? "oversize" : "peer close");
    ScriptedPeer peer;  // outlives the server, whose threads write into it
    FakeServer server;
    peer.install(server, [oversize](tools::WsPeer& p) {
      if (oversize) {
        // A header announcing 9 MiB: refused before any of it is read.
        p.sendRaw(std::string("\x82\x7f\x00\x00\x00\x00\x00\x90\x00\x00", 10));
      } else {
        p.close(1001);
      }
    });
    auto ws = WebSocket::connect(Context::background(), server.url("/ws"));
    ASSERT_TRUE(ws) << ws.error().message();
    auto got = (*ws)->receive(Context::background(), milliseconds(10'000));
    ASSERT_FALSE(got);
    if (oversize) {
      ASSERT_NE(as<WsProtocolError>(got.error()), nullptr);
      EXPECT_EQ(as<WsProtocolError>(got.error())->closeCode, kWsCloseTooBig);
    } else {
      EXPECT_TRUE(is(got.error(), errWebSocketClosed()));
    }
    // Either ending leaves the connection unusable for sending too.
    EXPECT_FALSE((*ws)->sendText(Context::background(), "x"));
  }
}

TEST(WebSocketTest, RefusedUpgradeNamesTheStatus) {
  FakeServer server;  // no websocket handler: /ws is a plain 404
  auto ws = WebSocket::connect(Context::background(), server.url("/ws?clientId=x"));
  ASSERT_FALSE(ws);
  ASSERT_NE(as<WebSocketRefused>(ws.error()), nullptr);
  EXPECT_EQ(as<WebSocketRefused>(ws.error())->status, 404);

  // Relies on nothing listening on port 1. Here and for wss only the failure is checked, not its
  // kind.
  auto nothing = WebSocket::connect(Context::background(), "ws://127.0.0.1:1/ws");
  EXPECT_FALSE(nothing);
  auto tls = WebSocket::connect(Context::background(), "wss://127.0.0.1/ws");
  EXPECT_FALSE(tls);
}

TEST(WebSocketTest, CancellingEndsABlockedReceiveAndIdleReturnsNothing) {
  ScriptedPeer peer;  // outlives the server, whose threads write into it
  FakeServer server;
  peer.install(server, [](tools::WsPeer&) {});
  auto ws = WebSocket::connect(Context::background(), server.url("/ws"));
  ASSERT_TRUE(ws) << ws.error().message();
  // An idle timeout is a success holding no message, distinct from an error.
  auto quiet = (*ws)->receive(Context::background(), milliseconds(1));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->has_value());

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  // The cancel may land before or during this call, and both must give errCanceled. The ten-minute
  // timeout keeps an idle return from being mistaken for it.
  auto got = (*ws)->receive(ctx, milliseconds(600'000));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled()));
}

}  // namespace
}  // namespace vantrel::http
