// What one local client may cost the output server, tried with real
// sockets: request heads trickled or oversized, more connections than the
// server serves at once, uploads held open, a browser that stops reading.
// The server's times are shortened; every wait here is for an event, with
// a generous bound only so that a fault fails instead of hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output_server_fixture.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the server.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes, or until `bound` passes.
  // closed() tells which.
  std::string readAll(std::chrono::milliseconds bound) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }

  // Reads until the text holds a whole answer head.
  std::string readHead(std::chrono::milliseconds bound) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char byte;
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      out.push_back(byte);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class OutputServerLimitsTest : public OutputServerTest {
 protected:
  void SetUp() override {
    OutputServerTest::SetUp();
    limits_.connection.head = 400ms;
    limits_.connection.idle = 400ms;
    limits_.connection.read = 400ms;
    limits_.connection.write = 400ms;
    limits_.uploadBodyTime = 400ms;
    limits_.maxConnections = 4;
    limits_.uploadsAtOnce = 1;
    start(comfy_->url(), kBridge, limits_);
  }

  std::string getRequest(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }

  OutputServerLimits limits_;
};

// GuardedServer reads each head itself by overriding a private virtual of
// the library (process_and_close_socket) and hands the rest to its
// protected process_request. Neither is a promise of the library: another
// version may rename them, or stop calling the first from its accept loop,
// without a compile error in every case. The head tests below show the
// hook at work on this version; this one makes a change of version a
// failure to look into rather than a silent loss of the head limits.
TEST(GuardedServerLibrary, IsTheVersionItsHooksWereCheckedAgainst) {
  EXPECT_STREQ(CPPHTTPLIB_VERSION, "0.11.4")
      << "check GuardedServer's overrides against this version's Server::listen_internal, then update the version";
}

// A head trickled line by line used to keep its connection for as long as
// the lines came; 300 MB of header lines were all taken in.
TEST_F(OutputServerLimitsTest, RequestHeadsAreBoundedInTimeSizeAndLines) {
  comfy_->reply("GET", "/view", fakes::Reply::text("x"));
  std::string id = saveOutput("a.png");

  {
    SCOPED_TRACE("trickled head");
    RawConnection c(server_->port());
    ASSERT_TRUE(c.send("GET /outputs/" + id + " HTTP/1.1\r\n"));
    // One line every 50 ms, each well inside the limit for one read; the
    // head as a whole runs out of time.
    std::string answer;
    for (int i = 0; i < 200 && !c.closed(); ++i) {
      if (!c.send("X-Line-" + std::to_string(i) + ": v\r\n")) {
        answer += c.readAll(20s);
        break;
      }
      answer += c.readAll(50ms);
    }
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 408 Request Timeout");
  }

  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } cases[] = {
      {"100 header lines", getRequest("/outputs/" + id, [] {
         std::string lines;
         for (int i = 0; i < 99; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
       }()),
       "HTTP/1.1 200 OK"},
      {"101 header lines", getRequest("/outputs/" + id, [] {
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
       }()),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"40 KiB of one header", getRequest("/outputs/" + id, "Cookie: " + std::string(40 * 1024, 'c') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless header line", "GET /outputs/" + id + " HTTP/1.1\r\nX: " + std::string(1 << 20, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port());
    (void)conn.send(c.head);  // the server may close before all of it is sent
    EXPECT_EQ(statusOf(conn.readHead(20s)), c.status);
  }
}

TEST_F(OutputServerLimitsTest, KeptAliveConnectionServesSeveralRequestsThenIdlesOut) {
  comfy_->reply("GET", "/view", fakes::Reply::text("x"));
  std::string id = saveOutput("a.png");
  RawConnection c(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(getRequest("/outputs/" + id)));
    EXPECT_EQ(statusOf(c.readHead(20s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(c.readAll(50ms), "x");
  }
  // Idle past the limit: closed without an answer.
  EXPECT_EQ(c.readAll(20s), "");
  EXPECT_TRUE(c.closed());
}

// 3,000 trickling connections made 3,005 threads, and when no thread could
// be made the accepting thread served the connection itself.
TEST_F(OutputServerLimitsTest, SlowHeadsMakeRoomAndBusyConnectionsRefuseNewOnes) {
  StreamingView::Script script;
  script.total = 1 << 20;
  script.stallAfter = 1024;  // every stream stays busy
  StreamingView view(script);
  start(view.url(), kBridge, limits_);
  std::string id = saveOutput("v.mp4");

  // Many more half-sent heads than the server serves at once: a complete
  // request still gets through, as it evicts the longest waiting head.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(slow.back()->send("GET /outputs/"));
  }
  {
    RawConnection c(server_->port());
    ASSERT_TRUE(c.send("HEAD /outputs/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(c.readHead(20s)), "HTTP/1.1 200 OK");
  }
  slow.clear();

  // Every place busy answering: the next connection is refused at once,
  // without anything being read from it.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    busy.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(busy.back()->send(getRequest("/outputs/" + id)));
    EXPECT_EQ(statusOf(busy.back()->readHead(20s)), "HTTP/1.1 200 OK");
  }
  RawConnection refused(server_->port());
  std::string answer = refused.readAll(20s);
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(refused.closed());
}

// Six uploads, each one byte short, held 404 MB.
TEST_F(OutputServerLimitsTest, UploadsInMemoryAreFewAndHaveADeadline) {
  UploadSink sink(200, R"({"name":"v.mp4"})");
  start(sink.url(), kBridge, limits_);
  auto upload = [&](std::size_t declared, std::size_t sent) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:5173\r\nContent-Type: video/mp4\r\n"
           "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'v');
  };

  // Once the server holds the stalled upload's slot, another upload is
  // refused before its body is read. (A probe may win the race for the
  // slot; the stalled upload is then refused itself and tried again.)
  const std::string busy = "HTTP/1.1 503 Service Unavailable";
  std::unique_ptr<RawConnection> stalledConnection;
  std::string refusedHead;
  for (int attempt = 0; attempt < 50 && statusOf(refusedHead) != busy; ++attempt) {
    stalledConnection = std::make_unique<RawConnection>(server_->port());
    ASSERT_TRUE(stalledConnection->send(upload(1 << 20, 1000)));
    for (int probes = 0; probes < 50; ++probes) {
      RawConnection probe(server_->port());
      ASSERT_TRUE(probe.send(upload(10, 10)));
      refusedHead = probe.readHead(20s);
      if (statusOf(refusedHead) == busy || !stalledConnection->readAll(1ms).empty()) break;
    }
  }
  RawConnection& stalled = *stalledConnection;
  ASSERT_EQ(statusOf(refusedHead), busy);
  EXPECT_NE(refusedHead.find("Connection: close"), std::string::npos) << refusedHead;

  // The stalled upload ends with its deadline, although bytes keep coming
  // within each read limit, and frees its slot.
  std::string stalledAnswer;
  for (int i = 0; i < 400 && !stalled.closed() && stalledAnswer.empty(); ++i) {
    (void)stalled.send("v");
    stalledAnswer = stalled.readAll(50ms);
  }
  EXPECT_EQ(statusOf(stalledAnswer), "HTTP/1.1 400 Bad Request") << stalledAnswer;
  RawConnection second(server_->port());
  ASSERT_TRUE(second.send(upload(10, 10)));
  EXPECT_EQ(statusOf(second.readHead(20s)), "HTTP/1.1 200 OK");
}

// A client that never read held two threads and the ComfyUI transfer for
// weeks; now the write limit ends the answer and the transfer with it.
TEST_F(OutputServerLimitsTest, ABrowserThatStopsReadingEndsTheComfyTransfer) {
  StreamingView::Script script;
  script.total = 256 << 20;
  script.chunk = 256 * 1024;
  StreamingView view(script);
  start(view.url(), kBridge, limits_);
  std::string id = saveOutput("v.mp4");

  RawConnection c(server_->port());
  ASSERT_TRUE(c.send(getRequest("/outputs/" + id)));
  EXPECT_EQ(statusOf(c.readHead(20s)), "HTTP/1.1 200 OK");
  // Never read again.
  EXPECT_TRUE(view.waitHungUp(1, 60s));
}

}  // namespace
}  // namespace vantrel::testing
