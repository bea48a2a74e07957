// The listening socket: one instance per port, and a quick restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "output_server_fixture.h"

namespace vantrel::testing {
namespace {

// One request on a raw connection that waits for the server to close
// first, which leaves the server's side in TIME_WAIT.
void requestAndLetTheServerClose(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

TEST_F(OutputServerTest, SecondServerOnTheSamePortFailsToBind) {
  int port = server_->port();
  auto second = startOutputServer(*endpoint_, options_.server, *store_, {"127.0.0.1", port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "端口 127.0.0.1:" + std::to_string(port) +
                " 已被占用：可能已经有一个 Vantrel 在运行（请找到它的窗口，或先关闭它），也可能是别的程序占用了这个端口");
  // The first one still serves.
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Connections the server closed first linger in TIME_WAIT on its port; a
// restarted worker must bind all the same.
TEST_F(OutputServerTest, RestartBindsWhileOldConnectionsLinger) {
  int port = server_->port();
  for (int i = 0; i < 3; ++i) requestAndLetTheServerClose(port);
  server_.reset();
  auto again = startOutputServer(*endpoint_, options_.server, *store_, {"127.0.0.1", port});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->port(), port);
  server_ = std::move(*again);
  auto res = client().Get("/outputs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
}

// A burst of browser connections fits into the listen queue; with the HTTP
// library's default of 5 the rest waited out 1 s SYN retransmits. ss shows
// a listening socket's queue length in its Send-Q column.
TEST_F(OutputServerTest, ListenQueueHoldsABurst) {
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(server_->port()) + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string line(256, '\0');
  if (!std::fgets(line.data(), static_cast<int>(line.size()), pipe.get())) GTEST_SKIP() << "ss is not available";
  std::istringstream columns(line);
  std::string state;
  long received = -1, queue = -1;
  columns >> state >> received >> queue;
  ASSERT_EQ(state, "LISTEN") << line;
  // The kernel caps the queue at net.core.somaxconn.
  long cap = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> cap;
  EXPECT_GE(queue, std::min(256L, cap)) << line;
}

}  // namespace
}  // namespace vantrel::testing
