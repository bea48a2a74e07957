/*
 * Serves the request that cancels one job. isCancelRoute() must have accepted the path before
 * serveCancel() runs, since the id is cut out by length alone. The checks run in a fixed order of
 * host, method, origin and content type, and the first that fails answers; JobCancels is reached
 * only after all four pass, and its answer picks the status.
 */
#include "outputserver/cancel_route.h"

#include <string>

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "outputserver/answer.h"
#include "outputserver/status_routes.h"

namespace vantrel {

namespace {

constexpr std::string_view kPrefix = "/jobs/";
constexpr std::string_view kSuffix = "/cancel";

std::string_view requestIdOf(std::string_view path) {
  path.remove_prefix(kPrefix.size());
  path.remove_suffix(kSuffix.size());
  return path;
}

void answerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  setHeader(res, "Content-Type", "text/plain; charset=utf-8");
  res.body = text + "\n";
}

}  // namespace

bool isCancelRoute(std::string_view path) {
  // The length test keeps the id from being empty and the two parts from overlapping:
  // "/jobs/cancel" matches both by sharing a slash, but its 12 characters fall short of the 14
  // needed.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() <= kPrefix.size() + kSuffix.size()) {
    return false;
  }
  return requestIdOf(path).find('/') == std::string_view::npos;
}

void serveCancel(httplib::Response& res, const httplib::Request& req, JobCancels& cancels, int port) {
  // Set before the checks so that refusals carry these headers too.
  setHeader(res, "X-Content-Type-Options", "nosniff");
  setHeader(res, "Cache-Control", "no-store");
  if (!statusHostAllowed(req.get_header_value("Host"), port)) {
    return answerPlainError(
        res, 421, vantrel::format("请在这台电脑的浏览器里打开 http://127.0.0.1:{}/ 取消任务", port));
  }
  if (req.method != "POST") {
    setHeader(res, "Allow", "POST");
    return answerPlainError(res, 405, "不支持的请求方法：取消任务要用状态页上的“取消”按钮");
  }
  const std::string origin = req.get_header_value("Origin");
  // The comparison is exact, port included; a request without an Origin yields an empty string and
  // is refused as well.
  if (origin != vantrel::format("http://127.0.0.1:{}", port) && origin != vantrel::format("http://localhost:{}", port)) {
    return answerPlainError(res, 403, "只能在这台电脑的 Vantrel 状态页上取消任务");
  }
  std::string type = asciiLower(req.get_header_value("Content-Type"));
  // Parameters are dropped, so "application/json; charset=utf-8" passes.
  if (auto semicolon = type.find(';'); semicolon != std::string::npos) type.resize(semicolon);
  if (trimSpace(type) != "application/json") {
    return answerPlainError(res, 415, "取消任务的请求要用 Content-Type: application/json");
  }
  const std::string id(requestIdOf(req.path));
  switch (cancels.cancel(id)) {
    case JobCancels::Answer::cancelling:
      return answerText(res, 202, vantrel::format("正在取消任务 {}：ComfyUI 里的任务会被撤回，结果会作为失败交回网页", id));
    case JobCancels::Answer::alreadyCancelled:
      return answerText(res, 200, vantrel::format("任务 {} 已经在取消", id));
    case JobCancels::Answer::finished:
      return answerPlainError(res, 409, vantrel::format("任务 {} 已经结束，不能再取消", id));
    case JobCancels::Answer::unknown:
      break;
  }
  return answerPlainError(res, 404, vantrel::format("没有正在进行的任务 {}", id));
}

}  // namespace vantrel
