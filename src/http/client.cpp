/*
 * Sends HTTP requests through libcurl, either collecting the whole body up to a limit or handing
 * back a stream to read piece by piece. Both ways start an Exchange on the client's shared Impl
 * and return its error if the start fails.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/text.h"
#include "http/exchange.h"
#include "http/transport_error.h"

namespace vantrel::http {

namespace {

// send() never holds more than this, whatever limit it is given.
constexpr std::size_t kMaxBodyLimit = std::size_t(1) << 40;

void ensureCurlInitialised() {
  // A static local is initialised once even when several threads construct clients together.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  (void)rc;
}

}  // namespace

// Names match without regard to case and the first match wins; an absent header and an empty one
// both give "".
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

Client::Client(ClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  ensureCurlInitialised();
}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, const Request& request, std::size_t bodyLimit) {
  // The cap keeps limit + 1 below from wrapping to 0 when a caller passes the largest size_t.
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
    // The declared length is only a hint, so the reservation stops at limit + 1 however large it
    // is.
    response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, limit + 1)));
  }
  if (auto st = ex.readInto(response.body, limit); !st) return std::unexpected(st.error());
  // One byte over the limit is kept so the caller can tell an oversized body: with limit 10, a
  // longer body comes back as 11 bytes.
  if (response.body.size() > limit + 1) response.body.resize(limit + 1);
  return response;
}

Result<std::unique_ptr<Stream>> Client::open(const Context& ctx, Request request) {
  // The exchange refers to the request during redirects, so it keeps a copy.
  struct Owned final : Stream {
    Owned(Impl& pool, const ClientConfig& config, const Context& ctx, Request req)
        : request(std::move(req)),
          exchange(pool, config, ctx, request, config.streamChunk ? config.streamChunk : kStreamChunk) {}
    int status() const override { return exchange.status(); }
    const Headers& headers() const override { return exchange.headers(); }
    Result<std::optional<std::string>> read() override { return exchange.read(); }
    void cancel() override { exchange.cancel(); }
    // Must stay declared before exchange: members are built in this order and destroyed in
    // reverse, so the request outlives the exchange that refers to it.
    Request request;
    Exchange exchange;
  };
  auto stream = std::make_unique<Owned>(*impl_, config_, ctx, std::move(request));
  if (auto st = stream->exchange.start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace vantrel::http
