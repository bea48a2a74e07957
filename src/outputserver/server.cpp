#include "outputserver/server.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include "core/mutex.h"
#include <optional>
#include <thread>
#include <utility>

#include <httplib.h>

#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "core/mutex.h"
#include "http/client.h"
#include "outputserver/answer.h"
#include "outputserver/connection_tasks.h"
#include "outputserver/guarded_server.h"
#include "outputserver/progress_route.h"
#include "outputserver/serve.h"
#include "outputserver/cancel_route.h"
#include "outputserver/status_routes.h"
#include "platform/env.h"
#include "platform/listen_socket.h"

namespace vantrel {

namespace {

// Marks an answer made here, so the library's error and post-routing hooks
// can tell it from the library's own. Never sent: the post-routing hook
// removes it. Its value lists the framing headers this code set itself.
constexpr const char* kAnswerMark = "X-Vantrel-Answer";

bool expectsBody(const std::string& method) {
  // The methods whose body the library reads before dispatching; only these
  // reach handlers that are given the body.
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string displayAddress(const OutputServerAddress& address, int port) {
  if (address.host.find(':') != std::string::npos) return vantrel::format("[{}]:{}", address.host, port);
  return vantrel::format("{}:{}", address.host, port);
}

class NoBody final : public RequestBody {
 public:
  Result<std::string> read(std::size_t) override { return std::string(); }
};

// The body of a POST, PUT, PATCH or DELETE through the library's reader.
class ReaderBody final : public RequestBody {
 public:
  ReaderBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
             std::chrono::milliseconds bodyTime)
      : req_(const_cast<httplib::Request&>(req)), res_(res), reader_(reader), bodyTime_(bodyTime) {}

  Result<std::string> read(std::size_t keep) override {
    if (used_) return fail("请求正文只能读取一次");
    used_ = true;
    std::string out;
    // Growing the buffer step by step would copy a large body several times;
    // the room for a multipart frame lets an upload be relayed in place.
    // (Room not yet written costs address space, not memory.)
    std::uint64_t declared = req_.get_header_value<std::uint64_t>("Content-Length");
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, keep)) + http::kMultipartFraming);
    const auto deadline = std::chrono::steady_clock::now() + bodyTime_;
    bool ok = readRaw([&](const char* data, std::size_t n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      out.append(data, std::min(n, keep - out.size()));
      return true;
    });
    if (!ok) return fail("读取请求正文失败");
    return out;
  }

  // Reads and discards a body the answer did not need, so the next request
  // on the connection starts where it should. An answer that closes the
  // connection leaves it unread.
  void drain() {
    if (!used_ && res_.get_header_value("Connection") != "close") (void)read(0);
  }

 private:
  // The bytes as sent: the library would parse a multipart body and inflate
  // a compressed one, so those two headers are hidden while it reads. It
  // also sets the answer's status when reading fails; the caller decides it.
  bool readRaw(const httplib::ContentReceiver& receiver) {
    auto hidden = takeHeaders({"Content-Type", "Content-Encoding"});
    int status = res_.status;
    bool ok = reader_(receiver);
    res_.status = status;
    for (auto& header : hidden) req_.headers.insert(std::move(header));
    return ok;
  }

  std::vector<std::pair<std::string, std::string>> takeHeaders(std::initializer_list<const char*> names) {
    std::vector<std::pair<std::string, std::string>> taken;
    for (const char* name : names) {
      auto [first, last] = req_.headers.equal_range(name);
      taken.insert(taken.end(), first, last);
      req_.headers.erase(first, last);
    }
    return taken;
  }

  // The library's own request object, handed out as const.
  httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader& reader_;
  const std::chrono::milliseconds bodyTime_;
  bool used_ = false;
};

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The bare subtree path is sent to the subtree, keeping the query, with a
// permanent redirect as routers do for a registered subtree.
void redirectToSubtree(httplib::Response& res, const httplib::Request& req) {
  std::string location = "/outputs/";
  if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  setHeader(res, "Location", location);
  res.status = 301;
  if (req.method == "GET" || req.method == "HEAD") setHeader(res, "Content-Type", "text/html; charset=utf-8");
  if (req.method == "GET") res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

void markAnswer(httplib::Response& res) {
  std::string framing = "-";
  if (res.has_header("Content-Length")) framing += 'L';
  if (res.has_header("Accept-Ranges")) framing += 'R';
  setHeader(res, kAnswerMark, framing);
}

// Removes what the library adds on its own to answers made here and what
// does not belong to them: a Content-Length on answers without a body (an
// empty HEAD relay would claim 0 bytes), Accept-Ranges on HEAD answers that
// ComfyUI did not send, and Keep-Alive beside Connection: close.
void tidyAnswer(const httplib::Request& req, httplib::Response& res) {
  auto mark = res.headers.find(kAnswerMark);
  if (mark == res.headers.end()) return;
  const std::string framing = mark->second;
  res.headers.erase(kAnswerMark);
  const bool head = req.method == "HEAD";
  const bool noBodyStatus = res.status < 200 || res.status == 204 || res.status == 304;
  if (framing.find('L') == std::string::npos && (noBodyStatus || (head && res.body.empty()))) {
    res.headers.erase("Content-Length");
  }
  if (head && framing.find('R') == std::string::npos) res.headers.erase("Accept-Ranges");
  if (res.get_header_value("Connection") == "close") {
    setHeader(res, "Connection", "close");
    res.headers.erase("Keep-Alive");
  }
}

}  // namespace

struct OutputServer::Impl {
  Impl(ComfyEndpoint& endpoint, std::string server, RecoveryStore& st, const OutputServerLimits& lim,
       ConsoleStatus* board)
      : comfy(endpoint), bridgeServer(std::move(server)), store(st), limits(lim), status(board) {}

  void configure();
  Status bind(const OutputServerAddress& address);
  void listen();
  void stop();
  void handle(const httplib::Request& req, httplib::Response& res, RequestBody& body);

  ComfyEndpoint& comfy;
  const std::string bridgeServer;
  RecoveryStore& store;
  const OutputServerLimits limits;
  ConsoleStatus* const status;
  Context lifetime = Context::background().withCancel();
  outputserver::ConnectionTable connections{limits.maxConnections};
  outputserver::GuardedServer http{connections, limits.connection};
  UploadSlots uploads{limits.uploadsAtOnce};
  std::string address;  // for messages
  std::string origin;   // "http://127.0.0.1:8189", as pages address it
  int port = 0;
  std::optional<socket_t> listenSocket;  // the last socket the library made for binding

  std::thread listener;
  std::atomic<bool> listenEnded{false};
  std::atomic<bool> stopping{false};
  Mutex stopMu;
  bool stopped VANTREL_GUARDED_BY(stopMu) = false;
};

void OutputServer::Impl::handle(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  // The library would cut every answer made here by the request's byte
  // ranges, building a copy of the body per range in memory. No answer of
  // this server is meant to be cut: the relay hands ranges to ComfyUI and
  // takes its answer as it is. (The request object is the library's own,
  // handed out as const.)
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::string& path = req.path;
  if (status && isStatusRoute(path)) {
    serveStatus(res, req, *status, store, comfy, port, lifetime);
  } else if (status && path.starts_with(kProgressPrefix)) {
    serveProgress(res, req, *status, bridgeServer, origin);
  } else if (status && isCancelRoute(path)) {
    serveCancel(res, req, status->cancels(), port);
  } else if (path == "/upload" || path.starts_with("/outputs/")) {
    serveLocalOutput(res, req, store, comfy, bridgeServer, body, lifetime, uploads);
  } else if (path == "/outputs") {
    redirectToSubtree(res, req);
  } else {
    answerPlainError(res, 404, kNotFoundText);
  }
  markAnswer(res);
}

void OutputServer::Impl::configure() {
  // Heads, reads, writes and keep-alive are bounded by GuardedServer.
  http.new_task_queue = [this] { return new outputserver::ConnectionTasks(&connections); };
  http.set_socket_options([this](socket_t socket) {
    platform::prepareListenSocket(socket);
    listenSocket = socket;
  });
  http.set_tcp_nodelay(true);
  // The library also puts these on each accepted socket as its own limits.
  http.set_read_timeout(limits.connection.read);
  http.set_write_timeout(limits.connection.write);
  // A declared length above this is skipped unread and the read fails.
  http.set_payload_max_length(kUploadLimit + 1);

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (expectsBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    NoBody none;
    handle(req, res, none);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    ReaderBody body(req, res, reader, limits.uploadBodyTime);
    handle(req, res, body);
    body.drain();
  };
  const std::string anyPath = "[\\s\\S]*";
  http.Post(anyPath, withBody);
  http.Put(anyPath, withBody);
  http.Patch(anyPath, withBody);
  http.Delete(anyPath, withBody);

  http.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                    httplib::Response& res) {
    // The library answers 416 itself, before routing, for a Range header it
    // cannot parse. The relay leaves ranges to ComfyUI, so serve it anyway.
    if (res.has_header(kAnswerMark) || res.status != 416 || expectsBody(req.method) || !req.has_header("Range")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = -1;
    res.headers.clear();
    res.body.clear();
    NoBody none;
    handle(req, res, none);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_post_routing_handler(tidyAnswer);
}

Status OutputServer::Impl::bind(const OutputServerAddress& where) {
  platform::clearSocketError();
  int bound = where.port == 0 ? http.bind_to_any_port(where.host)
                              : (http.bind_to_port(where.host, where.port) ? where.port : -1);
  if (bound <= 0) {
    std::error_code ec = platform::lastSocketError();
    const std::string at = displayAddress(where, where.port);
    std::string sentence;
    switch (platform::bindRefusal(ec)) {
      case platform::BindRefusal::inUse:
        sentence = vantrel::format(
            "端口 {} 已被占用：可能已经有一个 Vantrel 在运行（请找到它的窗口，或先关闭它），也可能是别的程序占用了这个端口",
            at);
        break;
      case platform::BindRefusal::forbidden:
        sentence = vantrel::format("系统不允许使用端口 {}（Windows 有时把一段端口保留给 Hyper-V 或 WSL）；重启电脑后通常会恢复", at);
        break;
      case platform::BindRefusal::other:
        sentence = vantrel::format("无法在 {} 上接收连接（系统错误 {}）", at, ec ? ec.value() : 0);
        break;
    }
    return fail(Error::fromCode(ec, std::move(sentence)));
  }
  if (listenSocket) platform::widenListenQueue(*listenSocket);
  port = bound;
  address = displayAddress(where, bound);
  origin = OutputServerAddress{.host = where.host, .port = bound}.origin();
  return {};
}

void OutputServer::Impl::listen() {
  bool ok = http.listen_after_bind();
  std::error_code ec = platform::lastSocketError();
  listenEnded = true;
  if (!ok && !stopping) {
    logLine(vantrel::format("Vantrel 本地结果服务失败：{} 不再接收连接（系统错误 {}）；请关闭本窗口后重新启动 Vantrel\n",
                            address, ec ? ec.value() : 0));
  }
}

void OutputServer::Impl::stop() {
  MutexLock lock(stopMu);
  if (stopped) return;
  stopped = true;
  stopping = true;
  lifetime.cancel();
  http.stop();
  connections.closeAll();
  if (listener.joinable()) listener.join();
}

OutputServer::OutputServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputServer::~OutputServer() { stop(); }

int OutputServer::port() const { return impl_->port; }

void OutputServer::stop() { impl_->stop(); }

Result<std::unique_ptr<OutputServer>> startOutputServer(ComfyEndpoint& comfy, std::string bridgeServer,
                                                        RecoveryStore& store, OutputServerAddress address,
                                                        OutputServerLimits limits, ConsoleStatus* status) {
  // A browser that goes away mid-stream must end one transfer, not the process.
  platform::ignoreBrokenPipe();
  auto impl = std::make_unique<OutputServer::Impl>(comfy, std::move(bridgeServer), store, limits, status);
  impl->configure();
  if (auto st = impl->bind(address); !st) return std::unexpected(st.error());
  OutputServer::Impl* raw = impl.get();
  raw->listener = std::thread([raw] { raw->listen(); });
  // stop() only reaches a server whose accept loop has begun.
  while (!raw->http.is_running() && !raw->listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<OutputServer>(new OutputServer(std::move(impl)));
}

}  // namespace vantrel
