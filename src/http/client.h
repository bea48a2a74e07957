// The one layer over libcurl for every outgoing HTTP exchange.
//
// A Client is configuration plus a thread-safe pool of curl handles, so all
// threads may use one Client at once and reuse its connections. HTTPS is
// always verified. Every exchange is bounded by the client's total time
// limit and by the Context, whose cancellation aborts a transfer in flight
// within milliseconds. Proxies come from the environment as curl reads them
// (http_proxy, https_proxy, no_proxy), but never for loopback hosts.
//
// Guarded clients (remote reference media) install a ConnectGuard, which
// resolves and checks the host itself and pins the chosen address with
// CURLOPT_CONNECT_TO so TLS still verifies the URL's host, and a
// RedirectGuard; such clients follow redirects by hand, checking each hop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/multipart.h"

namespace vantrel::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, compared without regard to case; "" when absent.
std::string headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent for POST (also when empty)
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer
  std::string body;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// The connect step of a guarded client: given the host (without brackets)
// and port of a connection about to be opened, returns the IP address text
// to connect to, or an error that fails the exchange (its message is kept
// in the exchange's error chain).
using ConnectGuard = std::function<Result<std::string>(const std::string& host, int port)>;

// Checked before following a redirect to `url`; `requestsMade` counts the
// requests of this exchange so far (1 before the first redirect). An error
// stops the exchange.
using RedirectGuard = std::function<Status(const std::string& url, int requestsMade)>;

struct ClientConfig {
  std::chrono::milliseconds timeout{0};         // total per exchange; 0 = none
  std::chrono::milliseconds connectTimeout{0};  // 0 = curl's default
  std::chrono::seconds stallTimeout{0};         // ends a transfer that moves no byte this long; 0 = none
  int maxRedirects = 9;                         // a tenth redirect answer fails
  bool useProxy = true;                         // environment proxy, never for loopback
  ConnectGuard connectGuard{};                  // set for guarded clients
  RedirectGuard redirectGuard{};                // set for guarded clients
  // curl's read size and the size at which an open() Stream's transfer
  // pauses until the chunk is read, so a Stream holds at most about twice
  // this; 0 = 256 KiB.
  std::size_t streamChunk = 0;
};

// The body of an answer pulled in bounded chunks; status and headers are
// known when open() returns. Destroying or cancelling it aborts the transfer.
// One thread reads a Stream at a time; cancel() may come from any thread
// while the Stream exists. A read error (transport failure, cancellation,
// the client's time limit or the context's deadline) ends the Stream: later
// reads return the same error.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  std::string header(std::string_view name) const { return headerValue(headers(), name); }
  // Next chunk of the body (at most about twice the client's streamChunk);
  // std::nullopt at the end.
  virtual Result<std::optional<std::string>> read() = 0;
  virtual void cancel() = 0;
};

// Errors of send() and open(): an unparsable URL gives the URL parser's
// error; everything after that reads "Get \"URL\"：cause" (the method as
// "Get", "Post", ...), where the cause is curl's text, "stopped after 10
// redirects", a guard's own Error, or the context's errCanceled() /
// errDeadlineExceeded(), all kept in the chain for is()/as().
//
// Thread-safety: all members may be called from any thread at once. A
// Client must outlive the Streams it opened.
class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const { return config_; }

  // Sends the request and reads at most `bodyLimit` + 1 bytes of the answer:
  // a body longer than bodyLimit comes back with bodyLimit + 1 bytes, so the
  // caller can refuse it without the rest having been read.
  Result<Response> send(const Context& ctx, const Request& request, std::size_t bodyLimit);

  // Sends the request and returns once the final answer's status and headers
  // are in; the body is pulled through the Stream. The stream keeps the
  // request for its redirects: move a large body in rather than copy it.
  Result<std::unique_ptr<Stream>> open(const Context& ctx, Request request);

  struct Impl;

 private:
  ClientConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
