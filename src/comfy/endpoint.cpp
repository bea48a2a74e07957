#include "comfy/endpoint.h"

#include <chrono>
#include <utility>

#include "core/format.h"
#include "http/json_request.h"
#include "http/transport_error.h"
#include "http/url.h"
#include "platform/crypto.h"

namespace vantrel {

namespace {

http::ClientConfig withTimeout(std::chrono::milliseconds timeout) {
  http::ClientConfig config;
  config.timeout = timeout;
  return config;
}

http::ClientConfig relayConfig() {
  http::ClientConfig config;
  config.stallTimeout = std::chrono::seconds(60);
  // Small chunks: every relay waiting on a browser that does not read
  // holds a few of them, and many such browsers must not add up to
  // hundreds of MiB.
  config.streamChunk = 32 * 1024;
  return config;
}

}  // namespace

const Error& errInvalidViewAddress() {
  static const Error err("ComfyUI /view 地址无效");
  return err;
}

// The probe has a client of its own: it must stay short whatever the other
// clients' limits are.
std::string newComfyUUID() {
  auto random = platform::randomBytes(16);
  // Without the random source the clock-based id still keeps two ids apart.
  std::string bytes = random ? *random : platform::randomID();
  bytes.resize(16, '\0');
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = platform::hexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

ComfyEndpoint::ComfyEndpoint(std::string address, ComfyAvailability::Probe probe)
    : address_(std::move(address)),
      client_(withTimeout(std::chrono::seconds(600))),
      relay_(relayConfig()),
      probe_(withTimeout(std::chrono::seconds(5))),
      objectInfo_(address_, client_),
      savedWorkflows_(address_, client_),
      availability_(address_, probe ? std::move(probe) : [this] { return systemStats(Context::background()); },
                    [this] { objectInfo_.noteUnreachable(); }) {}

Status ComfyEndpoint::exchange(const Context& ctx, std::string_view method, std::string_view pathAndQuery,
                               const Json* body, Json* answer) {
  Status outcome = requestJSONContext(ctx, client_, method, url(pathAndQuery), body, answer);
  // Any exchange tells whether ComfyUI runs, not only the probes: a job
  // whose submission found nobody marks it down at once. An exchange cut
  // short by its caller, or one that failed after reaching ComfyUI (an
  // error status), says nothing of the kind.
  if (outcome) {
    availability_.note(outcome);
  } else if (!ctx.done() && http::peerUnreachable(outcome.error())) {
    availability_.note(outcome);
  }
  return outcome;
}

Status ComfyEndpoint::systemStats(const Context& ctx) {
  http::Request request{.method = "GET", .url = url("/system_stats"), .headers = {}, .body = {}};
  auto stream = probe_.open(ctx, request);
  if (!stream) return std::unexpected(stream.error());
  int status = (*stream)->status();
  (*stream)->cancel();  // the body is not read
  if (status < 200 || status > 299) return fail(vantrel::format("ComfyUI 的 /system_stats 回应 HTTP {}", status));
  return {};
}

Result<std::unique_ptr<http::Stream>> ComfyEndpoint::view(const Context& ctx, const ViewFile& file,
                                                          http::Headers headers) {
  http::Request request;
  request.url = url("/view?" + http::encodeQuery({{"filename", file.filename},
                                                  {"subfolder", file.subfolder},
                                                  {"type", file.type.empty() ? "output" : file.type}}));
  if (!http::parseUrl(request.url)) return fail(errInvalidViewAddress());
  request.headers = std::move(headers);
  return relay_.open(ctx, std::move(request));
}

}  // namespace vantrel
