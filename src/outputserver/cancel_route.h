// POST /jobs/<requestId>/cancel: the status page's 取消 button. Only the
// page itself may use it:
// - the Host check of the status page (421 otherwise);
// - the Origin is this server as the page's browser names it,
//   "http://127.0.0.1:<port>" or "http://localhost:<port>" (403 otherwise:
//   a form of another site sends its own origin, or "null");
// - Content-Type application/json (415 otherwise), which no form can send
//   and which makes a cross-site fetch ask a preflight first: that gets no
//   CORS headers (no route here sends any), so the browser never sends the
//   POST itself.
// Answers, in words: 202 while the run stops, 200 when it was asked
// before, 409 for a run that has ended, 404 for an unknown request, 405
// for another method.
#pragma once

#include <string_view>

#include <httplib.h>

#include "durable/cancels.h"

namespace vantrel {

// Whether `path` is /jobs/<id>/cancel.
bool isCancelRoute(std::string_view path);

void serveCancel(httplib::Response& res, const httplib::Request& req, JobCancels& cancels, int port);

}  // namespace vantrel
