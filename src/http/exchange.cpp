/*
 * Drives one transfer at a time on a pooled multi/easy handle pair and follows redirects by hand.
 * start() comes first: it sends request after request until an answer is final, and returns with
 * the headers in. The curl callbacks run inside calls made by the driving thread and fill the
 * status, headers and body, which drive() checks through the condition its caller passes. The body
 * is then taken with read() or readInto(), which keep the first failure and repeat it on later
 * calls.
 */
#include "http/exchange.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "http/transport_error.h"

namespace vantrel::http {

namespace {

// Idle handle pairs kept per client; more are made on demand.
constexpr std::size_t kMaxIdle = 16;

// "Get", "Post": how an exchange names itself in its errors.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  // Lowercased first so that only the initial stays large: "POST" becomes "post", then "Post".
  std::string op = asciiLower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

}  // namespace

Client::Impl::~Impl() {
  for (HandlePair& pair : idle) destroy(pair);
}

// Either handle may be null here, when take() managed to create just one of the two.
void Client::Impl::destroy(HandlePair& pair) {
  if (pair.easy) curl_easy_cleanup(pair.easy);
  if (pair.multi) curl_multi_cleanup(pair.multi);
}

std::optional<HandlePair> Client::Impl::take() {
  {
    MutexLock lock(mu);
    if (!idle.empty()) {
      // The pair returned last goes out first, as its kept connections are the most likely to be
      // still open.
      HandlePair pair = idle.back();
      idle.pop_back();
      return pair;
    }
  }
  HandlePair pair{curl_multi_init(), curl_easy_init()};
  if (!pair.multi || !pair.easy) {
    destroy(pair);
    return std::nullopt;
  }
  return pair;
}

void Client::Impl::give(HandlePair pair) {
  {
    MutexLock lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(pair);
      return;
    }
  }
  // Reached when the pool is full. The lock is already released, so closing connections does not
  // hold up other threads.
  destroy(pair);
}

// Names url_ as it stands at the call, so followRedirect() stores the target there before it
// reports a refused hop.
Error Exchange::transportError(Error cause) const {
  return wrap(vantrel::format("{} \"{}\"", operationName(hop_.method), redactUrl(url_)), cause);
}

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  std::string_view line(data, size * count);
  // A status line opens a new header block, so headers of an earlier block are dropped.
  if (line.starts_with("HTTP/")) {
    ex->headers_.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line ends a block. After a 103 the headers are discarded and the wait goes on; after
  // a 200 the status is fixed and headersDone_ lets startHop() return.
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(ex->pair_->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (code >= 200 || code == 0) {
      ex->status_ = static_cast<int>(code);
      ex->headersDone_ = true;
    } else {
      ex->headers_.clear();
    }
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  ex->headers_.push_back({trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))});
  return size * count;
}

size_t Exchange::onBody(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  if (!ex->headersDone_) {  // a body without a header block (HTTP/0.9 style)
    long code = 0;
    curl_easy_getinfo(ex->pair_->easy, CURLINFO_RESPONSE_CODE, &code);
    ex->status_ = static_cast<int>(code);
    ex->headersDone_ = true;
  }
  std::string& out = ex->into_ ? *ex->into_ : ex->buffer_;
  // The size is tested before appending, so a buffer one byte short of its cap still takes a whole
  // delivery. On a pause curl keeps the refused bytes and delivers them again after
  // CURLPAUSE_CONT, so none are lost.
  if (out.size() >= (ex->into_ ? ex->intoCap_ : ex->chunk_)) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  out.append(data, size * count);
  return size * count;
}

// Ends a transfer still in flight. The flag makes repeated calls harmless, and the easy handle
// must leave the multi handle before startHop() can add it again.
void Exchange::detach() {
  if (attached_) {
    curl_multi_remove_handle(pair_->multi, pair_->easy);
    attached_ = false;
  }
}

Status Exchange::start() {
  {
    auto pair = pool_.take();
    if (!pair) return fail("http: cannot create a curl handle");
    pair_ = pair;
    MutexLock lock(wakeMu_);
    wakeTarget_ = pair->multi;
  }
  // Registered after wakeTarget_ is set, so a cancellation from another thread finds a multi
  // handle to wake.
  sub_.emplace(ctx_.onCancel([this] { wake(); }));

  hop_.method = request_.method.empty() ? "GET" : request_.method;
  url_ = request_.url;
  auto first = parseUrl(url_);
  if (!first) return std::unexpected(first.error());
  first_ = std::move(*first);

  for (;;) {
    if (auto st = startHop(); !st) return st;
    ++requestsMade_;
    if (!isRedirectStatus(status_)) return {};
    char* location = nullptr;
    // curl gives the target as an absolute URL, with a relative Location already resolved. The
    // text belongs to the easy handle; passing it on as a std::string copies it before the handle
    // is used again.
    curl_easy_getinfo(pair_->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return {};  // a redirect status without Location is the answer
    if (auto st = followRedirect(location); !st) return st;
  }
}

Status Exchange::followRedirect(const std::string& target) {
  if (config_.redirectGuard) {
    if (auto st = config_.redirectGuard(target, requestsMade_); !st) {
      url_ = target;
      return fail(transportError(st.error()));
    }
  }
  // requestsMade_ includes the first request. With maxRedirects at 9, the ninth redirect answer
  // gives 9 > 9 and is followed; the tenth gives 10 > 9 and fails.
  if (requestsMade_ > config_.maxRedirects) {
    url_ = target;
    return fail(transportError(Error(vantrel::format("stopped after {} redirects", requestsMade_))));
  }

  // Let a short redirect body finish so the connection can be reused.
  if (!done_) {
    int running = 0;
    // A single pass without waiting. Body bytes it delivers land in buffer_, which startHop()
    // empties.
    curl_multi_perform(pair_->multi, &running);
  }
  detach();

  auto next = parseUrl(target);
  if (!next) return fail(transportError(next.error()));
  auto hop = nextHop(hop_, status_, *first_, *next);
  if (!hop) {
    url_ = target;
    return fail(transportError(hop.error()));
  }
  hop_ = std::move(*hop);
  url_ = target;
  return {};
}

// Resets what the previous hop left behind; a stale headersDone_ would make drive() return before
// the new request had an answer. Body bytes that arrive along with the headers stay in buffer_ for
// the reader.
Status Exchange::startHop() {
  status_ = 0;
  headers_.clear();
  headersDone_ = false;
  done_ = false;
  result_ = CURLE_OK;
  paused_ = false;
  buffer_.clear();

  if (auto e = ctx_.err()) return fail(transportError(*e));
  if (auto st = configureHop(); !st) return st;
  if (curl_multi_add_handle(pair_->multi, pair_->easy) != CURLM_OK) {
    return fail(transportError(Error("cannot start the transfer")));
  }
  attached_ = true;
  return drive([this] { return headersDone_; });
}

Status Exchange::finishedError() {
  long osErrno = 0;
  curl_easy_getinfo(pair_->easy, CURLINFO_OS_ERRNO, &osErrno);
  return fail(transportError(transportFailure(result_, osErrno, errorText_)));
}

// Runs the transfer until `enough` holds or it ends. Only this thread calls
// into curl; cancellation reaches it through curl_multi_wakeup.
Status Exchange::drive(const std::function<bool()>& enough) {
  while (!done_ && !enough()) {
    if (cancelled_.load()) return fail(transportError(errCanceled()));
    if (auto e = ctx_.err()) return fail(transportError(*e));
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair_->multi, &running);
    if (mc != CURLM_OK) return fail(transportError(Error(curl_multi_strerror(mc))));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(pair_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Checked again before polling, so a result that is already here is not held back by the wait.
    if (done_ || enough()) break;
    int waitMs = 1000;
    if (auto deadline = ctx_.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The cast rounds down, so one millisecond is added to avoid waking just before the deadline
      // and spinning: 250 ms left waits 251. A deadline already past gives 0, and the next turn
      // reports it.
      waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, waitMs));
    }
    curl_multi_poll(pair_->multi, nullptr, 0, waitMs, nullptr);
  }
  if (done_ && result_ != CURLE_OK) return finishedError();
  return {};
}

Result<std::optional<std::string>> Exchange::read() {
  if (failed_) return std::unexpected(*failed_);
  // Bytes already buffered are returned without touching the network. Nothing drives curl between
  // reads, so a slow reader holds the transfer back.
  if (buffer_.empty() && !done_) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(pair_->easy, CURLPAUSE_CONT);  // may deliver the held chunk at once
    }
    if (auto st = drive([this] { return !buffer_.empty(); }); !st) {
      failed_ = st.error();
      detach();
      return std::unexpected(*failed_);
    }
  }
  if (buffer_.empty()) {
    if (done_ && result_ != CURLE_OK) {
      auto st = finishedError();
      failed_ = st.error();
      return std::unexpected(*failed_);
    }
    // Nothing buffered and the transfer ended well: the end of the body.
    return std::optional<std::string>();
  }
  std::string out;
  out.swap(buffer_);
  return std::optional<std::string>(std::move(out));
}

Status Exchange::readInto(std::string& out, std::size_t limit) {
  if (failed_) return fail(*failed_);
  out += buffer_;
  buffer_.clear();
  if (done_ || out.size() > limit) return {};
  // Set before the transfer is resumed, because resuming may call onBody() at once and the held
  // bytes belong in `out`. With a limit of 1000 the callback refuses more once 1001 bytes are
  // held, enough to show the body is too long.
  into_ = &out;
  intoCap_ = limit + 1;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(pair_->easy, CURLPAUSE_CONT);
  }
  auto st = drive([&] { return out.size() > limit; });
  // `out` belongs to the caller, so the pointer must not outlast this call.
  into_ = nullptr;
  if (!st) {
    failed_ = st.error();
    detach();
  }
  return st;
}

}  // namespace vantrel::http
