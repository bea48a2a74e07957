#include "outputserver/status_routes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "outputserver/answer.h"
#include "outputserver/status_page.h"
#include "platform/path.h"
#include "workflow/fields.h"
#include "status/log_file.h"

namespace vantrel {

namespace {

// How old ComfyUI's details may be when the page asks again, and how long
// one asking may hold an answer up.
constexpr std::chrono::seconds kComfyDetailsAge{3};
constexpr std::chrono::seconds kComfyDetailsLimit{2};
constexpr std::size_t kLogLinesShown = 200;
constexpr std::string_view kReferencePrefix = "/status/reference/";
// A thumbnail's source is a reference image, not a video: bounded in size
// and in the time it may take to come from ComfyUI.
constexpr std::size_t kReferenceLimit = 16 * 1024 * 1024;
constexpr std::chrono::seconds kReferenceTime{30};
constexpr std::string_view kNoReference = "没有这张参考图片（任务已不在状态页上，或它没有这么多参考图片）";
constexpr std::string_view kReferenceFailed = "无法从 ComfyUI 读取这张参考图片";

// Picture types a browser shows in an <img>; SVG, which may carry script,
// is not among them.
bool isShownImageType(std::string_view type) {
  const std::string media = trimSpace(type.substr(0, type.find(';')));
  for (std::string_view shown : {"image/png", "image/jpeg", "image/webp", "image/gif", "image/avif", "image/bmp"}) {
    if (equalFold(media, shown)) return true;
  }
  return false;
}

// "/status/reference/<requestId>/<index>": the job board names the file by
// the job and the index, so no name from the browser reaches ComfyUI.
void serveReference(httplib::Response& res, const httplib::Request& req, JobBoard& jobs, ComfyEndpoint& comfy,
                    const Context& lifetime) {
  std::string_view rest = std::string_view(req.path).substr(kReferencePrefix.size());
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return answerPlainError(res, 404, kNoReference);
  const std::optional<std::uint64_t> index = parseDecimal(rest.substr(slash + 1));
  if (!index || *index >= kShownReferences) return answerPlainError(res, 404, kNoReference);
  const std::optional<std::string> name = jobs.referenceName(rest.substr(0, slash), static_cast<std::size_t>(*index));
  if (!name || !checkInputFileName(*name)) return answerPlainError(res, 404, kNoReference);

  Context transfer = lifetime.withTimeout(kReferenceTime);
  auto upstream = comfy.view(transfer, ViewFile{*name, "", "input"}, {});
  if (!upstream) return answerPlainError(res, 502, kReferenceFailed);
  http::Stream& answer = **upstream;
  if (answer.status() == 404) return answerPlainError(res, 404, "ComfyUI 的输入文件夹里已没有这张参考图片");
  const std::string type = answer.header("Content-Type");
  if (answer.status() != 200 || !isShownImageType(type)) return answerPlainError(res, 502, kReferenceFailed);
  std::string body;
  while (true) {
    auto chunk = answer.read();
    if (!chunk) return answerPlainError(res, 502, kReferenceFailed);
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kReferenceLimit) {
      return answerPlainError(res, 502, "参考图片超过 16 MiB，不在状态页上显示");
    }
    body += **chunk;
  }
  res.status = 200;
  setHeader(res, "Content-Security-Policy", outputserver::kStatusJSONPolicy);
  setHeader(res, "Content-Type", type);
  res.body = std::move(body);
}

// Outbox entries not marked for delivery are left out, so the page lists only results still to be
// handed over.
std::vector<std::string> pendingResults(RecoveryStore& store) {
  std::vector<std::string> ids;
  for (const RecoveryStore::OutboxWork& work : store.outboxWork()) {
    if (work.deliver) ids.push_back(work.requestId);
  }
  return ids;
}

// The newest preview of a job in progress, for the page's <img>; 404 once
// the job has ended or while it has none. The rest of the path (as the
// library decoded it) is the request id. The address's number only makes
// each new image a new address: the newest is answered whatever it says.
void servePreview(httplib::Response& res, const httplib::Request& req, ConsoleStatus& status) {
  std::string_view id = req.path;
  id.remove_prefix(kPreviewPrefix.size());
  auto preview = id.empty() ? nullptr : status.jobs().preview(id);
  if (!preview) return answerPlainError(res, 404, kNotFoundText);
  setHeader(res, "Content-Security-Policy", outputserver::kStatusJSONPolicy);
  setHeader(res, "Content-Type", preview->imageType);
  res.status = 200;
  res.body = preview->image;
}

}  // namespace

bool isStatusRoute(std::string_view path) {
  return path == "/" || path == "/status.json" || path == "/favicon.ico" || path == "/log" ||
         path.starts_with(kReferencePrefix) || path.starts_with(kPreviewPrefix);
}

// The port is required: for 8189, "localhost:8189" leaves "localhost" and passes, while plain
// "localhost" is refused.
bool statusHostAllowed(std::string_view host, int port) {
  const std::string suffix = vantrel::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || equalFold(host, "localhost");
}

void serveStatus(httplib::Response& res, const httplib::Request& req, ConsoleStatus& status, RecoveryStore& store,
                 ComfyEndpoint& comfy, int port, const Context& lifetime) {
  setHeader(res, "X-Content-Type-Options", "nosniff");
  setHeader(res, "Cache-Control", "no-store");
  if (!statusHostAllowed(req.get_header_value("Host"), port)) {
    return answerPlainError(
        res, 421, vantrel::format("请在这台电脑的浏览器里打开 http://127.0.0.1:{}/ 查看 Vantrel 状态", port));
  }
  if (req.method != "GET" && req.method != "HEAD") {
    setHeader(res, "Allow", "GET, HEAD");
    return answerPlainError(res, 405, "不支持的请求方法");
  }
  if (req.path.starts_with(kReferencePrefix)) return serveReference(res, req, status.jobs(), comfy, lifetime);
  if (req.path == "/favicon.ico") {
    // The page has no icon; a 404 here would be an error in its console.
    res.status = 204;
    return;
  }
  if (req.path.starts_with(kPreviewPrefix)) return servePreview(res, req, status);
  res.status = 200;
  if (req.path == "/log") {
    const std::string folder = status.dataFolder();
    std::string text;
    if (folder.empty()) {
      text = "Vantrel 没有日志文件（没有设置 LOCALAPPDATA）\n";
    } else {
      const auto path = platform::pathFromUtf8(folder) / "vantrel.log";
      text = vantrel::format("Vantrel 日志 {} 的最后 {} 行（较早的内容在同一文件夹的 vantrel.1.log 里）：\n\n",
                             platform::pathToUtf8(path), kLogLinesShown);
      for (const std::string& line : lastLogLines(path, kLogLinesShown)) text += line + "\n";
    }
    setHeader(res, "Content-Security-Policy", outputserver::kStatusJSONPolicy);
    setHeader(res, "Content-Type", "text/plain; charset=utf-8");
    res.body = std::move(text);
    return;
  }
  if (req.path == "/") {
    setHeader(res, "Content-Security-Policy", outputserver::statusPagePolicy());
    setHeader(res, "Content-Type", "text/html; charset=utf-8");
    res.body = outputserver::statusPageHTML();
    return;
  }
  status.refreshComfyDetails(lifetime, comfy, kComfyDetailsAge, kComfyDetailsLimit);
  Json snapshot = status.snapshot(pendingResults(store));
  if (OutputCopies* copies = store.copies()) {
    const OutputCopies::Usage usage = copies->usage();
    snapshot["outputCopies"] = {{"usedBytes", usage.usedBytes}, {"limitBytes", usage.limitBytes}, {"files", usage.files}};
  }
  auto text = writeJSON(snapshot);
  if (!text) return answerPlainError(res, 500, "状态无法写成 JSON");
  setHeader(res, "Content-Security-Policy", outputserver::kStatusJSONPolicy);
  setHeader(res, "Content-Type", "application/json; charset=utf-8");
  res.body = std::move(*text);
}

}  // namespace vantrel
