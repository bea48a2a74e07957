#include "platform/connection_socket.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// Two connected sockets, closed with the object.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int end : fd) {
      if (end >= 0) ::close(end);
    }
  }
  void closeReader() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    std::ofstream(dir_.path() / "f.bin", std::ios::binary) << bytes_;
    auto opened = ReadOnlyFile::open(dir_.path() / "f.bin");
    ASSERT_TRUE(opened) << opened.error().message();
    file_.emplace(std::move(*opened));
  }

  // Sends from `at` to the end, each call given `timeout`.
  void sendRest(int socket, std::uint64_t at, std::chrono::milliseconds timeout) {
    while (at < bytes_.size()) {
      long n = sendFileSome(socket, *file_, at, bytes_.size() - at, timeout);
      ASSERT_GT(n, 0) << "at " << at;
      at += static_cast<std::uint64_t>(n);
    }
  }

  // `count` bytes as the other end receives them.
  static std::string receive(int socket, std::size_t count) {
    std::string got;
    char chunk[65536];
    for (long n; got.size() < count && (n = receiveSome(socket, chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  testing::TempDir dir_{"sendfile"};
  std::string bytes_ = std::string(3 * 1024 * 1024 + 12345, '\0');  // several buffers' worth, a ragged end
  std::optional<ReadOnlyFile> file_;
};

// Calls that each send what they can give the bytes of the file in order,
// from any offset, however the pieces fall.
TEST_F(SendFileTest, SendsTheFileFromAnyOffsetInPieces) {
  for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1'000'001}}) {
    SCOPED_TRACE(from);
    SocketPair pair;
    std::thread sender([&] { sendRest(pair.fd[0], from, 5s); });
    const std::string got = receive(pair.fd[1], bytes_.size() - from);
    sender.join();
    EXPECT_TRUE(got == bytes_.substr(from)) << got.size() << " bytes";
  }
}

// A reader that takes nothing leaves the sender with 0 once the wait is
// over, and the bytes sent so far are counted; when it reads again the
// sending goes on where it stopped. A reader that has gone gives -1, never
// a signal.
TEST_F(SendFileTest, AReaderThatStopsOrGoesEndsTheWait) {
  SocketPair pair;
  std::uint64_t at = 0;
  for (long n; (n = sendFileSome(pair.fd[0], *file_, at, bytes_.size() - at, 50ms)) > 0;) {
    at += static_cast<std::uint64_t>(n);
  }
  ASSERT_GT(at, 0u);
  ASSERT_LT(at, bytes_.size());
  EXPECT_EQ(sendFileSome(pair.fd[0], *file_, at, bytes_.size() - at, 50ms), 0);

  std::string got;
  std::thread reader([&] { got = receive(pair.fd[1], bytes_.size()); });
  sendRest(pair.fd[0], at, 5s);
  reader.join();
  EXPECT_TRUE(got == bytes_) << got.size() << " bytes";

  pair.closeReader();
  EXPECT_EQ(sendFileSome(pair.fd[0], *file_, 0, bytes_.size(), 5s), -1);
}

}  // namespace
}  // namespace vantrel::platform
#endif
