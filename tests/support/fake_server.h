// A scriptable HTTP server for tests, on 127.0.0.1 with an ephemeral port.
//
// Routes are matched by method and path ("*" as the last character of a
// route path matches any rest, e.g. "/history/*"). For each request the
// server takes, in order: the next one-shot reply queued for the route
// (queue(), failTimes()), else the route's handler (route(), reply()), else
// 404. Every request is recorded, in arrival order, before it is answered.
//
// Replies can wait before answering (delay), wait for a Gate, send their
// body slowly, stall after part of the body, or generate a large body on the
// fly without holding it in memory.
//
// Thread-safety: every member may be called from any thread, also while
// requests are served. The destructor releases every wait and gate, stops
// the server and joins its threads; no request outlives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantrel::tools {
class WsUpgradeServer;
}  // namespace vantrel::tools

namespace vantrel::testing {

// A latch that holds replies until released (or the server stops).
class Gate {
 public:
  void release();
  bool released() const;
  // Waits until released or `stop` says so; true when released.
  bool wait(const std::function<bool()>& stop, std::chrono::milliseconds poll = std::chrono::milliseconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;                             // raw, without "?"
  std::multimap<std::string, std::string> params;  // decoded query
  http::Headers headers;
  std::string body;
  int remotePort = 0;  // tells connections apart

  std::string header(std::string_view name) const { return http::headerValue(headers, name); }
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string param(const std::string& name) const;
  bool hasParam(const std::string& name) const { return params.count(name) > 0; }
};

struct Reply {
  int status = 200;
  http::Headers headers;  // Content-Type is taken from here when given
  std::string body;
  std::string contentType = "application/json";

  // Waits before the status line goes out.
  std::chrono::milliseconds delay{0};
  // Holds the reply (before the status line) until the gate is released.
  std::shared_ptr<Gate> gate;

  // When > 0: the body is `body` followed by `fillByte` up to this many bytes
  // in all, produced while sending.
  std::size_t generatedSize = 0;
  char fillByte = ' ';

  // When > 0: the body goes out in chunks of this size, `chunkDelay` apart.
  std::size_t chunkSize = 0;
  std::chrono::milliseconds chunkDelay{0};
  // When set: after `stallAfter` body bytes the server waits for this gate
  // (or its own stop) before sending the rest.
  std::shared_ptr<Gate> stallGate;
  std::size_t stallAfter = 0;
  // Sent without Content-Length (chunked), for bodies of unknown size.
  bool chunked = false;

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeServer {
 public:
  // Without keepAlive every answer closes its connection, which lets the
  // destructor return at once; with it, connections idle up to a second
  // (and the destructor may wait that long).
  explicit FakeServer(bool keepAlive = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // url() + path
  std::string url(std::string_view path) const;

  // The route's handler, replacing an earlier one.
  void route(const std::string& method, const std::string& path, Handler handler);
  // A route answering always the same.
  void reply(const std::string& method, const std::string& path, Reply reply);
  // A one-shot reply, used before the handler; several are used in order.
  void queue(const std::string& method, const std::string& path, Reply reply);
  // `times` one-shot copies of `failure`.
  void failTimes(const std::string& method, const std::string& path, int times, Reply failure);

  // Websocket upgrades (onWebSocket); none is served until a handler is
  // set. Open peers end when the server stops.
  tools::WsUpgradeServer& webSockets() { return *webSockets_; }

  // A gate released at the latest when the server stops.
  std::shared_ptr<Gate> gate();

  std::vector<RecordedRequest> requests() const;
  // The recorded requests for one path (and method, when not empty).
  std::vector<RecordedRequest> requests(const std::string& path, const std::string& method = "") const;
  std::size_t count(const std::string& path, const std::string& method = "") const;
  // Waits until `count(path, method)` reaches n; false on timeout.
  bool waitFor(const std::string& path, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               const std::string& method = "") const;
  void clearRequests();

  // True once the destructor has begun; handlers that wait should give up.
  bool stopping() const;
  // Waits for `d` unless the server stops first; false when it stopped.
  bool sleep(std::chrono::milliseconds d) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    std::deque<Reply> queued;
  };
  Route& routeLocked(const std::string& method, const std::string& path);
  std::optional<Reply> pick(const RecordedRequest& request);
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  tools::WsUpgradeServer* webSockets_ = nullptr;  // server_, as the upgrading server
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> log_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace vantrel::testing

namespace vantrel {
// The fakes briefly lived in their own namespace; some tests name them so.
namespace fakes = testing;
}  // namespace vantrel
