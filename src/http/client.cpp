#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "http/loopback.h"
#include "http/transport_error.h"
#include "http/url.h"
#include "platform/crypto.h"

namespace vantrel::http {

namespace {

// Largest body chunk a Stream hands out; the transfer is paused while a
// chunk of this size waits to be read, so a relay never holds more. curl
// reads the socket in pieces of the same size: with its 16 KiB default a
// relayed video took four times as many hand-offs and writes.
constexpr std::size_t kStreamChunk = 256 * 1024;
// send() never holds more than this, whatever limit it is given.
constexpr std::size_t kMaxBodyLimit = std::size_t(1) << 40;
// Idle handle pairs kept per client; more are made on demand.
constexpr std::size_t kMaxIdle = 16;

void ensureCurlInitialised() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  (void)rc;
}

// A host may receive the credentials meant for `parent` when it is that
// host or one of its subdomains.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string::npos) return false;  // IPv6 literal
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Cookie") || equalFold(name, "Cookie2") ||
         equalFold(name, "Www-Authenticate");
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Post": how an exchange names itself in its errors.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = asciiLower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

std::string headerValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

// A multi handle with one easy handle. The multi handle owns the connection
// cache, so reusing the pair reuses connections. A pair belongs to one
// exchange (and so one thread) at a time.
struct HandlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Client::Impl {
  std::mutex mu;  // guards idle
  std::vector<HandlePair> idle;

  ~Impl() {
    for (HandlePair& pair : idle) destroy(pair);
  }

  static void destroy(HandlePair& pair) {
    if (pair.easy) curl_easy_cleanup(pair.easy);
    if (pair.multi) curl_multi_cleanup(pair.multi);
  }

  std::optional<HandlePair> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        HandlePair pair = idle.back();
        idle.pop_back();
        return pair;
      }
    }
    ensureCurlInitialised();
    HandlePair pair{curl_multi_init(), curl_easy_init()};
    if (!pair.multi || !pair.easy) {
      destroy(pair);
      return std::nullopt;
    }
    return pair;
  }

  void give(HandlePair pair) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(pair);
        return;
      }
    }
    destroy(pair);
  }
};

namespace {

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
  Status configureHop(const Request& hop);
  Status drive(const std::function<bool()>& enough);
  Status finishedError();
  Error transportError(Error cause) const { return wrap(vantrel::format("{} \"{}\"", operationName(method_), url_), cause); }
  void detach();
  void wake() {
    std::lock_guard lock(wakeMu_);
    if (pair_) curl_multi_wakeup(pair_->multi);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  Client::Impl& pool_;
  const ClientConfig& config_;
  Context ctx_;
  const Request& request_;
  std::size_t chunk_;
  std::optional<Clock::time_point> timeoutAt_;

  std::mutex wakeMu_;  // guards pair_ against wake() during set-up
  std::optional<HandlePair> pair_;
  bool attached_ = false;
  // In an optional: Subscription's move assignment needs its private Impl.
  std::optional<Context::Subscription> sub_;
  std::atomic<bool> cancelled_{false};

  // The current hop.
  std::string method_;
  std::string url_;
  bool withBody_ = true;
  bool sendCredentials_ = true;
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

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headers_.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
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
  if (out.size() >= (ex->into_ ? ex->intoCap_ : ex->chunk_)) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  out.append(data, size * count);
  return size * count;
}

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
    std::lock_guard lock(wakeMu_);
    pair_ = pair;
  }
  sub_.emplace(ctx_.onCancel([this] { wake(); }));

  method_ = request_.method.empty() ? "GET" : request_.method;
  url_ = request_.url;
  auto initial = parseUrl(url_);
  if (!initial) return std::unexpected(initial.error());
  const std::string initialHost = asciiLower(initial->hostname());

  for (;;) {
    if (auto st = startHop(); !st) return st;
    ++requestsMade_;
    if (!isRedirectStatus(status_)) return {};
    char* location = nullptr;
    curl_easy_getinfo(pair_->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return {};  // a redirect status without Location is the answer
    std::string target = location;

    if (config_.redirectGuard) {
      if (auto st = config_.redirectGuard(target, requestsMade_); !st) {
        url_ = target;
        return fail(transportError(st.error()));
      }
    }
    if (requestsMade_ > config_.maxRedirects) {
      url_ = target;
      return fail(transportError(Error(vantrel::format("stopped after {} redirects", requestsMade_))));
    }

    // Let a short redirect body finish so the connection can be reused.
    if (!done_) {
      int running = 0;
      curl_multi_perform(pair_->multi, &running);
    }
    detach();

    auto next = parseUrl(target);
    if (!next) return fail(transportError(next.error()));
    if (!isDomainOrSubdomain(asciiLower(next->hostname()), initialHost)) sendCredentials_ = false;
    if (status_ == 301 || status_ == 302 || status_ == 303) {
      if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
      withBody_ = false;
    }
    url_ = target;
  }
}

Status Exchange::configureHop(const Request& hop) {
  CURL* easy = pair_->easy;
  curl_easy_reset(easy);
  errorText_[0] = '\0';

  auto url = parseUrl(url_);
  if (!url) return std::unexpected(url.error());

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamChunk));
#ifdef _WIN32
  // Verify against the Windows certificate store.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  if (timeoutAt_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*timeoutAt_ - Clock::now()).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (config_.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeout.count()));
  }
  if (!config_.useProxy || hostSkipsProxy(url->hostname())) curl_easy_setopt(easy, CURLOPT_PROXY, "");

  if (config_.connectGuard) {
    std::string port = url->port.empty() ? defaultPort(url->scheme) : url->port;
    int portNumber = 0;
    std::from_chars(port.data(), port.data() + port.size(), portNumber);
    auto ip = config_.connectGuard(url->hostname(), portNumber);
    if (!ip) return fail(transportError(ip.error()));
    std::string pinned = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    // An empty host and port match whatever this hop connects to.
    connectTo_.reset();
    append(connectTo_, "::" + pinned + ":" + port);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_.get());
  }

  // curl adds Accept, Expect and a form Content-Type of its own; an empty
  // value removes a header, so only the caller's headers go out.
  headerList_.reset();
  bool hasAccept = false;
  bool hasContentType = false;
  for (const Header& h : hop.headers) {
    if (!sendCredentials_ && isSensitiveHeader(h.name)) continue;
    if (!withBody_ && (equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length"))) continue;
    if (equalFold(h.name, "Content-Length")) continue;  // curl counts the body itself
    if (equalFold(h.name, "Accept")) hasAccept = true;
    if (equalFold(h.name, "Content-Type")) hasContentType = true;
    append(headerList_, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasAccept) append(headerList_, "Accept:");
  if (!hasContentType) append(headerList_, "Content-Type:");
  append(headerList_, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_.get());

  if (method_ == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // curl reads the body from the request itself, which outlives the hop.
    static const char empty[] = "";
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(withBody_ ? hop.body.size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, withBody_ ? hop.body.data() : empty);
    if (method_ != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  return {};
}

Status Exchange::startHop() {
  status_ = 0;
  headers_.clear();
  headersDone_ = false;
  done_ = false;
  result_ = CURLE_OK;
  paused_ = false;
  buffer_.clear();

  if (auto e = ctx_.err()) return fail(transportError(*e));
  if (auto st = configureHop(request_); !st) return st;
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
    if (done_ || enough()) break;
    int waitMs = 1000;
    if (auto deadline = ctx_.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, waitMs));
    }
    curl_multi_poll(pair_->multi, nullptr, 0, waitMs, nullptr);
  }
  if (done_ && result_ != CURLE_OK) return finishedError();
  return {};
}

Result<std::optional<std::string>> Exchange::read() {
  if (failed_) return std::unexpected(*failed_);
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
  into_ = &out;
  intoCap_ = limit + 1;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(pair_->easy, CURLPAUSE_CONT);
  }
  auto st = drive([&] { return out.size() > limit; });
  into_ = nullptr;
  if (!st) {
    failed_ = st.error();
    detach();
  }
  return st;
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  ensureCurlInitialised();
}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, const Request& request, std::size_t bodyLimit) {
  const std::size_t limit = std::min(bodyLimit, kMaxBodyLimit);
  Exchange ex(*impl_, config_, ctx, request, kStreamChunk);
  if (auto st = ex.start(); !st) return std::unexpected(st.error());
  Response response;
  response.status = ex.status();
  response.headers = ex.headers();
  // One allocation for a declared length: growing a string of many MiB
  // step by step copies it over and over.
  std::uint64_t declared = 0;
  const std::string length = headerValue(response.headers, "Content-Length");
  if (std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc()) {
    response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, limit + 1)));
  }
  if (auto st = ex.readInto(response.body, limit); !st) return std::unexpected(st.error());
  if (response.body.size() > limit + 1) response.body.resize(limit + 1);
  return response;
}

Result<std::unique_ptr<Stream>> Client::open(const Context& ctx, Request request) {
  // The exchange refers to the request during redirects, so it keeps a copy.
  struct Owned final : Stream {
    Owned(Impl& pool, const ClientConfig& config, const Context& ctx, Request req)
        : request(std::move(req)), exchange(pool, config, ctx, request, kStreamChunk) {}
    int status() const override { return exchange.status(); }
    const Headers& headers() const override { return exchange.headers(); }
    Result<std::optional<std::string>> read() override { return exchange.read(); }
    void cancel() override { exchange.cancel(); }
    Request request;
    Exchange exchange;
  };
  auto stream = std::make_unique<Owned>(*impl_, config_, ctx, std::move(request));
  if (auto st = stream->exchange.start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

namespace {
ClientConfig bridgeConfig() {
  ClientConfig config;
  config.timeout = std::chrono::seconds(70);
  return config;
}

ClientConfig comfyConfig() {
  ClientConfig config;
  config.timeout = std::chrono::seconds(600);
  return config;
}
}  // namespace

Client& bridgeHTTPClient() {
  // Never destroyed: tasks may still use it while the process exits.
  static Client* client = new Client(bridgeConfig());
  return *client;
}

Client& comfyHTTPClient() {
  static Client* client = new Client(comfyConfig());
  return *client;
}

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// One "; key=value" parameter: a token as it is, other ASCII quoted, and
// non-ASCII in the RFC 2231 form.
void appendParameter(std::string& out, std::string_view key, std::string_view value) {
  out += "; ";
  if (!isASCII(value)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.append(key);
    out += "*=utf-8''";
    for (unsigned char c : value) {
      if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return;
  }
  out.append(key);
  out.push_back('=');
  if (isToken(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The text before and after the file's bytes.
struct MultipartFraming {
  std::string contentType;
  std::string head;
  std::string tail;
};

MultipartFraming multipartFraming(std::string_view field, std::string_view filename, std::string_view mimeType) {
  std::string boundary = (platform::randomID() + platform::randomID()).substr(0, 60);
  std::string disposition = "form-data";
  appendParameter(disposition, "filename", filename);
  appendParameter(disposition, "name", field);

  MultipartFraming out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  out.head = "--" + boundary + "\r\n";
  out.head += "Content-Disposition: " + disposition + "\r\n";
  out.head += "Content-Type: ";
  out.head.append(mimeType);
  out.head += "\r\n\r\n";
  out.tail = "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace

MultipartBody buildMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string_view bytes) {
  MultipartFraming framing = multipartFraming(field, filename, mimeType);
  MultipartBody out;
  out.contentType = std::move(framing.contentType);
  out.body.reserve(framing.head.size() + bytes.size() + framing.tail.size());
  out.body += framing.head;
  out.body.append(bytes);
  out.body += framing.tail;
  return out;
}

MultipartBody frameMultipartFile(std::string_view field, std::string_view filename, std::string_view mimeType,
                                 std::string&& bytes) {
  MultipartFraming framing = multipartFraming(field, filename, mimeType);
  MultipartBody out;
  out.contentType = std::move(framing.contentType);
  out.body = std::move(bytes);
  out.body.insert(0, framing.head);
  out.body += framing.tail;
  return out;
}

bool isConnectFailure(const Error& err) {
  const TransportFailure* failure = as<TransportFailure>(err);
  if (!failure) return false;
  switch (failure->kind) {
    case TransportFailureKind::refused:
    case TransportFailureKind::unreachable:
    case TransportFailureKind::nameNotResolved:
      return true;
    default:
      return false;
  }
}

}  // namespace vantrel::http
