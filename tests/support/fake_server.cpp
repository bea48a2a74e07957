/*
 * Runs a loopback HTTP server whose answers a test scripts and whose requests it can inspect
 * afterwards. A worker thread enters at serve(), which logs the request, wakes waiters, lets
 * pick() choose the reply, sits out its delay and gate, and then either sets the whole body or
 * installs a provider that produces it piece by piece. Routes, log, gates and the stop flag share
 * mu_, and cv_ signals both new log entries and the stop. Shutdown must end every wait before it
 * joins the thread, since a blocked worker would hold up the join.
 */
#include "fake_server.h"  // the library itself lacks the tests/ include path

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include "common/ws_upgrade.h"
#include "core/text.h"
#include "raw_body.h"
#include "serve_after_bind.h"

// cpp-httplib comes as a shared library built without ThreadSanitizer: its
// function-local statics are read on an uninstrumented fast path, which
// ThreadSanitizer reports as races between the server's workers.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace vantrel::testing {

void Gate::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Gate::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

// Polls because `stop` may turn true without anyone notifying this gate's cv_. `stop` runs with
// the gate's mutex held, so it must not touch the same gate. When released and stopped at once,
// released wins.
bool Gate::wait(const std::function<bool()>& stop, std::chrono::milliseconds poll) const {
  std::unique_lock lock(mu_);
  while (!released_) {
    if (stop && stop()) return false;
    cv_.wait_for(lock, poll);
  }
  return true;
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const http::Header& h) {
    return equalFold(h.name, name);
  });
}

std::string RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.contentType = "";
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

FakeServer::FakeServer(bool keepAlive) {
  auto server = std::make_unique<tools::WsUpgradeServer>(keepAlive);
  // Non-owning: server_ holds the object through its base type, and this pointer keeps the
  // upgrading interface reachable.
  webSockets_ = server.get();
  server_ = std::move(server);
  // A delayed or gated reply blocks its worker, so the pool needs spare threads to answer other
  // requests meanwhile.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The server's stop() waits for idle keep-alive connections to time out.
  server_->set_keep_alive_timeout(1);
  if (!keepAlive) server_->set_keep_alive_max_count(1);
  // Generous: a client under a sanitizer may stop reading for seconds while
  // it grows a big buffer.
  server_->set_write_timeout(20, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // Bodies are recorded as they came, multipart forms included.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // With a content reader httplib leaves the body to the handler. Storing it in the request lets
    // serve() treat requests with and without a body alike.
    const_cast<httplib::Request&>(req).body = readRawBody(req, reader);
    serve(req, res);
  };
  // httplib's own routing is bypassed: every path lands in serve(), and pick() does the matching.
  const std::string all = "(.*)";
  server_->Get(all, handler);
  server_->Post(all, withBody);
  server_->Put(all, withBody);
  server_->Patch(all, withBody);
  server_->Delete(all, handler);
  server_->Options(all, handler);
  // Binding before the thread starts means port_ and url() are valid once the constructor returns,
  // and a failed bind throws with no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = serveAfterBind(*server_);
}

FakeServer::~FakeServer() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread in sleep() cannot check the flag and then miss the notification.
    stopping_ = true;
    gates = gates_;
  }
  cv_.notify_all();
  // Released from a copy, without mu_: a waiter holds its gate's mutex while it calls stopping(),
  // which takes mu_, so the opposite order here could deadlock.
  for (auto& g : gates) g->release();
  webSockets_->stopWebSockets();
  server_->stop();
  thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::url(std::string_view path) const { return url() + std::string(path); }

// The caller holds mu_. The reference lasts only until the next new route, because routes_ is a
// vector that may reallocate.
FakeServer::Route& FakeServer::routeLocked(const std::string& method, const std::string& path) {
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) return r;
  }
  routes_.push_back(Route{method, path, {}, {}});
  return routes_.back();
}

void FakeServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routeLocked(method, path).handler = std::move(handler);
}

void FakeServer::reply(const std::string& method, const std::string& path, Reply reply) {
  route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::queue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routeLocked(method, path).queued.push_back(std::move(reply));
}

// With times = 3 the first three requests get the failure and the fourth falls through to the
// handler, or to 404 without one.
void FakeServer::failTimes(const std::string& method, const std::string& path, int times, Reply failure) {
  for (int i = 0; i < times; ++i) queue(method, path, failure);
}

std::shared_ptr<Gate> FakeServer::gate() {
  auto g = std::make_shared<Gate>();
  bool stopped;
  {
    std::lock_guard lock(mu_);
    gates_.push_back(g);
    // Read under the same lock as the push: the destructor either finds this gate in gates_, or
    // has already set the flag and the gate is released below.
    stopped = stopping_;
  }
  if (stopped) g->release();
  return g;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

namespace {
// The path is compared literally, so "*" is no wildcard here as it is in routes. An empty method
// matches any.
bool matches(const RecordedRequest& r, const std::string& path, const std::string& method) {
  return r.path == path && (method.empty() || r.method == method);
}
}  // namespace

std::vector<RecordedRequest> FakeServer::requests(const std::string& path, const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (matches(r, path, method)) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::count(const std::string& path, const std::string& method) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const RecordedRequest& r) { return matches(r, path, method); }));
}

// Requests logged before the call count too, and n = 0 succeeds at once. Success means the
// requests arrived, not that they were answered.
bool FakeServer::waitFor(const std::string& path, std::size_t n, std::chrono::milliseconds timeout,
                         const std::string& method) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const RecordedRequest& r) {
             return matches(r, path, method);
           })) >= n;
  });
}

void FakeServer::clearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool FakeServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool FakeServer::sleep(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate matters because every logged request also notifies cv_; without it any request
  // would cut the sleep short.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::optional<Reply> FakeServer::pick(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto find = [&](const std::string& method) -> Route* {
      Route* best = nullptr;
      for (Route& r : routes_) {
        if (r.method != method) continue;
        // An exact path beats every wildcard, whatever the order of registration.
        if (r.path == request.path) return &r;
        if (r.path.ends_with('*') && request.path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1))) {
          if (!best || r.path.size() > best->path.size()) best = &r;
        }
      }
      return best;
    };
    Route* route = find(request.method);
    // A HEAD request without a route of its own also uses up the GET route's one-shot replies.
    if (!route && request.method == "HEAD") route = find("GET");
    if (!route) return std::nullopt;
    if (!route->queued.empty()) {
      // Taken out under the lock, so two simultaneous requests cannot get the same one-shot reply.
      Reply r = std::move(route->queued.front());
      route->queued.pop_front();
      return r;
    }
    if (!route->handler) return std::nullopt;
    handler = route->handler;
  }
  // Handlers run unlocked: they may call back into the server.
  return handler(request);
}

namespace {

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these entries itself; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.push_back({k, v});
  }
  r.body = req.body;
  r.remotePort = req.remote_port;
  return r;
}

// Writes `length` bytes of a reply body from `offset` on: the literal body,
// then the fill, taken from `fill` (a block of fill bytes) so that a huge
// body costs no allocation per chunk.
bool writeBody(const Reply& reply, const std::string& fill, std::size_t offset, std::size_t length,
               httplib::DataSink& sink) {
  // With a 2-byte body, offset 1 and length 5, this writes one body byte and the loop below four
  // fill bytes.
  if (offset < reply.body.size()) {
    std::size_t n = std::min(length, reply.body.size() - offset);
    if (!sink.write(reply.body.data() + offset, n)) return false;
    length -= n;
  }
  while (length > 0) {
    std::size_t n = std::min(length, fill.size());
    if (!sink.write(fill.data(), n)) return false;
    length -= n;
  }
  return true;
}

// chunkDelay alone does not select the provider, so it takes effect only together with one of
// these settings.
bool needsProvider(const Reply& reply) {
  return reply.generatedSize > 0 || reply.chunkSize > 0 || reply.stallGate || reply.chunked;
}

}  // namespace

void FakeServer::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest request = record(req);
  {
    std::lock_guard lock(mu_);
    // Logged before any delay or gate, so a test can wait for a request that is still being held.
    log_.push_back(request);
  }
  cv_.notify_all();

  std::optional<Reply> picked = pick(request);
  if (!picked) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // Shared because the content provider runs after serve() has returned and still needs the reply.
  auto reply = std::make_shared<Reply>(std::move(*picked));
  if (reply->delay.count() > 0 && !sleep(reply->delay)) return;
  if (reply->gate && !reply->gate->wait([this] { return stopping(); })) return;

  res.status = reply->status;
  std::string contentType = reply->contentType;
  for (const auto& h : reply->headers) {
    // Kept apart from the other headers because set_header() adds an entry rather than replacing
    // one, which would send the type twice.
    if (equalFold(h.name, "Content-Type")) {
      contentType = h.value;
      continue;
    }
    res.set_header(h.name.c_str(), h.value);
  }

  if (!needsProvider(*reply)) {
    res.body = reply->body;
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    return;
  }

  // generatedSize is the full length: 10 with body "abc" gives 3 body and 7 fill bytes, while 2
  // cuts the body to "ab".
  const std::size_t total = reply->generatedSize > 0 ? reply->generatedSize : reply->body.size();
  const std::size_t step = reply->chunkSize > 0 ? reply->chunkSize : 256 * 1024;
  auto fill = std::make_shared<const std::string>(step, reply->fillByte);
  // Sends the bytes from `offset` on, honouring chunk delays and the stall
  // point; false ends the answer early (server stopping, client gone).
  auto produce = [this, reply, fill, total, step](std::size_t offset, std::size_t limit, httplib::DataSink& sink) {
    // No delay before the first piece, only between pieces.
    if (reply->chunkDelay.count() > 0 && offset > 0 && !sleep(reply->chunkDelay)) return false;
    if (reply->stallGate && offset >= reply->stallAfter && !reply->stallGate->released()) {
      if (!reply->stallGate->wait([this] { return stopping(); })) return false;
    }
    std::size_t n = std::min({step, total - offset, limit});
    // Cuts the piece to end exactly at the stall point: with stallAfter 100 and chunkSize 64 the
    // pieces are 64 and 36 bytes, then the gate is waited for at offset 100.
    if (reply->stallGate && offset < reply->stallAfter) n = std::min(n, reply->stallAfter - offset);
    return writeBody(*reply, *fill, offset, n, sink);
  };

  if (reply->chunked) {
    res.set_chunked_content_provider(contentType, [produce, total](std::size_t offset, httplib::DataSink& sink) {
      // httplib keeps calling a chunked provider until done() is called, so the end must be
      // signalled here; an empty body gets here on the first call.
      if (offset >= total) {
        sink.done();
        return true;
      }
      return produce(offset, total - offset, sink);
    });
  } else {
    res.set_content_provider(total, contentType,
                             [produce](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return produce(offset, length, sink);
                             });
  }
  // The provider setters add a Content-Type even when it is empty, so it is removed again.
  if (contentType.empty()) res.headers.erase("Content-Type");
}

}  // namespace vantrel::testing
