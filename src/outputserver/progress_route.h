// GET /progress/<request id>: where one execute request in progress stands,
// for the bridge service's page that sent it, under the same cross-origin
// rules as /outputs/ (localOutputOriginAllowed, CORS and Private Network
// Access answers, preflights with 204). The answer is the request's own
// progress and nothing else: no token, no file path, no other request.
// An unknown request, or one whose run has ended, answers 404.
//
// The JSON: requestId; stage (as in /status.json); node, nodesDone,
// nodesTotal, step, fraction, timeLeftMs and lastEventAt once ComfyUI's
// event stream told something of the prompt (runProgressJSON); preview,
// while there is one, the absolute URL of the newest preview image, which
// is /progress/<request id>?preview=<number> and answers under the same
// rules (the number only makes each new image a new address).
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "status/console_status.h"

namespace vantrel {

inline constexpr std::string_view kProgressPrefix = "/progress/";

// Answers one request below kProgressPrefix. `origin` is this server's
// ("http://127.0.0.1:8189"), for the preview's URL; pages of the bridge
// service at `bridgeServer` may read the answers.
void serveProgress(httplib::Response& res, const httplib::Request& req, ConsoleStatus& status,
                   const std::string& bridgeServer, const std::string& origin);

}  // namespace vantrel
