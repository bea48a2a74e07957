#include "outputserver/serve.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "comfy/media_types.h"
#include "comfy/upload.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "http/loopback.h"
#include "http/url.h"
#include "outputserver/answer.h"
#include "outputserver/file_body.h"
#include "outputserver/guarded_server.h"
#include "outputserver/relay.h"
#include "platform/crypto.h"

namespace vantrel {

namespace {

constexpr std::string_view kForbiddenOrigin = "不允许的来源";
constexpr std::string_view kBadUpload = "参考视频为空、读取失败或超过 64MB";
constexpr std::string_view kBadMethod = "不支持的请求方法";
constexpr std::string_view kBusyUploading = "正在处理其他上传，请稍后再试";
constexpr std::string_view kBadViewAddress = "本地结果地址无效";
constexpr std::string_view kViewFailed = "无法读取 ComfyUI 本地结果";
constexpr std::string_view kOutputsPrefix = "/outputs/";

// Headers of ComfyUI's /view answer passed to the browser; no other is.
constexpr std::array<const char*, 7> kRelayedHeaders = {
    "Accept-Ranges", "Content-Disposition", "Content-Length", "Content-Range",
    "Content-Type",  "ETag",                "Last-Modified",
};


bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validOutputID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

void setCORSHeaders(httplib::Response& res, const httplib::Request& req, const std::string& origin) {
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, If-Range, Range");
  res.set_header("Access-Control-Expose-Headers",
                 "Accept-Ranges, Content-Disposition, Content-Length, Content-Range, Content-Type, ETag, "
                 "Last-Modified");
  if (equalFold(req.get_header_value("Access-Control-Request-Private-Network"), "true")) {
    res.set_header("Access-Control-Allow-Private-Network", "true");
  }
}


void relayUpload(httplib::Response& res, const httplib::Request& req, const std::string& origin,
                 ComfyEndpoint& comfy, RequestBody& body, const Context& lifetime, UploadSlots& uploads) {
  // Only a page that says where it comes from (and passed the origin check)
  // may put files into ComfyUI; a bare POST from another program may not.
  if (origin.empty()) return answerPlainError(res, 403, kForbiddenOrigin);
  if (!uploads.take()) {
    setHeader(res, "Connection", "close");  // the body stays unread
    return answerPlainError(res, 503, kBusyUploading);
  }
  struct Slot {
    UploadSlots& slots;
    ~Slot() { slots.give(); }
  } slot{uploads};
  auto bytes = body.read(kUploadLimit + 1);
  if (!bytes || bytes->empty() || bytes->size() > kUploadLimit) return answerPlainError(res, 400, kBadUpload);
  std::string mimeType = req.get_header_value("Content-Type");
  // The server's end stops the upload to ComfyUI too.
  auto name = uploadComfyMedia(lifetime, comfy, platform::randomID() + extensionForMime(mimeType), mimeType,
                               std::move(*bytes));
  if (!name) return answerPlainError(res, 502, name.error().message());
  setHeader(res, "Content-Type", "text/plain; charset=utf-8");
  res.status = 200;
  res.body = "comfy:" + *name;
}

void relayOutput(httplib::Response& res, const httplib::Request& req, RecoveryStore& store, ComfyEndpoint& comfy,
                 const Context& lifetime) {
  std::string_view id = req.path;
  if (id.starts_with(kOutputsPrefix)) id.remove_prefix(kOutputsPrefix.size());
  if (!validOutputID(id)) return answerPlainError(res, 404, kNotFoundText);
  auto found = store.findLocalOutput(std::string(id));
  const LocalOutput* record = found ? &found->record : nullptr;
  if (!record || record->resultId != id || record->filename.empty()) {
    return answerPlainError(res, 404, kNotFoundText);
  }
  // A local copy answers even while ComfyUI is stopped, with the bytes and
  // headers ComfyUI gave.
  if (auto copy = store.openCopy(*found)) {
    return outputserver::answerFromCopy(res, req, std::move(*copy), mimeForName(record->filename));
  }

  http::Headers passed;
  // The Range header comes under another name from the guarded server,
  // which keeps it from the library. One range is ComfyUI's to apply (a
  // player seeking in a video); a list of them is no browser's and is
  // ignored, as a server may: the whole file comes, once.
  std::string range = req.get_header_value(outputserver::kHiddenRangeHeader);
  if (range.empty()) range = req.get_header_value("Range");
  if (!range.empty() && range.find(',') == std::string::npos) {
    passed.push_back({"Range", range});
    if (std::string value = req.get_header_value("If-Range"); !value.empty()) passed.push_back({"If-Range", value});
  }

  // HEAD is asked as GET too: ComfyUI's /view answers HEAD no differently,
  // and the browser gets the same status and headers either way.
  Context transfer = lifetime.withCancel();
  auto upstream = comfy.view(transfer, ViewFile{record->filename, record->subfolder, record->type}, std::move(passed));
  if (!upstream) {
    if (is(upstream.error(), errInvalidViewAddress())) return answerPlainError(res, 500, kBadViewAddress);
    return answerPlainError(res, 502, kViewFailed);
  }
  http::Stream& answer = **upstream;
  std::string contentType = answer.header("Content-Type");
  if (contentType.empty()) contentType = mimeForName(record->filename);
  res.status = answer.status();

  const bool head = req.method == "HEAD";
  std::optional<std::uint64_t> length = parseDecimal(answer.header("Content-Length"));
  for (const char* name : kRelayedHeaders) {
    std::string value = answer.header(name);
    if (value.empty() || std::string_view(name) == "Content-Type") continue;
    if (std::string_view(name) == "Content-Length" && !head) {
      // The library writes a streamed body's length itself; a length that
      // cannot frame the body is not passed on.
      if (length == std::uint64_t{0}) setHeader(res, name, "0");
      continue;
    }
    setHeader(res, name, value);
  }

  if (head || length == std::uint64_t{0}) {
    setHeader(res, "Content-Type", contentType);
    return;  // the answer and its transfer close with `upstream`
  }
  outputserver::streamUpstreamBody(res, std::move(*upstream), transfer, length, contentType);
}

}  // namespace

bool localOutputOriginAllowed(std::string_view origin, std::string_view server) {
  auto page = http::parseUrl(origin);
  if (!page) return false;
  if (page->scheme != "http" && page->scheme != "https") return false;
  if (http::originHostIsLoopback(page->hostname())) return true;
  auto bridge = http::parseUrl(server);
  if (!bridge) return false;
  return bridge->scheme == page->scheme && equalFold(bridge->hostPort(), page->hostPort());
}

void serveLocalOutput(httplib::Response& res, const httplib::Request& req, RecoveryStore& store,
                      ComfyEndpoint& comfy, const std::string& bridgeServer, RequestBody& body,
                      const Context& lifetime, UploadSlots& uploads) {
  // The library parsed the Range header and would cut the answer's body by
  // it once more; the ranges are ComfyUI's to apply. The request object the
  // library hands out is its own, not a constant.
  const_cast<httplib::Request&>(req).ranges.clear();

  // Every answer here depends on the Origin (CORS headers or a refusal), so
  // every answer says so: a browser that cached an <img> answer without
  // CORS headers must not reuse it for a fetch() from a page.
  res.set_header("Vary", "Origin");
  std::string origin = trimSpace(req.get_header_value("Origin"));
  if (!origin.empty()) {
    if (!localOutputOriginAllowed(origin, bridgeServer)) return answerPlainError(res, 403, kForbiddenOrigin);
    setCORSHeaders(res, req, origin);
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (req.method == "POST" && req.path == "/upload") return relayUpload(res, req, origin, comfy, body, lifetime, uploads);
  if (req.method == "GET" || req.method == "HEAD") return relayOutput(res, req, store, comfy, lifetime);
  setHeader(res, "Allow", "GET, HEAD, OPTIONS");
  answerPlainError(res, 405, kBadMethod);
}

}  // namespace vantrel
