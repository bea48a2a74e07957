// A bare HTTP/1.1 server on 127.0.0.1 for tests that must see a request's
// bytes exactly as sent (multipart bodies included), which a parsing
// server library does not show. One request per connection; the answer
// closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::comfytest {

struct RawRequest {
  std::string head;  // request line and headers, CRLF-separated, without the blank line
  std::string body;

  // Without any CRLF, find gives npos and substr returns the whole head, so a request without
  // headers works too.
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  // Compares names regardless of case and returns the first match without its leading spaces. An
  // absent header and an empty one both give an empty string.
  std::string header(const std::string& name) const {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = head.find(':', pos);
      size_t eol = head.find("\r\n", pos);
      // A colon past the line's end belongs to a later header. pos already stands behind the CRLF,
      // so the next search moves on.
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      std::string key = head.substr(pos, colon - pos);
      bool same = key.size() == name.size();
      for (size_t i = 0; same && i < key.size(); ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
      if (!same) continue;
      std::string value = head.substr(colon + 1, eol == std::string::npos ? std::string::npos : eol - colon - 1);
      size_t b = value.find_first_not_of(' ');
      return b == std::string::npos ? std::string() : value.substr(b);
    }
    return {};
  }
};

struct RawReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // left out when empty
};

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back into addr
    // for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started in the body, when mu_ and requests_, declared after thread_, already exist.
    thread_ = std::thread([this] { run(); });
  }

  ~RawHttpServer() {
    // shutdown wakes the thread blocked in accept, and join lets it finish before the members it
    // uses go away. The handler must return, or join waits for ever.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    std::string data;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    RawRequest request;
    request.head = data.substr(0, headEnd);
    std::string length = request.header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    // The last recv may have brought part of the body along; 4 is the length of the blank line's
    // CRLFCRLF. Without a Content-Length, want is 0 and nothing more is read.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < want) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a client that has its answer finds its request in
      // requests(). The lock ends here, which lets the handler call requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    RawReply reply = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Connection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // send may take just a part, hence the loop. MSG_NOSIGNAL turns a client that has gone away
      // into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
};

}  // namespace vantrel::comfytest
