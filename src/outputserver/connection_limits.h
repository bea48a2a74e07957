// What one connection of the local output server may cost. The defaults
// are the product's; tests shorten the times.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::outputserver {

struct ConnectionLimits {
  // First byte of a request on a new or kept-alive connection.
  std::chrono::milliseconds idle{10'000};
  // The whole request head, from its first byte (each read of it used to
  // have 10 s, so a head trickled line by line never ended).
  std::chrono::milliseconds head{10'000};
  // Each wait for more of a request body.
  std::chrono::milliseconds read{10'000};
  // Each wait for the browser to take more of an answer: a browser that
  // takes nothing for a minute has gone (a paused video reads again or
  // reconnects with a Range), and its relay and ComfyUI transfer end.
  std::chrono::milliseconds write{60'000};
  // A request head: 32 KiB and 100 header lines, far beyond a browser's
  // few hundred bytes and dozen headers. Larger heads get 431.
  std::size_t maxHeadBytes = 32 * 1024;
  std::size_t maxHeaderLines = 100;
  std::size_t requestsPerConnection = 1000;
};

}  // namespace vantrel::outputserver
