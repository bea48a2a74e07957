// ComfyUI as this worker talks to it: its base address, the HTTP clients
// every exchange with it shares, its cached node definitions and whether it
// is running. Made once at start-up and handed to everything that talks to
// ComfyUI; nothing outside comfy/ builds a ComfyUI request.
//
// Thread-safety: nothing but the /object_info cache and the availability
// changes after construction, and those guard themselves; every member may
// be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "comfy/availability.h"
#include "comfy/object_info.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "comfy/saved_workflows.h"
#include "http/client.h"
#include "store/endpoint_id.h"

namespace vantrel {

// One output file as ComfyUI's /view names it.
struct ViewFile {
  std::string filename;
  std::string subfolder;
  std::string type;  // "output" when empty
};

// view()'s error when the address and the file make no valid URL.
const Error& errInvalidViewAddress();

// A fresh id in ComfyUI's own form: a random (version 4) UUID in lower case,
// as 8-4-4-4-12 hexadecimal digits.
std::string newComfyUUID();

class ComfyEndpoint {
 public:
  // `address` is ComfyUI's base address as configured. `probe` replaces GET /system_stats for the availability
  // (tests).
  explicit ComfyEndpoint(std::string address, ComfyAvailability::Probe probe = {});
  ComfyEndpoint(const ComfyEndpoint&) = delete;
  ComfyEndpoint& operator=(const ComfyEndpoint&) = delete;

  const std::string& address() const { return address_; }
  // The name records give this ComfyUI: kDefaultEndpoint.
  const std::string& id() const { return id_; }
  // This worker's session with ComfyUI (a newComfyUUID() made at
  // construction): sent as client_id with every prompt, it names the client
  // ComfyUI tells the prompts' events to.
  const std::string& clientId() const { return clientId_; }
  // The base address followed by `pathAndQuery`.
  std::string url(std::string_view pathAndQuery) const { return address_ + std::string(pathAndQuery); }

  // The client of every exchange but the /view relay and the probe: 600 s
  // per exchange.
  http::Client& client() { return client_; }

  // The node definitions of this ComfyUI.
  ObjectInfoCache& objectInfo() { return objectInfo_; }
  // The workflows saved in ComfyUI itself.
  ComfySavedWorkflows& savedWorkflows() { return savedWorkflows_; }
  // Whether it is running, as the worker last saw it.
  ComfyAvailability& availability() { return availability_; }

  // A JSON exchange with `pathAndQuery` (a body when `body` is given, the
  // decoded answer to *answer when given). Errors as requestJSONContext
  // gives them.
  [[nodiscard]] Status exchange(const Context& ctx, std::string_view method, std::string_view pathAndQuery,
                                const Json* body, Json* answer);
  // POST /prompt with `body`.
  [[nodiscard]] Status prompt(const Context& ctx, const Json& body, Json* answer) {
    return exchange(ctx, "POST", "/prompt", &body, answer);
  }
  // GET /queue.
  [[nodiscard]] Status queue(const Context& ctx, Json* answer) { return exchange(ctx, "GET", "/queue", nullptr, answer); }

  // GET /system_stats within 5 s: {} for a 2xx answer, the transfer's error
  // or "ComfyUI 的 /system_stats 回应 HTTP %d" otherwise. Records nothing
  // (availability().probe() does).
  [[nodiscard]] Status systemStats(const Context& ctx);

  // Opens GET /view of `file` for relaying, with `headers` (Range, If-Range)
  // passed on. Its client has no overall time limit: only a transfer that
  // moves no byte for 60 s ends, so a video streamed for longer than 600 s
  // is not cut off (a transfer paused because the browser reads slowly is
  // not stalled). Errors: errInvalidViewAddress(), or the client's error.
  [[nodiscard]] Result<std::unique_ptr<http::Stream>> view(const Context& ctx, const ViewFile& file,
                                                           http::Headers headers);

 private:
  std::string address_;
  std::string id_{kDefaultEndpoint};
  std::string clientId_ = newComfyUUID();
  http::Client client_;
  http::Client relay_;
  http::Client probe_;
  ObjectInfoCache objectInfo_;
  ComfySavedWorkflows savedWorkflows_;
  ComfyAvailability availability_;
};

}  // namespace vantrel
