// Inside the HTTP client: the pool of curl handles and one exchange driven
// over it. Only client.cpp and the exchange's own sources include this.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/error.h"
#include "http/client.h"
#include "http/redirect.h"
#include "http/url.h"

namespace vantrel::http {

// Default size of the body chunks a Stream hands out (ClientConfig's
// streamChunk); the transfer is paused while a chunk of this size waits to
// be read. curl reads the socket in pieces of the same size: with its 16 KiB
// default a download took four times as many hand-offs.
inline constexpr std::size_t kStreamChunk = 256 * 1024;

// A multi handle with one easy handle. The multi handle owns the connection
// cache, so reusing the pair reuses connections. A pair belongs to one
// exchange (and so one thread) at a time.
struct HandlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// The idle handle pairs of one Client.
struct Client::Impl {
  Mutex mu;
  std::vector<HandlePair> idle VANTREL_GUARDED_BY(mu);

  ~Impl();
  static void destroy(HandlePair& pair);
  std::optional<HandlePair> take();
  void give(HandlePair pair);
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One exchange: the request, its redirects, and the final answer's body.
// Driven only by the thread that owns it (open/read); cancel() and the
// context's cancellation only wake that thread.
class Exchange {
 public:
  Exchange(Client::Impl& pool, const ClientConfig& config, Context ctx, const Request& request, std::size_t chunk)
      : pool_(pool), config_(config), ctx_(std::move(ctx)), request_(request), chunk_(chunk) {
    if (config_.timeout.count() > 0) timeoutAt_ = Clock::now() + config_.timeout;
  }

  ~Exchange() {
    sub_.reset();  // no wake-up may reach a returned handle
    if (pair_) {
      if (attached_) curl_multi_remove_handle(pair_->multi, pair_->easy);
      pool_.give(*pair_);
    }
  }

  // Runs the request and its redirects until the final answer's headers.
  Status start();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The next piece of the body; nullopt at its end.
  Result<std::optional<std::string>> read();
  // Appends the body to `out` until it ends or `out` holds more than
  // `limit` bytes (it may then hold a little more than limit + 1).
  Status readInto(std::string& out, std::size_t limit);

  // May be called from any thread while the exchange exists.
  void cancel() {
    cancelled_.store(true);
    wake();
  }

 private:
  Status startHop();
  // Checks the redirect to `target` and sets the next hop up.
  Status followRedirect(const std::string& target);

  // The curl options of one hop (exchange_hop.cpp).
  Status configureHop();
  void setTransferOptions(CURL* easy);
  void setTimeLimits(CURL* easy);
  Status pinAddress(CURL* easy, const Url& url);
  void setHeaders(CURL* easy);
  void setMethod(CURL* easy);

  Status drive(const std::function<bool()>& enough);
  Status finishedError();
  // Every transport error of an exchange is made here: "Get \"URL\"：cause",
  // with any token in the URL's query redacted.
  Error transportError(Error cause) const;
  void detach();
  void wake() {
    MutexLock lock(wakeMu_);
    if (wakeTarget_) curl_multi_wakeup(wakeTarget_);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  Client::Impl& pool_;
  const ClientConfig& config_;
  Context ctx_;
  const Request& request_;
  std::size_t chunk_;
  std::optional<Clock::time_point> timeoutAt_;

  // The owning thread sets pair_ once, in start(), and only then reads it;
  // wake() comes from any thread and reaches the multi handle through
  // wakeTarget_.
  std::optional<HandlePair> pair_;
  Mutex wakeMu_;
  CURLM* wakeTarget_ VANTREL_GUARDED_BY(wakeMu_) = nullptr;
  bool attached_ = false;
  // In an optional: Subscription's move assignment needs its private Impl.
  std::optional<Context::Subscription> sub_;
  std::atomic<bool> cancelled_{false};

  // The current hop.
  std::optional<Url> first_;  // the URL the exchange began with
  std::string url_;
  HopState hop_;
  int requestsMade_ = 0;
  Slist headerList_;
  Slist connectTo_;
  char errorText_[CURL_ERROR_SIZE] = {};

  // The answer of the current hop.
  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string buffer_;
  // While readInto() runs, the body goes straight into its string, up to
  // intoCap_ bytes.
  std::string* into_ = nullptr;
  std::size_t intoCap_ = 0;
  std::optional<Error> failed_;
};


}  // namespace vantrel::http
