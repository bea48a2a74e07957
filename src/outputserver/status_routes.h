// The status page ("/"), its state ("/status.json"), the end of the log
// ("/log", its last 200 lines as plain text), the running jobs' newest
// previews ("/status/preview/<request id>", see JobBoard) and the reference
// images of the jobs it shows ("/status/reference/<requestId>/<index>",
// relayed from ComfyUI's input folder: pictures only, at most 16 MiB) on the
// output server: read-only, for this machine's browser only. "/favicon.ico", which
// browsers ask for beside the page, answers 204: the page has no icon, and
// an icon of its own in a data: address would need the policy to allow
// data: images.
//
// Only the same origin may read them: no route here sends CORS headers, and
// the Host header must name this server as a browser on this machine
// writes it ("127.0.0.1:<port>" or "localhost:<port>", the port being the
// one the server listens on, 8189 in the product), else 421. A page of
// another site that has a name of its own resolve to 127.0.0.1 (DNS
// rebinding) sends its own name and is refused. Every answer carries
// X-Content-Type-Options nosniff and Cache-Control no-store; the page a
// Content-Security-Policy that lets only its own inline style and script
// run. Methods other than GET and HEAD get 405.
#pragma once

#include <string_view>

#include <httplib.h>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "status/console_status.h"
#include "store/store.h"

namespace vantrel {

// Whether `path` is one of these routes.
bool isStatusRoute(std::string_view path);

// Whether a Host header names this server listening on `port`.
bool statusHostAllowed(std::string_view host, int port);

// Answers one request of either route. /status.json asks ComfyUI for its
// details at most every few seconds, within `lifetime`.
void serveStatus(httplib::Response& res, const httplib::Request& req, ConsoleStatus& status, RecoveryStore& store,
                 ComfyEndpoint& comfy, int port, const Context& lifetime);

}  // namespace vantrel
