#include "http/json_request.h"

#include "core/format.h"
#include "http/url.h"

namespace vantrel {

namespace {

// Byte length of the UTF-8 sequence at s[i]; an invalid byte counts as one
// character of its own, as it does when the text is printed.
std::size_t characterLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 1;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 1;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 1;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 1;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 1;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 1;  // beyond U+10FFFF
    return 4;
  }
  return 1;
}

// The first `count` characters of text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += characterLength(text, i);
  return text.substr(0, i);
}

Status readPlainAnswer(const http::Response& response, Json* target) {
  if (response.status < 200 || response.status > 299) {
    return fail(vantrel::format("HTTP {}: {}", response.status, firstCharacters(response.body, 500)));
  }
  if (!target) return {};
  auto parsed = parseJSON(response.body);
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
  if (decorate) decorate(request);

  auto response = client.send(ctx, request, kMaxJSONAnswer);
  if (!response) return std::unexpected(response.error());
  if (response->body.size() > kMaxJSONAnswer) return fail("Bridge 服务响应超过 128MB");
  return response;
}

Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate) {
  auto response = exchangeJSON(ctx, client, method, url, body, decorate);
  if (!response) return std::unexpected(response.error());
  return readPlainAnswer(*response, target);
}

}  // namespace vantrel
