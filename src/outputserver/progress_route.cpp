/*
 * Answers a page's question about one request: with a JSON report of its progress, or, when the
 * query has a preview parameter, with the image bytes themselves. The checks run in order: origin,
 * method, then id, so a page from a refused origin gets 403 whether or not the id exists. Job
 * state is read afresh from the shared ConsoleStatus for each answer.
 */
#include "outputserver/progress_route.h"

#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "http/url.h"
#include "outputserver/answer.h"
#include "outputserver/serve.h"

namespace vantrel {

namespace {

void setCrossOriginHeaders(httplib::Response& res, const httplib::Request& req, const std::string& origin) {
  setHeader(res, "Access-Control-Allow-Origin", origin);
  setHeader(res, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  if (equalFold(req.get_header_value("Access-Control-Request-Private-Network"), "true")) {
    setHeader(res, "Access-Control-Allow-Private-Network", "true");
  }
}

}  // namespace

void serveProgress(httplib::Response& res, const httplib::Request& req, ConsoleStatus& status,
                   const std::string& bridgeServer, const std::string& origin) {
  // Every answer depends on the Origin, as the outputs' do.
  setHeader(res, "Vary", "Origin");
  setHeader(res, "X-Content-Type-Options", "nosniff");
  setHeader(res, "Cache-Control", "no-store");
  const std::string pageOrigin = trimSpace(req.get_header_value("Origin"));
  // A request without an Origin header skips the check and gets no cross-origin headers.
  if (!pageOrigin.empty()) {
    if (!localOutputOriginAllowed(pageOrigin, bridgeServer)) return answerPlainError(res, 403, "不允许的来源");
    setCrossOriginHeaders(res, req, pageOrigin);
  }
  // A preflight ends before the id is looked up, so it gets 204 even for an unknown request.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    setHeader(res, "Allow", "GET, HEAD, OPTIONS");
    return answerPlainError(res, 405, "不支持的请求方法");
  }
  // A view into req.path, not a copy. The path must begin with kProgressPrefix: "/progress/abc"
  // leaves "abc", and a shorter path would make remove_prefix undefined.
  std::string_view id = req.path;
  id.remove_prefix(kProgressPrefix.size());
  auto standing = id.empty() ? std::nullopt : status.jobs().standing(id);
  if (!standing) return answerPlainError(res, 404, kNotFoundText);

  if (req.has_param("preview")) {
    // A second lookup, with its own check, since a request can have a standing but no preview.
    auto preview = status.jobs().preview(id);
    if (!preview) return answerPlainError(res, 404, kNotFoundText);
    setHeader(res, "Content-Type", preview->imageType);
    res.status = 200;
    res.body = preview->image;
    return;
  }
  Json out = standing->run ? runProgressJSON(*standing->run) : Json::object();
  out["requestId"] = std::string(id);
  out["stage"] = jobStageName(standing->stage);
  // Zero means no preview yet; 3 gives the origin followed by "/progress/abc?preview=3".
  if (standing->preview > 0) {
    out["preview"] = origin + std::string(kProgressPrefix) + http::escapePathSegment(id) +
                     "?preview=" + std::to_string(standing->preview);
  }
  auto text = writeJSON(out);
  if (!text) return answerPlainError(res, 500, "进度无法写成 JSON");
  setHeader(res, "Content-Type", "application/json; charset=utf-8");
  res.status = 200;
  res.body = std::move(*text);
}

}  // namespace vantrel
