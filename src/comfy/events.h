// ComfyUI's event stream (GET /ws?clientId=<id>): one connection per
// ComfyUI, kept open by a thread of its own, its messages decoded and handed
// to whoever listens for their prompt.
//
// ComfyUI sends a prompt's events to the websocket client whose id came
// with that prompt as `client_id`, so every prompt this worker submits
// carries clientId(). The id stays the same across reconnects: ComfyUI then
// replaces the old connection and goes on sending to the new one.
//
// The stream is an accelerator, never a dependency: when it cannot be had
// (an older ComfyUI, a proxy without websockets, ComfyUI not running) it
// tries again with a growing pause and says nothing; the history wait
// polls as it always did.
//
// Thread-safety: every member may be called from any thread. Listeners run
// on the stream's thread, one event at a time, never under a lock of the
// stream's; a listener must be quick and must not destroy its own
// subscription from inside the call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/mutex.h"

namespace vantrel {

struct ComfyEvent {
  enum class Kind {
    executionStart,    // execution_start
    executionCached,   // execution_cached: `nodes` were taken from the cache
    executing,         // executing: `node` runs now; empty node: the prompt has ended (older ComfyUI)
    progress,          // progress: `value` of `max` steps in `node`
    executed,          // executed: `node` has finished with output
    success,           // execution_success
    error,             // execution_error (`data` holds ComfyUI's message)
    interrupted,       // execution_interrupted
    preview,           // a binary preview frame: `image` of `imageType`
  };
  Kind kind = Kind::executing;
  std::string promptId;  // empty for a preview without metadata (routed to the running prompt)
  std::string node;
  double value = 0;
  double max = 0;
  std::vector<std::string> nodes;
  std::string image;
  std::string imageType;  // "image/jpeg" or "image/png"
  Json data;              // the message's data object as ComfyUI sent it

  // The prompt is over: success, error, interrupted, or executing without a node.
  bool ends() const;
};

// A text message in ComfyUI's {"type": ..., "data": {...}} shape; nothing
// for another shape or a type not listed above (status, progress_state,
// feature_flags, ...).
std::optional<ComfyEvent> parseComfyEvent(std::string_view text);
// A binary frame: a 4-byte big-endian event type, then for type 1 a 4-byte
// image format (1 JPEG, 2 PNG) and the image; for type 4 a 4-byte length,
// that much JSON metadata (prompt_id, node_id, image_type) and the image.
// Nothing for other types or a frame too short for its header.
std::optional<ComfyEvent> parseComfyPreview(std::string_view bytes);

class ComfyEventStream {
 public:
  struct Options {
    std::chrono::milliseconds reconnectFirst{500};  // pause after the first failed attempt, doubled each time
    std::chrono::milliseconds reconnectMax{30'000};
    std::chrono::milliseconds quietPing{30'000};    // a ping after this long without a message; the same again without an answer drops the connection
    std::size_t maxMessage = 8 << 20;
  };

  // `baseAddress` is ComfyUI's (http://host:port); `clientId` the id sent
  // with every prompt. Nothing happens before start().
  ComfyEventStream(std::string baseAddress, std::string clientId, Options options);
  ComfyEventStream(std::string baseAddress, std::string clientId)
      : ComfyEventStream(std::move(baseAddress), std::move(clientId), Options{}) {}
  ~ComfyEventStream();
  ComfyEventStream(const ComfyEventStream&) = delete;
  ComfyEventStream& operator=(const ComfyEventStream&) = delete;

  const std::string& clientId() const { return clientId_; }

  // Starts the stream's thread (once); stop() ends it and waits for it.
  void start();
  void stop();

  // Whether a connection is open right now.
  bool connected() const { return connected_.load(); }
  // Connections made so far (a reconnect counts).
  int connections() const { return connections_.load(); }

  using Listener = std::function<void(const ComfyEvent&)>;
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() { reset(); }
    // Stops the calls; waits for a call under way to return.
    void reset();

   private:
    friend class ComfyEventStream;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };
  // Calls `listener` with every event for `promptId` from now on, previews
  // without metadata included while that prompt runs.
  [[nodiscard]] Subscription listen(const std::string& promptId, Listener listener);

  // Hands one decoded event to its listeners, as the stream's thread does
  // (tests and benchmarks drive listeners through it).
  void dispatch(ComfyEvent event);

 private:
  void run();
  void readConnection();

  const std::string baseAddress_;
  const std::string clientId_;
  const Options options_;
  const Context stop_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> connections_{0};

  Mutex mu_;
  std::multimap<std::string, std::shared_ptr<Subscription::Entry>> listeners_ VANTREL_GUARDED_BY(mu_);
  // The prompt the last event named: a preview without metadata is its.
  std::string runningPrompt_ VANTREL_GUARDED_BY(mu_);
};

}  // namespace vantrel
