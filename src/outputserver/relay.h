// Streaming one ComfyUI answer body to a browser.
//
// A pump thread pulls the upstream body in bounded chunks into a small
// queue; the library's content provider, on the connection's thread, takes
// them out and writes them. So memory stays bounded whatever the file size,
// and the connection thread can look at the browser's socket while ComfyUI
// is slow: a browser that has gone away cancels the upstream transfer even
// when no byte is arriving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/context.h"
#include "core/mutex.h"
#include "http/client.h"

namespace vantrel::outputserver {

// Bytes held between ComfyUI and the browser, besides the chunk being
// written and the one curl is filling (each under 64 KiB with the relay
// client's 32 KiB stream chunks).
inline constexpr std::size_t kRelayQueuedBytes = 64 * 1024;
// How often a relay waiting for ComfyUI checks that the browser is still there.
inline constexpr std::chrono::milliseconds kBrowserCheck{200};

class Relay {
 public:
  enum class Step { Wrote, End, Abort };

  // Starts pulling `upstream`. `ctx` is the context the upstream transfer
  // was opened with; the relay cancels it when it ends, and stops when it is
  // cancelled from outside (the server stopping).
  Relay(std::unique_ptr<http::Stream> upstream, Context ctx);
  // Cancels the upstream transfer and waits for the pump thread.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Writes the next bytes, at most `limit`, to `sink`; called on the
  // connection's thread only. End: the upstream body ended cleanly. Abort:
  // the upstream failed, the browser went away or the server is stopping.
  Step next(httplib::DataSink& sink, std::size_t limit);

 private:
  void pump();
  // Takes the next bytes to write into pending_, waiting for them; false
  // when there are none (see ended_/failed_) or the browser went away.
  bool fill(httplib::DataSink& sink);

  std::unique_ptr<http::Stream> upstream_;
  Context ctx_;

  Mutex mu_;
  std::condition_variable ready_;  // a chunk arrived or the pump ended
  std::condition_variable space_;  // a chunk was taken or the relay stops
  std::deque<std::string> queue_ VANTREL_GUARDED_BY(mu_);
  std::size_t queuedBytes_ VANTREL_GUARDED_BY(mu_) = 0;
  bool ended_ VANTREL_GUARDED_BY(mu_) = false;     // the pump is done
  bool failed_ VANTREL_GUARDED_BY(mu_) = false;    // ...with an upstream error
  bool stopping_ VANTREL_GUARDED_BY(mu_) = false;

  std::string pending_;  // connection thread only: bytes taken but not yet written
  std::thread pump_;
};

// Makes `response` stream `upstream`'s body. With a known length the body is
// framed by Content-Length (which the library writes) and a short upstream
// body aborts the connection; without one the body ends by closing the
// connection. `length` must not be 0.
void streamUpstreamBody(httplib::Response& response, std::unique_ptr<http::Stream> upstream, Context ctx,
                        std::optional<std::uint64_t> length, const std::string& contentType);

}  // namespace vantrel::outputserver
