#include "outputserver/status_routes.h"

#include <chrono>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "outputserver/answer.h"
#include "outputserver/status_page.h"
#include "platform/path.h"
#include "status/log_file.h"

namespace vantrel {

namespace {

// How old ComfyUI's details may be when the page asks again, and how long
// one asking may hold an answer up.
constexpr std::chrono::seconds kComfyDetailsAge{3};
constexpr std::chrono::seconds kComfyDetailsLimit{2};
constexpr std::size_t kLogLinesShown = 200;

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
         path.starts_with(kPreviewPrefix);
}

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
