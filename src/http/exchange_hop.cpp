// The curl options of one hop of an exchange.
#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "http/exchange.h"
#include "http/loopback.h"
#include "platform/net.h"

namespace vantrel::http {

namespace {

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Cookie") ||
         equalFold(name, "Cookie2") || equalFold(name, "Www-Authenticate");
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

Status Exchange::configureHop() {
  CURL* easy = pair_->easy;
  curl_easy_reset(easy);
  errorText_[0] = '\0';

  auto url = parseUrl(url_);
  if (!url) return std::unexpected(url.error());

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  setTransferOptions(easy);
  setTimeLimits(easy);
  if (!config_.useProxy || hostSkipsProxy(url->hostname())) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (config_.connectGuard) {
    if (auto st = pinAddress(easy, *url); !st) return st;
  }
  setHeaders(easy);
  setMethod(easy);
  return {};
}

void Exchange::setTransferOptions(CURL* easy) {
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
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(chunk_));
#ifdef _WIN32
  // Verify against the Windows certificate store.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

void Exchange::setTimeLimits(CURL* easy) {
  if (timeoutAt_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*timeoutAt_ - Clock::now()).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (config_.stallTimeout.count() > 0) {
    // curl leaves paused transfers out of this check.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stallTimeout.count()));
  }
  if (config_.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeout.count()));
  }
}

// The guard resolves and checks the host; curl connects to the address it
// chose while TLS still verifies the URL's host name.
Status Exchange::pinAddress(CURL* easy, const Url& url) {
  std::string port = url.port.empty() ? defaultPort(url.scheme) : url.port;
  int portNumber = 0;
  std::from_chars(port.data(), port.data() + port.size(), portNumber);
  auto ip = config_.connectGuard(url.hostname(), portNumber);
  if (!ip) return fail(transportError(ip.error()));
  std::string pinned = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
  // An empty host and port match whatever this hop connects to.
  connectTo_.reset();
  append(connectTo_, "::" + pinned + ":" + port);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_.get());
  return {};
}

// curl adds Accept, Expect and a form Content-Type of its own; an empty
// value removes a header, so only the caller's headers go out.
void Exchange::setHeaders(CURL* easy) {
  headerList_.reset();
  bool hasAccept = false;
  bool hasContentType = false;
  for (const Header& h : request_.headers) {
    if (!hop_.withCredentials && isSensitiveHeader(h.name)) continue;
    if (!hop_.withBody && (equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length"))) continue;
    if (equalFold(h.name, "Content-Length")) continue;  // curl counts the body itself
    if (equalFold(h.name, "Accept")) hasAccept = true;
    if (equalFold(h.name, "Content-Type")) hasContentType = true;
    append(headerList_, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasAccept) append(headerList_, "Accept:");
  if (!hasContentType) append(headerList_, "Content-Type:");
  append(headerList_, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_.get());
}

void Exchange::setMethod(CURL* easy) {
  const std::string& method = hop_.method;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // curl reads the body from the request itself, which outlives the hop.
    static const char empty[] = "";
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.withBody ? request_.body.size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop_.withBody ? request_.body.data() : empty);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace vantrel::http
