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

struct Envelope {
  Json code;  // null when absent
  const Json* data = nullptr;
  std::string msg;
  std::string error;
};

// Reads the envelope fields out of a parsed body. nullopt when the body is
// not an envelope: not an object, or msg/error not text.
std::optional<Envelope> readEnvelope(const Json& body) {
  Envelope env;
  if (body.is_null()) return env;
  if (!body.is_object()) return std::nullopt;
  if (const Json* code = member(body, "code")) env.code = *code;
  env.data = member(body, "data");
  for (auto [key, out] : {std::pair{"msg", &env.msg}, std::pair{"error", &env.error}}) {
    const Json* v = member(body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  return env;
}

Status readBridgeAnswer(const http::Response& response, Json* target) {
  auto notJSON = [&] { return fail(vantrel::format("Bridge 服务返回非 JSON：HTTP {}", response.status)); };
  auto parsed = parseJSON(response.body);
  if (!parsed) return notJSON();
  auto env = readEnvelope(*parsed);
  if (!env) return notJSON();

  bool success = response.status >= 200 && response.status <= 299 && numberValue(env->code) == 0;
  if (!success) {
    std::string fallback = vantrel::format("Bridge 服务 HTTP {}", response.status);
    std::string message = firstNonEmpty({env->msg, env->error, fallback});
    return fail(Error::withDetail(BridgeResponseError{response.status, message}, message));
  }
  if (target && env->data && !env->data->is_null()) *target = *env->data;
  return {};
}

Status readPlainAnswer(const http::Response& response, Json* target) {
  if (response.status < 200 || response.status > 299) {
    constexpr std::size_t kKeptBody = 1 << 20;
    return fail(Error::withDetail(HTTPStatusError{response.status, response.body.substr(0, kKeptBody)},
                                  vantrel::format("HTTP {}: {}", response.status, firstCharacters(response.body, 500))));
  }
  if (!target) return {};
  auto parsed = parseJSON(response.body);
  if (!parsed) return std::unexpected(parsed.error());
  *target = std::move(*parsed);
  return {};
}

}  // namespace

Status requestJSONContext(const Context& ctx, http::Client& client, std::string_view method, const std::string& url,
                          const Json* body, Json* target, const RequestDecorator& decorate) {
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

  if (client.config().bridgeEnvelope) return readBridgeAnswer(*response, target);
  return readPlainAnswer(*response, target);
}

Status requestTextContext(const Context& ctx, http::Client& client, const std::string& url, std::string* text) {
  if (auto parsed = http::parseUrl(url); !parsed) return std::unexpected(parsed.error());
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto response = client.send(ctx, request, kMaxJSONAnswer);
  if (!response) return std::unexpected(response.error());
  if (response->body.size() > kMaxJSONAnswer) return fail("Bridge 服务响应超过 128MB");
  if (auto st = readPlainAnswer(*response, nullptr); !st) return st;
  if (text) *text = std::move(response->body);
  return {};
}

Status requestBridgeJSONContext(const Context& ctx, std::string_view method, const std::string& url,
                                const Json* body, const BridgeOptions& options, Json* target) {
  const std::string authorization = "Bearer " + options.token;
  return requestJSONContext(ctx, http::bridgeHTTPClient(), method, url, body, target,
                            [&](http::Request& request) { request.headers.push_back({"Authorization", authorization}); });
}

}  // namespace vantrel
