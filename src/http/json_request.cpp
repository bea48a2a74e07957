/*
 * Builds a request from an optional JSON body, sends it through the client and turns the answer
 * into a parsed value, raw text or an error. The two outer calls both go through exchangeJSON,
 * which accepts any status, and then readPlainAnswer, which rejects those outside 200 to 299.
 * Failures to serialise the body or parse the URL return before anything is sent.
 */
#include "http/json_request.h"

#include "core/format.h"
#include "core/text.h"
#include "http/url.h"

namespace vantrel {

namespace {

Status readPlainAnswer(const http::Response& response, Json* target) {
  if (response.status < 200 || response.status > 299) {
    constexpr std::size_t kKeptBody = 1 << 20;
    return fail(Error::withDetail(HTTPStatusError{response.status, response.body.substr(0, kKeptBody)},
                                  vantrel::format("HTTP {}: {}", response.status, leadingCharacters(response.body, 500))));
  }
  // A null target returns before parsing, so a 2xx body that is not JSON still succeeds;
  // requestTextContext relies on this.
  if (!target) return {};
  auto parsed = parseJSON(response.body);
  // *target is assigned only after a successful parse, so a failure leaves the caller's value
  // untouched.
  if (!parsed) return std::unexpected(parsed.error());
  *target = std::move(*parsed);
  return {};
}

}  // namespace

Result<http::Response> exchangeJSON(const Context& ctx, http::Client& client, std::string_view method,
                                    const std::string& url, const Json* body, const RequestDecorator& decorate) {
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  if (body) {
    auto text = writeJSON(*body);
    if (!text) return std::unexpected(text.error());
    request.body = std::move(*text);
  }
  if (auto parsed = http::parseUrl(url); !parsed) return std::unexpected(parsed.error());

  request.headers.push_back({"Accept", "application/json"});
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  // The decorator runs last and sees the finished request, so it can add to or change the headers
  // set above.
  if (decorate) decorate(request);

  auto response = client.send(ctx, request, kMaxJSONAnswer);
  if (!response) return std::unexpected(response.error());
  // A body of exactly 134217728 bytes passes; one byte more fails.
  if (response->body.size() > kMaxJSONAnswer) return fail("Bridge 服务响应超过 128MB");
  return response;
}

Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate) {
  auto response = exchangeJSON(ctx, client, method, url, body, decorate);
  if (!response) return std::unexpected(response.error());
  return readPlainAnswer(*response, target);
}

Status requestTextContext(const Context& ctx, http::Client& client, const std::string& url, std::string* text) {
  auto response = exchangeJSON(ctx, client, "GET", url, nullptr);
  if (!response) return std::unexpected(response.error());
  if (auto st = readPlainAnswer(*response, nullptr); !st) return st;
  if (text) *text = std::move(response->body);
  return {};
}

}  // namespace vantrel
