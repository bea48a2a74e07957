// The request handling of the local output server.
//
// Two routes reach serveLocalOutput: the subtree /outputs/ (GET and HEAD
// relay one indexed output from ComfyUI's /view) and /upload exactly (POST
// relays a reference video into ComfyUI's input folder). Browser pages of
// this machine and of the bridge service may call it across origins.
//
// Everything here is safe to call from many connection threads at once: it
// keeps no state, reads the output index through the store's lock and talks
// to ComfyUI through its endpoint.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "comfy/endpoint.h"
#include "core/context.h"
#include "core/error.h"
#include "store/store.h"

namespace vantrel {

// Largest relayed upload: 64 MiB.
inline constexpr std::size_t kUploadLimit = 67108864;

// Upload bodies that may be held in memory at once. Any thread.
class UploadSlots {
 public:
  explicit UploadSlots(int count) : free_(count) {}
  bool take() {
    int n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// A request body, read at most once.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body, keeping its first `keep` bytes and discarding the
  // rest, so an over-long body costs time but not memory. Fails when the
  // body cannot be read (the peer went away, a malformed chunk, a declared
  // length the server refuses to take in).
  virtual Result<std::string> read(std::size_t keep) = 0;
};

// Whether a browser origin ("scheme://host[:port]") may use the server:
// http or https on a loopback host (http::originHostIsLoopback) with any
// port, or exactly the bridge service's scheme and host:port as written in
// `server`.
bool localOutputOriginAllowed(std::string_view origin, std::string_view server);

// Answers one request of either route into `response`. `lifetime` ends with
// the server: its cancellation stops relays in flight. A GET answer may
// carry a content provider that streams ComfyUI's body while the library
// writes it; the provider stops the ComfyUI transfer when the browser goes
// away. The library's parsed byte ranges of `request` are cleared, as the
// ranges are ComfyUI's to apply. An upload whose body cannot have one of
// `uploads` is answered 503 without its body being read, and the connection
// closes. Origins are checked against the bridge service at `bridgeServer`.
void serveLocalOutput(httplib::Response& response, const httplib::Request& request, RecoveryStore& store,
                      ComfyEndpoint& comfy, const std::string& bridgeServer, RequestBody& body,
                      const Context& lifetime, UploadSlots& uploads);

}  // namespace vantrel
